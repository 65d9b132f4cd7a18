// Progress and summary lines.
#include "batch/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace plinket {
namespace {

// Turns a batch's running counts into text and prints it on standard error. The constructor checks
// once where standard error and the report lead, and the printing calls then follow that choice.
// The text builders keep no state of their own. Rates are rounded averages over the seconds passed
// in, and 0 when no time has passed.
std::uint64_t per_second(std::uint64_t n, double seconds) {
    return seconds > 0 ? static_cast<std::uint64_t>(std::llround(double(n) / seconds)) : 0;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
    return text;
}

}  // namespace

std::string progress_text(const batch_counts& c, std::optional<std::uint64_t> total, double seconds,
                          const std::string& stage) {
    const std::uint64_t done = c.done();
    std::string text = "plinket-batch: " + std::to_string(done);
    if (total) text += " of " + std::to_string(*total);
    text += " rows, " + std::to_string(c.delivered) + " delivered, " + std::to_string(c.failed + c.refused) +
            " failed, " + std::to_string(per_second(done, seconds)) + "/s";
    // The rows left at the average pace so far: 3800 left after 1200 in 0.5 s gives "1.6 s". The
    // subtraction is unsigned and would wrap if the total were below the rows done.
    if (total && done > 0 && seconds > 0 && *total >= done)
        text += ", ETA " + seconds_text(double(*total - done) * seconds / double(done));
    if (!stage.empty()) text += ", " + stage;
    return text;
}

std::string summary_text(const batch_counts& c, double seconds, const std::string& ending) {
    // The rate counts deliveries only, unlike progress_text's: 10 delivered of 100 rows in 2 s is
    // 5/s here, 50/s there.
    std::string text = "plinket-batch: " + std::to_string(c.done()) + " rows in " + seconds_text(seconds) + " (" +
                       std::to_string(per_second(c.delivered, seconds)) + " deliveries/s): " +
                       std::to_string(c.delivered) + " delivered, " + std::to_string(c.failed) + " failed, " +
                       std::to_string(c.refused) + " refused, " + std::to_string(c.skipped) + " skipped";
    if (!ending.empty()) text += "; " + ending;
    return text;
}

// terminal_ reads on_terminal_, so the class must go on declaring on_terminal_ first.
progress_display::progress_display(bool quiet, std::optional<std::uint64_t> total, int report_fd)
    : quiet_(quiet),
      on_terminal_(isatty(STDERR_FILENO) == 1),
      terminal_(on_terminal_ && isatty(report_fd) != 1),
      total_(total) {}

std::chrono::milliseconds progress_display::every() const {
    return terminal_ ? std::chrono::milliseconds(200) : std::chrono::seconds(10);
}

void progress_display::show(const batch_counts& counts, double seconds, const std::string& stage) const {
    if (quiet_) return;
    const std::string text = progress_text(counts, total_, seconds, stage);
    // Without a line break the next text overwrites this one; the erase code clears the tail of a
    // longer one.
    if (terminal_) std::fprintf(stderr, "\r%s\033[K", text.c_str());
    else std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void progress_display::summary(const batch_counts& counts, double seconds, const std::string& ending) const {
    if (quiet_) return;
    std::fprintf(stderr, "%s%s\n", terminal_ ? "\r\033[K" : "", summary_text(counts, seconds, ending).c_str());
    std::fflush(stderr);
}

void progress_display::note(const std::string& text) const {
    if (quiet_) return;
    std::fprintf(stderr, "%splinket-batch: %s\n", terminal_ ? "\r\033[K" : "", text.c_str());
    std::fflush(stderr);
}

void progress_display::summary_json_line(const std::string& json) const {
    // Tests on_terminal_, not terminal_, so the line also appears when the report shares the
    // terminal. No line break is added here.
    if (quiet_ || !on_terminal_) return;
    std::fputs(json.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace plinket
