#pragma once
// The counts of a batch so far, as the progress and summary lines tell them, and the display
// that shows them on standard error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace plinket {

struct batch_counts {
    std::uint64_t delivered = 0, failed = 0, refused = 0, skipped = 0;
    std::uint64_t done() const { return delivered + failed + refused + skipped; }
};

// "plinket-batch: 1200 of 5000 rows, 1190 delivered, 10 failed, 2400/s, ETA 2 s", then ", " and
// `stage` where there is one ("phase 2 (5%)", "phase 3 (25%) starts in 9 m 58 s"); without "of N"
// and the ETA when the total isn't known. `seconds` leaves out the waits between stages.
std::string progress_text(const batch_counts& counts, std::optional<std::uint64_t> total, double seconds,
                          const std::string& stage);

// "plinket-batch: 5000 rows in 2.1 s (2380 deliveries/s): 4990 delivered, 8 failed, 2 refused,
// 0 skipped", and "; " with `ending` (such as "drained after SIGTERM") when it is not empty.
std::string summary_text(const batch_counts& counts, double seconds, const std::string& ending);

// Progress on standard error: redrawn in place on a terminal, else a line every 10 s; nothing
// with -q. Every notice of the run goes through it, so that none breaks into a redrawn line.
class progress_display {
public:
    // A report on the same terminal would break into a redrawn line: then plain lines are shown.
    progress_display(bool quiet, std::optional<std::uint64_t> total, int report_fd);

    std::chrono::milliseconds every() const;
    bool shown() const { return !quiet_; }
    void show(const batch_counts& counts, double seconds, const std::string& stage) const;
    void summary(const batch_counts& counts, double seconds, const std::string& ending) const;
    // A line between the progress, such as a stage's end: "plinket-batch: " and `text`.
    void note(const std::string& text) const;
    // The summary's JSON, as the last line on a terminal.
    void summary_json_line(const std::string& json) const;

private:
    bool quiet_;
    bool on_terminal_;  // standard error is a terminal
    bool terminal_;     // and the progress may be redrawn on it
    std::optional<std::uint64_t> total_;
};

}  // namespace plinket
