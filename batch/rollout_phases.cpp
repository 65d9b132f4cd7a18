// The stages of a rollout, from the command line to the devices each one reaches.
#include "batch/rollout_phases.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "common/failure.h"

namespace plinket {
namespace {

// Turns the text of the stage options into stages, each with the running count of devices reached
// by its end. parse_phases checks what can be judged without the manifest's size; resolve_phases
// then turns shares into counts once the total is known or known to be missing. Numbers go through
// one strict reader that refuses empty text, signs, trailing characters and overflow.
bool whole(std::string_view digits, std::uint64_t& n) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size();
}

}  // namespace

std::vector<phase_step> parse_phases(const std::string& text) {
    std::vector<phase_step> steps;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        phase_step step{0, item.ends_with('%'), std::string(item)};
        const std::string_view digits = step.percent ? item.substr(0, item.size() - 1) : item;
        if (!whole(digits, step.value) || step.value == 0 || (step.percent && step.value > 100))
            throw failure("--phases: expects a list of row counts and percentages (such as 1,5%,25%,100%), not \"" +
                          std::string(item) + "\" in \"" + text + "\"");
        // Only neighbours of the same kind can be compared before the total is known, so
        // "10,5%,100%" passes here. Equal steps pass too.
        if (!steps.empty() && steps.back().percent == step.percent && step.value < steps.back().value)
            throw failure("--phases: " + step.text + " comes after " + steps.back().text + ", which reaches further");
        steps.push_back(step);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!steps.back().percent || steps.back().value != 100)
        throw failure("--phases: the last phase must be 100%, so that every row has one");
    return steps;
}

std::chrono::milliseconds parse_duration(const std::string& option, const std::string& text) {
    std::string_view digits = text;
    std::uint64_t unit = 1000;
    // "ms" must be tried before "s": "500ms" also ends in "s", which would leave "500m", not a
    // number.
    for (const auto& [suffix, ms] : {std::pair{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}}) {
        if (digits.ends_with(suffix)) {
            digits.remove_suffix(std::string_view(suffix).size());
            unit = static_cast<std::uint64_t>(ms);
            break;
        }
    }
    std::uint64_t n = 0;
    // Dividing the limit instead of multiplying n keeps a huge n from overflowing: with "h" the
    // limit is 168, so "169h" is refused.
    if (!whole(digits, n) || n > 7ull * 24 * 3'600'000 / unit)
        throw failure(option + ": expects a duration such as 500ms, 30s, 10m or 1h (at most a week), not \"" + text + "\"");
    return std::chrono::milliseconds(n * unit);
}

std::vector<rollout_phase> resolve_phases(const std::vector<phase_step>& steps, std::uint64_t canary,
                                          std::optional<std::uint64_t> total) {
    // A canary count takes precedence, and the steps are then not looked at.
    if (canary > 0) return {{"canary", canary}, {"rest", every_device}};
    std::vector<rollout_phase> phases;
    std::uint64_t reached = 0;
    for (const phase_step& step : steps) {
        std::uint64_t end = step.value;
        // Needs no total, so a list of counts ending in 100% also works from a pipe.
        if (step.percent && step.value == 100) {
            end = every_device;
        } else if (step.percent) {
            if (!total)
                throw failure("--phases: " + step.text +
                              " is a share of the manifest's rows, which can't be counted when it is read from a pipe");
            // Rounds up: 5% of 30 rows is (150 + 99) / 100 = 2.
            end = (*total * step.value + 99) / 100;
        }
        // With 100 rows, "10,5%,100%" gives the ends 10, 10 and every_device: the second stage
        // adds no device, and ends never go down.
        reached = std::max(reached, end);  // a count and a share may meet in either order
        phases.push_back({step.text, reached});
    }
    return phases;
}

}  // namespace plinket
