#pragma once
// JSON text in plinket's dialect, written from decoded MessagePack values: integers exact, floats
// in the shortest form that reads back to the same bits and always with a fraction or an
// exponent, NaN, Infinity and -Infinity as words, strings as RFC 8259 asks. Values JSON can't
// hold get the notation of plinket-show(1): bin(..), ext(..), timestamp(..), float32(..),
// NaN(0x..), "\xHH" for bytes that are not UTF-8, and keys written as whatever value they are.
//
// The text goes through one buffer of `capacity` bytes, handed to the sink each time it is full
// and by flush(): memory stays the same whatever the size of the text. A json_writer is a visitor
// for decode_msgpack; what must be written only for a valid input is checked before (show_blob).
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/utf8.h"
#include "show/msgpack_decoder.h"

namespace plinket {

// indented: jq's layout, two spaces a level; one_line: the same with ", " and ": " on one line.
enum class json_layout { indented, one_line };

// Whether plinket's JSON reader could have given this value (a key must also be a string).
bool json_can_hold(const mp_token& t);

struct json_writer {
    using sink_type = std::function<void(std::string_view)>;
    json_writer(json_layout l, sink_type out);  // throws std::bad_alloc
    json_writer(const json_writer&) = delete;
    json_writer& operator=(const json_writer&) = delete;

    [[gnu::always_inline]] void scalar(const mp_token& t, const mp_place& p) {
        before(p);
        char* w;
        switch (t.kind) {
            case mp_kind::nil: return put("null");
            case mp_kind::boolean: return put(t.u ? std::string_view("true") : std::string_view("false"));
            case mp_kind::uint:
                w = room(24);
                return advance(std::to_chars(w, w + 24, t.u).ptr);
            case mp_kind::sint:
                w = room(24);
                return advance(std::to_chars(w, w + 24, t.i).ptr);
            case mp_kind::str: return put_string(t.data, t.size, false);
            default: return put_other(t);
        }
    }
    void open(const mp_token& t, const mp_place& p) {
        before(p);
        put(t.kind == mp_kind::map ? '{' : '[');
    }
    void close(bool map, std::size_t depth, bool empty) {
        if (!empty) before({mp_role::element, true, depth});
        put(map ? '}' : ']');
    }
    void document(std::size_t, std::size_t) {}
    void document_end() {}

    // Ends the text with a line break and hands on what is left of it.
    void finish();
    // Hands the text written so far to the sink (nothing when there is none).
    void flush();

    json_layout layout;
    sink_type sink;
    static constexpr std::size_t capacity = std::size_t(1) << 20;  // the most handed on at once
    byte_buffer buffer;
    byte_buffer* buf = &buffer;

    // Room for `n` bytes (n <= capacity) at buf->end().
    char* room(std::size_t n) {
        if (buf->capacity - buf->size < n) flush();
        return reinterpret_cast<char*>(buf->end());
    }
    void advance(const char* to) { buf->size = std::size_t(reinterpret_cast<const unsigned char*>(to) - buf->data); }
    void put(char c) { *room(1) = c, ++buf->size; }
    void put(std::string_view s) {
        if (s.size() > buf->capacity - buf->size) return put_long(s);
        std::memcpy(buf->end(), s.data(), s.size());
        buf->size += s.size();
    }
    void put_long(std::string_view s);
    void before(const mp_place& p) {
        if (p.role == mp_role::value) return put(": ");
        if (p.role == mp_role::top) return;
        if (layout == json_layout::one_line) {
            if (!p.first) put(", ");
            return;
        }
        if (!p.first) put(',');
        put_indent(p.depth);
    }
    void put_indent(std::size_t depth);
    // `utf8`: the string is known to be UTF-8 already.
    void put_string(const unsigned char* s, std::size_t n, bool utf8);
    // The string if it is UTF-8, else nothing and false.
    bool put_utf8_string(const unsigned char* s, std::size_t n);
    void put_other(const mp_token& t);  // floats, bin, ext
    void put_float64(std::uint64_t bits);
    void put_float32(std::uint32_t bits);
    void put_hex(const unsigned char* s, std::size_t n);
    void put_ext(const mp_token& t);
};

}  // namespace plinket
