#pragma once
// JSON text in plinket's dialect, written from decoded MessagePack values: integers exact, floats
// in the shortest form that reads back to the same bits and always with a fraction or an
// exponent, NaN, Infinity and -Infinity as words, strings as RFC 8259 asks. Values JSON can't
// hold get the notation of plinket-show(1): bin(..), ext(..), timestamp(..), float32(..),
// NaN(0x..), "\xHH" for bytes that are not UTF-8, and keys written as whatever value they are.
//
// The text goes to `sink` in pieces of at most a buffer's size, so output of any length takes
// little memory. A json_writer is a visitor for decode_msgpack.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "show/msgpack_decoder.h"

namespace plinket {

// indented: jq's layout, two spaces a level; one_line: the same with ", " and ": " on one line.
enum class json_layout { indented, one_line };

// Whether plinket's JSON reader could have given this value (a key must also be a string).
bool json_can_hold(const mp_token& t);

struct json_writer {
    json_writer(json_layout layout, std::function<void(std::string_view)> sink);

    void scalar(const mp_token& t, const mp_place& p);
    void open(const mp_token& t, const mp_place& p);
    void close(bool map, std::size_t depth, bool empty);
    void document(std::size_t, std::size_t) {}
    void document_end() {}

    // Ends the text with a line break and hands everything still buffered to the sink.
    void finish();

    json_layout layout;
    std::function<void(std::string_view)> sink;
    static constexpr std::size_t capacity = std::size_t(1) << 20;
    std::unique_ptr<char[]> buf;
    std::size_t size = 0;

    void flush();
    // Room for `n` bytes (n <= capacity) at buf + size.
    char* room(std::size_t n) {
        if (capacity - size < n) flush();
        return buf.get() + size;
    }
    void put(char c) { *room(1) = c, ++size; }
    void put(std::string_view s);
    void before(const mp_place& p);
    void put_string(const unsigned char* s, std::size_t n);
    void put_float64(std::uint64_t bits);
    void put_float32(std::uint32_t bits);
    void put_hex(const unsigned char* s, std::size_t n);
    void put_ext(const mp_token& t);
};

}  // namespace plinket
