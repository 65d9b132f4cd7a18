// post_blob against the document server's --fault and --answer-file modes, and against a server
// scripted here for what no mode does: one connection per case. With PLINKET_TEST_CONNECTION set to
// keep_alive, every case runs again on the kept-alive connection that plinket-batch's pool uses.
#include "upload/http_post.h"

#include "upload/http_connection.h"

#include "common/failure.h"
#include "upload/address.h"
#include "upload/connection_race.h"
#include "upload/name_lookup.h"
#include "support.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Short waits: every case here ends in well under the defaults.
const plinket::post_timeouts quick{2000ms, 2000ms};

// One post as plinket makes it, or, under PLINKET_TEST_CONNECTION=keep_alive, as plinket-batch
// does: on a connection kept alive for more, whose outcome is judged as post_blob judges it.
unsigned post(const std::string& host, unsigned short port, const std::string& target, const plinket::body_source& source,
              const plinket::post_timeouts& timeouts = {}) {
    const char* use = std::getenv("PLINKET_TEST_CONNECTION");
    if (use == nullptr || std::string_view(use) != "keep_alive") return plinket::post_blob(host, port, target, source, timeouts);
    asio::io_context ioc{1};
    plinket::server_addresses server(ioc, host, port, timeouts);
    plinket::http_connection connection(ioc, server, timeouts, plinket::connection_use::keep_alive);
    plinket::post_outcome outcome;
    connection.post(target, source, [&](plinket::post_outcome o) {
        outcome = std::move(o);
        ioc.stop();
    });
    ioc.run();
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    if (!outcome.status) throw plinket::failure(outcome.error);
    return *outcome.status;
}

unsigned post(const std::string& host, unsigned short port, const std::string& target, std::span<const std::byte> body,
              const plinket::post_timeouts& timeouts = {}) {
    return post(
        host, port, target,
        [body] { return plinket::body_pieces{body.size(), [body](std::uint64_t at) { return body.subspan(at); }}; },
        timeouts);
}

// The addresses of `host` as plinket's lookup gives them, on a loop of its own.
std::vector<tcp::endpoint> look_up(const std::string& host, unsigned short port, std::chrono::milliseconds limit) {
    asio::io_context ioc;
    plinket::lookup_result result;
    const auto running = plinket::async_look_up(ioc, host, port, limit, [&](plinket::lookup_result r) { result = std::move(r); });
    ioc.run();
    if (!result.error.empty()) throw plinket::failure(result.error);
    return result.endpoints;
}

// The connection race run to its end on `ioc`.
plinket::post_stream connect_to_any(asio::io_context& ioc, const std::string& host, unsigned short port,
                                    const std::vector<tcp::endpoint>& addresses, clock_type::time_point deadline,
                                    std::chrono::milliseconds bound, std::chrono::milliseconds stagger) {
    std::optional<plinket::post_stream> stream;
    std::string error;
    const auto running = plinket::async_connect_to_any(ioc, host, port, addresses, deadline, bound, stagger,
                                                       [&](plinket::race_result r) {
                                                           if (r.stream) stream.emplace(std::move(*r.stream));
                                                           error = std::move(r.error);
                                                       });
    ioc.run();
    if (!stream) throw plinket::failure(error);
    return std::move(*stream);
}

// `args` with "--answer-file" naming a file in `dir` that holds `answer`.
std::vector<std::string> answering(const test::scratch_dir& dir, const std::string& answer, std::vector<std::string> args) {
    test::write_file(dir / "answer", answer);
    args.insert(args.end(), {"--answer-file", (dir / "answer").string()});
    return args;
}

// The document server misbehaving as `args` say (its --fault modes and their options), on a free
// port of 127.0.0.1 unless they name another; it stores into docserver-store in its scratch dir.
struct fault_server {
    test::scratch_dir dir;
    test::docserver server;
    explicit fault_server(const std::vector<std::string>& args) : server(args, dir.path) {}
    // Answering every request with `answer` as it stands, or sending it as the fault in `args` does.
    fault_server(const std::string& answer, const std::vector<std::string>& args)
        : server(answering(dir, answer, args), dir.path) {}
    unsigned short port() const { return server.port; }
};

// A document path the document server takes a POST on.
const std::string document = plinket::document_target("aabbccddeeff", "lan");

// Accepts one connection on a loopback address and runs one scripted behaviour on it in a thread,
// for what no mode of the document server does: handing back the request's bytes as they came (or
// how many came before the client closed), closing after a given part of an answer, never reading,
// and closing with the body unread.
class loopback_server {
public:
    using behaviour = std::function<void(tcp::socket&, loopback_server&)>;

    explicit loopback_server(behaviour b, const char* address = "127.0.0.1")
        : acceptor_(ioc_, {asio::ip::make_address(address), 0}), port_(acceptor_.local_endpoint().port()) {
        thread_ = std::thread([this, b = std::move(b)] {
            try {
                tcp::socket s = acceptor_.accept();
                accepted_ = true;
                b(s, *this);
            } catch (const std::exception&) {
                // The server's own troubles show up as the client's result, which the test checks.
            }
        });
    }

    ~loopback_server() {
        try {
            join();
        } catch (const std::exception&) {
            // The thread could not be joined: nothing is left to tidy up that the test could see.
        }
    }

    // Ends the behaviour (at the latest when it next looks at stop) and waits for the thread.
    void join() {
        if (!thread_.joinable()) return;
        stop_ = true;
        if (!accepted_) {
            // A client that never connected would leave accept() waiting; a connection of our own ends it.
            asio::io_context ioc;
            tcp::socket poke(ioc);
            boost::system::error_code ec;
            poke.connect({acceptor_.local_endpoint().address(), port_}, ec);
        }
        thread_.join();
    }

    unsigned short port() const { return port_; }

    // Waits without reading until the test is done with the client, at most `limit`.
    void hold(std::chrono::milliseconds limit = 10s) const {
        const auto end = clock_type::now() + limit;
        while (!stop_ && clock_type::now() < end) std::this_thread::sleep_for(5ms);
    }

    std::optional<http::request<http::string_body>> received;
    std::string received_header;  // the request's header as the bytes that came in

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    unsigned short port_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

http::request<http::string_body> read_request(tcp::socket& s) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    http::read(s, buffer, parser);
    return parser.release();
}

// Reads until the client closes, so that what the server wrote is not cut off by a reset.
void drain(tcp::socket& s) {
    char scratch[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(scratch), ec);
}

void send_text(tcp::socket& s, const std::string& text) { asio::write(s, asio::buffer(text)); }

std::vector<std::byte> some_bytes(std::size_t n) {
    // Every byte value, in an order with no short period; cheap enough for tens of MiB.
    std::vector<std::byte> out(n);
    std::uint32_t x = 2463534242u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::byte>(x >> 24);
    }
    return out;
}

std::span<const std::byte> as_span(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

std::string where(unsigned short port) { return "cannot post to 127.0.0.1:" + std::to_string(port) + ": "; }

// Runs post_blob expecting a failure and returns its message.
std::string failure_of(const std::string& host, unsigned short port, std::span<const std::byte> body,
                       const plinket::post_timeouts& timeouts = quick) {
    try {
        const unsigned status = post(host, port, "/x", body, timeouts);
        ADD_FAILURE() << "returned status " << status;
    } catch (const plinket::failure& f) {
        return f.what();
    }
    return {};
}

// --- The request as the server sees it ---

class RequestAsReceived : public testing::TestWithParam<std::size_t> {};

TEST_P(RequestAsReceived, IsOnePostWithTheBlobAndItsHeaders) {
    const auto body = some_bytes(GetParam());
    loopback_server server([](tcp::socket& s, loopback_server& self) {
        self.received = read_request(s);
        send_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        drain(s);
    });
    const std::string target = plinket::document_target("aa:bb:cc:dd:ee:ff", "lan");

    EXPECT_EQ(post("127.0.0.1", server.port(), target, body, quick), 200u);
    server.join();

    ASSERT_TRUE(server.received);
    const auto& req = *server.received;
    EXPECT_EQ(req.method(), http::verb::post);
    EXPECT_EQ(req.target(), "/api/v1/device/aa:bb:cc:dd:ee:ff/document/lan");
    EXPECT_EQ(req.version(), 11);
    EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(req[http::field::content_length], std::to_string(body.size()));
    EXPECT_EQ(req.count(http::field::expect), 0u);
    EXPECT_EQ(req.count(http::field::transfer_encoding), 0u);
    std::vector<std::string> content_type_names;
    for (const auto& f : req)
        if (boost::iequals(f.name_string(), "content-type")) {
            content_type_names.emplace_back(f.name_string());
            EXPECT_EQ(f.value(), "application/msgpack");
        }
    EXPECT_EQ(content_type_names, std::vector<std::string>{"Content-type"});
    ASSERT_EQ(req.body().size(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), as_span(req.body()).begin()));
}

// Empty, a typical blob, and a body of several send chunks with an odd tail.
INSTANTIATE_TEST_SUITE_P(BodySizes, RequestAsReceived, testing::Values(0, 187, (3u << 20) + 5));

// The header byte for byte: the start line, then Host, Content-type and Content-Length in this
// order and spelling, and the blank line, with nothing else; a port of 80 is left out of Host.
TEST(RequestAsReceived, HeaderIsExactlyTheseBytes) {
    struct header_case {
        const char* address;
        const char* host;
        std::string body;
        std::string expected;  // with the port where {port} stands
    };
    const std::vector<header_case> cases = {
        {"127.0.0.1", "127.0.0.1", "blob",
         "POST /x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-type: application/msgpack\r\nContent-Length: 4\r\n\r\n"},
        {"::1", "::1", "",
         "POST /x HTTP/1.1\r\nHost: [::1]:{port}\r\nContent-type: application/msgpack\r\nContent-Length: 0\r\n\r\n"},
        {"127.0.0.1", "localhost", std::string(187, 'b'),
         "POST /x HTTP/1.1\r\nHost: localhost:{port}\r\nContent-type: application/msgpack\r\nContent-Length: 187\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        loopback_server server(
            [](tcp::socket& s, loopback_server& self) {
                asio::streambuf in;
                const std::size_t n = asio::read_until(s, in, "\r\n\r\n");
                self.received_header.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + std::ptrdiff_t(n));
                send_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                drain(s);
            },
            c.address);
        EXPECT_EQ(post(c.host, server.port(), "/x", as_span(c.body), quick), 200u);
        server.join();
        std::string expected = c.expected;
        expected.replace(expected.find("{port}"), 6, std::to_string(server.port()));
        EXPECT_EQ(server.received_header, expected);
    }
}

TEST(RequestAsReceived, ReachesAnIpv6LiteralHost) {
    loopback_server server(
        [](tcp::socket& s, loopback_server& self) {
            self.received = read_request(s);
            send_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            drain(s);
        },
        "::1");
    EXPECT_EQ(post("::1", server.port(), "/x", as_span("blob"), quick), 200u);
    server.join();
    ASSERT_TRUE(server.received);
    EXPECT_EQ((*server.received)[http::field::host], "[::1]:" + std::to_string(server.port()));
    EXPECT_EQ(server.received->body(), "blob");
}

// "localhost" may resolve to ::1 first; a server on 127.0.0.1 alone must still be reached.
TEST(RequestAsReceived, ReachesLocalhostListeningOnIpv4Only) {
    const fault_server server({"--answer", "200"});
    EXPECT_EQ(post("localhost", server.port(), document, as_span("blob"), quick), 200u);
}

// --- The status of the answer ---

struct status_case {
    const char* name;
    std::string answer;
    unsigned status;
    friend void PrintTo(const status_case& c, std::ostream* os) { *os << c.name; }
};

class AnswerStatus : public testing::TestWithParam<status_case> {};

TEST_P(AnswerStatus, IsTheStatusOfTheFinalAnswer) {
    const fault_server server(GetParam().answer, {});
    EXPECT_EQ(post("127.0.0.1", server.port(), "/x", as_span("blob"), quick), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerStatus,
    testing::Values(
        status_case{"ok", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
        status_case{"created", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201},
        status_case{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", 204},
        status_case{"server_error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!", 500},
        status_case{"not_found_chunked",
                    "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nnope!\r\n0\r\n\r\n", 404},
        status_case{"http10_no_reason", "HTTP/1.0 200 \r\n\r\n", 200},
        status_case{"continue_then_ok",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
        status_case{"early_hints_then_ok",
                    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                    200},
        status_case{"two_interim_then_error",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                    503},
        // The header is all that counts: a body larger than any limit, or one that never comes.
        status_case{"ok_announcing_a_body_of_9_mib", "HTTP/1.1 200 OK\r\nContent-Length: 9437184\r\n\r\n", 200},
        status_case{"not_found_announcing_a_body_of_1_tib",
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 1099511627776\r\n\r\nno", 404},
        status_case{"ok_chunked_body_never_comes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
        status_case{"redirect_not_followed",
                    "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n",
                    302},
        // Read as curl reads them: the status line's "HTTP/1.x NNN" is all that counts, a line may
        // end in LF alone, and fields that only frame the body (never read) are not checked.
        status_case{"no_reason_no_space", "HTTP/1.1 200\r\n\r\n", 200},
        status_case{"no_reason_with_fields", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404},
        status_case{"tab_after_version", "HTTP/1.1\t200\tOK\r\n\r\n", 200},
        status_case{"reason_of_any_bytes", std::string("HTTP/1.1 200 \xff\x01") + '\0' + "ok\r\n\r\n", 200},
        status_case{"newer_minor_version", "HTTP/1.2 200 OK\r\n\r\n", 200},
        status_case{"bare_lf", "HTTP/1.1 200 OK\n\n", 200},
        status_case{"bare_lf_with_fields", "HTTP/1.1 201 Created\nContent-Length: 0\nServer: x\n\n", 201},
        status_case{"mixed_line_ends", "HTTP/1.1 200 OK\r\nServer: x\n\r\n", 200},
        status_case{"bare_lf_interim_then_ok", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200\n\n", 200},
        status_case{"chunked_with_length",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 200},
        status_case{"two_different_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 200},
        status_case{"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 200},
        status_case{"garbled_length", "HTTP/1.1 201 Created\r\nContent-Length: 12abc\r\n\r\n", 201},
        status_case{"field_without_colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", 200}),
    [](const testing::TestParamInfo<status_case>& info) { return std::string(info.param.name); });

// The answer's body is never read: an endless one neither grows memory nor delays the status.
TEST(AnswerStatus, EndlessBodyAfterHeaderReturnsPromptly) {
    const fault_server server({"--fault", "endless"});
    const auto start = clock_type::now();
    EXPECT_EQ(post("127.0.0.1", server.port(), "/x", as_span("blob"), {2000ms, 10'000ms}), 200u);
    EXPECT_LT(clock_type::now() - start, 2s);
}

// --- The answer while the body is still on its way ---

// Answers `answer` once the request's header is in, then neither reads nor closes (a server that
// refuses the body without closing, which RFC 9112 asks clients to watch for).
const std::vector<std::string> answer_after_the_header = {"--fault", "early-answer"};

TEST(AnswerWhileSending, EarlyFinalAnswerEndsTheSendingAndIsTheResult) {
    const struct {
        std::string answer;
        unsigned status;
    } cases[] = {
        {"HTTP/1.1 201 Created\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", 201},
        {"HTTP/1.0 200 OK\r\n\r\n", 200},  // HTTP/1.0 closes unless kept alive
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 507 Insufficient Storage\r\n\r\n", 507},
    };
    const auto body = some_bytes(64u << 20);  // far more than the socket buffers on both ends hold
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const fault_server server(c.answer, answer_after_the_header);
        const auto start = clock_type::now();
        EXPECT_EQ(post("127.0.0.1", server.port(), "/x", body, {2000ms, 2000ms}), c.status);
        EXPECT_LT(clock_type::now() - start, 1500ms) << "the status came at once; no need to wait";
    }
    // The document server's early answer: the status asked for, with "Connection: close".
    const struct {
        std::vector<std::string> args;
        unsigned status;
    } modes[] = {
        {{"--fault", "early-answer"}, 413},
        {{"--fault", "early-answer", "--answer", "200"}, 200},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.status);
        const fault_server server(m.args);
        const auto start = clock_type::now();
        EXPECT_EQ(post("127.0.0.1", server.port(), "/x", body, {2000ms, 2000ms}), m.status);
        EXPECT_LT(clock_type::now() - start, 1500ms) << "the status came at once; no need to wait";
    }
}

// Answers once the request's header is in, waits a moment (the client's socket buffers fill
// meanwhile), then reads the body whole and stores the blob, as streaming servers do.
const std::vector<std::string> answer_early_then_read = {"--fault", "early-answer-then-read", "--delay-ms", "200"};

// A well-formed blob of about `size` bytes, for the document server to store: a JSON text of
// varied letters under "lan".
std::string blob_of(std::size_t size) {
    std::string text;
    for (const std::byte b : some_bytes(size)) text += static_cast<char>('a' + std::to_integer<unsigned>(b) % 26);
    return test::blob_for("{\"pad\": \"" + text + "\"}", "lan", "Device.X");
}

// An early 2xx on a connection the server keeps open does not cut the request short: the body goes
// out whole, and the answer is the result after that.
TEST(AnswerWhileSending, EarlySuccessOnAnOpenConnectionGetsTheWholeBody) {
    const struct {
        std::string answer;
        unsigned status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", 200},
        {"HTTP/1.1 201 Created\r\nConnection: keep-alive\r\n\r\n", 201},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", 200},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\n\n", 204},
    };
    const std::string body = blob_of(16u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fault_server server(c.answer, answer_early_then_read);
        EXPECT_EQ(post("127.0.0.1", server.port(), document, as_span(body), quick), c.status);
        // Logged once the body is read whole and the blob stored.
        EXPECT_NE(server.server.wait_for(" status=200"), "") << server.server.output;
        const std::string stored = test::read_file(server.dir / "docserver-store" / "lan@aabbccddeeff.msgpack");
        ASSERT_EQ(stored.size(), body.size()) << "the request was cut short";
        EXPECT_TRUE(stored == body);
    }
}

// After an early 2xx the idle bound still holds: a server that then stops taking the body fails the
// post, as the body never arrived whole.
TEST(AnswerWhileSending, EarlySuccessThenNoMoreReadingFailsAtTheIdleBound) {
    const fault_server server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", answer_after_the_header);
    const auto start = clock_type::now();
    EXPECT_EQ(failure_of("127.0.0.1", server.port(), some_bytes(64u << 20), {2000ms, 300ms}),
              where(server.port()) +
                  "sending the request made no progress within 300 ms (the server had answered 200 before it had the "
                  "whole body)");
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
}

// Takes the request at 1 MiB/s through a small receive window, as over a slow link, then answers
// 200 without checking the blob.
std::vector<std::string> read_at_1_mib_per_second() { return {"--fault", "slow-read", "--rate", "1048576", "--answer", "200"}; }

// Idle means no byte moved. A transfer that keeps moving but takes several idle timeouts is
// delivered, although the whole body fits in the socket's buffer at once and the answer comes
// only at its end.
TEST(AnswerWhileSending, SlowButSteadyTransferIsNoStall) {
    const auto body = some_bytes(1536u << 10);
    fault_server server(read_at_1_mib_per_second());
    const auto start = clock_type::now();
    EXPECT_EQ(post("127.0.0.1", server.port(), document, body, {2000ms, 400ms}), 200u);
    EXPECT_GE(clock_type::now() - start, 1200ms) << "the server should have taken its time";
    EXPECT_EQ(server.server.wait_for("POST "), "POST device=aabbccddeeff type=lan bytes=" + std::to_string(body.size()) + " status=200");
}

// --- No HTTP answer ---

struct no_answer_case {
    const char* name;
    std::string answer;
    std::string reason;  // what the message must say after "cannot post to host:port: "
    friend void PrintTo(const no_answer_case& c, std::ostream* os) { *os << c.name; }
};

class NoAnswer : public testing::TestWithParam<no_answer_case> {};

TEST_P(NoAnswer, FailsNamingHostPortAndReason) {
    const fault_server server(GetParam().answer, {});
    const auto start = clock_type::now();
    const std::string message = failure_of("127.0.0.1", server.port(), as_span("blob"));
    EXPECT_TRUE(message.starts_with(where(server.port()))) << message;
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
    EXPECT_LT(clock_type::now() - start, quick.idle);  // none of these should need a timeout
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoAnswer,
    testing::Values(
        no_answer_case{"ssh_banner", "SSH-2.0-OpenSSH_9.2\r\n", "the answer is not HTTP"},
        no_answer_case{"bad_status_code", "HTTP/1.1 2x0 OK\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"tls_alert", std::string("\x15\x03\x01\x00\x02\x02\x50", 7),
                       "the answer is not HTTP: it begins \"\\x15\\x03\\x01\\x00\\x02\\x02P\""},
        no_answer_case{"h2_settings_frame", std::string("\0\0\0\x04\0\0\0\0\0", 9),
                       "the answer is not HTTP"},
        no_answer_case{"http2_status_line", "HTTP/2 200\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"lower_case_protocol", "http/1.1 200 OK\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"two_blanks_before_code", "HTTP/1.1  200 OK\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"four_digit_code", "HTTP/1.1 2000 OK\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"letters_after_code", "HTTP/1.1 200OK\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"empty_line_first", "\r\nHTTP/1.1 200 OK\r\n\r\n", "the answer is not HTTP"},
        no_answer_case{"second_answer_not_http", "HTTP/1.1 100 Continue\r\n\r\nSSH-2.0-x\r\n",
                       "the answer is not HTTP"},
        // Nothing asked to switch protocols: what follows a 101 is no answer to the request.
        no_answer_case{"switching_protocols_unasked",
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                       "the answer is 101 Switching Protocols, which the request did not ask for"},
        no_answer_case{"switching_protocols_without_reason", "HTTP/1.1 101\n\n",
                       "the answer is 101 Switching Protocols, which the request did not ask for"},
        no_answer_case{"header_too_long",
                       "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(200'000, 'a') + "\r\n\r\n",
                       "header is longer than"}),
    [](const testing::TestParamInfo<no_answer_case>& info) { return std::string(info.param.name); });

// The same for an answer cut short by the server closing its side.
TEST(NoAnswer, AnswerCutShortByACloseFails) {
    for (const std::string text : {"HTTP/1.1 20", "HTTP/1.1 200 OK\r\nContent-Len"}) {
        SCOPED_TRACE(text);
        loopback_server server([&text](tcp::socket& s, loopback_server&) {
            read_request(s);
            send_text(s, text);
            s.shutdown(tcp::socket::shutdown_send);
            drain(s);
        });
        const auto start = clock_type::now();
        const std::string message = failure_of("127.0.0.1", server.port(), as_span("blob"));
        EXPECT_TRUE(message.starts_with(where(server.port()))) << message;
        EXPECT_NE(message.find("closed the connection before a complete answer"), std::string::npos) << message;
        EXPECT_LT(clock_type::now() - start, quick.idle);  // none of these should need a timeout
    }
}

// The same from the document server's fault modes: a close, a reset, and plain text.
TEST(NoAnswer, FaultModesFailNamingHostPortAndReason) {
    const struct {
        const char* mode;
        std::string reason;
    } cases[] = {
        {"close", "closed the connection before a complete answer"},
        {"reset", "connection reset by the server"},
        {"garbage", "the answer is not HTTP: it begins \"this is not http\\r\\n\\r\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const fault_server server({"--fault", c.mode});
        const auto start = clock_type::now();
        const std::string message = failure_of("127.0.0.1", server.port(), as_span("blob"));
        EXPECT_TRUE(message.starts_with(where(server.port()))) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_LT(clock_type::now() - start, quick.idle);  // none of these should need a timeout
    }
}

TEST(NoAnswer, RefusedConnection) {
    const unsigned short port = test::refused_port();
    EXPECT_EQ(failure_of("127.0.0.1", port, as_span("blob")), where(port) + "connection refused");
    const std::string via_name = failure_of("localhost", port, as_span("blob"));
    EXPECT_EQ(via_name, "cannot post to localhost:" + std::to_string(port) + ": connection refused");
}

TEST(NoAnswer, UnresolvableHostName) {
    const std::string message = failure_of("nonexistent.invalid", 9007, as_span("blob"));
    EXPECT_TRUE(message.starts_with("cannot post to nonexistent.invalid:9007: cannot resolve the host name"))
        << message;
}

// --- The name lookup ---

using test::with_names;

// The addresses look_up gives `name`, as "a b c ", with `hosts` as /etc/hosts and a name server
// that nothing answers for.
std::string addresses_with_hosts(const std::string& hosts, const std::string& name) {
    return with_names(hosts, "nameserver 127.0.0.1\n",
                      [&] {
                          std::string out;
                          for (const auto& e : look_up(name, 9007, 2s)) out += e.address().to_string() + " ";
                          return out;
                      },
                      5s);
}

using test::silent_name_server;

// A name that only the name server knows is looked up over the network, on the loop, and reached.
TEST(NameLookup, NameServerAnswerIsTheAddressPostedTo) {
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    const fault_server server({"--answer", "200"});
    const test::answering_name_server names("127.0.0.1");
    const std::string got = with_names(
        "127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
        [&] { return std::to_string(post("docs.example.test", server.port(), document, as_span("blob"), quick)); }, 5s);
    EXPECT_EQ(got, "200");
    EXPECT_GE(names.answered(), 1) << "the name server was never asked";
}

// The lookup has a bound of its own, within the one for connecting, and a slow lookup is named as
// such. The name server's own waits (30 s, 5 attempts) would add up to minutes.
TEST(NameLookup, NameServerThatNeverAnswersFailsAtTheLookupBound) {
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    const struct {
        plinket::post_timeouts timeouts;
        std::chrono::milliseconds bound;
    } cases[] = {
        {{2000ms, 2000ms, 400ms}, 400ms},   // the lookup's own bound
        {{300ms, 2000ms, 5000ms}, 300ms},   // the bound for connecting covers the lookup
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound.count());
        const silent_name_server names;
        clock_type::duration took{};
        const std::string message = with_names(
            "127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n",
            [&] {
                const auto start = clock_type::now();
                const std::string m = failure_of("docs.example.test", 9007, as_span("blob"), c.timeouts);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
                return std::to_string(ms.count()) + " " + m;
            },
            5s);
        const auto space = message.find(' ');
        ASSERT_TRUE(space != std::string::npos && space > 0 && message.find_first_not_of("0123456789") == space) << message;
        took = std::chrono::milliseconds(std::stoll(message.substr(0, space)));
        EXPECT_EQ(message.substr(space + 1), "cannot post to docs.example.test:9007: cannot resolve the host name: "
                                             "no answer to the name lookup within " + std::to_string(c.bound.count()) + " ms");
        EXPECT_GE(took, c.bound);
        EXPECT_LT(took, c.bound + 1s);
        EXPECT_GE(names.queries(), 1) << "the name server was never asked";
    }
}

// Names come from /etc/hosts first, every address of the name, in the order RFC 6724 prefers:
// ::1 ahead of IPv4 loopback, addresses of equal rank as listed.
TEST(NameLookup, HostsFileGivesEveryAddressOfTheName) {
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    const std::string got = addresses_with_hosts(
        "127.0.0.2 docs.example.test\n::1 docs.example.test\n127.0.0.1 docs.example.test\n", "docs.example.test");
    EXPECT_EQ(got, "::1 127.0.0.2 127.0.0.1 ");
}

// "localhost" and the names under it are ::1 and 127.0.0.1 whatever the hosts file says (RFC 6761).
TEST(NameLookup, LocalhostIsLoopbackWhateverTheHostsFileSays) {
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    const struct {
        std::string hosts, name;
    } cases[] = {
        {"::1 localhost\n", "localhost"},
        {"127.0.0.5 localhost\n", "localhost"},
        {"192.0.2.7 localhost\n::1 localhost\n", "LocalHost"},
        {"", "localhost."},
        {"127.0.0.5 docs.localhost\n", "docs.localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts + c.name);
        EXPECT_EQ(addresses_with_hosts(c.hosts, c.name), "::1 127.0.0.1 ");
    }
}

// Both are tried as any two addresses are: with the hosts file naming only ::1, a server on
// 127.0.0.1 alone is reached.
TEST(NameLookup, LocalhostReachesAServerOnEitherLoopbackAddress) {
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const fault_server server({"--listen", std::string(address) == "::1" ? "[::1]:0" : "127.0.0.1:0", "--answer", "200"});
        const std::string got = with_names(
            std::string(address) == "::1" ? "127.0.0.5 localhost\n" : "::1 localhost\n", "nameserver 127.0.0.1\n",
            [&] {
                try {
                    return std::to_string(post("localhost", server.port(), document, as_span("blob"), quick));
                } catch (const plinket::failure& f) {
                    return std::string(f.what());
                }
            },
            5s);
        EXPECT_EQ(got, "200");
    }
}

// A server that takes the whole request and answers nothing fails at the bound on no progress, or
// at the answer header's own bound when that is the shorter.
TEST(NoAnswer, ServerThatNeverAnswersTimesOut) {
    const struct {
        plinket::post_timeouts timeouts;
        std::string reason;
        std::chrono::milliseconds bound, within;
    } cases[] = {
        {{2000ms, 300ms}, "no answer within 300 ms", 300ms, 2s},
        {{.connect = 2000ms, .idle = 2000ms, .answer_header = 500ms}, "no complete answer header within 500 ms", 500ms, 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const fault_server server({"--fault", "stall"});
        const auto start = clock_type::now();
        EXPECT_EQ(failure_of("127.0.0.1", server.port(), as_span("blob"), c.timeouts), where(server.port()) + c.reason);
        const auto took = clock_type::now() - start;
        EXPECT_GE(took, c.bound);
        EXPECT_LT(took, c.within);
    }
}

// The answer's header has a bound of its own, which no byte restarts: from the request's last byte
// acknowledged, or the answer's first byte if that came earlier.
TEST(NoAnswer, AnswerHeaderThatIsNotWholeInTimeFails) {
    std::string interim_answers;
    for (int i = 0; i < 100; ++i) interim_answers += "HTTP/1.1 100 Continue\r\n\r\n";
    const struct {
        const char* what;
        std::string answer;    // sent a byte at a time,
        const char* delay_ms;  // this far apart
    } cases[] = {
        {"a header byte at a time", "HTTP/1.1 200 OK\r\n" + std::string(100, 'X'), "50"},
        {"one interim answer after another", interim_answers, "2"},  // one every 50 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fault_server server(c.answer, {"--fault", "trickle", "--delay-ms", c.delay_ms});
        const auto start = clock_type::now();
        EXPECT_EQ(failure_of("127.0.0.1", server.port(), as_span("blob"), {.connect = 2000ms, .idle = 2000ms, .answer_header = 500ms}),
                  where(server.port()) + "no complete answer header within 500 ms");
        const auto took = clock_type::now() - start;
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 1500ms);
    }
}

// The bound starts once the request is through: a transfer that takes longer than it is no failure.
TEST(NoAnswer, AnswerHeaderBoundStartsWhenTheRequestIsThrough) {
    const auto body = some_bytes(1536u << 10);
    fault_server server(read_at_1_mib_per_second());
    EXPECT_EQ(post("127.0.0.1", server.port(), document, body, {.connect = 2000ms, .idle = 2000ms, .answer_header = 400ms}),
              200u);
    EXPECT_EQ(server.server.wait_for("POST "), "POST device=aabbccddeeff type=lan bytes=" + std::to_string(body.size()) + " status=200");
}

TEST(NoAnswer, ServerThatStopsTakingTheBodyTimesOut) {
    loopback_server server([](tcp::socket&, loopback_server& self) { self.hold(); });
    const auto body = some_bytes(64u << 20);  // more than the socket buffers on both ends hold
    const auto start = clock_type::now();
    EXPECT_EQ(failure_of("127.0.0.1", server.port(), body, {2000ms, 300ms}),
              where(server.port()) + "sending the request made no progress within 300 ms");
    EXPECT_LT(clock_type::now() - start, 3s);
}

using test::full_listener;

TEST(NoAnswer, ConnectionThatIsNeverAcceptedTimesOut) {
    asio::io_context ioc;
    const full_listener full(ioc, "127.0.0.1");
    const auto port = full.port();
    const auto start = clock_type::now();
    EXPECT_EQ(failure_of("127.0.0.1", port, as_span("blob"), {300ms, 2000ms}),
              where(port) + "no connection within 300 ms");
    EXPECT_LT(clock_type::now() - start, 2s);
}

// --- Connecting to one of several addresses ---

tcp::endpoint at(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

// Connects as post_blob does, within 2 s, starting the next address after 250 ms.
plinket::post_stream connect_to(asio::io_context& ioc, unsigned short port, const std::vector<tcp::endpoint>& addresses) {
    return connect_to_any(ioc, "example.test", port, addresses, clock_type::now() + 2s, 2s, 250ms);
}

std::string connect_failure(unsigned short port, const std::vector<tcp::endpoint>& addresses) {
    asio::io_context ioc;
    try {
        connect_to(ioc, port, addresses);
        ADD_FAILURE() << "connected";
    } catch (const plinket::failure& f) {
        return f.what();
    }
    return {};
}

// An address that drops connection attempts does not starve the next one, which is tried 250 ms
// after it, while the first attempt goes on.
TEST(ConnectToAny, AddressThatDropsConnectionsDoesNotStarveTheNext) {
    const fault_server server({});
    asio::io_context ioc;
    const full_listener full(ioc, "127.0.0.2", server.port());
    const auto start = clock_type::now();
    const auto s = connect_to(ioc, server.port(), {at("127.0.0.2", server.port()), at("127.0.0.1", server.port())});
    const auto took = clock_type::now() - start;
    EXPECT_EQ(s.socket().remote_endpoint(), at("127.0.0.1", server.port()));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1s);
}

// A refused address is passed over at once; when every one fails, the last reason is given.
TEST(ConnectToAny, FailedAddressesArePassedOverAtOnce) {
    const unsigned short port = test::refused_port();
    {
        const fault_server server({});
        // The server listens on another port than the refused addresses: the port is the endpoint's.
        const auto start = clock_type::now();
        asio::io_context ioc;
        const auto s = connect_to(ioc, port, {at("127.0.0.3", port), at("127.0.0.4", port), at("127.0.0.1", server.port())});
        EXPECT_EQ(s.socket().remote_endpoint().port(), server.port());
        EXPECT_LT(clock_type::now() - start, 200ms);
    }
    const auto start = clock_type::now();
    EXPECT_EQ(connect_failure(port, {at("127.0.0.3", port), at("::1", port)}),
              "cannot post to example.test:" + std::to_string(port) + ": connection refused");
    EXPECT_LT(clock_type::now() - start, 200ms);
}

// The bound covers all attempts together.
TEST(ConnectToAny, NoAddressTakingTheConnectionFailsAtTheBound) {
    asio::io_context ioc;
    const full_listener first(ioc, "127.0.0.2");
    const full_listener second(ioc, "127.0.0.3", first.port());
    const auto start = clock_type::now();
    EXPECT_EQ(connect_failure(first.port(), {at("127.0.0.2", first.port()), at("127.0.0.3", first.port())}),
              "cannot post to example.test:" + std::to_string(first.port()) + ": no connection within 2 s");
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
}

// --- The server gives up while the body is still on its way ---
// Writing to the reset connection must come back as an error, not as SIGPIPE ending the process.

TEST(BrokenWhileSending, ResetWithoutAnswerFails) {
    const fault_server server({"--fault", "reset"});
    const auto body = some_bytes(64u << 20);
    const std::string message = failure_of("127.0.0.1", server.port(), body);
    EXPECT_TRUE(message.starts_with(where(server.port()))) << message;
}

// The answer came before the close: it is the result, and the broken send is no failure.
TEST(BrokenWhileSending, AnswerSentBeforeCloseIsTheResult) {
    const struct {
        std::string answer;
        unsigned status;
    } cases[] = {
        {"HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 413},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},  // an open connection, closed after all
    };
    const auto body = some_bytes(64u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        loopback_server server([&c](tcp::socket& s, loopback_server&) {
            asio::streambuf head;
            asio::read_until(s, head, "\r\n\r\n");
            send_text(s, c.answer);
            std::this_thread::sleep_for(100ms);
            s.close();  // with the body unread, the kernel resets the connection
        });
        const auto start = clock_type::now();
        EXPECT_EQ(post("127.0.0.1", server.port(), "/x", body, quick), c.status);
        EXPECT_LT(clock_type::now() - start, 1500ms);
    }
}

// --- The body, taken from its source once connected, piece by piece ---

// A body of `bytes`, given in pieces of at most `piece_size`; each offset asked for is noted.
plinket::body_pieces in_pieces(const std::vector<std::byte>& bytes, std::size_t piece_size, std::vector<std::uint64_t>& asked) {
    return {bytes.size(), [&bytes, piece_size, &asked](std::uint64_t at) {
                asked.push_back(at);
                return std::span<const std::byte>(bytes).subspan(at, std::min<std::uint64_t>(piece_size, bytes.size() - at));
            }};
}

// The source is asked for the body only when a connection stands, once; its pieces are asked for
// in order, each where the last one ended, and arrive as one body.
TEST(BodySource, IsOpenedOnceConnectedAndSentPieceByPiece) {
    const auto bytes = some_bytes((3u << 20) + 5);
    int opened = 0;
    std::vector<std::uint64_t> asked;
    const plinket::body_source source = [&] {
        ++opened;
        return in_pieces(bytes, 100'000, asked);
    };

    const unsigned short port = test::refused_port();
    try {
        post("127.0.0.1", port, "/x", source, quick);
        ADD_FAILURE() << "no failure with nothing listening";
    } catch (const plinket::failure& f) {
        EXPECT_EQ(std::string(f.what()), where(port) + "connection refused");
    }
    EXPECT_EQ(opened, 0);

    loopback_server server([](tcp::socket& s, loopback_server& self) {
        self.received = read_request(s);
        send_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        drain(s);
    });
    EXPECT_EQ(post("127.0.0.1", server.port(), "/x", source, quick), 200u);
    server.join();
    EXPECT_EQ(opened, 1);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t at = 0; at < bytes.size(); at += 100'000) expected.push_back(at);
    EXPECT_EQ(asked, expected);
    ASSERT_TRUE(server.received);
    ASSERT_EQ(server.received->body().size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), as_span(server.received->body()).begin()));
}

// What the source or a piece throws is the failure as it stands, and the request goes no further.
TEST(BodySource, FailureOfTheSourceOrAPieceIsThePostsFailure) {
    const auto bytes = some_bytes(1u << 20);
    struct failing_case {
        const char* what;
        std::function<plinket::body_pieces()> source;
    };
    const std::vector<failing_case> cases = {
        {"the source", []() -> plinket::body_pieces { throw plinket::failure("cannot read the body"); }},
        {"a piece midway",
         [&] {
             return plinket::body_pieces{bytes.size(), [&](std::uint64_t at) {
                                             if (at >= 300'000) throw plinket::failure("cannot read the body");
                                             return std::span<const std::byte>(bytes).subspan(at, 100'000);
                                         }};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t received = 0;  // bytes of the request, until the client closes
        loopback_server server([&received](tcp::socket& s, loopback_server&) {
            std::array<char, 65536> buf;
            boost::system::error_code ec;
            while (!ec) received += s.read_some(asio::buffer(buf), ec);
        });
        try {
            post("127.0.0.1", server.port(), "/x", c.source, quick);
            ADD_FAILURE() << "the failure was lost";
        } catch (const plinket::failure& f) {
            EXPECT_EQ(std::string(f.what()), "cannot read the body");
        }
        server.join();
        EXPECT_LE(received, 300'000u + 200u) << "bytes were sent past the failing piece";
    }
}

}  // namespace
