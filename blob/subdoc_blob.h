#pragma once
// One subdocument's blob in memory: {type: content} in the bin-aware form, wrapped in the envelope
// with the parameter name, all in one buffer.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "blob/json_to_msgpack.h"
#include "common/byte_buffer.h"

namespace plinket {

// A blob in memory: its bytes are those of `buffer` from `start` on.
struct encoded_blob {
    byte_buffer buffer;
    std::size_t start;

    std::span<const std::byte> bytes() const {
        return {reinterpret_cast<const std::byte*>(buffer.data) + start, buffer.size - start};
    }
};

// Throws plinket::failure when the type or the tr181 name can't be encoded: "cannot encode the
// subdocument type: ..." or "cannot encode the parameter name: ...", then "it is not valid UTF-8
// (byte N)" or "it is too long". Cheap, so that callers run it before they read the JSON text.
void check_subdoc_names(std::string_view subdoc_type, std::string_view tr181);

// The blob of the JSON text `json`: {subdoc_type: content} wrapped in the envelope with tr181.
// `name` names the text in messages ("name:line:column: what"). Checks the names first, as
// check_subdoc_names does; throws plinket::failure naming what failed and where.
encoded_blob encode_subdoc_blob(std::string_view subdoc_type, std::string_view tr181, const json_input& json,
                                const std::string& name);

}  // namespace plinket
