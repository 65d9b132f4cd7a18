#pragma once
// JSON text straight to the bin-aware MessagePack form, in one pass over the text and without a
// value tree: the encoded bytes are the tree. Nesting is handled with heap stacks, never recursion.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"

namespace plinket {

// The JSON text, and what its owner wants to hear of the reading: both may be left empty.
struct json_input {
    std::span<const unsigned char> text;
    // Called now and then with an offset before which no byte of the text is read again, so that
    // the owner can give those pages back: a single pass then never holds the whole text.
    std::function<void(std::size_t offset)> read_before{};
    // Called before a failure at a place in the text is reported, and once the text is read:
    // throws when the text changed under the reader (another program cut its file), which is
    // then the failure to report.
    std::function<void()> check_unchanged{};
};

// Reads the one JSON value of `json` and appends it to `out` in the bin-aware form. A text that is
// not valid JSON fails with "name:line:column: what"; a value that can't be encoded (an integer
// outside -2^63..2^64-1, a string with an unpaired surrogate) fails the same way, but only once the
// whole text has been read. `out` grows as needed; running out of memory fails with the position.
void append_json_as_msgpack(byte_buffer& out, const json_input& json, const std::string& name);

// The same for text in memory, appended to `out`.
void append_json_as_msgpack(byte_buffer& out, std::string_view json, const std::string& name);

// The same for text in memory; returns the encoded value. For tests and tools.
std::string json_to_msgpack(std::string_view json, const std::string& name = "<json>");

}  // namespace plinket
