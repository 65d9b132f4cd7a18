// The rule of a row's life: the retry rule and the plan rule, each written once.
#include "batch/row_steps.h"

#include <span>
#include <string_view>

#include "batch/retry_policy.h"
#include "blob/document_diff.h"
#include "upload/result_line.h"

namespace plinket {
namespace {

constexpr std::size_t differences_told = 5;  // places where a changed document differs, per row

row_step request(step_kind kind, bool counts) {
    row_step s;
    s.kind = kind;
    s.counts = counts;
    return s;
}

row_step ending(row_result result, std::optional<std::string> error) {
    row_step s;
    s.result = result;
    s.error = std::move(error);
    return s;
}

// A failed request: tried again after a while when it may pass, else the row's end.
row_step failed(const batch_row& row, const post_outcome& outcome, const row_policy& policy, std::mt19937_64& random,
                row_step s) {
    s.kind = step_kind::end;
    s.result = row_result::failed;
    s.error = outcome.status ? result_line(*outcome.status) : outcome.error;
    if (policy.winding_down || !is_transient(outcome.status) || row.report().attempts > policy.retries) return s;
    std::optional<std::chrono::milliseconds> delay;
    if (outcome.status && !outcome.retry_after.empty())
        delay = retry_after_delay(outcome.retry_after, std::chrono::system_clock::now());
    s.kind = step_kind::wait;
    s.delay = delay ? *delay : backoff_delay(row.report().attempts, random);
    s.pause_all = outcome.status == 429u;  // the host asked every client to slow down
    return s;
}

// What the server holds, from its answer to the GET, against the row's blob; none when it gave
// no such answer.
std::optional<server_copy> server_copy_of(const batch_row& row, const post_outcome& outcome, row_step& s) {
    const unsigned status = outcome.status.value_or(0);
    if (status == 404) return server_copy::none;
    if (status == 405 || status == 501) {
        s.get_refused = true;
        return server_copy::unknown;
    }
    if (status != 200) return std::nullopt;
    if (outcome.body_cut) {
        s.differences.emplace_back();  // larger than the blob by far: the whole document
        return server_copy::different;
    }
    const std::span<const std::byte> blob = row.prepared.blob->bytes();
    const std::string_view ours(reinterpret_cast<const char*>(blob.data()), blob.size());
    blob_comparison compared = compare_blobs(ours, outcome.body, differences_told);
    if (compared.same) return server_copy::same;
    s.differences = std::move(compared.differences);  // none when only the envelope differs
    return server_copy::different;
}

}  // namespace

row_step first_step(const batch_row& row, const row_policy& policy) {
    if (policy.plan) {
        if (policy.get_served) return request(step_kind::ask, true);
        row_step s = ending(row_result::skipped, "not sent: --plan");
        s.plan = server_copy::unknown;
        return s;
    }
    if (policy.skip_unchanged && !row.report().plan) {
        if (policy.get_served) return request(step_kind::ask, false);  // the check is no attempt of its own
        row_step s = request(step_kind::send, true);
        s.plan = server_copy::unknown;
        return s;
    }
    return request(step_kind::send, true);
}

row_step next_step(const batch_row& row, const post_outcome& outcome, const row_policy& policy,
                   std::mt19937_64& random) {
    const bool asking = row.state == row_state::asking;
    // A kept-alive connection the server closed just as the request went out: the same request
    // again at once on a new one, which is no attempt of its own.
    if (outcome.on_reused_connection && !row.resent && !policy.winding_down) {
        row_step s = request(asking ? step_kind::ask : step_kind::send, false);
        s.resend = true;
        return s;
    }
    row_step s;
    if (!asking) {
        s.status = outcome.status;
        s.status_told = true;
        if (outcome.status == 200u) return s.result = row_result::delivered, s;
        return failed(row, outcome, policy, random, std::move(s));
    }
    const std::optional<server_copy> copy = server_copy_of(row, outcome, s);
    if (!policy.plan) {  // asked before a delivery
        s.plan = copy.value_or(server_copy::unknown);
        if (copy == server_copy::same) {
            s.result = row_result::skipped;
            s.error = "not sent: the server holds this blob already";
            return s;
        }
        s.kind = policy.winding_down ? step_kind::end_unsent : step_kind::send;
        return s;
    }
    s.status = outcome.status;
    s.status_told = true;
    if (copy) {
        s.result = row_result::skipped;
        s.error = "not sent: --plan";
        s.plan = copy;
        return s;
    }
    s.plan = server_copy::unknown;
    return failed(row, outcome, policy, random, std::move(s));
}

void apply_step(report_line& r, const row_step& s) {
    if (s.status_told) r.status = s.status;
    if (s.plan) r.plan = s.plan;
    if (s.plan == server_copy::different) r.differences = s.differences;
    if (s.kind != step_kind::end && s.kind != step_kind::wait) return;  // a row waiting ends with its last error
    r.result = s.result;
    r.error = s.error;
}

}  // namespace plinket
