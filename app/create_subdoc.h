#pragma once
// Building the blob: the JSON file encoded and wrapped in its envelope, then written to the work file.
#include <cstddef>
#include <span>

#include "common/byte_buffer.h"
#include "common/run_values.h"
#include "files/work_file.h"

namespace plinket {

// A blob in memory: its bytes are those of `buffer` from `start` on.
struct encoded_blob {
    byte_buffer buffer;
    std::size_t start;

    std::span<const std::byte> bytes() const {
        return {reinterpret_cast<const std::byte*>(buffer.data) + start, buffer.size - start};
    }
};

// The blob of the run's JSON file, in memory: {subdoc_type: content} in the bin-aware form,
// wrapped in the envelope with tr181. Throws plinket::failure naming what failed and where.
encoded_blob encode_subdoc(const run_values& run);

// Reads the JSON file `subdoc_json`, encodes {subdoc_type: content} in the bin-aware form, wraps it
// in the envelope with tr181 and writes the blob to the work file `msgpack_bin`. Both encodings
// finish before the work file is touched. Returns the work file, held for the upload.
work_file create_subdoc(const run_values& run);

}  // namespace plinket
