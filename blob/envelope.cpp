// The envelope written around the inner subdocument where it lies, from the one description of its shape.
#include "blob/envelope.h"

#include <cstring>
#include <new>

#include "common/envelope_shape.h"
#include "common/failure.h"
#include "blob/msgpack_form.h"

namespace plinket {
namespace {

namespace shape = envelope_shape;

// Returns the position after the copied bytes, so that writes chain; the caller must have made
// room.
unsigned char* put_text(unsigned char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// The keys are short: a one-byte header each.
constexpr std::size_t key_size(std::string_view key) { return 1 + key.size(); }
// The header is one byte only for keys of up to 31 bytes, which key_size() counts on.
unsigned char* put_key(unsigned char* p, std::string_view key) {
    return put_text(put_str_header(p, key.size(), str_form::legacy_raw), key);
}

// {"parameters": [{"name": — before the parameter name.
constexpr std::size_t opening_size = 1 + key_size(shape::parameters_key) + 2 + key_size(shape::name_key);
// "dataType" takes 1 + 8 bytes and its value 12 a single byte, 10 in all.
static_assert(envelope_suffix_size == key_size(shape::data_type_key) + 1);

}  // namespace

void check_parameter_name(std::string_view tr181) { check_msgpack_text("parameter name", tr181); }

// Counts 5 bytes, the widest string header, for both the name and the value, so it holds before
// the inner size is known.
std::size_t envelope_prefix_bound(std::string_view tr181) {
    return opening_size + 5 + tr181.size() + key_size(shape::value_key) + 5;
}

std::size_t wrap_in_envelope(byte_buffer& buf, std::size_t inner_at, std::string_view tr181) {
    check_parameter_name(tr181);
    const std::size_t inner = buf.size - inner_at;
    if (inner > max_msgpack_length)
        throw failure("cannot encode the subdocument: its " + std::to_string(inner) +
                      " bytes are more than a MessagePack string can hold (4294967295)");

    // The exact size, since the opening must end right at inner_at. For a 10-byte name and 100
    // inner bytes it is 19 + 1 + 10 + 6 + 3 = 39, against a bound of 45, so a blob with inner_at
    // 45 starts at offset 6.
    const std::size_t prefix = opening_size + str_header_size(tr181.size(), str_form::legacy_raw) + tr181.size() +
                               key_size(shape::value_key) + str_header_size(inner, str_form::legacy_raw);
    // Without this check the unsigned subtraction below would wrap and the opening would land
    // before the buffer.
    if (prefix > inner_at) throw failure("internal error: no room for the envelope");
    unsigned char* p = buf.data + inner_at - prefix;
    p = put_map_header(p, 1);
    p = put_key(p, shape::parameters_key);
    p = put_array_header(p, 1);
    p = put_map_header(p, shape::parameter_entries);
    p = put_key(p, shape::name_key);
    p = put_str_header(p, tr181.size(), str_form::legacy_raw);
    p = put_text(p, tr181);
    p = put_key(p, shape::value_key);
    // The value is a byte string, written under a text header: the legacy form has no bin type.
    put_str_header(p, inner, str_form::legacy_raw);

    try {
        buf.ensure(envelope_suffix_size);
    } catch (const std::bad_alloc&) {
        throw failure("cannot encode the envelope: out of memory for its last " + std::to_string(envelope_suffix_size) +
                      " bytes after " + std::to_string(buf.size) + " bytes of blob");
    }
    // The end is taken only after ensure() has made room, and the size grows by the constant that
    // the static_assert ties to these bytes.
    put_uint(put_key(buf.end(), shape::data_type_key), shape::subdocument_data_type);
    buf.size += envelope_suffix_size;
    return inner_at - prefix;
}

std::string make_blob(std::string_view stringified_bin, std::string_view tr181) {
    const std::size_t room = envelope_prefix_bound(tr181);
    byte_buffer buf(room + stringified_bin.size() + envelope_suffix_size);
    std::memcpy(buf.data + room, stringified_bin.data(), stringified_bin.size());
    // Must be set before the wrap, which takes the inner length from buf.size - inner_at.
    buf.size = room + stringified_bin.size();
    const std::size_t start = wrap_in_envelope(buf, room, tr181);
    // Skips the bytes in front that the bound reserved and the opening didn't need.
    return std::string(reinterpret_cast<const char*>(buf.data + start), buf.size - start);
}

}  // namespace plinket
