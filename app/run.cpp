// One run of plinket: the arguments checked, the blob built and written, then delivered.
#include "app/run.h"

#include "app/create_subdoc.h"
#include "app/write_to_db.h"
#include "common/failure.h"
#include "common/run_values.h"
#include "files/work_file.h"

namespace plinket {
namespace {

// A path segment of "." or ".." names no resource of its own: a server or proxy that removes dot
// segments (RFC 3986) would take the blob to another address.
void refuse_dot_segment(const char* what, const std::string& value) {
    if (value == "." || value == "..")
        throw failure(std::string("cannot use the ") + what + " \"" + value + "\" in the request path: it is '" + value +
                      "', a segment that servers and proxies remove, which would post the blob to another address");
}

}  // namespace

run_values checked_arguments(const char* const args[4]) {
    run_values run{args[0], args[1], args[2], args[3], work_file_name(args[1])};
    refuse_dot_segment("subdocument type", run.subdoc_type);
    refuse_dot_segment("MAC address", run.macAddr);
    return run;
}

void run(const char* const args[4], const std::string& host, const post_timeouts& timeouts, std::FILE* out) {
    const run_values values = checked_arguments(args);
    // Encoded, then written: the work file is touched only once the whole blob is built.
    work_file file = create_subdoc(values);
    // Posted; the result line printed, then the work file removed.
    writeToDB(values, file, host, timeouts, out);
}

}  // namespace plinket
