#include "upload/http_post.h"

#include "blob/failure.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>  // operator<< for the header

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>
#include <cstdint>

namespace plinket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The body goes out in pieces so that a stalled peer is noticed per piece, not per body.
constexpr std::size_t send_chunk = std::size_t{1} << 20;
// Answers are only looked at up to the end of their header; anything longer is not a sane answer.
constexpr std::uint32_t answer_header_limit = 64 * 1024;
// Each interim answer is progress; this keeps a peer that sends nothing else from holding us forever.
constexpr int interim_answer_limit = 32;

bool is_ipv6_literal(const std::string& host) {
    return host.find(':') != std::string::npos && !host.starts_with('[');
}

std::string host_for_text(const std::string& host) {
    return is_ipv6_literal(host) ? "[" + host + "]" : host;
}

std::string host_for_resolver(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

bool is_http_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category();
}

std::string reason_of(const error_code& ec) {
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::connection_reset) return "connection reset by the server";
    if (ec == asio::error::broken_pipe) return "the server closed the connection while the request was sent";
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message)
        return "the server closed the connection before a complete answer";
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return "the answer's header is longer than " + std::to_string(answer_header_limit) + " bytes";
    if (is_http_parse_error(ec)) return "the answer is not HTTP (" + ec.message() + ")";
    return ec.message();
}

[[noreturn]] void fail(const std::string& host, unsigned short port, const std::string& reason) {
    throw failure("cannot post to " + host_for_text(host) + ":" + std::to_string(port) + ": " + reason);
}

// Runs the one operation just started, and the timer that bounds it, to completion.
void run(asio::io_context& ioc) {
    ioc.restart();
    ioc.run();
}

}  // namespace

unsigned post_blob(const std::string& host, unsigned short port, const std::string& target,
                   std::span<const std::byte> body, const post_timeouts& timeouts) {
    asio::io_context ioc;
    error_code ec;
    const auto connect_deadline = std::chrono::steady_clock::now() + timeouts.connect;
    const std::string no_connection = "no connection within " + duration_text(timeouts.connect);

    // Resolved in this thread: the run stays single-threaded (an asynchronous lookup would start
    // a thread of its own). A slow lookup is bounded by the system resolver's own timeouts.
    tcp::resolver resolver(ioc);
    const tcp::resolver::results_type endpoints =
        resolver.resolve(host_for_resolver(host), std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) fail(host, port, "cannot resolve the host name: " + ec.message());
    if (std::chrono::steady_clock::now() > connect_deadline) fail(host, port, no_connection);

    // Every address in turn: "localhost" may list ::1 before a server that listens on 127.0.0.1 only.
    beast::tcp_stream stream(ioc);
    stream.expires_at(connect_deadline);
    stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
    run(ioc);
    if (ec == beast::error::timeout) fail(host, port, no_connection);
    if (ec) fail(host, port, reason_of(ec));
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);  // header and body leave at once

    // Beast builds the header; the body is written from the caller's bytes as they are, the first
    // piece together with the header so that a small request leaves in one segment.
    http::request<http::empty_body> request{http::verb::post, target, 11};
    request.set(http::field::host, host_for_text(host) + (port == 80 ? "" : ":" + std::to_string(port)));
    request.set("Content-type", "application/msgpack");
    request.set(http::field::content_length, std::to_string(body.size()));
    std::ostringstream header_text;
    header_text << request.base();
    const std::string header = header_text.str();
    std::size_t sent = 0;
    bool first = true;
    while (!ec && (first || sent < body.size())) {
        const std::size_t n = std::min(send_chunk, body.size() - sent);
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(first ? header : std::string_view()),
                                                       asio::buffer(body.data() + sent, n)};
        stream.expires_after(timeouts.idle);
        asio::async_write(stream, pieces, [&](error_code e, std::size_t) { ec = e; });
        run(ioc);
        sent += n;
        first = false;
    }
    if (ec == beast::error::timeout)
        fail(host, port, "sending the request made no progress within " + duration_text(timeouts.idle));
    // A server that refuses the body may have answered before it closed; that answer still counts.
    const error_code send_error = ec;

    beast::flat_buffer buffer(std::size_t{2} * answer_header_limit);
    for (int interim = 0;; ++interim) {
        http::response_parser<http::empty_body> parser;
        parser.header_limit(answer_header_limit);
        stream.expires_after(timeouts.idle);
        http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
        run(ioc);
        if (ec && send_error) fail(host, port, reason_of(send_error));
        if (ec == beast::error::timeout) fail(host, port, "no answer within " + duration_text(timeouts.idle));
        if (ec) fail(host, port, reason_of(ec));
        const unsigned status = parser.get().result_int();
        if (status < 100 || status > 199) return status;
        if (interim == interim_answer_limit)
            fail(host, port, "more than " + std::to_string(interim_answer_limit) + " interim answers");
    }
}

}  // namespace plinket
