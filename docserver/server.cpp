// Serving one client connection: each request read with Beast's parser and stored, served from the
// store, or misbehaved on as --fault asks.
#include "server.h"

#include "common/failure.h"
#include "common/percent_encode.h"
#include "common/byte_buffer.h"
#include "blob/blob_check.h"
#include "store.h"
#include "show/show_blob.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <iostream>
#include <mutex>
#include <thread>

namespace docserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::literals;

// A request body read into memory of its announced size, without the zero-filling a string does
// before it is written: a large blob is touched once, on large pages (plinket's own output buffer).
struct blob_body {
    struct value_type {
        std::unique_ptr<plinket::byte_buffer> buf;  // none until the header announced the body

        std::string_view view() const {
            return buf ? std::string_view(reinterpret_cast<const char*>(buf->data), buf->size) : std::string_view();
        }
        void reserve(std::size_t more) {
            if (!buf)
                buf = std::make_unique<plinket::byte_buffer>(more);
            else
                buf->ensure(more);
        }
    };

    struct reader {
        value_type& body;
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& b) : body(b) {}
        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            body.reserve(length ? static_cast<std::size_t>(*length) : 0);
            ec = {};
        }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            const std::size_t n = net::buffer_size(buffers);
            body.reserve(n);
            for (auto b : beast::buffers_range_ref(buffers)) {
                std::memcpy(body.buf->end(), b.data(), b.size());
                body.buf->size += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };

    static std::uint64_t size(const value_type& v) { return v.buf ? v.buf->size : 0; }
};

using request = http::request<blob_body>;

// Blobs of 1 GiB must pass, with room for what a client might add around them.
constexpr std::uint64_t body_limit = std::uint64_t{2} << 30;
constexpr std::uint32_t header_limit = 64 * 1024;

std::string_view std_view(beast::string_view s) { return {s.data(), s.size()}; }

// Keeps a log line on one line and readable whatever bytes a client sends.
std::string log_escape(std::string_view s) {
    std::string out;
    plinket::percent_encode_into(out, s, [](unsigned char c) { return c > 0x20 && c != 0x7f && c != '%'; });
    return out;
}

// "device=... type=..." for a document path, "target=..." for anything else.
std::string subject_of(std::string_view target) {
    if (auto addr = parse_document_path(target)) {
        try {
            return "device=" + log_escape(percent_decode(addr->device)) + " type=" +
                   log_escape(percent_decode(addr->type));
        } catch (const plinket::failure&) {
            // logged as the raw target below
        }
    }
    return "target=" + log_escape(target);
}

void close_gracefully(tcp::socket& s) {
    beast::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
}

void send_raw(tcp::socket& s, std::string_view bytes) {
    beast::error_code ec;
    net::write(s, net::buffer(bytes.data(), bytes.size()), ec);
}

// Sends `bytes` whole, or for --fault trickle a byte at a time; returns whether all went.
bool send_bytes(tcp::socket& s, std::string_view bytes, const options& o) {
    beast::error_code ec;
    if (o.fault != fault_mode::trickle) {
        net::write(s, net::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    for (std::size_t i = 0; i < bytes.size() && !ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(o.delay);
        net::write(s, net::buffer(bytes.data() + i, 1), ec);
    }
    return !ec;
}

// Writes an answer as Beast serializes it; for --fault trickle, gathered first and sent a byte at
// a time.
template <class Body>
bool write_answer(tcp::socket& s, http::response<Body>& res, const options& o) {
    beast::error_code ec;
    if (o.fault != fault_mode::trickle) {
        http::write(s, res, ec);
        return !ec;
    }
    http::response_serializer<Body> sr(res);
    std::string bytes;
    while (!ec && !sr.is_done())
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers)) bytes.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    return !ec && send_bytes(s, bytes, o);
}

// Reads and drops what comes until the client closes.
void read_until_closed(tcp::socket& s) {
    char sink[4096];
    beast::error_code ec;
    while (!ec) s.read_some(net::buffer(sink), ec);
}

struct answer {
    unsigned status;
    std::string line;                // one-line text body, without the line break
    std::string_view retry_after{};  // a Retry-After value, where one goes with it
    std::string_view allow = "GET, POST";  // the Allow field of a 405
};

// Sends a text answer; returns whether the connection stays open.
bool send_answer(tcp::socket& s, const request& req, const answer& a, const options& o) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(a.status);
    if (http::int_to_status(a.status) == http::status::unknown) res.reason("Status " + std::to_string(a.status));
    res.set(http::field::server, "plinket-docserver");
    // Informational, 204 and 304 answers carry no body.
    if (a.status >= 200 && a.status != 204 && a.status != 304) {
        res.set(http::field::content_type, "text/plain");
        res.body() = a.line + "\n";
        res.prepare_payload();
    }
    if (a.status == 405) res.set(http::field::allow, beast::string_view(a.allow.data(), a.allow.size()));
    if (!a.retry_after.empty()) res.set(http::field::retry_after, beast::string_view(a.retry_after.data(), a.retry_after.size()));
    res.keep_alive(req.keep_alive());
    return write_answer(s, res, o) && req.keep_alive();
}

// Media types compare case-insensitively; parameters such as ";charset=..." are tolerated.
bool is_msgpack(const request& req) {
    if (req.count(http::field::content_type) != 1) return false;
    std::string_view v = std_view(req[http::field::content_type]);
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return beast::iequals(beast::string_view(v.data(), v.size()), "application/msgpack");
}

std::string log_text(const request& req, const std::string& subject, std::size_t bytes, unsigned status) {
    return std::string(req.method_string()) + " " + subject + " bytes=" + std::to_string(bytes) +
           " status=" + std::to_string(status);
}

bool post_document(tcp::socket& s, const request& req, const options& o, const std::string& subject,
                   const std::string& file_name, bool answered) {
    const std::string_view blob = req.body().view();
    auto reply = [&](const answer& a, const std::string& extra = {}) {
        log_line(log_text(req, subject, blob.size(), a.status), extra);
        return answered || send_answer(s, req, a, o);
    };
    // With a forced answer every document POST gets it; only a forced 200 may still store.
    unsigned refusal = 0;
    std::string problem;
    std::string_view inner;
    if (!is_msgpack(req)) {
        refusal = 415;
        problem = "expected exactly one Content-type: application/msgpack, got '" +
                  std::string(req[http::field::content_type]) + "'";
    } else {
        try {
            inner = plinket::check_blob(blob);
        } catch (const plinket::failure& f) {
            refusal = 400;
            problem = std::string("malformed blob: ") + f.what();
        }
    }
    if (o.answer && *o.answer != 200)
        return reply({*o.answer, "answer " + std::to_string(*o.answer) + ", not stored", o.retry_after});
    if (refusal != 0)
        return reply(o.answer ? answer{200, "answer 200, not stored: " + problem, o.retry_after} : answer{refusal, problem});
    try {
        write_document(o.store, file_name, blob);
    } catch (const plinket::failure& f) {
        return reply({500, f.what()});
    }
    return reply({200, "stored", o.retry_after}, o.show ? plinket::msgpack_to_json_line(inner) : std::string());
}

bool get_document(tcp::socket& s, const request& req, const options& o, const std::string& subject,
                  const std::string& file_name, bool answered) {
    http::file_body::value_type file;
    beast::error_code ec;
    auto path = o.store / file_name;
    file.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec == beast::errc::no_such_file_or_directory) {
        log_line(log_text(req, subject, 0, 404));
        return answered || send_answer(s, req, {404, "no document stored for " + subject}, o);
    }
    if (ec) {
        log_line(log_text(req, subject, 0, 500));
        return answered || send_answer(s, req, {500, "cannot read " + path.string() + ": " + ec.message()}, o);
    }
    std::size_t size = static_cast<std::size_t>(file.size());
    http::response<http::file_body> res;
    res.version(req.version());
    res.result(http::status::ok);
    res.set(http::field::server, "plinket-docserver");
    res.set(http::field::content_type, "application/msgpack");
    res.body() = std::move(file);
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    log_line(log_text(req, subject, size, 200));
    return answered || (write_answer(s, res, o) && req.keep_alive());
}

// Answers a request; with `answered` (an answer already went out) it is only logged and acted on.
bool handle(tcp::socket& s, const request& req, const options& o, bool answered = false) {
    auto addr = parse_document_path(std_view(req.target()));
    std::string subject = subject_of(std_view(req.target()));
    auto reply = [&](const answer& a) {
        log_line(log_text(req, subject, req.body().view().size(), a.status));
        return answered || send_answer(s, req, a, o);
    };
    if (!addr) return reply({404, "no such path: " + std::string(req.target())});
    // --get-answer meets every GET of a document; as a 405 it says that only POST is taken.
    if (req.method() == http::verb::get && o.get_answer)
        return reply({*o.get_answer, "answer " + std::to_string(*o.get_answer), {}, "POST"});
    std::string device, type;
    try {
        device = percent_decode(addr->device);
        type = percent_decode(addr->type);
    } catch (const plinket::failure& f) {
        return reply({400, f.what()});
    }
    if (req.method() != http::verb::post && req.method() != http::verb::get)
        return reply({405, "a document path takes GET or POST"});
    std::string file_name;
    try {
        file_name = document_file_name(device, type);
    } catch (const plinket::failure& f) {
        return reply({414, f.what()});
    }
    if (req.method() == http::verb::post) return post_document(s, req, o, subject, file_name, answered);
    return get_document(s, req, o, subject, file_name, answered);
}

// Reads about half of the announced body (at least what already arrived), then resets.
void reset_midway(tcp::socket& s, beast::flat_buffer& buffer, const http::request_parser<blob_body>& parser) {
    std::uint64_t want = parser.content_length().value_or(0) / 2;
    beast::error_code ec;
    while (buffer.size() < want && !ec) {
        auto n = s.read_some(buffer.prepare(std::size_t{64} * 1024), ec);
        buffer.commit(n);
    }
    log_line(std::string(parser.get().method_string()) + " " + subject_of(std_view(parser.get().target())) +
             " bytes=" + std::to_string(buffer.size()) + " fault=reset");
    s.set_option(net::socket_base::linger(true, 0), ec);
    s.close(ec);
}

// Answers as soon as the request's header is in. Then, for early-answer, takes no more of the body
// and keeps the connection until the client goes away (or a minute has passed); for
// early-answer-then-read, waits, reads the body and acts on it as on any request, unanswered.
void answer_early(tcp::socket& s, beast::flat_buffer& buffer, http::request_parser<blob_body>& parser,
                  const options& o) {
    const unsigned status = o.answer.value_or(413);
    log_line(std::string(parser.get().method_string()) + " " + subject_of(std_view(parser.get().target())) +
             " fault=" + std::string(fault_name(o.fault)) +
             (o.answer_file.empty() ? " status=" + std::to_string(status) : " answer=file"));
    // An answer that said it closes the connection would tell the client to stop sending the body.
    request dummy;
    dummy.keep_alive(o.fault == fault_mode::early_answer_then_read);
    if (!o.answer_file.empty())
        send_bytes(s, o.answer_bytes, o);
    else
        send_answer(s, dummy, {status, "answered before the body was read", o.retry_after}, o);
    if (o.fault == fault_mode::early_answer) {
        pollfd peer{s.native_handle(), POLLRDHUP, 0};
        ::poll(&peer, 1, 60'000);
        return;
    }
    std::this_thread::sleep_for(o.delay);
    beast::error_code ec;
    http::read(s, buffer, parser, ec);
    if (!ec) handle(s, parser.release(), o, true);
    read_until_closed(s);
}

// Answers with the --answer-file bytes, whatever the request, and keeps the connection until the
// client goes away.
void answer_from_file(tcp::socket& s, const request& req, const options& o) {
    log_line(std::string(req.method_string()) + " " + subject_of(std_view(req.target())) +
             " bytes=" + std::to_string(req.body().view().size()) + " answer=file");
    if (send_bytes(s, o.answer_bytes, o)) read_until_closed(s);
    close_gracefully(s);
}

// Reads the rest of the request at `rate` bytes per second. The receive buffer is kept small so
// that the client sees its bytes taken (acknowledged) at that rate, as over a slow link.
void read_slowly(tcp::socket& s, beast::flat_buffer& buffer, http::request_parser<blob_body>& parser,
                 std::uint64_t rate, beast::error_code& ec) {
    s.set_option(net::socket_base::receive_buffer_size(64 * 1024), ec);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t taken = 0;
    while (!ec && !parser.is_done()) {
        taken += http::read_some(s, buffer, parser, ec);
        std::this_thread::sleep_until(start + std::chrono::microseconds(taken * 1'000'000 / rate));
    }
}

// Misbehaves as asked after a complete request; the connection ends here.
void commit_fault(tcp::socket& s, const request& req, fault_mode fault) {
    log_line(std::string(req.method_string()) + " " + subject_of(std_view(req.target())) +
             " bytes=" + std::to_string(req.body().view().size()) + " fault=" + std::string(fault_name(fault)));
    beast::error_code ec;
    switch (fault) {
        case fault_mode::close:
            break;
        case fault_mode::garbage:
            send_raw(s, "this is not http\r\n\r\n");
            break;
        case fault_mode::stall:
            read_until_closed(s);
            break;
        case fault_mode::endless: {
            send_raw(s, "HTTP/1.1 200 OK\r\nServer: plinket-docserver\r\nContent-Type: application/octet-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
            std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
            while (!ec) net::write(s, net::buffer(chunk), ec);
            break;
        }
        case fault_mode::status_then_close:
            send_raw(s, "HTTP/1.1 200 OK\r\n");
            break;
        case fault_mode::ok_then_garbage:
            send_raw(s, "HTTP/1.1 200 OK\r\nServer: plinket-docserver\r\nContent-Type: text/plain\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                        "this is no chunk\r\n\x00\xff\xfe garbage\r\n\r\n"sv);
            break;
        case fault_mode::none:
        case fault_mode::reset:
        case fault_mode::slow:
        case fault_mode::early_answer:
        case fault_mode::slow_read:
        case fault_mode::early_answer_then_read:
        case fault_mode::trickle:
            break;
    }
    close_gracefully(s);
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// What is left of the options when nothing is forced: how requests past --answer-count are served.
options served_as_usual(const options& o) {
    options usual;
    usual.store = o.store;
    usual.show = o.show;
    usual.get_answer = o.get_answer;  // GETs are not counted: theirs is forced throughout
    return usual;
}

// Whether the forced answer or fault meets this request: every one, or with --answer-count only the
// first K document POSTs that the server has read the header of, counted over all connections.
bool meets_what_is_forced(const http::request_parser<blob_body>& parser, const options& o) {
    if (!o.answer_count) return true;
    const auto& req = parser.get();
    if (req.method() != http::verb::post || !parse_document_path(std_view(req.target()))) return false;
    static std::atomic<std::uint64_t> taken{0};
    return taken.fetch_add(1) < *o.answer_count;
}

// How long --fault slow holds this request back: --delay-ms, plus with --delay-jitter-ms a part
// taken from a fixed sequence (splitmix64 of the request's number over all connections), so that
// answers overtake each other the same way in every run.
std::chrono::milliseconds slow_delay(const options& o) {
    if (o.delay_jitter.count() == 0) return o.delay;
    static std::atomic<std::uint64_t> requests{0};
    std::uint64_t x = requests.fetch_add(1) + 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    x ^= x >> 31;
    const auto spread = static_cast<std::uint64_t>(o.delay_jitter.count()) + 1;
    return o.delay + std::chrono::milliseconds(static_cast<std::int64_t>(x % spread));
}

void serve(tcp::socket& s, const options& forcing) {
    const options usual = served_as_usual(forcing);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<blob_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);  // the body reserves the announced length itself
        beast::error_code ec;
        http::read_header(s, buffer, parser, ec);
        const options& o = !ec && !meets_what_is_forced(parser, forcing) ? usual : forcing;
        if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue"))
            send_raw(s, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!ec && o.fault == fault_mode::reset) return reset_midway(s, buffer, parser);
        if (!ec && (o.fault == fault_mode::early_answer || o.fault == fault_mode::early_answer_then_read))
            return answer_early(s, buffer, parser, o);
        if (!ec && o.fault == fault_mode::slow_read) read_slowly(s, buffer, parser, o.rate, ec);
        if (!ec) http::read(s, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            log_line("request too large: status=413");
            request dummy;
            dummy.keep_alive(false);
            send_answer(s, dummy, {413, "body larger than " + std::to_string(body_limit) + " bytes"}, o);
            return close_gracefully(s);
        }
        if (is_parse_error(ec)) {
            log_line("malformed request (" + ec.message() + "): status=400");
            request dummy;
            dummy.keep_alive(false);
            send_answer(s, dummy, {400, "malformed HTTP request: " + ec.message()}, o);
            return close_gracefully(s);
        }
        if (ec) return;  // the client went away
        request req = parser.release();
        if (o.fault != fault_mode::none && o.fault != fault_mode::slow && o.fault != fault_mode::slow_read &&
            o.fault != fault_mode::trickle)
            return commit_fault(s, req, o.fault);
        if (o.fault == fault_mode::slow) {
            const std::chrono::milliseconds delay = slow_delay(o);
            // Logged when the wait begins: the whole request is in by then.
            log_line(std::string(req.method_string()) + " " + subject_of(std_view(req.target())) +
                     " bytes=" + std::to_string(req.body().view().size()) + " fault=slow" +
                     (o.delay_jitter.count() != 0 ? " delay_ms=" + std::to_string(delay.count()) : ""));
            std::this_thread::sleep_for(delay);
        }
        if (!o.answer_file.empty()) return answer_from_file(s, req, o);
        if (!handle(s, req, o)) return close_gracefully(s);
    }
}

}  // namespace

void log_line(const std::string& line, const std::string& extra) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::cout << line << '\n';
    if (!extra.empty()) std::cout << extra << '\n';
    std::cout.flush();
}

void serve_connection(tcp::socket socket, const options& opts) {
    try {
        serve(socket, opts);
    } catch (const std::exception& e) {
        log_line(std::string("connection dropped: ") + e.what());
    }
}

}  // namespace docserver
