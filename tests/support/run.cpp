// Running programs: to the end with their output, started to be signalled, or measured.
#include "support/run.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

// Starts child programs for the tests and reports how they ended, with captured text or peak
// memory. run() and start() share spawn(): run() then drains two pipes until both close, while
// start() returns at once and leaves the waiting to started_run::wait(). measure() forks by
// itself, as its child resets its memory peak and may limit its address space before exec. A child
// that outlives its time limit is killed with SIGKILL and then reaped, so it doesn't stay behind
// as a zombie.
extern char** environ;

namespace test {
namespace {

using clock_type = std::chrono::steady_clock;

}  // namespace

namespace {

// Where a spawned program's standard streams go: standard input is /dev/null, standard output
// `out`, standard error `err` (the test's own when -1) or else the file `err_file`.
struct spawn_io {
    int out = -1;
    int err = -1;
    std::filesystem::path err_file{};
};

// Starts `argv` in `cwd`. With `signals`, every signal starts at its default but those listed,
// which start ignored, and none is blocked; else it inherits the test's. Throws when it cannot.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const spawn_io& io,
            const std::vector<int>* signals = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, io.out, 1);
    if (io.err >= 0) posix_spawn_file_actions_adddup2(&fa, io.err, 2);
    // File actions run in the order they were added, so the file wins descriptor 2 if both `err`
    // and `err_file` are set.
    if (!io.err_file.empty()) posix_spawn_file_actions_addopen(&fa, 2, io.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The change of directory comes after the opens: a relative `err_file` is taken from the
    // test's directory, a relative argv[0] from `cwd`.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Slot i keeps the test's own handling of (*signals)[i]. Without `signals` it is empty, and
    // the restoring loop after the spawn does nothing.
    std::vector<struct sigaction> before(signals ? signals->size() : 0);
    if (signals) {
        sigset_t defaults, none;
        sigfillset(&defaults);
        sigemptyset(&none);
        // An ignored signal stays ignored across exec: ignored here for the moment of the spawn.
        for (std::size_t i = 0; i < before.size(); ++i) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigaction((*signals)[i], &ign, &before[i]);
            // A signal left in `defaults` would be reset to its default in the child, undoing the
            // ignore just set.
            sigdelset(&defaults, (*signals)[i]);
        }
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        // The two sets count only when these flags name them; without `signals` no flag is set and
        // the child inherits the test's mask.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from `argv`, which outlives the spawn; posix_spawn wants them non-const
    // and ended by a null.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    // Restored before `rc` is looked at, so a failed spawn also leaves the test's signal handling
    // as it was.
    for (std::size_t i = 0; i < before.size(); ++i) sigaction((*signals)[i], &before[i], nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number, hence strerror(rc) and not errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

run_result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               std::chrono::seconds limit) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec, so that a child spawned meanwhile by another thread doesn't keep them open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = -1;
    try {
        // dup2 in the child leaves descriptors 1 and 2 without close-on-exec, so they survive exec
        // while the pipes' original descriptors close.
        pid = spawn(argv, cwd, {.out = out_pipe[1], .err = err_pipe[1]});
    } catch (...) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        throw;
    }
    // The parent must drop its write ends: while it held them, the reads below would never see end
    // of file, even after the child's exit.
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    auto deadline = std::chrono::steady_clock::now() + limit;
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        // Worked out anew each turn, so `limit` bounds the whole run and not just a silence
        // between outputs.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // With 120 s left poll waits 1000 ms at most, with 250 ms left 250. An interrupted poll
        // goes round again and rechecks the deadline.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer is gone; the read then returns 0,
            // which is how the end is noticed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (killed) ADD_FAILURE() << argv[0] << " did not finish within " << limit.count() << " s";
    return r;
}

run_result run_plinket(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::chrono::seconds limit) {
    std::vector<std::string> argv{PLINKET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, limit);
}

run_result run_plinket_batch(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             std::chrono::seconds limit) {
    std::vector<std::string> argv{PLINKET_BATCH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, limit);
}

started_run start(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int out_fd,
                  const std::filesystem::path& err_file, const std::vector<int>& ignored) {
    // `ignored` is passed even when empty, so the child gets default signals and an empty mask,
    // unlike one from run(), which inherits the test's.
    return {spawn(argv, cwd, {.out = out_fd, .err_file = err_file}, &ignored), err_file};
}

int started_run::wait(std::chrono::seconds limit) const {
    const auto deadline = clock_type::now() + limit;
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so this looks again every 5 ms.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (clock_type::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This is the raw wait status, to be read with WIFEXITED and its kin: on Linux exit code 3
    // comes back as 768.
    return st;
}

measured_run measure(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                     const measure_options& options) {
    const std::filesystem::path err_path = cwd / "stderr.txt";
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    malloc_trim(0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int refs = open("/proc/self/clear_refs", O_WRONLY);
        // Each setup step has its own exit code, which ends up in measured_run::status: 119 for
        // the peak reset, 120 for the directory, 121 for the streams, 122 for the limit, 123 for
        // exec. _exit leaves out the exit handlers and stream buffers copied from the test.
        if (refs < 0 || write(refs, "5", 1) != 1) _exit(119);
        close(refs);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int to = open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || to < 0 || dup2(err, 2) < 0 || dup2(to, 1) < 0) _exit(121);
        if (options.in_fd >= 0 && dup2(options.in_fd, 0) < 0) _exit(121);
        const rlimit as{options.address_space, options.address_space};
        if (options.address_space && setrlimit(RLIMIT_AS, &as) != 0) _exit(122);
        execv(args[0], args.data());
        _exit(123);
    }
    measured_run r;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return r;
    }
    // This runs before the deadline is set, so its time isn't counted in the 120 s. The child may
    // not have reached exec yet.
    if (options.meanwhile) options.meanwhile(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would mix in others the test
    // has waited for.
    while (wait4(pid, &status, WNOHANG, &usage) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << argv[0] << " did not finish within 120 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = read_file(err_path);
    // Linux gives ru_maxrss in KiB: 2048 becomes 2097152 bytes.
    r.peak_rss = std::size_t(usage.ru_maxrss) * 1024;
    return r;
}

}  // namespace test
