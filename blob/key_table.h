#pragma once
// Finding a repeated key among an object's members. Keys are compared as bytes; small objects
// search their few keys linearly under a cheap tag, large ones through a table keyed by a hash
// seeded anew for every run, so no text can make lookups slow. Internal to the JSON encoder.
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

struct key_entry {
    std::size_t at;          // the key's header in the output
    std::uint32_t hash;      // key_tag, then key_hash once the object is large enough for its table
    std::uint32_t member;    // index of the member in the text
};

// What small objects compare first: cheap. Any text can make it collide, which costs a byte
// comparison with each of their few keys at most.
inline std::uint32_t key_tag(std::string_view s) {
    std::uint32_t head = 0, tail = 0;
    const std::size_t n = std::min<std::size_t>(s.size(), 4);
    std::memcpy(&head, s.data(), n);
    std::memcpy(&tail, s.data() + s.size() - n, n);
    return (head ^ std::rotl(tail, 16)) + std::uint32_t(s.size()) * 0x9e3779b1u;
}

// The last repeat of a key so far, while its object is open.
struct last_repeat {
    std::size_t key_at;      // its key in the output; the value follows it
    std::size_t end_at;      // known once the next member starts or the object closes
    std::uint32_t member;    // index in the text of the member that takes its value
    std::uint32_t key;       // that member's key, by its place among the object's keys
};

// Bookkeeping that only objects of more than linear_key_search keys need.
struct object_extras {
    std::size_t header_at;
    std::size_t keys_begin;            // its keys in the reader's keys
    std::vector<std::uint32_t> table;  // open addressing: 1 + index into the object's keys, 0 = free
    std::size_t repeats_begin;         // its repeats in the reader's list of them
    std::vector<std::uint32_t> repeat_of;  // by key: 1 + its last repeat from repeats_begin, 0 = none; once one repeats
};

}  // namespace plinket::json_encoding
