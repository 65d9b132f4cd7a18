// The run's summary as JSON. Its only text is fixed names, so nothing needs escaping.
#include "batch/run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plinket {
namespace {

// Fixed notation, so no exponent is written: 1.5 becomes 1.500000. snprintf keeps within the
// buffer whatever the size of the number.
std::string number_text(double n) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", n);
    return text;
}

// Adds the quotes and nothing else, so a text holding a quote or a backslash would break the JSON.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

const char* run_end_name(run_end end) {
    switch (end) {
        case run_end::done: return "done";
        case run_end::max_failures: return "max-failures";
        case run_end::abort_if_failed: return "abort-if-failed";
        case run_end::canary: return "canary";
        case run_end::phase: return "phase";
        case run_end::drained: return "drained";
        case run_end::stopped: return "stopped";
        case run_end::error: return "error";
    }
    return "done";
}

// Nearest rank: the result is one of the values, never a mean of two. The values must be in
// ascending order. For five values, p = 50 gives ceil(2.5) = 3, the third, and p = 99 gives
// ceil(4.95) = 5, the last.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, unsigned p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(double(p) / 100.0 * double(sorted.size())));
    // The lower bound of 1 is for p = 0, whose rank of 0 would otherwise index before the first
    // value; the upper one holds for p above 100.
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Takes the summary by value, so that sorting the times below leaves the caller's order alone.
std::string summary_json(run_summary s) {
    const batch_counts& c = s.counts;
    std::string j = "{\"rows\":" + std::to_string(c.done()) + ",\"results\":{\"delivered\":" + std::to_string(c.delivered) +
                    ",\"failed\":" + std::to_string(c.failed) + ",\"refused\":" + std::to_string(c.refused) +
                    ",\"skipped\":" + std::to_string(c.skipped) + "},\"statuses\":{";
    // JSON keys must be strings, so each status number is quoted; all but the first bring their
    // comma along. No statuses give {}.
    for (auto it = s.statuses.begin(); it != s.statuses.end(); ++it)
        j += (it == s.statuses.begin() ? "\"" : ",\"") + std::to_string(it->first) + "\":" + std::to_string(it->second);
    j += "},\"ms\":";
    // percentile() and the maximum, read from the back, both rely on this order.
    std::sort(s.ms.begin(), s.ms.end());
    // With no times at all the whole object is null, rather than percentiles of 0 that would look
    // measured.
    if (s.ms.empty()) {
        j += "null";
    } else {
        j += "{\"p50\":" + std::to_string(percentile(s.ms, 50)) + ",\"p90\":" + std::to_string(percentile(s.ms, 90)) +
             ",\"p99\":" + std::to_string(percentile(s.ms, 99)) + ",\"max\":" + std::to_string(s.ms.back()) + "}";
    }
    // A run of no measurable length reports a rate of 0, as a division by zero would give text
    // that is no JSON number.
    j += ",\"seconds\":" + number_text(s.seconds) + ",\"deliveries_per_second\":" +
         number_text(s.seconds > 0 ? double(c.delivered) / s.seconds : 0.0) + ",\"stages\":[";
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        const run_stage& st = s.stages[i];
        // The std::string makes the first + a concatenation; two bare literals can't be added.
        j += std::string(i ? "," : "") + "{\"name\":" + quoted(st.name) + ",\"rows\":" + std::to_string(st.rows) +
             ",\"delivered\":" + std::to_string(st.delivered) + ",\"outcome\":" + quoted(st.outcome) + "}";
    }
    j += "],\"plans\":";
    if (s.plans) {
        // The indexes stand for the enumerators none, same, different and unknown, and the keys
        // are the words plan_name gives them. Reordering server_copy would put counts under the
        // wrong keys.
        const auto& p = *s.plans;  // in server_copy's order
        j += "{\"new\":" + std::to_string(p[0]) + ",\"unchanged\":" + std::to_string(p[1]) +
             ",\"changed\":" + std::to_string(p[2]) + ",\"unknown\":" + std::to_string(p[3]) + "}";
    } else {
        j += "null";
    }
    // An empty signal is written as null, not as an empty string.
    j += ",\"ended\":" + quoted(run_end_name(s.ended)) +
         ",\"signal\":" + (s.signal.empty() ? std::string("null") : quoted(s.signal)) +
         ",\"exit_status\":" + std::to_string(s.exit_status) + "}\n";
    return j;
}

}  // namespace plinket
