// Feeds arbitrary bytes to the manifest reader as CSV and as JSON Lines: it must not crash, must
// number rows 1, 2, 3... on lines that never go back, must name the line in each row's fault, and
// must refuse a manifest only with a plinket::failure.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "batch/manifest.h"
#include "common/failure.h"

namespace {

void read_all(const std::string& path, plinket::manifest_format format) {
    try {
        plinket::manifest_reader reader(path, format);
        std::uint64_t number = 0, line = 0;
        while (const auto row = reader.next()) {
            if (row->number != ++number || row->line < line || row->line == 0) std::abort();
            if (!row->fault.empty() && row->fault.rfind("line " + std::to_string(row->line), 0) != 0) std::abort();
            line = row->line;
        }
    } catch (const plinket::failure&) {
        // an unusable header: refused as a whole
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("manifest", 0);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    read_all(path, plinket::manifest_format::csv);
    read_all(path, plinket::manifest_format::jsonl);
    return 0;
}
