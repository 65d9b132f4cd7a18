// Name lookups under a test's own hosts file and resolver configuration, a silent name server, and
// a listener that never accepts.
#include "support/names.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// In the calling (child) process: a mount namespace of its own with `dir`'s hosts and resolv.conf
// bound over the system's. Returns "" or why not.
std::string bind_names(const std::filesystem::path& dir) {
    // The order matters: / is made private before the bind mounts, which would otherwise show up
    // in the parent's namespace and change name lookup for the whole machine. The chain stops at
    // the first failure, so errno still belongs to that call.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot set up the mount namespace: ") + std::strerror(errno);
    return "";
}

}  // namespace

std::string in_child(const std::function<std::string()>& f, std::chrono::milliseconds limit) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        // `f` works on the child's copy of memory, so what it changes is lost to the caller; only
        // the returned text crosses the pipe.
        const std::string out = f();
        [[maybe_unused]] auto n = write(p[1], out.data(), out.size());
        _exit(0);
    }
    // The child now holds the only write end, so its exit ends the read loop below.
    close(p[1]);
    std::string got;
    const auto end = clock_type::now() + limit;
    for (char piece[512];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        pollfd pf{p[0], POLLIN, 0};
        // The timeout message replaces text already received, so a caller never takes a partial
        // result for a whole one. A closed pipe also makes poll() return 1, and the read then
        // returns 0.
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) != 1) {
            got = "gave up after " + std::to_string(limit.count()) + " ms";
            kill(child, SIGKILL);
            break;
        }
        const ssize_t n = read(p[0], piece, sizeof piece);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
    }
    close(p[0]);
    int st = 0;
    waitpid(child, &st, 0);
    // Looked at only when no text came: after a timeout `got` is already set, so the SIGKILL sent
    // above is not reported as a crash. A segmentation fault reads "the child process died of
    // SIGSEGV".
    if (got.empty() && WIFSIGNALED(st)) got = std::string("the child process died of SIG") + sigabbrev_np(WTERMSIG(st));
    return got;
}

std::string with_names(const std::string& hosts, const std::string& resolv_conf, const std::function<std::string()>& f,
                       std::chrono::milliseconds limit) {
    // The directory outlives the child's use of it, because in_child() returns only after waiting
    // for the child.
    scratch_dir dir;
    write_file(dir / "hosts", hosts);
    write_file(dir / "resolv.conf", resolv_conf);
    return in_child(
        [&] {
            // A failed setup comes back through the same channel as the result of `f`, so the
            // caller sees the reason as the returned text.
            const std::string why = bind_names(dir.path);
            return why.empty() ? f() : why;
        },
        limit);
}

started_run start_with_names(const std::string& hosts, const std::string& resolv_conf, const std::vector<std::string>& argv,
                             const std::filesystem::path& cwd, int out_fd, const std::filesystem::path& err_file) {
    // The files need only last until the child has bound them, which it has once its exec closes the pipe.
    scratch_dir dir;
    write_file(dir / "hosts", hosts);
    write_file(dir / "resolv.conf", resolv_conf);
    std::vector<char*> args;
    // execv() wants non-const pointers but does not modify the strings. They point into `argv`,
    // which has to stay unchanged until the fork.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int p[2];  // the child's reason for not starting, if any; closed by its exec
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(p[0]);
        std::string why = bind_names(dir.path);
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // dup2 clears close-on-exec on its copies, so 0, 1 and 2 survive the exec while the
        // originals opened here need not. chdir comes last: a relative `err_file` is resolved in
        // the caller's directory, a relative argv[0] in `cwd`.
        if (why.empty() && (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err, 2) < 0 ||
                            chdir(cwd.c_str()) != 0))
            why = std::string("cannot set up the child: ") + std::strerror(errno);
        if (why.empty()) {
            sigset_t none;
            sigemptyset(&none);
            // A blocked signal stays blocked across exec. Emptying the mask keeps the program from
            // inheriting signals that the test process has blocked, such as a SIGTERM meant to
            // stop it.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(args[0], args.data());
            why = "cannot start " + argv[0] + ": " + std::strerror(errno);
        }
        [[maybe_unused]] auto n = write(p[1], why.data(), why.size());
        _exit(127);
    }
    close(p[1]);
    std::string why;
    char piece[512];
    // Waits for the child's outcome. A successful exec closes the pipe with nothing written, so an
    // empty `why` means that the program has started; a failure arrives here as its text.
    for (ssize_t n; (n = read(p[0], piece, sizeof piece)) > 0;) why.append(piece, static_cast<std::size_t>(n));
    close(p[0]);
    if (!why.empty()) {
        // Reaps the failed child, which would otherwise remain as a zombie. A started one is left
        // running for the caller to wait for.
        waitpid(child, nullptr, 0);
        throw std::runtime_error(why);
    }
    return {child, err_file};
}

// Non-blocking, because queries() reads until nothing is left and would otherwise hang on an empty
// queue.
silent_name_server::silent_name_server() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind 127.0.0.1:53";
}

silent_name_server::~silent_name_server() { close(fd); }

int silent_name_server::queries() const {
    // Counting takes the packets off the socket, so a second call starts from zero. Packets are
    // counted, not lookups: a resolver that repeats a question adds one each time.
    int n = 0;
    for (char packet[1500]; recv(fd, packet, sizeof packet, 0) > 0;) ++n;
    return n;
}

answering_name_server::answering_name_server(const char* address)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind 127.0.0.1:53";
    const auto v4 = asio::ip::make_address_v4(address).to_bytes();
    thread_ = std::thread([this, v4] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the thread notice `stop_` when no queries come, at
            // most about 50 ms late.
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            // The header, then the one question: its name's labels up to the empty one, its type and class.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1u;
            // Skips the name's closing zero byte and two bytes each of type and class. For
            // "example.com" the labels take the walk from 12 to 20 and then 24, so `end` becomes
            // 29 and the type sits at 25 and 26.
            end += 5;
            // 17 bytes is the smallest possible query: 12 of header, an empty name, then type and
            // class. An `end` beyond `n` means that the question was cut short.
            if (n < 17 || end > static_cast<std::size_t>(n)) continue;
            // Type 1 is an A query. Others, such as AAAA, get a successful reply with zero
            // answers, so a client asking for both families is left with the IPv4 address.
            const bool ipv4 = q[end - 4] == 0 && q[end - 3] == 1;
            // Copying the query keeps its id and question, which a resolver checks against what it
            // sent. Records after the question, such as an EDNS option, are cut off, which is why
            // their counts are zeroed below.
            std::vector<unsigned char> r(q, q + end);
            r[2] = 0x81, r[3] = 0x80;                      // an answer, recursion available, no error
            r[6] = 0, r[7] = ipv4 ? 1 : 0;                 // answers
            r[8] = r[9] = r[10] = r[11] = 0;               // no authority or additional records
            if (ipv4) {
                // 0xc0 marks a compressed name and 12 is the offset where the question's name
                // begins. The final 4 is the length of the address appended next.
                const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};  // the question's name, A, IN, 60 s
                r.insert(r.end(), std::begin(record), std::end(record));
                r.insert(r.end(), v4.begin(), v4.end());
            }
            sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
            // Counted after sending, so a client can hold its answer a moment before answered()
            // shows it.
            ++answered_;
        }
    });
}

answering_name_server::~answering_name_server() {
    // Flag, join, close, in that order: the thread uses the socket until it ends, and destroying a
    // joinable std::thread would terminate the process.
    stop_ = true;
    thread_.join();
    close(fd_);
}

full_listener::full_listener(asio::io_context& ioc, const char* address, unsigned short port) : acceptor(ioc) {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address(address), port});
    // Even with a backlog of 0 Linux lets a connection into the queue, so the queue has to be
    // filled before further attempts hang.
    acceptor.listen(0);
    // Connections started without waiting (asio's connect() would wait for them); they fill the queue.
    const tcp::endpoint to = acceptor.local_endpoint();
    // More attempts than the queue holds. The sockets are kept in `queued` because closing them
    // would give up the attempts still under way. Each is non-blocking, so connect() returns at
    // once and its result does not matter.
    for (int i = 0; i < 8; ++i) {
        queued.emplace_back(ioc);
        queued.back().open(tcp::v4());
        queued.back().non_blocking(true);
        (void)::connect(queued.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
}

}  // namespace test
