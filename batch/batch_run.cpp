// The batch: rows read and encoded ahead in a thread, delivered over a pool of keep-alive
// connections on one event loop, retried when the failure is transient, each reported as it ends.
#include "batch/batch_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/blob_files.h"
#include "batch/failure_share.h"
#include "batch/progress.h"
#include "batch/retry_policy.h"
#include "batch/row_reader.h"
#include "batch/run_summary.h"
#include "blob/document_diff.h"
#include "common/duration_text.h"
#include "common/failure.h"
#include "common/host_text.h"
#include "common/write_all.h"
#include "upload/address.h"
#include "upload/http_connection.h"
#include "upload/result_line.h"

namespace plinket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr int rows_per_turn = 256;        // the loop looks at its sockets at least this often
// The server's copy is kept up to this much longer than the row's blob; past it, it differs anyway.
constexpr std::uint64_t copy_beyond_blob = std::uint64_t{1} << 20;
constexpr std::size_t differences_told = 5;  // places where a changed document differs, per row

std::uint64_t ms_since(clock_type::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// A row's life, from the moment it is taken from the reader to its report line.
enum class row_state {
    waiting_for_target,  // an earlier row of the same device and type has not ended yet
    ready,               // waiting for a connection (and for --rate or a 429 pause)
    in_flight,
    waiting_to_retry,
    ended,  // reported
};

struct row_job {
    prepared_row row;
    row_state state = row_state::ready;
    std::string target_key{};  // device and type, for rows that are sent
    std::optional<std::size_t> phase{};  // the stage it was sent in
    bool resent_on_new_connection = false;
    bool asking = false;          // the request in flight is the GET that asks what the server holds
    bool asked = false;           // --skip-unchanged: the server was asked
    bool counted = false;         // the request in flight counts as one of the row's attempts
    clock_type::time_point started{};
    std::optional<asio::steady_timer> retry_timer{};
    http_connection* connection = nullptr;  // in flight on it
};
using job_ptr = std::shared_ptr<row_job>;

std::string signal_name(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

std::string url_of(const std::string& host, unsigned short port, const std::string& target) {
    return "http://" + host_for_text(host) + ":" + std::to_string(port) + target;
}

// Progress on standard error: redrawn in place on a terminal, else a line every 10 s.
class progress_display {
public:
    // A report on the same terminal would break into a redrawn line: then plain lines are shown.
    progress_display(bool quiet, std::optional<std::uint64_t> total, int report_fd)
        : quiet_(quiet),
          on_terminal_(isatty(STDERR_FILENO) == 1),
          terminal_(on_terminal_ && isatty(report_fd) != 1),
          total_(total) {}

    std::chrono::milliseconds every() const { return terminal_ ? std::chrono::milliseconds(200) : std::chrono::seconds(10); }
    bool shown() const { return !quiet_; }

    void show(const batch_counts& counts, double seconds) const {
        if (quiet_) return;
        const std::string text = progress_text(counts, total_, seconds);
        if (terminal_) std::fprintf(stderr, "\r%s\033[K", text.c_str());
        else std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }

    void summary(const batch_counts& counts, double seconds, const std::string& ending) const {
        if (quiet_) return;
        std::fprintf(stderr, "%s%s\n", terminal_ ? "\r\033[K" : "", summary_text(counts, seconds, ending).c_str());
        std::fflush(stderr);
    }

    // A line between the progress, such as a stage's end.
    void note(const std::string& text) const {
        if (quiet_) return;
        std::fprintf(stderr, "%splinket-batch: %s\n", terminal_ ? "\r\033[K" : "", text.c_str());
        std::fflush(stderr);
    }

    // The summary's JSON, as the last line on a terminal.
    void summary_json_line(const std::string& json) const {
        if (quiet_ || !on_terminal_) return;
        std::fputs(json.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    bool quiet_;
    bool on_terminal_;  // standard error is a terminal
    bool terminal_;     // and the progress may be redrawn on it
    std::optional<std::uint64_t> total_;
};

// The run's one event loop: rows taken from the reader, each through its states to one report
// line. Rows of one device and type go one at a time, in manifest order, so that the document
// the server keeps is that of the last row delivered; other targets keep the connections busy.
// Connections report their outcomes through the loop, never from inside post().
class batch_delivery {
public:
    explicit batch_delivery(batch_setup& setup)
        : setup_(setup),
          o_(setup.options),
          progress_(o_.quiet, setup.total, setup.report_fd),
          server_(ioc_, setup.host, setup.port, setup.timeouts),
          signals_(ioc_, SIGINT, SIGTERM, SIGHUP),
          pump_timer_(ioc_),
          progress_timer_(ioc_),
          phase_timer_(ioc_),
          random_(std::random_device{}()) {
        for (unsigned i = 0; i < o_.jobs; ++i)
            connections_.push_back(
                std::make_unique<http_connection>(ioc_, server_, setup.timeouts, connection_use::keep_alive));
        // Rows wait for a connection, their target or a retry; this bounds how many blobs are held meanwhile.
        window_ = std::size_t{o_.jobs} * 4;
        if (!o_.dry_run && !o_.plan)
            for (const rollout_phase& p : setup.phases) phases_.push_back({p});
        reader_.emplace(std::move(setup.manifest), o_, setup.delivered, std::size_t{o_.jobs} * 2,
                        [this] { asio::post(ioc_, [this] { pump(); }); });
    }

    int run() {
        started_ = clock_type::now();
        signals_.async_wait([this](error_code ec, int signal) { on_signal(ec, signal); });
        if (progress_.shown()) tick();
        asio::post(ioc_, [this] { pump(); });
        try {
            ioc_.run();
            setup_.report->flush();
        } catch (const failure&) {
            end_ = run_end::error;
            try {
                write_summary(1);
            } catch (const failure&) {  // the first failure is the one told
            }
            throw;
        }
        std::string ending = signal_ == 0 ? std::string()
                             : stopped_ ? "stopped by " + signal_name(signal_) + " while draining"
                                        : "drained after " + signal_name(signal_);
        if (o_.plan || o_.skip_unchanged) {
            std::string told = "plan: ";
            for (const server_copy c : {server_copy::none, server_copy::same, server_copy::different, server_copy::unknown})
                told += std::to_string(plans_[static_cast<std::size_t>(c)]) + " " + plan_name(c) +
                        (c == server_copy::unknown ? "" : ", ");
            ending = ending.empty() ? told : told + "; " + ending;
        }
        progress_.summary(counts_, seconds(), ending);
        const int status = exit_status();
        write_summary(status);
        return status;
    }

private:
    int exit_status() const {
        if (signal_) return 128 + signal_;
        if (o_.dry_run) return counts_.refused == 0 ? 0 : 1;
        if (o_.plan) return counts_.refused + plans_[static_cast<std::size_t>(server_copy::unknown)] == 0 ? 0 : 1;
        return not_delivered_ == 0 ? 0 : 1;
    }

    // --summary: written whole, once, when the run ends.
    void write_summary(int status) {
        if (setup_.summary_fd < 0) return;
        run_summary s{counts_, statuses_, ms_, seconds(), {}, end_, signal_ ? signal_name(signal_) : "", status, {}};
        for (const phase_state& p : phases_)
            s.stages.push_back({p.plan.name, p.rows, p.delivered, p.outcome.empty() ? phase_verdict(p) : p.outcome});
        if (o_.plan || o_.skip_unchanged) s.plans = plans_;
        const std::string json = summary_json(std::move(s));
        if (!write_all(setup_.summary_fd, json.data(), json.size()))
            throw_errno("cannot write the summary to " + o_.summary, errno);
        progress_.summary_json_line(json);
    }

    // What ended the run is the first cause; a drain that a second signal cut short was stopped.
    void ended_by(run_end cause) {
        if (end_ == run_end::done || (end_ == run_end::drained && cause == run_end::stopped)) end_ = cause;
    }

    double seconds() const { return std::chrono::duration<double>(clock_type::now() - started_).count(); }

    void tick() {
        progress_timer_.expires_after(progress_.every());
        progress_timer_.async_wait([this](error_code ec) {
            if (ec) return;
            progress_.show(counts_, seconds());
            tick();
        });
    }

    // Starts what can be started; called after every change.
    void pump() {
        if (!signal_) {
            for (int turn = rows_per_turn; turn > 0; --turn) {
                if (!start_or_take_one()) break;
                if (turn == 1) asio::post(ioc_, [this] { pump(); });  // the sockets get their turn first
            }
        }
        finish_if_done();
    }

    // One step: a ready row onto an idle connection, else the next row from the reader. False
    // when neither can be done now.
    bool start_or_take_one() {
        while (!ready_.empty() && ready_.front()->state != row_state::ready) ready_.pop_front();  // ended meanwhile
        http_connection* idle = idle_connection();
        if (idle != nullptr && !ready_.empty()) {
            const auto now = clock_type::now();
            const auto at = std::max(next_slot_, pause_until_);
            if (at > now) {
                wake_at(at);
                return false;
            }
            const job_ptr job = ready_.front();
            ready_.pop_front();
            send(*idle, job, now);
            return true;
        }
        if (idle == nullptr && !stop_reason_ && !o_.dry_run) return false;
        return take_row();
    }

    http_connection* idle_connection() {
        for (auto& c : connections_)
            if (!c->busy()) return c.get();
        return nullptr;
    }

    void wake_at(clock_type::time_point at) {
        pump_timer_.expires_at(at);
        pump_timer_.async_wait([this](error_code ec) {
            if (!ec) pump();
        });
    }

    // The reader's next row, into its target's queue, or ended at once: refused or skipped by
    // --resume, a dry run, or after the run was stopped. False when no row may be taken now, or
    // none is ready yet.
    bool take_row() {
        if (manifest_done_) return false;
        const bool ends_at_once = stop_reason_ || o_.dry_run;
        if (!ends_at_once && (open_.size() >= window_ || phase_closed())) return false;
        std::optional<prepared_row> row = reader_->take();
        if (!row) {
            manifest_done_ = reader_->finished();
            return false;
        }
        const job_ptr job = std::make_shared<row_job>(row_job{std::move(*row)});
        open_.insert(job);
        if (stop_reason_) return end_unsent(job, *stop_reason_), true;
        if (job->row.settled) return end_row(job), true;
        if (o_.dry_run) return end_dry_run(job), true;
        if (!phases_.empty()) {
            job->phase = phase_;
            ++phases_[phase_].rows;
            ++phases_[phase_].open;
            ++sent_taken_;
        }
        const report_line& r = job->row.report;
        job->target_key = *r.mac + '\0' + *r.type;
        std::vector<job_ptr>& queue = targets_[job->target_key];
        queue.push_back(job);
        if (queue.size() == 1) make_ready(job);
        else job->state = row_state::waiting_for_target;
        return true;
    }

    void make_ready(const job_ptr& job) {
        job->state = row_state::ready;
        ready_.push_back(job);
    }

    void send(http_connection& connection, const job_ptr& job, clock_type::time_point now) {
        if (o_.plan && !get_served_) return end_plan(job, server_copy::unknown);  // said once already
        job->asking = (o_.plan || (o_.skip_unchanged && !job->asked)) && get_served_;
        job->counted = o_.plan || !job->asking;  // the check before a delivery is no attempt of its own
        job->state = row_state::in_flight;
        job->connection = &connection;
        if (job->started == clock_type::time_point{}) job->started = now;
        if (job->counted) ++job->row.report.attempts;
        if (o_.rate > 0)
            next_slot_ = std::max(next_slot_, now) +
                         std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / o_.rate));
        const std::span<const std::byte> blob = job->row.blob->bytes();
        if (job->asking)
            return connection.get(job->row.target, blob.size() + copy_beyond_blob,
                                  [this, job](post_outcome outcome) { attempt_ended(job, std::move(outcome)); });
        connection.post(
            job->row.target,
            [blob] { return body_pieces{blob.size(), [blob](std::uint64_t at) { return blob.subspan(at); }}; },
            [this, job](post_outcome outcome) { attempt_ended(job, std::move(outcome)); });
    }

    void attempt_ended(const job_ptr& job, post_outcome outcome) {
        job->connection = nullptr;
        if (job->state == row_state::ended) return pump();  // ended unsent by a signal while it connected
        report_line& r = job->row.report;
        // A keep-alive connection the server closed just as the request went out: sent again at
        // once on a new one, which is no attempt of its own.
        if (outcome.on_reused_connection && !job->resent_on_new_connection && !signal_) {
            job->resent_on_new_connection = true;
            if (job->counted) --r.attempts;
            job->state = row_state::ready;
            ready_.push_front(job);
            return pump();
        }
        job->resent_on_new_connection = false;
        if (job->asking) return asked(job, outcome), pump();
        r.status = outcome.status;
        if (outcome.status == 200u) {
            r.result = row_result::delivered;
            r.error.reset();
        } else {
            r.result = row_result::failed;
            r.error = outcome.status ? result_line(*outcome.status) : outcome.error;
        }
        if (r.result == row_result::failed && !signal_ && is_transient(outcome.status) && r.attempts <= o_.retries)
            retry_later(job, outcome);
        else
            end_row(job);
        pump();
    }

    // What the server holds, from its answer to the GET; none when it gave no such answer.
    std::optional<server_copy> server_copy_of(const job_ptr& job, const post_outcome& outcome) {
        const unsigned status = outcome.status.value_or(0);
        if (status == 404) return server_copy::none;
        if (status == 405 || status == 501) {
            if (get_served_)
                std::fprintf(stderr, "plinket-batch: the server answers GET with %u: what it holds can't be known, %s\n",
                             status, o_.plan ? "and no row's plan is" : "and every row is sent");
            get_served_ = false;
            return server_copy::unknown;
        }
        if (status != 200) return std::nullopt;
        report_line& r = job->row.report;
        const std::span<const std::byte> blob = job->row.blob->bytes();
        const std::string_view ours(reinterpret_cast<const char*>(blob.data()), blob.size());
        r.differences.clear();
        if (outcome.body_cut) {
            r.differences.emplace_back();  // larger than the blob by far: the whole document
            return server_copy::different;
        }
        blob_comparison compared = compare_blobs(ours, outcome.body, differences_told);
        if (compared.same) return server_copy::same;
        r.differences = std::move(compared.differences);  // none when only the envelope differs
        return server_copy::different;
    }

    // The GET's answer: under --plan the row's end (or a retry); before a delivery, the row is
    // skipped when the server holds its blob already, and sent otherwise.
    void asked(const job_ptr& job, const post_outcome& outcome) {
        job->asking = false;
        report_line& r = job->row.report;
        const std::optional<server_copy> copy = server_copy_of(job, outcome);
        if (!o_.plan) {
            job->asked = true;
            r.plan = copy.value_or(server_copy::unknown);
            if (copy == server_copy::same) return end_unsent(job, "not sent: the server holds this blob already");
            if (not_started_reason_) return end_unsent(job, *not_started_reason_);  // stopped or drained meanwhile
            job->state = row_state::ready;
            ready_.push_front(job);
            return;
        }
        r.status = outcome.status;
        if (copy) return end_plan(job, *copy);
        r.result = row_result::failed;
        r.error = outcome.status ? result_line(*outcome.status) : outcome.error;
        r.plan = server_copy::unknown;
        if (!signal_ && is_transient(outcome.status) && r.attempts <= o_.retries) retry_later(job, outcome);
        else end_row(job);
    }

    // --plan: the row is told what the server holds, and not sent.
    void end_plan(const job_ptr& job, server_copy copy) {
        report_line& r = job->row.report;
        r.result = row_result::skipped;
        r.error = "not sent: --plan";
        r.plan = copy;
        r.url = url_of(setup_.host, setup_.port, job->row.target);
        r.size = job->row.blob->bytes().size();
        end_row(job);
    }

    void retry_later(const job_ptr& job, const post_outcome& outcome) {
        std::optional<std::chrono::milliseconds> delay;
        if (outcome.status && !outcome.retry_after.empty())
            delay = retry_after_delay(outcome.retry_after, std::chrono::system_clock::now());
        if (!delay) delay = backoff_delay(job->row.report.attempts, random_);
        const auto at = clock_type::now() + *delay;
        if (outcome.status == 429u) pause_until_ = std::max(pause_until_, at);  // the host asked every client to slow down
        job->state = row_state::waiting_to_retry;
        job->retry_timer.emplace(ioc_, at);
        job->retry_timer->async_wait([this, job](error_code ec) {
            if (ec || job->state != row_state::waiting_to_retry) return;
            job->state = row_state::ready;
            ready_.push_front(job);
            pump();
        });
    }

    // The one end of every row: its report line, its blob let go, the next row of its target
    // free to go, and the stages and the failure limits told.
    void end_row(const job_ptr& job) {
        if (job->state == row_state::ended) return;
        job->state = row_state::ended;
        if (job->retry_timer) job->retry_timer->cancel();
        report_line& r = job->row.report;
        if (job->started != clock_type::time_point{}) r.ms = ms_since(job->started);
        write_report(r);
        if (setup_.summary_fd >= 0) {
            if (r.status) ++statuses_[*r.status];
            if (r.attempts > 0) ms_.push_back(r.ms);
        }
        if (!o_.blobs.empty() && job->row.blob && (o_.plan || r.result == row_result::failed))
            write_blob_file(o_.blobs, *r.mac, *r.type, job->row.blob->bytes());
        job->row.blob.reset();
        open_.erase(job);
        release_target(*job);
        if (o_.dry_run) return;
        const bool failed = r.result == row_result::failed || r.result == row_result::refused;
        if (job->phase) {
            phase_state& p = phases_[*job->phase];
            --p.open;
            if (r.result == row_result::delivered) ++p.delivered;
            if (r.result == row_result::skipped && r.plan == server_copy::same) ++p.held;
        }
        if (r.result != row_result::skipped) {
            ++ended_.ended;
            if (failed) ++ended_.failed;
            if (failed && o_.max_failures && ended_.failed >= *o_.max_failures)
                stop(run_end::max_failures, "not started: " + std::to_string(ended_.failed) +
                                                " rows had failed (--max-failures " + std::to_string(*o_.max_failures) + ")");
            if (o_.abort_if_failed &&
                failed_share_exceeded(ended_, *o_.abort_if_failed, o_.abort_min.value_or(default_abort_min)))
                stop(run_end::abort_if_failed, failed_share_reason(ended_, *o_.abort_if_failed));
        }
        if (job->phase) check_phase();
    }

    // --- Stages ---

    struct phase_state {
        rollout_phase plan;
        std::uint64_t rows = 0, delivered = 0, open = 0;
        std::uint64_t held = 0;  // not sent, since the server held their blob already
        std::string outcome{};  // once judged
    };

    // No row may be taken now: the stage has all its rows, or the next one has not begun.
    bool phase_closed() const {
        return !phases_.empty() && (phase_waiting_ || sent_taken_ >= phases_[phase_].plan.end);
    }

    // How a stage went: by --abort-if-failed where it was given (which stops the run itself),
    // else by every one of its rows being delivered (or held by the server already). A stage cut
    // short by anything else that stopped the run is unfinished.
    std::string phase_verdict(const phase_state& p) const {
        if (p.rows == 0) return "not started";
        if (end_ == run_end::abort_if_failed) return "failed";
        if (stop_reason_ || signal_) return "unfinished";
        return o_.abort_if_failed || p.delivered + p.held == p.rows ? "passed" : "failed";
    }

    // Once a stage has all its rows and every one has ended, it is judged; the next one begins
    // after --phase-wait, or the run stops. The last stage is judged when the run ends.
    void check_phase() {
        while (!phase_waiting_ && phase_ + 1 < phases_.size()) {
            phase_state& p = phases_[phase_];
            if (sent_taken_ < p.plan.end || p.open > 0) return;
            p.outcome = p.rows == 0 ? "passed" : phase_verdict(p);
            if (p.outcome != "passed") {
                if (p.outcome == "failed")
                    stop(o_.canary > 0 ? run_end::canary : run_end::phase,
                         o_.canary > 0 ? "not started: the canary rows were not all delivered"
                                       : "not started: phase " + std::to_string(phase_ + 1) + " (" + p.plan.name +
                                             ") ended with " + std::to_string(p.delivered) + " of " +
                                             std::to_string(p.rows) + " rows delivered");
                return;
            }
            if (p.rows == 0 || o_.phase_wait.count() == 0 || manifest_done_) {
                ++phase_;
                continue;
            }
            phase_waiting_ = true;
            progress_.note("phase " + std::to_string(phase_ + 1) + " (" + p.plan.name + ") passed: " +
                           std::to_string(p.delivered) + " of " + std::to_string(p.rows) + " rows delivered; phase " +
                           std::to_string(phase_ + 2) + " (" + phases_[phase_ + 1].plan.name + ") starts in " +
                           duration_text(o_.phase_wait.count()));
            phase_timer_.expires_after(o_.phase_wait);
            phase_timer_.async_wait([this](error_code ec) {
                if (ec || !phase_waiting_) return;
                phase_waiting_ = false;
                ++phase_;
                check_phase();
                pump();
            });
            return;
        }
    }

    // The row that waited for this one goes next; after a stop or a signal it is ended unsent.
    void release_target(const row_job& job) {
        if (job.target_key.empty()) return;
        const auto it = targets_.find(job.target_key);
        if (it == targets_.end()) return;
        std::vector<job_ptr>& queue = it->second;
        std::erase_if(queue, [&](const job_ptr& j) { return j.get() == &job; });
        if (queue.empty()) return void(targets_.erase(it));
        const job_ptr next = queue.front();
        if (next->state != row_state::waiting_for_target) return;
        if (not_started_reason_) end_unsent(next, *not_started_reason_);
        else make_ready(next);
    }

    // The one end of a row that was never sent: skipped, with why (one delivered before stays so,
    // for a later --resume).
    void end_unsent(const job_ptr& job, const std::string& reason) {
        report_line& r = job->row.report;
        if (!r.delivered_before) {
            r.result = row_result::skipped;
            r.error = reason;
            r.sha256.reset();
        }
        end_row(job);
    }

    // A dry run: the row is encoded and told where it would go, and not sent.
    void end_dry_run(const job_ptr& job) {
        report_line& r = job->row.report;
        r.result = row_result::skipped;
        r.error = "not sent: --dry-run";
        r.url = url_of(setup_.host, setup_.port, job->row.target);
        r.size = job->row.blob->bytes().size();
        if (!o_.blobs.empty()) write_blob_file(o_.blobs, *r.mac, *r.type, job->row.blob->bytes());
        end_row(job);
    }

    // After --max-failures, --abort-if-failed or a failed stage no new row starts: the rest are
    // reported with `reason`, those still to be read unread.
    void stop(run_end cause, const std::string& reason) {
        if (stop_reason_) return;
        ended_by(cause);
        stop_reason_ = not_started_reason_ = reason;
        reader_->stop_preparing();
        end_unsent_rows(reason);
    }

    void end_unsent_rows(const std::string& reason) {
        for (const job_ptr& job : std::vector(open_.begin(), open_.end()))
            if ((job->state == row_state::ready || job->state == row_state::waiting_for_target) &&
                job->row.report.attempts == 0)
                end_unsent(job, reason);
    }

    // The lines of rows that end in one turn of the loop go out in one write, before it waits again.
    void write_report(const report_line& r) {
        if (!setup_.report->holds_lines()) asio::post(ioc_, [this] { setup_.report->flush(); });
        setup_.report->add(r);
        switch (r.result) {
            case row_result::delivered: ++counts_.delivered; break;
            case row_result::failed: ++counts_.failed; break;
            case row_result::refused: ++counts_.refused; break;
            case row_result::skipped: ++counts_.skipped; break;
        }
        if (r.plan) ++plans_[static_cast<std::size_t>(*r.plan)];
        const bool held_already = r.plan == server_copy::same && r.result == row_result::skipped;
        if (r.result != row_result::delivered && !r.delivered_before && !r.superseded_by && !held_already) ++not_delivered_;
    }

    // The first SIGINT, SIGTERM or SIGHUP drains the run; a second SIGINT or SIGTERM then stops
    // it at once, abandoning what is in flight. SIGHUP during a drain changes nothing.
    void on_signal(error_code ec, int signal) {
        if (ec) return;
        signals_.async_wait([this](error_code e, int s) { on_signal(e, s); });
        if (signal_ == 0) {
            signal_ = signal;
            ended_by(run_end::drained);
            return drain("not started: drained on " + signal_name(signal));
        }
        if (signal == SIGHUP || stopped_) return;
        signal_ = signal;
        stopped_ = true;
        ended_by(run_end::stopped);
        abandon_all("abandoned: interrupted by " + signal_name(signal));
    }

    // Nothing new starts. Rows not yet sent, and those the reader has ready, are reported as not
    // started; those waiting for a retry end with their last attempt's error; what is in flight
    // ends as its connection's own bounds let it, with no new attempt after.
    void drain(const std::string& reason) {
        pump_timer_.cancel();
        not_started_reason_ = reason;
        reader_->stop_preparing();
        for (const job_ptr& job : std::vector(open_.begin(), open_.end())) {
            if (job->state == row_state::ended) continue;
            if (job->state == row_state::in_flight) {
                if (job->connection->sending()) continue;
                // Still looking up or connecting: nothing went out, so it is a row not started.
                http_connection& connection = *job->connection;
                if (job->counted) --job->row.report.attempts;
                job->started = {};
                end_unsent(job, reason);
                connection.abandon(reason);
            } else if (job->row.report.attempts > 0) {
                end_row(job);
            } else {
                end_unsent(job, reason);
            }
        }
        while (std::optional<prepared_row> row = reader_->take()) {
            const job_ptr job = std::make_shared<row_job>(row_job{std::move(*row)});
            open_.insert(job);
            if (job->row.settled && !job->row.unread) end_row(job);
            else end_unsent(job, reason);
        }
        finish_if_done();
    }

    void abandon_all(const std::string& reason) {
        for (auto& c : connections_) c->abandon(reason);
    }

    void finish_if_done() {
        if (!open_.empty()) return;
        if (!signal_ && !manifest_done_) return;
        for (auto& c : connections_) c->abandon("closed");
        pump_timer_.cancel();
        progress_timer_.cancel();
        phase_timer_.cancel();
        phase_waiting_ = false;
        error_code ignored;
        signals_.cancel(ignored);
        ioc_.stop();
    }

    batch_setup& setup_;
    const batch_options& o_;
    progress_display progress_;
    asio::io_context ioc_{1};
    server_addresses server_;
    std::vector<std::unique_ptr<http_connection>> connections_;
    asio::signal_set signals_;
    asio::steady_timer pump_timer_, progress_timer_, phase_timer_;
    std::mt19937_64 random_;

    std::optional<row_reader> reader_;
    std::unordered_set<job_ptr> open_;  // taken and not yet reported
    std::deque<job_ptr> ready_;
    std::unordered_map<std::string, std::vector<job_ptr>> targets_;  // the open rows of each device and type, in order
    std::size_t window_ = 0;
    bool manifest_done_ = false;
    std::optional<std::string> stop_reason_;         // no new row is taken for sending
    std::optional<std::string> not_started_reason_;  // rows still waiting end with this
    int signal_ = 0;       // the signal that drained the run, or the one that then stopped it
    bool stopped_ = false;  // a second signal abandoned what was in flight
    clock_type::time_point next_slot_{}, pause_until_{}, started_{};
    std::vector<phase_state> phases_;
    std::size_t phase_ = 0;         // the stage rows are taken for
    bool phase_waiting_ = false;    // --phase-wait between two stages
    std::uint64_t sent_taken_ = 0;  // rows taken to be sent
    ended_rows ended_;  // for --max-failures and --abort-if-failed
    batch_counts counts_;
    std::uint64_t not_delivered_ = 0;
    std::map<unsigned, std::uint64_t> statuses_;  // for --summary: rows by status
    std::vector<std::uint64_t> ms_;               // and the ms of those sent
    run_end end_ = run_end::done;
    bool get_served_ = true;  // no GET was answered 405 or 501
    std::array<std::uint64_t, 4> plans_{};  // rows by what the server held, as server_copy counts them
};

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return !a.empty() && !b.empty() && a != "-" && b != "-" && ::stat(a.c_str(), &sa) == 0 &&
           ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The report is written from its start: it must not be a file the run reads.
void refuse_report_over_input(const batch_options& o) {
    if (same_file(o.report, o.manifest))
        throw failure("cannot write the report to " + o.report + ": it is the manifest, which it would overwrite");
    for (const std::string* input : {&o.manifest, &o.resume, &o.report})
        if (same_file(o.summary, *input) || (!o.summary.empty() && o.summary == *input))
            throw failure("cannot write the summary to " + o.summary + ": it is " +
                          (input == &o.report ? "the report" : input == &o.manifest ? "the manifest" : "the report given to --resume") +
                          ", which it would overwrite");
    if (same_file(o.report, o.resume))
        throw failure("cannot write the report to " + o.report +
                      ": it is the report given to --resume, which it would overwrite; name a new file");
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

batch_setup prepare_batch(const batch_options& options, const std::string& host) {
    refuse_report_over_input(options);
    batch_setup setup;
    setup.options = options;
    setup.host = host;
    const manifest_format format = options.format.value_or(format_of(options.manifest));
    setup.manifest = std::make_unique<manifest_reader>(options.manifest, format);
    if (is_regular_file(options.manifest)) {
        manifest_reader counting(options.manifest, format);
        std::uint64_t total = 0;
        while (std::optional<manifest_row> row = counting.next()) total += in_shard(*row, options) ? 1 : 0;
        setup.total = total;
    }
    setup.phases = resolve_phases(options.phases, options.canary, setup.total);
    if (!options.resume.empty())
        setup.delivered = std::make_shared<const delivered_rows>(read_delivered_rows(options.resume));
    if (!options.blobs.empty()) make_blob_directory(options.blobs);
    if (options.report.empty()) {
        setup.report_fd = STDOUT_FILENO;
        setup.report = std::make_unique<report_writer>(STDOUT_FILENO, "standard output");
    } else {
        setup.report_fd = ::open(options.report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (setup.report_fd < 0) throw_errno("cannot open the report " + options.report, errno);
        setup.report = std::make_unique<report_writer>(setup.report_fd, options.report);
    }
    if (!options.summary.empty()) {
        setup.summary_fd = ::open(options.summary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (setup.summary_fd < 0) throw_errno("cannot open the summary " + options.summary, errno);
    }
    return setup;
}

int run_batch(batch_setup& setup) {
    batch_delivery delivery(setup);
    return delivery.run();
}

}  // namespace plinket
