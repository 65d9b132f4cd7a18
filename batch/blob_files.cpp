// Writing a row's blob into the blob directory.
#include "batch/blob_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/failure.h"
#include "common/write_all.h"
#include "files/temporary_file.h"
#include "upload/address.h"

namespace plinket {

// Gives each device and type pair one fixed path, so a later blob for the same pair replaces the
// earlier one, and a reader opening that path finds either the old blob or the new one, not a
// partial write.
std::string blob_file_name(const std::string& mac, const std::string& subdoc_type) {
    return percent_encode_segment(mac) + "." + percent_encode_segment(subdoc_type) + ".msgpack";
}

void make_blob_directory(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that already exists leaves ec clear, so repeated runs can share it.
    if (ec) throw failure("cannot create the blob directory " + dir + ": " + ec.message());
}

void write_blob_file(const std::string& dir, const std::string& mac, const std::string& subdoc_type,
                     std::span<const std::byte> bytes) {
    const std::string path = dir + "/" + blob_file_name(mac, subdoc_type);
    temporary_file file;
    // The temporary file sits beside the target because rename cannot cross file systems.
    if (!file.create_beside(path)) throw_errno("cannot write the blob file " + path, errno);
    if (!write_all(file.fd, bytes.data(), bytes.size()) || ::rename(file.path.c_str(), path.c_str()) != 0) {
        // Saved first, since the cleanup's own system calls may overwrite errno.
        const int error = errno;
        file.remove();
        throw_errno("cannot write the blob file " + path, error);
    }
    file.forget();
}

}  // namespace plinket
