#pragma once
// The reader: a state machine over the JSON text that writes each value as it reads it, in the
// provisional form of raw_tokens.h. Its scanners live in files of their own (strings, numbers,
// member keys); they share this struct. Internal to the JSON encoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blob/key_table.h"
#include "common/mapped_bytes.h"
#include "blob/header_positions.h"
#include "blob/raw_tokens.h"
#include "blob/repeated_keys.h"
#include "blob/string_scan.h"

namespace plinket::json_encoding {

// Kept small: a deeply nested text holds one of these per level.
struct open_container {
    std::size_t header_at;     // its header in the output, whose first byte tells object from array
    std::uint32_t count;       // entries read so far
    std::uint32_t keys_begin;  // this object's keys in `keys`
    std::unique_ptr<object_extras> extras;
};

// Fails with "name:line:column: what" for the byte at `offset` of `text`.
[[noreturn]] void fail_at_offset(const byte* text, std::size_t offset, const std::string& name, const std::string& what);

inline bool is_digit(const byte* q, const byte* end) { return q < end && *q >= '0' && *q <= '9'; }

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
    header_positions headers;  // every container header written, for the second pass
    const hash_key key = random_hash_key();

    // The first value that can't be encoded, by its place in the text; judged once the whole
    // text has been read. Each one also leaves its mark in the output.
    std::size_t first_bad = no_value;
    std::size_t string_bad = no_value;  // the first unpaired surrogate of the string being decoded
    const bool simd_scan = current_string_scan() == string_scan::simd;  // json_string_scanner.cpp

    [[noreturn]] void fail_at(const byte* at, const std::string& what) const;

    // Marks the value just written (it ends at out.size) as one that can't be encoded.
    void cannot_encode(std::size_t text_at) {
        if (first_bad == no_value) first_bad = text_at;
        out.ensure(mark_size);
        out.data[out.size] = bad_mark;
        store_be64(out.data + out.size + 1, text_at);
        out.size += mark_size;
    }

    // What stands at p, for messages.
    std::string found() const;

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }

    void run();
    void open(bool object);
    void close();
    void read_key();      // key_table.cpp
    void read_string();   // json_string_scanner.cpp
    void read_number();   // json_number_scanner.cpp
    void read_word(std::string_view word, byte code);
    void read_float_word(std::string_view word, double value);
    const byte* decode_escapes(const byte* s, const byte* e, byte* w);
};

}  // namespace plinket::json_encoding
