#include "blob/json_reader.h"

#include <limits>
#include <memory>

#include "common/failure.h"
#include "common/hex_digits.h"
#include "blob/msgpack_form.h"
#include "common/utf8.h"

namespace plinket::json_encoding {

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
    if (source) source->check_not_shrunk(name);
    fail_at_offset(begin, std::size_t(at - begin), name, what);
}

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
    if (stack.size() == stack.capacity()) stack.reserve(stack.size() * 2 + 16);
    out.ensure(raw_header_size);
    if (keys.size() > std::numeric_limits<std::uint32_t>::max()) fail_at(p, "too many open object members");
    headers.add(out.size);
    stack.push_back({out.size, 0, std::uint32_t(keys.size()), nullptr});
    out.data[out.size] = object ? raw_map : raw_array;
    out.size += raw_header_size;
    ++p;
}

constexpr std::size_t large_key_list = 65536;  // entries: 1 MiB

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
        // A large object's keys go with it, so that the memory they took is not held while the
        // rest of the text is read (it counts in the run's peak); shrinking only to a quarter
        // keeps it linear.
        if (keys.capacity() >= large_key_list && keys.size() < keys.capacity() / 4) keys.shrink_to_fit();
    }
    ++p;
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

}  // namespace plinket::json_encoding
