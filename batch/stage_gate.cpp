// Stages counted in devices sent to, each device's rows in one stage.
#include "batch/stage_gate.h"

namespace plinket {
namespace {

// Devices that may still be taken in the stage under way.
std::uint64_t room(const stage_gate& g) {
    if (g.stages.empty()) return every_device;
    const std::uint64_t bound = g.stages[g.current].end;
    const std::uint64_t used = g.sent_devices + g.unsent_open;
    return bound > used ? bound - used : 0;
}

bool rows_to_come(const device_record& d) { return d.rows > 0 && d.taken < d.rows; }

// Taken in the pass under way, and not yet sent to: it holds room in the stage.
bool holds_room(const stage_gate& g, const device_record& d) {
    return !d.sent && d.stage == g.current && d.taken_in_pass == g.pass;
}

}  // namespace

const char* verdict_name(stage_verdict verdict) {
    switch (verdict) {
        case stage_verdict::passed: return "passed";
        case stage_verdict::failed: return "failed";
        case stage_verdict::unfinished: return "unfinished";
        case stage_verdict::not_started: return "not started";
    }
    return "unfinished";
}

stage_verdict judge_stage(const stage_tally& t, std::optional<unsigned> abort_percent) {
    if (abort_percent) return t.failed * 100 > std::uint64_t{*abort_percent} * t.ended() ? stage_verdict::failed : stage_verdict::passed;
    return t.failed == 0 && t.delivered + t.held == t.rows ? stage_verdict::passed : stage_verdict::failed;
}

device_record& device_of(stage_gate& gate, const std::string& mac, std::uint32_t line) {
    const auto [at, added] = gate.devices.try_emplace(mac);
    if (added) at->second.order = line;
    return at->second;
}

admission admit(stage_gate& g, device_record& d) {
    if (d.stage) return *d.stage == g.current && d.taken_in_pass == g.pass ? admission::take : admission::later;
    if (d.left_in_pass == g.pass) return admission::later;
    if (room(g) > 0) {
        d.stage = static_cast<std::uint32_t>(g.current);
        d.taken_in_pass = g.pass;
        ++g.unsent_open;
        if (rows_to_come(d)) ++g.unsent_incomplete;
        return admission::take;
    }
    // No room now. Devices under way that send nothing leave room when they end: worth waiting
    // for when each has all its rows taken, since waiting for one that has rows further on would
    // wait for ever.
    if (g.unsent_open > 0 && g.unsent_incomplete == 0) return admission::hold;
    d.left_in_pass = g.pass;
    g.left_devices = true;
    return admission::later;
}

void row_taken(stage_gate& g, device_record& d) {
    ++d.taken;
    ++d.open;
    if (holds_room(g, d) && d.rows > 0 && d.taken == d.rows) --g.unsent_incomplete;
}

void row_sent(stage_gate& g, device_record& d) {
    if (!holds_room(g, d)) return;
    d.sent = true;
    ++g.sent_devices;
    --g.unsent_open;
    if (rows_to_come(d)) --g.unsent_incomplete;
}

void row_ended(stage_gate& g, device_record& d, bool delivered) {
    --d.open;
    ++(delivered ? d.delivered : d.missed);
    // Every row ended and none sent: the device fills no stage, and is done.
    if (holds_room(g, d) && d.open == 0 && d.rows > 0 && d.taken == d.rows) {
        --g.unsent_open;
        d.taken_in_pass = 0;  // done: no later pass takes it again
    }
}

bool stage_wants_another_pass(const stage_gate& g) { return g.left_devices && room(g) > 0; }

void next_stage(stage_gate& g) {
    ++g.current;
    ++g.pass;
    g.left_devices = false;
    g.unsent_open = g.unsent_incomplete = 0;
}

void carry_devices(stage_gate& g, const std::vector<std::string>& macs, std::size_t first) {
    g.current = first;
    for (const std::string& mac : macs) {
        device_record& d = device_of(g, mac);
        if (d.stage) continue;
        d.stage = static_cast<std::uint32_t>(first);
        d.taken_in_pass = g.pass;
        d.sent = true;
        ++g.sent_devices;
    }
}

}  // namespace plinket
