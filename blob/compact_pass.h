#pragma once
// The second pass over the reader's output: container headers in their shortest form, and the
// repeated-key notes applied. Internal to the JSON encoder.
#include <cstddef>
#include <vector>

#include "blob/header_positions.h"
#include "blob/raw_tokens.h"
#include "blob/repeated_keys.h"

namespace plinket::json_encoding {

// Rewrites every container header of [base, end) in its shortest form, in place, in one forward
// pass that finds the headers in `headers` (offsets from `base`) and moves the bytes between them
// as they are. Returns the new end. Only for output without repeats and without marks.
byte* shorten_headers(byte* base, const byte* end, const header_positions& headers);

// Copies the value at `pos` of the reader's output to `dst` with every container header in its
// shortest form and the repeated-key notes applied (their objects sorted by header_at). Returns
// the end of what it wrote. `first_bad` becomes the earliest text offset of the values that can't
// be encoded and that the copy keeps. The reader's output is used up: the pass keeps the entries
// left in each container it is copying in that container's header.
byte* compact(byte* raw, std::size_t pos, byte* dst, const repeat_notes& repeats, std::size_t& first_bad);

}  // namespace plinket::json_encoding
