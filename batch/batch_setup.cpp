// Everything a run checks and opens before it sends: the manifest, read through first where it
// can be, the earlier report, the report, the blob directory and the summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "batch/batch_run.h"
#include "batch/blob_files.h"
#include "batch/row_reader.h"
#include "batch/run_summary.h"
#include "common/failure.h"
#include "common/write_all.h"

namespace plinket {
namespace {

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return !a.empty() && !b.empty() && a != "-" && b != "-" && ::stat(a.c_str(), &sa) == 0 &&
           ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool over(const std::string& output, const std::string& input) {
    return !output.empty() && (output == input || same_file(output, input));
}

// The report is written from its start: it must not be a file the run reads.
void refuse_report_over_input(const batch_options& o) {
    if (same_file(o.report, o.manifest))
        throw failure("cannot write the report to " + o.report + ": it is the manifest, which it would overwrite");
    for (const std::string* input : {&o.manifest, &o.resume, &o.report})
        if (over(o.summary, *input))
            throw failure("cannot write the summary to " + o.summary + ": it is " +
                          (input == &o.report ? "the report" : input == &o.manifest ? "the manifest" : "the report given to --resume") +
                          ", which it would overwrite");
    if (same_file(o.report, o.resume))
        throw failure("cannot write the report to " + o.report +
                      ": it is the report given to --resume, which it would overwrite; name a new file");
}

bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Standard input that is no file is copied into an unnamed temporary one put in its place, so that
// the stages can read it more than once. Called before its header is read.
void keep_standard_input() {
    if (is_regular(STDIN_FILENO)) return;
    const char* dir = std::getenv("TMPDIR");
    const std::string where = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot keep the manifest from standard input in " + where, errno);
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot read the manifest from standard input", errno);
        if (n == 0) break;
        if (!write_all(fd, piece, static_cast<std::size_t>(n)))
            throw_errno("cannot keep the manifest from standard input in " + where, errno);
    }
    if (::dup2(fd, STDIN_FILENO) < 0 || ::lseek(STDIN_FILENO, 0, SEEK_SET) < 0)
        throw_errno("cannot keep the manifest from standard input", errno);
    ::close(fd);
}

// The rows of the shard, and each device's, in manifest order.
std::uint64_t read_through(const batch_setup& s, stage_gate& gate) {
    std::unique_ptr<manifest_reader> reading = reopen_manifest(s);
    std::uint64_t total = 0;
    while (std::optional<manifest_row> row = reading->next()) {
        if (!in_shard(*row, s.options)) continue;
        ++total;
        if (row->mac_type_known || row->fault.empty()) ++device_of(gate, row->mac, static_cast<std::uint32_t>(row->line)).rows;
    }
    return total;
}

}  // namespace

bool summary_over_input(const batch_options& o) {
    return over(o.summary, o.manifest) || over(o.summary, o.resume) || over(o.summary, o.report);
}

std::unique_ptr<manifest_reader> reopen_manifest(const batch_setup& s) {
    if (s.options.manifest == "-" && ::lseek(STDIN_FILENO, s.stdin_start, SEEK_SET) < 0)
        throw_errno("cannot read the manifest from standard input again", errno);
    return std::make_unique<manifest_reader>(s.options.manifest, s.format);
}

batch_setup prepare_batch(const batch_options& options, const std::string& host) {
    refuse_report_over_input(options);
    batch_setup setup;
    setup.options = options;
    setup.host = host;
    setup.format = options.format.value_or(format_of(options.manifest));
    const bool staged = (options.canary > 0 || !options.phases.empty()) && !options.dry_run && !options.plan;
    if (staged && options.manifest == "-") keep_standard_input();
    // A file is read through first, for its counts; a pipe is read once, as it comes.
    const bool file = is_regular_file(options.manifest) || (options.manifest == "-" && is_regular(STDIN_FILENO));
    if (options.manifest == "-" && file) setup.stdin_start = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (file) setup.total = read_through(setup, setup.gate);
    setup.manifest = file ? reopen_manifest(setup) : std::make_unique<manifest_reader>(options.manifest, setup.format);
    if (staged) setup.gate.stages = resolve_phases(options.phases, options.canary, setup.gate.devices.size());
    if (!options.resume.empty()) {
        setup.delivered = std::make_shared<const delivered_rows>(read_delivered_rows(options.resume));
        if (staged && setup.delivered->reached_stage() > 0) {
            std::vector<std::string> carried;
            for (const auto& [mac, device] : setup.gate.devices)
                if (setup.delivered->stage_of(mac)) carried.push_back(mac);
            const std::size_t first = std::min<std::size_t>(setup.delivered->reached_stage(), setup.gate.stages.size()) - 1;
            carry_devices(setup.gate, carried, first);
        }
    }
    if (!options.blobs.empty()) make_blob_directory(options.blobs);
    if (!options.summary.empty()) check_summary_path(options.summary);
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

}  // namespace plinket
