// The name lookup with c-ares, its sockets and its next timeout waited on by the asio loop.
#include "upload/name_lookup.h"

#include "common/host_text.h"
#include "upload/post_failure.h"

#include <ares.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace plinket {
namespace {

// c-ares counts its users without a lock, and plinket-batch looks names up on more than one
// thread: every count goes through this one.
std::mutex library_users;

int library_init() {
    const std::lock_guard lock(library_users);
    return ares_library_init(ARES_LIB_INIT_ALL);
}

void library_cleanup() {
    const std::lock_guard lock(library_users);
    ares_library_cleanup();
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

// "localhost" and the names under it, in any case, with or without the final dot: always
// loopback, whatever /etc/hosts says (RFC 6761, as curl does).
bool is_localhost(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    constexpr std::string_view localhost = "localhost";
    if (name.size() < localhost.size()) return false;
    const std::string_view last = name.substr(name.size() - localhost.size());
    const bool same = std::equal(last.begin(), last.end(), localhost.begin(),
                                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    return same && (name.size() == localhost.size() || name[name.size() - localhost.size() - 1] == '.');
}

struct watched_socket {
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    bool readable = false, writable = false;
};

// One lookup under way: the c-ares channel, a descriptor for each socket it has open (watched,
// never closed by us: the sockets are c-ares's), and a timer for its next retry or our bound.
class lookup : public std::enable_shared_from_this<lookup> {
public:
    lookup(asio::io_context& ioc, std::string host, unsigned short port, std::chrono::milliseconds limit,
           std::function<void(lookup_result)> done)
        : ioc_(ioc), host_(std::move(host)), port_(port), limit_(limit), deadline_(clock_type::now() + limit),
          timer_(ioc), done_(std::move(done)) {}

    // Abandoned or ended: c-ares lets its sockets go (each released from the loop first) and
    // reports its query as destroyed, which is passed over.
    ~lookup() {
        ended_ = true;
        if (channel_) {
            ares_destroy(channel_);
            library_cleanup();
        }
        for (auto& [fd, w] : watched_) w.descriptor->release();
    }

    void start() {
        if (const int rc = library_init(); rc != ARES_SUCCESS) return end(ares_strerror(rc));
        ares_options options{};
        options.sock_state_cb = &lookup::socket_state;
        options.sock_state_cb_data = this;
        if (const int rc = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB); rc != ARES_SUCCESS) {
            channel_ = nullptr;
            library_cleanup();
            return end(ares_strerror(rc));
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = ARES_AI_NUMERICSERV;
        const std::string name(without_brackets(host_));
        const std::string service = std::to_string(port_);
        ares_getaddrinfo(channel_, name.c_str(), service.c_str(), &hints, &lookup::answered, this);
        if (!ended_) arm_timer();
    }

private:
    // c-ares opens, watches and closes its sockets: each is watched for what it asks, and let go
    // before it is closed.
    static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto& self = *static_cast<lookup*>(data);
        if (!readable && !writable) {
            if (const auto it = self.watched_.find(fd); it != self.watched_.end()) {
                it->second.descriptor->release();
                self.watched_.erase(it);
            }
            return;
        }
        watched_socket& w = self.watched_[fd];
        if (!w.descriptor) w.descriptor = std::make_unique<asio::posix::stream_descriptor>(self.ioc_, fd);
        w.readable = readable != 0;
        w.writable = writable != 0;
        self.wait_on(fd, w);
    }

    // Each wait is for one readiness: the socket is watched again for what c-ares last asked.
    void wait_on(int fd, watched_socket& w) {
        w.descriptor->cancel();  // the waits asked for before are replaced by these
        const std::weak_ptr<lookup> weak = weak_from_this();
        if (w.readable)
            w.descriptor->async_wait(asio::posix::descriptor_base::wait_read, [weak, fd](error_code e) {
                if (const auto self = weak.lock(); self && !e) self->process(fd, ARES_SOCKET_BAD);
            });
        if (w.writable)
            w.descriptor->async_wait(asio::posix::descriptor_base::wait_write, [weak, fd](error_code e) {
                if (const auto self = weak.lock(); self && !e) self->process(ARES_SOCKET_BAD, fd);
            });
    }

    void process(ares_socket_t read_fd, ares_socket_t write_fd) {
        if (ended_) return;
        const auto keep = shared_from_this();
        ares_process_fd(channel_, read_fd, write_fd);
        if (ended_) return;
        for (const ares_socket_t fd : {read_fd, write_fd})
            if (const auto it = watched_.find(fd); fd != ARES_SOCKET_BAD && it != watched_.end()) wait_on(fd, it->second);
        arm_timer();
    }

    // c-ares's own next retry or timeout, never past our bound.
    void arm_timer() {
        const auto now = clock_type::now();
        if (now >= deadline_)
            return end("no answer to the name lookup within " + duration_text(limit_.count()));
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline_ - now).count();
        timeval cap{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
        timeval next{};
        const timeval* wait = ares_timeout(channel_, &cap, &next);
        timer_.expires_after(std::chrono::seconds(wait->tv_sec) + std::chrono::microseconds(wait->tv_usec));
        const std::weak_ptr<lookup> weak = weak_from_this();
        timer_.async_wait([weak](error_code e) {
            if (const auto self = weak.lock(); self && !e) self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    static void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
        auto& self = *static_cast<lookup*>(arg);
        if (self.ended_) {
            if (info) ares_freeaddrinfo(info);
            return;
        }
        std::vector<tcp::endpoint> endpoints;
        for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n; n = n->ai_next) {
            tcp::endpoint e;
            if (n->ai_addrlen > e.capacity()) continue;
            std::memcpy(e.data(), n->ai_addr, n->ai_addrlen);
            e.resize(n->ai_addrlen);
            endpoints.push_back(e);
        }
        if (info) ares_freeaddrinfo(info);
        if (status != ARES_SUCCESS) return self.end(ares_strerror(status));
        if (endpoints.empty()) return self.end("no address");
        self.end({}, std::move(endpoints));
    }

    // Reports once, from the loop, and lets the channel go once nothing of it runs any more.
    void end(const std::string& reason, std::vector<tcp::endpoint> endpoints = {}) {
        if (ended_) return;
        ended_ = true;
        timer_.cancel();
        for (auto& [fd, w] : watched_) w.descriptor->cancel();
        lookup_result result{std::move(endpoints), {}};
        if (!reason.empty()) result.error = post_failure_text(host_, port_, "cannot resolve the host name: " + reason);
        asio::post(ioc_, [weak = weak_from_this(), done = std::move(done_), result = std::move(result)]() mutable {
            if (weak.lock()) done(std::move(result));  // unless abandoned meanwhile
        });
    }

    asio::io_context& ioc_;
    std::string host_;
    unsigned short port_;
    std::chrono::milliseconds limit_;
    clock_type::time_point deadline_;
    asio::steady_timer timer_;
    std::function<void(lookup_result)> done_;
    ares_channel channel_ = nullptr;
    std::map<int, watched_socket> watched_;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<void> async_look_up(asio::io_context& ioc, const std::string& host, unsigned short port,
                                    std::chrono::milliseconds limit, std::function<void(lookup_result)> done) {
    if (is_localhost(without_brackets(host))) {
        lookup_result loopback{{tcp::endpoint(asio::ip::address_v6::loopback(), port),
                                tcp::endpoint(asio::ip::address_v4::loopback(), port)},
                               {}};
        asio::post(ioc, [done = std::move(done), loopback = std::move(loopback)]() mutable { done(std::move(loopback)); });
        return nullptr;
    }
    auto running = std::make_shared<lookup>(ioc, host, port, limit, std::move(done));
    running->start();
    return running;
}

}  // namespace plinket
