// The batch: rows read and encoded ahead in a thread, delivered over a pool of keep-alive
// connections on one event loop, each row taken through its steps to one report line. A stage
// is one pass over the manifest (or more, when devices the server held left it room), taking the
// rows of its devices only.
#include "batch/batch_run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <mutex>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/blob_files.h"
#include "batch/failure_share.h"
#include "batch/progress.h"
#include "batch/row_reader.h"
#include "batch/row_steps.h"
#include "batch/run_summary.h"
#include "batch/run_tally.h"
#include "common/duration_text.h"
#include "common/failure.h"
#include "common/host_text.h"

namespace plinket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr int rows_per_turn = 256;  // the loop looks at its sockets at least this often
// Report lines are written together, one write for those that end within this while: a run that
// is killed loses at most these, and --resume sends them again.
constexpr std::chrono::milliseconds report_held_at_most{50};
// A run without stages is spread over this many lanes, each a loop of its own with its share of
// the connections and of the devices, so that one thread's loop does not bound the pace.
constexpr unsigned most_lanes = 2;
// The server's copy is kept up to this much longer than the row's blob; past it, it differs anyway.
constexpr std::uint64_t copy_beyond_blob = std::uint64_t{1} << 20;

std::string signal_name(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

std::string url_of(const std::string& host, unsigned short port, const std::string& target) {
    return "http://" + host_for_text(host) + ":" + std::to_string(port) + target;
}

std::string stage_label(const stage_gate& g, std::size_t i) {
    return "phase " + std::to_string(i + 1) + " (" + g.stages[i].name + ")";
}

// A row under way, with what the loop holds for it: the connection it is on, its retry's timer.
struct live_row {
    batch_row row;
    http_connection* connection = nullptr;
    std::optional<asio::steady_timer> retry_timer{};
    std::optional<row_step> next{};  // the request it makes when a connection takes it; first_step's without
    bool request_counts = false;     // the request in flight is one of its attempts
    device_record* device = nullptr; // its device's, in the lane's gate (a row without one has none)
    std::string target{};            // its device and type, for rows that are sent
};
using row_ptr = std::shared_ptr<live_row>;

// The rows taken and not yet reported.
struct rows_under_way {
    std::unordered_set<row_ptr> open;
    std::deque<row_ptr> ready;
    std::unordered_map<std::string, std::vector<row_ptr>> targets;  // the open rows of each device and type, in order
    std::optional<prepared_row> held;  // waits for room in the stage
    bool pass_read = false;            // the reader of the pass under way has given every row
    std::vector<bool> reported;        // by the row's number: its line is written
};

// How the run ends: the first cause, and the reason rows still to come are not started.
struct run_ending {
    run_end cause = run_end::done;
    std::optional<std::string> not_started;
    std::string reason;   // in words, for the last line and the summary
    int signal = 0;       // the signal that drained the run, or the one that then stopped it
    bool stopped = false;  // a second signal abandoned what was in flight
    bool final_pass = false;  // the pass that reports rows never taken has begun
    bool done = false;
};

// The run's clock: its start, the waits between stages (left out of its pace), the stages' verdicts.
struct run_clock {
    explicit run_clock(asio::io_context& ioc) : timer(ioc) {}
    clock_type::time_point started = clock_type::now();
    asio::steady_timer timer;  // a stage's wait
    std::optional<clock_type::time_point> waiting_until;
    clock_type::duration waited{};
    std::vector<stage_verdict> verdicts;

    double seconds() const { return std::chrono::duration<double>(clock_type::now() - started).count(); }
};

// The pace of requests: --rate's next slot, a 429's pause, the timer that waits for either, and
// the jitter of the retries' backoff.
struct request_pace {
    explicit request_pace(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    clock_type::time_point next_slot{};
    std::mt19937_64 random{std::random_device{}()};
};

// What the lanes of a run share, each behind its lock or as an atomic: the figures, the report, a
// 429's pause, and whether the server serves GET.
struct lanes_shared {
    std::mutex figures;
    run_tally tally;
    std::mutex report;
    std::atomic<clock_type::rep> pause_until{0};
    std::atomic<bool> get_served{true};
};

// The lane of a row: by its device (a row without one by its number). The device's hash is mixed
// first, so that the lanes split a shard, whose hashes share their low bits, evenly too.
unsigned lane_of(const manifest_row& row, unsigned lanes) {
    if (!row.mac_type_known && !row.fault.empty()) return static_cast<unsigned>(row.number % lanes);
    const std::uint64_t mixed = mac_hash(row.mac) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>((mixed >> 32) % lanes);
}

// The connections, and the server's addresses that they share.
struct connection_pool {
    connection_pool(asio::io_context& ioc, const batch_setup& s, unsigned jobs) : server(ioc, s.host, s.port, s.timeouts) {
        for (unsigned i = 0; i < jobs; ++i)
            connections.push_back(std::make_unique<http_connection>(ioc, server, s.timeouts, connection_use::keep_alive));
    }
    server_addresses server;
    std::vector<std::unique_ptr<http_connection>> connections;
};

// What was wrong with the run's end, in words: the reason given, or the signal's.
std::string ending_text(const run_ending& e, const run_tally& t, bool plans) {
    std::string text = e.signal == 0 ? e.reason
                       : e.stopped   ? "stopped by " + signal_name(e.signal) + " while draining"
                                     : "drained after " + signal_name(e.signal);
    if (!plans) return text;
    std::string told = "plan: ";
    for (const server_copy c : {server_copy::none, server_copy::same, server_copy::different, server_copy::unknown})
        told += std::to_string(t.plans[static_cast<std::size_t>(c)]) + " " + plan_name(c) + (c == server_copy::unknown ? "" : ", ");
    return text.empty() ? told : told + "; " + text;
}

int exit_status(const run_ending& e, const run_tally& t, const std::vector<stage_verdict>& verdicts, const batch_options& o) {
    if (e.signal) return 128 + e.signal;
    if (o.dry_run) return t.counts.refused == 0 ? 0 : 1;
    if (o.plan) return t.counts.refused + t.plans[static_cast<std::size_t>(server_copy::unknown)] == 0 ? 0 : 1;
    const bool passed = std::all_of(verdicts.begin(), verdicts.end(), [](stage_verdict v) { return v == stage_verdict::passed; });
    return t.not_delivered == 0 && passed ? 0 : 1;
}

// The summary of a run that has ended: the stages not judged were cut short or not reached.
run_summary summary_of(const batch_setup& s, const std::vector<const stage_gate*>& gates, const run_tally& t,
                       const run_clock& clock, const run_ending& e, int status) {
    const batch_options& o = s.options;
    run_summary sum;
    sum.counts = t.counts;
    sum.statuses = t.statuses;
    sum.ms = t.ms;
    sum.seconds = clock.seconds();
    sum.ended = e.cause;
    sum.signal = e.signal ? signal_name(e.signal) : "";
    sum.exit_status = status;
    const stage_gate& g = *gates.front();  // stages are run in one lane
    for (std::size_t i = 0; i < g.stages.size(); ++i) {
        const stage_tally st = i < t.stages.size() ? t.stages[i] : stage_tally{};
        const bool under_way = i == g.current && st.rows > 0;
        const stage_verdict v = i < clock.verdicts.size()                          ? clock.verdicts[i]
                                : under_way && e.cause == run_end::abort_if_failed ? stage_verdict::failed
                                : under_way                                        ? stage_verdict::unfinished
                                                                                   : stage_verdict::not_started;
        sum.stages.push_back({g.stages[i].name, st.rows, st.delivered, verdict_name(v)});
    }
    if (o.plan || o.skip_unchanged) sum.plans = t.plans;
    sum.manifest_rows = s.total;
    if (s.total) sum.not_reached = *s.total - std::min(*s.total, t.counts.done());
    std::vector<std::pair<std::uint64_t, const std::string*>> partial;
    for (const stage_gate* lane : gates) {
        for (const auto& [mac, d] : lane->devices) {
            if (d.delivered > 0 && d.missed == 0 && d.delivered >= d.rows) ++sum.devices.all;
            else if (d.delivered > 0) ++sum.devices.some, partial.emplace_back(d.order, &mac);
            else ++sum.devices.none;
        }
    }
    std::sort(partial.begin(), partial.end());
    for (const auto& p : partial) sum.devices.partial.push_back(*p.second);
    sum.reason = e.signal ? ending_text(e, t, false) : e.reason;
    return sum;
}

class batch_delivery {
public:
    // Lane `lane` of `lanes`: the devices that fall to it, over `jobs` connections of its own.
    batch_delivery(batch_setup& setup, lanes_shared& shared, unsigned lane, unsigned lanes, unsigned jobs)
        : s_(setup),
          o_(setup.options),
          progress_(o_.quiet, setup.total, setup.report_fd),
          pool_(ioc_, setup, jobs),
          signals_(ioc_, SIGINT, SIGTERM, SIGHUP),
          timers_{asio::steady_timer(ioc_), asio::steady_timer(ioc_)},
          clock_(ioc_),
          shared_(shared),
          lane_{lane, lanes},
          pace_(ioc_) {
        policy_ = {o_.retries, o_.plan, o_.skip_unchanged, true, false};
        if (lanes == 1) gate_ = std::move(setup.gate);  // one lane has the devices as the manifest was read through
        clock_.verdicts.assign(gate_.current, stage_verdict::passed);  // passed in the run resumed
    }

    // Runs the lane's loop to its end. Throws plinket::failure when the report can't be written.
    void run(std::unique_ptr<manifest_reader> manifest) {
        signals_.async_wait([this](error_code ec, int signal) { on_signal(ec, signal); });
        if (lane_.index == 0 && s_.delivered && s_.delivered->torn_lines() > 0)
            progress_.note("passed over " + std::to_string(s_.delivered->torn_lines()) + " torn line" +
                           (s_.delivered->torn_lines() == 1 ? "" : "s") + " at the end of " + o_.resume);
        if (lane_.index == 0 && progress_.shown()) tick();
        begin_pass(std::move(manifest));
        ioc_.run();
        const std::lock_guard lock(shared_.report);
        s_.report->flush();
    }

    // Stops the lane's loop from any thread: another lane failed.
    void stop() {
        asio::post(ioc_, [this] { finish(); });
    }

    const run_ending& ending() const { return ending_; }
    const run_clock& clock() const { return clock_; }
    const stage_gate& gate() const { return gate_; }
    const progress_display& progress() const { return progress_; }

private:
    // --- The rows' steps ---

    void tick() {
        timers_.progress.expires_after(progress_.every());
        timers_.progress.async_wait([this](error_code ec) {
            if (ec) return;
            progress_.show(counts(), working_seconds(), stage_text());
            tick();
        });
    }

    // Starts what can be started; called after every change.
    void pump() {
        check_limits();
        if (policy_.winding_down) end_waiting_rows();
        for (int turn = rows_per_turn; turn > 0 && start_or_take_one(); --turn)
            if (turn == 1) asio::post(ioc_, [this] { pump(); });  // the sockets get their turn first
        end_pass_if_done();
    }

    // One step: a ready row onto an idle connection, else the next row from the reader. False
    // when neither can be done now.
    bool start_or_take_one() {
        while (!rows_.ready.empty() && rows_.ready.front()->row.state != row_state::ready) rows_.ready.pop_front();
        http_connection* idle = idle_connection();
        if (idle != nullptr && !rows_.ready.empty() && !policy_.winding_down) {
            const auto now = clock_type::now();
            const auto at = std::max(pace_.next_slot, clock_type::time_point(clock_type::duration(shared_.pause_until.load())));
            if (at > now) return wake_at(at), false;
            const row_ptr r = rows_.ready.front();
            rows_.ready.pop_front();
            return start(*idle, r, now), true;
        }
        if (idle == nullptr && !policy_.winding_down && !o_.dry_run) return false;
        return take_row();
    }

    http_connection* idle_connection() {
        for (auto& c : pool_.connections)
            if (!c->busy()) return c.get();
        return nullptr;
    }

    void wake_at(clock_type::time_point at) {
        pace_.timer.expires_at(at);
        pace_.timer.async_wait([this](error_code ec) {
            if (!ec) pump();
        });
    }

    // The reader's next row, into its target's queue when its device's stage is under way, or
    // ended at once: refused or skipped by --resume, a dry run, or after the run wound down.
    bool take_row() {
        if (!reader_ || rows_.pass_read || clock_.waiting_until) return false;
        if (!policy_.winding_down && !o_.dry_run && rows_.open.size() >= std::size_t{o_.jobs} * 4) return false;
        std::optional<prepared_row> p = rows_.held ? take_held() : reader_->take();
        if (!p) {
            rows_.pass_read = reader_->finished();
            return false;
        }
        device_record* device = p->report.mac ? &device_of(gate_, *p->report.mac, static_cast<std::uint32_t>(p->report.line)) : nullptr;
        if (device && !policy_.winding_down) {
            const admission a = admit(gate_, *device);
            if (a == admission::later) return true;
            if (a == admission::hold) return rows_.held.emplace(std::move(*p)), false;
        }
        const row_ptr r = open_row(std::move(*p), device);
        if (policy_.winding_down) return end_unsent(r), true;
        if (r->row.prepared.settled) {
            if (device && r->row.report().result == row_result::refused) row_sent(gate_, *device);  // a refusal fills its stage as a failure
            return end_row(r), true;
        }
        if (o_.dry_run) {
            r->row.report().result = row_result::skipped;
            return end_row(r), true;
        }
        r->target = *r->row.report().mac + '\0' + *r->row.report().type;
        std::vector<row_ptr>& queue = rows_.targets[r->target];
        queue.push_back(r);
        r->row.state = queue.size() == 1 ? row_state::ready : row_state::behind;
        if (queue.size() == 1) rows_.ready.push_back(r);
        return true;
    }

    std::optional<prepared_row> take_held() {
        std::optional<prepared_row> p(std::move(*rows_.held));
        rows_.held.reset();
        return p;
    }

    row_ptr open_row(prepared_row&& p, device_record* device) {
        row_ptr r = std::make_shared<live_row>(live_row{batch_row{std::move(p)}});
        r->row.stage = gate_.current;
        r->device = device;
        rows_.open.insert(r);
        if (device) row_taken(gate_, *device);
        return r;
    }

    void start(http_connection& connection, const row_ptr& r, clock_type::time_point now) {
        policy_.get_served = policy_.get_served && shared_.get_served.load();
        const row_step step = r->next ? *r->next : first_step(r->row, policy_);
        r->next.reset();
        apply_step(r->row.report(), step);
        if (step.kind == step_kind::end) return end_row(r);
        report_line& report = r->row.report();
        r->row.state = step.kind == step_kind::ask ? row_state::asking : row_state::sending;
        r->row.resent = step.resend;
        r->connection = &connection;
        if (r->row.started == clock_type::time_point{}) r->row.started = now;
        r->request_counts = step.counts;
        if (step.counts) ++report.attempts;
        if (r->row.state == row_state::sending) row_sent(gate_, *r->device);
        if (o_.rate > 0)
            pace_.next_slot = std::max(pace_.next_slot, now) +
                         std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / o_.rate));
        const std::span<const std::byte> blob = r->row.prepared.blob->bytes();
        auto done = [this, r](const post_outcome& outcome) { request_ended(r, outcome); };
        if (r->row.state == row_state::asking)
            return connection.get(r->row.prepared.target, blob.size() + copy_beyond_blob, std::move(done));
        connection.post(
            r->row.prepared.target,
            [blob] { return body_pieces{blob.size(), [blob](std::uint64_t at) { return blob.subspan(at); }}; },
            std::move(done));
    }

    void request_ended(const row_ptr& r, const post_outcome& outcome) {
        r->connection = nullptr;
        if (r->row.state == row_state::ended) return pump();  // ended unsent by a drain while it connected
        const row_step step = next_step(r->row, outcome, policy_, pace_.random);
        apply_step(r->row.report(), step);
        if (step.get_refused) policy_.get_served = false;
        if (step.get_refused && shared_.get_served.exchange(false))
            progress_.note("the server answers GET with " + std::to_string(*outcome.status) +
                           ": what it holds can't be known, " + (o_.plan ? "and no row's plan is" : "and every row is sent"));
        switch (step.kind) {
            case step_kind::send:
            case step_kind::ask:
                r->next = step;
                r->row.state = row_state::ready;
                rows_.ready.push_front(r);
                break;
            case step_kind::wait: retry_later(r, step); break;
            case step_kind::end: end_row(r); break;
            case step_kind::end_unsent: end_unsent(r); break;
        }
        pump();
    }

    void retry_later(const row_ptr& r, const row_step& step) {
        const auto at = clock_type::now() + step.delay;
        if (step.pause_all) {
            clock_type::rep until = shared_.pause_until.load();
            while (until < at.time_since_epoch().count() && !shared_.pause_until.compare_exchange_weak(until, at.time_since_epoch().count())) {
            }
        }
        r->row.state = row_state::waiting_to_retry;
        r->retry_timer.emplace(ioc_, at);
        r->retry_timer->async_wait([this, r](error_code ec) {
            if (ec || r->row.state != row_state::waiting_to_retry) return;
            r->row.state = row_state::ready;
            rows_.ready.push_front(r);
            pump();
        });
    }

    // A row never sent: skipped with why the run wound down (one delivered before stays so, for a
    // later --resume).
    void end_unsent(const row_ptr& r) {
        report_line& report = r->row.report();
        if (!report.delivered_before) {
            report.result = row_result::skipped;
            report.error = ending_.not_started;
            report.sha256.reset();
        }
        end_row(r);
    }

    // The one end of every row: its line, its counts, its blob let go and the next row of its
    // target made ready. It ends no other row: the loop's next turn does what follows.
    void end_row(const row_ptr& r) {
        batch_row& row = r->row;
        report_line& report = row.report();
        row.state = row_state::ended;
        if (r->retry_timer) r->retry_timer->cancel();
        if (row.started != clock_type::time_point{})
            report.ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - row.started).count());
        const bool staged = !gate_.stages.empty();
        if (staged) report.stage = row.stage + 1;
        if ((o_.plan || o_.dry_run) && row.prepared.blob && report.result == row_result::skipped) {
            report.url = url_of(s_.host, s_.port, row.prepared.target);
            report.size = row.prepared.blob->bytes().size();
            if (o_.dry_run) report.error = "not sent: --dry-run";
        }
        if (!lines_held_) {
            lines_held_ = true;
            timers_.report.expires_after(report_held_at_most);
            timers_.report.async_wait([this](error_code ec) {
                if (ec) return;
                lines_held_ = false;
                const std::lock_guard lock(shared_.report);
                s_.report->flush();
            });
        }
        const std::string line = report_text(report);  // made before the lock, which the other lane may want
        {
            const std::lock_guard lock(shared_.report);
            s_.report->add(line);
        }
        // A row counts in the stage of its device; one without a device, in the stage under way.
        std::optional<std::size_t> stage = staged ? std::optional(row.stage) : std::nullopt;
        if (report.mac) {
            device_record& device = *r->device;
            if (staged) stage = device.stage;
            row_ended(gate_, device, row_in_place(report));
        }
        {
            const std::lock_guard lock(shared_.figures);
            count_row(shared_.tally, report, stage);
        }
        if (rows_.reported.size() <= row.prepared.number) rows_.reported.resize(row.prepared.number + 1);
        rows_.reported[row.prepared.number] = true;
        if (!o_.blobs.empty() && row.prepared.blob && (o_.plan || o_.dry_run || report.result == row_result::failed))
            write_blob_file(o_.blobs, *report.mac, *report.type, row.prepared.blob->bytes());
        row.prepared.blob.reset();
        rows_.open.erase(r);
        if (!row.prepared.settled && !o_.dry_run) release_target(r);
    }

    // The row that waited for this one goes next.
    void release_target(const row_ptr& r) {
        const auto it = rows_.targets.find(r->target);
        if (it == rows_.targets.end()) return;
        std::erase(it->second, r);
        if (it->second.empty()) return void(rows_.targets.erase(it));
        const row_ptr& next = it->second.front();
        if (next->row.state != row_state::behind) return;
        next->row.state = row_state::ready;
        rows_.ready.push_back(next);
    }

    // --- Limits, stages, the run's end ---

    // --max-failures and --abort-if-failed, on the rows ended so far.
    void check_limits() {
        if (policy_.winding_down || o_.dry_run) return;
        ended_rows e;
        {
            const std::lock_guard lock(shared_.figures);
            e = shared_.tally.ended;
        }
        if (o_.max_failures && e.failed >= *o_.max_failures)
            wind_down(run_end::max_failures, std::to_string(e.failed) + " rows had failed (--max-failures " +
                                                 std::to_string(*o_.max_failures) + ")");
        else if (o_.abort_if_failed && failed_share_exceeded(e, *o_.abort_if_failed, o_.abort_min.value_or(default_abort_min)))
            wind_down(run_end::abort_if_failed, failed_share_reason(e, *o_.abort_if_failed).substr(std::strlen("not started: ")));
    }

    // No new row or attempt: rows still to come are reported not started, with `reason`.
    void wind_down(run_end cause, const std::string& reason) {
        if (ending_.cause == run_end::done || (ending_.cause == run_end::drained && cause == run_end::stopped))
            ending_.cause = cause;
        if (policy_.winding_down) return;
        policy_.winding_down = true;
        ending_.reason = reason;
        ending_.not_started = "not started: " + reason;
        pace_.timer.cancel();
        if (clock_.waiting_until) {
            clock_.timer.cancel();
            clock_.waiting_until.reset();
        }
        if (reader_) reader_->stop_preparing();
        asio::post(ioc_, [this] { pump(); });
    }

    // While the run winds down: rows that wait for a connection, their target or a retry end, and
    // so do those whose request has not yet gone out; what is in flight ends as its connection
    // lets it.
    void end_waiting_rows() {
        for (const row_ptr& r : std::vector(rows_.open.begin(), rows_.open.end())) {
            batch_row& row = r->row;
            if (row.state == row_state::asking || row.state == row_state::sending) {
                // Its outcome is on its way, or bytes of it may have gone out: it ends as that lets it.
                if (!r->connection->busy() || r->connection->sending()) continue;
                if (r->request_counts) --row.report().attempts;
                row.started = {};
                http_connection& connection = *r->connection;
                end_unsent(r);
                connection.abandon(*ending_.not_started);
            } else if (row.state == row_state::waiting_to_retry || (row.state != row_state::ended && row.report().attempts > 0)) {
                end_row(r);  // with its last attempt's error
            } else if (row.state != row_state::ended) {
                end_unsent(r);
            }
        }
        rows_.ready.clear();
        rows_.targets.clear();
        if (rows_.held) {
            device_record* device = rows_.held->report.mac ? &device_of(gate_, *rows_.held->report.mac) : nullptr;
            end_unsent(open_row(std::move(*take_held()), device));
        }
    }

    void begin_pass(std::unique_ptr<manifest_reader> manifest) {
        reader_.reset();
        rows_.pass_read = false;
        // Rows whose lines an earlier pass wrote are passed over.
        auto reported = std::make_shared<const std::vector<bool>>(rows_.reported);
        auto wanted = [reported, lane = lane_](const manifest_row& row) {
            if (lane.count > 1 && lane_of(row, lane.count) != lane.index) return false;
            return row.number >= reported->size() || !(*reported)[row.number];
        };
        // Rows are handed over in batches, so that the reader is woken once for many.
        reader_.emplace(std::move(manifest), o_, s_.delivered, std::max<std::size_t>(64, std::size_t{o_.jobs} * 2), std::move(wanted),
                        [this] { asio::post(ioc_, [this] { pump(); }); });
        if (policy_.winding_down) reader_->stop_preparing();
        asio::post(ioc_, [this] { pump(); });
    }

    // A pass whose rows have all ended: the stage reads the manifest again, is judged, or the run ends.
    void end_pass_if_done() {
        if (ending_.done || !rows_.pass_read || rows_.held || !rows_.open.empty() || clock_.waiting_until) return;
        if (policy_.winding_down) {
            if (ending_.final_pass || !rows_untaken()) return finish();
            ending_.final_pass = true;
            ++gate_.pass;
            return begin_pass(reopen_manifest(s_));
        }
        if (stage_wants_another_pass(gate_)) {
            ++gate_.pass;
            gate_.left_devices = false;
            return begin_pass(reopen_manifest(s_));
        }
        if (gate_.stages.empty()) return finish();
        judge();
    }

    void judge() {
        stage_gate& g = gate_;
        const std::size_t i = g.current;
        stage_tally t;
        {
            const std::lock_guard lock(shared_.figures);
            if (i < shared_.tally.stages.size()) t = shared_.tally.stages[i];
        }
        clock_.verdicts.push_back(judge_stage(t, o_.abort_if_failed));
        const bool untaken = rows_untaken();
        if (clock_.verdicts.back() == stage_verdict::failed) {
            const bool canary = o_.canary > 0 && i == 0;
            std::string reason = o_.abort_if_failed
                                     ? (canary ? "the canary" : stage_label(g, i)) + ": " +
                                           failed_share_reason({t.failed, t.ended()}, *o_.abort_if_failed)
                                               .substr(std::strlen("not started: "))
                                 : canary ? "the canary rows were not all delivered"
                                          : stage_label(g, i) + " ended with " + std::to_string(t.delivered + t.held) +
                                                " of " + std::to_string(t.rows) + " rows delivered";
            if (i + 1 == g.stages.size() || !untaken) return ending_.reason = reason, finish();
            wind_down(o_.canary > 0 ? run_end::canary : run_end::phase, reason);
            return end_pass_if_done();
        }
        if (i + 1 == g.stages.size() || !untaken) {
            clock_.verdicts.resize(g.stages.size(), stage_verdict::passed);  // the stages left had no device
            return finish();
        }
        next_stage(g);
        if (o_.phase_wait.count() == 0) return begin_pass(reopen_manifest(s_));
        progress_.note(stage_label(g, i) + " passed: " + std::to_string(t.delivered + t.held) + " of " +
                       std::to_string(t.rows) + " rows delivered; " + stage_label(g, g.current) + " starts in " +
                       duration_text(o_.phase_wait.count()));
        clock_.waiting_until = clock_type::now() + o_.phase_wait;
        clock_.timer.expires_at(*clock_.waiting_until);
        clock_.timer.async_wait([this](error_code ec) {
            if (ec || !clock_.waiting_until) return;
            clock_.waited += o_.phase_wait;
            clock_.waiting_until.reset();
            begin_pass(reopen_manifest(s_));
        });
    }

    // The first SIGINT, SIGTERM or SIGHUP drains the run; a second SIGINT or SIGTERM then stops
    // it at once, abandoning what is in flight. SIGHUP during a drain changes nothing.
    void on_signal(error_code ec, int signal) {
        if (ec) return;
        signals_.async_wait([this](error_code e, int s) { on_signal(e, s); });
        if (ending_.signal == 0) {
            ending_.signal = signal;
            wind_down(run_end::drained, "drained on " + signal_name(signal));
            ending_.cause = run_end::drained;
            return;
        }
        if (signal == SIGHUP || ending_.stopped) return;
        ending_.signal = signal;
        ending_.stopped = true;
        wind_down(run_end::stopped, "");
        for (auto& c : pool_.connections) c->abandon("abandoned: interrupted by " + signal_name(signal));
    }

    // Rows of the manifest that no line tells yet.
    bool rows_untaken() const { return !gate_.stages.empty() && s_.total && counts().done() < *s_.total; }

    batch_counts counts() const {
        const std::lock_guard lock(shared_.figures);
        return shared_.tally.counts;
    }

    void finish() {
        ending_.done = true;
        for (auto& c : pool_.connections) c->abandon("closed");
        pace_.timer.cancel();
        timers_.progress.cancel();
        timers_.report.cancel();
        clock_.timer.cancel();
        error_code ignored;
        signals_.cancel(ignored);
        reader_.reset();
        ioc_.stop();
    }

    // --- What the run tells ---

    double working_seconds() const {
        auto waited = clock_.waited;
        if (clock_.waiting_until) waited += o_.phase_wait - (*clock_.waiting_until - clock_type::now());
        return clock_.seconds() - std::chrono::duration<double>(waited).count();
    }

    std::string stage_text() const {
        if (gate_.stages.empty() || ending_.done) return "";
        std::string text = stage_label(gate_, gate_.current);
        if (clock_.waiting_until)
            text += " starts in " + duration_text((std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                           *clock_.waiting_until - clock_type::now()).count()) + 999) / 1000 * 1000);
        return text;
    }

    batch_setup& s_;
    const batch_options& o_;
    progress_display progress_;
    asio::io_context ioc_{1};
    connection_pool pool_;
    asio::signal_set signals_;
    struct {
        asio::steady_timer progress, report;  // the next redraw; the report's lines held
    } timers_;
    std::optional<row_reader> reader_;
    rows_under_way rows_;
    run_ending ending_;
    run_clock clock_;
    lanes_shared& shared_;
    struct {
        unsigned index, count;
    } lane_;
    stage_gate gate_;
    bool lines_held_ = false;  // the report timer runs for lines of this lane
    row_policy policy_;
    request_pace pace_;
};

// Lanes for a run that can have them: no stages, whose order is the whole manifest's, no --rate,
// which one loop spaces, and a manifest that each lane can open for itself.
unsigned lanes_for(const batch_setup& s) {
    const batch_options& o = s.options;
    const bool file = o.manifest != "-" && s.total.has_value();
    return s.gate.stages.empty() && file && !o.dry_run && o.rate == 0 ? std::min(most_lanes, o.jobs) : 1;
}

// What ended a run of several lanes: the first cause any of them had, and the signal.
run_ending ending_of(const std::vector<std::unique_ptr<batch_delivery>>& lanes) {
    run_ending e = lanes.front()->ending();
    for (const auto& lane : lanes) {
        const run_ending& l = lane->ending();
        if (e.cause == run_end::done && l.cause != run_end::done) e.cause = l.cause, e.reason = l.reason;
        if (l.stopped && !e.stopped) e.cause = run_end::stopped, e.stopped = true, e.signal = l.signal;
        if (e.signal == 0) e.signal = l.signal;
    }
    return e;
}

}  // namespace

int run_batch(batch_setup& setup) {
    const batch_options& o = setup.options;
    const unsigned count = lanes_for(setup);
    lanes_shared shared;
    std::vector<std::unique_ptr<batch_delivery>> lanes;
    std::vector<std::unique_ptr<manifest_reader>> manifests;
    for (unsigned k = 0; k < count; ++k) {
        const unsigned jobs = o.jobs / count + (k < o.jobs % count ? 1 : 0);
        lanes.push_back(std::make_unique<batch_delivery>(setup, shared, k, count, jobs));
        manifests.push_back(k == 0 ? std::move(setup.manifest) : reopen_manifest(setup));
    }
    std::mutex failed;
    std::exception_ptr error;
    auto run_lane = [&](unsigned k) {
        try {
            lanes[k]->run(std::move(manifests[k]));
        } catch (...) {
            const std::lock_guard lock(failed);
            if (!error) error = std::current_exception();
            for (const auto& lane : lanes) lane->stop();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < count; ++k) threads.emplace_back(run_lane, k);
    run_lane(0);
    for (std::thread& t : threads) t.join();

    std::vector<const stage_gate*> gates;
    gates.reserve(lanes.size());
    for (const auto& lane : lanes) gates.push_back(&lane->gate());
    run_ending ending = ending_of(lanes);
    const run_clock& clock = lanes.front()->clock();
    const progress_display& progress = lanes.front()->progress();
    auto write_summary = [&](int status) {
        if (o.summary.empty()) return;
        const std::string json = summary_json(summary_of(setup, gates, shared.tally, clock, ending, status));
        write_summary_file(o.summary, json);
        progress.summary_json_line(json);
    };
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const failure& e) {
            ending.cause = run_end::error;
            ending.reason = e.what();
            try {
                write_summary(1);
            } catch (const failure&) {  // the first failure is the one told
            }
            throw;
        }
    }
    progress.summary(shared.tally.counts, clock.seconds(), ending_text(ending, shared.tally, o.plan || o.skip_unchanged));
    const int status = exit_status(ending, shared.tally, clock.verdicts, o);
    write_summary(status);
    return status;
}

}  // namespace plinket
