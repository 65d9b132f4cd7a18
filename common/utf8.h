#pragma once
#include <cstddef>
#include <string_view>

namespace plinket {

// Length of the well-formed UTF-8 sequence that starts at `p` (a byte >= 0x80), or 0 when it is not
// one: a stray continuation byte, an overlong form, an encoded surrogate, a code point past
// U+10FFFF or a sequence cut short by `end`.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    if (c < 0xc2) return 0;
    if (c < 0xe0) return cont(1) ? 2 : 0;
    if (c < 0xf0) {
        const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c < 0xf5) {
        const unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos when all of `s` is.
std::size_t utf8_error_offset(std::string_view s);

}  // namespace plinket
