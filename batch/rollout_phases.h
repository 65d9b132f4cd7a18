#pragma once
// --phases and --canary: the devices to be sent to, in stages that each wait for the one before.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace plinket {

// One item of --phases: a count of devices, or a percentage of the manifest's devices (in the shard).
struct phase_step {
    std::uint64_t value = 0;
    bool percent = false;
    std::string text;  // as given: "5%"
};

// "1,5%,25%,100%": counts from 1 and percentages from 1% to 100%, each reaching at least as far
// as the one before, the last 100%. Throws plinket::failure naming --phases.
std::vector<phase_step> parse_phases(const std::string& text);

// A duration: a whole number with ms, s, m or h (seconds without one). Throws naming `option`.
std::chrono::milliseconds parse_duration(const std::string& option, const std::string& text);

// The end of a last stage: every device that is left.
inline constexpr std::uint64_t every_device = std::numeric_limits<std::uint64_t>::max();

// A stage as the run goes through it: the devices sent to by its end, counted from the first stage.
struct rollout_phase {
    std::string name;
    std::uint64_t end = every_device;
};

// The stages of --phases, or of --canary N (N devices, then the rest); none when neither was given.
// A percentage is of `total`, rounded up; without a total (a manifest read from a pipe) only 100%
// can be had, and anything else throws plinket::failure.
std::vector<rollout_phase> resolve_phases(const std::vector<phase_step>& steps, std::uint64_t canary,
                                          std::optional<std::uint64_t> total);

}  // namespace plinket
