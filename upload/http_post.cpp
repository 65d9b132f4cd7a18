#include "upload/http_post.h"

#include "common/host_text.h"
#include "upload/connect.h"
#include "upload/name_lookup.h"
#include "upload/post_failure.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

namespace plinket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

// Answers are only looked at up to the end of their header; anything longer is not a sane answer.
constexpr std::uint32_t answer_header_limit = 64 * 1024;
// Each interim answer is progress; this keeps a peer that sends nothing else from holding us forever.
constexpr int interim_answer_limit = 32;
constexpr std::size_t read_piece = std::size_t{16} * 1024;

bool is_http_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category();
}

std::string answer_reason(const error_code& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message)
        return "the server closed the connection before a complete answer";
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return "the answer's header is longer than " + std::to_string(answer_header_limit) + " bytes";
    if (is_http_parse_error(ec)) return "the answer is not HTTP (" + ec.message() + ")";
    return reason_of(ec);
}

std::string request_header(const std::string& host, unsigned short port, const std::string& target,
                           std::uint64_t body_size) {
    http::request<http::empty_body> request{http::verb::post, target, 11};
    request.set(http::field::host, host_for_text(host) + (port == 80 ? "" : ":" + std::to_string(port)));
    request.set("Content-type", "application/msgpack");
    request.set(http::field::content_length, std::to_string(body_size));
    // The header's bytes as Beast's serializer gives them out (no stream, whose set-up costs more
    // than the whole header).
    http::request_serializer<http::empty_body> serializer{request};
    serializer.split(true);
    std::string text;
    error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            text += beast::buffers_to_string(buffers);
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    return text;
}

// Bytes of ours the peer has not acknowledged yet; their count going down is progress too, as over
// a slow link the whole body may sit in our socket's buffer long before the server has it.
int unacknowledged(tcp::socket& s) {
    int bytes = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQ, &bytes) != 0) return -1;
    return bytes;
}

// The request going out and the answer coming in, at the same time, as RFC 9112 asks: the
// server may answer before it has read the body, and then stop reading.
struct exchange {
    tcp::socket& socket;
    const std::string& header;
    const body_pieces& body;
    std::chrono::milliseconds idle;

    std::uint64_t sent = 0;  // of header and body together
    std::span<const std::byte> piece{};  // the body's bytes from piece_at on
    std::uint64_t piece_at = 0;
    std::exception_ptr body_failure{};
    error_code send_error{};
    error_code answer_error{};
    std::optional<unsigned> status{};
    bool stalled = false;
    int interim_answers = 0;
    int last_unacknowledged = -1;
    clock_type::time_point last_progress = clock_type::now();
    beast::flat_buffer buffer{std::size_t{2} * answer_header_limit};
    std::optional<http::response_parser<http::empty_body>> parser{};
    asio::steady_timer watch{socket.get_executor()};

    std::uint64_t total() const { return header.size() + body.size; }
    bool over() const { return status || stalled || answer_error || body_failure; }

    void end() {
        error_code ignored;
        watch.cancel();
        socket.cancel(ignored);
    }

    void new_parser() {
        parser.emplace();
        parser->header_limit(answer_header_limit);
        // The body is never read, whatever its announced size (Boost 1.74 takes boost::none as a
        // limit of zero for a Content-Length, so the largest number stands for no limit).
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    void send_more() {
        const auto in_header = static_cast<std::size_t>(std::min<std::uint64_t>(sent, header.size()));
        const std::uint64_t in_body = sent - in_header;
        if (in_body < body.size && in_body >= piece_at + piece.size()) {
            try {
                piece = body.piece(in_body);
                piece_at = in_body;
                last_progress = clock_type::now();  // reading the body on is progress too
            } catch (...) {
                body_failure = std::current_exception();
                return end();
            }
        }
        const auto in_piece = static_cast<std::size_t>(in_body - piece_at);
        const std::array<asio::const_buffer, 2> rest{asio::buffer(std::string_view(header).substr(in_header)),
                                                     asio::buffer(piece.data() + in_piece, piece.size() - in_piece)};
        socket.async_write_some(rest, [this](error_code e, std::size_t n) {
            sent += n;
            if (n) last_progress = clock_type::now();
            if (over()) return;
            if (e) {
                send_error = e;  // an answer already on its way still counts
                return;
            }
            if (sent < total()) send_more();
        });
    }

    void read_more() {
        const std::size_t room = std::min(read_piece, buffer.max_size() - buffer.size());
        socket.async_read_some(buffer.prepare(room), [this](error_code e, std::size_t n) {
            buffer.commit(n);
            if (n) last_progress = clock_type::now();
            if (over()) return;
            take_answer();
            if (over()) return end();
            if (e) {
                answer_error = send_error ? send_error : e;
                return end();
            }
            if (buffer.size() == buffer.max_size()) {
                answer_error = http::error::header_limit;
                return end();
            }
            read_more();
        });
    }

    // Parses what arrived: interim answers are passed over, a final one ends the exchange.
    void take_answer() {
        while (buffer.size() != 0) {
            error_code e;
            buffer.consume(parser->put(buffer.data(), e));
            if (e == http::error::need_more) return;
            if (e) {
                answer_error = e;
                return;
            }
            if (!parser->is_header_done()) return;
            const unsigned code = parser->get().result_int();
            if (code < 100 || code > 199) {
                status = code;
                return;
            }
            if (++interim_answers > interim_answer_limit) {
                answer_error = beast::errc::make_error_code(beast::errc::protocol_error);
                return;
            }
            new_parser();
        }
    }

    // Looks every so often whether any byte moved; `idle` without one ends the exchange.
    void watch_progress() {
        const auto every = std::clamp(idle / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
        watch.expires_after(every);
        watch.async_wait([this](error_code e) {
            if (e || over()) return;
            const int now_unacknowledged = unacknowledged(socket);
            if (now_unacknowledged != last_unacknowledged) {
                if (last_unacknowledged >= 0) last_progress = clock_type::now();
                last_unacknowledged = now_unacknowledged;
            }
            if (clock_type::now() - last_progress >= idle) {
                stalled = true;
                return end();
            }
            watch_progress();
        });
    }

    // The status of the final answer, or the reason there is none.
    unsigned run(asio::io_context& ioc, const std::string& host, unsigned short port) {
        new_parser();
        last_unacknowledged = unacknowledged(socket);
        send_more();
        read_more();
        watch_progress();
        ioc.restart();
        ioc.run();
        if (body_failure) std::rethrow_exception(body_failure);
        if (status) return *status;
        if (stalled && send_error) post_failed(host, port, reason_of(send_error));
        if (stalled) {
            const bool sending = sent < total() || unacknowledged(socket) > 0;
            post_failed(host, port, sending ? "sending the request made no progress within " + duration_text(idle.count())
                                            : "no answer within " + duration_text(idle.count()));
        }
        if (answer_error == beast::errc::protocol_error)
            post_failed(host, port, "more than " + std::to_string(interim_answer_limit) + " interim answers");
        post_failed(host, port, answer_reason(answer_error));
    }
};

}  // namespace

unsigned post_blob(const std::string& host, unsigned short port, const std::string& target,
                   std::span<const std::byte> body, const post_timeouts& timeouts) {
    return post_blob(
        host, port, target,
        [body] { return body_pieces{body.size(), [body](std::uint64_t at) { return body.subspan(at); }}; }, timeouts);
}

unsigned post_blob(const std::string& host, unsigned short port, const std::string& target, const body_source& source,
                   const post_timeouts& timeouts) {
    const auto connect_deadline = clock_type::now() + timeouts.connect;
    const auto endpoints = look_up(host, port, std::min(timeouts.lookup, timeouts.connect));

    asio::io_context ioc;
    tcp::socket socket = connect_to_any(ioc, host, port, endpoints, connect_deadline, timeouts.connect, timeouts.stagger);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // header and body leave at once

    const body_pieces body = source();
    // Beast builds the header; the body is written from the caller's pieces as they are, the first
    // together with the header so that a small request leaves in one segment.
    const std::string header = request_header(host, port, target, body.size);
    exchange talk{socket, header, body, timeouts.idle};
    return talk.run(ioc, host, port);
}

}  // namespace plinket
