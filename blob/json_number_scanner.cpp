// The reader's number scanner: checks a number's text and writes it as the shortest integer
// token, or as a float when it has a fraction or an exponent. An integer outside -2^63..2^64-1
// becomes a placeholder with a mark.
#include <charconv>
#include <cstdint>
#include <cstdlib>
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
    if (*p == '0') {
        ++p;
        if (is_digit(p, end)) fail_at(p, "a number may not start with the digit 0 followed by more digits");
    } else {
        while (is_digit(p, end)) ++p;
    }
    const byte* const int_end = p;
    bool fractional = false;
    if (p < end && *p == '.') {
        ++p;
        if (!is_digit(p, end)) fail_at(p, "expected a digit after '.', found " + found());
        while (is_digit(p, end)) ++p;
        fractional = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!is_digit(p, end)) fail_at(p, "expected a digit in the exponent, found " + found());
        while (is_digit(p, end)) ++p;
        fractional = true;
    }

    out.ensure(9);
    if (fractional) {
        double value;
        auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p), value);
        if (ec == std::errc::result_out_of_range) {
            // Out of range: strtod rounds to an infinity, a subnormal or zero, keeping the sign.
            std::string text(reinterpret_cast<const char*>(start), std::size_t(p - start));
            value = std::strtod(text.c_str(), nullptr);
        } else if (ec != std::errc() || ptr != reinterpret_cast<const char*>(p)) {
            fail_at(start, "invalid number");
        }
        put_float(out.end(), value);
        out.size += 9;
        return;
    }

    const std::size_t n = std::size_t(int_end - digits);
    std::uint64_t magnitude = 0;
    bool in_range = n <= 20;
    for (const byte* d = digits; in_range && d < int_end; ++d) {
        const std::uint64_t digit = std::uint64_t(*d - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            in_range = false;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (negative && magnitude > (std::uint64_t(1) << 63)) in_range = false;
    byte* w = out.end();
    if (!in_range) {
        *w = 0xc0;
        out.size += 1;
        cannot_encode(std::size_t(start - begin));
    } else if (negative && magnitude != 0) {
        out.size += std::size_t(put_negative(w, std::int64_t(0 - magnitude)) - w);
    } else {
        out.size += std::size_t(put_uint(w, magnitude) - w);  // -0 is the integer 0
    }
}

}  // namespace plinket::json_encoding
