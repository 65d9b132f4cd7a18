#pragma once
// The JSON scanners: free functions that each check one token of the text and return where it
// stopped, or null with where and why the text is wrong. They write nothing; the encoder does.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Which of the 16 bytes at `q` need a closer look in a string, as bit i for byte i: a quote, a
// backslash, a control character or a non-ASCII byte. As signed bytes the non-ASCII ones are
// negative, so one comparison with 0x20 finds them and the control characters.
inline unsigned special_bytes16(const byte* q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return unsigned(_mm_movemask_epi8(special));
}
#endif

// The string whose opening quote is at `open`: returns its closing quote, or null with `err` set.
// `escaped` tells whether it holds a backslash (it is left as it was when not). `simd` picks the
// 16-byte scan where there is one.
const byte* scan_string_in_full(const byte* open, const byte* end, bool simd, bool& escaped, scan_error& err);

// The same, with most strings read inline: those whose closing quote is among the 16 bytes after
// `open` with nothing before it that needs a closer look. A call would cost more than that.
inline const byte* scan_string(const byte* open, const byte* end, bool simd, bool& escaped, scan_error& err) {
#if defined(__SSE2__)
    if (simd && end - open > 16) {
        const unsigned mask = special_bytes16(open + 1);
        if (mask != 0 && open[1 + std::countr_zero(mask)] == '"') return open + 1 + std::countr_zero(mask);
    }
#endif
    return scan_string_in_full(open, end, simd, escaped, err);
}

// Decodes the checked string body [s, e) to `w` and returns the end of what it wrote, which is
// never longer than the text. `bad` becomes the escape of the first unpaired surrogate, or null.
// It reads ahead up to 8 bytes past e, never at or past `end` (the text's end), and writes up to
// 8 bytes past what it returns: `w` needs the string's length and 8 bytes of room.
byte* decode_escapes(const byte* s, const byte* e, const byte* end, byte* w, const byte*& bad);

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
