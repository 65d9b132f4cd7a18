#pragma once
// How the reader tells the second pass what to do with an object whose keys repeat: the key of a
// member that goes gets another header code, and the object gets notes of which earlier member
// takes which later value. Internal to the JSON encoder.
#include <cstddef>
#include <cstdint>
#include "blob/mapped_list.h"
#include "blob/raw_tokens.h"

namespace plinket::json_encoding {

// The key of a member that a repeat drops keeps its size but changes its header: a0+L becomes
// c4 L-1 (d4 for the empty key), d9, da and db become c4, c5 and c6. The last repeat of a key,
// whose value an earlier member takes, is turned once more, into c7, c8, c9 or d5.
inline bool is_dropped_key(byte c) { return (c >= 0xc4 && c <= 0xc9) || c == 0xd4 || c == 0xd5; }
inline bool is_borrowed_key(byte c) { return (c >= 0xc7 && c <= 0xc9) || c == 0xd5; }

inline void mark_dropped(byte* key) {
    const byte c = *key;
    if ((c & 0xe0) == 0xa0) {
        if (c == 0xa0) {
            *key = 0xd4;
        } else {
            key[0] = 0xc4;
            key[1] = byte((c & 0x1f) - 1);
        }
    } else {
        *key = byte(c - 0xd9 + 0xc4);
    }
}

inline void mark_borrowed(byte* key) { *key = *key == 0xd4 ? 0xd5 : byte(*key + 3); }

// One per object whose keys repeat; the bookkeeping grows with the keys that repeat, not with
// the repeats, and costs no allocation of its own: the object's notes are entries
// [first, first + notes) of the lists of repeat_notes.
struct repeated_keys {
    std::size_t header_at;      // the object's header in the output
    std::size_t first;
    std::uint32_t unique;       // members it keeps
    std::uint32_t notes;
};

// For each member whose key repeats later (it takes the value of the last repeat), by member:
// its place in the object, counted as the entries left when the second pass reaches it, and where
// its value is taken from; and, in output order, where each borrowed value ends.
struct repeat_notes {
    mapped_list<repeated_keys> objects;
    mapped_list<std::uint32_t> left;
    mapped_list<std::size_t> value_at;
    mapped_list<std::size_t> borrowed_ends;

    bool empty() const { return objects.empty(); }
};

}  // namespace plinket::json_encoding
