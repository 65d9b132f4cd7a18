#pragma once
// The escapes of a JSON string: which bytes need one, the text written for such a byte, and the
// byte that a backslash and a letter stand for.
#include "common/hex_digits.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace plinket {

// The bytes a JSON string can't hold as they are: the quote, the backslash, control characters.
inline constexpr std::array<bool, 256> needs_json_escape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[std::size_t(c)] = true;
    t['"'] = t['\\'] = true;
    return t;
}();

// Whether one of the eight bytes of `w` (in any order) is one of those: eight bytes at a time,
// since most bytes of most strings need no escape.
inline bool needs_json_escape8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t control = (w - ones * 0x20) & ~w;  // a byte below 0x20
    const std::uint64_t is_quote = (quote - ones) & ~quote;
    const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((control | is_quote | is_backslash) & highs) != 0;
}

// Writes the escape for `c`, a control character, '"' or '\\', at `w`: the short form where JSON
// has one (\" \\ \b \f \n \r \t), else \u00xx. Returns the position after it (at most 6 bytes on).
inline char* put_json_escape(char* w, unsigned char c) {
    char letter;
    switch (c) {
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        case '\b': letter = 'b'; break;
        case '\f': letter = 'f'; break;
        case '\n': letter = 'n'; break;
        case '\r': letter = 'r'; break;
        case '\t': letter = 't'; break;
        default:
            w[0] = '\\', w[1] = 'u', w[2] = '0', w[3] = '0', w[4] = lower_hex_digits[c >> 4], w[5] = lower_hex_digits[c & 15];
            return w + 6;
    }
    w[0] = '\\', w[1] = letter;
    return w + 2;
}

// The byte that backslash and `letter` stand for, for every one-letter escape but \u (that is
// " \ / b f n r t); -1 for any other letter. A table: escapes come mixed in a text, and a switch
// over them would be a branch mispredicted at most of them.
inline constexpr std::array<signed char, 256> json_unescapes = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    t['"'] = '"', t['\\'] = '\\', t['/'] = '/';
    t['b'] = '\b', t['f'] = '\f', t['n'] = '\n', t['r'] = '\r', t['t'] = '\t';
    return t;
}();

inline int json_unescape(unsigned char letter) { return json_unescapes[letter]; }

}  // namespace plinket
