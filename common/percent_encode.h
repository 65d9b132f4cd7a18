#pragma once
// Percent-encoding: the bytes a context can't hold as they are written as %XX (upper-case hex).
#include <string>
#include <string_view>

#include "common/hex_digits.h"

namespace plinket {

// Appends `s` to `out`, each byte c for which keep(c) is false as %XX.
template <class Keep>
void percent_encode_into(std::string& out, std::string_view s, Keep keep) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += upper_hex_digits[c >> 4];
            out += upper_hex_digits[c & 15];
        }
    }
}

// ASCII letters and digits.
inline bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace plinket
