#pragma once
// Name lookups under a test's own /etc/hosts and /etc/resolv.conf (in a mount namespace of a child
// process), a name server that never answers, and a listener that never takes a connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace test {

// Runs `f` in a child process and returns what it returned; "gave up after N ms" when it had not
// returned within `limit` (the child is killed then), "the child process died of SIGx" when it died.
std::string in_child(const std::function<std::string()>& f, std::chrono::milliseconds limit);

// Runs `f` in a child process with a mount namespace of its own, in which /etc/hosts and
// /etc/resolv.conf hold the given texts, and returns what in_child() returns.
std::string with_names(const std::string& hosts, const std::string& resolv_conf, const std::function<std::string()>& f,
                       std::chrono::milliseconds limit);

// Starts `argv` in `cwd` as start() does (standard output on `out_fd`, standard error into
// `err_file`), in a mount namespace of its own in which /etc/hosts and /etc/resolv.conf hold the
// given texts. Throws when it cannot start it.
started_run start_with_names(const std::string& hosts, const std::string& resolv_conf, const std::vector<std::string>& argv,
                             const std::filesystem::path& cwd, int out_fd, const std::filesystem::path& err_file);

// A name server on 127.0.0.1:53 that never answers: its socket takes the queries, nobody reads them.
struct silent_name_server {
    int fd = -1;
    silent_name_server();
    ~silent_name_server();
    silent_name_server(const silent_name_server&) = delete;
    silent_name_server& operator=(const silent_name_server&) = delete;
    // The queries that came since the last call.
    int queries() const;
};

// A name server on 127.0.0.1:53 that answers every query for an IPv4 address with `address`, and
// every other query with no record, in a thread of its own.
class answering_name_server {
public:
    explicit answering_name_server(const char* address);
    ~answering_name_server();
    answering_name_server(const answering_name_server&) = delete;
    answering_name_server& operator=(const answering_name_server&) = delete;
    int answered() const { return answered_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// A listener whose accept queue is full: it drops new connection attempts, so connecting hangs.
struct full_listener {
    boost::asio::ip::tcp::acceptor acceptor;
    std::vector<boost::asio::ip::tcp::socket> queued;

    full_listener(boost::asio::io_context& ioc, const char* address, unsigned short port = 0);
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace test
