#pragma once
// The name lookup of the document server's host, bounded in time, in the calling thread.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace plinket {

// The TCP addresses of `host` (a name, an address, or an IPv6 address in brackets) for `port`, in
// the order the resolver prefers them. Names are looked up in /etc/hosts and then with the name
// servers of /etc/resolv.conf; "localhost" and the names under it are ::1 and 127.0.0.1 without
// a lookup. Throws plinket::failure ("cannot post to host:port: cannot resolve
// the host name: ...") when there is none, and when `limit` passes without an answer.
std::vector<boost::asio::ip::tcp::endpoint> look_up(const std::string& host, unsigned short port,
                                                    std::chrono::milliseconds limit);

}  // namespace plinket
