// The batch: rows read and encoded one at a time, delivered over a pool of keep-alive connections
// on one event loop, retried when the failure is transient, each reported as it ends.
#include "batch/batch_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <random>
#include <unordered_set>
#include <vector>

#include "app/create_subdoc.h"
#include "app/run.h"
#include "batch/blob_digest.h"
#include "batch/blob_files.h"
#include "batch/keepalive_connection.h"
#include "batch/progress.h"
#include "batch/retry_policy.h"
#include "common/failure.h"
#include "common/host_text.h"
#include "upload/address.h"
#include "upload/result_line.h"

namespace plinket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds grace{5};  // what is in flight may finish this long after a signal
constexpr int rows_per_turn = 256;        // the loop looks at its sockets at least this often

bool in_shard(const manifest_row& row, const batch_options& o) { return row.number % o.shards == o.shard - 1; }

std::uint64_t ms_since(clock_type::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// A row on its way: its blob, and what its attempts have brought so far.
struct row_job {
    report_line report;
    std::string target;
    std::optional<encoded_blob> blob;
    bool canary = false;
    bool resent_on_new_connection = false;
    clock_type::time_point started{};
    std::optional<asio::steady_timer> retry_timer{};
};

// A row read and, where it can be, encoded: a job to send, or the line that reports it already.
struct prepared_row {
    std::shared_ptr<row_job> job;
    bool settled = false;  // job->report is final: refused, or skipped by --resume
};

std::string nul_field(const manifest_row& row) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"subdoc_json", &row.subdoc_json}, {"subdoc_type", &row.subdoc_type}, {"tr181", &row.tr181}, {"mac", &row.mac}};
    for (const auto& [name, value] : fields)
        if (value->find('\0') != std::string::npos) return name;
    return {};
}

// Reads the row's JSON file and encodes its blob as plinket would, refusing what plinket refuses.
prepared_row prepare_row(manifest_row&& row, const batch_setup& setup) {
    auto job = std::make_shared<row_job>();
    report_line& r = job->report;
    r.line = row.line;
    if (row.mac_type_known || row.fault.empty()) {
        r.mac = row.mac;
        r.type = row.subdoc_type;
    }
    r.result = row_result::refused;
    if (!row.fault.empty()) {
        r.error = row.fault;
        return {job, true};
    }
    // A command line can't hold a NUL byte, and the file name would end at it.
    if (const std::string field = nul_field(row); !field.empty()) {
        r.error = "line " + std::to_string(row.line) + ": the field \"" + field + "\" holds a NUL byte";
        return {job, true};
    }
    try {
        const char* const args[4] = {row.subdoc_json.c_str(), row.subdoc_type.c_str(), row.tr181.c_str(), row.mac.c_str()};
        const run_values values = checked_arguments(args);
        job->blob.emplace(encode_subdoc(values));
        job->target = document_target(row.mac, row.subdoc_type);
    } catch (const std::exception& e) {
        r.error = e.what();
        return {job, true};
    }
    r.sha256 = sha256_hex(job->blob->bytes());
    if (setup.delivered && setup.delivered->contains(row.mac, row.subdoc_type, *r.sha256)) {
        r.result = row_result::skipped;
        r.delivered_before = true;
        job->blob.reset();
        return {job, true};
    }
    r.result = row_result::failed;
    return {job, false};
}

std::string url_of(const std::string& host, const std::string& target) {
    return "http://" + host_for_text(host) + ":" + std::to_string(document_server_port) + target;
}

// Progress on standard error: redrawn in place on a terminal, else a line every 10 s.
class progress_display {
public:
    progress_display(bool quiet, std::optional<std::uint64_t> total)
        : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1), total_(total) {}

    std::chrono::milliseconds every() const { return terminal_ ? std::chrono::milliseconds(200) : std::chrono::seconds(10); }
    bool shown() const { return !quiet_; }

    void show(const batch_counts& counts, double seconds) const {
        if (quiet_) return;
        const std::string text = progress_text(counts, total_, seconds);
        if (terminal_) std::fprintf(stderr, "\r%s\033[K", text.c_str());
        else std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }

    void summary(const batch_counts& counts, double seconds, int signal) const {
        if (quiet_) return;
        std::fprintf(stderr, "%s%s\n", terminal_ ? "\r\033[K" : "", summary_text(counts, seconds, signal).c_str());
        std::fflush(stderr);
    }

private:
    bool quiet_;
    bool terminal_;
    std::optional<std::uint64_t> total_;
};

class batch_delivery {
public:
    explicit batch_delivery(batch_setup& setup)
        : setup_(setup),
          o_(setup.options),
          progress_(o_.quiet, setup.total),
          server_{setup.host, document_server_port},
          signals_(ioc_, SIGINT, SIGTERM),
          pump_timer_(ioc_),
          progress_timer_(ioc_),
          grace_timer_(ioc_),
          random_(std::random_device{}()) {
        for (unsigned i = 0; i < o_.jobs; ++i)
            connections_.push_back(std::make_unique<keepalive_connection>(ioc_, server_, timeouts_));
        // Rows wait for a connection or a retry; this bounds how many blobs are held meanwhile.
        window_ = std::size_t{o_.jobs} * 4;
        canary_left_ = o_.canary;
    }

    int run() {
        started_ = clock_type::now();
        signals_.async_wait([this](error_code ec, int signal) { on_signal(ec, signal); });
        if (progress_.shown()) tick();
        asio::post(ioc_, [this] { pump(); });
        ioc_.run();
        progress_.summary(counts_, seconds(), signal_);
        if (signal_) return 128 + signal_;
        return not_delivered_ == 0 ? 0 : 1;
    }

private:
    double seconds() const { return std::chrono::duration<double>(clock_type::now() - started_).count(); }

    void tick() {
        progress_timer_.expires_after(progress_.every());
        progress_timer_.async_wait([this](error_code ec) {
            if (ec) return;
            progress_.show(counts_, seconds());
            tick();
        });
    }

    // Starts what can be started. Handlers call it after every change; a call made while it runs
    // makes it go round once more.
    void pump() {
        if (pumping_) {
            pump_again_ = true;
            return;
        }
        pumping_ = true;
        do {
            pump_again_ = false;
            pump_once();
        } while (pump_again_);
        pumping_ = false;
        finish_if_done();
    }

    void pump_once() {
        if (signal_) return;
        int turn = rows_per_turn;
        while (turn-- > 0) {
            keepalive_connection* idle = idle_connection();
            if (idle == nullptr) break;
            if (ready_.empty()) {
                if (!take_row()) break;
                continue;
            }
            const auto now = clock_type::now();
            const auto at = std::max(next_slot_, pause_until_);
            if (at > now) {
                wake_at(at);
                break;
            }
            std::shared_ptr<row_job> job = ready_.front();
            ready_.pop_front();
            send(*idle, job, now);
        }
        if (stop_reason_ && !manifest_done_) skip_rest(turn);
        if (turn < 0 || (stop_reason_ && !manifest_done_)) asio::post(ioc_, [this] { pump(); });
    }

    keepalive_connection* idle_connection() {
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

    // Reads the next row of the shard into the ready queue, or reports it at once. False when no
    // row may be taken now.
    bool take_row() {
        if (manifest_done_ || stop_reason_ || rows_open_ >= window_) return false;
        if (canary_left_ == 0 && canary_open_ > 0) return false;  // the canary rows go alone
        std::optional<manifest_row> row = setup_.manifest->next();
        if (!row) {
            manifest_done_ = true;
            return false;
        }
        if (!in_shard(*row, o_)) return true;
        prepared_row p = prepare_row(std::move(*row), setup_);
        if (!p.job->report.delivered_before && canary_left_ > 0) {
            --canary_left_;
            ++canary_open_;
            p.job->canary = true;
        }
        ++rows_open_;
        if (p.settled) {
            finish(*p.job);
            return true;
        }
        ready_.push_back(std::move(p.job));
        return true;
    }

    // After --max-failures or a failed canary: the rest of the shard is reported, not sent.
    void skip_rest(int& turn) {
        while (turn-- > 0) {
            std::optional<manifest_row> row = setup_.manifest->next();
            if (!row) {
                manifest_done_ = true;
                return;
            }
            if (!in_shard(*row, o_)) continue;
            report_line r;
            r.line = row->line;
            if (row->mac_type_known || row->fault.empty()) {
                r.mac = row->mac;
                r.type = row->subdoc_type;
            }
            r.result = row_result::skipped;
            r.error = *stop_reason_;
            write_report(r);
        }
    }

    void send(keepalive_connection& connection, const std::shared_ptr<row_job>& job, clock_type::time_point now) {
        if (job->report.attempts == 0 && !job->resent_on_new_connection) job->started = now;
        ++job->report.attempts;
        if (o_.rate > 0)
            next_slot_ = std::max(next_slot_, now) +
                         std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / o_.rate));
        connection.post(job->target, job->blob->bytes(), [this, job](attempt_outcome outcome) { attempt_ended(job, std::move(outcome)); });
    }

    void attempt_ended(const std::shared_ptr<row_job>& job, attempt_outcome outcome) {
        report_line& r = job->report;
        // A keep-alive connection the server closed just as the request went out: sent again at
        // once on a new one, which is no attempt of its own.
        if (outcome.on_reused_connection && !job->resent_on_new_connection && !signal_) {
            job->resent_on_new_connection = true;
            --r.attempts;
            ready_.push_front(job);
            return pump();
        }
        job->resent_on_new_connection = false;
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
            finish(*job);
        pump();
    }

    void retry_later(const std::shared_ptr<row_job>& job, const attempt_outcome& outcome) {
        std::optional<std::chrono::milliseconds> delay;
        if (outcome.status && !outcome.retry_after.empty())
            delay = retry_after_delay(outcome.retry_after, std::chrono::system_clock::now());
        if (!delay) delay = backoff_delay(job->report.attempts, random_);
        const auto at = clock_type::now() + *delay;
        if (outcome.status == 429u) pause_until_ = std::max(pause_until_, at);  // the host asked every client to slow down
        job->retry_timer.emplace(ioc_, at);
        waiting_.insert(job);
        job->retry_timer->async_wait([this, job](error_code ec) {
            if (ec || !waiting_.erase(job)) return;
            ready_.push_front(job);
            pump();
        });
    }

    void finish(row_job& job) {
        report_line& r = job.report;
        if (job.started != clock_type::time_point{}) r.ms = ms_since(job.started);
        write_report(r);
        if (!o_.blobs.empty() && r.result == row_result::failed && job.blob)
            write_blob_file(o_.blobs, *r.mac, *r.type, job.blob->bytes());
        job.blob.reset();
        --rows_open_;
        const bool failed = r.result == row_result::failed || r.result == row_result::refused;
        if (job.canary) {
            --canary_open_;
            if (r.result != row_result::delivered) canary_failed_ = true;
            if (canary_left_ == 0 && canary_open_ == 0 && canary_failed_ && !stop_reason_)
                stop_reason_ = "not started: the canary rows were not all delivered";
        }
        if (failed && o_.max_failures && ++failures_ >= *o_.max_failures && !stop_reason_)
            stop_reason_ = "not started: " + std::to_string(failures_) + " rows had failed (--max-failures " +
                           std::to_string(*o_.max_failures) + ")";
    }

    void write_report(const report_line& r) {
        setup_.report->write(r);
        switch (r.result) {
            case row_result::delivered: ++counts_.delivered; break;
            case row_result::failed: ++counts_.failed; break;
            case row_result::refused: ++counts_.refused; break;
            case row_result::skipped: ++counts_.skipped; break;
        }
        if (r.result != row_result::delivered && !r.delivered_before) ++not_delivered_;
    }

    // Nothing new starts; what waits for a retry ends now, what is in flight gets the grace time.
    void on_signal(error_code ec, int signal) {
        if (ec) return;
        const bool second = signal_ != 0;
        signal_ = signal;
        signals_.async_wait([this](error_code e, int s) { on_signal(e, s); });
        const std::string reason = std::string("abandoned: interrupted by SIG") + sigabbrev_np(signal);
        if (second) return abandon_all(reason);
        pump_timer_.cancel();
        for (const auto& job : std::vector(waiting_.begin(), waiting_.end())) {
            waiting_.erase(job);
            job->retry_timer->cancel();
            finish(*job);
        }
        for (const auto& job : ready_) {
            if (job->report.attempts > 0) finish(*job);
            else --rows_open_;  // never started: not reported
        }
        ready_.clear();
        grace_timer_.expires_after(grace);
        grace_timer_.async_wait([this, reason](error_code e) {
            if (!e) abandon_all(reason);
        });
        finish_if_done();
    }

    void abandon_all(const std::string& reason) {
        for (auto& c : connections_) c->abandon(reason);
    }

    void finish_if_done() {
        if (pumping_ || rows_open_ != 0) return;
        if (!signal_ && !manifest_done_) return;
        for (auto& c : connections_) c->abandon("closed");
        pump_timer_.cancel();
        progress_timer_.cancel();
        grace_timer_.cancel();
        error_code ignored;
        signals_.cancel(ignored);
        ioc_.stop();
    }

    batch_setup& setup_;
    const batch_options& o_;
    progress_display progress_;
    asio::io_context ioc_{1};
    server_address server_;
    connection_timeouts timeouts_{};
    std::vector<std::unique_ptr<keepalive_connection>> connections_;
    asio::signal_set signals_;
    asio::steady_timer pump_timer_, progress_timer_, grace_timer_;
    std::mt19937_64 random_;

    std::deque<std::shared_ptr<row_job>> ready_;
    std::unordered_set<std::shared_ptr<row_job>> waiting_;
    std::size_t rows_open_ = 0;  // taken and not yet reported
    std::size_t window_ = 0;
    bool manifest_done_ = false;
    std::optional<std::string> stop_reason_;
    int signal_ = 0;
    bool pumping_ = false, pump_again_ = false;
    clock_type::time_point next_slot_{}, pause_until_{}, started_{};
    std::uint64_t canary_left_ = 0, canary_open_ = 0;
    bool canary_failed_ = false;
    std::uint64_t failures_ = 0;
    batch_counts counts_;
    std::uint64_t not_delivered_ = 0;
};

// A dry run: every row read and encoded, nothing sent.
int dry_run(batch_setup& setup) {
    const batch_options& o = setup.options;
    const progress_display progress(o.quiet, setup.total);
    batch_counts counts;
    std::uint64_t refused = 0;
    const auto started = clock_type::now();
    while (std::optional<manifest_row> row = setup.manifest->next()) {
        if (!in_shard(*row, o)) continue;
        prepared_row p = prepare_row(std::move(*row), setup);
        report_line& r = p.job->report;
        if (!p.settled) {
            r.result = row_result::skipped;
            r.error = "not sent: --dry-run";
            r.url = url_of(setup.host, p.job->target);
            r.size = p.job->blob->bytes().size();
            if (!o.blobs.empty()) write_blob_file(o.blobs, *r.mac, *r.type, p.job->blob->bytes());
        }
        setup.report->write(r);
        switch (r.result) {
            case row_result::refused: ++counts.refused, ++refused; break;
            default: ++counts.skipped; break;
        }
    }
    progress.summary(counts, std::chrono::duration<double>(clock_type::now() - started).count(), 0);
    return refused == 0 ? 0 : 1;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

batch_setup prepare_batch(const batch_options& options, const std::string& host) {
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
    if (!options.resume.empty()) setup.delivered = read_delivered_rows(options.resume);
    if (!options.blobs.empty()) make_blob_directory(options.blobs);
    if (options.report.empty()) {
        setup.report = std::make_unique<report_writer>(STDOUT_FILENO, "standard output");
    } else {
        setup.report_fd = ::open(options.report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (setup.report_fd < 0) throw_errno("cannot open the report " + options.report, errno);
        setup.report = std::make_unique<report_writer>(setup.report_fd, options.report);
    }
    return setup;
}

int run_batch(batch_setup& setup) {
    if (setup.options.dry_run) return dry_run(setup);
    batch_delivery delivery(setup);
    return delivery.run();
}

}  // namespace plinket
