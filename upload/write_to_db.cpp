#include "upload/write_to_db.h"

#include <cerrno>
#include <optional>

#include "common/failure.h"
#include "common/write_all.h"
#include "upload/address.h"
#include "upload/result_line.h"

namespace plinket {

void writeToDB(const run_values& run, work_file& file, const std::string& host, const post_timeouts& timeouts,
               std::FILE* out) {
    const std::string target = document_target(run.macAddr, run.subdoc_type);
    unsigned status;
    {
        // Read back once connected: a server that can't be reached costs no read of the blob.
        std::optional<file_bytes> data;
        status = post_blob(
            host, document_server_port, target, [&] { return data.emplace(read_work_file(file)).bytes(); }, timeouts);
    }
    // The whole line in one write(2), after anything `out` still holds: stdio would first look at
    // what the descriptor is, a call the line doesn't need.
    const std::string line = result_line(status) + "\n";
    if (std::fflush(out) != 0 || !write_all(fileno(out), line.data(), line.size()))
        throw_errno("cannot write the result line", errno);
    remove_work_file(file);
}

}  // namespace plinket
