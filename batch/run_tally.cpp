// Each ended row counted once, in every figure it belongs to.
#include "batch/run_tally.h"

namespace plinket {

bool row_in_place(const report_line& r) {
    return r.result == row_result::delivered || r.delivered_before || r.superseded_by ||
           (r.result == row_result::skipped && r.plan == server_copy::same);
}

void count_row(run_tally& t, const report_line& r, std::optional<std::size_t> stage) {
    switch (r.result) {
        case row_result::delivered: ++t.counts.delivered; break;
        case row_result::failed: ++t.counts.failed; break;
        case row_result::refused: ++t.counts.refused; break;
        case row_result::skipped: ++t.counts.skipped; break;
    }
    if (r.status) ++t.statuses[*r.status];
    if (r.attempts > 0) t.ms.push_back(r.ms);
    if (r.plan) ++t.plans[static_cast<std::size_t>(*r.plan)];
    if (!row_in_place(r)) ++t.not_delivered;
    const bool failed = r.result == row_result::failed || r.result == row_result::refused;
    if (r.result != row_result::skipped) {
        ++t.ended.ended;
        if (failed) ++t.ended.failed;
    }
    if (!stage || r.delivered_before || r.superseded_by) return;
    if (t.stages.size() <= *stage) t.stages.resize(*stage + 1);
    stage_tally& s = t.stages[*stage];
    ++s.rows;
    if (r.result == row_result::delivered) ++s.delivered;
    else if (row_in_place(r)) ++s.held;
    else if (failed) ++s.failed;
}

}  // namespace plinket
