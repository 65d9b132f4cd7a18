// Progress and summary lines.
#include "batch/progress.h"

#include <cmath>
#include <cstdio>

namespace plinket {
namespace {

// Rounds to the nearest whole row, halves up: 7 rows in 2 s give "4/s". With no time elapsed it
// gives "0/s" instead of dividing by zero.
std::string rate_text(std::uint64_t done, double seconds) {
    return std::to_string(seconds > 0 ? static_cast<std::uint64_t>(std::llround(double(done) / seconds)) : 0) + "/s";
}

std::string seconds_text(double s) {
    char text[32];
    // One decimal applies only below 10, so 9.96 prints as "10.0 s" but 12.3 as "12 s".
    std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
    return text;
}

}  // namespace

std::string progress_text(const batch_counts& c, std::optional<std::uint64_t> total, double seconds) {
    const std::uint64_t done = c.done();
    std::string text = "plinket-batch: " + std::to_string(done);
    if (total) text += " of " + std::to_string(*total);
    // Refused rows count as failed here; summary_text lists them apart.
    text += " rows, " + std::to_string(c.delivered) + " delivered, " + std::to_string(c.failed + c.refused) +
            " failed, " + rate_text(done, seconds);
    // The rest is assumed to go at the average pace so far: 200 of 1000 rows in 10 s leave 800 *
    // 10 / 200 = 40 s. A total below done would wrap the unsigned subtraction.
    if (total && done > 0 && seconds > 0 && *total >= done)
        text += ", ETA " + seconds_text(double(*total - done) * seconds / double(done));
    return text;
}

std::string summary_text(const batch_counts& c, double seconds, const std::string& ending) {
    std::string text = "plinket-batch: " + std::to_string(c.done()) + " rows in " + seconds_text(seconds) + " (" +
                       rate_text(c.done(), seconds) + "): " + std::to_string(c.delivered) + " delivered, " +
                       std::to_string(c.failed) + " failed, " + std::to_string(c.refused) + " refused, " +
                       std::to_string(c.skipped) + " skipped";
    if (!ending.empty()) text += "; " + ending;
    return text;
}

}  // namespace plinket
