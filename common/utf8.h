#pragma once
// UTF-8 checking: where well-formed UTF-8 stops, as plinket's JSON reader judges it.
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// How many of the n bytes at `s` are ASCII before the first that is not: eight at a time, since
// most text is ASCII.
inline std::size_t ascii_prefix_length(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    for (std::uint64_t w; i + 8 <= n; i += 8) {
        std::memcpy(&w, s + i, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos when all of `s` is.
std::size_t utf8_error_offset(std::string_view s);

// Whether the n bytes at s are all well-formed UTF-8.
inline bool is_utf8(const unsigned char* s, std::size_t n) {
    return utf8_error_offset({reinterpret_cast<const char*>(s), n}) == std::string_view::npos;
}

}  // namespace plinket
