// The inner subdocument encoded in place, in the buffer that then takes the envelope around it.
#include "blob/subdoc_blob.h"

#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "blob/envelope.h"
#include "blob/msgpack_form.h"
#include "common/failure.h"

namespace plinket {

void check_subdoc_names(std::string_view subdoc_type, std::string_view tr181) {
    check_msgpack_text("subdocument type", subdoc_type);
    check_parameter_name(tr181);
}

encoded_blob encode_subdoc_blob(std::string_view subdoc_type, std::string_view tr181, const json_input& json,
                                const std::string& name) {
    check_subdoc_names(subdoc_type, tr181);
    // One buffer holds the whole blob: room for the envelope's opening, the inner subdocument
    // {subdoc_type: content} encoded in place, then the envelope's closing.
    const std::size_t room = envelope_prefix_bound(tr181);
    const std::size_t key_size =
        map_header_size(1) + str_header_size(subdoc_type.size(), str_form::bin_aware) + subdoc_type.size();
    // The encoding is rarely larger than its JSON text, so that much is reserved to begin with;
    // the buffer grows if it must.
    std::optional<byte_buffer> reserved;
    try {
        reserved.emplace(room + key_size + json.text.size() + envelope_suffix_size);
    } catch (const std::bad_alloc&) {
        throw failure("out of memory for the blob of " + name + " (" + std::to_string(json.text.size()) + " bytes)");
    }
    byte_buffer& buf = *reserved;
    unsigned char* p = put_map_header(buf.data + room, 1);
    p = put_str_header(p, subdoc_type.size(), str_form::bin_aware);
    std::memcpy(p, subdoc_type.data(), subdoc_type.size());
    buf.size = room + key_size;

    append_json_as_msgpack(buf, json, name);
    const std::size_t start = wrap_in_envelope(buf, room, tr181);
    return {std::move(buf), start};
}

}  // namespace plinket
