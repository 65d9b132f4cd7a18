#pragma once
// Values the reader could read but MessagePack can't hold (an integer outside -2^63..2^64-1, a
// string with an unpaired surrogate, a string too long) fail the run only if the second pass
// keeps them: the reader leaves a mark with the value's place in the text (reader::cannot_encode),
// and the message is made from the text once it is needed. Internal to the JSON encoder.
#include <cstddef>
#include <string>

#include "blob/raw_tokens.h"

namespace plinket::json_encoding {

// The message for the value at text offset `at` that can't be encoded, made again from the text:
// an unpaired surrogate's escape, the opening quote of a string too long, or an integer.
std::string unencodable_message(const byte* text, std::size_t size, std::size_t at);

}  // namespace plinket::json_encoding
