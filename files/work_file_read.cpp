// Reading the work file back through its locked descriptor.
#include "files/work_file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/failure.h"
#include "files/input_file.h"

namespace plinket {

std::uint64_t work_file_size(const work_file& file) {
    check_work_file_in_place(file, "read", "not sending it");
    struct stat st;
    // The size comes from the descriptor, not the name, so it belongs to the file that later reads
    // use.
    if (fstat(file.fd, &st) != 0) throw_errno("cannot read " + file.path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::span<const std::byte> read_work_file_piece(const work_file& file, std::uint64_t offset, std::uint64_t size,
                                                std::span<std::byte> into) {
    // `offset` must not exceed `size`, or the unsigned subtraction wraps. With size 10, offset 8
    // and a 4-byte buffer, this gives 2; at offset 10 it gives 0 and nothing is read.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - offset));
    std::size_t got = 0;
    while (got < want) {
        // May return fewer bytes than asked, so each pass resumes after those already read.
        const ssize_t n = pread(file.fd, into.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot read " + file.path, errno);
        if (n == 0) fail_cut(file.path, size, offset + got);
        got += static_cast<std::size_t>(n);
    }
    return into.first(want);
}

}  // namespace plinket
