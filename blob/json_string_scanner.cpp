// The reader's string scanner: checks a string's text (escapes, control characters, UTF-8) and
// writes it as a str token, decoding escapes only when the string has any.
#include <cstdint>
#include <cstring>

#include "common/hex_digits.h"
#include "blob/json_reader.h"
#include "blob/msgpack_form.h"
#include "common/utf8.h"

namespace plinket::json_encoding {
namespace {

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

void reader::read_string() {
    const byte* const open_quote = p;
    const byte* s = p + 1;
    const byte* q = s;
    bool escaped = false;
    for (;;) {
        // Eight plain bytes at a time: no quote, backslash, control character or non-ASCII.
        while (end - q >= 8) {
            std::uint64_t w;
            std::memcpy(&w, q, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
            const std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
            if (special & highs) break;
            q += 8;
        }
        if (q == end) fail_at(open_quote, "unterminated string");
        const byte c = *q;
        if (c == '"') break;
        if (c == '\\') {
            escaped = true;
            if (end - q < 2) fail_at(open_quote, "unterminated string");
            switch (q[1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    q += 2;
                    break;
                case 'u':
                    for (int i = 2; i < 6; ++i)
                        if (q + i >= end || hex_value(q[i]) < 0)
                            fail_at(q, "invalid \\u escape: expected four hexadecimal digits");
                    q += 6;
                    break;
                default:
                    p = q + 1;
                    fail_at(q, "invalid escape in a string: a backslash followed by " + found());
            }
        } else if (c < 0x20) {
            p = q;
            fail_at(q, "unescaped " + found() + " in a string");
        } else if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(q, end);
            if (n == 0) {
                p = q;
                fail_at(q, found() + " in a string");
            }
            q += n;
        } else {
            ++q;
        }
    }
    const std::size_t text_len = std::size_t(q - s);
    p = q + 1;
    if (text_len > max_msgpack_length) {
        out.ensure(1);
        out.data[out.size++] = 0xa0;
        cannot_encode(std::size_t(open_quote - begin));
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

}  // namespace plinket::json_encoding
