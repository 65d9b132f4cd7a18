// http_connection's GET: against servers scripted here to answer on purpose, on both uses of a
// connection, and end to end against the document server.
#include "upload/http_connection.h"

#include "upload/address.h"
#include "support.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

// Short waits: every case here ends in well under them.
const plinket::post_timeouts quick{2000ms, 500ms};

// A request as the server read it, and the connection it came on (0 for the first accepted).
struct seen_request {
    std::size_t connection = 0;
    std::string header;
    std::string body;
};

// What the server does after its answer: read the next request on the connection, close it, or
// read and drop until the client closes.
enum class then { next, close, hold };

// Accepts connections on 127.0.0.1 one after another, in a thread, and answers the n-th request
// (counted over all connections) as `script` says; every request is noted.
class scripted_server {
public:
    using script = std::function<then(tcp::socket&, std::size_t n)>;

    explicit scripted_server(script s)
        : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}), port_(acceptor_.local_endpoint().port()) {
        thread_ = std::thread([this, s = std::move(s)] { run(s); });
    }

    ~scripted_server() { join(); }

    // Stops accepting (a connection of our own ends a waiting accept) and waits for the thread,
    // which serves the connection it has until the client closes it.
    void join() {
        if (!thread_.joinable()) return;
        stop_ = true;
        asio::io_context ioc;
        tcp::socket poke(ioc);
        boost::system::error_code ec;
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        thread_.join();
    }

    unsigned short port() const { return port_; }
    std::vector<seen_request> requests;  // read them after join()

private:
    void run(const script& s) {
        for (std::size_t connection = 0; !stop_; ++connection) {
            boost::system::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            if (ec || stop_) return;
            asio::streambuf in;
            seen_request r{connection, {}, {}};
            while (read_request(socket, in, r)) {
                requests.push_back(r);
                const then after = s(socket, requests.size() - 1);
                if (after == then::close) break;
                if (after == then::hold) {
                    char scratch[4096];
                    while (!ec) socket.read_some(asio::buffer(scratch), ec);
                    break;
                }
            }
            socket.close(ec);
        }
    }

    static bool read_request(tcp::socket& s, asio::streambuf& in, seen_request& r) {
        boost::system::error_code ec;
        const std::size_t n = asio::read_until(s, in, "\r\n\r\n", ec);
        if (ec) return false;
        r.header.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + std::ptrdiff_t(n));
        in.consume(n);
        http::request_parser<http::empty_body> head;
        head.put(asio::buffer(r.header), ec);
        const std::size_t length = head.content_length().value_or(0);
        if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()), ec);
        if (ec) return false;
        r.body.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + std::ptrdiff_t(length));
        in.consume(length);
        return true;
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    unsigned short port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void send_text(tcp::socket& s, const std::string& text) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(text), ec);
}

// `text` as the answer, then `after`.
scripted_server::script answering(std::string text, then after = then::next) {
    return [text = std::move(text), after](tcp::socket& s, std::size_t) {
        send_text(s, text);
        return after;
    };
}

std::string some_bytes(std::size_t n) {
    // Every byte value, NUL among them, in an order with no short period.
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x >> 24);
    }
    return out;
}

// One connection of the given use to 127.0.0.1:`port`, its requests each run on the loop to their end.
struct client {
    plinket::post_timeouts timeouts;
    asio::io_context ioc{1};
    plinket::server_addresses server;
    plinket::http_connection connection;

    client(unsigned short port, plinket::connection_use use, plinket::post_timeouts t = quick)
        : timeouts(t), server(ioc, "127.0.0.1", port, timeouts), connection(ioc, server, timeouts, use) {}

    plinket::post_outcome get(const std::string& target, std::uint64_t limit) {
        return run([&](plinket::http_connection::done_handler done) { connection.get(target, limit, std::move(done)); });
    }

    plinket::post_outcome post(const std::string& target, const std::string& body) {
        const auto bytes = std::as_bytes(std::span(body.data(), body.size()));
        return run([&](plinket::http_connection::done_handler done) {
            connection.post(
                target,
                [bytes] { return plinket::body_pieces{bytes.size(), [bytes](std::uint64_t at) { return bytes.subspan(at); }}; },
                std::move(done));
        });
    }

private:
    plinket::post_outcome run(const std::function<void(plinket::http_connection::done_handler)>& start) {
        plinket::post_outcome outcome;
        ioc.restart();
        start([&](plinket::post_outcome o) {
            outcome = std::move(o);
            ioc.stop();
        });
        ioc.run();
        return outcome;
    }
};

const plinket::connection_use both_uses[] = {plinket::connection_use::one_request, plinket::connection_use::keep_alive};

const char* name_of(plinket::connection_use use) {
    return use == plinket::connection_use::keep_alive ? "keep_alive" : "one_request";
}

std::string where(unsigned short port) { return "cannot get the server's copy from 127.0.0.1:" + std::to_string(port) + ": "; }

// --- The request ---

TEST(GetRequest, IsAGetWithTheHostFieldAlone) {
    for (const auto use : both_uses) {
        SCOPED_TRACE(name_of(use));
        scripted_server server(answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        const std::string target = plinket::document_target("aa:bb:cc:dd:ee:ff", "lan");
        EXPECT_EQ(client(server.port(), use).get(target, 100).status, 200u);
        server.join();
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0].header, "GET /api/v1/device/aa:bb:cc:dd:ee:ff/document/lan HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 std::to_string(server.port()) + "\r\n\r\n");
        EXPECT_EQ(server.requests[0].body, "");
    }
}

// --- The answer's body ---

struct body_case {
    const char* name;
    scripted_server::script script;
    std::uint64_t limit;
    std::optional<unsigned> status;  // none: no answer, and `error` says why
    std::string body;
    bool cut = false;
    std::string error{};  // after "cannot get the server's copy from host:port: "
    friend void PrintTo(const body_case& c, std::ostream* os) { *os << c.name; }
};

const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string binary = std::string("a\0b\xff\x01\r\n\0", 8);

// A 200 with a chunked body that never ends, its chunks each `chunk`; sent until the client goes away.
scripted_server::script endless(const std::string& chunk) {
    return [chunk](tcp::socket& s, std::size_t) {
        send_text(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::ostringstream size;
        size << std::hex << chunk.size();
        const std::string framed = size.str() + "\r\n" + chunk + "\r\n";
        boost::system::error_code ec;
        while (!ec) asio::write(s, asio::buffer(framed), ec);
        return then::close;
    };
}

// A 200 with a Content-Length body of `body`, sent in `pieces` pieces `gap` apart: over 1 s in all,
// so that it outlasts what a dropped body would be given.
scripted_server::script slowly(const std::string& body, std::size_t pieces, std::chrono::milliseconds gap) {
    return [body, pieces, gap](tcp::socket& s, std::size_t) {
        send_text(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        const std::size_t each = body.size() / pieces + 1;
        for (std::size_t at = 0; at < body.size(); at += each) {
            std::this_thread::sleep_for(gap);
            send_text(s, body.substr(at, each));
        }
        return then::next;
    };
}

const std::string endless_chunk = some_bytes(65536);
const std::string large = some_bytes((3u << 20) + 7);  // past the 1 MiB a dropped body is read to

std::string repeated(const std::string& piece, std::size_t size) {
    std::string out;
    while (out.size() < size) out += piece;
    return out.substr(0, size);
}

class GetBody : public testing::TestWithParam<body_case> {};

TEST_P(GetBody, IsKeptAsTheAnswerFramesIt) {
    const body_case& c = GetParam();
    for (const auto use : both_uses) {
        SCOPED_TRACE(name_of(use));
        scripted_server server(c.script);
        client cl(server.port(), use);
        const auto start = clock_type::now();
        const plinket::post_outcome o = cl.get("/x", c.limit);
        EXPECT_LT(clock_type::now() - start, 5s);
        EXPECT_EQ(o.status, c.status) << o.error;
        EXPECT_EQ(o.error, c.error.empty() ? "" : where(server.port()) + c.error);
        EXPECT_EQ(o.body.size(), c.body.size());
        EXPECT_TRUE(o.body == c.body) << "the body differs";
        EXPECT_EQ(o.body_cut, c.cut);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetBody,
    testing::Values(
        body_case{"content_length_binary",
                  answering("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + binary), 100, 200, binary},
        body_case{"chunked",
                  answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\0\r\n5;x=y\r\ncdef\n\r\n0\r\n\r\n"s),
                  100, 200, std::string("ab\0cdef\n", 8)},
        body_case{"close_delimited", answering("HTTP/1.1 200 OK\r\n\r\n" + binary, then::close), 100, 200, binary},
        body_case{"http10_close_delimited", answering("HTTP/1.0 200 OK\r\n\r\n" + alphabet, then::close), 100, 200, alphabet},
        body_case{"bare_lf_header", answering("HTTP/1.1 200 OK\nContent-Length: 2\n\nok"), 100, 200, "ok"},
        // The status line as curl reads it; the fields after it frame the body all the same.
        body_case{"no_reason_no_space", answering("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"), 100, 200, "ok"},
        body_case{"tab_after_version", answering("HTTP/1.1\t200\tOK\nTransfer-Encoding: chunked\n\n2\r\nok\r\n0\r\n\r\n"),
                  100, 200, "ok"},
        body_case{"reason_of_any_bytes", answering("HTTP/1.1 200 \x01\xff\r\nContent-Length: 2\r\n\r\nok"), 100, 200, "ok"},
        body_case{"empty_404", answering("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 100, 404, ""},
        body_case{"error_status_with_body",
                  answering("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 5\r\n\r\nbusy\n"), 100,
                  503, "busy\n"},
        body_case{"interim_answers_first",
                  answering("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                  100, 200, "ok"},
        body_case{"exactly_the_limit", answering("HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + alphabet), 26, 200,
                  alphabet},
        body_case{"longer_than_the_limit", answering("HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + alphabet), 10, 200,
                  alphabet.substr(0, 10), true},
        body_case{"longer_chunked_than_the_limit",
                  answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + alphabet + "\r\n0\r\n\r\n"), 25,
                  200, alphabet.substr(0, 25), true},
        body_case{"endless", endless(endless_chunk), 300'001, 200, repeated(endless_chunk, 300'001), true},
        body_case{"large_and_slow", slowly(large, 30, 50ms), 8u << 20, 200, large},
        body_case{"stalled_body",
                  answering("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", then::hold), 100, std::nullopt, "",
                  false, "the answer's body made no progress within 500 ms"},
        body_case{"cut_short_by_a_close",
                  answering("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", then::close), 100, std::nullopt, "",
                  false, "the server closed the connection before the whole body of the answer"},
        body_case{"length_unclear",
                  answering("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello"), 100, std::nullopt,
                  "", false, "the answer's header does not tell where its body ends"},
        body_case{"switching_protocols", answering("HTTP/1.1 101 Switching Protocols\r\n\r\n"), 100, std::nullopt, "",
                  false, "the answer is 101 Switching Protocols, which the request did not ask for"}),
    [](const testing::TestParamInfo<body_case>& info) { return std::string(info.param.name); });

// A stalled body fails at the idle bound, not sooner and not much later.
TEST(GetBody, StalledBodyFailsAtTheIdleBound) {
    scripted_server server(answering("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", then::hold));
    client cl(server.port(), plinket::connection_use::keep_alive, {2000ms, 300ms});
    const auto start = clock_type::now();
    EXPECT_EQ(cl.get("/x", 100).error, where(server.port()) + "the answer's body made no progress within 300 ms");
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
}

// --- One connection, several requests ---

// After a first exchange, a second request on the same connection object: the same connection
// when the first answer left it open, a new one otherwise.
TEST(GetOnKeptConnection, IsReusedWhereTheAnswerLeavesItOpen) {
    struct sequence_case {
        const char* name;
        plinket::connection_use use;
        std::string first_answer;
        then after_first;
        std::uint64_t limit;
        bool second_is_post;
        std::size_t second_connection;  // the server's count of the connection the second came on
    };
    using enum plinket::connection_use;
    const std::string with_length = "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + alphabet;
    const std::vector<sequence_case> cases = {
        {"get then post", keep_alive, with_length, then::next, 100, true, 0},
        {"get then get", keep_alive, with_length, then::next, 100, false, 0},
        {"chunked get then post", keep_alive,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + alphabet + "\r\n0\r\n\r\n", then::next, 100, true, 0},
        {"close-delimited get", keep_alive, "HTTP/1.1 200 OK\r\n\r\n" + alphabet, then::close, 100, true, 1},
        {"get cut at its limit", keep_alive, with_length, then::next, 10, true, 1},
        {"get answered with Connection: close", keep_alive,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 26\r\n\r\n" + alphabet, then::next, 100, true, 1},
        {"get on a connection for one request", one_request, with_length, then::next, 100, true, 1},
        {"get answered with no reason and bare LFs", keep_alive, "HTTP/1.1 200\nContent-Length: 26\n\n" + alphabet,
         then::next, 100, true, 0},
        {"get answered by HTTP/1.0 kept alive", keep_alive,
         "HTTP/1.0 200\tOK\nConnection: keep-alive\nContent-Length: 26\n\n" + alphabet, then::next, 100, false, 0},
        {"get answered by HTTP/1.0", keep_alive, "HTTP/1.0 200 OK\r\nContent-Length: 26\r\n\r\n" + alphabet, then::next,
         100, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server([&c](tcp::socket& s, std::size_t n) {
            if (n == 0) return answering(c.first_answer, c.after_first)(s, n);
            return answering("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nnext")(s, n);
        });
        {
            client cl(server.port(), c.use);
            const plinket::post_outcome first = cl.get("/first", c.limit);
            EXPECT_EQ(first.status, 200u) << first.error;
            EXPECT_EQ(first.body, alphabet.substr(0, c.limit));
            const plinket::post_outcome second = c.second_is_post ? cl.post("/second", "blob") : cl.get("/second", 100);
            EXPECT_EQ(second.status, 201u) << second.error;
            EXPECT_EQ(second.body, c.second_is_post ? "" : "next");
        }  // closed: the server reads no further
        server.join();
        ASSERT_EQ(server.requests.size(), 2u);
        EXPECT_EQ(server.requests[0].connection, 0u);
        EXPECT_EQ(server.requests[1].connection, c.second_connection);
        EXPECT_TRUE(server.requests[1].header.starts_with(c.second_is_post ? "POST /second " : "GET /second "))
            << server.requests[1].header;
        EXPECT_EQ(server.requests[1].body, c.second_is_post ? "blob" : "");
    }
}

// A kept connection that the server closed unanswered fails the next GET as any request: with no
// byte of an answer on a connection that had carried one, so that the caller may send it again.
TEST(GetOnKeptConnection, ServerClosingAKeptConnectionUnansweredIsSaidSo) {
    scripted_server server([](tcp::socket& s, std::size_t n) {
        if (n == 0) return answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")(s, n);
        return then::close;
    });
    client cl(server.port(), plinket::connection_use::keep_alive);
    EXPECT_EQ(cl.get("/first", 100).body, "ok");
    const plinket::post_outcome second = cl.get("/second", 100);
    EXPECT_FALSE(second.status);
    EXPECT_TRUE(second.on_reused_connection) << second.error;
    EXPECT_EQ(second.error, where(server.port()) + "the server closed the connection before a complete answer");
}

// A GET that reaches no server says so as a GET, not as a post.
TEST(GetReachesNoServer, SaysItCannotGetTheServersCopy) {
    const unsigned short port = test::refused_port();
    for (const auto use : both_uses) {
        SCOPED_TRACE(name_of(use));
        const plinket::post_outcome o = client(port, use).get("/x", 100);
        EXPECT_FALSE(o.status);
        EXPECT_EQ(o.error, where(port) + "connection refused");
    }
}

// --- Against the document server ---

const std::string document = plinket::document_target("aabbccddeeff", "lan");

// A well-formed blob of about `size` bytes, varied text under "lan".
std::string blob_of(std::size_t size) {
    std::string text;
    for (const char b : some_bytes(size)) text += static_cast<char>('a' + static_cast<unsigned char>(b) % 26);
    return test::blob_for("{\"pad\": \"" + text + "\"}", "lan", "Device.X");
}

TEST(GetFromDocserver, ServesBackExactlyThePostedBlob) {
    test::scratch_dir dir;
    test::docserver server({"--store", (dir / "store").string()}, dir.path);
    for (const auto use : both_uses) {
        SCOPED_TRACE(name_of(use));
        client cl(server.port, use);
        const plinket::post_outcome never = cl.get(plinket::document_target("never", "stored"), 1000);
        EXPECT_EQ(never.status, 404u);
        EXPECT_EQ(never.body, "no document stored for device=never type=stored\n");
        for (const std::size_t size : {10u, 3u << 20}) {
            SCOPED_TRACE(size);
            const std::string blob = blob_of(size);
            EXPECT_EQ(cl.post(document, blob).status, 200u);
            const plinket::post_outcome got = cl.get(document, 8u << 20);
            EXPECT_EQ(got.status, 200u) << got.error;
            EXPECT_FALSE(got.body_cut);
            ASSERT_EQ(got.body.size(), blob.size());
            EXPECT_TRUE(got.body == blob) << "the blob differs";
        }
    }
}

// --get-answer N: every GET of a document gets N and "answer N", whatever is stored and however many
// POSTs --answer-count has counted; POSTs are served and stored as ever.
TEST(GetFromDocserver, GetAnswerForcesTheStatusOfEveryGet) {
    struct case_t {
        std::vector<std::string> args;
        unsigned status;
        std::vector<unsigned> posts;  // the statuses of two POSTs in a row
        std::string allow;            // the Allow field, "" for none
    };
    const std::vector<case_t> cases = {
        {{"--get-answer", "405"}, 405, {200, 200}, "POST"},
        {{"--get-answer", "501"}, 501, {200, 200}, ""},
        {{"--get-answer", "200", "--answer", "503", "--answer-count", "1"}, 200, {503, 200}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        test::scratch_dir dir;
        std::vector<std::string> args = {"--store", (dir / "store").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::docserver server(args, dir.path);
        client cl(server.port, plinket::connection_use::keep_alive);
        const std::string blob = blob_of(100);
        const std::string expected_body = "answer " + std::to_string(c.status) + "\n";
        auto check_get = [&] {
            const plinket::post_outcome got = cl.get(document, 1000);
            EXPECT_EQ(got.status, c.status) << got.error;
            EXPECT_EQ(got.body, expected_body);
        };
        check_get();
        for (const unsigned status : c.posts) EXPECT_EQ(cl.post(document, blob).status, status);
        check_get();
        EXPECT_TRUE(test::read_file(dir / "store" / "lan@aabbccddeeff.msgpack") == blob) << "the blob was not stored";
        const auto raw = test::talk(server.port, "GET " + document + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string head = raw.data.substr(0, raw.data.find("\r\n\r\n") + 2);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << head;
        if (c.allow.empty())
            EXPECT_EQ(head.find("Allow"), std::string::npos) << head;
        else
            EXPECT_NE(head.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos) << head;
        // Only document paths are forced.
        EXPECT_EQ(cl.get("/elsewhere", 1000).status, 404u);
    }
}

}  // namespace
