// Reads each input with both string scans (SIMD and portable), which must give the same result, and
// checks that result against a plain reference reader kept in this file: both must agree on
// which inputs are refused, and for the others the encoded bytes must decode (with msgpack-cxx) to
// the reference tree and be exactly the shortest bin-aware encoding of it. The result is then
// wrapped in the envelope, which must decode back to the same bytes.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "blob/envelope.h"
#include "common/failure.h"
#include "common/hex_digits.h"
#include "blob/json_to_msgpack.h"
#include "blob/string_scan.h"

namespace {

// The same constant is given to json_to_msgpack and expected by check_message at the front of each
// failure message, so the two can't drift apart.
const std::string input_name = "fuzz.json";
// The outermost value has depth 0, so a value inside 201 nested arrays is the first to go over.
// The cap also bounds the recursion of holds_unencodable, encode and compare, which only see trees
// that were read in full.
constexpr int depth_cap = 200;  // deeper inputs are only run through json_to_msgpack, not compared

// The explicit flush matters because the trap ends the process without the normal stdio cleanup.
// Callers rely on this not returning: they index arrays right after a size check that ends here.
[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "json_fuzz mismatch: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

// The limit counts input bytes, not characters written: each byte takes three, so the default
// gives at most 192 characters before the dots.
std::string hex(std::string_view s, std::size_t limit = 64) {
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        // Without the cast a byte from 0x80 up could be a negative char, and the shift would give
        // a negative index.
        auto c = static_cast<unsigned char>(s[i]);
        out += plinket::lower_hex_digits[c >> 4];
        out += plinket::lower_hex_digits[c & 15];
        out += ' ';
    }
    if (s.size() > limit) out += "...";
    return out;
}

// ---- The reference tree and reader -------------------------------------------------------------

struct node {
    // The default kind is relied on: value() sets no kind when it reads null.
    enum kind_t { null_v, bool_v, int_v, float_v, string_v, array_v, object_v } kind = null_v;
    bool flag = false;             // bool_v: the value; int_v: negative
    // Must start at zero, since number() adds its digits onto it.
    std::uint64_t number = 0;      // int_v: magnitude; float_v: the binary64 bits
    std::string text;              // string_v
    std::vector<node> items;       // array_v, and the member values of object_v
    // Runs parallel to items and bad_keys: entry i of each belongs to the same member, so all
    // three must grow together.
    std::vector<std::string> keys;  // object_v, in member order
    std::vector<bool> bad_keys;     // object_v: the key can't be encoded
    bool bad = false;               // int_v or string_v that can't be encoded
};

// Whether the tree still holds a value or key that can't be encoded (what a repeat replaced is gone).
bool holds_unencodable(const node& n) {
    if (n.bad) return true;
    for (bool b : n.bad_keys)
        if (b) return true;
    for (const node& c : n.items)
        if (holds_unencodable(c)) return true;
    return false;
}

// A recursive-descent reader over the bytes from p up to end, which it doesn't own. The bytes have
// no terminator, so each read must first be checked against end. After a method returns false p
// may stand in the middle of a token, and the refusal is passed up rather than retried.
struct ref_reader {
    const unsigned char* p;
    const unsigned char* end;
    bool too_deep = false;
    // Being unencodable isn't a syntax error: reading goes on, so the rest of the text is still
    // checked. The flag is only ever set by string() and number(), so value() must clear it before
    // calling them and copy it out afterwards.
    bool unencodable = false;  // the last string or number read can't be written

    bool at(char c) const { return p < end && *p == static_cast<unsigned char>(c); }

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }

    // Doesn't look at what follows the word. "nullx" is refused later, when the caller finds x
    // where a comma, a closing bracket or the end should be.
    bool word(std::string_view w) {
        if (std::size_t(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return false;
        p += w.size();
        return true;
    }

    // Surrogates are not refused here and come out as three bytes; string() has marked them by
    // then. Example: 0x20ac gives e2 82 ac.
    static void put_utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            s += char(0xc0 | (cp >> 6));
            s += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            s += char(0xe0 | (cp >> 12));
            s += char(0x80 | ((cp >> 6) & 0x3f));
            s += char(0x80 | (cp & 0x3f));
        } else {
            s += char(0xf0 | (cp >> 18));
            s += char(0x80 | ((cp >> 12) & 0x3f));
            s += char(0x80 | ((cp >> 6) & 0x3f));
            s += char(0x80 | (cp & 0x3f));
        }
    }

    // Four hex digits at p; advances only on success.
    bool hex4(std::uint32_t& v) {
        if (end - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = p[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + std::uint32_t(d);
        }
        p += 4;
        return true;
    }

    // One well-formed UTF-8 character (first byte >= 0x80), copied to s.
    bool utf8_char(std::string& s) {
        const unsigned char c = *p;
        int n;
        std::uint32_t cp;
        // n is the number of continuation bytes. The ranges are deliberately wide: c0 80 passes
        // here as cp 0 and f5 as a lead byte too, and both are stopped by the range check below.
        if (c >= 0xc0 && c <= 0xdf) n = 1, cp = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf7) n = 3, cp = c & 0x07;
        else return false;
        if (end - p < n + 1) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3f);
        }
        // Indexed by n; entry 0 is never used. A smaller cp means the character was written with
        // more bytes than it needs.
        static const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // A surrogate written as raw bytes makes the whole text malformed, unlike an escaped one,
        // which only makes the string unencodable.
        if (cp < smallest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        s.append(reinterpret_cast<const char*>(p), std::size_t(n + 1));
        p += n + 1;
        return true;
    }

    // The caller has already seen the opening quote at p. Decoded bytes are appended, so s must
    // come in empty, and unencodable is only set, never cleared.
    bool string(std::string& s) {
        ++p;  // the opening quote
        for (;;) {
            if (p == end) return false;
            const unsigned char c = *p;
            if (c == '"') {
                ++p;
                return true;
            }
            // Raw control characters must be escaped, so a literal newline or tab inside a string
            // refuses the text. 0x7f is let through.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!utf8_char(s)) return false;
                continue;
            }
            if (c != '\\') {
                s += char(c);
                ++p;
                continue;
            }
            ++p;
            if (p == end) return false;
            // p moves past the escape letter here, so for 'u' it already stands on the first hex
            // digit when hex4 is called.
            const unsigned char e = *p++;
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const unsigned char* back = p;
                        p += 2;
                        std::uint32_t lo;
                        // hex4 may succeed and move p although the value is no low surrogate, so p
                        // has to be put back in both failure cases. A malformed second escape is
                        // then refused when the loop reaches it.
                        if (hex4(lo) && lo >= 0xdc00 && lo <= 0xdfff) {
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        } else {
                            p = back;  // not a pair: the next escape is read on its own
                        }
                    }
                    // A surrogate left at this point has no partner. It is still written to s, so
                    // that two keys holding the same one compare equal.
                    if (cp >= 0xd800 && cp <= 0xdfff) unencodable = true;
                    put_utf8(s, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    // Expects a fresh node. Reads an optional minus, the integer part, then a fraction and an
    // exponent if present; either of the last two makes it a float, so 1e2 is the float 100 and
    // not an integer.
    bool number(node& n) {
        const unsigned char* const start = p;
        const bool negative = at('-');
        if (negative) ++p;
        const unsigned char* const digits = p;
        if (!(p < end && *p >= '0' && *p <= '9')) return false;
        // A leading zero ends the integer part. For 01 the 1 stays unread and the caller refuses
        // it.
        if (*p == '0') {
            ++p;
        } else {
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        const std::string_view int_digits(reinterpret_cast<const char*>(digits), std::size_t(p - digits));
        bool is_float = false;
        if (at('.')) {
            ++p;
            if (!(p < end && *p >= '0' && *p <= '9')) return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            is_float = true;
        }
        if (at('e') || at('E')) {
            ++p;
            if (at('+') || at('-')) ++p;
            if (!(p < end && *p >= '0' && *p <= '9')) return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            is_float = true;
        }
        if (is_float) {
            // strtod needs a terminated string, which the input isn't. A value too large, such as
            // 1e999, comes back as infinity, and that is then what the output must hold.
            const std::string token(reinterpret_cast<const char*>(start), std::size_t(p - start));
            n.kind = node::float_v;
            n.number = std::bit_cast<std::uint64_t>(std::strtod(token.c_str(), nullptr));
            return true;
        }
        // Decimal strings of the same length compare like the numbers (no leading zeros here).
        const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
        // The limits have 19 digits for negatives and 20 otherwise. 18446744073709551615 fits and
        // 18446744073709551616 doesn't; -9223372036854775808 still fits.
        const bool fits = int_digits.size() < limit.size() || (int_digits.size() == limit.size() && int_digits <= limit);
        n.kind = node::int_v;
        if (!fits) {
            // The token is well formed, so reading succeeds, but n.number stays 0. Such a tree
            // must not reach encode or compare.
            unencodable = true;
            return true;
        }
        // Can't overflow, because the digits were found to be within 64 bits first.
        for (char d : int_digits) n.number = n.number * 10 + std::uint64_t(d - '0');
        n.flag = negative && n.number != 0;  // -0 is the integer 0
        return true;
    }

    // p must stand on the value's first byte, with whitespace already skipped, and n must be
    // fresh. Whatever follows the value is left for the caller to judge.
    bool value(node& n, int depth) {
        if (depth > depth_cap) {
            // The return value is the same as for a syntax error, so only this flag tells the two
            // apart.
            too_deep = true;
            return false;
        }
        if (p == end) return false;
        switch (*p) {
            case '{': {
                n.kind = node::object_v;
                ++p;
                skip_ws();
                if (at('}')) {
                    ++p;
                    return true;
                }
                for (;;) {
                    // Also reached after a comma, which is why a trailing comma as in {"a":1,} is
                    // refused.
                    if (!at('"')) return false;
                    std::string key;
                    unencodable = false;
                    if (!string(key)) return false;
                    // Saved now because reading the member's value uses the same flag.
                    const bool bad_key = unencodable;
                    skip_ws();
                    if (!at(':')) return false;
                    ++p;
                    skip_ws();
                    node v;
                    if (!value(v, depth + 1)) return false;
                    std::size_t i = 0;
                    while (i < n.keys.size() && n.keys[i] != key) ++i;
                    if (i < n.keys.size()) {
                        // {"a":1,"b":2,"a":3} becomes a:3, b:2. The bad_keys entry can stay: equal
                        // decoded keys are either both encodable or both not, as raw surrogates
                        // are refused.
                        n.items[i] = std::move(v);  // first place, last value
                    } else {
                        n.keys.push_back(std::move(key));
                        n.bad_keys.push_back(bad_key);
                        n.items.push_back(std::move(v));
                    }
                    skip_ws();
                    if (at(',')) {
                        ++p;
                        skip_ws();
                        continue;
                    }
                    if (at('}')) {
                        ++p;
                        return true;
                    }
                    return false;
                }
            }
            case '[': {
                n.kind = node::array_v;
                ++p;
                skip_ws();
                if (at(']')) {
                    ++p;
                    return true;
                }
                for (;;) {
                    // The reference to the new element stays valid during the recursion, which
                    // only adds to the element's own items and not to this vector.
                    n.items.emplace_back();
                    if (!value(n.items.back(), depth + 1)) return false;
                    skip_ws();
                    if (at(',')) {
                        // After the comma another value is required: in [1,] the bracket goes to
                        // number(), which refuses it.
                        ++p;
                        skip_ws();
                        continue;
                    }
                    if (at(']')) {
                        ++p;
                        return true;
                    }
                    return false;
                }
            }
            case '"':
                n.kind = node::string_v;
                unencodable = false;
                if (!string(n.text)) return false;
                n.bad = unencodable;
                return true;
            case 't':
                n.kind = node::bool_v;
                n.flag = true;
                return word("true");
            case 'f':
                n.kind = node::bool_v;
                return word("false");
            case 'n':
                return word("null");
            // NaN and the infinities are accepted although standard JSON has no such words. Their
            // bits are fixed here because floats are compared bit by bit.
            case 'N':
                n.kind = node::float_v;
                n.number = 0x7ff8000000000000ull;
                return word("NaN");
            case 'I':
                n.kind = node::float_v;
                n.number = 0x7ff0000000000000ull;
                return word("Infinity");
            case '-':
                if (end - p >= 2 && p[1] == 'I') {
                    n.kind = node::float_v;
                    n.number = 0xfff0000000000000ull;
                    return word("-Infinity");
                }
                [[fallthrough]];
            default:
                unencodable = false;
                if (!number(n)) return false;
                n.bad = unencodable;
                return true;
        }
    }

    // The input must be exactly one value with optional whitespace around it. Empty input is
    // refused by value().
    bool text(node& n) {
        skip_ws();
        if (!value(n, 0)) return false;
        skip_ws();
        return p == end;
    }
};

// ---- The expected bytes, from the encoding tables ----------------------------------------------

void put_be(std::string& out, std::uint64_t v, int bytes) {
    // Most significant byte first. Bits above the requested width are dropped, which encode relies
    // on for negative integers.
    for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
}

void put_coded(std::string& out, unsigned char code, std::uint64_t v, int bytes) {
    out += char(code);
    put_be(out, v, bytes);
}

// Picks the shortest of three headers. With the array codes, 15 items give the single byte 9f and
// 16 items give dc 00 10.
void put_len(std::string& out, std::size_t n, unsigned char fix, unsigned fix_max, unsigned char b16, unsigned char b32) {
    if (n <= fix_max) {
        out += char(fix + n);
    } else if (n <= 0xffff) {
        out += char(b16);
        put_be(out, n, 2);
    } else {
        out += char(b32);
        put_be(out, n, 4);
    }
}

// Without bin_aware the one-byte length form is left out: a string of 40 bytes starts d9 28 with
// it and da 00 28 without it.
void put_str(std::string& out, const std::string& s, bool bin_aware) {
    if (s.size() <= 31) {
        out += char(0xa0 + s.size());
    } else if (bin_aware && s.size() <= 255) {
        out += char(0xd9);
        out += char(s.size());
    } else {
        put_len(out, s.size(), 0xa0, 31, 0xda, 0xdb);
    }
    out += s;
}

// Must only get a tree for which holds_unencodable is false; an integer that didn't fit would be
// written as 0.
void encode(std::string& out, const node& n) {
    switch (n.kind) {
        case node::null_v: out += char(0xc0); break;
        case node::bool_v: out += char(n.flag ? 0xc3 : 0xc2); break;
        case node::float_v:
            out += char(0xcb);
            put_be(out, n.number, 8);
            break;
        case node::string_v: put_str(out, n.text, true); break;
        case node::int_v:
            if (!n.flag) {
                const std::uint64_t v = n.number;
                // Each branch is the narrowest that holds the value: 127 gives 7f, 200 gives cc c8
                // and 300 gives cd 01 2c.
                if (v <= 0x7f) out += char(v);
                else if (v <= 0xff) put_coded(out, 0xcc, v, 1);
                else if (v <= 0xffff) put_coded(out, 0xcd, v, 2);
                else if (v <= 0xffffffffull) put_coded(out, 0xce, v, 4);
                else put_coded(out, 0xcf, v, 8);
            } else {
                const std::uint64_t m = n.number;  // 1 .. 2^63
                // Negation is done unsigned, so 2^63 needs no special case. The low bytes are the
                // same at every width: 32 gives e0, 33 gives d0 df and 128 gives d0 80.
                const std::uint64_t twos = ~m + 1;
                if (m <= 32) out += char(twos & 0xff);
                else if (m <= 128) put_coded(out, 0xd0, twos, 1);
                else if (m <= 32768) put_coded(out, 0xd1, twos, 2);
                else if (m <= 2147483648ull) put_coded(out, 0xd2, twos, 4);
                else put_coded(out, 0xd3, twos, 8);
            }
            break;
        case node::array_v:
            put_len(out, n.items.size(), 0x90, 15, 0xdc, 0xdd);
            for (const node& i : n.items) encode(out, i);
            break;
        case node::object_v:
            put_len(out, n.keys.size(), 0x80, 15, 0xde, 0xdf);
            for (std::size_t i = 0; i < n.keys.size(); ++i) {
                put_str(out, n.keys[i], true);
                encode(out, n.items[i]);
            }
            break;
    }
}

// ---- Comparing msgpack-cxx's view with the reference tree --------------------------------------

bool same_str(const msgpack::object& o, std::string_view s) {
    if (o.type != msgpack::type::STR || o.via.str.size != s.size()) return false;
    // An empty string may come with a null pointer, which memcmp must not be given even for zero
    // bytes.
    return s.empty() || std::memcmp(o.via.str.ptr, s.data(), s.size()) == 0;
}

// Walks both trees in step and builds the path for the message as it goes: $[2]{0} is the first
// member of the third element. Member order counts, since entry i is compared with entry i.
void compare(const msgpack::object& o, const node& n, const std::string& where) {
    auto fail = [&](const std::string& what) { mismatch("at " + where + ": " + what); };
    switch (n.kind) {
        case node::null_v:
            if (o.type != msgpack::type::NIL) fail("expected null");
            break;
        case node::bool_v:
            if (o.type != msgpack::type::BOOLEAN || o.via.boolean != n.flag) fail("expected a boolean");
            break;
        case node::int_v:
            if (!n.flag) {
                // The type is checked along with the value, so an integer written as a float or as
                // a negative is caught.
                if (o.type != msgpack::type::POSITIVE_INTEGER || o.via.u64 != n.number)
                    fail("expected the integer " + std::to_string(n.number));
            } else {
                // Computed unsigned and then reinterpreted, so a magnitude of 2^63 becomes the
                // smallest int64 without signed overflow.
                const std::int64_t want = std::bit_cast<std::int64_t>(~n.number + 1);
                if (o.type != msgpack::type::NEGATIVE_INTEGER || o.via.i64 != want)
                    fail("expected the integer " + std::to_string(want));
            }
            break;
        case node::float_v:
            if (o.type == msgpack::type::FLOAT32) fail("a float was written as float32");
            // Comparing bits lets NaN match itself and keeps -0.0 apart from 0.0.
            if (o.type != msgpack::type::FLOAT64 || std::bit_cast<std::uint64_t>(o.via.f64) != n.number)
                fail("expected the float with bits " + std::to_string(n.number));
            break;
        case node::string_v:
            if (!same_str(o, n.text)) fail("expected the string \"" + hex(n.text) + "\"");
            break;
        case node::array_v:
            if (o.type != msgpack::type::ARRAY || o.via.array.size != n.items.size())
                fail("expected an array of " + std::to_string(n.items.size()));
            for (std::size_t i = 0; i < n.items.size(); ++i)
                compare(o.via.array.ptr[i], n.items[i], where + "[" + std::to_string(i) + "]");
            break;
        case node::object_v:
            if (o.type != msgpack::type::MAP || o.via.map.size != n.keys.size())
                fail("expected a map of " + std::to_string(n.keys.size()));
            for (std::size_t i = 0; i < n.keys.size(); ++i) {
                if (!same_str(o.via.map.ptr[i].key, n.keys[i]))
                    fail("key " + std::to_string(i) + " should be " + hex(n.keys[i]));
                compare(o.via.map.ptr[i].val, n.items[i], where + "{" + std::to_string(i) + "}");
            }
            break;
    }
}

// The returned handle owns the memory of the decoded tree, so callers must keep it alive while
// they use references from get().
msgpack::object_handle decode_whole(const std::string& bytes, const char* what) {
    std::size_t offset = 0;
    msgpack::object_handle h;
    try {
        h = msgpack::unpack(bytes.data(), bytes.size(), offset);
    } catch (const std::exception& e) {
        mismatch(std::string(what) + " does not decode: " + e.what() + "; bytes " + hex(bytes));
    }
    // unpack stops after one value and accepts what follows, so leftover bytes show only in the
    // offset.
    if (offset != bytes.size())
        mismatch(std::string(what) + " has " + std::to_string(bytes.size() - offset) + " bytes after its value");
    return h;
}

// ---- The checks --------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    ref_reader r{reinterpret_cast<const unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(s.data() + s.size())};
    std::string sink;
    while (r.p < r.end) {
        if (*r.p < 0x80) {
            ++r.p;
        } else if (!r.utf8_char(sink)) {
            return false;
        }
    }
    return true;
}

// "name:line:column: what", with the position inside the input.
void check_message(const std::string& msg, std::string_view input) {
    auto bad = [&] { mismatch("badly formed failure message: " + msg); };
    if (msg.compare(0, input_name.size() + 1, input_name + ":") != 0) bad();
    std::size_t i = input_name.size() + 1;
    auto read_count = [&](std::uint64_t& v) {
        const std::size_t from = i;
        v = 0;
        while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9' && i - from < 12) v = v * 10 + std::uint64_t(msg[i++] - '0');
        // Lines and columns count from 1, so zero is as wrong as a missing number.
        if (i == from || v == 0) bad();
    };
    std::uint64_t line, column;
    read_count(line);
    if (i >= msg.size() || msg[i++] != ':') bad();
    read_count(column);
    // Some text must follow the colon and space.
    if (msg.compare(i, 2, ": ") != 0 || msg.size() == i + 2) bad();

    std::uint64_t lines = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < input.size(); ++k)
        if (input[k] == '\n') {
            if (++lines == line) line_start = k + 1;
        }
    if (line > lines) mismatch("failure message points past the last line: " + msg);
    std::size_t line_end = input.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = input.size();
    // One past the last byte is allowed, because a fault can be that the line or input ends too
    // soon: "ab" permits columns 1 to 3.
    if (column > line_end - line_start + 1) mismatch("failure message points past the end of its line: " + msg);
}

void check_envelope(const std::string& inner, std::string_view input) {
    // The name is the input's first 0 to 69 bytes, which covers both sides of the 31-byte limit
    // for short string headers. The input was accepted by the reference reader by now, so the name
    // is invalid UTF-8 only when the cut falls inside a character.
    const std::string tr181(input.substr(0, input.size() % 70));
    std::string blob;
    try {
        blob = plinket::make_blob(inner, tr181);
    } catch (const plinket::failure& f) {
        // Refusal is right only for a name that isn't UTF-8; the check after the try covers the
        // opposite case.
        if (valid_utf8(tr181)) mismatch(std::string("make_blob refused a UTF-8 name: ") + f.what());
        return;
    }
    if (!valid_utf8(tr181)) mismatch("make_blob took a name that is not UTF-8: " + hex(tr181));

    std::string want = "\x81\xaa" "parameters" "\x91\x83\xa4" "name";
    // The envelope's strings use the form without the one-byte length, unlike the strings inside
    // inner.
    put_str(want, tr181, false);
    want += "\xa5" "value";
    put_str(want, inner, false);
    // The literal is split because d and a are hex digits: joined, the escape would swallow the
    // start of dataType. The last byte is the integer 12 checked at the end.
    want += "\xa8" "dataType" "\x0c";
    if (blob != want) mismatch("envelope bytes differ: got " + hex(blob, 96) + " want " + hex(want, 96));

    // The bytes already match; decoding them also shows that the expected bytes built by hand mean
    // what they should.
    const msgpack::object_handle h = decode_whole(blob, "the envelope");
    const msgpack::object& top = h.get();
    // Type and size are tested first, since the entry may be read only if the map has one.
    if (top.type != msgpack::type::MAP || top.via.map.size != 1 || !same_str(top.via.map.ptr[0].key, "parameters"))
        mismatch("envelope: no parameters map");
    const msgpack::object& list = top.via.map.ptr[0].val;
    if (list.type != msgpack::type::ARRAY || list.via.array.size != 1) mismatch("envelope: parameters is not one element");
    const msgpack::object& param = list.via.array.ptr[0];
    if (param.type != msgpack::type::MAP || param.via.map.size != 3) mismatch("envelope: parameter is not a map of 3");
    const msgpack::object_kv* kv = param.via.map.ptr;
    if (!same_str(kv[0].key, "name") || !same_str(kv[0].val, tr181)) mismatch("envelope: wrong name");
    if (!same_str(kv[1].key, "value") || !same_str(kv[1].val, inner)) mismatch("envelope: wrong value");
    if (!same_str(kv[2].key, "dataType") || kv[2].val.type != msgpack::type::POSITIVE_INTEGER || kv[2].val.via.u64 != 12)
        mismatch("envelope: wrong dataType");
}

struct encoded {
    std::optional<std::string> out;
    std::string refused;  // the failure's message when there is no output
};

encoded encode_with(plinket::string_scan scan, std::string_view input) {
    // The scan is selected by a separate call and not passed to json_to_msgpack, so it has to be
    // set before each encoding.
    plinket::use_string_scan(scan);
    encoded e;
    try {
        e.out = plinket::json_to_msgpack(input, input_name);
    } catch (const plinket::failure& f) {
        e.refused = f.what();
    }
    return e;
}

}  // namespace

// First compares the two scans with each other, then their shared result with the reference
// reader: accepted or refused, decoded values, exact bytes, and last the envelope. Each step
// relies on the ones before it, so *out is read only once out is known to be set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Both string scans read every input; they must give the same bytes or the same message.
    const encoded simd = encode_with(plinket::string_scan::simd, input);
    const encoded portable = encode_with(plinket::string_scan::portable, input);
    if (simd.out != portable.out || simd.refused != portable.refused)
        mismatch("the string scans differ: simd " + (simd.out ? hex(*simd.out) : simd.refused) + "; portable " +
                 (portable.out ? hex(*portable.out) : portable.refused));
    const std::optional<std::string>& out = simd.out;
    const std::string& refused = simd.refused;
    // Done before the reference reader runs, so messages for inputs past depth_cap are checked
    // too.
    if (!out) check_message(refused, input);

    node tree;
    ref_reader r{data, data + size};
    const bool read = r.text(tree);
    // Must come before the test of read, which is false here as well: otherwise a deep but valid
    // text would be reported as wrongly accepted.
    if (r.too_deep) return 0;
    if (!read) {
        if (out) mismatch("accepted a text the reference reader refuses; output " + hex(*out));
        return 0;
    }
    if (holds_unencodable(tree)) {
        if (out) mismatch("encoded a text with an integer or string that can't be encoded; output " + hex(*out));
        return 0;
    }
    if (!out) mismatch("refused a text the reference reader accepts: " + refused);

    const msgpack::object_handle h = decode_whole(*out, "the output");
    // Runs before the byte comparison so that a wrong value is reported with its path; what is
    // left for the bytes to show is mainly a longer form than needed.
    compare(h.get(), tree, "$");

    std::string want;
    encode(want, tree);
    if (*out != want) {
        // If one string is a prefix of the other, i ends at the shorter one's length, where substr
        // still works and gives an empty piece.
        std::size_t i = 0;
        while (i < want.size() && i < out->size() && (*out)[i] == want[i]) ++i;
        mismatch("output is not the shortest encoding; first difference at byte " + std::to_string(i) + ": got " +
                 hex(std::string_view(*out).substr(i, 16)) + " want " + hex(std::string_view(want).substr(i, 16)));
    }

    check_envelope(*out, input);
    return 0;
}
