// Reading and encoding rows ahead of the sending, in a thread of their own.
#include "batch/row_reader.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <chrono>
#include <thread>
#include <utility>

#include "batch/batch_options.h"
#include "batch/blob_digest.h"
#include "subdoc/run_arguments.h"
#include "subdoc/subdoc_file.h"
#include "upload/address.h"

namespace plinket {
namespace {

constexpr std::size_t ahead_bytes = std::size_t{4} << 20;

report_line line_of(const manifest_row& row) {
    report_line r;
    r.line = row.line;
    if (row.mac_type_known || row.fault.empty()) {
        r.mac = row.mac;
        r.type = row.subdoc_type;
    }
    return r;
}

prepared_row unread_row(const manifest_row& row) {
    prepared_row p;
    p.report = line_of(row);
    p.number = row.number;
    p.unread = p.settled = true;
    return p;
}

}  // namespace

// By the device, so that two machines never post to the same device and type at once: the
// FNV-1a hash of the MAC's bytes, mod N. A row whose MAC couldn't be read goes by its number.
bool in_shard(const manifest_row& row, const batch_options& options) {
    if (!row.mac_type_known && !row.fault.empty()) return row.number % options.shards == options.shard - 1;
    return mac_shard(row.mac, options.shards) == options.shard - 1;
}

std::uint64_t mac_hash(std::string_view mac) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char c : mac) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return h;
}

std::uint64_t mac_shard(std::string_view mac, std::uint64_t shards) { return mac_hash(mac) % shards; }

prepared_row prepare_row(manifest_row&& row, const delivered_rows* delivered) {
    prepared_row p;
    report_line& r = p.report = line_of(row);
    p.number = row.number;
    r.result = row_result::refused;
    p.settled = true;
    if (!row.fault.empty()) {
        r.error = row.fault;
        return p;
    }
    try {
        p.blob.emplace(encode_subdoc_file(checked_run_values(row.subdoc_json, row.subdoc_type, row.tr181, row.mac)));
        p.target = document_target(row.mac, row.subdoc_type);
    } catch (const nul_byte_failure& e) {  // a field's fault: told with its line, like the manifest's own faults
        r.error = "line " + std::to_string(row.line) + ": " + e.what();
        return p;
    } catch (const std::exception& e) {
        r.error = e.what();
        return p;
    }
    r.sha256 = sha256_hex(p.blob->bytes());
    if (const auto later = delivered ? delivered->later_than(row.mac, row.subdoc_type, row.line) : std::nullopt) {
        r.result = row_result::skipped;
        r.error = "not sent: line " + std::to_string(*later) + ", a later row of the same device and type, was delivered";
        r.superseded_by = later;
        p.blob.reset();
        return p;
    }
    if (delivered && delivered->contains(row.mac, row.subdoc_type, *r.sha256)) {
        r.result = row_result::skipped;
        r.error = "not sent: delivered by an earlier run (--resume)";
        r.delivered_before = true;
        p.blob.reset();
        return p;
    }
    r.result = row_result::failed;  // until an attempt says otherwise
    p.settled = false;
    return p;
}

struct row_reader::state {
    std::unique_ptr<manifest_reader> manifest;
    batch_options options;
    std::shared_ptr<const delivered_rows> delivered;
    std::size_t ahead;
    std::size_t ready_bytes = 0;  // of the blobs in `ready`
    std::function<bool(const manifest_row&)> wanted;
    std::function<void()> wake;

    std::mutex mutex;
    std::condition_variable room;
    std::deque<prepared_row> ready;
    bool end = false;
    bool preparing = true;
    bool abandoned = false;
    bool awaited = false;  // the sending found no row ready, and waits to be woken
    bool exited = false;   // the thread is done with everything here
    std::condition_variable gone;
    std::exception_ptr error;

    void run();
    void read_all();
    // Rows ready up to `ahead`, and blobs up to a few MiB however few the rows: large documents
    // are held a few at a time.
    bool full() const { return ready.size() >= ahead || ready_bytes >= ahead_bytes; }
    bool half_empty() const { return ready.size() <= ahead / 2 && ready_bytes <= ahead_bytes / 2; }
    bool put(prepared_row&& p);
};

// Puts a row ready; false once the reading is abandoned.
bool row_reader::state::put(prepared_row&& p) {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    ready_bytes += p.blob ? p.blob->bytes().size() : 0;
    ready.push_back(std::move(p));
    if (std::exchange(awaited, false)) wake();
    return true;
}

void row_reader::state::run() {
    read_all();
    release_digest_thread_state();
    std::lock_guard lock(mutex);
    exited = true;
    gone.notify_all();
}

void row_reader::state::read_all() {
    try {
        while (true) {
            bool prepare;
            {
                std::unique_lock lock(mutex);
                // Once full, the reading waits until half the rows have gone: one wake-up for
                // many rows, not one each.
                if (full()) room.wait(lock, [this] { return half_empty() || abandoned; });
                if (abandoned) return;
                prepare = preparing;
            }
            std::optional<manifest_row> row = manifest->next();
            if (!row) break;
            if (!in_shard(*row, options) || !wanted(*row)) continue;
            if (!put(prepare ? prepare_row(std::move(*row), delivered.get()) : unread_row(*row))) return;
        }
    } catch (...) {
        std::lock_guard lock(mutex);
        error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    if (abandoned) return;
    end = true;
    wake();
}

row_reader::row_reader(std::unique_ptr<manifest_reader> manifest, const batch_options& options,
                       std::shared_ptr<const delivered_rows> delivered, std::size_t ahead,
                       std::function<bool(const manifest_row&)> wanted, std::function<void()> wake)
    : state_(std::make_shared<state>()) {
    state_->wanted = std::move(wanted);
    state_->manifest = std::move(manifest);
    state_->options = options;
    state_->delivered = std::move(delivered);
    state_->ahead = ahead;
    state_->wake = std::move(wake);
    thread_ = std::thread([s = state_] { s->run(); });
}

// The thread is joined when it ends soon, as it does unless a read holds it (a pipe that sends
// nothing); such a thread is left to end with the process.
row_reader::~row_reader() {
    std::unique_lock lock(state_->mutex);
    state_->abandoned = true;
    state_->room.notify_all();
    const bool ended = state_->gone.wait_for(lock, std::chrono::seconds(1), [this] { return state_->exited; });
    lock.unlock();
    if (ended) thread_.join();
    else thread_.detach();
}

std::optional<prepared_row> row_reader::take() {
    state& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.ready.empty()) {
        if (s.end && s.error) std::rethrow_exception(std::exchange(s.error, nullptr));
        s.awaited = !s.end;
        return std::nullopt;
    }
    prepared_row p = std::move(s.ready.front());
    s.ready.pop_front();
    s.ready_bytes -= p.blob ? p.blob->bytes().size() : 0;
    if (s.half_empty()) s.room.notify_one();
    return p;
}

bool row_reader::finished() {
    std::lock_guard lock(state_->mutex);
    return state_->end && state_->ready.empty() && !state_->error;
}

void row_reader::stop_preparing() {
    std::lock_guard lock(state_->mutex);
    state_->preparing = false;
    for (prepared_row& p : state_->ready) {  // rows made ready before: their blobs go, as if never read
        if (p.settled) continue;
        p.blob.reset();
        p.unread = p.settled = true;
    }
    state_->ready_bytes = 0;
    state_->room.notify_one();
}

}  // namespace plinket
