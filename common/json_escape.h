#pragma once
// The escapes of a JSON string, both ways: a byte that needs one as the text written for it, and
// the byte that a backslash and a letter stand for.
#include "common/hex_digits.h"

namespace plinket {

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
// " \ / b f n r t); -1 for any other letter.
inline int json_unescape(unsigned char letter) {
    switch (letter) {
        case '"': case '\\': case '/': return letter;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return -1;
    }
}

}  // namespace plinket
