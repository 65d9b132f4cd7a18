#pragma once
// Where the reader put each container header, so that the second pass can move the bytes between
// headers in blocks instead of walking every token. Kept small, since it lives as long as the
// whole provisional output: each header is one LEB128 number, its distance from the end of the
// header before it, which is one byte for most texts. Internal to the JSON encoder.
#include <cstddef>
#include <vector>

#include "blob/raw_tokens.h"

namespace plinket::json_encoding {

inline constexpr std::size_t raw_header_size = 5;  // dd or df and a 32-bit count

struct header_positions {
    std::vector<byte> gaps;  // LEB128, in output order
    std::size_t last_end = 0;  // where the previous header ended; offsets count from the buffer's start

    // The next header, at `at` of the output (never before the end of the previous one).
    void add(std::size_t at) {
        std::size_t gap = at - last_end;
        last_end = at + raw_header_size;
        while (gap >= 0x80) {
            gaps.push_back(byte(gap | 0x80));
            gap >>= 7;
        }
        gaps.push_back(byte(gap));
    }
};

// Reads the LEB128 number at q and moves q past it.
inline std::size_t next_gap(const byte*& q) {
    std::size_t gap = 0;
    for (unsigned shift = 0;; shift += 7) {
        const byte b = *q++;
        gap |= std::size_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return gap;
    }
}

// Where the headers of the open containers are, as a stack of the distances between them: each
// distance as 7-bit groups, the low one first, with the high bit set on all but that one, so that
// it is read back from the end. For nested containers, one byte a level.
template <class List>
void push_distance(List& stack, std::size_t d) {
    stack.push_back(byte(d & 0x7f));
    for (d >>= 7; d != 0; d >>= 7) stack.push_back(byte(0x80 | (d & 0x7f)));
}

template <class List>
std::size_t pop_distance(List& stack) {
    std::size_t d = 0;
    byte b;
    while ((b = stack.back()) & 0x80) {
        d = d << 7 | (b & 0x7f);
        stack.pop_back();
    }
    stack.pop_back();
    return d << 7 | b;
}

}  // namespace plinket::json_encoding
