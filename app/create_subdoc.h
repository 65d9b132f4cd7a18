#pragma once
// Building the blob: the JSON file encoded and wrapped in its envelope, then written to the work file.
#include "common/run_values.h"
#include "files/work_file.h"

namespace plinket {

// Reads the JSON file `subdoc_json`, encodes {subdoc_type: content} in the bin-aware form, wraps it
// in the envelope with tr181 and writes the blob to the work file `msgpack_bin`. Both encodings
// finish before the work file is touched. Returns the work file, held for the upload.
work_file create_subdoc(const run_values& run);

}  // namespace plinket
