#pragma once
// The manifest's rows read and encoded in a thread of their own, a few rows ahead of the sending:
// a slow pipe or a slow file system holds up the next rows, never the connections' answers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "batch/manifest.h"
#include "batch/report_line.h"
#include "batch/resume.h"
#include "blob/subdoc_blob.h"

namespace plinket {

struct batch_options;

// A row read and, where it can be, encoded as plinket would.
struct prepared_row {
    report_line report;  // line, mac and type; the whole line when `settled`
    std::uint64_t number = 0;  // the row's number among the manifest's data rows, from 1
    std::string target;  // the request path
    std::optional<encoded_blob> blob;
    bool settled = false;  // refused, or skipped by --resume: reported as it stands
    bool unread = false;   // passed on without being encoded, after preparing stopped
};

// Reads the row's JSON file and encodes its blob, refusing what plinket refuses; a row that an
// earlier report shows delivered with the same blob is settled as skipped.
prepared_row prepare_row(manifest_row&& row, const delivered_rows* delivered);

// Whether the row is in the shard --shard K/N asks for: all rows of one device go to one shard.
bool in_shard(const manifest_row& row, const batch_options& options);
// The 64-bit FNV-1a hash of the MAC's bytes, and by it the shard, from 0, of the device's rows among `shards`.
std::uint64_t mac_hash(std::string_view mac);
std::uint64_t mac_shard(std::string_view mac, std::uint64_t shards);

class row_reader {
public:
    // Starts reading `manifest` (the rows of the shard that are `wanted` only), holding at most
    // `ahead` rows ready. `wanted` is called from the reading thread.
    // `wake` is called from the reading thread when a row becomes ready after take() found none,
    // and when the reading ends; never once the reader is destroyed.
    row_reader(std::unique_ptr<manifest_reader> manifest, const batch_options& options,
               std::shared_ptr<const delivered_rows> delivered, std::size_t ahead,
               std::function<bool(const manifest_row&)> wanted, std::function<void()> wake);
    // Abandons the reading and waits a moment for the thread to end; one held by a read ends
    // once the read returns, or with the process.
    ~row_reader();
    row_reader(const row_reader&) = delete;
    row_reader& operator=(const row_reader&) = delete;

    // A ready row, or nothing yet (then `wake` tells when there is). Rethrows what reading the
    // manifest threw.
    std::optional<prepared_row> take();
    // True once every row has been taken.
    bool finished();
    // The rows still to come are passed on unread, without their files read or encoded.
    void stop_preparing();

    struct state;

private:
    std::shared_ptr<state> state_;  // shared with the thread, which may outlive this
    std::thread thread_;
};

}  // namespace plinket
