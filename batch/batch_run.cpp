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

#include "batch/blob_files.h"
#include "batch/keepalive_connection.h"
#include "batch/progress.h"
#include "batch/retry_policy.h"
#include "batch/row_reader.h"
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

std::uint64_t ms_since(clock_type::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// A row on its way: its blob, and what its attempts have brought so far.
struct row_job {
    prepared_row row;
    bool canary = false;
    bool resent_on_new_connection = false;
    clock_type::time_point started{};
    std::optional<asio::steady_timer> retry_timer{};
};

std::string url_of(const std::string& host, const std::string& target) {
    return "http://" + host_for_text(host) + ":" + std::to_string(document_server_port) + target;
}

// Progress on standard error: redrawn in place on a terminal, else a line every 10 s.
class progress_display {
public:
    // A report on the same terminal would break into a redrawn line: then plain lines are shown.
    progress_display(bool quiet, std::optional<std::uint64_t> total, int report_fd)
        : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1 && isatty(report_fd) != 1), total_(total) {}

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
          progress_(o_.quiet, setup.total, setup.report_fd),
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
        reader_.emplace(std::move(setup.manifest), o_, setup.delivered, std::size_t{o_.jobs} * 2,
                        [this] { asio::post(ioc_, [this] { pump(); }); });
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
        for (int turn = rows_per_turn; turn > 0; --turn) {
            keepalive_connection* idle = idle_connection();
            if (idle != nullptr && !ready_.empty()) {
                const auto now = clock_type::now();
                const auto at = std::max(next_slot_, pause_until_);
                if (at > now) {
                    wake_at(at);
                    break;
                }
                std::shared_ptr<row_job> job = ready_.front();
                ready_.pop_front();
                send(*idle, job, now);
            } else if (stop_reason_) {  // the rest of the shard is reported, not sent
                if (!skip_next_row()) break;
            } else if (idle == nullptr || !take_row()) {
                break;
            }
            if (turn == 1) asio::post(ioc_, [this] { pump(); });  // the sockets get their turn first
        }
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

    // The next ready row of the shard into the ready queue, or reported at once. False when no
    // row may be taken now, or none is ready yet.
    bool take_row() {
        if (manifest_done_ || rows_open_ >= window_) return false;
        if (canary_left_ == 0 && canary_open_ > 0) return false;  // the canary rows go alone
        std::optional<prepared_row> row = reader_->take();
        if (!row) {
            manifest_done_ = reader_->finished();
            return false;
        }
        auto job = std::make_shared<row_job>(row_job{std::move(*row)});
        if (!job->row.report.delivered_before && canary_left_ > 0) {
            --canary_left_;
            ++canary_open_;
            job->canary = true;
        }
        ++rows_open_;
        if (job->row.settled) finish(*job);
        else ready_.push_back(std::move(job));
        return true;
    }

    // After --max-failures or a failed canary: the next row is reported skipped, not sent.
    bool skip_next_row() {
        if (manifest_done_) return false;
        std::optional<prepared_row> row = reader_->take();
        if (!row) {
            manifest_done_ = reader_->finished();
            return false;
        }
        report_line& r = row->report;
        if (!r.delivered_before) {  // one delivered before stays so, for a later --resume
            r.result = row_result::skipped;
            r.error = *stop_reason_;
            r.sha256.reset();
        }
        write_report(r);
        return true;
    }

    void send(keepalive_connection& connection, const std::shared_ptr<row_job>& job, clock_type::time_point now) {
        if (job->row.report.attempts == 0 && !job->resent_on_new_connection) job->started = now;
        ++job->row.report.attempts;
        if (o_.rate > 0)
            next_slot_ = std::max(next_slot_, now) +
                         std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / o_.rate));
        connection.post(job->row.target, job->row.blob->bytes(), [this, job](attempt_outcome outcome) { attempt_ended(job, std::move(outcome)); });
    }

    void attempt_ended(const std::shared_ptr<row_job>& job, attempt_outcome outcome) {
        report_line& r = job->row.report;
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
        if (r.result == row_result::delivered) pump();  // the connection takes its next row before the report is written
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
        if (!delay) delay = backoff_delay(job->row.report.attempts, random_);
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
        report_line& r = job.row.report;
        if (job.started != clock_type::time_point{}) r.ms = ms_since(job.started);
        write_report(r);
        if (!o_.blobs.empty() && r.result == row_result::failed && job.row.blob)
            write_blob_file(o_.blobs, *r.mac, *r.type, job.row.blob->bytes());
        job.row.blob.reset();
        --rows_open_;
        const bool failed = r.result == row_result::failed || r.result == row_result::refused;
        if (job.canary) {
            --canary_open_;
            if (r.result != row_result::delivered) canary_failed_ = true;
            if (canary_left_ == 0 && canary_open_ == 0 && canary_failed_)
                stop("not started: the canary rows were not all delivered");
        }
        if (failed && o_.max_failures && ++failures_ >= *o_.max_failures)
            stop("not started: " + std::to_string(failures_) + " rows had failed (--max-failures " +
                 std::to_string(*o_.max_failures) + ")");
    }

    // No new row starts: the rest are reported with `reason`, unread.
    void stop(const std::string& reason) {
        if (stop_reason_) return;
        stop_reason_ = reason;
        reader_->stop_preparing();
        std::deque<std::shared_ptr<row_job>> never_sent;
        std::erase_if(ready_, [&](const std::shared_ptr<row_job>& job) {
            if (job->row.report.attempts > 0) return false;
            never_sent.push_back(job);
            return true;
        });
        for (const auto& job : never_sent) {
            job->row.report.result = row_result::skipped;
            job->row.report.error = reason;
            job->row.report.sha256.reset();
            finish(*job);
        }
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
            if (job->row.report.attempts > 0) finish(*job);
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

    std::optional<row_reader> reader_;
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
    const progress_display progress(o.quiet, setup.total, setup.report_fd);
    batch_counts counts;
    std::uint64_t refused = 0;
    const auto started = clock_type::now();
    while (std::optional<manifest_row> row = setup.manifest->next()) {
        if (!in_shard(*row, o)) continue;
        prepared_row p = prepare_row(std::move(*row), setup.delivered.get());
        report_line& r = p.report;
        if (!p.settled) {
            r.result = row_result::skipped;
            r.error = "not sent: --dry-run";
            r.url = url_of(setup.host, p.target);
            r.size = p.blob->bytes().size();
            if (!o.blobs.empty()) write_blob_file(o.blobs, *r.mac, *r.type, p.blob->bytes());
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

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return !a.empty() && !b.empty() && a != "-" && b != "-" && ::stat(a.c_str(), &sa) == 0 &&
           ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The report is written from its start: it must not be a file the run reads.
void refuse_report_over_input(const batch_options& o) {
    if (same_file(o.report, o.manifest))
        throw failure("cannot write the report to " + o.report + ": it is the manifest, which it would overwrite");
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
    return setup;
}

int run_batch(batch_setup& setup) {
    if (setup.options.dry_run) return dry_run(setup);
    batch_delivery delivery(setup);
    return delivery.run();
}

}  // namespace plinket
