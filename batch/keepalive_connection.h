#pragma once
// One keep-alive connection to the document server, posting one blob at a time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plinket {

// Where the connections go: the host, its port and its addresses, looked up when first needed.
struct server_address {
    std::string host;
    unsigned short port = 0;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints{};
    std::chrono::steady_clock::time_point looked_up{};
};

struct connection_timeouts {
    std::chrono::milliseconds lookup{5'000};
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds idle{60'000};  // no byte sent, no answer after the request, no byte of the answer's body
};

// How one attempt ended.
struct attempt_outcome {
    std::optional<unsigned> status;  // the final answer's; none when there was no answer
    std::string retry_after;         // the answer's Retry-After field, where it has one
    std::string error;               // no answer: "cannot post to host:port: reason"
    bool on_reused_connection = false;  // no answer on a connection that had carried a request before
};

class keepalive_connection {
public:
    using done_handler = std::function<void(attempt_outcome)>;

    keepalive_connection(boost::asio::io_context& ioc, server_address& server, const connection_timeouts& timeouts);
    ~keepalive_connection();
    keepalive_connection(const keepalive_connection&) = delete;
    keepalive_connection& operator=(const keepalive_connection&) = delete;

    // Posts `blob` to `target` (connecting first when the connection is closed) and calls `done`
    // once: with the final answer's status once the answer has been read to its end, or with why
    // there is none. The blob must stay until then.
    void post(const std::string& target, std::span<const std::byte> blob, done_handler done);

    // Closes the connection; an attempt under way ends with `error` as its outcome's error.
    void abandon(const std::string& error);

    bool busy() const { return static_cast<bool>(current_); }

private:
    struct attempt;
    using stream_type = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    void connect(const std::shared_ptr<attempt>& a);
    void start_exchange(const std::shared_ptr<attempt>& a);
    void write_more(const std::shared_ptr<attempt>& a);
    void read_header(const std::shared_ptr<attempt>& a);
    bool take_header(const std::shared_ptr<attempt>& a);
    void read_body(const std::shared_ptr<attempt>& a);
    void finish_if_done(const std::shared_ptr<attempt>& a);
    void answered(const std::shared_ptr<attempt>& a);
    void watch();
    void fail(const std::shared_ptr<attempt>& a, const std::string& reason);
    void complete(const std::shared_ptr<attempt>& a, attempt_outcome outcome);
    void close();

    server_address& server_;
    const connection_timeouts& timeouts_;
    stream_type stream_;
    boost::asio::steady_timer watch_;
    bool watching_ = false;
    bool open_ = false;
    bool reused_ = false;  // the open connection has carried a request before
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<attempt> current_;  // the attempt under way; handlers of any other do nothing
};

}  // namespace plinket
