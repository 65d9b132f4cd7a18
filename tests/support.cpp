/*
 * Starts programs for the tests and gathers what they leave behind. Most children go through
 * spawn, which sets their streams and signals, while measure forks by itself because it has to
 * prepare the child before exec. A docserver learns its port from the server's own output; call
 * then builds a request, sends it over loopback with talk and has parse_reply read the bytes that
 * came back. The probes for machine features answer with a reason, or with an empty string when
 * the feature works. Broken setup mostly throws, whereas a program that overruns its time is
 * killed, and run and measure record that as a test failure.
 */
#include "support.h"

#include "common/hex_digits.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <msgpack.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test {
namespace {

using clock_type = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Less than a millisecond
// left rounds down to 0, which makes poll look once and return.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

scratch_dir::scratch_dir() {
    // mkdtemp writes the final name over the X's, so it needs a string of our own to change, and
    // path is set from it afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plinket-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    // The overload with an error code doesn't throw for a file it cannot remove, which matters in
    // a destructor.
    std::filesystem::remove_all(path, ec);
}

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
    // The child carries these actions out in the order they are added. The change of directory
    // comes last, so a relative err_file is opened from the test's directory and not from cwd.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, io.out, 1);
    if (io.err >= 0) posix_spawn_file_actions_adddup2(&fa, io.err, 2);
    if (!io.err_file.empty()) posix_spawn_file_actions_addopen(&fa, 2, io.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Stays empty without `signals`, so that the restoring loop below has nothing to do.
    std::vector<struct sigaction> before(signals ? signals->size() : 0);
    if (signals) {
        sigset_t defaults, none;
        sigfillset(&defaults);
        sigemptyset(&none);
        // An ignored signal stays ignored across exec: ignored here for the moment of the spawn.
        for (std::size_t i = 0; i < before.size(); ++i) {
            // A signal's action belongs to the whole process, so the test program ignores these
            // signals too until they are put back from `before`.
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigaction((*signals)[i], &ign, &before[i]);
            // Left in the set, the signal would be reset to its default in the child, undoing the
            // ignoring above.
            sigdelset(&defaults, (*signals)[i]);
        }
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    // These pointers lead into argv's strings, which must stay unchanged until the spawn is over.
    // The null pointer marks the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the calls that follow cannot spoil it as
    // they could errno. It doesn't search PATH: argv[0] has to be a path.
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    // Comes before the throw, so the test gets its signal handling back even when the program
    // couldn't be started.
    for (std::size_t i = 0; i < before.size(); ++i) sigaction((*signals)[i], &before[i], nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

// Reads both pipes side by side until each has ended. Reading one to its end first could hang,
// with the child blocked on the other pipe once that is full.
run_result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               std::chrono::seconds limit) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec, so that a child spawned meanwhile by another thread doesn't keep them open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = -1;
    try {
        // The copies made as descriptors 1 and 2 survive exec, while the close-on-exec originals
        // vanish there.
        pid = spawn(argv, cwd, {.out = out_pipe[1], .err = err_pipe[1]});
    } catch (...) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        throw;
    }
    // As long as the test held a write end itself, the pipe would never report its end and the
    // loop below would run into the time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    auto deadline = std::chrono::steady_clock::now() + limit;
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Waits at most a second at a time, which also keeps the cast to int in range for a long
        // limit. An interrupted poll just starts the round again with the time left worked out
        // anew.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive while data is still waiting, so it leads to a read as well; the
            // end is taken from read giving 0 or an error.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is given as a shell gives it: SIGKILL, number 9, becomes 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Recorded only after the child is reaped, and the output read so far is still returned.
    if (killed) ADD_FAILURE() << argv[0] << " did not finish within " << limit.count() << " s";
    return r;
}

run_result run_plinket(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::chrono::seconds limit) {
    std::vector<std::string> argv{PLINKET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, limit);
}

// Returns without waiting; started_run::wait must follow to reap the child. Even an empty list is
// passed on, so the child's signals are reset, whereas a child of run inherits the test's.
started_run start(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int out_fd,
                  const std::filesystem::path& err_file, const std::vector<int>& ignored) {
    return {spawn(argv, cwd, {.out = out_fd, .err_file = err_file}, &ignored), err_file};
}

// Gives the raw wait status and not the exit code: a program that exits with 3 yields 768, to be
// read with WIFEXITED and WEXITSTATUS. After the limit the program is killed and the answer is -1.
int started_run::wait(std::chrono::seconds limit) const {
    const auto deadline = clock_type::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (clock_type::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return st;
}

namespace {

// True when a connection to `addr` succeeds within a second.
bool accepts_connections(const sockaddr* addr, socklen_t len) {
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;  // no such address family here: nothing can listen on it
    bool open = false;
    if (connect(fd, addr, len) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t err_len = sizeof err;
        // A pending connect makes the socket writable when it fails as well as when it succeeds;
        // SO_ERROR tells the two apart.
        open = poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
    close(fd);
    return open;
}

}  // namespace

namespace {

// Runs `step` in a child process, which exits with the number of the step that failed and leaves
// its errno in `error` (both 0 when all went well). The child only makes system calls.
int in_probe_child(int (*step)(const void*), const void* arg, int& error) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // What a step changes, such as the user or the mount namespace, would stick to the process, so
    // it is tried in a child that then ends.
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(p[0]);
        const int failed = step(arg);
        // Saved at once, as the write below may change errno.
        const int e = errno;
        [[maybe_unused]] auto n = write(p[1], &e, sizeof e);
        // Skips exit handlers and the flushing of buffers copied from the test, whose pending
        // output would otherwise appear twice.
        _exit(failed);
    }
    // With this end closed, the read below returns 0 rather than blocking if the child dies before
    // it writes.
    close(p[1]);
    error = 0;
    if (read(p[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) error = 0;
    close(p[0]);
    int st = 0;
    waitpid(child, &st, 0);
    // 100 stands for a child ended by a signal. It must differ from the steps' own numbers, so
    // that callers fall through to their last message.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

}  // namespace

std::string why_no_mount_namespace() {
    int error = 0;
    const int failed = in_probe_child(
        [](const void*) {
            if (unshare(CLONE_NEWNS) != 0) return 1;
            // Done for the whole tree, because mounts in the new namespace could otherwise spread
            // back to the one it was copied from.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
            return 0;
        },
        nullptr, error);
    if (failed == 0) return "";
    if (failed == 1) return std::string("cannot unshare the mount namespace: ") + std::strerror(error);
    if (failed == 2)
        return std::string("cannot make / private in a new mount namespace: ") + std::strerror(error) +
               (error == EINVAL ? " (/ is not a mount point)" : "");
    return "the probe's child process died";
}

std::string why_no_second_user() {
    const passwd* pw = getpwnam("nobody");
    if (!pw) return "no user nobody";
    if (!getgrnam("nogroup")) return "no group nogroup";
    // getpwnam returns static storage that later calls may overwrite. The copy keeps the two
    // numbers used below; its strings still point into that storage.
    const passwd nobody = *pw;
    int error = 0;
    const int failed = in_probe_child(
        [](const void* arg) {
            const auto* who = static_cast<const passwd*>(arg);
            // The order matters: groups first, then the group, then the user, because giving up
            // root takes away the right to change the groups.
            if (setgroups(0, nullptr) != 0) return 1;
            if (setresgid(who->pw_gid, who->pw_gid, who->pw_gid) != 0) return 1;
            if (setresuid(who->pw_uid, who->pw_uid, who->pw_uid) != 0) return 1;
            return 0;
        },
        &nobody, error);
    if (failed == 0) return "";
    if (failed == 1) return std::string("cannot become the user nobody: ") + std::strerror(error);
    return "the probe's child process died";
}

// Opens the device and nothing more; no mount is tried.
std::string why_no_fuse() {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    close(fd);
    return "";
}

measured_run measure(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                     const measure_options& options) {
    const std::filesystem::path err_path = cwd / "stderr.txt";
    // Built before the fork, so the child needs no allocation for it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child starts as a copy of the test, and that copy's memory counts towards the peak
    // measured. Returning free heap to the system first keeps this floor low.
    malloc_trim(0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int refs = open("/proc/self/clear_refs", O_WRONLY);
        // Writing "5" resets the process's peak memory to its present use, which drops the test's
        // earlier peaks. The exit codes from 119 to 123 tell which step of the preparation failed,
        // and they reach the caller as r.status.
        if (refs < 0 || write(refs, "5", 1) != 1) _exit(119);
        close(refs);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Comes after chdir, so a relative options.out lands in cwd.
        const int to = open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || to < 0 || dup2(err, 2) < 0 || dup2(to, 1) < 0) _exit(121);
        if (options.in_fd >= 0 && dup2(options.in_fd, 0) < 0) _exit(121);
        const rlimit as{options.address_space, options.address_space};
        // Set last, so that it binds the program and not the steps before it. An address_space of
        // 0 means no limit.
        if (options.address_space && setrlimit(RLIMIT_AS, &as) != 0) _exit(122);
        execv(args[0], args.data());
        // Reached only when execv failed, since on success it doesn't return.
        _exit(123);
    }
    measured_run r;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return r;
    }
    // Runs in the test while the child is going, possibly before its exec. The 120 seconds start
    // after it returns.
    if (options.meanwhile) options.meanwhile(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, whereas getrusage would mix in the children reaped
    // earlier.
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
    // Linux counts ru_maxrss in units of 1024 bytes: 2048 becomes 2097152.
    r.peak_rss = std::size_t(usage.ru_maxrss) * 1024;
    return r;
}

// Tries both loopback addresses, since a server may listen on just one of them.
bool port_9007_taken() {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9007);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9007);
    v6.sin6_addr = in6addr_loopback;
    return accepts_connections(reinterpret_cast<sockaddr*>(&v4), sizeof v4) ||
           accepts_connections(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    // An empty file makes this insertion fail, but that marks only `s`, whose text is then empty
    // as it should be.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The ASSERT macros return from the function they stand in, which must therefore be void; that is
// why the value comes back through a reference. After a fatal failure it is left as it was.
void expect_envelope(const std::string& blob, std::string_view tr181, std::string& value) {
    auto text = [](const msgpack::object& o) { return std::string_view(o.via.str.ptr, o.via.str.size); };
    std::size_t off = 0;
    msgpack::object_handle env;
    // `off` ends up as the number of bytes used, so comparing it with the size catches anything
    // after the envelope.
    ASSERT_NO_THROW(env = msgpack::unpack(blob.data(), blob.size(), off));
    EXPECT_EQ(off, blob.size()) << "bytes after the envelope";
    const msgpack::object& top = env.get();
    ASSERT_EQ(top.type, msgpack::type::MAP);
    ASSERT_EQ(top.via.map.size, 1u);
    ASSERT_EQ(top.via.map.ptr[0].key.type, msgpack::type::STR);
    EXPECT_EQ(text(top.via.map.ptr[0].key), "parameters");
    const msgpack::object& params = top.via.map.ptr[0].val;
    ASSERT_EQ(params.type, msgpack::type::ARRAY);
    ASSERT_EQ(params.via.array.size, 1u);
    const msgpack::object& param = params.via.array.ptr[0];
    ASSERT_EQ(param.type, msgpack::type::MAP);
    ASSERT_EQ(param.via.map.size, 3u);
    const msgpack::object_kv* kv = param.via.map.ptr;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kv[i].key.type, msgpack::type::STR);
    EXPECT_EQ(text(kv[0].key), "name");
    ASSERT_EQ(kv[0].val.type, msgpack::type::STR);
    EXPECT_EQ(text(kv[0].val), tr181);
    EXPECT_EQ(text(kv[1].key), "value");
    ASSERT_EQ(kv[1].val.type, msgpack::type::STR) << "the value must carry a legacy raw header";
    EXPECT_EQ(text(kv[2].key), "dataType");
    ASSERT_EQ(kv[2].val.type, msgpack::type::POSITIVE_INTEGER);
    EXPECT_EQ(kv[2].val.via.u64, 12u);
    value = std::string(text(kv[1].val));
}

msgpack::object_handle expect_inner_document(const std::string& blob, std::string_view tr181) {
    std::string value;
    msgpack::object_handle sub;
    expect_envelope(blob, tr181, value);
    // A failed ASSERT leaves expect_envelope but not its caller, so it has to be asked for here.
    // The handle returned is then empty.
    if (testing::Test::HasFatalFailure()) return sub;
    std::size_t off = 0;
    EXPECT_NO_THROW(sub = msgpack::unpack(value.data(), value.size(), off));
    EXPECT_EQ(off, value.size()) << "the value must be exactly one document";
    return sub;
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no set order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string hex(std::string_view bytes) {
    std::string s;
    // Taken as unsigned, because a negative char would give a negative index: 0xae must split into
    // 10 and 14.
    for (unsigned char c : bytes) {
        if (!s.empty()) s += ' ';
        s += plinket::lower_hex_digits[c >> 4];
        s += plinket::lower_hex_digits[c & 15];
    }
    return s;
}

// Expects hex digits and spaces, and doesn't check for others. A last digit without a partner is
// dropped.
std::string unhex(std::string_view text) {
    std::string s;
    int hi = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // Setting bit 0x20 turns 'C' into 'c', which gives 2 + 10 = 12. "C3" is then 12 * 16 + 3 =
        // 195.
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            s += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    return s;
}

docserver::docserver(std::vector<std::string> args, const std::filesystem::path& cwd) {
    args.insert(args.begin(), DOCSERVER_BIN);
    // Port 0 lets the system choose a free one, so servers running at the same time don't collide.
    // The port is read back from the line waited for below.
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
        args.push_back("--listen");
        args.push_back("127.0.0.1:0");
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        pid = spawn(args, cwd, {.out = p[1]});
    } catch (...) {
        close(p[0]);
        close(p[1]);
        throw;
    }
    // Only the server holds the write end now, so wait_for sees the end of the output if the
    // server dies.
    close(p[1]);
    out = p[0];
    auto line = wait_for("listening on ");
    auto colon = line.rfind(':');
    if (line.empty() || colon == std::string::npos) {
        // The destructor won't run: don't leave the server behind.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(out);
        throw std::runtime_error("no listening line: " + output);
    }
    port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
}

docserver::~docserver() {
    kill(pid, SIGTERM);
    // Waits for the server to be gone, so that a test can go on to use its files or port.
    waitpid(pid, nullptr, 0);
    close(out);
}

// Searches all output since the start, so a line that came before the call is found at once and
// asking again gives the same first match. A line counts once its newline has arrived. The empty
// string means time ran out or the output ended.
std::string docserver::wait_for(std::string_view needle, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    for (;;) {
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = output.substr(start, end - start);
            if (line.find(needle) != std::string::npos) return line;
        }
        pollfd pfd{out, POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0) return "";
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) return "";
        output.append(buf, static_cast<std::size_t>(n));
    }
}

raw_reply talk(unsigned short port, std::string_view request, std::chrono::milliseconds limit, std::size_t enough) {
    auto deadline = clock_type::now() + limit;
    raw_reply r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        ADD_FAILURE() << "cannot connect to port " << port;
        return r;
    }
    // Set after connecting, so that connect itself could block, while send takes what fits and
    // returns.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < request.size() && !r.reset && !r.eof) {
        pollfd pfd{fd, POLLOUT | POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0) break;
        if (pfd.revents & POLLOUT) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end
            // the test program.
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) r.reset = true;
        }
        // The server may answer or hang up without taking the whole request. Once the socket takes
        // no more and there is something to read, sending stops and the reply is read.
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) && !(pfd.revents & POLLOUT)) break;
    }
    // Stops at `enough` bytes, at the end, at a reset or when time is up. With neither flag set,
    // the connection was still open.
    while (!r.reset && !r.eof && r.data.size() < enough) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) r.data.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) r.eof = true;
        else if (errno != EAGAIN) r.reset = true;
    }
    close(fd);
    return r;
}

http_reply parse_reply(const std::string& bytes) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> p;
    // Lets one put go on from the header into the body rather than stop between them.
    p.eager(true);
    // 4 GiB, well above the parser's default, so that a large body isn't refused.
    p.body_limit(std::uint64_t{1} << 32);
    boost::beast::error_code ec;
    std::string_view rest = bytes;
    while (!p.is_done() && !ec && !rest.empty()) {
        auto n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(n);
    }
    // The parser is never told of the connection's end, so a body has to be delimited by its
    // length or by chunks to count as complete.
    if (!p.is_done()) {
        ADD_FAILURE() << "no complete HTTP answer (" << ec.message() << "): " << bytes.substr(0, 200);
        return {};
    }
    auto& m = p.get();
    return {m.result_int(), std::string(m[http::field::content_type]), m.body()};
}

http_reply call(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
                const std::vector<std::string>& headers) {
    // Asking the server to close lets talk finish at the end of the stream rather than wait out
    // its limit.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (auto& h : headers) req += h + "\r\n";
    // A POST states its length even when it is 0; other methods do so just when they have a body.
    if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse_reply(talk(port, req).data);
}

}  // namespace test
