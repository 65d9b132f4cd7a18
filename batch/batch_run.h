#pragma once
// One run of plinket-batch: the manifest's rows encoded and delivered, each reported.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_options.h"
#include "batch/manifest.h"
#include "batch/report_line.h"
#include "batch/resume.h"
#include "batch/rollout_phases.h"
#include "upload/address.h"
#include "upload/http_connection.h"

namespace plinket {

// What a run needs before it sends anything.
struct batch_setup {
    batch_options options;
    std::string host;
    unsigned short port = document_server_port;
    post_timeouts timeouts{};
    std::unique_ptr<manifest_reader> manifest;
    std::optional<std::uint64_t> total;  // rows in the shard, where the manifest can be read twice
    std::vector<rollout_phase> phases;   // --phases or --canary, resolved against the total
    std::shared_ptr<const delivered_rows> delivered;  // the earlier report's, with --resume
    std::unique_ptr<report_writer> report;
    int report_fd = -1;  // the report's descriptor
    int summary_fd = -1;  // --summary's, where it was given
};

// Opens the manifest and reads its header, counts its rows when it is a file, reads the earlier
// report, opens the report and makes the blob directory. Throws plinket::failure when any of them
// can't be had: nothing has been sent then.
batch_setup prepare_batch(const batch_options& options, const std::string& host);

// Delivers (or, for a dry run, encodes) every row and returns the exit status: 0 when every row
// was delivered (for a dry run: none was refused), 1 when one was not, 128 + the signal's number
// after SIGHUP, SIGINT or SIGTERM drained the run, or a second one stopped it. Every row taken
// from the manifest gets one report line. Throws
// plinket::failure when the report can't be written.
int run_batch(batch_setup& setup);

}  // namespace plinket
