#pragma once
// plinket-batch's command line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/manifest.h"
#include "batch/rollout_phases.h"

namespace plinket {

inline constexpr const char* batch_usage = "Usage: plinket-batch [options] MANIFEST";

// The rows that must have ended before --abort-if-failed looks at their share of failures.
inline constexpr std::uint64_t default_abort_min = 10;

struct batch_options {
    std::string manifest;
    std::optional<manifest_format> format;
    unsigned jobs = 8;
    unsigned retries = 3;
    double rate = 0;                           // requests a second; 0: no limit
    std::optional<std::uint64_t> max_failures;
    std::optional<unsigned> abort_if_failed;   // a percentage, 0 to 100
    std::optional<std::uint64_t> abort_min;    // rows ended before --abort-if-failed counts
    std::uint64_t canary = 0;
    std::vector<phase_step> phases;            // --phases, as given
    std::chrono::milliseconds phase_wait{0};   // between one stage's end and the next one's start
    bool dry_run = false;
    bool plan = false;                         // compare each row with the server's copy, send nothing
    bool skip_unchanged = false;               // send only rows whose blob the server doesn't hold
    std::string blobs;                         // the blob directory, where one is asked for
    std::uint64_t shard = 1, shards = 1;       // --shard K/N
    std::string resume;                        // the earlier report, where one is given
    std::string report;                        // the report file; standard output when empty
    std::string summary;                       // the summary file, where one is asked for
    bool quiet = false;
    bool help = false;
};

// Throws plinket::failure naming the argument that is wrong.
batch_options parse_batch_options(int argc, char** argv);

std::string batch_help_text();

}  // namespace plinket
