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
enum class run_end { done, max_failures, abort_if_failed, canary, phase, drained, stopped, error };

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
};

// The value at or below which `p` percent of `sorted` lie (nearest rank); 0 for none.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, unsigned p);

// The summary as one line of JSON, with its line break.
std::string summary_json(run_summary summary);

}  // namespace plinket
