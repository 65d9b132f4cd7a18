#pragma once
// Connecting to the first of a host's addresses that takes the connection, as Happy Eyeballs does.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace plinket {

// Beast's TCP stream on the io_context's own executor: tcp_stream's type-erased one would add about
// 100 KiB of code to a program whose start-up counts.
using post_stream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Tries every address, each on a stream and an attempt of its own, staggered as RFC 8305 asks: the
// families take turns, and the next address is tried `stagger` after the previous one started, or
// at once when it failed, while the earlier attempts go on. The first to connect wins and the rest
// are dropped. Throws plinket::failure naming host and port when every attempt failed ("connection
// refused"...) or none connected by `deadline` ("no connection within `bound`").
post_stream connect_to_any(boost::asio::io_context& ioc, const std::string& host, unsigned short port,
                           const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                           std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
                           std::chrono::milliseconds stagger);

}  // namespace plinket
