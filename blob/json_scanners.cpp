// The JSON scanners: strings (escapes, control characters, UTF-8), their escapes decoded, and
// numbers, each checked without writing anything. Strings are scanned 16 bytes at a time with
// SSE2, or 8 bytes at a time in a 64-bit word; both give the same results.
#include "blob/json_scanners.h"

#include <fast_float/fast_float.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "blob/string_scan.h"
#include "common/hex_digits.h"
#include "common/json_escape.h"
#include "common/utf8.h"

namespace plinket {
namespace {

#if defined(__SSE2__)
constexpr string_scan fastest_scan = string_scan::simd;
#else
constexpr string_scan fastest_scan = string_scan::portable;
#endif

std::atomic<string_scan> chosen_scan{fastest_scan};

}  // namespace

void use_string_scan(string_scan kind) { chosen_scan.store(kind == string_scan::simd ? fastest_scan : kind, std::memory_order_relaxed); }

string_scan current_string_scan() { return chosen_scan.load(std::memory_order_relaxed); }

namespace json_encoding {
namespace {

// Both scans return where the plain run that starts at q may end: at or before the first byte
// that needs a closer look, or at a point less than a block from `end`; what lies from there on
// is read a byte at a time. Neither loads a byte at or past `end`.

// Eight bytes at a time: stops at the first word that holds a quote, backslash, control
// character or non-ASCII byte (a borrow between bytes may also stop it at a word that holds none).
const byte* skip_plain_portable(const byte* q, const byte* end) {
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        if (needs_json_escape8(w) || (w & 0x8080808080808080ull) != 0) break;
        q += 8;
    }
    return q;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, stopping exactly at the first special byte.
const byte* skip_plain_simd(const byte* q, const byte* end) {
    while (end - q >= 16) {
        if (const unsigned mask = special_bytes16(q)) return q + std::countr_zero(mask);
        q += 16;
    }
    return q;
}
#else
const byte* skip_plain_simd(const byte* q, const byte* end) { return skip_plain_portable(q, end); }
#endif

// Failures out of line, so that the loops build nothing.
[[gnu::cold, gnu::noinline]] const byte* stopped(scan_error& err, const byte* at, const char* what,
                                                  const byte* shown = nullptr, const char* after = "") {
    err = {at, what, shown, after};
    return nullptr;
}

template <const byte* skip_plain(const byte*, const byte*)>
const byte* scan_string_with(const byte* open, const byte* end, bool& escaped, scan_error& err) {
    const byte* q = open + 1;
    for (;;) {
        q = skip_plain(q, end);
        if (q == end) return stopped(err, open, "unterminated string");
        const byte c = *q;
        if (c == '"') return q;
        if (c == '\\') {
            escaped = true;
            if (end - q < 2) return stopped(err, open, "unterminated string");
            if (json_unescape(q[1]) >= 0) {
                q += 2;
                continue;
            }
            switch (q[1]) {
                case 'u':
                    for (int i = 2; i < 6; ++i)
                        if (q + i >= end || hex_value(q[i]) < 0)
                            return stopped(err, q, "invalid \\u escape: expected four hexadecimal digits");
                    q += 6;
                    break;
                default:
                    return stopped(err, q, "invalid escape in a string: a backslash followed by ", q + 1);
            }
        } else if (c < 0x20) {
            return stopped(err, q, "unescaped ", q, " in a string");
        } else if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(q, end);
            if (n == 0) return stopped(err, q, "", q, " in a string");
            q += n;
        } else {
            ++q;
        }
    }
}

// The code point's UTF-8 form, all four bytes written whatever its length (so `w` needs four
// bytes of room); returns the end of the form. No branch: escapes of every length come mixed.
byte* put_code_point(byte* w, unsigned cp) {
    const unsigned n = 1 + unsigned(cp >= 0x80) + unsigned(cp >= 0x800) + unsigned(cp >= 0x10000);
    const unsigned c0 = cp & 0x3f, c1 = cp >> 6 & 0x3f, c2 = cp >> 12 & 0x3f;
    const byte forms[4][4] = {
        {byte(cp), 0, 0, 0},
        {byte(0xc0 | cp >> 6), byte(0x80 | c0), 0, 0},
        {byte(0xe0 | cp >> 12), byte(0x80 | c1), byte(0x80 | c0), 0},
        {byte(0xf0 | cp >> 18), byte(0x80 | c2), byte(0x80 | c1), byte(0x80 | c0)},
    };
    std::memcpy(w, forms[n - 1], 4);
    return w + n;
}

bool is_digit(const byte* q, const byte* end) { return q < end && *q >= '0' && *q <= '9'; }

}  // namespace

std::string describe(const byte* p, const byte* end) {
    if (p >= end) return "the end of the file";
    const byte c = *p;
    std::string s;
    if (c >= 0x20 && c < 0x7f) {
        s = "'";
        s += char(c);
        s += "'";
    } else if (c >= 0x80 && utf8_sequence_length(p, end) != 0) {
        s = "'";
        s.append(reinterpret_cast<const char*>(p), utf8_sequence_length(p, end));
        s += "'";
    } else {
        s = c < 0x80 ? "control character 0x" : "invalid UTF-8 byte 0x";
        s += upper_hex_digits[c >> 4];
        s += upper_hex_digits[c & 15];
    }
    return s;
}

const byte* scan_string_in_full(const byte* open, const byte* end, bool simd, bool& escaped, scan_error& err) {
    return simd ? scan_string_with<skip_plain_simd>(open, end, escaped, err)
                : scan_string_with<skip_plain_portable>(open, end, escaped, err);
}

byte* decode_escapes(const byte* s, const byte* e, const byte* end, byte* w, const byte*& bad) {
    bad = nullptr;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    while (s < e) {
        // The run up to the next backslash, eight bytes at a time: the runs between escapes are
        // short, and a call to copy each would cost more than the copy.
        for (;;) {
            if (end - s < 8) {
                while (s < e && *s != '\\') *w++ = *s++;
                break;
            }
            std::uint64_t v;
            std::memcpy(&v, s, 8);
            std::memcpy(w, &v, 8);
            const std::uint64_t x = v ^ (ones * '\\');
            const std::uint64_t found = (x - ones) & ~x & (ones * 0x80);  // exact at its lowest byte
            const std::ptrdiff_t n = found ? std::countr_zero(found) / 8 : 8;
            if (n >= e - s) {
                w += e - s;
                s = e;
                break;
            }
            s += n;
            w += n;
            if (n < 8) break;
        }
        if (s == e) break;
        const byte c = s[1];
        s += 2;
        if (c != 'u') {
            *w++ = byte(json_unescape(c));  // the text was checked: a one-letter escape
            continue;
        }
        unsigned cp = read_hex4(s);
        s += 4;
        if (cp >= 0xd800 && cp <= 0xdbff && e - s >= 6 && s[0] == '\\' && s[1] == 'u') {
            const unsigned lo = read_hex4(s + 2);
            if (lo >= 0xdc00 && lo <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                s += 6;
            }
        }
        if (cp >= 0xd800 && cp <= 0xdfff && !bad) bad = s - 6;
        w = put_code_point(w, cp);
    }
    return w;
}

namespace {

// An integer's kind from its digits [digits, p) and their value, which is right up to 19 digits.
const byte* finish_integer(const byte* digits, const byte* p, std::uint64_t magnitude, scanned_number& n) {
    const std::size_t count = std::size_t(p - digits);
    bool in_range = count <= 19;
    if (count == 20) {
        // Only 20-digit values from 10^19 to 2^64-1 fit, and `magnitude` is the value modulo
        // 2^64. One that starts with 1 and fits is itself, at least 10^19; one that starts with 1
        // and does not is below 2 * 10^19, which wraps to less than 1.6 * 10^18.
        in_range = *digits == '1' && magnitude >= 10'000'000'000'000'000'000u;
    }
    if (n.negative && magnitude > (std::uint64_t(1) << 63)) in_range = false;
    n.kind = in_range ? scanned_number::integer : scanned_number::out_of_range;
    n.magnitude = magnitude;
    return p;
}

// fast_float rounds correctly to nearest, out of range too (to an infinity, a subnormal or a
// zero, keeping the sign), and needs nothing from libm.
const byte* convert_float(const byte* start, const byte* p, scanned_number& n, scan_error& err) {
    const auto [ptr, ec] =
        fast_float::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p), n.value);
    if (ec != std::errc() || ptr != reinterpret_cast<const char*>(p)) return stopped(err, start, "invalid number");
    n.kind = scanned_number::floating;
    return p;
}

// A byte at a time, with every check and message: for the numbers the fast scan leaves, those
// near the end of the text and those that are wrong.
[[gnu::noinline]] const byte* scan_number_carefully(const byte* p, const byte* end, scanned_number& n, scan_error& err) {
    const byte* const start = p;
    n.negative = *p == '-';
    if (n.negative) {
        ++p;
        if (p < end && *p == 'I') {
            if (std::size_t(end - p) < 8 || std::memcmp(p, "Infinity", 8) != 0)
                return stopped(err, p, "invalid literal: expected a JSON value");
            n.kind = scanned_number::floating;
            n.value = -std::numeric_limits<double>::infinity();
            return p + 8;
        }
    }
    const byte* const digits = p;
    if (!is_digit(p, end)) return stopped(err, p, "expected a digit, found ", p);
    // The integer part is converted as it is scanned: up to 19 digits can't overflow 64 bits.
    std::uint64_t magnitude = 0;
    if (*p == '0') {
        ++p;
        if (is_digit(p, end)) return stopped(err, p, "a number may not start with the digit 0 followed by more digits");
    } else {
        const byte* q = p;  // a local, so that the loop keeps it in a register
        while (q < end && unsigned(*q - '0') < 10) magnitude = magnitude * 10 + unsigned(*q++ - '0');
        p = q;
    }
    if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) return finish_integer(digits, p, magnitude, n);
    if (*p == '.') {
        ++p;
        if (!is_digit(p, end)) return stopped(err, p, "expected a digit after '.', found ", p);
        while (is_digit(p, end)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!is_digit(p, end)) return stopped(err, p, "expected a digit in the exponent, found ", p);
        while (is_digit(p, end)) ++p;
    }
    return convert_float(start, p, n, err);
}

constexpr std::uint64_t low_nibbles = 0x0F0F0F0F0F0F0F0Full, high_nibbles = 0xF0F0F0F0F0F0F0F0ull;

// How many of the eight bytes in `w` (the first in its lowest byte) are digits before the first
// byte that is not. No branch: number lengths are random, and a loop's exit mispredicts.
int leading_digits(std::uint64_t w) {
    // A byte that is no digit keeps a bit in its high nibble: a high nibble other than 3, or a
    // low nibble of 10 or more, which adding 6 carries into the high nibble (never further).
    const std::uint64_t not_digit =
        ((w & high_nibbles) ^ 0x3030303030303030ull) | (((w & low_nibbles) + 0x0606060606060606ull) & high_nibbles);
    return std::countr_zero(not_digit) / 8;  // 8 when all are digits
}

// The value of the first k digits in `w`, k from 0 to 8.
std::uint64_t digits_value(std::uint64_t w, int k) {
    // The k digits move to the top bytes, below them come zeros: eight digits with the same value.
    // Two shifts, as the one of 64 bits that k = 0 needs is not defined.
    const int shift = 64 - 8 * k;
    std::uint64_t v = (w & low_nibbles) << (shift / 2) << (shift - shift / 2);
    v = v * 2561 >> 8;                                         // pairs of digits
    v = (v & 0x00FF00FF00FF00FFull) * 6553601 >> 16;           // groups of four
    return (v & 0x0000FFFF0000FFFFull) * 42949672960001 >> 32;  // the eight
}

constexpr std::uint64_t small_powers[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The digits from q on, eight bytes at a time, added to `m` (which wraps past 19 digits in all).
// Returns where they end, or null when fewer than eight bytes are left to load before `end`.
[[gnu::always_inline]] inline const byte* add_digits(const byte* q, const byte* end, std::uint64_t& m) {
    for (;;) {
        if (end - q < 8) return nullptr;
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        const int k = leading_digits(w);
        m = m * small_powers[k] + digits_value(w, k);
        q += k;
        if (k < 8) return q;
    }
}

// Powers of ten that a double holds exactly.
constexpr double exact_powers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

const byte* scan_number(const byte* p, const byte* end, scanned_number& n, scan_error& err) {
    // Words of eight bytes, for the numbers that are right and end well before the end of the
    // text; anything else is scanned again, carefully.
    const bool negative = *p == '-';
    const byte* const digits = p + negative;
    std::uint64_t m = 0;
    const byte* q = add_digits(digits, end, m);
    if (!q || q == digits || (*digits == '0' && q - digits > 1)) return scan_number_carefully(p, end, n, err);
    n.negative = negative;
    // q < end from here on, until the exponent.
    if (*q != '.' && (*q | 0x20) != 'e') return finish_integer(digits, q, m, n);
    std::ptrdiff_t count = q - digits;
    std::int64_t exponent = 0;
    if (*q == '.') {
        const byte* const fraction = q + 1;
        q = add_digits(fraction, end, m);
        if (!q || q == fraction) return scan_number_carefully(p, end, n, err);
        count += q - fraction;
        exponent = fraction - q;
    }
    if ((*q | 0x20) == 'e') {
        ++q;
        const bool below = q < end && *q == '-';
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (!is_digit(q, end)) return scan_number_carefully(p, end, n, err);
        std::int64_t e = 0;
        do {
            if (e < 100000) e = e * 10 + (*q - '0');  // enough to tell that it is far out
        } while (is_digit(++q, end));
        exponent += below ? -e : e;
    }
    // With up to 19 digits m holds them all, and fast_float would round from m and the exponent
    // just as here. First Clinger's fast path: both are exact doubles, so one multiplication or
    // division rounds correctly (to nearest, the mode nothing here changes).
    if (count <= 19 && m <= std::uint64_t(1) << 53 && exponent >= -22 && exponent <= 22) {
        const double v = exponent < 0 ? double(m) / exact_powers[-exponent] : double(m) * exact_powers[exponent];
        n.value = negative ? -v : v;
        n.kind = scanned_number::floating;
        return q;
    }
    if (count <= 19) {
        // Then Eisel and Lemire's, unless it can't tell the rounding without the text.
        const fast_float::adjusted_mantissa am = fast_float::compute_float<fast_float::binary_format<double>>(exponent, m);
        if (am.power2 >= 0) {
            fast_float::to_float(negative, am, n.value);
            n.kind = scanned_number::floating;
            return q;
        }
    }
    return convert_float(p, q, n, err);
}

}  // namespace json_encoding
}  // namespace plinket
