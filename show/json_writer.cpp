// The JSON writer: numbers, strings with their escapes, and plinket-show's notation for the rest.
#include "show/json_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "common/big_endian.h"
#include "common/hex_digits.h"
#include "common/json_escape.h"
#include "common/utf8.h"

namespace plinket {
namespace {

// Writes decoded MessagePack tokens as text into one buffer, which is handed to the sink whenever
// the next piece does not fit. Ready text goes in through put; text made in place takes a pointer
// from room, fills it and then moves the buffer's size on. Room may flush, so such a pointer is
// good only until the next call that asks for space. Strings come in through put_string and the
// other notations through put_other, while json_can_hold judges a token and writes nothing.
constexpr std::uint64_t plinket_nan = 0x7ff8000000000000ull;  // the only NaN plinket's reader gives

// Eight bytes at a time: most strings are ASCII, and most bytes need no escape.
constexpr std::uint64_t highs = 0x8080808080808080ull;

// The memcpy allows any alignment; the caller must have 8 readable bytes at `p`.
std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// An ext of type -1 that is a valid timestamp: seconds and nanoseconds since 1970.
bool as_timestamp(const mp_token& t, std::int64_t& sec, std::uint32_t& nsec) {
    if (t.ext_type != -1) return false;
    if (t.size == 4) {
        sec = std::int64_t(load_be32(t.data)), nsec = 0;
    } else if (t.size == 8) {
        // The upper 30 bits are nanoseconds, the lower 34 seconds: 0x400000001 gives nsec 1 and
        // sec 1.
        const std::uint64_t v = load_be64(t.data);
        nsec = std::uint32_t(v >> 34), sec = std::int64_t(v & 0x3'ffff'ffffull);
    } else if (t.size == 12) {
        // Here the nanoseconds come first, and the seconds are signed: only this form reaches back
        // before 1970.
        nsec = load_be32(t.data), sec = std::int64_t(load_be64(t.data + 4));
    } else {
        return false;
    }
    // Even the 30-bit field can hold more than a second's worth. On false the outputs may already
    // be set and must not be used.
    return nsec <= 999'999'999u;
}

// "2026-12-16T13:22:19.5Z": the proleptic Gregorian calendar, UTC, for every int64 of seconds.
std::string timestamp_text(std::int64_t sec, std::uint32_t nsec) {
    std::int64_t days = sec / 86400, rest = sec % 86400;
    // Division rounds toward zero, so times before 1970 need a step down: -1 gives days 0 and rest
    // -1, which become day -1 and 86399, or 23:59:59.
    if (rest < 0) rest += 86400, --days;
    // Days to a civil date (H. Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    // An era is 400 years, 146097 days. The subtraction makes a negative `z` round down, so that
    // `doe` is never negative: z = -1 gives era -1 and doe 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March (0), which puts the leap day at the end of the year. For sec 0, z is
    // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1 of month 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, hence the extra one:
    // 369 + 1600 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2);

    auto two = [](std::int64_t v) { return std::string{char('0' + v / 10), char('0' + v % 10)}; };
    std::string y = std::to_string(year < 0 ? -year : year);
    // Padding comes before the sign, so that year -5 becomes -0005.
    if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
    if (year < 0) y.insert(0, 1, '-');
    else if (year > 9999) y.insert(0, 1, '+');
    std::string s = y + "-" + two(month) + "-" + two(day) + "T" + two(rest / 3600) + ":" + two(rest / 60 % 60) + ":" + two(rest % 60);
    if (nsec != 0) {
        std::string frac = std::to_string(nsec);
        // The leading zeros carry the value: 5000000 becomes 005000000, then 005 once the trailing
        // zeros go. `nsec` has at most nine digits, as as_timestamp has checked.
        frac.insert(0, 9 - frac.size(), '0');
        frac.erase(frac.find_last_not_of('0') + 1);
        s += "." + frac;
    }
    return s + "Z";
}

}  // namespace

bool json_can_hold(const mp_token& t) {
    switch (t.kind) {
        case mp_kind::str: return is_utf8(t.data, t.size);
        case mp_kind::bin:
        case mp_kind::ext:
        case mp_kind::float32: return false;
        // Infinities pass, and so does the one NaN pattern that put_float64 writes as a plain
        // word.
        case mp_kind::float64: return !std::isnan(std::bit_cast<double>(t.u)) || t.u == plinket_nan;
        // An array or map is judged by its header alone; its entries are tokens of their own.
        default: return true;
    }
}

json_writer::json_writer(json_layout l, sink_type out) : layout(l), sink(std::move(out)), buffer(capacity) {}

void json_writer::flush() {
    if (buf->size == 0) return;
    const std::size_t n = buf->size;
    // Emptied before the sink runs: if the sink throws, a later flush does not hand on the same
    // text again.
    buf->size = 0;
    sink({reinterpret_cast<const char*>(buf->data), n});
}

void json_writer::finish() {
    put('\n');
    flush();
}

// Takes text that does not fit in the space left, even text larger than the whole buffer. With 10
// bytes free, 25 bytes go in as 10, a flush, then 15, which stay in the buffer.
void json_writer::put_long(std::string_view s) {
    while (!s.empty()) {
        if (buf->size == buf->capacity) flush();
        const std::size_t n = std::min(s.size(), buf->capacity - buf->size);
        std::memcpy(buf->end(), s.data(), n);
        buf->size += n;
        s.remove_prefix(n);
    }
}

// A line break and two spaces a level.
void json_writer::put_indent(std::size_t depth) {
    put('\n');
    for (std::size_t left = 2 * depth; left > 0;) {
        // Room can't give more than `capacity`, so very deep indents are written in several
        // rounds.
        const std::size_t n = std::min(left, capacity);
        std::memset(room(n), ' ', n);
        buf->size += n;
        left -= n;
    }
}

void json_writer::put_other(const mp_token& t) {
    switch (t.kind) {
        case mp_kind::float64: return put_float64(t.u);
        case mp_kind::float32:
            put("float32(");
            put_float32(std::uint32_t(t.u));
            return put(')');
        case mp_kind::bin:
            put("bin(");
            put_hex(t.data, t.size);
            return put(')');
        case mp_kind::ext: return put_ext(t);
        default: return;  // written by scalar
    }
}

void json_writer::put_float64(std::uint64_t bits) {
    const double v = std::bit_cast<double>(bits);
    if (std::isnan(v)) {
        if (bits == plinket_nan) return put("NaN");
        char* w = room(24);
        std::memcpy(w, "NaN(0x", 6);
        // Hex digits from the highest four bits down: the shift goes from 60 to 0.
        for (int k = 0; k < 16; ++k) w[6 + k] = lower_hex_digits[(bits >> (60 - 4 * k)) & 15];
        w[22] = ')';
        buf->size += 23;
        return;
    }
    if (std::isinf(v)) return put(v < 0 ? std::string_view("-Infinity") : std::string_view("Infinity"));
    char* w = room(32);
    // NaN and the infinities are gone by now, or their letters would get a ".0" below. A value of
    // 1 comes out as "1" and becomes "1.0"; 1e+30 stays as it is.
    char* e = std::to_chars(w, w + 32, v).ptr;
    // A float always shows a fraction or an exponent, so that it reads back as a float.
    if (std::memchr(w, '.', std::size_t(e - w)) == nullptr && std::memchr(w, 'e', std::size_t(e - w)) == nullptr) {
        *e++ = '.';
        *e++ = '0';
    }
    advance(e);
}

void json_writer::put_float32(std::uint32_t bits) {
    const float v = std::bit_cast<float>(bits);
    char* w = room(24);
    if (std::isnan(v)) {
        std::memcpy(w, "NaN(0x", 6);
        for (int k = 0; k < 8; ++k) w[6 + k] = lower_hex_digits[(bits >> (28 - 4 * k)) & 15];
        w[14] = ')';
        buf->size += 15;
        return;
    }
    if (std::isinf(v)) return put(v < 0 ? std::string_view("-Infinity") : std::string_view("Infinity"));
    // The value must stay a float here: widened to double, 0.1f would print as 0.10000000149011612
    // instead of 0.1.
    char* e = std::to_chars(w, w + 24, v).ptr;
    if (std::memchr(w, '.', std::size_t(e - w)) == nullptr && std::memchr(w, 'e', std::size_t(e - w)) == nullptr) {
        *e++ = '.';
        *e++ = '0';
    }
    advance(e);
}

bool json_writer::put_utf8_string(const unsigned char* s, std::size_t n) {
    // A long string is written in pieces that may already have reached the sink, so it is checked
    // in full first. Passing true keeps put_string from calling back here.
    if (n > 4096) {
        if (!is_utf8(s, n)) return false;
        put_string(s, n, true);
        return true;
    }
    // Short: room for the worst case at once; escaped and checked to be UTF-8 in one pass.
    const unsigned char* const end = s + n;
    // Six bytes for each input byte, the longest escape, and two quotes: at most 24578 bytes, well
    // within `capacity`. Nothing below flushes, so `start` stays good.
    char* const start = room(2 + 6 * n);
    char* w = start;
    *w++ = '"';
    while (s < end) {
        if (end - s >= 8) {
            const std::uint64_t word = load8(s);
            // Eight ASCII bytes without escapes are copied as they stand; any other word goes on
            // to the byte-wise steps, which handle one character and then try a word again.
            if ((word & highs) == 0 && !needs_json_escape8(word)) {
                std::memcpy(w, &word, 8);
                w += 8, s += 8;
                continue;
            }
        }
        const unsigned char c = *s;
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, end);
            if (len == 0) return false;  // nothing written: the end of the text is still `start`
            std::memcpy(w, s, len);
            w += len, s += len;
            continue;
        }
        ++s;
        if (!needs_json_escape[c]) {
            *w++ = char(c);
            continue;
        }
        w = put_json_escape(w, c);
    }
    *w++ = '"';
    advance(w);
    return true;
}

// A JSON string; bytes that are not UTF-8 (only then) are written as \xHH, which JSON has not.
void json_writer::put_string(const unsigned char* s, std::size_t n, bool known_utf8) {
    // Past this line come only long strings already checked and strings that are not UTF-8.
    if (!known_utf8 && put_utf8_string(s, n)) return;
    const bool utf8 = known_utf8 || is_utf8(s, n);
    const unsigned char* const end = s + n;
    put('"');
    while (s < end) {
        // Bytes that need no change are gathered into a run and copied with one put.
        const unsigned char* run = s;
        if (utf8) {
            while (end - s >= 8 && !needs_json_escape8(load8(s))) s += 8;
            while (s < end && !needs_json_escape[*s]) ++s;
        } else {
            while (s < end && !needs_json_escape[*s] && *s < 0x80) ++s;
        }
        if (s > run) put({reinterpret_cast<const char*>(run), std::size_t(s - run)});
        if (s == end) break;
        const unsigned char c = *s;
        if (c >= 0x80) {  // only when the string is not UTF-8
            // Valid sequences inside a broken string are kept, and only a byte that starts none is
            // spelled out: 61 ff c3 a9 gives a\xffé.
            const std::size_t len = utf8_sequence_length(s, end);
            if (len) {
                put({reinterpret_cast<const char*>(s), len});
                s += len;
            } else {
                char* w = room(4);
                w[0] = '\\', w[1] = 'x', w[2] = lower_hex_digits[c >> 4], w[3] = lower_hex_digits[c & 15];
                buf->size += 4;
                ++s;
            }
            continue;
        }
        advance(put_json_escape(room(6), c));
        ++s;
    }
    put('"');
}

void json_writer::put_hex(const unsigned char* s, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        // Two digits a byte, so half of `capacity` is the most that one call of room can serve.
        const std::size_t k = std::min(n - i, capacity / 2);
        char* w = room(2 * k);
        for (std::size_t j = 0; j < k; ++j) {
            w[2 * j] = lower_hex_digits[s[i + j] >> 4];
            w[2 * j + 1] = lower_hex_digits[s[i + j] & 15];
        }
        buf->size += 2 * k;
        i += k;
    }
}

void json_writer::put_ext(const mp_token& t) {
    std::int64_t sec;
    std::uint32_t nsec;
    // An ext of type -1 whose payload is no valid timestamp falls through to the general form.
    if (as_timestamp(t, sec, nsec)) {
        put("timestamp(");
        put(timestamp_text(sec, nsec));
        return put(')');
    }
    put("ext(");
    put(std::to_string(t.ext_type));
    // Type 5 with bytes 01 02 gives ext(5, 0102); with no payload, just ext(5).
    if (t.size) {
        put(", ");
        put_hex(t.data, t.size);
    }
    put(')');
}

}  // namespace plinket
