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

}  // namespace plinket::json_encoding
