// One keep-alive connection over Beast: its stream, its request serializer and its response parser.
// The answer is read while the request goes out, since a server may answer (and stop reading)
// before it has the whole body.
#include "batch/keepalive_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "common/duration_text.h"
#include "common/failure.h"
#include "upload/name_lookup.h"
#include "upload/post_failure.h"
#include "upload/post_request.h"
#include "upload/status_line.h"

namespace plinket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t read_piece = std::size_t{16} * 1024;
constexpr int interim_answer_limit = 32;  // each interim answer is progress; this bounds a peer that sends only those
constexpr std::chrono::seconds lookup_again_after{1};

using request_type = http::request<http::span_body<const char>>;

// The header with each line ending in CRLF, as Beast's parser wants it.
std::string with_crlf(std::string_view header) {
    std::string out;
    out.reserve(header.size() + 16);
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) out += '\r';
        out += header[i];
    }
    return out;
}
using parser_type = http::response_parser<http::buffer_body>;

}  // namespace

struct keepalive_connection::attempt {
    done_handler done;
    request_type request;
    http::request_serializer<request_type::body_type> serializer{request};
    std::optional<parser_type> parser{};
    char scratch[16 * 1024];
    bool on_reused = false;
    bool written = false;
    bool body_read = false;
    int interim_answers = 0;
    answer_header_reader answer{};
    std::optional<unsigned> status{};
    bool closes = false;  // the answer says the connection closes
    bool framed = false;  // Beast's parser has the header, and reads the body to its end
    std::string write_error{};
    clock_type::time_point progress = clock_type::now();  // the last byte sent, or the last piece of the answer read

    attempt(done_handler d, request_type r) : done(std::move(d)), request(std::move(r)) { new_parser(); }

    void new_parser() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(answer_header_limit));
        // The body is read and dropped, whatever its size. (Boost 1.74 compares sizes with an unset
        // limit as greater than it, so no limit is the largest one.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    }
};

keepalive_connection::keepalive_connection(asio::io_context& ioc, server_address& server,
                                           const connection_timeouts& timeouts)
    : server_(server), timeouts_(timeouts), stream_(ioc.get_executor()), watch_(ioc) {}

keepalive_connection::~keepalive_connection() = default;

void keepalive_connection::post(const std::string& target, std::span<const std::byte> blob, done_handler done) {
    const beast::span<const char> body(reinterpret_cast<const char*>(blob.data()), blob.size());
    current_ = std::make_shared<attempt>(
        std::move(done), blob_request<http::span_body<const char>>(server_.host, server_.port, target, body, blob.size()));
    if (!watching_) watch();
    if (open_) start_exchange(current_);
    else connect(current_);
}

void keepalive_connection::abandon(const std::string& error) {
    if (current_) {
        const auto a = current_;
        close();
        complete(a, attempt_outcome{std::nullopt, {}, error, false});
    } else {
        close();
    }
}

void keepalive_connection::connect(const std::shared_ptr<attempt>& a) {
    const auto now = clock_type::now();
    if (server_.endpoints.empty() && now - server_.looked_up >= lookup_again_after) {
        server_.looked_up = now;
        try {
            server_.endpoints = look_up(server_.host, server_.port, timeouts_.lookup);
        } catch (const failure& e) {
            return complete(a, attempt_outcome{std::nullopt, {}, e.what(), false});
        }
    }
    if (server_.endpoints.empty())
        return complete(a, attempt_outcome{std::nullopt, {}, post_failure_text(server_.host, server_.port, "the host name has no address"), false});
    stream_.expires_after(timeouts_.connect);
    stream_.async_connect(server_.endpoints, [this, a](error_code ec, const asio::ip::tcp::endpoint&) {
        if (a != current_) return;
        if (ec) {
            close();
            const std::string reason = ec == beast::error::timeout
                                           ? "no connection within " + duration_text(timeouts_.connect.count())
                                           : reason_of(ec);
            return complete(a, attempt_outcome{std::nullopt, {}, post_failure_text(server_.host, server_.port, reason), false});
        }
        stream_.expires_never();
        error_code ignored;
        stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);  // each request leaves at once
        open_ = true;
        reused_ = false;
        start_exchange(a);
    });
}

void keepalive_connection::start_exchange(const std::shared_ptr<attempt>& a) {
    a->on_reused = reused_;
    a->progress = clock_type::now();
    write_more(a);
    read_header(a);
}

// Beast writes as much of the request as the socket takes: a small request leaves whole in one write.
void keepalive_connection::write_more(const std::shared_ptr<attempt>& a) {
    http::async_write_some(stream_, a->serializer, [this, a](error_code ec, std::size_t) {
        if (a != current_) return;
        if (ec) {
            a->write_error = reason_of(ec);
            if (a->status) answered(a);  // the server answered, then closed: the answer counts
            return;                      // otherwise the answer may still be on its way; the read tells
        }
        a->progress = clock_type::now();
        if (!a->serializer.is_done()) return write_more(a);
        a->written = true;
        finish_if_done(a);
    });
}

// The answer's header is read as plinket reads it, lines ending in LF alone included; Beast's
// parser is then given it with CRLF line ends, to tell where the body ends.
void keepalive_connection::read_header(const std::shared_ptr<attempt>& a) {
    if (take_header(a)) return;
    if (buffer_.size() >= answer_header_limit)
        return fail(a, "the answer's header is longer than " + std::to_string(answer_header_limit / 1024) + " KiB");
    stream_.async_read_some(buffer_.prepare(read_piece), [this, a](error_code ec, std::size_t n) {
        if (a != current_) return;
        buffer_.commit(n);
        if (n != 0) a->progress = clock_type::now();
        if (take_header(a)) return;
        if (ec) return fail(a, a->write_error.empty() ? reason_of(ec) : a->write_error);
        read_header(a);
    });
}

// Takes the answer's header from what has come so far; true when there was a whole final one,
// and the attempt has gone on with it (or ended).
bool keepalive_connection::take_header(const std::shared_ptr<attempt>& a) {
    while (buffer_.size() != 0) {
        const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const answer_header head = a->answer.take(bytes);
        if (!head.fault.empty()) return fail(a, head.fault), true;
        if (head.size == 0) return false;
        if (head.status == 101)
            return fail(a, "the answer is 101 Switching Protocols, which the request did not ask for"), true;
        if (head.status < 200) {  // an interim answer: the final one follows
            buffer_.consume(head.size);
            a->answer = {};
            if (++a->interim_answers > interim_answer_limit)
                return fail(a, "more than " + std::to_string(interim_answer_limit) + " interim answers"), true;
            continue;
        }
        a->status = head.status;
        a->closes = head.closes;
        const std::string header = with_crlf(bytes.substr(0, head.size));
        error_code ec;
        a->parser->put(asio::buffer(header), ec);
        a->framed = !ec && a->parser->is_header_done();
        buffer_.consume(head.size);
        // A refusal while the body is still going out ends the sending: the server wants no more
        // of it. An answer whose end Beast can't tell, or that ends with the connection, is the
        // result as it stands, as for plinket: its body would only be dropped, and a server may
        // wait for the client to close first.
        if ((head.status >= 300 && !a->written) || !a->framed || a->closes || a->parser->need_eof()) {
            close();
            a->body_read = true;
            finish_if_done(a);
            return true;
        }
        read_body(a);
        return true;
    }
    return false;
}

// The answer's body is read to its end and dropped, so that the connection can carry the next request.
void keepalive_connection::read_body(const std::shared_ptr<attempt>& a) {
    if (a->parser->is_done()) {
        a->body_read = true;
        return finish_if_done(a);
    }
    a->parser->get().body().data = a->scratch;
    a->parser->get().body().size = sizeof a->scratch;
    http::async_read(stream_, buffer_, *a->parser, [this, a](error_code ec, std::size_t) {
        if (a != current_) return;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return fail(a, a->write_error.empty() ? reason_of(ec) : a->write_error);
        a->progress = clock_type::now();
        read_body(a);
    });
}

void keepalive_connection::finish_if_done(const std::shared_ptr<attempt>& a) {
    if (!a->status) return;
    const bool refused_early = *a->status >= 300 && !a->written;
    if (refused_early || (a->written && a->body_read)) answered(a);
}

// The attempt ends with its answer; the connection stays open only for a next request that can follow.
void keepalive_connection::answered(const std::shared_ptr<attempt>& a) {
    if (!a->written || !a->body_read || a->closes || !a->framed || !a->parser->keep_alive() || !a->write_error.empty())
        close();
    else
        reused_ = true;
    const std::string retry_after = a->framed ? std::string(a->parser->get()[http::field::retry_after]) : std::string();
    complete(a, attempt_outcome{a->status, retry_after, {}, false});
}

// Looks every so often whether the attempt under way moved: `idle` without a byte sent, without
// an answer after the whole request, or without a piece of the answer's body ends it. The timer
// runs on while attempts follow each other, rather than being set anew for each.
void keepalive_connection::watch() {
    watching_ = true;
    const auto every = std::clamp(timeouts_.idle / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    watch_.expires_after(every);
    watch_.async_wait([this](error_code ec) {
        const std::shared_ptr<attempt> a = current_;
        if (ec || !a) {
            watching_ = false;
            return;
        }
        if (!open_ || clock_type::now() - a->progress < timeouts_.idle) return watch();
        watching_ = false;
        const std::string within = " within " + duration_text(timeouts_.idle.count());
        fail(a, !a->written ? "sending the request made no progress" + within : "no answer" + within);
    });
}

// No answer: the connection is closed, and the reason is the attempt's error.
void keepalive_connection::fail(const std::shared_ptr<attempt>& a, const std::string& reason) {
    const bool silent = a->on_reused && !a->status && buffer_.size() == 0;
    close();
    complete(a, attempt_outcome{std::nullopt, {}, post_failure_text(server_.host, server_.port, reason), silent});
}

void keepalive_connection::complete(const std::shared_ptr<attempt>& a, attempt_outcome outcome) {
    if (a != current_) return;
    current_.reset();
    const done_handler done = std::move(a->done);
    done(std::move(outcome));
}

void keepalive_connection::close() {
    error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
    open_ = false;
    reused_ = false;
    buffer_.clear();
}

}  // namespace plinket
