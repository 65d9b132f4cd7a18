#include "blob/unencodable_values.h"

#include <algorithm>

#include "common/hex_digits.h"
#include "blob/json_reader.h"

namespace plinket::json_encoding {

// The message for the value at text offset `at` that can't be encoded, made again from the text:
// an unpaired surrogate's escape, the opening quote of a string too long, or an integer.
std::string unencodable_message(const byte* text, std::size_t size, std::size_t at) {
    const byte* q = text + at;
    const byte* const end = text + size;
    if (*q == '\\') {
        const unsigned cp = read_hex4(q + 2);
        std::string esc = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) esc += upper_hex_digits[cp >> shift & 15];
        return "cannot encode a string with the unpaired surrogate " + esc;
    }
    if (*q == '"') {
        const byte* e = q + 1;
        while (e < end && *e != '"') e += *e == '\\' ? 2 : 1;
        return "a string of " + std::to_string(e - q - 1) + " bytes is too long for MessagePack";
    }
    const byte* e = q + (*q == '-');
    while (is_digit(e, end)) ++e;
    std::string number(reinterpret_cast<const char*>(q), std::min<std::size_t>(std::size_t(e - q), 40));
    if (std::size_t(e - q) > 40) number += "...";
    return "cannot encode the integer " + number + ": outside -2^63..2^64-1";
}

}  // namespace plinket::json_encoding
