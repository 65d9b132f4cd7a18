#pragma once
// One HTTP/1.1 connection to the document server, on an asio loop: it carries one request at a
// time, a POST with its body fed piece by piece or a GET whose answer's body is kept, and either
// closes after it (plinket) or stays open for the next (plinket-batch's pool). Every rule of
// reading an answer lives here, for both uses and both methods.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "upload/connection_race.h"
#include "upload/name_lookup.h"

namespace plinket {

struct post_timeouts {
    std::chrono::milliseconds connect{10'000};  // the name lookup and connecting, together
    std::chrono::milliseconds idle{60'000};     // no byte sent, acknowledged or received
    std::chrono::milliseconds lookup{5'000};    // the name lookup alone (within `connect`)
    std::chrono::milliseconds stagger{250};     // before the next address is tried alongside
    // The answer's whole header, from the request's last byte acknowledged or the answer's first
    // byte, whichever came first.
    std::chrono::milliseconds answer_header{60'000};
};

// A body given piece by piece: `size` bytes in all, and `piece(offset)` the bytes from `offset` on
// (at least one, at most the rest), valid until it is called again. Pieces are asked for in order,
// as the request goes out; what `piece` throws ends the post.
struct body_pieces {
    std::uint64_t size = 0;
    std::function<std::span<const std::byte>(std::uint64_t offset)> piece;
};

// The body, opened once the connection stands and only then: a post whose server can't be reached
// never reads its body, and a connection never waits for the whole body to be read first.
using body_source = std::function<body_pieces()>;

// How one request ended.
struct post_outcome {
    std::optional<unsigned> status{};   // the final answer's; none when there was no answer
    std::string retry_after{};          // the answer's Retry-After field, where it has one
    // No answer: "cannot post to host:port: reason"; a GET's "cannot get the server's copy from host:port: reason".
    std::string error{};
    std::exception_ptr thrown{};        // what the body's source or one of its pieces threw
    bool on_reused_connection = false;  // not a byte of an answer, on a connection that had carried one before
    std::string body{};     // a GET's: the final answer's body, up to its limit
    bool body_cut = false;  // the body was longer than the limit: `body` holds its first bytes, and the connection closed
};

// The server's addresses, looked up once for every connection to it and again only after a
// connection could reach none of them, at most once a second; a lookup under way is shared.
class server_addresses {
public:
    server_addresses(boost::asio::io_context& ioc, std::string host, unsigned short port, const post_timeouts& timeouts);

    // Calls `done` from the loop with the addresses, or with why there are none.
    void get(std::function<void(const lookup_result&)> done);
    // Every address failed: the next get() looks the name up again.
    void forget();

    const std::string& host() const { return host_; }
    unsigned short port() const { return port_; }

private:
    boost::asio::io_context& ioc_;
    std::string host_;
    unsigned short port_;
    const post_timeouts& timeouts_;
    std::optional<lookup_result> known_;
    bool stale_ = false;
    std::chrono::steady_clock::time_point looked_up_{};
    std::shared_ptr<void> lookup_;
    std::vector<std::function<void(const lookup_result&)>> waiting_;
};

enum class connection_use {
    one_request,  // closed after its answer, once the server has acknowledged the whole request
    keep_alive,   // the answer's body read to its end, so that the next request can follow
};

class http_connection {
public:
    using done_handler = std::function<void(post_outcome)>;

    http_connection(boost::asio::io_context& ioc, server_addresses& server, const post_timeouts& timeouts,
                    connection_use use);
    ~http_connection();
    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;

    // POSTs the body to `target` with "Content-type: application/msgpack", connecting first when
    // the connection is closed, and calls `done` once, from the loop: with the final answer's
    // status (interim 1xx answers are passed over, redirects are not followed), or with why there
    // is none. Only the status line's "HTTP/1.x NNN" and the Connection field count, and a line
    // may end in LF alone. The answer is read while the body goes out: a final answer of 300 or
    // more, or one that closes the connection, ends the sending; after an early 2xx the rest of
    // the body still goes out.
    void post(std::string target, body_source source, done_handler done);

    // GETs `target` (Host header only, no body), connecting first when closed, and calls `done` once
    // from the loop with the final answer's status and its body kept up to `body_limit` bytes.
    // The answer is read as a POST's is, and its body, whatever the status, to its end: as its
    // Content-Length or chunks say, or until the server closes when they say nothing (the
    // connection then closes). A longer body is cut at `body_limit`, `body_cut` set and the
    // connection closed; the status stands. The body is what a GET is for, so an answer whose body
    // can't be read whole is no answer: a body cut short by a close, one that makes no progress
    // within `idle`, or a header that doesn't tell where the body ends gives `error` and no
    // status, even when the status had come.
    void get(std::string target, std::uint64_t body_limit, done_handler done);

    // Closes the connection; a request under way ends with `error` as its outcome's error.
    void abandon(const std::string& error);

    bool busy() const { return static_cast<bool>(current_); }
    // Whether the request under way may have sent a byte: false while it looks up and connects.
    bool sending() const;

    struct attempt;

private:
    void begin(std::shared_ptr<attempt> a);
    void connect(const std::shared_ptr<attempt>& a);
    void start_exchange(const std::shared_ptr<attempt>& a);
    void send_more(const std::shared_ptr<attempt>& a);
    void read_answer(const std::shared_ptr<attempt>& a);
    std::string take_answers(attempt& a);
    void answered(const std::shared_ptr<attempt>& a);
    void read_body(const std::shared_ptr<attempt>& a);
    void end_if_done(const std::shared_ptr<attempt>& a);
    void watch();
    void look_at(const std::shared_ptr<attempt>& a);
    void stalled(const std::shared_ptr<attempt>& a);
    void fail(const std::shared_ptr<attempt>& a, const std::string& reason);
    void end_with_answer(const std::shared_ptr<attempt>& a, bool keep_open);
    void finish(const std::shared_ptr<attempt>& a, post_outcome outcome);
    void close();

    boost::asio::io_context& ioc_;
    server_addresses& server_;
    const post_timeouts& timeouts_;
    connection_use use_;
    std::optional<post_stream> stream_;
    bool reused_ = false;  // the open connection has carried a request before
    std::shared_ptr<void> connecting_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<char[]> scratch_;  // where a kept-alive answer's body is read to be dropped
    boost::asio::steady_timer watch_;
    bool watching_ = false;
    std::shared_ptr<attempt> current_;  // the request under way
};

}  // namespace plinket
