#pragma once
// The run's figures, counted once as each row ends: the progress, the summary, the exit status,
// the failure limits and the stages' verdicts all read them here.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "batch/failure_share.h"
#include "batch/progress.h"
#include "batch/report_line.h"
#include "batch/stage_gate.h"

namespace plinket {

struct run_tally {
    batch_counts counts;
    std::map<unsigned, std::uint64_t> statuses;  // rows by the status of their last answer
    std::vector<std::uint64_t> ms;               // of each row that was sent
    std::array<std::uint64_t, 4> plans{};        // rows by what the server held, as server_copy counts them
    ended_rows ended;                            // for --max-failures and --abort-if-failed
    std::uint64_t not_delivered = 0;             // rows the server does not hold as the run leaves it
    std::vector<stage_tally> stages;
};

// Whether the server holds the row's blob as the run leaves it: delivered now, or before.
bool row_in_place(const report_line& r);

// Counts a row that ended; `stage` where it counts in one.
void count_row(run_tally& tally, const report_line& r, std::optional<std::size_t> stage);

}  // namespace plinket
