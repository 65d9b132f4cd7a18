// JSON text to the bin-aware MessagePack form.
//
// The design. A grammar walk (walk, the JSON state machine, with heap stacks and no recursion)
// reads the text once and calls a builder, which writes each value as it comes. What the builder
// can't know yet it leaves as a record in the output, at the place the value will take: a
// container's header (dd or df and its count, filled in when it closes), a value that can't be
// encoded (c1 and the value's place in the text, after a placeholder), and a member whose key
// repeats an earlier one (c4, then where the member ends and where the record list stands there,
// filled in when the next member starts; c5 and both in a byte each for a small member). The
// records are listed in output order, each as its distance from the end of the one before. An
// object whose keys repeat also notes, for each earlier member that takes the value of a key's
// last repeat, where its own value starts and where the borrowed one is. One walk over the
// output then resolves every record in order: a header is written in its shortest form, a repeat
// is jumped over, a borrowed value is copied in place of the value it replaces (which is jumped
// over, never encoded), and the first value that can't be encoded and is kept fails the run, its
// message made from the text. The bytes between records are moved as blocks. Without repeats the
// walk works in place; memory then is the text being read, the output and about a byte of the
// record list per container.
#include "blob/json_to_msgpack.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "blob/json_scanners.h"
#include "blob/key_index.h"
#include "blob/mapped_list.h"
#include "blob/msgpack_form.h"
#include "blob/string_scan.h"
#include "common/big_endian.h"
#include "common/failure.h"
#include "common/hex_digits.h"

namespace plinket {
namespace {

using json_encoding::byte;
using json_encoding::no_value;
using json_encoding::scan_error;

constexpr byte array_record = 0xdd, map_record = 0xdf;  // and a 32-bit count
constexpr byte bad_record = 0xc1;                        // and the value's offset in the text
constexpr byte repeat_record = 0xc4;                     // and the member's end and the list's place there
constexpr byte short_repeat_record = 0xc5;               // and the member's length and its records, a byte each
constexpr std::size_t header_size = 5, bad_size = 9, repeat_size = 17, short_repeat_size = 3;

// The text's pages are offered back in 256 KiB steps: few calls, little of the text held at once.
constexpr std::size_t release_step = 256u << 10;

// Fails with "name:line:column: what" for the byte at `offset` of `text`.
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

// The message for the value at text offset `at` that can't be encoded, made again from the text:
// an unpaired surrogate's escape, the opening quote of a string too long, or an integer.
std::string unencodable_message(const byte* text, std::size_t size, std::size_t at) {
    const byte* q = text + at;
    const byte* const end = text + size;
    if (*q == '\\') {
        const unsigned cp = read_hex4(q + 2);
        std::string esc = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) esc += upper_hex_digits[cp >> shift & 15];
        return "cannot encode a string with the unpaired surrogate " + esc;
    }
    if (*q == '"') {
        const byte* e = q + 1;
        while (e < end && *e != '"') e += *e == '\\' ? 2 : 1;
        return "a string of " + std::to_string(e - q - 1) + " bytes is too long for MessagePack";
    }
    const byte* e = q + (*q == '-');
    while (e < end && *e >= '0' && *e <= '9') ++e;
    std::string number(reinterpret_cast<const char*>(q), std::min<std::size_t>(std::size_t(e - q), 40));
    if (std::size_t(e - q) > 40) number += "...";
    return "cannot encode the integer " + number + ": outside -2^63..2^64-1";
}

// A string token's bytes (keys are compared as the output holds them).
std::string_view str_at(const byte* q) {
    const byte c = *q;
    std::size_t h = 5, n;
    if ((c & 0xe0) == 0xa0) {
        h = 1, n = c & 0x1f;
    } else if (c == 0xd9) {
        h = 2, n = q[1];
    } else if (c == 0xda) {
        h = 3, n = load_be16(q + 1);
    } else {
        n = load_be32(q + 1);
    }
    return {reinterpret_cast<const char*>(q + h), n};
}

// Size of a scalar token of those the builder writes.
std::size_t token_size(const byte* q) {
    const byte c = *q;
    if (c <= 0x7f || c >= 0xe0) return 1;
    if ((c & 0xe0) == 0xa0 || c >= 0xd9) return std::size_t(str_at(q).data() - reinterpret_cast<const char*>(q)) + str_at(q).size();
    switch (c) {
        case 0xcc: case 0xd0: return 2;
        case 0xcd: case 0xd1: return 3;
        case 0xce: case 0xd2: return 5;
        case 0xcf: case 0xd3: case 0xcb: return 9;
        default: return 1;  // c0, c2, c3
    }
}

// The records in output order, each as its distance from the end of the one before: LEB128,
// one byte for most. A cursor reads them back from any place whose index and position it has.
struct record_list {
    std::vector<byte> gaps;
    std::size_t last_end = 0;

    void add(std::size_t at, std::size_t size) {
        std::size_t gap = at - last_end;
        last_end = at + size;
        for (; gap >= 0x80; gap >>= 7) gaps.push_back(byte(gap | 0x80));
        gaps.push_back(byte(gap));
    }
};

struct record_cursor {
    const std::vector<byte>& gaps;
    std::size_t index = 0;  // of the next distance to read
    std::size_t limit = 0;  // where the records of the part being read end
    std::size_t at = 0;     // where the current record is; no_value past the last

    // The record after the one that ends at `last_end`.
    void next(std::size_t last_end) {
        if (index == limit) {
            at = no_value;
            return;
        }
        std::size_t gap = 0;
        for (unsigned shift = 0;; shift += 7) {
            const byte b = gaps[index++];
            gap |= std::size_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        at = last_end + gap;
    }
};

// A repeated member, read from its record at `at`: where its value starts and ends, and the
// record list's index at the end (`index_after` is the index just after the record's own entry).
struct repeat_span {
    std::size_t value_at, end, end_index;
};

repeat_span span_of_repeat(const byte* d, std::size_t at, std::size_t index_after) {
    if (d[at] == short_repeat_record) return {at + short_repeat_size, at + short_repeat_size + d[at + 1], index_after + d[at + 2]};
    return {at + repeat_size, std::size_t(load_be64(d + at + 1)), std::size_t(load_be64(d + at + 9))};
}

// An earlier member that takes the value of its key's last repeat.
struct borrowing {
    std::size_t value_at;        // its own value, which goes
    std::size_t repeat_at;       // the record of the last repeat, whose value it takes
    std::size_t borrowed_index;  // the record list's index just after that record
};

struct key_entry {
    std::size_t at;           // the key in the output
    std::uint32_t hash;       // key_tag, then key_hash once the object has a table
    std::uint32_t borrowing;  // 1 + its borrowing's place among the open ones, 0 = none
};

// A key's borrowing while its object is open, and which of the object's keys it is.
struct open_borrowing {
    borrowing b;
    std::uint32_t key;
};

// What only objects of more than linear_key_search keys keep.
struct large_object {
    std::size_t header_at;
    std::size_t keys_begin;                // its keys in the builder's list
    json_encoding::key_table table;
};

// The builder: writes values and records to `out` as the walk reads them.
struct builder {
    byte_buffer& out;
    const byte* const text;
    const byte* const text_end;
    record_list records{};

    // The innermost open container, and how many are open. The count of each one around it waits
    // in its own header, and where that header is is kept as its distance from the header inside
    // it, in 7-bit groups, the low one first and the high bit set on all but it, after a byte of
    // how many keys it has when it is a small object: a level costs a byte to three.
    std::size_t depth = 0;
    std::size_t top_at = 0;
    std::uint32_t top_count = 0;
    bool top_is_object = false;  // what its header says, kept here: the header may be far back
    json_encoding::mapped_list<byte> outer{};

    json_encoding::mapped_list<key_entry> keys{};          // of the open objects, innermost last
    std::size_t top_keys = 0;                              // the innermost object's first key there
    json_encoding::mapped_list<open_borrowing> open{};     // the same; the latest repeat's last
    std::vector<large_object> large{};
    json_encoding::mapped_list<borrowing> borrowings{};    // of the closed objects
    const json_encoding::hash_key hash_key = json_encoding::random_hash_key();
    std::size_t first_bad = no_value;  // the first value that can't be encoded, by its place in the text
    std::size_t latest_repeat = no_value;  // the record of the repeat read last

    bool in_object() const { return top_is_object; }

    void open_container(bool object) {
        out.ensure(header_size);
        records.add(out.size, header_size);
        if (depth++ != 0) {
            put_be32(out.data + top_at + 1, top_count);
            // A small object around it keeps how many keys it has so far (at most
            // linear_key_search): they are its last ones once this container closes.
            if (in_object() && !top_large()) outer.push_back(byte(keys.size() - top_keys));
            std::size_t d = out.size - top_at;
            outer.push_back(byte(d & 0x7f));
            for (d >>= 7; d != 0; d >>= 7) outer.push_back(byte(0x80 | (d & 0x7f)));
        }
        top_at = out.size;
        top_count = 0;
        top_is_object = object;
        if (object) top_keys = keys.size();
        out.data[out.size] = object ? map_record : array_record;
        out.size += header_size;
    }

    void close_container() {
        put_be32(out.data + top_at + 1, in_object() ? close_object() : top_count);
        if (--depth == 0) return;
        std::size_t d = 0;
        byte b;
        while ((b = outer.back()) & 0x80) {
            d = d << 7 | (b & 0x7f);
            outer.pop_back();
        }
        outer.pop_back();
        top_at -= d << 7 | b;
        top_count = load_be32(out.data + top_at + 1);
        top_is_object = out.data[top_at] == map_record;
        if (!in_object()) return;
        if (const large_object* x = top_large()) {
            top_keys = x->keys_begin;
        } else {
            top_keys = keys.size() - outer.back();
            outer.pop_back();
        }
    }

    // The value just written can't be encoded: a record of where it stands in the text follows it.
    void cannot_encode(std::size_t text_at) {
        if (first_bad == no_value) first_bad = text_at;
        out.ensure(bad_size);
        records.add(out.size, bad_size);
        out.data[out.size] = bad_record;
        put_be64(out.data + out.size + 1, text_at);
        out.size += bad_size;
    }

    // The string [s, q) of the text, its opening quote just before s. Returns the text offset of
    // what makes it one that can't be encoded, or no_value.
    std::size_t put_string(const byte* s, const byte* q, bool escaped) {
        const std::size_t text_len = std::size_t(q - s);
        if (text_len > max_msgpack_length) {
            out.ensure(1);
            out.data[out.size++] = 0xa0;
            return std::size_t(s - 1 - text);
        }
        // Most strings are short and plain: a one-byte header, and a copy of a fixed 32 bytes (which
        // the compiler does in a few moves) when both the text and the buffer have that many left.
        if (!escaped && text_len <= 31 && text_end - s >= 32 && out.capacity - out.size > 32) {
            byte* h = out.end();
            *h = byte(0xa0 | text_len);
            std::memcpy(h + 1, s, 32);
            out.size += 1 + text_len;
            return no_value;
        }
        const std::size_t reserved = str_header_size(text_len, str_form::bin_aware);
        out.ensure(reserved + text_len + 8);  // decoding writes up to 8 bytes ahead
        byte* h = out.end();
        if (!escaped) {
            std::memcpy(put_str_header(h, text_len, str_form::bin_aware), s, text_len);
            out.size += reserved + text_len;
            return no_value;
        }
        // Decoding only shrinks; a shorter string may need a shorter header.
        const byte* bad = nullptr;
        const std::size_t len = std::size_t(json_encoding::decode_escapes(s, q, text_end, h + reserved, bad) - (h + reserved));
        const std::size_t header = str_header_size(len, str_form::bin_aware);
        if (header != reserved) std::memmove(h + header, h + reserved, len);
        put_str_header(h, len, str_form::bin_aware);
        out.size += header + len;
        return bad ? std::size_t(bad - text) : no_value;
    }

    large_object* top_large() { return !large.empty() && large.back().header_at == top_at ? &large.back() : nullptr; }

    // The member before, if it repeated a key, ends here: its record learns where. A small one
    // with no repeat inside (nothing else points into it) moves up behind a record of 3 bytes.
    void end_repeat() {
        if (open.empty() || open.back().b.value_at < top_at) return;
        const borrowing& b = open.back().b;
        byte* const r = out.data + b.repeat_at;
        if (*r != repeat_record || load_be64(r + 1) != 0) return;
        const std::size_t length = out.size - (b.repeat_at + repeat_size), inside = records.gaps.size() - b.borrowed_index;
        if (b.repeat_at == latest_repeat && length <= 0xff && inside <= 0xff) {
            std::memmove(r + short_repeat_size, r + repeat_size, length);
            r[0] = short_repeat_record;
            r[1] = byte(length);
            r[2] = byte(inside);
            out.size -= repeat_size - short_repeat_size;
        } else {
            put_be64(r + 1, out.size);
            put_be64(r + 9, records.gaps.size());
        }
        records.last_end = out.size;  // what the list holds next counts from there, where a reader jumps to
    }

    // A member's key, [s, q) of the text: written, then looked up among the object's keys.
    void key(const byte* s, const byte* q, bool escaped) {
        end_repeat();
        const std::size_t at = out.size;
        const std::size_t bad = put_string(s, q, escaped);
        // Without escapes the key's bytes are those of the text, which are read from there: a load
        // from what was just written, across the stores that wrote it, would wait for them.
        const std::string_view name = escaped || bad != no_value ? str_at(out.data + at)
                                                                 : std::string_view(reinterpret_cast<const char*>(s), std::size_t(q - s));
        large_object* x = top_large();
        const std::size_t first = top_keys;
        const std::size_t n = keys.size() - first;
        const std::uint32_t hash = x ? json_encoding::key_hash(name, hash_key) : json_encoding::key_tag(name);
        auto same = [&](std::size_t i) { return keys[first + i].hash == hash && str_at(out.data + keys[first + i].at) == name; };
        std::size_t found = no_value;
        if (x) {
            found = x->table.find(hash, same);
        } else {
            for (std::size_t i = 0; i < n && found == no_value; ++i)
                if (same(i)) found = i;
        }
        if (found != no_value) return repeat(at, std::uint32_t(found), first);
        if (bad != no_value) cannot_encode(bad);
        keys.push_back({at, hash, 0});
        if (n + 1 > json_encoding::linear_key_search) index_key(x, first, n, hash);
    }

    // A large object indexes its keys by hash, rebuilding its table whenever it gets half full.
    void index_key(large_object* x, std::size_t first, std::size_t n, std::uint32_t hash) {
        if (!x) x = &large.emplace_back(large_object{top_at, first, {}});
        if (x->table.wants_rebuild(n + 1)) {
            if (x->table.slots.empty())  // the keys read so far were compared by their tag
                for (std::size_t i = 0; i <= n; ++i) keys[first + i].hash = json_encoding::key_hash(str_at(out.data + keys[first + i].at), hash_key);
            x->table.reset(n + 1);
            for (std::size_t i = 0; i <= n; ++i) x->table.insert(keys[first + i].hash, i);
        } else {
            x->table.insert(hash, n);
        }
    }

    // The key at `at` repeats the object's key `k`: the member becomes a record to jump over, and
    // the key's first member takes its value. That member's borrowing, if it has one, moves here
    // and to the end of the open ones while this value is read.
    void repeat(std::size_t at, std::uint32_t k, std::size_t first) {
        out.size = at;
        out.ensure(repeat_size);
        out.data[at] = repeat_record;
        std::memset(out.data + at + 1, 0, repeat_size - 1);
        records.add(at, repeat_size);
        out.size += repeat_size;
        latest_repeat = at;
        const std::size_t borrowed_index = records.gaps.size();
        key_entry& first_member = keys[first + k];
        if (first_member.borrowing == 0) {
            // The first member's value starts after its key and the record that may follow it.
            const std::string_view name = str_at(out.data + first_member.at);
            std::size_t value_at = std::size_t(reinterpret_cast<const byte*>(name.data() + name.size()) - out.data);
            if (out.data[value_at] == bad_record) value_at += bad_size;
            open.push_back({{value_at, at, borrowed_index}, k});
            first_member.borrowing = std::uint32_t(open.size());
            return;
        }
        const std::size_t i = first_member.borrowing - 1;
        open[i].b.repeat_at = at;
        open[i].b.borrowed_index = borrowed_index;
        if (i != open.size() - 1) {
            std::swap(open[i], open.back());
            keys[first + open[i].key].borrowing = std::uint32_t(i + 1);
            first_member.borrowing = std::uint32_t(open.size());
        }
    }

    // The object's keys go and its borrowings join those of the closed objects. Returns how many
    // members it keeps.
    std::uint32_t close_object() {
        end_repeat();
        const large_object* x = top_large();
        const std::size_t first = top_keys;
        const auto kept = std::uint32_t(keys.size() - first);
        std::size_t from = open.size();
        while (from > 0 && open[from - 1].b.value_at > top_at) --from;
        for (std::size_t j = from; j < open.size(); ++j) borrowings.push_back(open[j].b);
        open.shrink_to(from);
        // The lists give the memory of a large object's keys back, so that it is not held while the
        // rest of the text is read (it counts in the run's peak).
        keys.shrink_to(first);
        if (x) large.pop_back();
        return kept;
    }
};

// The grammar walk: reads the one JSON value of the text and calls the builder for each part.
struct walk {
    const byte* const begin;
    const byte* p;
    const byte* const end;
    const std::string& name;
    const json_input& source;
    builder& b;
    std::size_t release_due = release_step;  // when source.read_before is called next
    const bool simd = current_string_scan() == string_scan::simd;

    [[noreturn]] void fail_at(const byte* at, const std::string& what) const {
        // Zeros where another program cut the file are no syntax error of the user's.
        if (source.check_unchanged) source.check_unchanged();
        fail_at_offset(begin, std::size_t(at - begin), name, what);
    }
    [[noreturn, gnu::cold, gnu::noinline]] void fail(const scan_error& e) const {
        fail_at(e.at, e.what + (e.shown ? json_encoding::describe(e.shown, end) : std::string()) + e.after);
    }
    std::string found() const { return json_encoding::describe(p, end); }

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }

    // The string at p; returns the text offset of what can't be encoded in it, or no_value.
    template <bool key>
    std::size_t string() {
        bool escaped = false;
        scan_error e;  // NOLINT(cppcoreguidelines-pro-type-member-init): set only on failure
        const byte* const q = json_encoding::scan_string(p, end, simd, escaped, e);
        if (!q) fail(e);
        const byte* const s = p + 1;
        p = q + 1;
        if constexpr (key) {
            b.key(s, q, escaped);
            return no_value;
        } else {
            return b.put_string(s, q, escaped);
        }
    }

    void number() {
        json_encoding::scanned_number n;  // NOLINT(cppcoreguidelines-pro-type-member-init): set by the scan
        scan_error e;                     // NOLINT(cppcoreguidelines-pro-type-member-init): set only on failure
        const byte* const start = p;
        const byte* const stop = json_encoding::scan_number(p, end, n, e);
        if (!stop) fail(e);
        p = stop;
        byte_buffer& out = b.out;
        out.ensure(9);
        byte* w = out.end();
        if (n.kind == json_encoding::scanned_number::floating) {
            out.size += std::size_t(put_float(w, n.value) - w);
        } else if (n.kind == json_encoding::scanned_number::out_of_range) {
            *w = 0xc0;
            out.size += 1;
            b.cannot_encode(std::size_t(start - begin));
        } else if (!n.negative && n.magnitude <= 0x7f) {
            *w = byte(n.magnitude);  // positive fixint
            out.size += 1;
        } else if (n.negative && n.magnitude != 0) {
            out.size += std::size_t(put_negative(w, std::int64_t(0 - n.magnitude)) - w);
        } else {
            out.size += std::size_t(put_uint(w, n.magnitude) - w);  // -0 is the integer 0
        }
    }

    void word(std::string_view text, byte code) {
        if (std::size_t(end - p) < text.size() || std::memcmp(p, text.data(), text.size()) != 0)
            fail_at(p, "invalid literal: expected a JSON value");
        p += text.size();
        b.out.ensure(9);
        if (code == 0xcb) {
            put_float(b.out.end(), text[0] == 'N' ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity());
            b.out.size += 9;
        } else {
            b.out.data[b.out.size++] = code;
        }
    }

    // A member's name and its ':', with p at where the name must stand; leaves p at its value.
    [[gnu::always_inline]] void member() {
        if (p == end || *p != '"') fail_at(p, "expected a member name in double quotes, found " + found());
        string<true>();
        skip_ws();
        if (p == end || *p != ':') fail_at(p, "expected ':' after a member name, found " + found());
        ++p;
        skip_ws();
        if (p == end) fail_at(p, "expected a value after ':', found the end of the file");
    }

    // Opens the container at p. Returns whether a value follows; if not, it is empty and closed.
    [[gnu::always_inline]] bool open_container() {
        const bool object = *p == '{';
        b.open_container(object);
        ++p;
        skip_ws();
        if (p < end && *p == byte(object ? '}' : ']')) {
            b.close_container();
            ++p;
            return false;
        }
        if (object) {
            member();
        } else if (p == end) {
            fail_at(p, "expected a value or ']', found the end of the file");
        }
        return true;
    }

    // The scalar at p.
    [[gnu::always_inline]] void scalar() {
        switch (*p) {
            case '"':
                if (const std::size_t bad = string<false>(); bad != no_value) b.cannot_encode(bad);
                break;
            case 't': word("true", 0xc3); break;
            case 'f': word("false", 0xc2); break;
            case 'n': word("null", 0xc0); break;
            case 'N': word("NaN", 0xcb); break;
            case 'I': word("Infinity", 0xcb); break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                number();
                break;
            default:
                fail_at(p, "expected a JSON value, found " + found());
        }
    }

    // After a value of the container around it: its ',' and the next member's name, or its end.
    // Returns whether a value follows; false once the text's one value has been read whole.
    [[gnu::always_inline]] bool after_value() {
        for (;;) {
            if (b.depth != 0 && std::size_t(p - begin) >= release_due && source.read_before) {
                source.read_before(std::size_t(p - begin));
                release_due = std::size_t(p - begin) + release_step;
            }
            if (b.depth == 0) {
                skip_ws();
                if (p != end) fail_at(p, "unexpected " + found() + " after the JSON value");
                return false;
            }
            const bool object = b.in_object();
            if (b.top_count == max_msgpack_length)
                fail_at(p, std::string(object ? "cannot encode an object" : "cannot encode an array") +
                               " of more than 4294967295 entries");
            ++b.top_count;
            skip_ws();
            if (p < end && *p == ',') {
                ++p;
                skip_ws();
                if (p == end) fail_at(p, "expected a value after ',', found the end of the file");
                if (object) member();
                return true;
            }
            if (p < end && *p == byte(object ? '}' : ']')) {
                b.close_container();
                ++p;
                continue;
            }
            fail_at(p, object ? "expected ',' or '}' after an object member, found " + found()
                              : "expected ',' or ']' after an array element, found " + found());
        }
    }

    // The walk is nested loops, not a loop over a state: each step's next one is a direct branch,
    // which the processor predicts better than a jump through a state.
    void run() {
        if (end - begin >= 3 && begin[0] == 0xef && begin[1] == 0xbb && begin[2] == 0xbf)
            fail_at(begin, "the file begins with a byte-order mark, which JSON does not allow");
        skip_ws();
        if (p == end) fail_at(p, begin == end ? "the file is empty: expected a JSON value" : "expected a JSON value, found the end of the file");
        for (;;) {  // p is at the first byte of a value
            if (*p == '{' || *p == '[') {
                if (open_container()) continue;
            } else {
                scalar();
            }
            if (!after_value()) return;
        }
    }
};

// Skips the value at `pos` of the output; returns where it ends. A repeat that follows it is left
// to the caller: it may be a member of an object around the value.
std::size_t skip_value(const byte* d, std::size_t pos) {
    for (std::uint64_t pending = 1; pending != 0;) {
        --pending;
        while (d[pos] == repeat_record || d[pos] == short_repeat_record) pos = span_of_repeat(d, pos, 0).end;
        const byte c = d[pos];
        if (c == array_record || c == map_record) {
            pending += std::uint64_t(load_be32(d + pos + 1)) * (c == map_record ? 2 : 1);
            pos += header_size;
        } else {
            pos += token_size(d + pos);
            if (d[pos] == bad_record) pos += bad_size;
        }
    }
    return pos;
}

// Resolves the records of the output [pos, end) of `d` and writes the result at `w` (which may be
// d + pos when nothing is borrowed: nothing grows). `borrowings` are sorted by value_at. Returns
// the end of what it wrote; `first_bad` becomes the earliest text offset of the values that
// can't be encoded and that are kept.
byte* resolve(const byte* d, std::size_t pos, std::size_t end, byte* w, const std::vector<byte>& gaps,
              const json_encoding::mapped_list<borrowing>& borrowings, std::size_t& first_bad) {
    record_cursor c{gaps, 0, gaps.size()};
    c.next(0);
    auto borrowing_from = [&](std::size_t at) {
        return std::size_t(std::lower_bound(borrowings.begin(), borrowings.end(), at,
                                            [](const borrowing& b, std::size_t x) { return b.value_at < x; }) - borrowings.begin());
    };
    // Jumps over the repeat at the cursor; returns where it ends.
    auto jump = [&] {
        const repeat_span r = span_of_repeat(d, c.at, c.index);
        c.index = r.end_index;
        c.next(r.end);
        return r.end;
    };
    auto is_repeat = [](byte code) { return code == repeat_record || code == short_repeat_record; };
    struct resume {
        std::size_t pos, end, index, limit, record_at;
    };
    json_encoding::mapped_list<resume> back;  // where each borrowed value being copied returns to
    std::size_t next_borrowing = borrowings.empty() ? no_value : 0;
    for (;;) {
        const std::size_t b_at = next_borrowing < borrowings.size() ? borrowings[next_borrowing].value_at : no_value;
        const std::size_t stop = std::min({c.at, b_at, end});
        if (w != d + pos) std::memmove(w, d + pos, stop - pos);
        w += stop - pos;
        pos = stop;
        if (pos == end) {
            if (back.empty()) return w;
            const resume r = back.back();
            back.pop_back();
            pos = r.pos, end = r.end, c.index = r.index, c.limit = r.limit, c.at = r.record_at;
            next_borrowing = borrowing_from(pos);
        } else if (pos == b_at) {
            // This value goes, and the borrowed one is copied in its place.
            const borrowing& b = borrowings[next_borrowing];
            const std::size_t after = skip_value(d, pos);
            while (c.at < after) {
                if (is_repeat(d[c.at])) jump();
                else c.next(c.at + (d[c.at] == bad_record ? bad_size : header_size));
            }
            // The borrowed value's records are those listed while it was read. When its repeat
            // comes next and ends where the part being copied ends, as in deep nesting, the copy
            // goes on from there as if back: no place to return to is kept.
            const repeat_span r = span_of_repeat(d, b.repeat_at, b.borrowed_index);
            if (after != b.repeat_at || r.end != end || r.end_index != c.limit) back.push_back({after, end, c.index, c.limit, c.at});
            end = r.end;
            c.limit = r.end_index;
            pos = r.value_at;
            c.index = b.borrowed_index;
            c.next(pos);
            next_borrowing = borrowing_from(pos);
        } else if (is_repeat(d[pos])) {
            pos = jump();
            next_borrowing = borrowing_from(pos);
        } else if (d[pos] == bad_record) {
            first_bad = std::min<std::size_t>(first_bad, load_be64(d + pos + 1));
            pos += bad_size;
            c.next(pos);
        } else {
            const std::uint32_t n = load_be32(d + pos + 1);
            w = d[pos] == map_record ? put_map_header(w, n) : put_array_header(w, n);
            pos += header_size;
            c.next(pos);
        }
    }
}

void read_and_encode(byte_buffer& out, const json_input& source, const std::string& name) {
    const byte* const data = source.text.data();
    const std::size_t size = source.text.size();
    const std::size_t start = out.size;
    builder b{out, data, data + size};
    {
        walk w{data, data, data + size, name, source, b};
        try {
            // Most texts need about a byte of the list per 50 of text; one per 32 is reserved (only
            // what is written takes memory), and it grows if a text needs more.
            b.records.gaps.reserve(size / 32 + 16);
            w.run();
            out.ensure(1);
            out.data[out.size] = 0;  // past the last token: no record
        } catch (const std::bad_alloc&) {
            w.fail_at(w.p, "out of memory while reading the JSON value");
        }
    }
    if (source.check_unchanged) source.check_unchanged();
    if (b.borrowings.empty()) {
        // Without repeated keys every value read is kept, so the first bad one fails the run.
        if (b.first_bad != no_value) fail_at_offset(data, b.first_bad, name, unencodable_message(data, size, b.first_bad));
        std::size_t unused = no_value;
        out.size = std::size_t(resolve(out.data, start, out.size, out.data + start, b.records.gaps, b.borrowings, unused) - out.data);
        return;
    }
    std::sort(b.borrowings.begin(), b.borrowings.end(), [](auto& l, auto& r) { return l.value_at < r.value_at; });
    std::size_t kept_bad = no_value;
    std::size_t n = 0;
    try {
        byte_buffer copy(out.size - start);
        n = std::size_t(resolve(out.data, start, out.size, copy.data, b.records.gaps, b.borrowings, kept_bad) - copy.data);
        if (kept_bad == no_value) std::memcpy(out.data + start, copy.data, n);
    } catch (const std::bad_alloc&) {
        throw failure(name + ": out of memory while encoding the JSON value (all " + std::to_string(size) +
                      " bytes read, " + std::to_string(out.size - start) + " bytes of MessagePack to compact)");
    }
    if (kept_bad != no_value) fail_at_offset(data, kept_bad, name, unencodable_message(data, size, kept_bad));
    out.size = start + n;
}

}  // namespace

void append_json_as_msgpack(byte_buffer& out, const json_input& json, const std::string& name) {
    read_and_encode(out, json, name);
}

void append_json_as_msgpack(byte_buffer& out, std::string_view json, const std::string& name) {
    read_and_encode(out, json_input{{reinterpret_cast<const byte*>(json.data()), json.size()}}, name);
}

std::string json_to_msgpack(std::string_view json, const std::string& name) {
    // Starts small, so that growing the buffer is what the tests go through.
    byte_buffer out(json.size() / 2 + 16);
    append_json_as_msgpack(out, json, name);
    return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

}  // namespace plinket
