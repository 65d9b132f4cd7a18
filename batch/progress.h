#pragma once
// The counts of a batch so far, as the progress and summary lines tell them.
#include <cstdint>
#include <optional>
#include <string>

namespace plinket {

struct batch_counts {
    std::uint64_t delivered = 0, failed = 0, refused = 0, skipped = 0;
    std::uint64_t done() const { return delivered + failed + refused + skipped; }
};

// "plinket-batch: 1200 of 5000 rows, 1190 delivered, 10 failed, 2400/s, ETA 2 s"; without "of N"
// and the ETA when the total isn't known.
std::string progress_text(const batch_counts& counts, std::optional<std::uint64_t> total, double seconds);

// "plinket-batch: 5000 rows in 2.1 s (2380/s): 4990 delivered, 8 failed, 2 refused, 0 skipped",
// and "; " with `ending` (such as "drained after SIGTERM") when it is not empty.
std::string summary_text(const batch_counts& counts, double seconds, const std::string& ending);

}  // namespace plinket
