// Delivering the work file: read back a piece at a time as the POST goes out, then the result line.
#include "app/write_to_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/failure.h"
#include "common/write_all.h"
#include "files/work_file_read.h"
#include "upload/address.h"
#include "upload/result_line.h"

namespace plinket {
namespace {

// The blob is read back and sent in pieces of this size at most.
constexpr std::uint64_t upload_piece = std::uint64_t{1} << 20;

// Posts the work file and returns the answer's status. The file is read back a piece at a time as
// the request goes out, once connected: a server that can't be reached costs no read of the blob,
// and a large blob is never held in memory whole.
unsigned post_work_file(const run_values& run, const work_file& file, const std::string& host,
                        const post_timeouts& timeouts) {
    std::unique_ptr<std::byte[]> buffer;
    std::size_t buffer_size = 0;
    const auto open_body = [&] {
        const std::uint64_t size = work_file_size(file);
        buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, upload_piece));
        buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
        return body_pieces{size, [&, size](std::uint64_t at) {
                               return read_work_file_piece(file, at, size, {buffer.get(), buffer_size});
                           }};
    };
    return post_blob(host, document_server_port, document_target(run.macAddr, run.subdoc_type), open_body, timeouts);
}

// The whole line in one write(2), after anything `out` still holds: stdio would first look at
// what the descriptor is, a call the line doesn't need.
void print_result_line(unsigned status, std::FILE* out) {
    const std::string line = result_line(status) + "\n";
    if (std::fflush(out) != 0 || !write_all(fileno(out), line.data(), line.size()))
        throw_errno("cannot write the result line", errno);
}

}  // namespace

void writeToDB(const run_values& run, work_file& file, const std::string& host, const post_timeouts& timeouts,
               std::FILE* out) {
    const unsigned status = post_work_file(run, file, host, timeouts);
    print_result_line(status, out);
    remove_work_file(file);
}

}  // namespace plinket
