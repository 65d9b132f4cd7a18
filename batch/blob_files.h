#pragma once
// Blobs left in a directory for plinket-show: one file per device and type.
#include <cstddef>
#include <span>
#include <string>

namespace plinket {

// "<mac>.<type>.msgpack", both percent-encoded as the request path's segments are, so that no
// value can name a file outside the directory.
std::string blob_file_name(const std::string& mac, const std::string& subdoc_type);

// Creates `dir` (and its parents) when it is missing. Throws plinket::failure when it can't.
void make_blob_directory(const std::string& dir);

// Writes `bytes` to dir/blob_file_name(...) whole: to a temporary name first, then renamed over
// whatever was there. Throws plinket::failure naming the file and the reason.
void write_blob_file(const std::string& dir, const std::string& mac, const std::string& subdoc_type,
                     std::span<const std::byte> bytes);

}  // namespace plinket
