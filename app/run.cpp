// One run of plinket: the arguments checked, the blob built and written, then delivered.
#include "app/run.h"

#include "app/create_subdoc.h"
#include "app/write_to_db.h"
#include "common/run_values.h"
#include "files/work_file.h"
#include "subdoc/run_arguments.h"

namespace plinket {

void run(const char* const args[4], const std::string& host, const post_timeouts& timeouts, std::FILE* out) {
    const run_values values = checked_run_values(args[0], args[1], args[2], args[3]);
    // Encoded, then written: the work file is touched only once the whole blob is built.
    work_file file = create_subdoc(values);
    // Posted; the result line printed, then the work file removed.
    writeToDB(values, file, host, timeouts, out);
}

}  // namespace plinket
