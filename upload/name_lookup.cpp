// The name lookup with c-ares, driven by poll(2) until it answers or its bound passes.
#include "upload/name_lookup.h"

#include "common/host_text.h"
#include "upload/post_failure.h"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace plinket {
namespace {

using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

struct lookup_result {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<tcp::endpoint> endpoints;
};

void take_addresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto& result = *static_cast<lookup_result*>(arg);
    result.done = true;
    result.status = status;
    if (!info) return;
    for (const ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) {
        tcp::endpoint e;
        if (n->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), n->ai_addr, n->ai_addrlen);
        e.resize(n->ai_addrlen);
        result.endpoints.push_back(e);
    }
    ares_freeaddrinfo(info);
}

struct channel_closer {
    void operator()(ares_channeldata* c) const {
        ares_destroy(c);
        ares_library_cleanup();
    }
};
using channel_ptr = std::unique_ptr<ares_channeldata, channel_closer>;

channel_ptr open_channel(const std::string& host, unsigned short port) {
    if (const int rc = ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS)
        post_failed(host, port, std::string("cannot resolve the host name: ") + ares_strerror(rc));
    ares_channel channel = nullptr;
    ares_options options{};
    if (const int rc = ares_init_options(&channel, &options, 0); rc != ARES_SUCCESS) {
        ares_library_cleanup();
        post_failed(host, port, std::string("cannot resolve the host name: ") + ares_strerror(rc));
    }
    return channel_ptr(channel);
}

// Waits for the channel's sockets (or its own next retry) and lets it process what happened;
// never past `deadline`.
void wait_once(ares_channel channel, clock_type::time_point deadline) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int bits = ares_getsock(channel, sockets.data(), static_cast<int>(sockets.size()));
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) fds[count++] = pollfd{sockets[i], events, 0};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    timeval cap{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    timeval next{};
    const timeval* wait = ares_timeout(channel, &cap, &next);
    const long long wait_ms = static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::max(0LL, wait_ms)));
    if (ready <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its own retries and timeouts
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        const short got = fds[i].revents;
        if (!got) continue;
        const bool readable = got & (POLLIN | POLLERR | POLLHUP);
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, got & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
    }
}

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

}  // namespace

std::vector<tcp::endpoint> look_up(const std::string& host, unsigned short port, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    std::string name(without_brackets(host));
    if (is_localhost(name))
        return {tcp::endpoint(boost::asio::ip::address_v6::loopback(), port),
                tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)};

    lookup_result result;  // outlives the channel, whose end still reports to it
    const channel_ptr channel = open_channel(host, port);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    ares_getaddrinfo(channel.get(), name.c_str(), service.c_str(), &hints, take_addresses, &result);
    while (!result.done && clock_type::now() < deadline) wait_once(channel.get(), deadline);
    if (!result.done)
        post_failed(host, port, "cannot resolve the host name: no answer to the name lookup within " +
                                    duration_text(limit.count()));
    if (result.status != ARES_SUCCESS)
        post_failed(host, port, std::string("cannot resolve the host name: ") + ares_strerror(result.status));
    if (result.endpoints.empty()) post_failed(host, port, "cannot resolve the host name: no address");
    return result.endpoints;
}

}  // namespace plinket
