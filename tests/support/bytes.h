#pragma once
// Bytes as hex, the blob as plinket builds it, and its envelope checked with msgpack-cxx.
#include <string>
#include <string_view>

#include <msgpack.hpp>

namespace test {

// Checks the envelope with msgpack-cxx: {"parameters": [{"name": tr181, "value": <bytes under a
// text header>, "dataType": 12}]} and nothing after it. Sets `value` to the value's bytes.
void expect_envelope(const std::string& blob, std::string_view tr181, std::string& value);

// The envelope checked as expect_envelope does, and its value decoded with msgpack-cxx, which must
// be exactly one complete document. A nil object when the value is not a document at all.
msgpack::object_handle expect_inner_document(const std::string& blob, std::string_view tr181);

// {type: content} as plinket encodes it, around already encoded content.
std::string subdocument(std::string_view type, std::string_view content);

// The blob plinket builds for `json` under `type` and `tr181`, made with the blob builder itself.
std::string blob_for(std::string_view json, std::string_view type, std::string_view tr181);

// "81 a3 6c" style, lower case, single spaces.
std::string hex(std::string_view bytes);
// Inverse of hex(): spaces are ignored.
std::string unhex(std::string_view text);

}  // namespace test
