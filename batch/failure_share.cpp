// The share of failed rows, compared in whole numbers so that 25% of 20 is exactly 5.
#include "batch/failure_share.h"

#include <cstdio>

namespace plinket {

// Tests the share by cross-multiplying, and words the reason with the same counts: at 25%, 5 of 20
// compares 500 with 500 and passes, while 6 gives 600 and exceeds.
bool failed_share_exceeded(ended_rows rows, unsigned percent, std::uint64_t min_rows) {
    return rows.ended >= min_rows && rows.ended > 0 && rows.failed * 100 > std::uint64_t{percent} * rows.ended;
}

std::string failed_share_reason(ended_rows rows, unsigned percent) {
    char share[32];
    // No remainder means a whole percentage: 3 of 8 leaves 300 % 8 = 4, so it prints 37.5.
    // Checking ended first avoids a modulo by zero.
    if (rows.ended > 0 && rows.failed * 100 % rows.ended == 0)
        std::snprintf(share, sizeof share, "%llu", static_cast<unsigned long long>(rows.failed * 100 / rows.ended));
    else
        std::snprintf(share, sizeof share, "%.1f", rows.ended > 0 ? double(rows.failed) * 100 / double(rows.ended) : 0.0);
    return "not started: " + std::to_string(rows.failed) + " of " + std::to_string(rows.ended) + " rows ended failed (" +
           share + "%), more than --abort-if-failed " + std::to_string(percent) + "%";
}

}  // namespace plinket
