#include "upload/http_post.h"

#include "common/hex_digits.h"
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
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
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
constexpr std::size_t answer_header_limit = std::size_t{64} * 1024;
// Each interim answer is progress; this keeps a peer that sends nothing else from holding us forever.
constexpr int interim_answer_limit = 32;
constexpr std::size_t read_piece = std::size_t{16} * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Whether `bytes` can begin a status line as curl reads one: "HTTP/1." and a digit, a blank, three
// digits, then a blank or the line's end. Looked at as far as the bytes go, so that what is not
// HTTP fails at its first byte that tells.
bool may_begin_status_line(std::string_view bytes) {
    constexpr std::string_view protocol = "HTTP/1.";
    for (std::size_t i = 0; i < bytes.size() && i < 13; ++i) {
        const char c = bytes[i];
        const bool fits = i < 7    ? c == protocol[i]
                          : i == 7 ? is_digit(c)
                          : i == 8 ? is_blank(c)
                          : i < 12 ? is_digit(c)
                                   : is_blank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        if (!fits) return false;
    }
    return true;
}

// The first bytes of an answer, as a message shows them.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes.substr(0, 24)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += std::string("\\") + ch;
        else if (c >= 0x20 && c < 0x7f) out += ch;
        else out += std::string("\\x") + lower_hex_digits[c >> 4] + lower_hex_digits[c & 0x0F];
    }
    return '"' + out + (bytes.size() > 24 ? "\"..." : "\"");
}

// One answer's header read line by line as its bytes come: where the next line starts, and what
// the lines so far said about the connection.
struct answer_head {
    std::size_t next_line = 0;
    bool closing = false;     // "Connection: close"
    bool keep_alive = false;  // "Connection: keep-alive"

    // The header's size once its empty line has come (a line may end in CRLF or LF alone), else 0.
    std::size_t take(std::string_view bytes) {
        for (std::size_t eol; (eol = bytes.find('\n', next_line)) != std::string_view::npos;) {
            std::string_view line = bytes.substr(next_line, eol - next_line);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const bool first = next_line == 0;
            next_line = eol + 1;
            if (line.empty() && !first) return next_line;
            if (!first) take_field(line);
        }
        return 0;
    }

    void take_field(std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !same_text(trimmed(line.substr(0, colon)), "connection")) return;
        std::string_view options = line.substr(colon + 1);
        while (!options.empty()) {
            const std::size_t comma = std::min(options.find(','), options.size());
            const std::string_view option = trimmed(options.substr(0, comma));
            closing = closing || same_text(option, "close");
            keep_alive = keep_alive || same_text(option, "keep-alive");
            options.remove_prefix(std::min(comma + 1, options.size()));
        }
    }
};

std::string answer_reason(const error_code& ec) {
    if (ec == asio::error::eof) return "the server closed the connection before a complete answer";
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
// server may answer before it has read the body. A final answer of 300 or more, or one that
// closes the connection, ends the sending at once; after an early 2xx the server goes on reading,
// so the rest of the body goes out, and the answer is the result once all of it is acknowledged.
struct exchange {
    tcp::socket& socket;
    const std::string& header;
    const body_pieces& body;
    const post_timeouts& bounds;

    std::uint64_t sent = 0;  // of header and body together
    std::span<const std::byte> piece{};  // the body's bytes from piece_at on
    std::uint64_t piece_at = 0;
    std::exception_ptr body_failure{};
    error_code send_error{};
    error_code answer_error{};
    std::string answer_fault{};  // why what came is no answer, when it is not a socket's error
    std::optional<unsigned> status{};
    bool closing = false;  // the final answer closes the connection
    bool ended = false;
    bool stalled = false;
    int interim_answers = 0;
    int last_unacknowledged = -1;
    clock_type::time_point last_progress = clock_type::now();
    std::optional<clock_type::time_point> header_from{};  // the start of the answer header's bound
    beast::flat_buffer buffer{std::size_t{2} * answer_header_limit};
    answer_head head{};
    asio::steady_timer watch{socket.get_executor()};

    std::uint64_t total() const { return header.size() + body.size; }

    void end() {
        error_code ignored;
        ended = true;
        watch.cancel();
        socket.cancel(ignored);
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
            if (ended) return;
            if (e) {
                send_error = e;  // an answer already on its way still counts
                if (status) end();  // the server closed after its answer, which is the result
                return;
            }
            if (sent < total()) return send_more();
            if (status) await_acknowledgment();
        });
    }

    void read_more() {
        const std::size_t room = std::min(read_piece, buffer.max_size() - buffer.size());
        socket.async_read_some(buffer.prepare(room), [this](error_code e, std::size_t n) {
            buffer.commit(n);
            if (ended) return;
            if (status) {  // what follows the final answer's header is dropped unread
                buffer.consume(buffer.size());
                if (e) return end();  // the server closed: no more of the body goes out
                return read_more();
            }
            if (n) {
                last_progress = clock_type::now();
                if (!header_from) header_from = last_progress;
            }
            take_answer();
            if (!answer_fault.empty()) return end();
            if (status) return answered();
            if (e) {
                answer_error = send_error ? send_error : e;
                return end();
            }
            read_more();
        });
    }

    // Reads what arrived as curl does: only "HTTP/1.x NNN" matters, and the header runs to its
    // empty line. Interim answers are passed over; a final one is the result.
    void take_answer() {
        while (buffer.size() != 0) {
            const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (!may_begin_status_line(bytes)) {
                answer_fault = "the answer is not HTTP: it begins " + shown(bytes);
                return;
            }
            const std::size_t size = head.take(bytes);
            if ((size == 0 ? bytes.size() : size) > answer_header_limit) {
                answer_fault = "the answer's header is longer than " + std::to_string(answer_header_limit) + " bytes";
                return;
            }
            if (size == 0) return;
            const auto code = static_cast<unsigned>((bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 + (bytes[11] - '0'));
            closing = head.closing || (bytes[7] == '0' && !head.keep_alive);  // HTTP/1.0 closes unless kept alive
            buffer.consume(size);
            head = {};
            if (code == 101) {
                answer_fault = "the answer is 101 Switching Protocols, which the request did not ask for";
                return;
            }
            if (code < 100 || code > 199) {
                status = code;
                return;
            }
            if (++interim_answers > interim_answer_limit) {
                answer_fault = "more than " + std::to_string(interim_answer_limit) + " interim answers";
                return;
            }
        }
    }

    // The final answer has come: it ends the exchange, unless it is a 2xx that leaves the
    // connection open while the body is still on its way.
    void answered() {
        buffer.consume(buffer.size());
        if (*status < 200 || *status > 299 || closing || send_error) return end();
        read_more();  // a close is noticed while the rest goes out
        if (sent == total()) await_acknowledgment();
    }

    // The whole request written after an early 2xx: done once the server has acknowledged it, so
    // that closing the connection can't cut off its end.
    void await_acknowledgment() {
        if (unacknowledged(socket) <= 0) return end();
        watch.cancel();
        watch_progress();
    }

    // Looks every so often whether any byte moved; `idle` without one ends the exchange, and so
    // does an answer header that is not whole `answer_header` after it began.
    void watch_progress() {
        using std::chrono::milliseconds;
        const auto every = status && sent == total()
                               ? milliseconds(10)
                               : std::clamp(std::min(bounds.idle, bounds.answer_header) / 4, milliseconds(1), milliseconds(1000));
        watch.expires_after(every);
        watch.async_wait([this](error_code e) {
            if (e || ended) return;
            const auto now = clock_type::now();
            const int now_unacknowledged = unacknowledged(socket);
            if (now_unacknowledged != last_unacknowledged) {
                if (last_unacknowledged >= 0) last_progress = now;
                last_unacknowledged = now_unacknowledged;
            }
            const bool all_acknowledged = sent == total() && now_unacknowledged <= 0;
            if (status && all_acknowledged) return end();
            if (now - last_progress >= bounds.idle) {
                stalled = true;
                return end();
            }
            if (!header_from && all_acknowledged) header_from = now;
            if (!status && header_from && now - *header_from >= bounds.answer_header) {
                answer_fault = "no complete answer header within " + duration_text(bounds.answer_header.count());
                return end();
            }
            watch_progress();
        });
    }

    // The status of the final answer, or the reason there is none.
    unsigned run(asio::io_context& ioc, const std::string& host, unsigned short port) {
        last_unacknowledged = unacknowledged(socket);
        send_more();
        read_more();
        watch_progress();
        ioc.restart();
        ioc.run();
        if (body_failure) std::rethrow_exception(body_failure);
        if (status && !stalled) return *status;
        if (stalled && send_error) post_failed(host, port, reason_of(send_error));
        if (stalled) {
            const std::string within = " within " + duration_text(bounds.idle.count());
            if (status)
                post_failed(host, port, "sending the request made no progress" + within + " (the server had answered " +
                                            std::to_string(*status) + " before it had the whole body)");
            const bool sending = sent < total() || unacknowledged(socket) > 0;
            post_failed(host, port, sending ? "sending the request made no progress" + within : "no answer" + within);
        }
        if (!answer_fault.empty()) post_failed(host, port, answer_fault);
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
    exchange talk{socket, header, body, timeouts};
    return talk.run(ioc, host, port);
}

}  // namespace plinket
