// plinket-batch's rules without a socket: a row's next step after each outcome (the retry rule and
// the plan rule), the stages' admission of devices and their verdicts, and the run's tallies.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "batch/row_steps.h"
#include "batch/run_tally.h"
#include "batch/stage_gate.h"
#include "blob/subdoc_blob.h"

namespace {

using namespace std::chrono_literals;
using plinket::admission;
using plinket::row_result;
using plinket::row_state;
using plinket::server_copy;
using plinket::stage_verdict;
using plinket::step_kind;

// The names and path passed to the encoder are fixed, so two blobs made here can differ only
// through their JSON text. The tests for an unchanged and a changed document rest on that.
plinket::encoded_blob blob_of(const std::string& json) {
    const std::span<const unsigned char> text(reinterpret_cast<const unsigned char*>(json.data()), json.size());
    return plinket::encode_subdoc_blob("lan", "Device.X", plinket::json_input{text}, "doc.json");
}

// Copies by pointer and length, so a zero byte inside the blob does not cut the string short. The
// result stands in for the body of a GET answer.
std::string bytes_of(const plinket::encoded_blob& b) {
    return {reinterpret_cast<const char*>(b.bytes().data()), b.bytes().size()};
}

// The row always carries the blob of {"a": 1}, so a case's server body counts as unchanged or
// changed against that document. The attempt count lives in the row's report, not in the row
// itself.
plinket::batch_row row_in(row_state state, unsigned attempts, bool resent = false) {
    plinket::batch_row row;
    row.prepared.blob.emplace(blob_of(R"({"a": 1})"));
    row.state = state;
    row.resent = resent;
    row.report().attempts = attempts;
    return row;
}

// One line of the table: the row's state and policy, the outcome fed to next_step, and the step
// expected. Which expectations are compared depends on kind: result and error for an end or a
// wait, counts for a send or an ask, pause_all and delay for a wait. The kind, plan and
// get_refused are compared in every case.
struct step_case {
    std::string what;
    row_state state;  // sending or asking
    unsigned attempts;
    plinket::row_policy policy;
    plinket::post_outcome outcome;
    step_kind kind;
    // A wait is compared too, and the table expects failed there. For a send or end_unsent the
    // value only fills the place and is not looked at.
    row_result result;             // for an end
    std::optional<std::string> error;
    std::optional<server_copy> plan;
    // Left empty when the wait is not fixed by a Retry-After; the test then checks only that it
    // stays within 30 seconds.
    std::optional<std::chrono::milliseconds> delay{};  // for a wait whose delay is known
    bool counts = true, pause_all = false, get_refused = false;
};

// An outcome in which the server did answer: the error text stays at its default, and the status
// alone tells a delivery from a refusal or a missing document.
plinket::post_outcome answer(unsigned status, std::string retry_after = "", std::string body = "") {
    return plinket::post_outcome{.status = status, .retry_after = std::move(retry_after), .body = std::move(body)};
}

// An outcome without any HTTP answer: the status stays at its default and the error is set.
// on_reused picks out the one failure that may be sent again at once without counting as an
// attempt.
plinket::post_outcome no_answer(bool on_reused = false) {
    return plinket::post_outcome{.error = "cannot post to localhost:9007: connection refused", .on_reused_connection = on_reused};
}

// The attempts given to a row include the one whose outcome is being judged. With the default
// policy attempts 1 and 3 that get a 503 lead to a wait, and attempt 4 ends the row: one first try
// and three retries.
TEST(RowSteps, EachOutcomeLeadsToOneNextStep) {
    // same is encoded apart from the row's own blob but from the same JSON, so the unchanged case
    // also needs the encoder to give equal bytes for equal input.
    const std::string same = bytes_of(blob_of(R"({"a": 1})")), other = bytes_of(blob_of(R"({"a": 2})"));
    const plinket::row_policy post{}, winding{.winding_down = true}, skip{.skip_unchanged = true}, plan{.plan = true};
    // Errors are compared as whole strings, so the two spaces before the number matter.
    const std::string failed_503 = "Request failed with http response -  503";
    // A Retry-After is read as seconds: "7" on a 503 gives 7000ms for that row alone, while "2" on
    // a 429 gives 2000ms and also sets pause_all. Rows asking before a delivery stand at 0
    // attempts, because that question is not an attempt; under a plan the question is the attempt,
    // so those rows start at 1.
    const std::vector<step_case> cases = {
        {"200 delivers", row_state::sending, 1, post, answer(200), step_kind::end, row_result::delivered, std::nullopt, {}},
        {"201 is final", row_state::sending, 1, post, answer(201), step_kind::end, row_result::failed,
         "Request failed with http response -  201", {}},
        {"503 is tried again", row_state::sending, 1, post, answer(503), step_kind::wait, row_result::failed, failed_503, {}},
        {"Retry-After sets the wait", row_state::sending, 1, post, answer(503, "7"), step_kind::wait, row_result::failed,
         failed_503, {}, 7000ms},
        {"a 429 holds every connection back", row_state::sending, 1, post, answer(429, "2"), step_kind::wait,
         row_result::failed, "Request failed with http response -  429", {}, 2000ms, true, true},
        {"the last of --retries 3", row_state::sending, 3, post, answer(503), step_kind::wait, row_result::failed, failed_503, {}},
        {"past --retries it ends", row_state::sending, 4, post, answer(503), step_kind::end, row_result::failed, failed_503, {}},
        {"no answer is tried again", row_state::sending, 1, post, no_answer(), step_kind::wait, row_result::failed,
         "cannot post to localhost:9007: connection refused", {}},
        {"winding down, no new attempt", row_state::sending, 1, winding, answer(503), step_kind::end, row_result::failed,
         failed_503, {}},
        {"a kept-alive connection closed under it: again at once", row_state::sending, 1, post, no_answer(true),
         step_kind::send, row_result::failed, std::nullopt, {}, {}, false},
        {"... but only once", row_state::sending, 1, post, no_answer(true), step_kind::wait, row_result::failed,
         "cannot post to localhost:9007: connection refused", {}},
        // Asked before a delivery.
        {"new: sent", row_state::asking, 0, skip, answer(404), step_kind::send, row_result::failed, std::nullopt, server_copy::none},
        {"unchanged: not sent", row_state::asking, 0, skip, answer(200, "", same), step_kind::end, row_result::skipped,
         "not sent: the server holds this blob already", server_copy::same},
        {"changed: sent", row_state::asking, 0, skip, answer(200, "", other), step_kind::send, row_result::failed,
         std::nullopt, server_copy::different},
        {"no GET: sent, said", row_state::asking, 0, skip, answer(405), step_kind::send, row_result::failed, std::nullopt,
         server_copy::unknown, {}, true, false, true},
        {"a question that fails: sent anyway", row_state::asking, 0, skip, answer(500), step_kind::send, row_result::failed,
         std::nullopt, server_copy::unknown},
        {"winding down after the question", row_state::asking, 0, {.skip_unchanged = true, .winding_down = true},
         answer(404), step_kind::end_unsent, row_result::failed, std::nullopt, server_copy::none},
        // --plan.
        {"plan: new", row_state::asking, 1, plan, answer(404), step_kind::end, row_result::skipped, "not sent: --plan",
         server_copy::none},
        {"plan: changed", row_state::asking, 1, plan, answer(200, "", other), step_kind::end, row_result::skipped,
         "not sent: --plan", server_copy::different},
        {"plan: no GET", row_state::asking, 1, plan, answer(501), step_kind::end, row_result::skipped, "not sent: --plan",
         server_copy::unknown, {}, true, false, true},
        {"plan: a 500 is asked again", row_state::asking, 1, plan, answer(500), step_kind::wait, row_result::failed,
         "Request failed with http response -  500", server_copy::unknown},
        {"plan: past --retries it fails", row_state::asking, 4, plan, answer(500), step_kind::end, row_result::failed,
         "Request failed with http response -  500", server_copy::unknown},
    };
    // A constant seed makes every run draw the same numbers, so a failure can be repeated. The
    // cases share the generator, but none expects an exact random delay, so adding or moving a
    // case is harmless to the others.
    std::mt19937_64 random(1);
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is marked as already resent by matching the case's name, so this text must stay
        // equal to the one in the table. Without the mark that case would be the same as the one
        // before it and would expect a different step.
        const plinket::batch_row row = row_in(c.state, c.attempts, c.what == "... but only once");
        const plinket::row_step s = plinket::next_step(row, c.outcome, c.policy, random);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.get_refused, c.get_refused);
        EXPECT_EQ(s.plan, c.plan);
        // Whether a step counts as an attempt has meaning only when it makes a request.
        if (c.kind == step_kind::send || c.kind == step_kind::ask) { EXPECT_EQ(s.counts, c.counts); }
        if (c.kind == step_kind::wait) {
            EXPECT_EQ(s.pause_all, c.pause_all);
            if (c.delay) {
                EXPECT_EQ(s.delay, *c.delay);
            } else {
                EXPECT_LE(s.delay, 30'000ms);
            }
        }
        // The step is applied to a fresh report, so whatever is found there came from this step
        // and not from the row's earlier history.
        plinket::report_line report;
        plinket::apply_step(report, s);
        if (c.kind == step_kind::end || c.kind == step_kind::wait) {
            EXPECT_EQ(report.result, c.result);
            EXPECT_EQ(report.error, c.error);
        }
        // The status of a question asked before a delivery is not compared, since the row's
        // outcome is that of its later POST. Under a plan the question is the whole exchange, so
        // its status must reach the report.
        if (c.state == row_state::sending || c.policy.plan) { EXPECT_EQ(report.status, c.outcome.status); }
        if (c.plan == server_copy::different) { EXPECT_FALSE(report.differences.empty()); }
    }
}

// Covers the step chosen before any outcome exists. The answer depends on the policy and on
// whether the row's report already holds a plan, which shows that the question has been put.
TEST(RowSteps, TheFirstRequestFollowsThePolicy) {
    struct case_t {
        std::string what;
        plinket::row_policy policy;
        std::optional<server_copy> asked;  // the row's plan so far
        step_kind kind;
        bool counts;
        std::optional<server_copy> plan;
    };
    const std::vector<case_t> cases = {
        {"a delivery", {}, {}, step_kind::send, true, {}},
        {"asked first, which is no attempt", {.skip_unchanged = true}, {}, step_kind::ask, false, {}},
        {"asked already", {.skip_unchanged = true}, server_copy::none, step_kind::send, true, {}},
        {"no GET served: sent, its plan unknown", {.skip_unchanged = true, .get_served = false}, {}, step_kind::send, true,
         server_copy::unknown},
        {"a plan asks, which is its attempt", {.plan = true}, {}, step_kind::ask, true, {}},
        {"a plan without GET ends", {.plan = true, .get_served = false}, {}, step_kind::end, true, server_copy::unknown},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        plinket::batch_row row = row_in(row_state::ready, 0);
        // An empty plan makes a skip_unchanged row ask first; server_copy::none, left by an
        // earlier answer, makes it send. Without this a row would ask again each time it came
        // round.
        row.report().plan = c.asked;
        const plinket::row_step s = plinket::first_step(row, c.policy);
        EXPECT_EQ(s.kind, c.kind);
        if (c.kind != step_kind::end) { EXPECT_EQ(s.counts, c.counts); }
        // The step carries a plan only when it has something new to record: for the row asked
        // already it is empty, though the report holds none.
        EXPECT_EQ(s.plan, c.plan);
    }
}

// The failed share is measured against the stage's rows and may equal the limit: 1 of 4 is 25
// percent, which passes at 25 and fails at 24. Held rows count as accounted for, so 2 delivered
// and 2 held of 4 pass, while 2 delivered of 3 leave one row open and fail.
TEST(StageGate, AStageIsJudgedByItsOwnRows) {
    struct case_t {
        plinket::stage_tally tally;
        // Empty means that no limit was given, and then a single failed row fails the stage.
        std::optional<unsigned> abort_percent;
        stage_verdict verdict;
    };
    const std::vector<case_t> cases = {
        {{.rows = 1, .delivered = 1}, {}, stage_verdict::passed},
        {{.rows = 1, .failed = 1}, {}, stage_verdict::failed},
        {{.rows = 1, .failed = 1}, 50, stage_verdict::failed},  // a canary that failed, whatever --abort-min
        {{.rows = 1, .failed = 1}, 99, stage_verdict::failed},
        {{.rows = 1, .failed = 1}, 100, stage_verdict::passed},
        {{.rows = 4, .delivered = 3, .failed = 1}, 25, stage_verdict::passed},  // exactly the share
        {{.rows = 4, .delivered = 3, .failed = 1}, 24, stage_verdict::failed},
        {{.rows = 4, .delivered = 3, .failed = 1}, {}, stage_verdict::failed},
        {{.rows = 4, .delivered = 2, .held = 2}, {}, stage_verdict::passed},
        {{.rows = 3, .delivered = 2}, {}, stage_verdict::failed},  // a row not ended
        {{}, {}, stage_verdict::passed},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tally.rows << " rows, " << c.tally.failed << " failed, abort "
                                        << (c.abort_percent ? std::to_string(*c.abort_percent) : "none"));
        EXPECT_EQ(plinket::judge_stage(c.tally, c.abort_percent), c.verdict);
    }
}

// A gate of stages ending at `ends` devices, and the devices' rows as a read-through counted them.
plinket::stage_gate gate_of(std::vector<std::uint64_t> ends, const std::vector<std::pair<std::string, int>>& devices) {
    plinket::stage_gate g;
    // The ends are running totals, not sizes: {1, 2, every_device} gives a second stage that adds
    // one device to the first.
    for (const std::uint64_t end : ends) g.stages.push_back({std::to_string(end), end});
    // The row totals must be set before the first admit, because the choice between hold and later
    // depends on whether a device still has rows to come.
    for (const auto& [mac, rows] : devices) plinket::device_of(g, mac).rows = static_cast<std::uint64_t>(rows);
    return g;
}

// A place in a stage belongs to a device, not to a row. Once row_sent has been called for a device
// its place is filled for good, so others are put off while its own remaining rows are still
// taken.
TEST(StageGate, AStageTakesItsNumberOfDevicesWithAllTheirRows) {
    plinket::stage_gate g = gate_of({1, plinket::every_device}, {{"a", 2}, {"b", 1}});
    ASSERT_EQ(plinket::admit(g, plinket::device_of(g, "a")), admission::take);
    plinket::row_taken(g, plinket::device_of(g, "a"));
    plinket::row_sent(g, plinket::device_of(g, "a"));
    EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "b")), admission::later) << "the stage has its one device";
    EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "a")), admission::take) << "the device's other row";
    plinket::row_taken(g, plinket::device_of(g, "a"));
    // Device b was put off, yet no further pass is due: the stage already has the one device it
    // wanted.
    EXPECT_FALSE(plinket::stage_wants_another_pass(g));
    plinket::next_stage(g);
    EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "a")), admission::later) << "its stage is over";
    EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "b")), admission::take);
}

// Under --skip-unchanged a device the server held fills no stage: the next device takes its place,
// waited for when the held one has all its rows taken, or in another pass when it had rows further on.
TEST(StageGate, ADeviceThatSentNothingFillsNoStage) {
    {
        plinket::stage_gate g = gate_of({1, plinket::every_device}, {{"held", 1}, {"changed", 1}});
        ASSERT_EQ(plinket::admit(g, plinket::device_of(g, "held")), admission::take);
        plinket::row_taken(g, plinket::device_of(g, "held"));
        // The only row of the device in the stage is taken but not ended, and its outcome may free
        // the place. Hence hold, a short wait, and not later.
        EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "changed")), admission::hold);
        // No row_sent came before this end, which is what frees the place.
        plinket::row_ended(g, plinket::device_of(g, "held"), true);  // the server held it
        EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "changed")), admission::take);
        plinket::row_taken(g, plinket::device_of(g, "changed"));
        plinket::row_sent(g, plinket::device_of(g, "changed"));
        plinket::row_ended(g, plinket::device_of(g, "changed"), true);
        EXPECT_FALSE(plinket::stage_wants_another_pass(g));
    }
    {
        plinket::stage_gate g = gate_of({1, plinket::every_device}, {{"held", 2}, {"changed", 1}});
        ASSERT_EQ(plinket::admit(g, plinket::device_of(g, "held")), admission::take);
        plinket::row_taken(g, plinket::device_of(g, "held"));
        // One of the two rows is still ahead in the input. Reading must go on to reach it, so the
        // newcomer is put off and not held.
        EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "changed")), admission::later) << "waiting for a device with rows further on waits for ever";
        ASSERT_EQ(plinket::admit(g, plinket::device_of(g, "held")), admission::take);
        plinket::row_taken(g, plinket::device_of(g, "held"));
        plinket::row_ended(g, plinket::device_of(g, "held"), true);
        plinket::row_ended(g, plinket::device_of(g, "held"), true);
        // Both rows ended with nothing sent, so the stage has no device, and one was put off that
        // could fill it.
        ASSERT_TRUE(plinket::stage_wants_another_pass(g));
        // The test does the caller's part here: it moves to the next pass and clears the note that
        // devices were left, so that the new pass starts with its own.
        ++g.pass;
        g.left_devices = false;
        EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "held")), admission::later) << "done in the pass before";
        EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "changed")), admission::take);
    }
}

// The current stage is counted from zero, so 1 is the second stage, whose running total of 2 is
// already met by a and b. A carried device is admitted without taking a new place.
TEST(StageGate, DevicesSentToInAnEarlierRunKeepTheirPlace) {
    plinket::stage_gate g = gate_of({1, 2, plinket::every_device}, {{"a", 1}, {"b", 1}, {"c", 1}});
    plinket::carry_devices(g, {"a", "b"}, 1);
    EXPECT_EQ(g.current, 1u);
    EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "a")), admission::take) << "its rows not yet delivered go again";
    EXPECT_EQ(plinket::admit(g, plinket::device_of(g, "c")), admission::later) << "the second stage's two devices are there";
}

// Six rows, one of each kind, are counted into two stages; the last argument of count_row is the
// stage's index, and nullopt stands for a row that reached no stage.
TEST(RunTally, EachRowCountsOnceWhereItBelongs) {
    plinket::run_tally t;
    auto line = [](row_result result, unsigned attempts) {
        plinket::report_line r;
        r.result = result;
        r.attempts = attempts;
        return r;
    };
    plinket::report_line held = line(row_result::skipped, 0);
    // The plan is what sets this skipped row apart from one that was not started: it counts as
    // held and is missing from not_delivered.
    held.plan = server_copy::same;
    plinket::report_line before = line(row_result::skipped, 0);
    before.delivered_before = true;
    plinket::count_row(t, line(row_result::delivered, 1), 0);
    plinket::count_row(t, line(row_result::failed, 2), 0);
    plinket::count_row(t, line(row_result::refused, 0), 0);
    plinket::count_row(t, held, 1);
    plinket::count_row(t, before, 1);
    plinket::count_row(t, line(row_result::skipped, 0), std::nullopt);  // not started
    EXPECT_EQ(t.counts.done(), 6u);
    // The delivered, failed and refused rows; the three skipped ones are left out. A refused row
    // counts as failed here, which gives 2.
    EXPECT_EQ(t.ended.ended, 3u);
    EXPECT_EQ(t.ended.failed, 2u);
    EXPECT_EQ(t.not_delivered, 3u) << "failed, refused, not started";
    // Times are kept for the two rows that made attempts. The refused row made none, so it adds no
    // time although it counts as ended.
    EXPECT_EQ(t.ms.size(), 2u);
    // An ASSERT, since the lines below index both stages and would read past the end if one were
    // absent.
    ASSERT_EQ(t.stages.size(), 2u);
    EXPECT_EQ(t.stages[0].rows, 3u);
    EXPECT_EQ(t.stages[0].failed, 2u);
    EXPECT_EQ(t.stages[1].rows, 1u) << "a row an earlier report shows delivered counts in no stage";
    EXPECT_EQ(t.stages[1].held, 1u);
}

}  // namespace
