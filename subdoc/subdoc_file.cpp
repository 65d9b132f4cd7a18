// The input file read and wired to the encoder.
// Here, above files/ and blob/ (which know nothing of each other), so that both programs share it.
#include "subdoc/subdoc_file.h"

#include <span>

#include "blob/json_prefix.h"
#include "blob/json_to_msgpack.h"
#include "files/input_file.h"

namespace plinket {

encoded_blob encode_subdoc_file(const run_values& run) {
    // A type or tr181 that can't be encoded fails before the file is opened.
    check_subdoc_names(run.subdoc_type, run.tr181);

    // A pipe or a device is read only as long as it can still hold JSON: /dev/zero, or `yes` on
    // standard input, stops at its first piece, and the reader names the byte that is wrong.
    json_prefix judged;
    file_bytes json = read_whole_file(run.subdoc_json, [&](std::span<const unsigned char> piece) { return judged.take(piece); });

    // The input's pages are given back as the encoder passes them, and a file cut meanwhile is
    // told before any failure at a place in it.
    return encode_subdoc_blob(run.subdoc_type, run.tr181,
                              json_input{{json.data, json.size}, [&](std::size_t offset) { json.release_before(offset); },
                                         [&] { json.check_not_shrunk(run.subdoc_json); }},
                              run.subdoc_json);
}

}  // namespace plinket
