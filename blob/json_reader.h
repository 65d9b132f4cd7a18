#pragma once
// The reader: a state machine over the JSON text that writes each value as it reads it, in the
// provisional form of raw_tokens.h. Its scanners live in files of their own (strings, numbers,
// member keys); they share this struct. Internal to the JSON encoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blob/key_table.h"
#include "blob/json_to_msgpack.h"
#include "blob/header_positions.h"
#include "blob/mapped_list.h"
#include "blob/raw_tokens.h"
#include "blob/repeated_keys.h"
#include "blob/string_scan.h"

namespace plinket::json_encoding {

// Fails with "name:line:column: what" for the byte at `offset` of `text`.
[[noreturn]] void fail_at_offset(const byte* text, std::size_t offset, const std::string& name, const std::string& what);

// The text's pages are offered back in 256 KiB steps: few calls, little of the text held at once.
inline constexpr std::size_t release_step = 256u << 10;

inline bool is_digit(const byte* q, const byte* end) { return q < end && *q >= '0' && *q <= '9'; }

struct reader {
    const byte* begin;
    const byte* p;
    const byte* end;
    const std::string& name;
    const json_input& source;
    byte_buffer& out;

    // The innermost open container, and how many containers are open. The count of each one
    // around it waits in its own header, and where that header is is kept as its distance from
    // the header inside it (one byte for most texts): a level costs a few bytes.
    std::size_t depth = 0;
    std::size_t top_at = 0;
    std::uint32_t top_count = 0;
    mapped_list<byte> outer{};  // the distances, innermost last, each a number of 7-bit groups

    mapped_list<key_entry> keys{};        // of the open objects; an object's keys follow its header
    mapped_list<last_repeat> pending{};   // the same for their repeats; an object's last one, while its value is read, last
    std::vector<object_extras> large{};   // open objects of more than linear_key_search keys
    repeat_notes repeats{};
    header_positions headers{};  // every container header written, for the second pass
    const hash_key key = random_hash_key();

    // The first value that can't be encoded, by its place in the text; judged once the whole
    // text has been read. Each one also leaves its mark in the output.
    std::size_t first_bad = no_value;
    std::size_t string_bad = no_value;  // the first unpaired surrogate of the string being decoded
    std::size_t release_due = release_step;  // when source.read_before is called next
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
    void close_object();
    // The extras of the innermost object, if it has them.
    object_extras* top_extras() { return !large.empty() && large.back().header_at == top_at ? &large.back() : nullptr; }
    void read_key();      // key_table.cpp
    void read_string();   // json_string_scanner.cpp
    void read_number();   // json_number_scanner.cpp
    void read_word(std::string_view word, byte code);
    void read_float_word(std::string_view word, double value);
    const byte* decode_escapes(const byte* s, const byte* e, byte* w);
};

}  // namespace plinket::json_encoding
