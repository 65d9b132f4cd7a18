#pragma once
// One subdocument's JSON file read and encoded into its blob, in memory.
#include "blob/subdoc_blob.h"
#include "common/run_values.h"

namespace plinket {

// The blob of the run's JSON file `subdoc_json`: {subdoc_type: content} in the bin-aware form,
// wrapped in the envelope with tr181. The type and tr181 are checked before the file is opened.
// Throws plinket::failure naming what failed and where.
encoded_blob encode_subdoc_file(const run_values& run);

}  // namespace plinket
