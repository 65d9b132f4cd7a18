#include "blob/key_table.h"

#include <chrono>
#include <utility>

#include <sys/random.h>
#include <unistd.h>

#include "blob/json_reader.h"
#include "blob/repeated_keys.h"

namespace plinket::json_encoding {

hash_key random_hash_key() {
    std::uint64_t k[2] = {0, 0};
    if (getrandom(k, sizeof k, GRND_NONBLOCK) != sizeof k) {
        // No entropy yet (early boot): the clock and where this run's memory lies, unguessable enough.
        k[0] = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        k[1] = std::uint64_t(reinterpret_cast<std::uintptr_t>(&k)) ^ std::uint64_t(getpid()) << 32;
    }
    return {k[0], k[1]};
}

std::uint32_t key_hash(std::string_view s, const hash_key& key) {
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = 0;
    std::memcpy(&last, p, n);
    last |= std::uint64_t(s.size()) << 56;
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    const std::uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    return std::uint32_t(h ^ (h >> 32));
}

// A member's key: written to the output, then looked up among the object's keys. A repeat is
// marked to be dropped and noted for the member it repeats; a new key is added to the table.
// A small object's keys and repeats are the last of the lists, those after its header.
void reader::read_key() {
    const std::size_t at = out.size;
    // The member before this one, if it was a repeat, ends here.
    if (!pending.empty() && pending.back().key_at > top_at && pending.back().end_at == no_value) pending.back().end_at = at;
    read_string();
    const std::string_view key = str_at(out.data + at);
    object_extras* x = top_extras();
    std::size_t first = keys.size();
    if (x) {
        first = x->keys_begin;
    } else {
        while (first > 0 && keys[first - 1].at > top_at) --first;
    }
    const std::size_t n = keys.size() - first;
    const std::uint32_t hash = x ? key_hash(key, this->key) : key_tag(key);

    std::size_t found = no_value;
    if (!x) {
        for (std::size_t i = first; i < keys.size(); ++i)
            if (keys[i].hash == hash && str_at(out.data + keys[i].at) == key) {
                found = i;
                break;
            }
    } else {
        const std::size_t mask = x->table.size() - 1;
        for (std::size_t s = hash & mask; x->table[s]; s = (s + 1) & mask) {
            const key_entry& k = keys[first + x->table[s] - 1];
            if (k.hash == hash && str_at(out.data + k.at) == key) {
                found = first + x->table[s] - 1;
                break;
            }
        }
    }

    if (found != no_value) {
        // A repeat: this member goes, and the first one takes the value that follows. The key's
        // last repeat so far gives way to this one, which moves to the end of the list while its
        // value is read.
        mark_dropped(out.data + at);
        const last_repeat now{at, no_value, keys[found].member, std::uint32_t(found - first)};
        std::size_t i = no_value;
        if (x) {
            if (x->repeat_of.empty()) x->repeat_of.resize(n);
            if (x->repeat_of[now.key] != 0) i = x->repeats_begin + x->repeat_of[now.key] - 1;
        } else {
            for (std::size_t j = pending.size(); j > 0 && pending[j - 1].key_at > top_at; --j)
                if (pending[j - 1].key == now.key) {
                    i = j - 1;
                    break;
                }
        }
        if (i == no_value) {
            pending.push_back(now);
        } else {
            pending[i] = now;
            if (i != pending.size() - 1) {
                std::swap(pending[i], pending.back());
                if (x) x->repeat_of[pending[i].key] = std::uint32_t(i - x->repeats_begin + 1);
            }
        }
        if (x) x->repeat_of[now.key] = std::uint32_t(pending.size() - x->repeats_begin);
        return;
    }
    keys.push_back({at, hash, top_count});
    if (x && !x->repeat_of.empty()) x->repeat_of.push_back(0);
    if (n + 1 <= linear_key_search) return;

    // Large object: index its keys by hash, rebuilding the table whenever it gets half full.
    if (!x) {
        std::size_t repeats_begin = pending.size();
        while (repeats_begin > 0 && pending[repeats_begin - 1].key_at > top_at) --repeats_begin;
        large.push_back({top_at, first, {}, repeats_begin, {}});
        x = &large.back();
        if (repeats_begin < pending.size()) {
            x->repeat_of.resize(n + 1);
            for (std::size_t j = repeats_begin; j < pending.size(); ++j) x->repeat_of[pending[j].key] = std::uint32_t(j - repeats_begin + 1);
        }
    }
    if (x->table.size() < 2 * (n + 1)) {
        if (x->table.empty())  // the keys read so far were compared without a hash
            for (std::size_t i = 0; i <= n; ++i) keys[first + i].hash = key_hash(str_at(out.data + keys[first + i].at), this->key);
        x->table.assign(std::max<std::size_t>(64, std::bit_ceil(4 * (n + 1))), 0);
        const std::size_t mask = x->table.size() - 1;
        for (std::size_t i = 0; i <= n; ++i) {
            std::size_t s = keys[first + i].hash & mask;
            while (x->table[s]) s = (s + 1) & mask;
            x->table[s] = std::uint32_t(i + 1);
        }
    } else {
        const std::size_t mask = x->table.size() - 1;
        std::size_t s = hash & mask;
        while (x->table[s]) s = (s + 1) & mask;
        x->table[s] = std::uint32_t(n + 1);
    }
}

}  // namespace plinket::json_encoding
