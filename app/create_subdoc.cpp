// Building the blob: encoded in memory, then written to the work file.
#include "app/create_subdoc.h"

#include <utility>

#include "subdoc/subdoc_file.h"

namespace plinket {

work_file create_subdoc(const run_values& run) {
    encoded_blob blob = encode_subdoc_file(run);
    return write_work_file(run.msgpack_bin, std::move(blob.buffer), blob.start);
}

}  // namespace plinket
