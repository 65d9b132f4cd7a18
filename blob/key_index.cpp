// The per-run hash of keys: SipHash-1-3 under a key drawn from the kernel's random source.
#include "blob/key_index.h"

#include <chrono>
#include <cstddef>
#include <iterator>

#include <sys/random.h>
#include <unistd.h>

namespace plinket::json_encoding {

hash_key random_hash_key() {
    // Drawn 64 keys at a time: a process that encodes many documents (plinket-batch) makes one
    // call for them, not one each.
    thread_local std::uint64_t pool[128];
    thread_local std::size_t left = 0;
    if (left == 0 && getrandom(pool, sizeof pool, GRND_NONBLOCK) == sizeof pool) left = std::size(pool);
    std::uint64_t k[2] = {0, 0};
    if (left >= 2) {
        k[0] = pool[--left];
        k[1] = pool[--left];
    } else {
        // No entropy yet (early boot): the clock and where this run's memory lies, unguessable enough.
        k[0] = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        k[1] = std::uint64_t(reinterpret_cast<std::uintptr_t>(&k)) ^ std::uint64_t(getpid()) << 32;
    }
    return {k[0], k[1]};
}

namespace {

std::uint64_t byte_at(const char* p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

}  // namespace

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
    // The last 0 to 7 bytes, by fixed-size loads: a copy of a variable length would go through
    // memory a byte at a time, and the load after it would wait for that.
    std::uint64_t last = 0;
    if (n != 0 && s.size() >= 8) {
        std::memcpy(&last, p + n - 8, 8);  // ends with them: the bytes before are the key's too
        last >>= 64 - 8 * n;
    } else if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        last = lo | std::uint64_t(hi) << (8 * (n - 4));  // the two overlap in equal bytes
    } else if (n != 0) {
        last = std::uint64_t(byte_at(p, 0)) | std::uint64_t(byte_at(p, n / 2)) << (8 * (n / 2)) |
               std::uint64_t(byte_at(p, n - 1)) << (8 * (n - 1));
    }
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

}  // namespace plinket::json_encoding
