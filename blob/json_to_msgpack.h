#pragma once
// JSON text straight to the bin-aware MessagePack form, in one pass over the text and without a
// value tree: the encoded bytes are the tree. Nesting is handled with heap stacks, never recursion.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/mapped_bytes.h"

namespace plinket {

// Reads the one JSON value of `json` and appends it to `out` in the bin-aware form. A text that is
// not valid JSON fails with "name:line:column: what"; a value that can't be encoded (an integer
// outside -2^63..2^64-1, a string with an unpaired surrogate) fails the same way, but only once the
// whole text has been read. `out` grows as needed; running out of memory fails with the position.
// Pages of `json` that have been read are given back to the system as the pass goes on.
void append_json_as_msgpack(byte_buffer& out, file_bytes& json, const std::string& name);

// The same for text in memory, appended to `out`.
void append_json_as_msgpack(byte_buffer& out, std::string_view json, const std::string& name);

// The same for text in memory; returns the encoded value. For tests and tools.
std::string json_to_msgpack(std::string_view json, const std::string& name = "<json>");

}  // namespace plinket
