#pragma once
// --abort-if-failed: the share of the ended rows that failed, and when it ends the run.
#include <cstdint>
#include <string>

namespace plinket {

// The rows that ended delivered, failed or refused (skipped rows are in neither count), and of
// them those that failed or were refused.
struct ended_rows {
    std::uint64_t failed = 0, ended = 0;
};

// Whether at least `min_rows` rows ended and more than `percent` percent of them failed.
bool failed_share_exceeded(ended_rows rows, unsigned percent, std::uint64_t min_rows);

// "not started: 6 of 20 rows ended failed (30%), more than --abort-if-failed 25%"; a share that is
// not a whole percentage is given to one decimal (33.3%).
std::string failed_share_reason(ended_rows rows, unsigned percent);

}  // namespace plinket
