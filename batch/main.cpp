// plinket-batch: many subdocuments delivered as plinket would, over a pool of keep-alive connections.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "batch/batch_options.h"
#include "batch/batch_run.h"
#include "batch/run_summary.h"

namespace {

// A run that cannot start still leaves its summary, so that a pipeline reading it learns why; not
// over a file the run was given to read, which the refusal protects.
void write_cannot_start_summary(const plinket::batch_options& options, const std::string& reason) {
    if (options.summary.empty() || plinket::summary_over_input(options)) return;
    plinket::run_summary summary;
    summary.ended = plinket::run_end::cannot_start;
    summary.reason = reason;
    summary.exit_status = 2;
    try {
        plinket::write_summary_file(options.summary, plinket::summary_json(std::move(summary)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket-batch: %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A report reader that went away makes the next write fail with EPIPE, which ends the run with
    // its reason, instead of SIGPIPE ending it without one.
    signal(SIGPIPE, SIG_IGN);
    plinket::batch_options options;
    try {
        options = plinket::parse_batch_options(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket-batch: %s\n%s\n", e.what(), plinket::batch_usage);
        return 2;
    }
    if (options.help) {
        std::fputs(plinket::batch_help_text().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    plinket::batch_setup setup;
    try {
        setup = plinket::prepare_batch(options, PLINKET_SERVER_HOST);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket-batch: %s\n", e.what());
        write_cannot_start_summary(options, e.what());
        return 2;
    }
    try {
        return plinket::run_batch(setup);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket-batch: %s\n", e.what());
        return 1;
    }
}
