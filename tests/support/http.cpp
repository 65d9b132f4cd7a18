// The document server run for a test, and raw HTTP spoken to it over loopback.
#include "support/http.h"

#include "support/run.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace test {

// Runs a docserver as a child process and speaks HTTP to it byte by byte. The constructor learns
// the port from the child's standard output, which wait_for() gathers in `output` through a pipe.
// call() writes the request text, talk() carries it over a fresh socket, and parse_reply() turns
// the bytes that came back into status, type and body. Loops that wait fix one deadline first and
// poll for what is left of it. refused_port() binds port 0, so the kernel picks a free port, and
// gives it up on return.
unsigned short refused_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}  // closed again: nothing listens there now

namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever": a deadline 250 ms past
// gives 0, and poll() returns at once.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

namespace {

// True when a connection to `addr` succeeds within a second.
bool accepts_connections(const sockaddr* addr, socklen_t len) {
    // Non-blocking, so that the poll() below bounds the wait instead of the kernel's much longer
    // connect timeout.
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;  // no such address family here: nothing can listen on it
    bool open = false;
    if (connect(fd, addr, len) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t err_len = sizeof err;
        // A refused connection makes the socket writable too; only SO_ERROR being 0 tells that it
        // was established.
        open = poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
    close(fd);
    return open;
}

}  // namespace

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

docserver::docserver(std::vector<std::string> args, const std::filesystem::path& cwd) {
    args.insert(args.begin(), DOCSERVER_BIN);
    // Port 0 lets the kernel choose, so servers of several tests don't collide.
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
        args.emplace_back("--listen");
        args.emplace_back("127.0.0.1:0");
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        pid = start(args, cwd, p[1]).pid;
    } catch (...) {
        close(p[0]);
        close(p[1]);
        throw;
    }
    // With the parent's write end open, read() would never see end of file, and wait_for() would
    // sit out its whole limit when the server dies early.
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
    // Waits until the server is gone, so its port can be bound by the next one. The pipe is closed
    // after that, so the server can still write while it shuts down.
    waitpid(pid, nullptr, 0);
    close(out);
}

std::string docserver::wait_for(std::string_view needle, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    for (;;) {
        std::size_t start = 0;
        // Searches from the beginning of `output` on each pass, since lines are not consumed: a
        // later call can find the same line again. A last line without its line break is left
        // until the rest arrives.
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = output.substr(start, end - start);
            if (line.find(needle) != std::string::npos) return line;
        }
        pollfd pfd{out, POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0) return "";
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        // End of output gives "" before the limit is up.
        if (n <= 0) return "";
        output.append(buf, static_cast<std::size_t>(n));
    }
}

raw_reply talk(unsigned short port, std::string_view request, std::chrono::milliseconds limit, std::size_t enough) {
    // Sending and reading share this deadline. When it passes, the reply holds what arrived, with
    // `eof` and `reset` both false.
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
    // A blocking send() of a large request could last beyond the deadline.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < request.size() && !r.reset && !r.eof) {
        pollfd pfd{fd, POLLOUT | POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0) break;
        if (pfd.revents & POLLOUT) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE would
            // kill the test program.
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) r.reset = true;
        }
        // The server has answered or hung up and takes no more bytes now: stop sending and read
        // what it said.
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) && !(pfd.revents & POLLOUT)) break;
    }
    // `enough` is checked between reads, so `data` can be longer: with 10 asked for, a first read
    // of 500 bytes returns all 500.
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
    // Without this the parser stops after the header and leaves the body for another call.
    p.eager(true);
    // 4 GiB; Beast's default limit for answers would reject large stored documents.
    p.body_limit(std::uint64_t{1} << 32);
    boost::beast::error_code ec;
    std::string_view rest = bytes;
    while (!p.is_done() && !ec && !rest.empty()) {
        auto n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(n);
    }
    // The parser is not told that the input ended, so an answer must state its own length or be
    // chunked to count as complete. The failure is not fatal: the test goes on with status 0.
    if (!p.is_done()) {
        ADD_FAILURE() << "no complete HTTP answer (" << ec.message() << "): " << bytes.substr(0, 200);
        return {};
    }
    auto& m = p.get();
    return {m.result_int(), std::string(m[http::field::content_type]), m.body()};
}

http_reply call(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
                const std::vector<std::string>& headers) {
    // "Connection: close" makes the server end the connection, which is what ends talk() here
    // before its limit.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (auto& h : headers) req += h + "\r\n";
    // A POST with an empty body still says "Content-Length: 0"; a GET without a body has no such
    // field.
    if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse_reply(talk(port, req).data);
}

}  // namespace test
