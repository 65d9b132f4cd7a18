// The run's summary as JSON, and its file, written whole.
#include "batch/run_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/failure.h"
#include "batch/report_line.h"
#include "common/write_all.h"
#include "files/temporary_file.h"

namespace plinket {
namespace {

// Fixed notation, so no exponent is written: 1.5 becomes 1.500000. snprintf keeps within the
// buffer whatever the size of the number.
std::string number_text(double n) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", n);
    return text;
}

// A fixed name, which needs no escape.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string json_string(const std::string& s) {
    std::string out;
    put_json_string(out, s);
    return out;
}

std::string optional_number(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "null"; }

// Whether the file is this process's standard output or error, which a summary given as
// /dev/stdout (or the file standard output was sent to) reaches: replacing it would cut off
// what the run wrote there, so the summary is added at its end instead.
bool is_own_output(const struct stat& st) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out {};
        if (::fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) return true;
    }
    return false;
}

// Where the summary goes: `replace` a regular file (or a new one) at `path`, written beside it
// and renamed over it; otherwise the path as given, opened and written once.
struct summary_target {
    std::string path;
    bool replace;
};

summary_target target_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {path, errno == ENOENT};
    if (S_ISREG(st.st_mode)) return {path, !is_own_output(st)};
    // A symbolic link to a regular file: the file it leads to is the one replaced.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !is_own_output(st)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) return {resolved, true};
    }
    return {path, false};
}

// The directory a file at `path` is in.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool can_write(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

}  // namespace

const char* run_end_name(run_end end) {
    switch (end) {
        case run_end::done: return "done";
        case run_end::max_failures: return "max-failures";
        case run_end::abort_if_failed: return "abort-if-failed";
        case run_end::canary: return "canary";
        case run_end::phase: return "phase";
        case run_end::drained: return "drained";
        case run_end::stopped: return "stopped";
        case run_end::error: return "error";
        case run_end::cannot_start: return "cannot-start";
    }
    return "done";
}

// Nearest rank: the result is one of the values, never a mean of two. The values must be in
// ascending order. For five values, p = 50 gives ceil(2.5) = 3, the third, and p = 99 gives
// ceil(4.95) = 5, the last.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, unsigned p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(double(p) / 100.0 * double(sorted.size())));
    // The lower bound of 1 is for p = 0, whose rank of 0 would otherwise index before the first
    // value; the upper one holds for p above 100.
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string summary_json(run_summary s) {
    const batch_counts& c = s.counts;
    std::string j = "{\"rows\":" + std::to_string(c.done()) + ",\"results\":{\"delivered\":" + std::to_string(c.delivered) +
                    ",\"failed\":" + std::to_string(c.failed) + ",\"refused\":" + std::to_string(c.refused) +
                    ",\"skipped\":" + std::to_string(c.skipped) + "},\"statuses\":{";
    for (auto it = s.statuses.begin(); it != s.statuses.end(); ++it)
        j += (it == s.statuses.begin() ? "\"" : ",\"") + std::to_string(it->first) + "\":" + std::to_string(it->second);
    j += "},\"ms\":";
    std::sort(s.ms.begin(), s.ms.end());
    if (s.ms.empty()) {
        j += "null";
    } else {
        j += "{\"p50\":" + std::to_string(percentile(s.ms, 50)) + ",\"p90\":" + std::to_string(percentile(s.ms, 90)) +
             ",\"p99\":" + std::to_string(percentile(s.ms, 99)) + ",\"max\":" + std::to_string(s.ms.back()) + "}";
    }
    j += ",\"seconds\":" + number_text(s.seconds) + ",\"deliveries_per_second\":" +
         number_text(s.seconds > 0 ? double(c.delivered) / s.seconds : 0.0) + ",\"stages\":[";
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        const run_stage& st = s.stages[i];
        j += std::string(i ? "," : "") + "{\"name\":" + quoted(st.name) + ",\"rows\":" + std::to_string(st.rows) +
             ",\"delivered\":" + std::to_string(st.delivered) + ",\"outcome\":" + quoted(st.outcome) + "}";
    }
    j += "],\"plans\":";
    if (s.plans) {
        const auto& p = *s.plans;  // in server_copy's order
        j += "{\"new\":" + std::to_string(p[0]) + ",\"unchanged\":" + std::to_string(p[1]) +
             ",\"changed\":" + std::to_string(p[2]) + ",\"unknown\":" + std::to_string(p[3]) + "}";
    } else {
        j += "null";
    }
    j += ",\"manifest_rows\":" + optional_number(s.manifest_rows) + ",\"not_reached\":" + optional_number(s.not_reached) +
         ",\"devices\":{\"all\":" + std::to_string(s.devices.all) + ",\"some\":" + std::to_string(s.devices.some) +
         ",\"none\":" + std::to_string(s.devices.none) + ",\"partial\":[";
    for (std::size_t i = 0; i < s.devices.partial.size(); ++i) j += (i ? "," : "") + json_string(s.devices.partial[i]);
    j += "]},\"reason\":" + (s.reason.empty() ? std::string("null") : json_string(s.reason));
    j += ",\"ended\":" + quoted(run_end_name(s.ended)) +
         ",\"signal\":" + (s.signal.empty() ? std::string("null") : quoted(s.signal)) +
         ",\"exit_status\":" + std::to_string(s.exit_status) + "}\n";
    return j;
}

void check_summary_path(const std::string& path) {
    const std::string what = "cannot open the summary " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw_errno(what, EISDIR);
        if (!can_write(path, W_OK)) throw_errno(what, errno);
    } else if (errno != ENOENT) {
        throw_errno(what, errno);
    }
    const summary_target target = target_of(path);
    if (!target.replace) return;
    // The new summary is made beside the old one, so the directory must take a new file.
    const std::string dir = directory_of(target.path);
    if (::stat(dir.c_str(), &st) != 0) throw_errno(what, errno);
    if (!S_ISDIR(st.st_mode)) throw_errno(what, ENOTDIR);
    if (!can_write(dir, W_OK | X_OK)) throw_errno(what, errno);
}

void write_summary_file(const std::string& path, const std::string& json) {
    const std::string what = "cannot write the summary to " + path;
    const summary_target target = target_of(path);
    if (!target.replace) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) throw_errno(what, errno);
        const bool written = write_all(fd, json.data(), json.size());
        const int error = errno;
        ::close(fd);
        if (!written) throw_errno(what, error);
        return;
    }
    temporary_file file;
    if (!file.create_beside(target.path)) throw_errno(what, errno);
    // On disk before the rename, so that a crash too leaves the old summary or the new one whole.
    if (!write_all(file.fd, json.data(), json.size()) || ::fsync(file.fd) != 0 ||
        ::rename(file.path.c_str(), target.path.c_str()) != 0) {
        const int error = errno;
        file.remove();
        throw_errno(what, error);
    }
    file.forget();
}

}  // namespace plinket
