#pragma once
// Building the blob: the JSON file encoded and wrapped in its envelope, then written to the work file.
#include <cstddef>

#include "common/byte_buffer.h"
#include "common/run_values.h"
#include "files/work_file.h"

namespace plinket {

// A blob in memory: its bytes are those of `buffer` from `start` on.
struct encoded_blob {
    byte_buffer buffer;
    std::size_t start;
};

// Reads the JSON file `subdoc_json` and encodes {subdoc_type: content} in the bin-aware form,
// wrapped in the envelope with tr181.
encoded_blob encode_subdoc(const run_values& run);

// Encodes the blob (encode_subdoc) and writes it to the work file `msgpack_bin`: both encodings
// finish before the work file is touched. Returns the work file, held for the upload.
work_file create_subdoc(const run_values& run);

}  // namespace plinket
