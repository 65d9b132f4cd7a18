#pragma once
// A row's life: the states it goes through, and the one rule that takes it from what happened to
// its next step. The rule knows no sockets or timers, so that it can be tested as a table.
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "batch/report_line.h"
#include "batch/row_reader.h"
#include "upload/http_connection.h"

namespace plinket {

enum class row_state {
    behind,            // an earlier row of the same device and type has not ended yet
    ready,             // waiting for a connection (and for --rate or a 429's pause)
    asking,            // a GET asks what the server holds
    sending,           // the POST is under way
    waiting_to_retry,  // after a transient failure
    ended,             // reported
};

// One row from the moment it is taken from the reader to its report line, which is made from
// `prepared.report` once, when it ends.
struct batch_row {
    prepared_row prepared;
    row_state state = row_state::ready;
    std::size_t stage = 0;  // the stage of its device
    bool resent = false;    // sent again at once after a kept-alive connection closed under it
    std::chrono::steady_clock::time_point started{};  // the first request's start
    report_line& report() { return prepared.report; }
    const report_line& report() const { return prepared.report; }
};

// What the run asks of every row, as it stands at the moment of the step.
struct row_policy {
    unsigned retries = 3;
    bool plan = false;            // ask what the server holds, and send nothing
    bool skip_unchanged = false;  // ask before each delivery, and send only what the server lacks
    bool get_served = true;       // no GET has been answered 405 or 501
    bool winding_down = false;    // drained or stopped: no new request
};

enum class step_kind {
    send,  // POST the blob
    ask,   // GET what the server holds
    wait,  // try again after `delay`
    end,   // with `result` and `error`
    end_unsent,  // the run winds down: the row ends as not started
};

struct row_step {
    step_kind kind = step_kind::end;
    bool counts = true;  // send, ask: the request is one of the row's attempts
    bool resend = false;  // send, ask: again at once, on a new connection
    std::chrono::milliseconds delay{0};
    bool pause_all = false;  // wait: a 429, which asks every connection to hold back
    row_result result = row_result::failed;
    std::optional<std::string> error;
    // What the outcome tells, for the report.
    std::optional<unsigned> status;
    bool status_told = false;
    std::optional<server_copy> plan;
    std::vector<std::string> differences;
    bool get_refused = false;  // the server answers GET with 405 or 501
};

// The first request of a row that is ready.
row_step first_step(const batch_row& row, const row_policy& policy);

// The step after a request of the row ended with `outcome`; `random` draws the backoff's jitter.
row_step next_step(const batch_row& row, const post_outcome& outcome, const row_policy& policy,
                   std::mt19937_64& random);

// The outcome's news in the row's report: status, plan, differences, and, for an end, its result.
void apply_step(report_line& report, const row_step& step);

}  // namespace plinket
