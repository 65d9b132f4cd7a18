#pragma once
// Connecting to the first of a host's addresses that takes the connection, as Happy Eyeballs does.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plinket {

// Beast's TCP stream on the io_context's own executor: tcp_stream's type-erased one would add about
// 100 KiB of code to a program whose start-up counts.
using post_stream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// How a race ended: the connected stream, or why there is none ("cannot post to host:port: ...").
struct race_result {
    std::optional<post_stream> stream;
    std::string error;
};

// Tries every address, each on a stream and an attempt of its own, staggered as RFC 8305 asks: the
// families take turns, and the next address is tried `stagger` after the previous one started, or
// at once when it failed, while the earlier attempts go on. The first to connect wins and the rest
// are dropped. Fails naming host and port when every attempt failed ("connection refused"...) or
// none connected by `deadline` ("no connection within `bound`"). `done` is called once, from the
// loop, while the returned handle is held; dropping it abandons the race.
std::shared_ptr<void> async_connect_to_any(boost::asio::io_context& ioc, const std::string& host, unsigned short port,
                                           const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds bound, std::chrono::milliseconds stagger,
                                           std::function<void(race_result)> done);

}  // namespace plinket
