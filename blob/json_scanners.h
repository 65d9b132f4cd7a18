#pragma once
// The JSON scanners: free functions that each check one token of the text and return where it
// stopped, or null with where and why the text is wrong. They write nothing; the encoder does.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace plinket::json_encoding {

using byte = unsigned char;
inline constexpr std::size_t no_value = std::numeric_limits<std::size_t>::max();

// Why a scan stopped short, reported for the byte at `at`: `what`, then a description of the byte
// at `shown` when there is one, then `after`.
// Left unset by a scan that succeeds (it is on every token's path).
struct scan_error {
    const byte* at;
    const char* what;
    const byte* shown;
    const char* after;
};

// What stands at `p`, for messages: a character in quotes, a control character or a byte that is
// not UTF-8 by its hex value, or the end of the file.
std::string describe(const byte* p, const byte* end);

// The string whose opening quote is at `open`: returns its closing quote, or null with `err` set.
// `escaped` tells whether it holds a backslash. `simd` picks the 16-byte scan where there is one.
const byte* scan_string(const byte* open, const byte* end, bool simd, bool& escaped, scan_error& err);

// Decodes the checked string body [s, e) to `w` and returns the end of what it wrote, which is
// never longer than the text. `bad` becomes the escape of the first unpaired surrogate, or null.
byte* decode_escapes(const byte* s, const byte* e, byte* w, const byte*& bad);

// A number: an integer that fits 64 bits (its sign and magnitude), a float (its value, correctly
// rounded), or an integer outside -2^63..2^64-1. Only what the kind needs is set.
struct scanned_number {
    enum { integer, floating, out_of_range } kind;
    bool negative;
    std::uint64_t magnitude;
    double value;
};

// The number at `p` (a '-' or a digit; "-Infinity" is a float): returns where it ends, or null
// with `err` set.
const byte* scan_number(const byte* p, const byte* end, scanned_number& n, scan_error& err);

}  // namespace plinket::json_encoding
