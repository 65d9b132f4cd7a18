// The POST over Beast: its stream and its request serializer, with the answer read as it comes
// while the request goes out.
#include "upload/http_post.h"

#include "upload/acknowledged_bytes.h"
#include "upload/connection_race.h"
#include "upload/name_lookup.h"
#include "upload/post_failure.h"
#include "upload/post_request.h"
#include "upload/status_line.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace plinket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

// Each interim answer is progress; this keeps a peer that sends nothing else from holding us forever.
constexpr int interim_answer_limit = 32;
constexpr std::size_t read_piece = std::size_t{16} * 1024;

// A request body that Beast's serializer takes from body_pieces, a piece at a time, as the request
// goes out: each piece is asked for once the one before has been written.
struct pieces_body {
    using value_type = body_pieces;

    static std::uint64_t size(const value_type& body) { return body.size; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>& /*header*/, const value_type& body) : body_(body) {}

        void init(error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            ec = {};
            if (at_ == body_.size) return boost::none;
            const std::span<const std::byte> piece = body_.piece(at_);  // what it throws ends the post
            at_ += piece.size();
            return std::pair{const_buffers_type(piece.data(), piece.size()), at_ < body_.size};
        }

    private:
        const value_type& body_;
        std::uint64_t at_ = 0;
    };
};

// The request going out and the answer coming in, at the same time, as RFC 9112 asks: the server
// may answer before it has read the body. A final answer of 300 or more, or one that closes the
// connection, ends the sending at once; after an early 2xx the server goes on reading, so the rest
// of the body goes out, and the answer is the result once all of it is acknowledged. Each failure
// is thrown where it is found, out of the io_context's run.
struct exchange {
    asio::io_context& ioc;
    post_stream& stream;
    http::request_serializer<pieces_body>& request;
    const post_timeouts& bounds;
    const std::string& host;
    unsigned short port;

    error_code send_error{};
    std::optional<unsigned> status{};
    bool closing = false;  // the final answer closes the connection
    int interim_answers = 0;
    clock_type::time_point last_progress = clock_type::now();
    std::optional<clock_type::time_point> header_from{};  // the start of the answer header's bound
    beast::flat_buffer buffer{std::size_t{2} * answer_header_limit};
    answer_header_reader answer{};
    acknowledged_bytes acknowledged{stream.socket().native_handle()};
    asio::steady_timer watch{ioc};

    [[noreturn]] void fail(const std::string& reason) const { post_failed(host, port, reason); }
    void done() { ioc.stop(); }

    // Beast writes as much of the request as the socket takes, the header with the first piece of
    // the body, so that a small request leaves in one segment.
    void send_more() {
        http::async_write_some(stream, request, [this](error_code e, std::size_t n) {
            if (n) last_progress = clock_type::now();
            if (e) {
                send_error = e;  // an answer already on its way still counts
                if (status) done();  // the server closed after its answer, which is the result
                return;
            }
            if (!request.is_done()) return send_more();
            if (status) await_acknowledgment();
        });
        last_progress = clock_type::now();  // reading the body on is progress too
    }

    void read_more() {
        const std::size_t room = std::min(read_piece, buffer.max_size() - buffer.size());
        stream.async_read_some(buffer.prepare(room), [this](error_code e, std::size_t n) {
            buffer.commit(n);
            if (status) {  // what follows the final answer's header is dropped unread
                buffer.consume(buffer.size());
                if (e) return done();  // the server closed: no more of the body goes out
                return read_more();
            }
            if (n) {
                last_progress = clock_type::now();
                if (!header_from) header_from = last_progress;
            }
            take_answers();
            if (status) return answered();
            if (e) fail(reason_of(send_error ? send_error : e));
            read_more();
        });
    }

    // Passes over interim answers; a final one is the result.
    void take_answers() {
        while (buffer.size() != 0) {
            const answer_header head =
                answer.take({static_cast<const char*>(buffer.data().data()), buffer.size()});
            if (!head.fault.empty()) fail(head.fault);
            if (head.size == 0) return;
            buffer.consume(head.size);
            answer = {};
            if (head.status == 101) fail("the answer is 101 Switching Protocols, which the request did not ask for");
            if (head.status < 100 || head.status > 199) {
                status = head.status;
                closing = head.closes;
                return;
            }
            if (++interim_answers > interim_answer_limit)
                fail("more than " + std::to_string(interim_answer_limit) + " interim answers");
        }
    }

    // The final answer has come: it ends the exchange, unless it is a 2xx that leaves the
    // connection open while the body is still on its way.
    void answered() {
        buffer.consume(buffer.size());
        if (*status < 200 || *status > 299 || closing || send_error) return done();
        read_more();  // a close is noticed while the rest goes out
        if (request.is_done()) await_acknowledgment();
    }

    // The whole request written after an early 2xx: done once the server has acknowledged it, so
    // that closing the connection can't cut off its end.
    void await_acknowledgment() {
        if (acknowledged.unacknowledged() <= 0) return done();
        watch.cancel();
        watch_progress();
    }

    // Looks every so often whether any byte moved; `idle` without one ends the exchange, and so
    // does an answer header that is not whole `answer_header` after it began.
    void watch_progress() {
        using std::chrono::milliseconds;
        const bool all_sent = request.is_done();
        const auto every = status && all_sent ? milliseconds(10)
                                              : std::clamp(std::min(bounds.idle, bounds.answer_header) / 4,
                                                           milliseconds(1), milliseconds(1000));
        watch.expires_after(every);
        watch.async_wait([this](error_code e) {
            if (e) return;
            const auto now = clock_type::now();
            if (acknowledged.moved()) last_progress = now;
            const bool all_acknowledged = request.is_done() && acknowledged.last() <= 0;
            if (status && all_acknowledged) return done();
            if (now - last_progress >= bounds.idle) stalled();
            if (!header_from && all_acknowledged) header_from = now;
            if (!status && header_from && now - *header_from >= bounds.answer_header)
                fail("no complete answer header within " + duration_text(bounds.answer_header.count()));
            watch_progress();
        });
    }

    [[noreturn]] void stalled() const {
        if (send_error) fail(reason_of(send_error));
        const std::string within = " within " + duration_text(bounds.idle.count());
        if (status)
            fail("sending the request made no progress" + within + " (the server had answered " +
                 std::to_string(*status) + " before it had the whole body)");
        const bool sending = !request.is_done() || acknowledged.unacknowledged() > 0;
        fail(sending ? "sending the request made no progress" + within : "no answer" + within);
    }

    unsigned run() {
        send_more();
        read_more();
        watch_progress();
        ioc.restart();
        ioc.run();
        return *status;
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
    post_stream stream =
        connect_to_any(ioc, host, port, endpoints, connect_deadline, timeouts.connect, timeouts.stagger);
    error_code ignored;
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);  // header and body leave at once

    body_pieces body = source();
    const std::uint64_t size = body.size;
    auto request = blob_request<pieces_body>(host, port, target, std::move(body), size);
    http::request_serializer<pieces_body> serializer{request};
    exchange talk{ioc, stream, serializer, timeouts, host, port};
    return talk.run();
}

}  // namespace plinket
