#pragma once
// Telling a repeated key: small objects compare a cheap tag of each key, large ones look it up
// in a table by a hash seeded anew for every run, so that no text can make lookups slow.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace plinket::json_encoding {

inline constexpr std::size_t linear_key_search = 16;  // objects up to this size search their keys linearly

// SipHash-1-3 under a key drawn for each run: nobody can compute keys that share a hash.
struct hash_key {
    std::uint64_t k0, k1;
};

hash_key random_hash_key();
std::uint32_t key_hash(std::string_view s, const hash_key& key);

// What small objects compare first: cheap. Any text can make it collide, which costs a byte
// comparison with each of their few keys at most.
inline std::uint32_t key_tag(std::string_view s) {
    // Fixed-size loads only: a copy of a variable length would go through memory byte by byte.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::uint32_t head = 0, tail = 0;
    if (n >= 4) {
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
    } else if (n != 0) {
        head = std::uint32_t(p[0]) | std::uint32_t(p[n / 2]) << 8 | std::uint32_t(p[n - 1]) << 16;
    }
    return (head ^ std::rotl(tail, 16)) + std::uint32_t(n) * 0x9e3779b1u;
}

// Open addressing over an object's keys: each slot holds 1 + the key's index, 0 when free.
// Rebuilt at four times the keys whenever it gets half full.
struct key_table {
    std::vector<std::uint32_t> slots;

    bool wants_rebuild(std::size_t keys) const { return slots.size() < 2 * keys; }
    void reset(std::size_t keys) { slots.assign(std::max<std::size_t>(64, std::bit_ceil(4 * keys)), 0); }
    void insert(std::uint32_t hash, std::size_t index) {
        const std::size_t mask = slots.size() - 1;
        std::size_t s = hash & mask;
        while (slots[s]) s = (s + 1) & mask;
        slots[s] = std::uint32_t(index + 1);
    }
    // The index of the first key whose hash is `hash` and for which `same(index)` holds, or -1.
    template <class Same>
    std::size_t find(std::uint32_t hash, Same same) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = hash & mask; slots[s]; s = (s + 1) & mask)
            if (same(slots[s] - 1)) return slots[s] - 1;
        return std::size_t(-1);
    }
};

}  // namespace plinket::json_encoding
