#include "blob/envelope.h"

#include <cstring>
#include <new>

#include "common/failure.h"
#include "blob/msgpack_form.h"
#include "common/utf8.h"

namespace plinket {
namespace {

constexpr std::string_view parameters_key = "\x81\xaa" "parameters" "\x91\x83\xa4" "name";
constexpr std::string_view value_key = "\xa5" "value";
constexpr std::string_view data_type = "\xa8" "dataType" "\x0c";

unsigned char* put_text(unsigned char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

}  // namespace

std::size_t envelope_prefix_bound(std::string_view tr181) {
    return parameters_key.size() + 5 + tr181.size() + value_key.size() + 5;
}

std::size_t wrap_in_envelope(byte_buffer& buf, std::size_t inner_at, std::string_view tr181) {
    if (std::size_t bad = utf8_error_offset(tr181); bad != std::string_view::npos)
        throw failure("cannot encode the parameter name: it is not valid UTF-8 (byte " + std::to_string(bad + 1) + ")");
    if (tr181.size() > max_msgpack_length) throw failure("cannot encode the parameter name: it is too long");
    const std::size_t inner = buf.size - inner_at;
    if (inner > max_msgpack_length)
        throw failure("cannot encode the subdocument: its " + std::to_string(inner) +
                      " bytes are more than a MessagePack string can hold (4294967295)");

    const std::size_t prefix = parameters_key.size() + str_header_size(tr181.size(), str_form::legacy_raw) +
                               tr181.size() + value_key.size() + str_header_size(inner, str_form::legacy_raw);
    if (prefix > inner_at) throw failure("internal error: no room for the envelope");
    unsigned char* p = buf.data + inner_at - prefix;
    p = put_text(p, parameters_key);
    p = put_str_header(p, tr181.size(), str_form::legacy_raw);
    p = put_text(p, tr181);
    p = put_text(p, value_key);
    // The value is a byte string, written under a text header: the legacy form has no bin type.
    put_str_header(p, inner, str_form::legacy_raw);

    try {
        buf.ensure(envelope_suffix_size);
    } catch (const std::bad_alloc&) {
        throw failure("cannot encode the envelope: out of memory for its last " + std::to_string(envelope_suffix_size) +
                      " bytes after " + std::to_string(buf.size) + " bytes of blob");
    }
    put_text(buf.end(), data_type);
    buf.size += envelope_suffix_size;
    return inner_at - prefix;
}

std::string make_blob(std::string_view stringified_bin, std::string_view tr181) {
    const std::size_t room = envelope_prefix_bound(tr181);
    byte_buffer buf(room + stringified_bin.size() + envelope_suffix_size);
    std::memcpy(buf.data + room, stringified_bin.data(), stringified_bin.size());
    buf.size = room + stringified_bin.size();
    const std::size_t start = wrap_in_envelope(buf, room, tr181);
    return std::string(reinterpret_cast<const char*>(buf.data + start), buf.size - start);
}

}  // namespace plinket
