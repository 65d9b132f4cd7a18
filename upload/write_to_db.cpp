#include "upload/write_to_db.h"

#include <cerrno>

#include "common/failure.h"
#include "upload/address.h"
#include "upload/result_line.h"

namespace plinket {

void writeToDB(const run_values& run, work_file& file, const std::string& host, const post_timeouts& timeouts,
               std::FILE* out) {
    const std::string target = document_target(run.macAddr, run.subdoc_type);
    unsigned status;
    {
        const file_bytes data = read_work_file(file);
        status = post_blob(host, document_server_port, target, data.bytes(), timeouts);
    }
    const std::string line = result_line(status) + "\n";
    if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0)
        throw_errno("cannot write the result line", errno);
    remove_work_file(file);
}

}  // namespace plinket
