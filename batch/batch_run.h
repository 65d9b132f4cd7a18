#pragma once
// One run of plinket-batch: the manifest's rows encoded and delivered, each reported.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "batch/batch_options.h"
#include "batch/manifest.h"
#include "batch/report_line.h"
#include "batch/resume.h"
#include "batch/stage_gate.h"
#include "upload/address.h"
#include "upload/http_connection.h"

namespace plinket {

// What a run needs before it sends anything.
struct batch_setup {
    batch_options options;
    std::string host;
    unsigned short port = document_server_port;
    post_timeouts timeouts{};
    manifest_format format = manifest_format::csv;
    std::unique_ptr<manifest_reader> manifest;  // opened, its header read
    off_t stdin_start = 0;  // where a manifest on standard input starts, to be read again from there
    std::optional<std::uint64_t> total;  // rows in the shard, where the manifest was read through first
    stage_gate gate;  // the stages, resolved against the manifest's devices, and those devices
    std::shared_ptr<const delivered_rows> delivered;  // the earlier report's, with --resume
    std::unique_ptr<report_writer> report;
    int report_fd = -1;  // the report's descriptor
};

// Opens the manifest and reads its header; reads it through when it is a file or when stages
// need its devices (standard input kept in a temporary file for that); reads the earlier report,
// opens the report, makes the blob directory and checks that the summary can be written. Throws
// plinket::failure when any of them can't be had: nothing has been sent then.
batch_setup prepare_batch(const batch_options& options, const std::string& host);

// Whether --summary names the manifest, the report or the --resume report, which writing it
// would destroy.
bool summary_over_input(const batch_options& options);

// The manifest from its start again, for the next pass over it.
std::unique_ptr<manifest_reader> reopen_manifest(const batch_setup& setup);

// Delivers (or, for a dry run, encodes) every row and returns the exit status: 0 when every row
// was delivered (for a dry run: none was refused), 1 when one was not, 128 + the signal's number
// after SIGHUP, SIGINT or SIGTERM drained the run, or a second one stopped it. Every row taken
// from the manifest gets one report line. Throws plinket::failure when the report can't be written.
int run_batch(batch_setup& setup);

}  // namespace plinket
