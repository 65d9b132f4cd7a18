// Upload failures and their reasons as messages give them.
#include "upload/post_failure.h"

#include "common/failure.h"
#include "common/host_text.h"

#include <boost/asio/error.hpp>

#include <string_view>

namespace plinket {

// The port is always written out, 80 included, unlike in the Host header of blob_request: "::1"
// and 80 give "cannot post to [::1]:80: ".
std::string post_failure_text(const std::string& host, unsigned short port, const std::string& reason) {
    return "cannot post to " + host_for_text(host) + ":" + std::to_string(port) + ": " + reason;
}

std::string as_get_failure(const std::string& post_text) {
    constexpr std::string_view post = "cannot post to ";
    if (!post_text.starts_with(post)) return post_text;
    return "cannot get the server's copy from " + post_text.substr(post.size());
}

// Throws on every path, which the header's [[noreturn]] relies on.
void post_failed(const std::string& host, unsigned short port, const std::string& reason) {
    throw failure(post_failure_text(host, port, reason));
}

std::string reason_of(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    // Equality compares the category as well as the number, so an equal number from another
    // category falls through to message().
    if (ec == error::connection_refused) return "connection refused";
    if (ec == error::connection_reset) return "connection reset by the server";
    if (ec == error::broken_pipe) return "the server closed the connection while the request was sent";
    // Asio's own code for an orderly close by the peer, not an errno value.
    if (ec == error::eof) return "the server closed the connection before a complete answer";
    return ec.message();
}

}  // namespace plinket
