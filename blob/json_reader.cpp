/*
 * Reads a JSON text in one pass and appends each value to an output buffer as it is recognised,
 * keeping no tree and using no recursion. A loop of three states expects a value, a member name,
 * or whatever follows a finished value, and hands strings, numbers and keys to their scanners.
 * Only the innermost container's position and count are held directly; those of the containers
 * around it wait in their own headers until the inner one closes. Repeated keys are noted when
 * their object closes. A syntax error ends the reading with an exception that names line and
 * column.
 */
#include "blob/json_reader.h"

#include <algorithm>
#include <limits>

#include "common/failure.h"
#include "common/hex_digits.h"
#include "blob/msgpack_form.h"
#include "common/utf8.h"

namespace plinket::json_encoding {

// Line and column are counted from the start of the text only when a failure needs them, so
// reading keeps no tally. Both begin at 1, and the byte at `offset` itself isn't read, so it may
// be the end. In "a\nbé]" the ']' is at offset 5 and is reported as 2:3, since the second byte of
// é isn't counted.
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

void reader::fail_at(const byte* at, const std::string& what) const {
    // Zeros where another program cut the file are no syntax error of the user's.
    if (source.check_unchanged) source.check_unchanged();
    fail_at_offset(begin, std::size_t(at - begin), name, what);
}

// Printable ASCII and whole UTF-8 characters are quoted as they stand. Other bytes are given in
// hexadecimal: 0x7f falls to the last branch as "control character 0x7F", and a cut-off character
// shows its first byte as invalid.
std::string reader::found() const {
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

void reader::open(bool object) {
    out.ensure(raw_header_size);
    headers.add(out.size);
    // The outer container's count must go into its header before top_at and top_count are
    // overwritten. With headers at 0 and 12, the distance kept is 12, and close() subtracts it to
    // get back to 0. The outermost container has nothing around it, so it pushes nothing.
    if (depth++ != 0) {
        store_be32(out.data + top_at + 1, top_count);
        push_distance(outer, out.size - top_at);
    }
    top_at = out.size;
    top_count = 0;
    out.data[out.size] = object ? raw_map : raw_array;
    out.size += raw_header_size;
    ++p;
}

void reader::close() {
    store_be32(out.data + top_at + 1, top_count);
    // This must run while top_at and top_count still describe the object being closed; the lines
    // below replace them with the parent's.
    if (out.data[top_at] == raw_map) close_object();
    if (--depth != 0) {
        top_at -= pop_distance(outer);
        top_count = load_be32(out.data + top_at + 1);
    }
    ++p;
}

// The object's keys go, and its repeats become notes for the second pass.
void reader::close_object() {
    // Inner objects have already dropped their keys and repeats, so all entries past this header
    // belong to this object. The extras know where its keys begin; without them a short walk back
    // finds the place.
    const object_extras* x = top_extras();
    std::size_t keys_begin = keys.size();
    if (x) {
        keys_begin = x->keys_begin;
    } else {
        while (keys_begin > 0 && keys[keys_begin - 1].at > top_at) --keys_begin;
    }
    std::size_t first = pending.size();
    while (first > 0 && pending[first - 1].key_at > top_at) --first;
    if (first < pending.size()) {
        // A last repeat whose end is still unset has its value end here, at the closing brace.
        // This comes before the sorts, which may move another entry to the back.
        if (pending.back().end_at == no_value) pending.back().end_at = out.size;
        last_repeat* const b = pending.begin() + first;
        last_repeat* const e = pending.end();
        repeats.objects.push_back({top_at, repeats.left.size(), std::uint32_t(keys.size() - keys_begin), std::uint32_t(e - b)});
        std::sort(b, e, [](auto& l, auto& r) { return l.member < r.member; });
        for (auto i = b; i != e; ++i) {
            // Counted from the end of the object: with 5 members, repeats at members 1 and 3 give
            // 4 and 2. top_count is final by now.
            repeats.left.push_back(top_count - i->member);
            repeats.value_at.push_back(i->key_at + scalar_size(out.data + i->key_at));
        }
        // Back to text order: borrowed_ends goes by key position, unlike left and value_at, which
        // go by member.
        std::sort(b, e, [](auto& l, auto& r) { return l.key_at < r.key_at; });
        for (auto i = b; i != e; ++i) {
            repeats.borrowed_ends.push_back(i->end_at);
            mark_borrowed(out.data + i->key_at);
        }
        pending.shrink_to(first);
    }
    // The lists give the memory of a large object's keys back, so that it is not held while the
    // rest of the text is read (it counts in the run's peak).
    keys.shrink_to(keys_begin);
    // Only after the last use of x, which points at this entry.
    if (x) large.pop_back();
}

void reader::read_word(std::string_view word, byte code) {
    // The length is compared first so that memcmp stays within the text. What follows the word
    // isn't looked at here: in "nullx" the x is refused by run() as the byte after a value.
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

void reader::run() {
    // Tested before anything else, or the mark would be reported as just an unexpected character.
    if (end - begin >= 3 && begin[0] == 0xef && begin[1] == 0xbb && begin[2] == 0xbf)
        fail_at(begin, "the file begins with a byte-order mark, which JSON does not allow");
    skip_ws();
    if (p == end) fail_at(p, begin == end ? "the file is empty: expected a JSON value" : "expected a JSON value, found the end of the file");

    enum class next { value, member, after_value };
    next state = next::value;
    // Whoever enters next::value has made sure that p < end, as the switch there reads *p
    // unchecked. next::member checks for the end itself.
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
                        // The state is still next::value, so the first element is read next.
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
                if (depth != 0 && std::size_t(p - begin) >= release_due && source.read_before) {
                    source.read_before(std::size_t(p - begin));
                    // The next step is measured from p, not from the old mark: a value ending at
                    // 300 KiB makes the next call due at 556 KiB, however many steps one long
                    // string crossed.
                    release_due = std::size_t(p - begin) + release_step;
                }
                if (depth == 0) {
                    skip_ws();
                    if (p != end) fail_at(p, "unexpected " + found() + " after the JSON value");
                    return;
                }
                const bool object = out.data[top_at] == raw_map;
                // Tested before the increment, which would otherwise wrap the 32-bit count to 0.
                if (top_count == max_msgpack_length)
                    fail_at(p, std::string(object ? "cannot encode an object" : "cannot encode an array") +
                                   " of more than 4294967295 entries");
                // Counts the value just finished. After a nested container closes, top_count is
                // the parent's again, so the container counts as one entry there.
                ++top_count;
                skip_ws();
                if (p < end && *p == ',') {
                    ++p;
                    skip_ws();
                    if (p == end) fail_at(p, "expected a value after ',', found the end of the file");
                    // A closing bracket right after the comma is refused by either state, so
                    // "[1,]" fails at the ']'.
                    state = object ? next::member : next::value;
                } else if (p < end && *p == byte(object ? '}' : ']')) {
                    // The state stays next::after_value, since the closed container is itself a
                    // finished value of its parent, or the whole text at depth 0.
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

}  // namespace plinket::json_encoding
