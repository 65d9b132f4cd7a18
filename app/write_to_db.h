#pragma once
// Delivering the work file: the POST, the result line, the work file's removal.
#include <cstdio>
#include <string>

#include "common/run_values.h"
#include "files/work_file.h"
#include "upload/http_post.h"

namespace plinket {

// Posts the work file's bytes as the subdocument subdoc_type of the device macAddr to
// http://host:9007, writes the result line to `out` and removes the work file.
// No HTTP answer at all is a failure (thrown) and leaves the work file in place.
void writeToDB(const run_values& run, work_file& file, const std::string& host, const post_timeouts& timeouts,
               std::FILE* out);

}  // namespace plinket
