#pragma once
// The name lookup of the document server's host, bounded in time, on the caller's event loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plinket {

// The TCP addresses of a lookup, in the order the resolver prefers them, or why there are none:
// "cannot post to host:port: cannot resolve the host name: ...".
struct lookup_result {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    std::string error;
};

// Looks up `host` (a name, an address, or an IPv6 address in brackets) for `port` without blocking
// `ioc`: c-ares's sockets and timers are waited on by the loop itself. Names are looked up in
// /etc/hosts and then with the name servers of /etc/resolv.conf; "localhost" and the names under
// it are ::1 and 127.0.0.1 without a lookup. `done` is called once, from the loop, with the
// addresses or with the failure, which is also that `limit` passed without an answer. The lookup
// runs while the handle it returns is held; dropping the handle abandons it, and `done` is then
// not called.
std::shared_ptr<void> async_look_up(boost::asio::io_context& ioc, const std::string& host, unsigned short port,
                                    std::chrono::milliseconds limit, std::function<void(lookup_result)> done);

}  // namespace plinket
