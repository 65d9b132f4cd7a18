// Building the blob: the input file read and wired to the encoder, the envelope, the work file.
#include "app/create_subdoc.h"

#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "blob/envelope.h"
#include "blob/json_prefix.h"
#include "blob/json_to_msgpack.h"
#include "blob/msgpack_form.h"
#include "common/byte_buffer.h"
#include "common/failure.h"
#include "common/utf8.h"
#include "files/input_file.h"

namespace plinket {

encoded_blob encode_subdoc(const run_values& run) {
    // A pipe or a device is read only as long as it can still hold JSON: /dev/zero, or `yes` on
    // standard input, stops at its first piece, and the reader names the byte that is wrong.
    json_prefix judged;
    file_bytes json = read_whole_file(run.subdoc_json, [&](std::span<const unsigned char> piece) { return judged.take(piece); });

    // One buffer holds the whole blob: room for the envelope's opening, the inner subdocument
    // {subdoc_type: content} encoded in place, then the envelope's closing.
    const std::string& type = run.subdoc_type;
    const std::size_t room = envelope_prefix_bound(run.tr181);
    // The encoding is rarely larger than its JSON text, so that much is reserved to begin with;
    // the buffer grows if it must.
    std::optional<byte_buffer> reserved;
    try {
        reserved.emplace(room + 1 + 5 + type.size() + json.size + envelope_suffix_size);
    } catch (const std::bad_alloc&) {
        throw failure("out of memory for the blob of " + run.subdoc_json + " (" + std::to_string(json.size) + " bytes)");
    }
    byte_buffer& buf = *reserved;
    buf.size = room;
    unsigned char* p = buf.data + room;
    *p++ = 0x81;
    if (type.size() > max_msgpack_length) throw failure("cannot encode the subdocument type: it is too long");
    p = put_str_header(p, type.size(), str_form::bin_aware);
    std::memcpy(p, type.data(), type.size());
    buf.size = static_cast<std::size_t>(p - buf.data) + type.size();

    // The input's pages are given back as the encoder passes them, and a file cut meanwhile is
    // told before any failure at a place in it.
    append_json_as_msgpack(buf,
                           json_input{{json.data, json.size}, [&](std::size_t offset) { json.release_before(offset); },
                                      [&] { json.check_not_shrunk(run.subdoc_json); }},
                           run.subdoc_json);
    if (std::size_t bad = utf8_error_offset(type); bad != std::string::npos)
        throw failure("cannot encode the subdocument type: it is not valid UTF-8 (byte " + std::to_string(bad + 1) + ")");

    const std::size_t start = wrap_in_envelope(buf, room, run.tr181);
    return {std::move(buf), start};
}

work_file create_subdoc(const run_values& run) {
    encoded_blob blob = encode_subdoc(run);
    return write_work_file(run.msgpack_bin, std::move(blob.buffer), blob.start);
}

}  // namespace plinket
