#pragma once
// plinket-batch's command line.
#include <cstdint>
#include <optional>
#include <string>

#include "batch/manifest.h"

namespace plinket {

inline constexpr const char* batch_usage = "Usage: plinket-batch [options] MANIFEST";

struct batch_options {
    std::string manifest;
    std::optional<manifest_format> format;
    unsigned jobs = 8;
    unsigned retries = 3;
    double rate = 0;                           // requests a second; 0: no limit
    std::optional<std::uint64_t> max_failures;
    std::uint64_t canary = 0;
    bool dry_run = false;
    std::string blobs;                         // the blob directory, where one is asked for
    std::uint64_t shard = 1, shards = 1;       // --shard K/N
    std::string resume;                        // the earlier report, where one is given
    std::string report;                        // the report file; standard output when empty
    bool quiet = false;
    bool help = false;
};

// Throws plinket::failure naming the argument that is wrong.
batch_options parse_batch_options(int argc, char** argv);

std::string batch_help_text();

}  // namespace plinket
