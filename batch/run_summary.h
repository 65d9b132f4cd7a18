#pragma once
// --summary: the whole run as one JSON object, written when it ends.
#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/progress.h"

namespace plinket {

// What ended the run: the first of these that happened, or "done" when the manifest was.
enum class run_end { done, max_failures, abort_if_failed, canary, phase, drained, stopped, error, cannot_start };

const char* run_end_name(run_end end);  // "done", "max-failures", ...

// A stage of --phases or --canary.
struct run_stage {
    std::string name;
    std::uint64_t rows = 0, delivered = 0;
    std::string outcome;  // "passed", "failed", "unfinished" or "not started"
};

struct run_summary {
    batch_counts counts;
    std::map<unsigned, std::uint64_t> statuses;  // rows by the status of their last answer
    std::vector<std::uint64_t> ms;              // of each row that was sent, in any order
    double seconds = 0;
    std::vector<run_stage> stages;
    run_end ended = run_end::done;
    std::string signal;  // "SIGTERM", or empty when none came
    int exit_status = 0;
    std::optional<std::array<std::uint64_t, 4>> plans;  // --plan, --skip-unchanged: rows by server_copy
    std::optional<std::uint64_t> manifest_rows;  // rows in the manifest (in the shard), where known
    std::optional<std::uint64_t> not_reached;    // rows of the manifest that no line reports, where known
    // Devices whose rows were all delivered, some of them, none; `partial` holds the MACs of the
    // "some" ones, in manifest order.
    struct device_counts {
        std::uint64_t all = 0, some = 0, none = 0;
        std::vector<std::string> partial;
    };
    device_counts devices;
    std::string reason;  // why the run ended, in words; empty when it simply ended
};

// The value at or below which `p` percent of `sorted` lie (nearest rank); 0 for none.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, unsigned p);

// The summary as one line of JSON, with its line break.
std::string summary_json(run_summary summary);

// Throws plinket::failure ("cannot open the summary PATH: ...") when the summary could not be
// written at the end: its directory missing or not writable, a directory at the path, a file
// there that is not writable. Creates, truncates and changes nothing.
void check_summary_path(const std::string& path);

// Writes the summary: a regular file, or a path where nothing is yet, by a temporary file beside
// it renamed over it, so that the path holds the earlier summary or the whole new one and never
// less; anything else (a pipe, a terminal, standard output) opened and written once. Throws
// plinket::failure ("cannot write the summary to PATH: ...") and leaves no temporary file.
void write_summary_file(const std::string& path, const std::string& json);

}  // namespace plinket
