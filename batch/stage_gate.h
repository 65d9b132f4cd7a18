#pragma once
// The stages of a rollout, by devices: which device's rows go in the stage under way, which wait
// for a later one, and how a stage went. A device is a MAC as the manifest writes it; all of its
// rows go in one stage. A stage is full once it has sent to its number of devices, counted from
// the first stage: a device none of whose rows was sent (the server held them all, or an earlier
// report shows them delivered) fills none, so that every stage is a real delivery.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch/rollout_phases.h"

namespace plinket {

enum class stage_verdict { passed, failed, unfinished, not_started };
const char* verdict_name(stage_verdict verdict);  // "passed", "failed", "unfinished", "not started"

// What became of the rows of a stage's devices (rows that an earlier report shows delivered count in none).
struct stage_tally {
    std::uint64_t rows = 0, delivered = 0, held = 0, failed = 0;  // failed: failed or refused
    std::uint64_t ended() const { return delivered + held + failed; }
};

// With --abort-if-failed P, a stage passes unless more than P% of its ended rows failed; without
// it, only when every one of its rows was delivered or held by the server already.
stage_verdict judge_stage(const stage_tally& tally, std::optional<unsigned> abort_percent);

struct device_record {
    // Counts of rows and passes fit in 32 bits; a fleet's table of devices stays small.
    std::uint32_t rows = 0;             // in the manifest (the shard), where it was read through first
    std::uint32_t taken = 0, open = 0;  // in the pass under way: taken, and not ended
    std::uint32_t delivered = 0, missed = 0;  // rows ended delivered (or held, or delivered before), and not
    std::uint32_t order = 0;            // the manifest line of its first row, for the summary's order
    std::uint32_t taken_in_pass = 0;    // the pass its rows go in
    std::uint32_t left_in_pass = 0;     // a pass that left it for a later one
    std::optional<std::uint32_t> stage;
    bool sent = false;                  // a row of it was sent (or refused): it fills its stage
};

enum class admission {
    take,   // its rows go in the stage under way
    later,  // not in this pass
    hold,   // wait: a device under way may yet leave room for it
};

struct stage_gate {
    std::vector<rollout_phase> stages;  // none: one stage without a bound
    std::size_t current = 0;
    std::uint32_t pass = 1;             // each pass reads the manifest from its start
    bool left_devices = false;          // this pass left a device for later while the stage had no room
    std::uint64_t sent_devices = 0;     // in every stage so far
    std::uint64_t unsent_open = 0;      // taken in this stage, none of their rows sent yet, not ended
    std::uint64_t unsent_incomplete = 0;  // of those, devices with rows still to be read in this pass
    std::unordered_map<std::string, device_record> devices;
};

// The device's record, made when it is first met, at the manifest line `line`.
device_record& device_of(stage_gate& gate, const std::string& mac, std::uint32_t line = 0);

// A row of `device` was read in the pass under way.
admission admit(stage_gate& gate, device_record& device);
// A row of the device taken in the stage, one sent (or refused), one ended.
void row_taken(stage_gate& gate, device_record& device);
void row_sent(stage_gate& gate, device_record& device);
void row_ended(stage_gate& gate, device_record& device, bool delivered);

// Whether a pass that has ended leaves the stage room for devices it left for later: then the
// stage reads the manifest again.
bool stage_wants_another_pass(const stage_gate& gate);
// The next stage begins (its first pass).
void next_stage(stage_gate& gate);

// Devices an earlier report shows sent to in a stage: theirs, carried on in `first`, the stage the
// run starts at.
void carry_devices(stage_gate& gate, const std::vector<std::string>& macs, std::size_t first);

}  // namespace plinket
