#pragma once
// The envelope: {"parameters": [{"name": tr181, "value": <inner subdocument>, "dataType": 12}]}
// in the legacy raw form, built around the inner subdocument where it already lies in memory.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"

namespace plinket {

// Throws plinket::failure when tr181 can't be the parameter's name: not valid UTF-8, or too long.
void check_parameter_name(std::string_view tr181);

// The most bytes the envelope puts before and after the inner subdocument.
std::size_t envelope_prefix_bound(std::string_view tr181);
inline constexpr std::size_t envelope_suffix_size = 10;  // a8 "dataType" 0c

// Wraps buf[inner_at, buf.size) in the envelope: its opening goes right before inner_at (which
// must have envelope_prefix_bound(tr181) bytes in front of it), its closing after the end.
// Returns the offset where the blob starts; it ends at buf.size. Throws plinket::failure when
// tr181 is not UTF-8 or a length doesn't fit.
std::size_t wrap_in_envelope(byte_buffer& buf, std::size_t inner_at, std::string_view tr181);

// The blob for an already encoded inner subdocument, as a string (tests and tools).
std::string make_blob(std::string_view stringified_bin, std::string_view tr181);

}  // namespace plinket
