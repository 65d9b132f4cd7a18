#include "blob/json_to_msgpack.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

#include "blob/failure.h"
#include "blob/msgpack_form.h"
#include "blob/utf8.h"

// How it works. The reader writes each value as it reads it. The entry count of an array or object
// is known only at its end, so every container first gets a 5-byte header (dd or df and a 32-bit
// count of what the text held), and a second pass over the bytes rewrites each header in its
// shortest form (`shorten_headers`, in place). A key that repeats inside an object is written
// again where it stands, under a header code of its own that tells the second pass (`compact`) to
// drop the member; the reader notes, for that object, which earlier member takes the value of the
// last repeat and where that value ends, and `compact` applies those notes while it copies. A value that can't be encoded is written as a placeholder
// followed by a mark that holds its place in the text: it fails the run only if it is kept, and
// its message is made from the text then. Keys are compared as bytes; large objects find them
// through a table keyed by a hash seeded anew for every run, so no text can make lookups slow.

namespace plinket {
namespace {

using byte = unsigned char;
constexpr std::size_t no_value = std::numeric_limits<std::size_t>::max();
constexpr byte raw_array = 0xdd;  // array header with a 32-bit count
constexpr byte raw_map = 0xdf;    // map header with a 32-bit count
constexpr std::size_t linear_key_search = 16;  // objects up to this size search their keys linearly
// Follows the placeholder of a value that can't be encoded, with the value's offset in the text
// (8 bytes). c1 is never a MessagePack token, so the mark can't be mistaken for one.
constexpr byte bad_mark = 0xc1;
constexpr std::size_t mark_size = 9;

std::uint32_t load_be32(const byte* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void store_be32(byte* p, std::uint32_t v) {
    p[0] = byte(v >> 24);
    p[1] = byte(v >> 16);
    p[2] = byte(v >> 8);
    p[3] = byte(v);
}

std::uint64_t load_be64(const byte* p) { return std::uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }

void store_be64(byte* p, std::uint64_t v) {
    store_be32(p, std::uint32_t(v >> 32));
    store_be32(p + 4, std::uint32_t(v));
}

// Size of a non-container token (header and payload) of the reader's output.
std::size_t token_size(const byte* q) {
    const byte c = *q;
    if (c <= 0x7f || c >= 0xe0) return 1;
    if ((c & 0xe0) == 0xa0) return 1 + (c & 0x1f);
    switch (c) {
        case 0xcc: case 0xd0: return 2;
        case 0xcd: case 0xd1: return 3;
        case 0xce: case 0xd2: return 5;
        case 0xcf: case 0xd3: case 0xcb: return 9;
        case 0xd9: case 0xc4: case 0xc7: return 2 + std::size_t(q[1]);
        case 0xda: case 0xc5: case 0xc8: return 3 + (std::size_t(q[1]) << 8 | q[2]);
        case 0xdb: case 0xc6: case 0xc9: return 5 + std::size_t(load_be32(q + 1));
        default: return 1;  // c0, c2, c3
    }
}

// The key of a member that a repeat drops keeps its size but changes its header: a0+L becomes
// c4 L-1 (d4 for the empty key), d9, da and db become c4, c5 and c6. The last repeat of a key,
// whose value an earlier member takes, is turned once more, into c7, c8, c9 or d5.
bool is_dropped_key(byte c) { return (c >= 0xc4 && c <= 0xc9) || c == 0xd4 || c == 0xd5; }
bool is_borrowed_key(byte c) { return (c >= 0xc7 && c <= 0xc9) || c == 0xd5; }

void mark_dropped(byte* key) {
    const byte c = *key;
    if ((c & 0xe0) == 0xa0) {
        if (c == 0xa0) {
            *key = 0xd4;
        } else {
            key[0] = 0xc4;
            key[1] = byte((c & 0x1f) - 1);
        }
    } else {
        *key = byte(c - 0xd9 + 0xc4);
    }
}

void mark_borrowed(byte* key) { *key = *key == 0xd4 ? 0xd5 : byte(*key + 3); }

// The same with the mark that may follow it.
std::size_t scalar_size(const byte* q) {
    const std::size_t n = token_size(q);
    return q[n] == bad_mark ? n + mark_size : n;
}

// A string token's bytes (key comparison reads keys back from the output).
std::string_view str_at(const byte* q) {
    const byte c = *q;
    std::size_t h, n;
    if ((c & 0xe0) == 0xa0) {
        h = 1, n = c & 0x1f;
    } else if (c == 0xd9) {
        h = 2, n = q[1];
    } else if (c == 0xda) {
        h = 3, n = std::size_t(q[1]) << 8 | q[2];
    } else {
        h = 5, n = load_be32(q + 1);
    }
    return {reinterpret_cast<const char*>(q + h), n};
}

// SipHash-1-3 under a key drawn for each run: nobody can compute keys that share a hash.
struct hash_key {
    std::uint64_t k0, k1;
};

hash_key random_hash_key() {
    std::uint64_t k[2] = {0, 0};
    if (getrandom(k, sizeof k, GRND_NONBLOCK) != sizeof k) {
        // No entropy yet (early boot): the clock and where this run's memory lies, unguessable enough.
        k[0] = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        k[1] = std::uint64_t(reinterpret_cast<std::uintptr_t>(&k)) ^ std::uint64_t(getpid()) << 32;
    }
    return {k[0], k[1]};
}

std::uint32_t key_hash(std::string_view s, const hash_key& key) {
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = 0;
    std::memcpy(&last, p, n);
    last |= std::uint64_t(s.size()) << 56;
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    const std::uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    return std::uint32_t(h ^ (h >> 32));
}

// What the second pass does to one member of an object whose keys repeat.
// A member whose key repeats later: it takes the value of the last repeat.
struct member_note {
    std::uint64_t member;    // index of the member in the text
    std::size_t value_at;    // where its value is taken from
};

// One per object whose keys repeat; the bookkeeping grows with the keys that repeat, not with
// the repeats.
struct repeated_keys {
    std::size_t header_at;      // the object's header in the output
    std::uint64_t unique;       // members it keeps
    std::vector<member_note> notes;  // by member index
    std::vector<std::size_t> borrowed_ends;  // where each borrowed value ends, in output order
};

struct key_entry {
    std::size_t at;          // the key's header in the output
    std::uint32_t hash;      // key_tag, then key_hash once the object is large enough for its table
    std::uint32_t member;    // index of the member in the text
};

// What small objects compare first: cheap. Any text can make it collide, which costs a byte
// comparison with each of their few keys at most.
std::uint32_t key_tag(std::string_view s) {
    std::uint32_t head = 0, tail = 0;
    const std::size_t n = std::min<std::size_t>(s.size(), 4);
    std::memcpy(&head, s.data(), n);
    std::memcpy(&tail, s.data() + s.size() - n, n);
    return (head ^ std::rotl(tail, 16)) + std::uint32_t(s.size()) * 0x9e3779b1u;
}

// The last repeat of a key so far.
struct last_repeat {
    std::size_t key_at;
    std::size_t value_at;
    std::size_t end_at;      // known once the next member starts or the object closes
};

// Bookkeeping that only large objects and objects with repeated keys need.
struct object_extras {
    std::vector<std::uint32_t> table;  // open addressing: 1 + index into the object's keys, 0 = free
    std::unordered_map<std::uint32_t, last_repeat> replaced;  // by the member that takes its value
    last_repeat* open_repeat = nullptr;  // the repeat being read, whose end is not known yet
};

// Kept small: a deeply nested text holds one of these per level.
struct open_container {
    std::size_t header_at;     // its header in the output, whose first byte tells object from array
    std::uint32_t count;       // entries read so far
    std::uint32_t keys_begin;  // this object's keys in `keys`
    std::unique_ptr<object_extras> extras;
};

[[noreturn]] void fail_at_offset(const byte* text, std::size_t offset, const std::string& name, const std::string& what) {
    std::size_t line = 1, column = 1;
    for (const byte* q = text; q < text + offset; ++q) {
        if (*q == '\n') {
            ++line;
            column = 1;
        } else if ((*q & 0xc0) != 0x80) {
            ++column;  // columns count characters, not bytes
        }
    }
    throw failure(name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
}

struct reader {
    const byte* begin;
    const byte* p;
    const byte* end;
    const std::string& name;
    file_bytes* source;  // null for text in memory
    byte_buffer& out;

    std::vector<open_container> stack;
    std::vector<key_entry> keys;
    std::vector<repeated_keys> repeats;
    const hash_key key = random_hash_key();

    // The first value that can't be encoded, by its place in the text; judged once the whole
    // text has been read. Each one also leaves its mark in the output.
    std::size_t first_bad = no_value;
    std::size_t string_bad = no_value;  // the first unpaired surrogate of the string being decoded

    [[noreturn]] void fail_at(const byte* at, const std::string& what) const {
        // Zeros where another program cut the file are no syntax error of the user's.
        if (source) source->check_not_shrunk(name);
        fail_at_offset(begin, std::size_t(at - begin), name, what);
    }

    // Marks the value just written (it ends at out.size) as one that can't be encoded.
    void cannot_encode(std::size_t text_at) {
        if (first_bad == no_value) first_bad = text_at;
        out.ensure(mark_size);
        out.data[out.size] = bad_mark;
        store_be64(out.data + out.size + 1, text_at);
        out.size += mark_size;
    }

    // What stands at p, for messages.
    std::string found() const {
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
            static const char digits[] = "0123456789ABCDEF";
            s = c < 0x80 ? "control character 0x" : "invalid UTF-8 byte 0x";
            s += digits[c >> 4];
            s += digits[c & 15];
        }
        return s;
    }

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }

    void run();
    void open(bool object);
    void close();
    void read_key();
    void read_string();
    void read_number();
    void read_word(std::string_view word, byte code);
    void read_float_word(std::string_view word, double value);
    const byte* decode_escapes(const byte* s, const byte* e, byte* w);
};

void reader::open(bool object) {
    if (stack.size() == stack.capacity()) stack.reserve(stack.size() * 2 + 16);
    out.ensure(5);
    if (keys.size() > std::numeric_limits<std::uint32_t>::max()) fail_at(p, "too many open object members");
    stack.push_back({out.size, 0, std::uint32_t(keys.size()), nullptr});
    out.data[out.size] = object ? raw_map : raw_array;
    out.size += 5;
    ++p;
}

void reader::close() {
    open_container c = std::move(stack.back());
    stack.pop_back();
    store_be32(out.data + c.header_at + 1, c.count);
    if (out.data[c.header_at] == raw_map) {
        if (c.extras && !c.extras->replaced.empty()) {
            if (c.extras->open_repeat) c.extras->open_repeat->end_at = out.size;
            repeated_keys r{c.header_at, keys.size() - c.keys_begin, {}, {}};
            r.notes.reserve(c.extras->replaced.size());
            for (auto& [m, last] : c.extras->replaced) {
                r.notes.push_back({m, last.value_at});
                mark_borrowed(out.data + last.key_at);
            }
            std::sort(r.notes.begin(), r.notes.end(), [](auto& a, auto& b) { return a.member < b.member; });
            r.borrowed_ends.reserve(r.notes.size());
            for (auto& [m, last] : c.extras->replaced) r.borrowed_ends.push_back(last.end_at);
            std::sort(r.borrowed_ends.begin(), r.borrowed_ends.end());
            repeats.push_back(std::move(r));
        }
        keys.resize(c.keys_begin);
    }
    ++p;
}

void reader::read_key() {
    const std::size_t at = out.size;
    open_container& obj = stack.back();
    object_extras* x = obj.extras.get();
    // The member before this one, if it was a repeat, ends here.
    if (x && x->open_repeat) x->open_repeat->end_at = at, x->open_repeat = nullptr;
    read_string();
    const std::string_view key = str_at(out.data + at);
    const std::size_t first = obj.keys_begin, n = keys.size() - first;
    const bool indexed = x && !x->table.empty();
    const std::uint32_t hash = indexed ? key_hash(key, this->key) : key_tag(key);

    std::size_t found = no_value;
    if (!indexed) {
        for (std::size_t i = 0; i < n; ++i)
            if (keys[first + i].hash == hash && str_at(out.data + keys[first + i].at) == key) {
                found = i;
                break;
            }
    } else {
        const std::size_t mask = x->table.size() - 1;
        for (std::size_t s = hash & mask; x->table[s]; s = (s + 1) & mask) {
            const key_entry& k = keys[first + x->table[s] - 1];
            if (k.hash == hash && str_at(out.data + k.at) == key) {
                found = x->table[s] - 1;
                break;
            }
        }
    }

    if (found != no_value) {
        // A repeat: this member goes, and the first one takes the value that follows.
        if (!x) x = (obj.extras = std::make_unique<object_extras>()).get();
        mark_dropped(out.data + at);
        last_repeat& last = x->replaced[keys[first + found].member];
        last = {at, out.size, no_value};
        x->open_repeat = &last;
        return;
    }
    keys.push_back({at, hash, obj.count});
    if (n + 1 <= linear_key_search) return;

    // Large object: index its keys by hash, rebuilding the table whenever it gets half full.
    if (!x) x = (obj.extras = std::make_unique<object_extras>()).get();
    if (x->table.size() < 2 * (n + 1)) {
        if (x->table.empty())  // the keys read so far were compared without a hash
            for (std::size_t i = 0; i <= n; ++i) keys[first + i].hash = key_hash(str_at(out.data + keys[first + i].at), this->key);
        x->table.assign(std::max<std::size_t>(64, std::bit_ceil(4 * (n + 1))), 0);
        const std::size_t mask = x->table.size() - 1;
        for (std::size_t i = 0; i <= n; ++i) {
            std::size_t s = keys[first + i].hash & mask;
            while (x->table[s]) s = (s + 1) & mask;
            x->table[s] = std::uint32_t(i + 1);
        }
    } else {
        const std::size_t mask = x->table.size() - 1;
        std::size_t s = hash & mask;
        while (x->table[s]) s = (s + 1) & mask;
        x->table[s] = std::uint32_t(n + 1);
    }
}

int hex_value(byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

unsigned read_hex4(const byte* q) {
    return unsigned(hex_value(q[0]) << 12 | hex_value(q[1]) << 8 | hex_value(q[2]) << 4 | hex_value(q[3]));
}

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

void reader::read_word(std::string_view word, byte code) {
    if (std::size_t(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
        fail_at(p, "invalid literal: expected a JSON value");
    p += word.size();
    out.ensure(1);
    out.data[out.size++] = code;
}

void reader::read_float_word(std::string_view word, double value) {
    if (std::size_t(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
        fail_at(p, "invalid literal: expected a JSON value");
    p += word.size();
    out.ensure(9);
    put_float(out.end(), value);
    out.size += 9;
}

bool is_digit(const byte* q, const byte* end) { return q < end && *q >= '0' && *q <= '9'; }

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

void reader::run() {
    if (end - begin >= 3 && begin[0] == 0xef && begin[1] == 0xbb && begin[2] == 0xbf)
        fail_at(begin, "the file begins with a byte-order mark, which JSON does not allow");
    skip_ws();
    if (p == end) fail_at(p, begin == end ? "the file is empty: expected a JSON value" : "expected a JSON value, found the end of the file");

    enum class next { value, member, after_value };
    next state = next::value;
    for (;;) {
        switch (state) {
            case next::value:  // p is at the first byte of a value
                switch (*p) {
                    case '{':
                        open(true);
                        skip_ws();
                        if (p < end && *p == '}') {
                            close();
                            state = next::after_value;
                        } else {
                            state = next::member;
                        }
                        continue;
                    case '[':
                        open(false);
                        skip_ws();
                        if (p < end && *p == ']') {
                            close();
                            state = next::after_value;
                        } else if (p == end) {
                            fail_at(p, "expected a value or ']', found the end of the file");
                        }
                        continue;
                    case '"': read_string(); break;
                    case 't': read_word("true", 0xc3); break;
                    case 'f': read_word("false", 0xc2); break;
                    case 'n': read_word("null", 0xc0); break;
                    case 'N': read_float_word("NaN", std::numeric_limits<double>::quiet_NaN()); break;
                    case 'I': read_float_word("Infinity", std::numeric_limits<double>::infinity()); break;
                    case '-': case '0': case '1': case '2': case '3': case '4':
                    case '5': case '6': case '7': case '8': case '9':
                        read_number();
                        break;
                    default:
                        fail_at(p, "expected a JSON value, found " + found());
                }
                state = next::after_value;
                continue;

            case next::member:  // p is where a member name must stand
                if (p == end || *p != '"') fail_at(p, "expected a member name in double quotes, found " + found());
                read_key();
                skip_ws();
                if (p == end || *p != ':') fail_at(p, "expected ':' after a member name, found " + found());
                ++p;
                skip_ws();
                if (p == end) fail_at(p, "expected a value after ':', found the end of the file");
                state = next::value;
                continue;

            case next::after_value: {
                if (source && !stack.empty()) source->release_before(std::size_t(p - begin));
                if (stack.empty()) {
                    skip_ws();
                    if (p != end) fail_at(p, "unexpected " + found() + " after the JSON value");
                    return;
                }
                open_container& top = stack.back();
                const bool object = out.data[top.header_at] == raw_map;
                if (top.count == max_msgpack_length)
                    fail_at(p, std::string(object ? "cannot encode an object" : "cannot encode an array") +
                                   " of more than 4294967295 entries");
                ++top.count;
                skip_ws();
                if (p < end && *p == ',') {
                    ++p;
                    skip_ws();
                    if (p == end) fail_at(p, "expected a value after ',', found the end of the file");
                    state = object ? next::member : next::value;
                } else if (p < end && *p == byte(object ? '}' : ']')) {
                    close();
                } else {
                    fail_at(p, object ? "expected ',' or '}' after an object member, found " + found()
                                          : "expected ',' or ']' after an array element, found " + found());
                }
                continue;
            }
        }
    }
}

// Skips one value of the reader's output, nested ones included; returns the position after it.
std::size_t skip_value(const byte* raw, std::size_t pos) {
    std::uint64_t pending = 1;
    while (pending) {
        --pending;
        const byte c = raw[pos];
        if (c == raw_array || c == raw_map) {
            pending += std::uint64_t(load_be32(raw + pos + 1)) * (c == raw_map ? 2 : 1);
            pos += 5;
        } else {
            pos += scalar_size(raw + pos);
        }
    }
    return pos;
}

// Rewrites every container header of [p, end) in its shortest form, in place, in one forward
// pass: tokens are self-delimiting, so no nesting needs tracking. Returns the new end. Only for
// output without repeats and without marks.
byte* shorten_headers(byte* p, const byte* end) {
    byte* w = p;
    while (p < end) {
        const byte c = *p;
        if (c == raw_array || c == raw_map) {
            const std::uint32_t n = load_be32(p + 1);
            w = c == raw_map ? put_map_header(w, n) : put_array_header(w, n);
            p += 5;
        } else {
            const std::size_t n = token_size(p);
            std::memmove(w, p, n);
            w += n;
            p += n;
        }
    }
    return w;
}

struct walk_frame {
    std::uint64_t left;          // entries still to copy
    std::uint64_t member;        // index in the text of the next member
    const repeated_keys* repeats;  // notes for this object, or null
    std::size_t next_note;
    std::size_t next_end;        // in repeats->borrowed_ends
    std::size_t resume_at;       // for a borrowed value: where to go on afterwards
    bool object;
    bool borrowed;               // a later repeat's value copied in place of a first member's value
};

// The message for the value at text offset `at` that can't be encoded, made again from the text:
// an unpaired surrogate's escape, the opening quote of a string too long, or an integer.
std::string unencodable_message(const byte* text, std::size_t size, std::size_t at) {
    const byte* q = text + at;
    const byte* const end = text + size;
    if (*q == '\\') {
        static const char digits[] = "0123456789ABCDEF";
        const unsigned cp = read_hex4(q + 2);
        std::string esc = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) esc += digits[cp >> shift & 15];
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

// Copies the value at `pos` of the reader's output to `dst` with every container header in its
// shortest form and the repeated-key notes applied. Returns the end of what it wrote.
// `first_bad` becomes the earliest text offset of the values that can't be encoded and that the
// copy keeps. Every byte of the output is visited once: a dropped member is jumped over.
byte* compact(const byte* raw, std::size_t pos, byte* dst, const std::vector<repeated_keys>& repeats,
              std::size_t& first_bad) {
    std::vector<walk_frame> stack;
    byte* w = dst;
    auto copy_scalar = [&] {
        const std::size_t n = token_size(raw + pos);
        std::memmove(w, raw + pos, n);
        w += n;
        pos += n;
        if (raw[pos] == bad_mark) {
            first_bad = std::min<std::size_t>(first_bad, load_be64(raw + pos + 1));
            pos += mark_size;
        }
    };
    // A value has been copied: count it in its container, and go back to where a borrowed value
    // was taken for. False when it was the outermost value.
    auto value_done = [&] {
        while (!stack.empty()) {
            walk_frame& f = stack.back();
            if (!f.borrowed) {
                --f.left;
                ++f.member;
                return true;
            }
            pos = f.resume_at;
            stack.pop_back();
        }
        return false;
    };
    for (;;) {
        // A value starts at pos.
        const byte c = raw[pos];
        if (c == raw_array || c == raw_map) {
            const std::uint64_t n = load_be32(raw + pos + 1);
            const repeated_keys* notes = nullptr;
            if (c == raw_map && !repeats.empty()) {
                auto it = std::lower_bound(repeats.begin(), repeats.end(), pos,
                                           [](const repeated_keys& r, std::size_t at) { return r.header_at < at; });
                if (it != repeats.end() && it->header_at == pos) notes = &*it;
            }
            w = c == raw_map ? put_map_header(w, notes ? notes->unique : n) : put_array_header(w, n);
            pos += 5;
            stack.push_back({n, 0, notes, 0, 0, 0, c == raw_map, false});
        } else {
            copy_scalar();
            if (!value_done()) return w;
        }
        // Find where the next value starts, closing finished containers on the way.
        for (;;) {
            walk_frame& f = stack.back();
            if (f.left == 0) {
                stack.pop_back();
                if (!value_done()) return w;
                continue;
            }
            if (!f.object) break;
            if (is_dropped_key(raw[pos])) {
                // A repeat: its key and value go. The value of the last repeat has been copied
                // already, so it is jumped over; any other is never visited but here.
                const bool borrowed = is_borrowed_key(raw[pos]);
                pos += scalar_size(raw + pos);
                pos = borrowed ? f.repeats->borrowed_ends[f.next_end++] : skip_value(raw, pos);
                --f.left;
                ++f.member;
                continue;
            }
            if (f.repeats && f.next_note < f.repeats->notes.size() && f.repeats->notes[f.next_note].member == f.member) {
                const member_note note = f.repeats->notes[f.next_note++];
                copy_scalar();  // the key
                const std::size_t resume = skip_value(raw, pos);  // the value it no longer has
                stack.push_back({0, 0, nullptr, 0, 0, resume, false, true});
                pos = note.value_at;
                break;
            }
            copy_scalar();  // the key
            break;
        }
    }
}

void read_and_encode(byte_buffer& out, const byte* data, std::size_t size, file_bytes* source, const std::string& name) {
    const std::size_t start = out.size;
    std::vector<repeated_keys> repeats;
    std::size_t first_bad = no_value;
    {
        reader r{data, data, data + size, name, source, out, {}, {}, {}, random_hash_key(), no_value, no_value};
        try {
            r.run();
            out.ensure(1);
            out.data[out.size] = 0;  // past the last token: not a mark
        } catch (const std::bad_alloc&) {
            r.fail_at(r.p, "out of memory while reading the JSON value");
        }
        repeats = std::move(r.repeats);
        first_bad = r.first_bad;
    }
    if (source) source->check_not_shrunk(name);
    // Without repeated keys every value read is encoded, so the first bad one fails the run.
    if (repeats.empty() && first_bad != no_value)
        fail_at_offset(data, first_bad, name, unencodable_message(data, size, first_bad));
    if (repeats.empty()) {
        out.size = std::size_t(shorten_headers(out.data + start, out.end()) - out.data);
        return;
    }
    std::sort(repeats.begin(), repeats.end(), [](auto& a, auto& b) { return a.header_at < b.header_at; });
    std::size_t kept_bad = no_value;
    std::size_t n = 0;
    try {
        byte_buffer copy(out.size - start);
        n = std::size_t(compact(out.data, start, copy.data, repeats, kept_bad) - copy.data);
        if (kept_bad == no_value) std::memcpy(out.data + start, copy.data, n);
    } catch (const std::bad_alloc&) {
        throw failure(name + ": out of memory while encoding the JSON value (all " + std::to_string(size) +
                      " bytes read, " + std::to_string(out.size - start) + " bytes of MessagePack to compact)");
    }
    if (kept_bad != no_value) fail_at_offset(data, kept_bad, name, unencodable_message(data, size, kept_bad));
    out.size = start + n;
}

}  // namespace

void append_json_as_msgpack(byte_buffer& out, file_bytes& json, const std::string& name) {
    read_and_encode(out, json.data, json.size, &json, name);
}

std::string json_to_msgpack(std::string_view json, const std::string& name) {
    // Starts small, so that growing the buffer is what the tests go through.
    byte_buffer out(json.size() / 2 + 16);
    read_and_encode(out, reinterpret_cast<const byte*>(json.data()), json.size(), nullptr, name);
    return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

}  // namespace plinket
