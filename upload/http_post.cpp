// plinket's POST: one request on a connection of its own, on a loop that runs until it has ended.
#include "upload/http_post.h"

#include "common/failure.h"

#include <boost/asio/io_context.hpp>

namespace plinket {

unsigned post_blob(const std::string& host, unsigned short port, const std::string& target,
                   std::span<const std::byte> body, const post_timeouts& timeouts) {
    return post_blob(
        host, port, target,
        [body] { return body_pieces{body.size(), [body](std::uint64_t at) { return body.subspan(at); }}; }, timeouts);
}

unsigned post_blob(const std::string& host, unsigned short port, const std::string& target, const body_source& source,
                   const post_timeouts& timeouts) {
    boost::asio::io_context ioc{1};
    server_addresses server(ioc, host, port, timeouts);
    http_connection connection(ioc, server, timeouts, connection_use::one_request);
    post_outcome outcome;
    connection.post(target, source, [&](post_outcome o) {
        outcome = std::move(o);
        ioc.stop();  // attempts of the race that lost are not waited for
    });
    ioc.run();
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    if (!outcome.status) throw failure(outcome.error);
    return *outcome.status;
}

}  // namespace plinket
