// The reader's string scanner: checks a string's text (escapes, control characters, UTF-8) and
// writes it as a str token, decoding escapes only when the string has any.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/hex_digits.h"
#include "blob/json_reader.h"
#include "blob/msgpack_form.h"
#include "blob/string_scan.h"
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
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        const std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
        if (special & highs) break;
        q += 8;
    }
    return q;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, stopping exactly at the first special byte. As signed bytes the
// non-ASCII ones are negative, so one comparison with 0x20 finds them and the control characters.
const byte* skip_plain_simd(const byte* q, const byte* end) {
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - q >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
        if (const unsigned mask = unsigned(_mm_movemask_epi8(special))) return q + std::countr_zero(mask);
        q += 16;
    }
    return q;
}
#else
const byte* skip_plain_simd(const byte* q, const byte* end) { return skip_plain_portable(q, end); }
#endif

byte* put_code_point(byte* w, unsigned cp) {
    if (cp < 0x80) {
        *w++ = byte(cp);
    } else if (cp < 0x800) {
        *w++ = byte(0xc0 | cp >> 6);
        *w++ = byte(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *w++ = byte(0xe0 | cp >> 12);
        *w++ = byte(0x80 | (cp >> 6 & 0x3f));
        *w++ = byte(0x80 | (cp & 0x3f));
    } else {
        *w++ = byte(0xf0 | cp >> 18);
        *w++ = byte(0x80 | (cp >> 12 & 0x3f));
        *w++ = byte(0x80 | (cp >> 6 & 0x3f));
        *w++ = byte(0x80 | (cp & 0x3f));
    }
    return w;
}

}  // namespace

// Decodes the already checked string body [s, e) to `w`; the result is never longer than the text.
const byte* reader::decode_escapes(const byte* s, const byte* e, byte* w) {
    while (s < e) {
        const byte* b = static_cast<const byte*>(std::memchr(s, '\\', std::size_t(e - s)));
        if (!b) b = e;
        std::memmove(w, s, std::size_t(b - s));
        w += b - s;
        s = b;
        if (s == e) break;
        const byte c = s[1];
        s += 2;
        switch (c) {
            case 'b': *w++ = '\b'; break;
            case 'f': *w++ = '\f'; break;
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            case 'u': {
                unsigned cp = read_hex4(s);
                s += 4;
                if (cp >= 0xd800 && cp <= 0xdbff && e - s >= 6 && s[0] == '\\' && s[1] == 'u') {
                    const unsigned lo = read_hex4(s + 2);
                    if (lo >= 0xdc00 && lo <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        s += 6;
                    }
                }
                if (cp >= 0xd800 && cp <= 0xdfff && string_bad == no_value) string_bad = std::size_t(s - 6 - begin);
                w = put_code_point(w, cp);
                break;
            }
            default: *w++ = c; break;  // " \ /
        }
    }
    return w;
}

namespace {

// The scan's failures, out of line: the loop itself then builds no message and keeps no string.
[[noreturn, gnu::cold, gnu::noinline]] void fail_in_string(reader& r, const byte* at, const char* what) { r.fail_at(at, what); }

// "<before><what stands at `shown`><after>", for the byte at `at`.
[[noreturn, gnu::cold, gnu::noinline]] void fail_on_byte(reader& r, const byte* at, const byte* shown, const char* before, const char* after) {
    r.p = shown;
    r.fail_at(at, before + r.found() + after);
}

struct scanned_string {
    const byte* close;  // its closing quote
    bool escaped;       // whether it holds any escape
};

// Checks the text of the string that starts at p and finds its end.
template <const byte* skip_plain(const byte*, const byte*)>
scanned_string scan_string(reader& r) {
    bool escaped = false;
    const byte* const open_quote = r.p;
    const byte* const end = r.end;
    const byte* q = open_quote + 1;
    for (;;) {
        q = skip_plain(q, end);
        if (q == end) fail_in_string(r, open_quote, "unterminated string");
        const byte c = *q;
        if (c == '"') return {q, escaped};
        if (c == '\\') {
            escaped = true;
            if (end - q < 2) fail_in_string(r, open_quote, "unterminated string");
            switch (q[1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    q += 2;
                    break;
                case 'u':
                    for (int i = 2; i < 6; ++i)
                        if (q + i >= end || hex_value(q[i]) < 0)
                            fail_in_string(r, q, "invalid \\u escape: expected four hexadecimal digits");
                    q += 6;
                    break;
                default:
                    fail_on_byte(r, q, q + 1, "invalid escape in a string: a backslash followed by ", "");
            }
        } else if (c < 0x20) {
            fail_on_byte(r, q, q, "unescaped ", " in a string");
        } else if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(q, end);
            if (n == 0) fail_on_byte(r, q, q, "", " in a string");
            q += n;
        } else {
            ++q;
        }
    }
}

}  // namespace

void reader::read_string() {
    const byte* const open_quote = p;
    const byte* const s = p + 1;
    const auto [q, escaped] = simd_scan ? scan_string<skip_plain_simd>(*this) : scan_string<skip_plain_portable>(*this);
    const std::size_t text_len = std::size_t(q - s);
    p = q + 1;
    if (text_len > max_msgpack_length) {
        out.ensure(1);
        out.data[out.size++] = 0xa0;
        cannot_encode(std::size_t(open_quote - begin));
        return;
    }
    // Most strings are short and plain: a one-byte header, and a copy of a fixed 32 bytes (which
    // the compiler does in a few moves) when both the text and the buffer have that many left.
    if (!escaped && text_len <= 31 && end - s >= 32 && out.capacity - out.size > 32) {
        byte* h = out.end();
        *h = byte(0xa0 | text_len);
        std::memcpy(h + 1, s, 32);
        out.size += 1 + text_len;
        return;
    }
    const std::size_t reserved = str_header_size(text_len, str_form::bin_aware);
    out.ensure(reserved + text_len);
    byte* h = out.end();
    if (!escaped) {
        std::memcpy(put_str_header(h, text_len, str_form::bin_aware), s, text_len);
        out.size += reserved + text_len;
        return;
    }
    // Decoding only shrinks; a shorter string may need a shorter header.
    string_bad = no_value;
    const std::size_t len = std::size_t(decode_escapes(s, q, h + reserved) - (h + reserved));
    const std::size_t header = str_header_size(len, str_form::bin_aware);
    if (header != reserved) std::memmove(h + header, h + reserved, len);
    put_str_header(h, len, str_form::bin_aware);
    out.size += header + len;
    if (string_bad != no_value) cannot_encode(string_bad);
}

}  // namespace json_encoding
}  // namespace plinket
