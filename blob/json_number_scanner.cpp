// The reader's number scanner: checks a number's text and writes it as the shortest integer
// token, or as a float when it has a fraction or an exponent. An integer outside -2^63..2^64-1
// becomes a placeholder with a mark.
#include <fast_float/fast_float.h>

#include <cstdint>
#include <limits>
#include <string>

#include "blob/json_reader.h"
#include "blob/msgpack_form.h"

namespace plinket::json_encoding {

void reader::read_number() {
    const byte* const start = p;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
        if (p < end && *p == 'I') return read_float_word("Infinity", -std::numeric_limits<double>::infinity());
    }
    const byte* const digits = p;
    if (!is_digit(p, end)) fail_at(p, "expected a digit, found " + found());
    // The integer part is converted as it is scanned: up to 19 digits can't overflow 64 bits.
    std::uint64_t magnitude = 0;
    if (*p == '0') {
        ++p;
        if (is_digit(p, end)) fail_at(p, "a number may not start with the digit 0 followed by more digits");
    } else {
        const byte* q = p;  // a local, so that the loop keeps it in a register
        while (q < end && unsigned(*q - '0') < 10) magnitude = magnitude * 10 + unsigned(*q++ - '0');
        p = q;
    }
    const byte* const int_end = p;
    if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
        // A plain integer, the common case.
        const std::size_t n = std::size_t(int_end - digits);
        bool in_range = n <= 19;
        if (n == 20) {
            // Only 20-digit values from 10^19 to 2^64-1 fit; check them exactly.
            magnitude = 0;
            in_range = true;
            for (const byte* d = digits; in_range && d < int_end; ++d) {
                const std::uint64_t digit = std::uint64_t(*d - '0');
                in_range = magnitude <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
                magnitude = magnitude * 10 + digit;
            }
        }
        if (negative && magnitude > (std::uint64_t(1) << 63)) in_range = false;
        out.ensure(9);
        byte* w = out.end();
        if (in_range && !negative && magnitude <= 0x7f) {
            *w = byte(magnitude);  // positive fixint
            out.size += 1;
        } else if (!in_range) {
            *w = 0xc0;
            out.size += 1;
            cannot_encode(std::size_t(start - begin));
        } else if (negative && magnitude != 0) {
            out.size += std::size_t(put_negative(w, std::int64_t(0 - magnitude)) - w);
        } else {
            out.size += std::size_t(put_uint(w, magnitude) - w);  // -0 is the integer 0
        }
        return;
    }

    if (*p == '.') {
        ++p;
        if (!is_digit(p, end)) fail_at(p, "expected a digit after '.', found " + found());
        while (is_digit(p, end)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!is_digit(p, end)) fail_at(p, "expected a digit in the exponent, found " + found());
        while (is_digit(p, end)) ++p;
    }

    out.ensure(9);
    // fast_float rounds correctly to nearest, out of range too (to an infinity, a subnormal or a
    // zero, keeping the sign), and needs nothing from libm.
    double value;
    const auto [ptr, ec] =
        fast_float::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p), value);
    if (ec != std::errc() || ptr != reinterpret_cast<const char*>(p)) fail_at(start, "invalid number");
    put_float(out.end(), value);
    out.size += 9;
}

}  // namespace plinket::json_encoding
