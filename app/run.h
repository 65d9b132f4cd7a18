#pragma once
// One run of plinket, in its five steps.
#include <cstdio>
#include <string>

#include "upload/http_post.h"

namespace plinket {

// Runs plinket on its four arguments (the JSON file, the subdocument type, the tr181 name and
// the MAC address): checks them, encodes the blob, writes the work file, posts it to
// http://host:9007 and prints the result line to `out`, then removes the work file. A failure
// is thrown, naming what failed and where.
void run(const char* const args[4], const std::string& host, const post_timeouts& timeouts, std::FILE* out);

}  // namespace plinket
