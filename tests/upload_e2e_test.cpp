// The plinket binary against the plinket-docserver binary on 127.0.0.1:9007, the port plinket
// always posts to. The tests need that port to themselves: scripts/test runs them in a network
// namespace of their own.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/create_subdoc.h"
#include "app/write_to_db.h"
#include "common/failure.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr unsigned short server_port = 9007;
const std::string success_line = "Request successful\n";

// The blob plinket must build: the bytes of the blob are checked in depth elsewhere; here they
// must arrive unchanged.
using test::blob_for;

std::string_view text_of(const msgpack::object& o) { return {o.via.str.ptr, o.via.str.size}; }

// The blob read by msgpack-cxx: {"parameters": [{"name": tr181, "value": <one document keyed by
// type>, "dataType": 12}]} and nothing after it.
void expect_decodes(const std::string& blob, std::string_view tr181, std::string_view type) {
    const msgpack::object_handle sub = test::expect_inner_document(blob, tr181);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(sub.get().type, msgpack::type::MAP);
    ASSERT_EQ(sub.get().via.map.size, 1u);
    ASSERT_EQ(sub.get().via.map.ptr[0].key.type, msgpack::type::STR);
    EXPECT_EQ(text_of(sub.get().via.map.ptr[0].key), type);
}

// Equal bytes; small ones are shown as hex when they differ, large ones by size and first difference.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    if (got.size() + want.size() <= 2048)
        return testing::AssertionFailure() << "got  " << test::hex(got) << "\nwant " << test::hex(want);
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << (diff.first - got.begin());
}

using test::entries;

std::string doc_path(const std::string& device, const std::string& type) {
    return "/api/v1/device/" + device + "/document/" + type;
}

test::http_reply get(const std::string& target) { return test::call(server_port, "GET", target); }

// A run that built its blob and got no HTTP answer.
void expect_no_answer(const test::run_result& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("plinket: ")) << r.err;
    EXPECT_NE(r.err.find("localhost:9007"), std::string::npos) << r.err;
}

const std::string example_json = "{\"a\": 1, \"b\": [true, null]}\n";
const std::string example_blob = test::unhex(
    "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58 a5 76 61 6c 75 "
    "65 ae 81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 a8 64 61 74 61 54 79 70 65 0c");

class Upload : public testing::Test {
protected:
    void SetUp() override {
        if (test::port_9007_taken()) FAIL() << "port 9007 is taken: run the tests in their own network namespace (scripts/test does)";
        fs::create_directory(work);
    }

    // A docserver on plinket's port, storing into this test's scratch directory.
    std::unique_ptr<test::docserver> serve(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:9007", "--store", (dir / "store").string()};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<test::docserver>(args, dir.path);
    }

    test::scratch_dir dir;
    const fs::path work = dir / "work";  // plinket's current directory
};

TEST_F(Upload, Status200PrintsSuccessStoresTheBlobAndRemovesTheWorkFile) {
    struct case_t {
        std::string json, type, tr181, mac;
    };
    const std::vector<case_t> cases = {
        {example_json, "lan", "Device.X", "aabbccddeeff"},
        {R"({"ssid": "home", "channels": [1, 6, 11], "power": -3.5, "nested": {"x": {}, "y": []}})", "wifi",
         "Device.WiFi.Radio.1.", "001122334455"},
        // long enough for 16-bit length headers inside and outside
        {"{\"text\": \"" + std::string(300, 'x') + "\"}", "long", "Device.Long", "0a0b0c0d0e0f"},
    };
    auto server = serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        test::write_file(work / "in.json", c.json);
        const auto r = test::run_plinket({"in.json", c.type, c.tr181, c.mac}, work);
        EXPECT_EQ(r.out, success_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(entries(work), std::vector<std::string>{"in.json"}) << "the work file must be gone";

        const auto stored = get(doc_path(c.mac, c.type));
        EXPECT_EQ(stored.status, 200u);
        const std::string want = blob_for(c.json, c.type, c.tr181);
        EXPECT_TRUE(same_bytes(stored.body, want));
        expect_decodes(stored.body, c.tr181, c.type);
    }
    EXPECT_TRUE(same_bytes(get(doc_path("aabbccddeeff", "lan")).body, example_blob));
}

TEST_F(Upload, OtherStatusCodesArePrintedAndTheWorkFileRemoved) {
    struct case_t {
        unsigned status;
        std::string line;
    };
    const std::vector<case_t> cases = {
        {201, "Request failed with http response -  201\n"},
        {204, "Request failed with http response -  204\n"},
        {302, "Request failed with http response -  302\n"},
        {404, "Request failed with http response -  404\n"},
        {500, "Request failed with http response -  500\n"},
    };
    test::write_file(work / "lan.json", example_json);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto server = serve({"--answer", std::to_string(c.status)});
        const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
    }
}

struct address_case {
    const char* what;
    std::string mac, type;
    std::string target;     // the request target, percent-encoded by hand
    std::string work_file;  // relative to the run's directory
};

const std::vector<address_case> address_cases = {
    {"MAC with colons", "aa:bb:cc:dd:ee:ff", "lan", "/api/v1/device/aa:bb:cc:dd:ee:ff/document/lan", "lan.msgpack"},
    {"slash and space", "a/b c", "x y", "/api/v1/device/a%2Fb%20c/document/x%20y", "x y.msgpack"},
    {"empty type", "aabbccddeeff", "", "/api/v1/device/aabbccddeeff/document/", ".msgpack"},
    {"empty MAC", "", "lan", "/api/v1/device//document/lan", "lan.msgpack"},
    {"non-ASCII", "\xc3\xa4\xe2\x82\xac:01", "\xc3\xa9", "/api/v1/device/%C3%A4%E2%82%AC:01/document/%C3%A9",
     "\xc3\xa9.msgpack"},
    {"kept and escaped punctuation", "-._~!$&'()*+,;=:@", "%?#\"<>\\^`{|}",
     "/api/v1/device/-._~!$&'()*+,;=:@/document/%25%3F%23%22%3C%3E%5C%5E%60%7B%7C%7D",
     "%?#\"<>\\^`{|}.msgpack"},
};

// Makes the directory the case's work file needs.
void prepare_work_dir(const fs::path& work, const address_case& c) {
    fs::create_directories((work / c.work_file).parent_path());
}

TEST_F(Upload, DocumentAddressIsPercentEncodedPerSegment) {
    auto server = serve();
    for (std::size_t i = 0; i < address_cases.size(); ++i) {
        const auto& c = address_cases[i];
        SCOPED_TRACE(c.what);
        prepare_work_dir(work, c);
        const std::string json = "{\"case\": " + std::to_string(i) + "}";
        test::write_file(work / "in.json", json);
        const auto r = test::run_plinket({"in.json", c.type, "Device.X", c.mac}, work);
        EXPECT_EQ(r.out, success_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / c.work_file))) << "the work file must be gone";

        const auto stored = get(c.target);
        EXPECT_EQ(stored.status, 200u) << "nothing stored at " << c.target;
        EXPECT_TRUE(same_bytes(stored.body, blob_for(json, c.type, "Device.X")));
    }
}

// Accepts one connection on 127.0.0.1:9007, reads one request whole, answers 200 and returns the
// request's bytes. Gives up after `limit`.
std::string capture_one_request(int listener, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count()));
    };
    pollfd lp{listener, POLLIN, 0};
    if (poll(&lp, 1, left()) != 1) return "";
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return "";
    std::string data;
    std::size_t need = std::string::npos;  // request size, once the header is in
    while (data.size() < need) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left()) != 1) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        const auto head_end = data.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
            std::string head = data.substr(0, head_end + 2);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
            const auto at = head.find("\r\ncontent-length:");
            need = head_end + 4 + (at == std::string::npos ? 0 : std::stoull(head.substr(at + 17)));
        }
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
    return data;
}

// The request exactly as it comes off the wire: only a raw listener sees the target before any
// percent-decoding.
TEST_F(Upload, RequestCarriesTheEncodedTargetTheContentTypeAndTheBlob) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "bind 127.0.0.1:9007";
    ASSERT_EQ(listen(listener, 4), 0);

    for (std::size_t i = 0; i < address_cases.size(); ++i) {
        const auto& c = address_cases[i];
        SCOPED_TRACE(c.what);
        prepare_work_dir(work, c);
        const std::string json = "[" + std::to_string(i) + ", \"" + std::string(i * 100, 'p') + "\"]";
        test::write_file(work / "in.json", json);
        auto captured = std::async(std::launch::async, capture_one_request, listener, 20s);
        const auto r = test::run_plinket({"in.json", c.type, "Device.X", c.mac}, work);
        const std::string request = captured.get();
        EXPECT_EQ(r.out, success_line);
        EXPECT_EQ(r.status, 0);

        const auto head_end = request.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << "no complete request: " << request.substr(0, 300);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < head_end + 2;) {
            const auto eol = request.find("\r\n", at);
            lines.push_back(request.substr(at, eol - at));
            at = eol + 2;
        }
        EXPECT_EQ(lines.front(), "POST " + c.target + " HTTP/1.1");
        std::vector<std::string> content_types, lengths;
        bool host = false;
        for (std::size_t k = 1; k < lines.size(); ++k) {
            std::string name = lines[k].substr(0, lines[k].find(':'));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (name == "content-type") content_types.push_back(lines[k]);
            if (name == "content-length") lengths.push_back(lines[k]);
            if (name == "host") host = true;
        }
        EXPECT_EQ(content_types, std::vector<std::string>{"Content-type: application/msgpack"});
        EXPECT_TRUE(host) << "no Host header";
        const std::string body = request.substr(head_end + 4);
        const std::string want = blob_for(json, c.type, "Device.X");
        ASSERT_EQ(lengths.size(), 1u);
        EXPECT_EQ(std::stoull(lengths[0].substr(lengths[0].find(':') + 1)), want.size());
        EXPECT_TRUE(same_bytes(body, want));
    }
    close(listener);
}

TEST_F(Upload, TwentyMebibyteSubdocumentIsDeliveredWhole) {
    std::string json = "{\"records\": [";
    for (int i = 0; json.size() < (20u << 20); ++i) {
        if (i > 0) json += ", ";
        json += "{\"id\": " + std::to_string(i) + ", \"name\": \"record-" + std::to_string(i) +
                "\", \"values\": [" + std::to_string(-i) + ", 1.5e3, true, null], \"note\": \"\\u00e9\\n\"}";
    }
    json += "]}";
    test::write_file(work / "big.json", json);
    auto server = serve();
    const auto r = test::run_plinket({"big.json", "big", "Device.Big", "aabbccddeeff"}, work, 120s);
    EXPECT_EQ(r.out, success_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(work), std::vector<std::string>{"big.json"}) << "the work file must be gone";
    const auto stored = get(doc_path("aabbccddeeff", "big"));
    EXPECT_EQ(stored.status, 200u);
    EXPECT_TRUE(same_bytes(stored.body, blob_for(json, "big", "Device.Big")));
    expect_decodes(stored.body, "Device.Big", "big");
}

TEST_F(Upload, NoHttpAnswerFailsAndLeavesTheWorkFileWithTheBlob) {
    struct case_t {
        const char* fault;  // nullptr: no server at all, so the connection is refused
        std::string json;
    };
    const std::vector<case_t> cases = {
        {nullptr, example_json},
        {"close", example_json},
        {"garbage", example_json},
        {"status-then-close", example_json},
        // far more than the socket buffers hold, so the reset lands while the body is being sent
        {"reset", "{\"pad\": \"" + std::string(16 << 20, 'r') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "refused");
        std::unique_ptr<test::docserver> server;
        if (c.fault) server = serve({"--fault", c.fault});
        test::write_file(work / "lan.json", c.json);
        const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work);
        expect_no_answer(r);
        EXPECT_EQ(entries(work), (std::vector<std::string>{"lan.json", "lan.msgpack"}));
        if (fs::exists(work / "lan.msgpack")) {
            EXPECT_TRUE(same_bytes(test::read_file(work / "lan.msgpack"), blob_for(c.json, "lan", "Device.X")));
        }
        fs::remove(work / "lan.msgpack");
    }
}

// The upload as plinket runs it, with the library's waits set short (the built-in ones are 10 s
// and 60 s): the result line goes to `out`, a failure comes back as its message.
struct short_run {
    std::string out;
    std::string failure;
};

short_run upload_with(const fs::path& work, const plinket::post_timeouts& timeouts) {
    const plinket::run_values run{(work / "lan.json").string(), "lan", "Device.X", "aabbccddeeff",
                                  (work / "lan.msgpack").string()};
    plinket::work_file file = plinket::create_subdoc(run);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    short_run r;
    try {
        plinket::writeToDB(run, file, "localhost", timeouts, out.get());
    } catch (const plinket::failure& f) {
        r.failure = f.what();
    }
    std::rewind(out.get());
    for (int c; (c = std::fgetc(out.get())) != EOF;) r.out += static_cast<char>(c);
    return r;
}

// Whatever the output stream still holds stays in front of the result line.
TEST_F(Upload, ResultLineFollowsWhatTheStreamAlreadyHeld) {
    auto server = serve();
    test::write_file(work / "lan.json", example_json);
    const plinket::run_values run{(work / "lan.json").string(), "lan", "Device.X", "aabbccddeeff",
                                  (work / "lan.msgpack").string()};
    plinket::work_file file = plinket::create_subdoc(run);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    ASSERT_GE(std::fputs("held before\n", out.get()), 0);  // still in the stream's buffer
    plinket::writeToDB(run, file, "localhost", {2000ms, 2000ms}, out.get());
    std::rewind(out.get());
    std::string text;
    for (int c; (c = std::fgetc(out.get())) != EOF;) text += static_cast<char>(c);
    EXPECT_EQ(text, "held before\nRequest successful\n");
}

// A server that never answers fails the run at the idle bound; one whose answer header trickles in
// a byte at a time fails at the answer header's bound, however steadily the bytes come. The bounds
// are set short here (built in, 10 s and 60 s); the work file stays.
TEST_F(Upload, AnswerThatNeverComesFailsAtItsBound) {
    struct case_t {
        std::vector<std::string> server_args;
        plinket::post_timeouts timeouts;
        std::string failure;
        std::chrono::milliseconds bound, before;
    };
    const std::vector<case_t> cases = {
        {{"--fault", "stall"}, {2000ms, 500ms}, "cannot post to localhost:9007: no answer within 500 ms", 500ms, 2000ms},
        {{"--fault", "trickle", "--delay-ms", "50"}, {.connect = 2000ms, .idle = 2000ms, .answer_header = 500ms},
         "cannot post to localhost:9007: no complete answer header within 500 ms", 500ms, 1500ms},
    };
    test::write_file(work / "lan.json", example_json);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_args[1]);
        auto server = serve(c.server_args);
        const auto t0 = clock_type::now();
        const auto r = upload_with(work, c.timeouts);
        const auto took = clock_type::now() - t0;
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.out, "");
        EXPECT_GE(took, c.bound);
        EXPECT_LT(took, c.before);
        EXPECT_TRUE(same_bytes(test::read_file(work / "lan.msgpack"), example_blob));
    }
}

// Idle means no byte moved: a server that takes the blob slowly but steadily (here 1.5 MiB at
// 1 MiB/s, three times the idle timeout) gets it whole.
TEST_F(Upload, SlowButSteadyServerGetsTheBlob) {
    auto server = serve({"--fault", "slow-read", "--rate", "1048576"});
    const std::string json = "{\"pad\": \"" + std::string(1536u << 10, 's') + "\"}";
    test::write_file(work / "lan.json", json);
    const auto t0 = clock_type::now();
    const auto r = upload_with(work, {2000ms, 500ms});
    EXPECT_GE(clock_type::now() - t0, 1200ms) << "the server should have taken its time";
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, success_line);
    EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
    EXPECT_TRUE(same_bytes(get(doc_path("aabbccddeeff", "lan")).body, blob_for(json, "lan", "Device.X")));
}

// A server that answers as soon as it has the header and then neither reads nor closes: the
// answer is the result, at once, although most of the blob was never sent.
TEST_F(Upload, AnswerBeforeTheBodyIsReadIsTheResult) {
    auto server = serve({"--fault", "early-answer"});
    test::write_file(work / "lan.json", "{\"pad\": \"" + std::string(32u << 20, 'e') + "\"}");
    const auto t0 = clock_type::now();
    const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work, 30s);
    EXPECT_LT(clock_type::now() - t0, 10s);
    EXPECT_EQ(r.out, "Request failed with http response -  413\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
}

// A streaming server answers 200 right after the request's header and reads the body afterwards:
// the blob still arrives whole, then the 200 is reported.
TEST_F(Upload, EarlySuccessAnswerStillGetsTheWholeBlob) {
    const std::string json = "{\"pad\": \"" + std::string(16u << 20, 'e') + "\"}";
    test::write_file(work / "lan.json", json);
    // plinket's socket buffer fills while the server waits before it reads the body.
    auto server = serve({"--fault", "early-answer-then-read", "--answer", "200", "--delay-ms", "200"});
    const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work, 30s);
    EXPECT_EQ(r.out, success_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
    const std::string want = blob_for(json, "lan", "Device.X");
    EXPECT_NE(server->wait_for("bytes=" + std::to_string(want.size()) + " status=200"), "") << server->output;
    // Every request meets the fault, a GET too: the stored blob is read from the store.
    EXPECT_TRUE(same_bytes(test::read_file(dir / "store" / "lan@aabbccddeeff.msgpack"), want));
}

// Answers are read as curl reads them: what curl takes for a status is the result, whatever the
// header's body-framing fields say; an unasked-for 101, or what is not HTTP, is no answer.
TEST_F(Upload, AnswersAreReadAsCurlReadsThem) {
    struct case_t {
        const char* what;
        std::string answer;
        std::string out, err;  // a failure when `out` is empty
    };
    const std::string failure = "plinket: cannot post to localhost:9007: ";
    const std::vector<case_t> cases = {
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", success_line, ""},
        {"bare LF", "HTTP/1.1 200 OK\n\n", success_line, ""},
        {"chunked and a length", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "Request failed with http response -  201\n", ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", success_line, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", success_line, ""},
        {"101 unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "",
         failure + "the answer is 101 Switching Protocols, which the request did not ask for\n"},
        {"TLS", std::string("\x15\x03\x01\x00\x02\x02\x50", 7), "",
         failure + "the answer is not HTTP: it begins \"\\x15\\x03\\x01\\x00\\x02\\x02P\"\n"},
    };
    test::write_file(work / "lan.json", example_json);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir / "answer", c.answer);
        auto server = serve({"--answer-file", (dir / "answer").string()});
        const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work);
        EXPECT_NE(server->wait_for("answer=file"), "") << "the server never had the request: " << server->output;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.out.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(same_bytes(test::read_file(work / "lan.msgpack"), example_blob)) << "the work file must stay";
            fs::remove(work / "lan.msgpack");
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
        }
    }
}

// plinket run in a mount namespace of its own, where /etc/hosts and /etc/resolv.conf are the given
// texts: a host name with other addresses, and other name servers, for this run alone.
test::run_result plinket_with_names(const fs::path& work, const std::string& hosts, const std::string& resolv_conf,
                                    std::chrono::seconds limit) {
    test::write_file(work / "../hosts", hosts);
    test::write_file(work / "../resolv.conf", resolv_conf);
    const std::string script = "mount --bind ../hosts /etc/hosts && mount --bind ../resolv.conf /etc/resolv.conf && "
                               "exec \"$0\" lan.json lan Device.X aabbccddeeff";
    return test::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, PLINKET_BIN},
                     work, limit);
}

// The host's first address drops connection attempts (its listener's accept queue is full); the
// second one, tried alongside a moment later, takes the blob. localhost's are ::1 and then
// 127.0.0.1.
TEST_F(Upload, EveryAddressOfTheHostIsTried) {
    auto server = serve();
    const int full = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(server_port);
    a.sin6_addr = in6addr_loopback;
    const int on = 1;  // earlier tests' connections may linger on the port
    setsockopt(full, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (full < 0 || bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        close(full);
        GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(error);
    }
    ASSERT_EQ(listen(full, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        queued.push_back(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        (void)connect(queued.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress, or dropped
    }
    test::write_file(work / "lan.json", example_json);
    const auto t0 = clock_type::now();
    const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work, 30s);
    EXPECT_LT(clock_type::now() - t0, 3s);
    EXPECT_EQ(r.out, success_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
    EXPECT_NE(server->wait_for("POST device=aabbccddeeff type=lan bytes=59 status=200", 2s), "") << server->output;
    for (int q : queued) close(q);
    close(full);
}

// localhost is ::1 and 127.0.0.1 whatever /etc/hosts says: a server on 127.0.0.1 gets the blob when
// the hosts file names only ::1, or another address, for it.
TEST_F(Upload, LocalhostIsLoopbackWhateverTheHostsFileSays) {
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    auto server = serve();
    test::write_file(work / "lan.json", example_json);
    for (const char* hosts : {"::1 localhost\n", "127.0.0.5 localhost\n"}) {
        SCOPED_TRACE(hosts);
        const auto r = plinket_with_names(work, hosts, "nameserver 127.0.0.1\n", 30s);
        EXPECT_EQ(r.out, success_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
    }
    EXPECT_TRUE(same_bytes(get(doc_path("aabbccddeeff", "lan")).body, example_blob));
}

TEST_F(Upload, EndlessAnswerBodyIsNotRead) {
    auto server = serve({"--fault", "endless"});
    test::write_file(work / "lan.json", example_json);
    const auto t0 = clock_type::now();
    // time(1) forks plinket from a small process of its own, so the peak is plinket's alone.
    auto r = test::run({"/usr/bin/time", "-f", "maxrss=%M", PLINKET_BIN, "lan.json", "lan", "Device.X", "aabbccddeeff"},
                       work, 30s);
    EXPECT_LT(clock_type::now() - t0, 5s);
    const std::size_t mark = r.err.rfind("maxrss=");
    ASSERT_NE(mark, std::string::npos) << r.err;
    const long max_rss_kib = std::stol(r.err.substr(mark + 7));
    r.err.erase(mark);
    EXPECT_EQ(r.out, success_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
    EXPECT_LT(max_rss_kib, 64 * 1024) << "plinket's peak memory in KiB";
}

TEST_F(Upload, LateAnswerAndBrokenBodyAfterA200HeaderAreSuccess) {
    struct case_t {
        std::vector<std::string> server_args;
        std::chrono::milliseconds at_least;
        bool stored;  // the server keeps the blob only when it answers normally
    };
    const std::vector<case_t> cases = {
        {{"--fault", "slow", "--delay-ms", "1500"}, 1500ms, true},
        {{"--fault", "ok-then-garbage"}, 0ms, false},
    };
    test::write_file(work / "lan.json", example_json);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_args[1]);
        auto server = serve(c.server_args);
        const auto t0 = clock_type::now();
        const auto r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work);
        EXPECT_GE(clock_type::now() - t0, c.at_least);
        EXPECT_EQ(r.out, success_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(entries(work), std::vector<std::string>{"lan.json"}) << "the work file must be gone";
        if (c.stored) {
            EXPECT_TRUE(same_bytes(get(doc_path("aabbccddeeff", "lan")).body, example_blob));
        }
    }
}

TEST_F(Upload, WorkFileReplacedDuringTheRequestFailsTheRemovalAfterTheResultLine) {
    auto server = serve({"--fault", "slow", "--delay-ms", "1500"});
    test::write_file(work / "lan.json", example_json);
    const std::string other("not plinket's \0\xff file", 21);  // a NUL and a 0xff byte inside
    test::write_file(work / "other", other);

    test::run_result r;
    std::thread run([&] { r = test::run_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work); });
    // The server logs the request when it begins to hold the answer back: the blob has been sent.
    const bool sent = !server->wait_for("fault=slow").empty();
    fs::rename(work / "other", work / "lan.msgpack");
    run.join();
    ASSERT_TRUE(sent) << "the request never reached the server";

    EXPECT_EQ(r.out, success_line);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("plinket: ")) << r.err;
    EXPECT_NE(r.err.find("lan.msgpack"), std::string::npos) << r.err;
    EXPECT_EQ(entries(work), (std::vector<std::string>{"lan.json", "lan.msgpack"}));
    EXPECT_TRUE(same_bytes(test::read_file(work / "lan.msgpack"), other));
    EXPECT_TRUE(same_bytes(get(doc_path("aabbccddeeff", "lan")).body, example_blob));
}

TEST_F(Upload, ConcurrentRunsOfOneTypeInOneDirectoryEachDeliverTheirOwnBlob) {
    constexpr int runs = 200;
    constexpr int at_once = 8;
    struct run_t {
        std::string json_file, json, mac;
        test::run_result result;
    };
    std::vector<run_t> all(runs);
    std::set<std::string> inputs;
    for (int i = 0; i < runs; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        all[i].mac = mac;
        all[i].json_file = "sub-" + std::to_string(i) + ".json";
        all[i].json = "{\"run\": " + std::to_string(i) + ", \"pad\": \"" + std::string(std::size_t(i % 50) * 37, 'a' + i % 26) + "\"}";
        test::write_file(work / all[i].json_file, all[i].json);
        inputs.insert(all[i].json_file);
    }
    auto server = serve();
    std::atomic<int> next{0};
    const auto t0 = clock_type::now();
    std::vector<std::thread> pool;
    pool.reserve(at_once);
    for (int t = 0; t < at_once; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < runs;)
                all[i].result = test::run_plinket({all[i].json_file, "lan", "Device.X", all[i].mac}, work);
        });
    for (auto& t : pool) t.join();
    RecordProperty("seconds_for_all_runs",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - t0).count()));

    // Every run delivers its own blob: a run whose blob another run replaced or removed fails.
    for (const auto& run : all) {
        SCOPED_TRACE(run.json_file);
        const auto& r = run.result;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, success_line);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(get(doc_path(run.mac, "lan")).body, blob_for(run.json, "lan", "Device.X")));
    }
    std::vector<std::string> left;
    for (const auto& name : entries(work))
        if (!inputs.contains(name)) left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{}) << "files left behind";
}

}  // namespace
