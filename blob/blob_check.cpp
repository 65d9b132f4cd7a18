// The blob check: msgpack-cxx reads the envelope, and its parser walks the subdocument.
#include "blob/blob_check.h"

#include "common/envelope_shape.h"
#include "common/failure.h"

#include <msgpack.hpp>

#include <cstdint>
#include <optional>

namespace plinket {
namespace {

namespace shape = envelope_shape;

// Strings and binaries stay in the request buffer instead of being copied into the zone.
bool keep_in_place(msgpack::type::object_type, std::size_t, void*) { return true; }

// Words an object for the error messages. Containers give their size, since the right type with
// the wrong size is refused too, as in "an array of 2, not an array of 1".
std::string type_name(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "nil";
        case msgpack::type::BOOLEAN: return "a boolean";
        case msgpack::type::POSITIVE_INTEGER:
        case msgpack::type::NEGATIVE_INTEGER: return "an integer";
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return "a float";
        case msgpack::type::STR: return "a string";
        case msgpack::type::BIN: return "a binary";
        case msgpack::type::ARRAY: return "an array of " + std::to_string(o.via.array.size);
        case msgpack::type::MAP: return "a map of " + std::to_string(o.via.map.size) + " entries";
        case msgpack::type::EXT: return "an ext value";
    }
    return "an unknown value";
}

std::string byte_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Reads the string member of the union, so the type must be known to be STR; is_str tests that
// first.
std::string_view as_str(const msgpack::object& o) { return {o.via.str.ptr, o.via.str.size}; }

bool is_str(const msgpack::object& o, std::string_view text) {
    return o.type == msgpack::type::STR && as_str(o) == text;
}

// Follows msgpack's parser event by event, so that even a huge or deeply nested document is
// checked without building an object tree: msgpack-cxx's own no-op visitor, told only where the
// bytes stop being MessagePack.
struct check_visitor : msgpack::null_visitor {
    std::optional<std::size_t> error_at;  // offset of a byte that is no MessagePack
    bool truncated = false;

    // The parser reports through these two instead of throwing. check_document reads the fields
    // once parsing has returned.
    void parse_error(std::size_t, std::size_t at) { error_at = at; }
    void insufficient_bytes(std::size_t, std::size_t) { truncated = true; }
};

}  // namespace

// Accepts exactly one complete value. A bad byte is reported first, then a cut-off value, then
// leftover bytes, because the offset means little until a value was complete.
void check_document(std::string_view doc) {
    check_visitor v;
    std::size_t off = 0;
    bool ok = msgpack::parse(doc.data(), doc.size(), off, v);
    if (v.error_at)
        throw failure("the subdocument is no valid MessagePack: byte " + std::to_string(*v.error_at) +
                      " starts no value");
    if (!ok || v.truncated) {
        // An empty document also counts as cut off, but gets a message of its own.
        if (doc.empty()) throw failure("the subdocument is empty");
        throw failure("the subdocument ends in the middle of a value (" + byte_count(doc.size()) + ")");
    }
    // The offset stands just past the first value. For the two bytes 01 02 it is 1, so the message
    // names 1 byte left over.
    if (off != doc.size())
        throw failure("the subdocument has " + byte_count(doc.size() - off) + " after its first complete value");
}

// Returns a view into the caller's blob, so the blob must outlive it. This relies on
// keep_in_place: a string copied into the handle's zone would be gone once this function returns.
std::string_view check_blob(std::string_view blob) {
    if (blob.empty()) throw failure("the blob is empty");
    msgpack::object_handle handle;
    std::size_t off = 0;
    try {
        // The envelope is small and shallow; the limits keep a hostile header from making the
        // unpacker allocate room for billions of elements.
        msgpack::unpack_limit limit(16, 16, 0xffffffff, 0xffffffff, 0xffffffff, 3);
        // At most 16 elements or entries and 3 levels, which are the outer map, the parameter
        // array and the parameter's map. String and binary lengths are left open, since the
        // subdocument is one of these and its own nesting isn't counted. The offset lets bytes
        // after the envelope through; they are refused at the end.
        handle = msgpack::unpack(blob.data(), blob.size(), off, keep_in_place, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        throw failure("the blob ends in the middle of a value (" + byte_count(blob.size()) + ")");
    } catch (const msgpack::size_overflow&) {
        throw failure("the blob is not the one-parameter envelope: it nests deeper or holds more entries");
    } catch (const msgpack::parse_error&) {
        throw failure("the blob is no valid MessagePack");
    } catch (const msgpack::unpack_error& e) {
        // The handlers above catch types derived from this one, so it has to come last.
        throw failure(std::string("the blob is no valid MessagePack: ") + e.what());
    }

    const msgpack::object& top = handle.get();
    // The type is tested before the size, and both before the first entry is read, because the map
    // member of the union means something only for a map.
    if (top.type != msgpack::type::MAP || top.via.map.size != 1)
        throw failure("the blob is " + type_name(top) + ", not a map of 1 entry");
    const auto& entry = top.via.map.ptr[0];
    if (!is_str(entry.key, shape::parameters_key)) throw failure("the blob's only key is not \"parameters\"");
    const msgpack::object& params = entry.val;
    if (params.type != msgpack::type::ARRAY || params.via.array.size != 1)
        throw failure("\"parameters\" is " + type_name(params) + ", not an array of 1");
    const msgpack::object& param = params.via.array.ptr[0];
    if (param.type != msgpack::type::MAP || param.via.map.size != shape::parameter_entries)
        throw failure("the parameter is " + type_name(param) + ", not a map of 3 entries");

    const msgpack::object* name = nullptr;
    const msgpack::object* value = nullptr;
    const msgpack::object* data_type = nullptr;
    // The keys may come in any order. There are as many entries as slots, and an unknown or
    // repeated key throws, so after the loop all three pointers are set and can be used without a
    // null test.
    for (std::size_t i = 0; i < shape::parameter_entries; ++i) {
        const auto& kv = param.via.map.ptr[i];
        const msgpack::object** slot = is_str(kv.key, shape::name_key)        ? &name
                                       : is_str(kv.key, shape::value_key)     ? &value
                                       : is_str(kv.key, shape::data_type_key) ? &data_type
                                                                              : nullptr;
        if (!slot) throw failure("the parameter has a key other than \"name\", \"value\" and \"dataType\"");
        if (*slot) throw failure("the parameter has a key twice");
        *slot = &kv.val;
    }
    if (name->type != msgpack::type::STR) throw failure("\"name\" is " + type_name(*name) + ", not a string");
    if (data_type->type != msgpack::type::POSITIVE_INTEGER || data_type->via.u64 != shape::subdocument_data_type)
        throw failure("\"dataType\" is not the integer 12");
    if (value->type != msgpack::type::STR && value->type != msgpack::type::BIN)
        throw failure("\"value\" is " + type_name(*value) + ", not a string or binary");
    // Strings and binaries sit in different members of the union, so the type decides which pair
    // to read.
    std::string_view inner = value->type == msgpack::type::STR
                                 ? std::string_view(value->via.str.ptr, value->via.str.size)
                                 : std::string_view(value->via.bin.ptr, value->via.bin.size);
    // Runs before the test for bytes after the envelope, so a blob with both faults reports the
    // subdocument's.
    check_document(inner);
    if (off != blob.size())
        throw failure("the blob has " + byte_count(blob.size() - off) + " after the envelope");
    return inner;
}

}  // namespace plinket
