// The POST and the GET over Beast: its stream and its response parser; the request is written as text. The
// answer's header is found by status_line's reader while the request goes out, since a server may
// answer (and stop reading) before it has the whole body; the parser then takes it in the form it
// reads, and tells where the body ends and whether the connection stays open.
#include "upload/http_connection.h"

#include "upload/acknowledged_bytes.h"
#include "upload/post_failure.h"
#include "common/host_text.h"
#include "upload/status_line.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <limits>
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
constexpr std::chrono::seconds lookup_again_after{1};
// A kept-alive POST's answer body is read to its end only while that is cheap: past this much, or
// this long after the rest of the exchange is done, the connection is closed and the status stands.
// A GET's body is what it is for, and has its own limit.
constexpr std::uint64_t drain_limit = std::uint64_t{1} << 20;
constexpr std::chrono::seconds drain_time{1};

// A request as it goes out: its header, written once as text, then its body a piece at a time,
// each piece asked for once the one before has been written. What a piece throws is kept, and
// ends the writing.
struct request_writer {
    std::string head;
    body_pieces body;
    std::size_t head_at = 0;
    std::uint64_t body_at = 0;         // the body's bytes written
    std::span<const std::byte> piece;  // what is left of the piece being written
    std::exception_ptr thrown{};

    bool done() const { return head_at == head.size() && body_at == body.size; }

    // What goes out next: the rest of the header with the first piece of the body, so that a
    // small request leaves in one segment, or the rest of the piece being written.
    std::array<asio::const_buffer, 2> next() {
        if (piece.empty() && body_at < body.size) {
            try {
                piece = body.piece(body_at);
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        return {asio::const_buffer(head.data() + head_at, head.size() - head_at),
                asio::const_buffer(piece.data(), thrown ? 0 : piece.size())};
    }

    void wrote(std::size_t n) {
        const std::size_t of_head = std::min(n, head.size() - head_at);
        head_at += of_head;
        n -= of_head;
        piece = piece.subspan(n);
        body_at += n;
    }
};

using parser_type = http::response_parser<http::buffer_body>;

// POST `target` HTTP/1.1 with Host, "Content-type: application/msgpack" and Content-Length, in
// that order: the one header every POST of plinket's and plinket-batch's carries. A GET has Host
// alone: no body, so nothing to frame.
std::string request_head(const std::string& host, unsigned short port, const std::string& target,
                         const std::optional<body_pieces>& body) {
    std::string head = body ? "POST " : "GET ";
    head.append(target).append(" HTTP/1.1\r\nHost: ").append(host_for_text(host));
    if (port != 80) head.append(":").append(std::to_string(port));
    if (body) head.append("\r\nContent-type: application/msgpack\r\nContent-Length: ").append(std::to_string(body->size));
    return head.append("\r\n\r\n");
}

// Why a GET's body could not be read whole.
std::string body_failure(const error_code& e) {
    if (e == http::error::partial_message) return "the server closed the connection before the whole body of the answer";
    if (e.category() == make_error_code(http::error::partial_message).category())
        return "the answer's body is not valid HTTP: " + e.message();
    return reason_of(e);
}

}  // namespace

// --- The addresses ---

server_addresses::server_addresses(asio::io_context& ioc, std::string host, unsigned short port,
                                   const post_timeouts& timeouts)
    : ioc_(ioc), host_(std::move(host)), port_(port), timeouts_(timeouts) {}

void server_addresses::get(std::function<void(const lookup_result&)> done) {
    const auto now = clock_type::now();
    if (known_ && (!stale_ || now - looked_up_ < lookup_again_after)) {
        asio::post(ioc_, [done = std::move(done), known = *known_] { done(known); });
        return;
    }
    waiting_.push_back(std::move(done));
    if (lookup_) return;  // under way: its answer serves every caller
    looked_up_ = now;
    lookup_ = async_look_up(ioc_, host_, port_, std::min(timeouts_.lookup, timeouts_.connect), [this](lookup_result r) {
        lookup_.reset();
        known_ = std::move(r);
        stale_ = false;
        for (const auto& done : std::exchange(waiting_, {})) done(*known_);
    });
}

void server_addresses::forget() { stale_ = true; }

// --- One request ---

struct http_connection::attempt {
    enum class phase {
        connecting,    // the lookup and the race
        exchanging,    // the request goes out; no final answer yet
        answered,      // what follows the final answer is dropped while the request goes out and is acknowledged
        reading_body,  // the final answer's body is read to its end
        ended,         // the outcome is given: whatever completes now is dropped
    };

    std::string target;
    body_source source;  // a POST's
    done_handler done;
    std::optional<std::uint64_t> body_limit;  // a GET's: its answer's body is kept, up to this
    phase at = phase::connecting;
    std::optional<request_writer> request{};
    std::optional<acknowledged_bytes> acknowledged{};
    answer_header_reader header{};
    int interim_answers = 0;
    parser_type parser{};  // the final answer's
    post_outcome outcome{};  // filled in as the answer comes
    std::uint64_t dropped = 0;  // of a kept-alive POST's answer body
    error_code send_error{};
    clock_type::time_point last_progress = clock_type::now();
    std::optional<clock_type::time_point> header_from{};  // the start of the answer header's bound
    std::optional<clock_type::time_point> exchanged{};    // the request acknowledged and the answer's header in

    attempt(std::string t, body_source s, done_handler d, std::optional<std::uint64_t> limit)
        : target(std::move(t)), source(std::move(s)), done(std::move(d)), body_limit(limit) {
        // Room for the header with every line end made CRLF; status_line's reader holds it to its limit.
        parser.header_limit(static_cast<std::uint32_t>(2 * answer_header_limit));
        // The body is read and dropped, whatever its size. (Boost 1.74 compares sizes with an unset
        // limit as greater than it, so no limit is the largest one.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    bool is_get() const { return body_limit.has_value(); }
    bool written() const { return request && request->done(); }
    // The parser took the final answer's header, and can tell where its body ends.
    bool framed() const { return parser.is_header_done(); }
    // The final answer says the connection closes after it. One whose header the parser refused
    // can't be kept open either, but is not taken to close it: a close, when it comes, is noticed.
    bool closes() const { return framed() && !parser.get().keep_alive(); }
};

namespace {

// `handler`, called while the attempt goes on and dropped once it has ended: every completion of
// an attempt's lookup, connecting, writing and reading goes through here.
template <class Handler>
auto while_on(std::shared_ptr<http_connection::attempt> a, Handler handler) {
    return [a = std::move(a), handler = std::move(handler)](auto&&... args) mutable {
        if (a->at != http_connection::attempt::phase::ended) handler(std::forward<decltype(args)>(args)...);
    };
}

using phase = http_connection::attempt::phase;

}  // namespace

http_connection::http_connection(asio::io_context& ioc, server_addresses& server, const post_timeouts& timeouts,
                                 connection_use use)
    : ioc_(ioc), server_(server), timeouts_(timeouts), use_(use), buffer_(std::size_t{2} * answer_header_limit),
      watch_(ioc) {}

http_connection::~http_connection() {
    if (current_) current_->at = phase::ended;  // a lookup shared with other connections may still answer
}

void http_connection::post(std::string target, body_source source, done_handler done) {
    begin(std::make_shared<attempt>(std::move(target), std::move(source), std::move(done), std::nullopt));
}

void http_connection::get(std::string target, std::uint64_t body_limit, done_handler done) {
    begin(std::make_shared<attempt>(std::move(target), body_source{}, std::move(done), body_limit));
}

void http_connection::begin(std::shared_ptr<attempt> a) {
    current_ = std::move(a);
    if (!watching_) watch();
    if (stream_ && stream_->socket().is_open()) start_exchange(current_);
    else connect(current_);
}

bool http_connection::sending() const { return current_ && current_->at != phase::connecting; }

void http_connection::abandon(const std::string& error) {
    const std::shared_ptr<attempt> a = current_;
    close();
    if (a) finish(a, post_outcome{.error = error});
}

// The lookup and the race share one bound, as they are one wait for the user.
void http_connection::connect(const std::shared_ptr<attempt>& a) {
    const auto deadline = clock_type::now() + timeouts_.connect;
    server_.get(while_on(a, [this, a, deadline](const lookup_result& found) {
        if (!found.error.empty()) return finish(a, post_outcome{.error = found.error});
        const auto connected = [this, a](race_result r) {
            connecting_.reset();
            if (!r.stream) {
                server_.forget();
                return finish(a, post_outcome{.error = r.error});
            }
            stream_.emplace(std::move(*r.stream));
            error_code ignored;  // header and body leave at once
            stream_->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
            reused_ = false;
            start_exchange(a);
        };
        connecting_ = async_connect_to_any(ioc_, server_.host(), server_.port(), found.endpoints, deadline,
                                           timeouts_.connect, timeouts_.stagger, while_on(a, connected));
    }));
}

void http_connection::start_exchange(const std::shared_ptr<attempt>& a) {
    std::optional<body_pieces> body;
    try {
        if (!a->is_get()) body = a->source();
    } catch (...) {
        close();
        return finish(a, post_outcome{.thrown = std::current_exception()});
    }
    a->at = phase::exchanging;
    a->outcome.on_reused_connection = reused_;  // until a byte of the answer comes
    a->request.emplace();
    a->request->head = request_head(server_.host(), server_.port(), a->target, body);
    if (body) a->request->body = std::move(*body);
    a->acknowledged.emplace(stream_->socket().native_handle());
    a->last_progress = clock_type::now();
    send_more(a);
    read_answer(a);
}

// As much of the request as the socket takes.
void http_connection::send_more(const std::shared_ptr<attempt>& a) {
    const std::array<asio::const_buffer, 2> next = a->request->next();
    if (const std::exception_ptr thrown = a->request->thrown) {
        close();
        return finish(a, post_outcome{.thrown = thrown});
    }
    stream_->async_write_some(next, while_on(a, [this, a](error_code e, std::size_t n) {
        a->request->wrote(n);
        if (n) a->last_progress = clock_type::now();
        // A GET's few bytes not all sent: whatever answer comes is not to it.
        if (e && a->is_get()) return fail(a, reason_of(e));
        if (e) {
            a->send_error = e;  // an answer already on its way still counts
            if (a->outcome.status) end_with_answer(a, false);  // the server closed after its answer, which is the result
            return;
        }
        if (!a->request->done()) return send_more(a);
        end_if_done(a);
    }));
    a->last_progress = clock_type::now();  // reading the body on is progress too
}

// The answer's header, as it comes. After a final answer on a connection that then closes, what
// follows is read and dropped, so that a close is noticed: a close ends the sending.
void http_connection::read_answer(const std::shared_ptr<attempt>& a) {
    const std::size_t room = std::min(read_piece, buffer_.max_size() - buffer_.size());
    stream_->async_read_some(buffer_.prepare(room), while_on(a, [this, a](error_code e, std::size_t n) {
        buffer_.commit(n);
        if (a->at == phase::answered) {
            buffer_.consume(buffer_.size());
            if (e) return end_with_answer(a, false);
            return read_answer(a);
        }
        if (n) {
            a->last_progress = clock_type::now();
            a->outcome.on_reused_connection = false;
            if (!a->header_from) a->header_from = a->last_progress;
        }
        if (const std::string fault = take_answers(*a); !fault.empty()) return fail(a, fault);
        if (a->outcome.status) return answered(a);
        if (e) return fail(a, reason_of(a->send_error ? a->send_error : e));
        read_answer(a);
    }));
}

// Passes over interim answers; a final one's header goes to the parser, which reads the rest of
// the answer. Gives why the bytes are no answer, when they are not.
std::string http_connection::take_answers(attempt& a) {
    while (buffer_.size() != 0) {
        const answer_header head =
            a.header.take({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
        if (!head.fault.empty()) return head.fault;
        if (head.size == 0) return {};
        buffer_.consume(head.size);
        if (head.status == 101) return "the answer is 101 Switching Protocols, which the request did not ask for";
        if (head.status >= 100 && head.status <= 199) {
            a.header = {};
            if (++a.interim_answers > interim_answer_limit)
                return "more than " + std::to_string(interim_answer_limit) + " interim answers";
            continue;
        }
        a.outcome.status = head.status;
        error_code refused;  // a header the parser refuses frames nothing: see framed()
        a.parser.put(asio::buffer(head.for_beast), refused);
        return {};
    }
    return {};
}

// The final answer's header has come. A GET reads the answer's body, whatever the status, where
// its header tells how. For a POST, a refusal while the body is still going out, an answer that
// closes the connection is the result as it stands. A kept-alive connection then reads the answer's
// body to its end, where that end can be told; otherwise what follows is dropped, a close noticed,
// while the rest of the body goes out after an early 2xx.
void http_connection::answered(const std::shared_ptr<attempt>& a) {
    if (a->is_get()) {
        if (!a->framed()) return fail(a, "the answer's header does not tell where its body ends");
        a->at = phase::reading_body;
        return read_body(a);
    }
    const unsigned status = *a->outcome.status;
    const bool refused_early = status >= 300 && !a->written();
    if (a->send_error || a->closes() || refused_early) return end_with_answer(a, false);
    if (use_ == connection_use::keep_alive && a->framed() && !a->parser.need_eof()) {
        a->at = phase::reading_body;
        return read_body(a);
    }
    if (status > 299) return end_with_answer(a, false);  // the connection closes after this answer
    a->at = phase::answered;
    buffer_.consume(buffer_.size());
    read_answer(a);
    end_if_done(a);
}

// A POST's answer body is read into scratch and dropped; a GET's is kept, a byte past its limit at
// most, so that a longer body is told from one of just the limit.
void http_connection::read_body(const std::shared_ptr<attempt>& a) {
    if (a->parser.is_done()) return end_if_done(a);
    if (!a->is_get() && a->dropped > drain_limit) return end_with_answer(a, false);
    auto& into = a->parser.get().body();
    std::string& kept = a->outcome.body;
    if (a->is_get()) {
        const std::size_t have = kept.size();
        const std::uint64_t left = *a->body_limit - have;
        const std::size_t room = left >= read_piece ? read_piece : static_cast<std::size_t>(left) + 1;
        kept.resize(have + room);
        into.data = kept.data() + have;
        into.size = room;
    } else {
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(read_piece);
        into.data = scratch_.get();
        into.size = read_piece;
    }
    http::async_read_some(*stream_, buffer_, a->parser, while_on(a, [this, a](error_code e, std::size_t n) {
        if (e == http::error::need_buffer) e = {};
        std::string& kept = a->outcome.body;
        if (a->is_get()) kept.resize(kept.size() - a->parser.get().body().size);  // the room left unwritten
        if (e && a->is_get()) return fail(a, body_failure(e));
        if (e) return end_with_answer(a, false);  // the status stands, as it would for plinket
        a->dropped += n;
        a->last_progress = clock_type::now();
        if (a->is_get() && kept.size() > *a->body_limit) {
            kept.resize(*a->body_limit);
            a->outcome.body_cut = true;
            return end_with_answer(a, false);
        }
        read_body(a);
    }));
}

// The answer is in: a kept-alive exchange ends once the whole request is out and the answer read to
// its end; one for one request once the server has acknowledged the whole request, so that
// closing the connection can't cut off its end (the watch looks again until it has).
void http_connection::end_if_done(const std::shared_ptr<attempt>& a) {
    if (a->at == phase::exchanging || !a->written()) return;
    if (a->at == phase::reading_body) {
        if (a->parser.is_done())
            end_with_answer(a, use_ == connection_use::keep_alive && !a->send_error && a->parser.keep_alive());
        return;
    }
    if (a->acknowledged->unacknowledged() <= 0) return end_with_answer(a, false);
    watch_.cancel();  // looked at again soon
}

// Looks every so often whether any byte moved; `idle` without one ends the exchange, and so does
// an answer header that is not whole `answer_header` after it began. The timer runs on while posts
// follow each other, rather than being set anew for each.
void http_connection::watch() {
    using std::chrono::milliseconds;
    watching_ = true;
    const std::shared_ptr<attempt>& a = current_;
    const bool acknowledging = a && a->at == phase::answered && a->written();
    const auto every = acknowledging ? milliseconds(10)
                                     : std::clamp(std::min(timeouts_.idle, timeouts_.answer_header) / 4,
                                                  milliseconds(1), milliseconds(1000));
    watch_.expires_after(every);
    watch_.async_wait([this](error_code e) {
        if (e && e != asio::error::operation_aborted) return void(watching_ = false);
        const std::shared_ptr<attempt> now_current = current_;
        if (!now_current) return void(watching_ = false);
        if (now_current->at != phase::connecting) look_at(now_current);
        watch();
    });
}

void http_connection::look_at(const std::shared_ptr<attempt>& a) {
    const auto now = clock_type::now();
    if (a->acknowledged->moved()) a->last_progress = now;
    const bool all_acknowledged = a->written() && a->acknowledged->last() <= 0;
    if (a->at != phase::exchanging && all_acknowledged && !a->is_get()) {
        if (a->at == phase::answered) return end_with_answer(a, false);
        if (!a->exchanged) a->exchanged = now;
        if (now - *a->exchanged >= drain_time) return end_with_answer(a, false);
    }
    if (now - a->last_progress >= timeouts_.idle) return stalled(a);
    if (!a->header_from && all_acknowledged) a->header_from = now;
    if (a->at == phase::exchanging && a->header_from && now - *a->header_from >= timeouts_.answer_header)
        return fail(a, "no complete answer header within " + duration_text(timeouts_.answer_header.count()));
}

void http_connection::stalled(const std::shared_ptr<attempt>& a) {
    if (a->send_error) return fail(a, reason_of(a->send_error));
    const std::string within = " within " + duration_text(timeouts_.idle.count());
    const std::optional<unsigned> status = a->outcome.status;
    if (a->is_get() && status) return fail(a, "the answer's body made no progress" + within);
    if (status)
        return fail(a, "sending the request made no progress" + within + " (the server had answered " +
                           std::to_string(*status) + " before it had the whole body)");
    const bool sending = !a->written() || a->acknowledged->unacknowledged() > 0;
    fail(a, sending ? "sending the request made no progress" + within : "no answer" + within);
}

// No answer: the connection is closed, and the reason is the request's error.
void http_connection::fail(const std::shared_ptr<attempt>& a, const std::string& reason) {
    const bool silent = a->outcome.on_reused_connection;
    close();
    finish(a, post_outcome{.error = post_failure_text(server_.host(), server_.port(), reason),
                           .on_reused_connection = silent});
}

void http_connection::end_with_answer(const std::shared_ptr<attempt>& a, bool keep_open) {
    if (keep_open) reused_ = true;
    else close();
    if (a->framed()) a->outcome.retry_after = std::string(a->parser.get()[http::field::retry_after]);
    finish(a, std::move(a->outcome));
}

// The outcome reaches its handler through the loop, never from inside the call that led to it.
// Failures are told as a POST's wherever they are found, the lookup's and the race's too; a GET's
// are told as its own here.
void http_connection::finish(const std::shared_ptr<attempt>& a, post_outcome outcome) {
    if (a->is_get()) outcome.error = as_get_failure(outcome.error);
    a->at = phase::ended;
    current_.reset();
    asio::post(ioc_, [done = std::move(a->done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

void http_connection::close() {
    connecting_.reset();
    if (stream_) stream_->close();
    reused_ = false;
    buffer_.clear();
}

}  // namespace plinket
