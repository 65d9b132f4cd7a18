// The document server, run as the real binary and spoken to over loopback sockets.
#include "support.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The worked example: tr181 "Device.X", type "lan", content {"a":1,"b":[true,null]}.
const std::string example_hex =
    "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58 a5 76 61 6c 75 65 ae "
    "81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 a8 64 61 74 61 54 79 70 65 0c";

// Pieces of an envelope, to build well-formed and broken ones.
const std::string head = "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83";
const std::string name_kv = "a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58";
const std::string value_key = "a5 76 61 6c 75 65";
const std::string inner_hex = "81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0";
// The byte between key and document is a short-string header, 0xa0 plus the length: inner_hex is
// 14 bytes, which gives ae. A change to inner_hex needs a new header byte here.
const std::string value_kv = value_key + " ae " + inner_hex;
const std::string type_kv = "a8 64 61 74 61 54 79 70 65 0c";

std::string blob(const std::string& hex_text) { return test::unhex(hex_text); }

using test::call;
using test::docserver;
using test::parse_reply;
using test::talk;

// Both parts go into the path as given, with no percent-encoding, so that tests can pass encoded
// or even broken escapes. A caller that wants a slash inside a part has to write %2F itself.
std::string doc_path(const std::string& device, const std::string& type) {
    return "/api/v1/device/" + device + "/document/" + type;
}

// Every entry below `dir`, as paths relative to it.
std::vector<std::string> tree(const fs::path& dir) {
    // Directory iteration has no fixed order, hence the sort before callers compare with written
    // lists. Subdirectories are listed too, and a missing `dir` throws, so an empty result also
    // shows that the directory exists.
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Docserver, StoresTheExampleBlobAndServesItBackByteForByte) {
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    const std::string example = blob(example_hex);

    auto posted = call(server.port, "POST", doc_path("aabbccddeeff", "lan"), example);
    EXPECT_EQ(posted.status, 200u);
    EXPECT_EQ(posted.body, "stored\n");
    // The logged size is that of the whole envelope: 14 bytes of opening, 14 for the name, 6 + 1 +
    // 14 for the value with its key and header, and 10 for the type make 59.
    EXPECT_NE(server.wait_for("POST device=aabbccddeeff type=lan bytes=59 status=200", 5s), "");

    auto got = call(server.port, "GET", doc_path("aabbccddeeff", "lan"));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.content_type, "application/msgpack");
    EXPECT_EQ(test::hex(got.body), test::hex(example));

    // A second POST replaces the document.
    const std::string other = blob(head + " a4 6e 61 6d 65 a1 59 " + value_kv + " " + type_kv);
    // The two documents differ in name and length, so the GET below would show leftovers of the
    // longer first one as well as a POST that was ignored.
    EXPECT_EQ(call(server.port, "POST", doc_path("aabbccddeeff", "lan"), other).status, 200u);
    EXPECT_EQ(test::hex(call(server.port, "GET", doc_path("aabbccddeeff", "lan")).body), test::hex(other));
}

TEST(Docserver, AcceptsEveryWellFormedEnvelope) {
    struct case_t {
        const char* what;
        std::string hex;
    };
    const std::vector<case_t> cases = {
        {"the worked example", example_hex},
        {"value as bin", head + " " + name_kv + " " + value_key + " c4 0e " + inner_hex + " " + type_kv},
        {"keys in another order", head + " " + type_kv + " " + value_kv + " " + name_kv},
        {"a scalar inner document", head + " " + name_kv + " " + value_key + " a1 c0 " + type_kv},
        {"name in a str16 header", head + " a4 6e 61 6d 65 da 00 01 58 " + value_kv + " " + type_kv},
    };
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Using the index as the document type gives each case its own address, so a GET can't be
        // answered with what an earlier case stored.
        std::string type = std::to_string(i);
        auto r = call(server.port, "POST", doc_path("dev", type), blob(c.hex));
        EXPECT_EQ(r.status, 200u) << r.body;
        // The bytes must come back in the encoding they were sent in. A server that decoded the
        // envelope and packed it again would shorten the str16 header or turn the bin into a
        // string, and fail here.
        EXPECT_EQ(test::hex(call(server.port, "GET", doc_path("dev", type)).body), test::hex(blob(c.hex)));
    }
}

TEST(Docserver, RejectsMalformedBlobsWith400AndStoresNothing) {
    struct case_t {
        const char* what;
        std::string hex;
    };
    const std::string example = example_hex;
    // Cutting three characters of hex text removes a space and two digits, which is one byte. In
    // the cases with a broken inner document the header is adjusted to match, ad for 13 bytes and
    // af for 15, so the envelope itself stays well-formed and only the check of the inner document
    // can refuse it.
    const std::vector<case_t> cases = {
        {"empty body", ""},
        {"truncated", example.substr(0, example.size() - 3)},
        {"a byte after the envelope", example + " c0"},
        {"not MessagePack at all", "c1 c1 c1"},
        {"top level is an array", "91 " + example},
        {"top map of two entries", "82 aa 70 61 72 61 6d 65 74 65 72 73 91 83 " + name_kv + " " + value_kv + " " +
                                       type_kv + " a1 78 c0"},
        {"key is not parameters", "81 a9 70 61 72 61 6d 65 74 65 72 91 83 " + name_kv + " " + value_kv + " " + type_kv},
        {"parameters is empty", "81 aa 70 61 72 61 6d 65 74 65 72 73 90"},
        {"two parameters", "81 aa 70 61 72 61 6d 65 74 65 72 73 92 83 " + name_kv + " " + value_kv + " " + type_kv +
                               " 83 " + name_kv + " " + value_kv + " " + type_kv},
        {"parameter without dataType", "81 aa 70 61 72 61 6d 65 74 65 72 73 91 82 " + name_kv + " " + value_kv},
        {"parameter with a fourth key", "81 aa 70 61 72 61 6d 65 74 65 72 73 91 84 " + name_kv + " " + value_kv + " " +
                                            type_kv + " a1 78 c0"},
        {"name twice, no value", head + " " + name_kv + " " + name_kv + " " + type_kv},
        {"dataType 13", head + " " + name_kv + " " + value_kv + " a8 64 61 74 61 54 79 70 65 0d"},
        {"dataType as text", head + " " + name_kv + " " + value_kv + " a8 64 61 74 61 54 79 70 65 a2 31 32"},
        {"name is an integer", head + " a4 6e 61 6d 65 01 " + value_kv + " " + type_kv},
        {"value is an integer", head + " " + name_kv + " " + value_key + " 01 " + type_kv},
        {"value is empty", head + " " + name_kv + " " + value_key + " a0 " + type_kv},
        {"value holds a truncated document", head + " " + name_kv + " " + value_key + " ad " +
                                                 inner_hex.substr(0, inner_hex.size() - 3) + " " + type_kv},
        {"value holds a document and one more byte", head + " " + name_kv + " " + value_key + " af " + inner_hex +
                                                         " c0 " + type_kv},
        {"value holds a reserved byte", head + " " + name_kv + " " + value_key + " a1 c1 " + type_kv},
        {"a header that announces four billion elements", "81 aa 70 61 72 61 6d 65 74 65 72 73 dd ff ff ff ff"},
        {"an inner header that announces four billion entries", head + " " + name_kv + " " + value_key +
                                                                    " a5 df ff ff ff ff " + type_kv},
    };
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call(server.port, "POST", doc_path("dev", "lan"), blob(c.hex));
        EXPECT_EQ(r.status, 400u) << r.body;
        // This has to be checked separately: for an empty body the next comparison would hold as
        // well, because find gives npos and size() - 1 wraps round to the same value.
        EXPECT_FALSE(r.body.empty());
        EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "not one line: " << r.body;
    }
    // All the cases post to this one address, so a single GET after the loop covers every one of
    // them, and the empty tree rules out files left under other names.
    EXPECT_EQ(call(server.port, "GET", doc_path("dev", "lan")).status, 404u);
    EXPECT_TRUE(tree(dir / "store").empty());
}

TEST(Docserver, ChecksTheContentType) {
    struct case_t {
        std::vector<std::string> headers;
        unsigned status;
    };
    // An empty list means that no content type is sent, which differs from leaving the argument
    // out as other tests do. The last case pairs a right header with a wrong one: a second,
    // contradicting header must not be overlooked.
    const std::vector<case_t> cases = {
        {{"Content-type: application/msgpack"}, 200},
        {{"CONTENT-TYPE: application/msgpack"}, 200},
        {{"content-type: Application/MsgPack; charset=binary"}, 200},
        {{}, 415},
        {{"Content-type: text/plain"}, 415},
        {{"Content-type: application/json"}, 415},
        {{"Content-type: application/msgpackx"}, 415},
        {{"Content-type: application/msgpack", "Content-type: text/plain"}, 415},
    };
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, so the case without headers needs a label of its
        // own.
        SCOPED_TRACE(c.headers.empty() ? "no content type" : c.headers.back());
        auto r = call(server.port, "POST", doc_path("dev", "ct"), blob(example_hex), c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(call(server.port, "GET", doc_path("dev", "ct")).status, c.status == 200 ? 200u : 404u);
        // The cases share one address, so a document stored by an accepted case would make the 404
        // expected after a later refusal fail. Where nothing was stored, fs::remove just returns
        // false.
        fs::remove(dir / "store" / "ct@dev.msgpack");
    }
}

TEST(Docserver, AnswersOtherPathsAndMethodsWith404Or405) {
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    // In the last target the encoded slash belongs to the device part and separates nothing, so
    // the path is one segment short. The server has to split the path before it decodes the parts.
    for (const std::string target : {"/", "/api/v1/device/aa/document", "/api/v1/device/aa/documents/lan",
                                     "/api/v1/device/aa/x/document/lan", "/api/v1/device/aa/document/lan/more",
                                     "/api/v2/device/aa/document/lan", "/api/v1/device/aa%2Fdocument/lan"}) {
        SCOPED_TRACE(target);
        // The body is a good blob, so only the path can be the reason for the refusal.
        EXPECT_EQ(call(server.port, "POST", target, blob(example_hex)).status, 404u);
        EXPECT_EQ(call(server.port, "GET", target).status, 404u);
    }
    EXPECT_EQ(call(server.port, "GET", doc_path("never", "stored")).status, 404u);
    for (const std::string method : {"PUT", "DELETE", "PATCH"}) {
        auto status = call(server.port, method, doc_path("aa", "lan"), blob(example_hex)).status;
        // Either status will do for a method that isn't served; what matters is that a valid blob
        // sent this way isn't stored, as the check after the loop shows.
        EXPECT_TRUE(status == 404 || status == 405) << method << " answered " << status;
    }
    EXPECT_TRUE(tree(dir / "store").empty());
}

TEST(Docserver, EncodedSlashesAndDotsStayInsideTheStore) {
    test::scratch_dir dir;
    // The store sits three levels down so that a path climbing out of it still ends inside the
    // scratch directory, where tree() sees it. From a/b/store, "../../../escaped" would land
    // beside "a".
    fs::create_directories(dir / "a" / "b");
    docserver server({"--store", (dir / "a" / "b" / "store").string()}, dir.path);
    struct case_t {
        std::string device, type;
    };
    // Addresses that need care in a file name: dots, slashes, a zero byte, empty parts, and '@',
    // which joins type and device in the names of stored files. Only the first two rows are the
    // same address once decoded.
    const std::vector<case_t> cases = {
        {"..", ".."},       {"%2E%2E", "%2e%2e"},         {"..%2F..", "x"},      {"x", "..%2F..%2F..%2Fescaped"},
        {"%2F", "%2F"},     {"a%2Fb", "c"},               {"a", "b%2Fc"},        {".", "."},
        {"", ""},           {"%2Ftmp%2Fabs", "%00nul"},  {"a%40b", "c"},        {"a", "b%40c"},
    };
    // Each address gets its own document, distinguishable by the parameter name.
    auto blob_for = [](std::size_t i) {
        // The name is one letter, 'A' + i, so its header a1 fits each of the twelve cases, A to L.
        // The letter in a served document tells which POST it came from.
        return blob(head + " a4 6e 61 6d 65 a1 " + test::hex(std::string(1, static_cast<char>('A' + i))) + " " +
                    value_kv + " " + type_kv);
    };
    // All the documents are posted before the first is read back; if two addresses shared a file,
    // the later POST would have replaced the earlier one and the wrong letter would show below.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].device + " / " + cases[i].type);
        auto r = call(server.port, "POST", doc_path(cases[i].device, cases[i].type), blob_for(i));
        EXPECT_EQ(r.status, 200u) << r.body;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].device + " / " + cases[i].type);
        // "%2E%2E" decodes to ".." and so overwrote the first document.
        std::size_t expected = i == 0 ? 1 : i;
        auto got = call(server.port, "GET", doc_path(cases[i].device, cases[i].type));
        EXPECT_EQ(test::hex(got.body), test::hex(blob_for(expected)));
    }
    // Nothing but plain files directly in the store, and nothing outside it.
    std::vector<std::string> outside;
    // The prefix ends in a slash, so the store's own directory isn't filtered out and has to be in
    // the expected list with its two parents.
    for (auto& name : tree(dir.path))
        if (!name.starts_with("a/b/store/")) outside.push_back(name);
    EXPECT_EQ(outside, (std::vector<std::string>{"a", "a/b", "a/b/store"}));
    for (auto& name : tree(dir / "a" / "b" / "store")) {
        // The names are relative to the store, so a slash would mean that a part of an address had
        // become a subdirectory.
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "store" / name)) << name;
    }
}

TEST(Docserver, SamePercentDecodedAddressIsTheSameDocument) {
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    ASSERT_EQ(call(server.port, "POST", doc_path("aa:bb:cc:dd:ee:ff", "lan"), blob(example_hex)).status, 200u);
    // Hex digits count in either case, and characters that needed no encoding, such as the letters
    // of "lan", are decoded too.
    auto got = call(server.port, "GET", doc_path("aa%3Abb%3acc:dd:ee:ff", "%6C%61n"));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(test::hex(got.body), test::hex(blob(example_hex)));
    // A broken escape, cut short here and with digits that aren't hex below, is a bad request. It
    // must not be taken literally, which would give 404 for a document that doesn't exist.
    EXPECT_EQ(call(server.port, "GET", doc_path("aa%3", "lan")).status, 400u);
    EXPECT_EQ(call(server.port, "GET", doc_path("aa", "%zzlan")).status, 400u);
}

TEST(Docserver, ForcedAnswerIsSentAndNothingIsStored) {
    // 201 is in the list because a forced success must not store anything either, and 404 because
    // it is also a status the server gives by itself.
    for (unsigned status : {500u, 201u, 404u}) {
        SCOPED_TRACE(status);
        test::scratch_dir dir;
        docserver server({"--store", (dir / "store").string(), "--answer", std::to_string(status)}, dir.path);
        auto r = call(server.port, "POST", doc_path("aabbccddeeff", "lan"), blob(example_hex));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "not one line: " << r.body;
        // GETs aren't forced, so this 404 comes from the empty store whatever status was asked
        // for.
        EXPECT_EQ(call(server.port, "GET", doc_path("aabbccddeeff", "lan")).status, 404u);
        EXPECT_TRUE(tree(dir / "store").empty());
    }
}

TEST(Docserver, ReportsATakenPortAndExitsWith1) {
    test::scratch_dir dir;
    docserver first({"--store", (dir / "store").string()}, dir.path);
    std::string where = "127.0.0.1:" + std::to_string(first.port);
    // Both servers are also given the same store, so the test needs the port error to be the one
    // reported. The time limit ends the run if the second server starts after all.
    auto second = test::run({DOCSERVER_BIN, "--listen", where, "--store", (dir / "store").string()}, dir.path, 10s);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("plinket-docserver: cannot listen on " + where + ": address already in use"),
              std::string::npos)
        << second.err;
    // The first server is unharmed.
    EXPECT_EQ(call(first.port, "POST", doc_path("aa", "lan"), blob(example_hex)).status, 200u);
}

TEST(Docserver, CreatesTheDefaultStoreInTheCurrentDirectory) {
    test::scratch_dir dir;
    // With no --store the server falls back on a directory below its working directory, which is
    // the scratch directory here, so the test leaves nothing behind elsewhere.
    docserver server({}, dir.path);
    EXPECT_EQ(call(server.port, "POST", doc_path("aabbccddeeff", "lan"), blob(example_hex)).status, 200u);
    EXPECT_EQ(test::hex(test::read_file(dir / "docserver-store" / "lan@aabbccddeeff.msgpack")),
              test::hex(blob(example_hex)));
}

TEST(Docserver, ShowPrintsTheInnerSubdocumentAsOneJsonLine) {
    struct case_t {
        std::string inner_hex;
        std::string json;
    };
    const std::vector<case_t> cases = {
        {inner_hex, R"({"lan": {"a": 1, "b": [true, null]}})"},
        // strings with a quote, a backslash and a line break; a negative integer and a float
        {"81 a3 6c 61 6e 93 a4 61 22 5c 0a ff cb 3f f8 00 00 00 00 00 00", R"({"lan": ["a\"\\\n", -1, 1.5]})"},
        // a key that is no string is shown as the value it is, as plinket-show does
        {"81 01 c2", R"({1: false})"},
        // a bin and a float 32, in plinket-show's notation
        {"82 a1 62 c4 02 00 ff a1 66 ca 3f c0 00 00", R"({"b": bin(00ff), "f": float32(1.5)})"},
    };
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string(), "--show"}, dir.path);
    // This part stops right after the value's key; the loop adds a header that fits the inner
    // document, then the document and the type.
    const std::string before_value = blob(head + " " + name_kv + " " + value_key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string inner = blob(c.inner_hex);
        std::string b = before_value;
        // A one-byte string header holds lengths up to 31. The longest document in the table has
        // 21 bytes and gets 0xb5; one over 31 bytes would need a longer header form.
        b += static_cast<char>(0xa0 + inner.size());
        b += inner;
        b += blob(type_kv);
        ASSERT_EQ(call(server.port, "POST", doc_path("dev", "lan"), b).status, 200u);
        // wait_for returns the whole line that holds the text, so the comparison also fails if
        // anything else is printed on that line.
        EXPECT_EQ(server.wait_for(c.json, 5s), c.json) << server.output;
    }
}

TEST(Docserver, RoundTripsALargeBlob) {
    // A 3 MiB string as the inner document: 32-bit length headers inside and out.
    std::string payload(3 << 20, 'x');
    // The changed bytes are 4093 apart, which is no multiple of the usual power-of-two buffer
    // sizes, so they fall at different places in successive blocks. A block that was lost,
    // repeated or swapped would then show, which it wouldn't among equal bytes.
    for (std::size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<char>(i % 251);
    // MessagePack lengths are big-endian, most significant byte first: 3 MiB is 0x00300000 and
    // becomes 00 30 00 00.
    auto be32 = [](std::size_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    // The inner string has a header of five bytes, db and the length. The outer header must count
    // these too, so it announces 3145733 bytes for a payload of 3145728.
    std::string inner = "\xdb" + be32(payload.size()) + payload;
    std::string b = blob(head + " " + name_kv + " " + value_key) + "\xdb" + be32(inner.size()) + inner + blob(type_kv);
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string()}, dir.path);
    ASSERT_EQ(call(server.port, "POST", doc_path("big", "lan"), b).status, 200u);
    auto got = call(server.port, "GET", doc_path("big", "lan"));
    EXPECT_EQ(got.status, 200u);
    // A plain bool is compared so that a failure prints the two sizes and not megabytes of
    // content.
    EXPECT_TRUE(got.body == b) << "served " << got.body.size() << " bytes, posted " << b.size();
}

std::string post_request(const std::string& body) {
    // The request is spelled out because the faults are judged on raw bytes. "Connection: close"
    // makes the server end the connection after an ordinary answer, so the client can read to the
    // end instead of waiting out its time; keep_alive_post relies on finding exactly this text.
    return "POST " + doc_path("aabbccddeeff", "lan") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-type: application/msgpack\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A header that announces a large body that never comes.
const std::string header_only = "POST /api/v1/device/aabbccddeeff/document/lan HTTP/1.1\r\nHost: x\r\n"
                                "Content-type: application/msgpack\r\nContent-Length: 16777216\r\n\r\n";

// One fault mode: the server's arguments, what the client sends and for how long it listens, and
// what it must see.
struct fault_case {
    const char* name;
    std::vector<std::string> args;  // after --store
    std::string request;
    // The longest time the client listens. Where the server closes the connection the exchange
    // ends earlier; where it stays open the test sits out the full time, so those rows set a short
    // one.
    std::chrono::milliseconds listen = 10s;
    std::size_t enough = std::string::npos;  // bytes after which the client stops reading
    // Run while the client talks, with the moment it began.
    std::function<void(docserver&, clock_type::time_point)> meanwhile = {};
    // What came back, how long the exchange took, and the server.
    std::function<void(const test::raw_reply&, clock_type::duration, docserver&)> check = {};
    bool stores = false;  // whether the blob ends up in the store
};

// Globals in one file are initialized in the order they are written. This has to come after
// example_hex, which it is built from, and before fault_cases, which copies it; placed lower, it
// would be copied before it had its value.
const std::string example_request = post_request(blob(example_hex));

// Designated initializers must follow the order of the fields in fault_case, and a field left out
// takes its default. Every row needs a check, since the test calls it without asking whether it is
// set; meanwhile may be left out. The names use underscores because they become part of test
// names, where hyphens aren't allowed.
const fault_case fault_cases[] = {
    {.name = "close",
     .args = {"--fault", "close"},
     .request = example_request,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         // An orderly end with no bytes before it, as opposed to the reset that another row
         // expects.
         EXPECT_TRUE(r.eof);
         EXPECT_EQ(r.data, "");
     }},
    {.name = "garbage",
     .args = {"--fault", "garbage"},
     .request = example_request,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         EXPECT_TRUE(r.eof);
         EXPECT_EQ(r.data, "this is not http\r\n\r\n");
     }},
    {.name = "stall",
     .args = {"--fault", "stall"},
     .request = example_request,
     .listen = 700ms,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         // Neither an end nor a reset within the listening time: the connection is held open in
         // silence.
         EXPECT_FALSE(r.eof || r.reset);
         EXPECT_EQ(r.data, "");
     }},
    {.name = "status_then_close",
     .args = {"--fault", "status-then-close"},
     .request = example_request,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         EXPECT_TRUE(r.eof);
         EXPECT_EQ(r.data, "HTTP/1.1 200 OK\r\n");
     }},
    {.name = "ok_then_garbage",
     .args = {"--fault", "ok-then-garbage"},
     .request = example_request,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         EXPECT_TRUE(r.eof);
         auto end = r.data.find("\r\n\r\n");
         ASSERT_NE(end, std::string::npos) << r.data;
         EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data;
         // What follows the header can't be read as the body it announces.
         http::response_parser<http::string_body> p;
         boost::beast::error_code ec;
         // Each put reports how many bytes it used, and these are dropped from the front until the
         // parser fails, is done or has nothing left.
         std::string_view rest = r.data;
         while (!ec && !rest.empty() && !p.is_done()) rest.remove_prefix(p.put(boost::asio::buffer(rest.data(), rest.size()), ec));
         // Without this a body shorter than announced would go unnoticed, because the parser would
         // merely be waiting for more. Telling it that the input is over turns that into an error.
         if (!ec) p.put_eof(ec);
         // The header has to be parsed whole, so that the error expected next can only come from
         // the body.
         EXPECT_TRUE(p.is_header_done());
         EXPECT_TRUE(ec) << "the answer parsed as complete";
     }},
    {.name = "endless",
     .args = {"--fault", "endless"},
     .request = example_request,
     .enough = 8 << 20,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         // Only the first 100 characters go into the message, because the data runs to 8 MiB.
         EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data.substr(0, 100);
         EXPECT_GE(r.data.size(), std::size_t{8} << 20);
         // The client stopped by itself after `enough` bytes; an end of stream would mean that the
         // server had finished first.
         EXPECT_FALSE(r.eof);
     }},
    // A body far larger than socket buffers: the reset has to land while it is still being sent.
    {.name = "reset",
     .args = {"--fault", "reset"},
     .request = post_request(std::string(16 << 20, 'x')),
     .check = [](const test::raw_reply& r, auto, docserver&) {
         EXPECT_TRUE(r.reset);
         EXPECT_EQ(r.data, "");
     }},
    // Logged when the wait begins, while the answer is still held back, and again when answered.
    {.name = "slow",
     .args = {"--fault", "slow", "--delay-ms", "1500"},
     .request = example_request,
     .meanwhile = [](docserver& s, clock_type::time_point t0) {
         const std::string waited = s.wait_for("fault=slow", 3s);
         // The delay is 1500 ms and t0 was taken before the request was sent, so a line seen
         // earlier than that must have been written while the answer was still held back.
         EXPECT_LT(clock_type::now() - t0, 1500ms) << "logged only after the wait";
         EXPECT_TRUE(waited.starts_with("POST device=aabbccddeeff type=lan bytes=")) << s.output;
     },
     .check = [](const test::raw_reply& r, clock_type::duration took, docserver& s) {
         EXPECT_GE(took, 1500ms);
         auto answer = parse_reply(r.data);
         EXPECT_EQ(answer.status, 200u);
         EXPECT_EQ(answer.body, "stored\n");
         EXPECT_NE(s.wait_for("status=200", 2s), "") << s.output;
     },
     .stores = true},
    // The answer doesn't wait for the body, and the connection stays open.
    {.name = "early_answer",
     .args = {"--fault", "early-answer"},
     .request = header_only,
     .listen = 700ms,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         // The 16 MiB that the header announces are never sent, so getting any answer at all shows
         // that the server didn't wait for them. 413 is what this fault answers when no --answer
         // is given.
         EXPECT_TRUE(r.data.starts_with("HTTP/1.1 413 ")) << r.data;
         EXPECT_FALSE(r.eof || r.reset);
     }},
    {.name = "early_answer_with_a_status",
     .args = {"--fault", "early-answer", "--answer", "200"},
     .request = header_only,
     .listen = 700ms,
     .check = [](const test::raw_reply& r, auto, docserver&) {
         EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 ")) << r.data;
         EXPECT_FALSE(r.eof || r.reset);
     }},
    {.name = "slow_read",
     .args = {"--fault", "slow-read", "--rate", "100000"},
     .request = post_request(std::string(50'000, 'x')),
     .check = [](const test::raw_reply& r, clock_type::duration took, docserver&) {
         // 50,000 bytes at 100,000 a second take about 500 ms; the limit of 400 leaves room for
         // how the reads are paced.
         EXPECT_GE(took, 400ms) << "50 kB at 100 kB/s";
         EXPECT_EQ(parse_reply(r.data).status, 400u) << "read whole and answered as usual: no blob";
     }},
    // Answered after the header, on a connection kept open; the body is then read and stored.
    {.name = "early_answer_then_read",
     .args = {"--fault", "early-answer-then-read", "--answer", "200", "--delay-ms", "300"},
     .request = example_request,
     .listen = 1500ms,
     .check = [](const test::raw_reply& r, auto, docserver& s) {
         EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 ")) << r.data;
         // The request itself asks for "Connection: close", so this checks that the fault keeps
         // the connection open against the client's wish.
         EXPECT_EQ(r.data.find("Connection: close"), std::string::npos) << r.data;
         EXPECT_FALSE(r.eof || r.reset);
         // The second status in the log belongs to the body, which is read after the answer went
         // out. The listening time of 1500 ms is well beyond the 300 ms delay, so the client is
         // still connected while that happens.
         EXPECT_NE(s.wait_for("bytes=59 status=200", 2s), "") << s.output;
     },
     .stores = true},
    // The usual answer, a byte every 5 ms.
    {.name = "trickle",
     .args = {"--fault", "trickle", "--delay-ms", "5"},
     .request = example_request,
     .check = [](const test::raw_reply& r, clock_type::duration took, docserver&) {
         auto answer = parse_reply(r.data);
         EXPECT_EQ(answer.status, 200u);
         EXPECT_EQ(answer.body, "stored\n");
         const auto bytes = static_cast<long>(r.data.size());
         // n bytes have n - 1 pauses between them: an answer of 101 bytes must take at least 100 *
         // 5 = 500 ms.
         EXPECT_GE(took, std::chrono::milliseconds(5 * (bytes - 1))) << bytes << " bytes";
     },
     .stores = true},
};

// GoogleTest finds this through the argument's namespace and uses it to print the parameter.
// Without it, messages would show the raw bytes of the struct.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class FaultMode : public testing::TestWithParam<fault_case> {};

TEST_P(FaultMode, MisbehavesAsAsked) {
    const fault_case& c = GetParam();
    test::scratch_dir dir;
    std::vector<std::string> args = {"--store", (dir / "store").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    docserver server(args, dir.path);
    // The clock starts before the client does, and the time given to check also includes whatever
    // meanwhile spends. It can only be too long, never too short, so checks may set lower limits
    // on it but no tight upper ones.
    const auto t0 = clock_type::now();
    // The client needs a thread of its own, so that meanwhile can watch the log during the
    // exchange. With the default launch policy the call might not start until get(), and the slow
    // case would wait for a request that was never sent.
    auto reply = std::async(std::launch::async, [&] { return talk(server.port, c.request, c.listen, c.enough); });
    if (c.meanwhile) c.meanwhile(server, t0);
    const test::raw_reply r = reply.get();
    c.check(r, clock_type::now() - t0, server);
    // The whole listing is compared, so a temporary or partial file left in the store fails the
    // test just as a missing document does.
    EXPECT_EQ(tree(dir / "store"), c.stores ? std::vector<std::string>{"lan@aabbccddeeff.msgpack"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Docserver, FaultMode, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

// --answer-file: its bytes as they stand, on their own or as what a fault sends; nothing stored.
TEST(Docserver, AnswerFileIsSentAsItStands) {
    test::scratch_dir dir;
    // The answer has a zero byte and 0xff in a header and nothing that tells the body's length. A
    // server that parsed it, rebuilt it or handled it as a C string would not send the same bytes.
    // The zero is added as a char because a literal would end there.
    const std::string answer = std::string("HTTP/1.1 299 Odd\r\nX: ") + '\0' + "\xff\r\n\r\nno framing";
    test::write_file(dir / "answer", answer);
    // Once as the plain answer to a complete request, and once through a fault that answers before
    // the body, with a request whose body never arrives.
    for (const auto& [fault, request] : {std::pair<std::vector<std::string>, std::string>{{}, example_request},
                                         {{"--fault", "early-answer"}, header_only}}) {
        SCOPED_TRACE(fault.empty() ? "no fault" : fault[1]);
        std::vector<std::string> args = {"--store", (dir / "store").string(), "--answer-file", (dir / "answer").string()};
        args.insert(args.end(), fault.begin(), fault.end());
        docserver server(args, dir.path);
        // Nothing in the answer says where it ends, so the client listens for the full 700 ms and
        // must find the connection still open.
        auto r = talk(server.port, request, 700ms);
        EXPECT_EQ(test::hex(r.data), test::hex(answer));
        EXPECT_FALSE(r.eof || r.reset) << "the server waits for the client to close";
    }
    EXPECT_TRUE(tree(dir / "store").empty());
}

std::string keep_alive_post(const std::string& body) {
    std::string req = post_request(body);
    // The header stands before the body, so the first match is the right one whatever the body
    // holds. If post_request no longer wrote this text, replace would throw for a position out of
    // range.
    req.replace(req.find("Connection: close"), std::string("Connection: close").size(), "Connection: keep-alive");
    return req;
}

// --answer-count K: what is forced meets only the first K document POSTs, counted over all
// connections and within one; GETs don't count, and everything after them is served as usual.
TEST(Docserver, AnswerCountForcesOnlyTheFirstPosts) {
    struct case_t {
        const char* what;
        std::vector<std::string> args;
        std::size_t forced;  // how many POSTs meet what is forced
        // Left empty in the row with no forced answers, where the loop below never reaches the
        // call.
        std::function<void(const test::raw_reply&)> check_forced;
    };
    test::scratch_dir dir;
    const std::string file_answer = "HTTP/1.1 299 From the file\r\nContent-Length: 0\r\n\r\n";
    test::write_file(dir / "answer", file_answer);
    const std::vector<case_t> cases = {
        {"--answer 503", {"--answer", "503", "--answer-count", "2"}, 2,
         [](const test::raw_reply& r) { EXPECT_EQ(parse_reply(r.data).status, 503u); }},
        {"--fault close", {"--fault", "close", "--answer-count", "3"}, 3,
         [](const test::raw_reply& r) {
             EXPECT_TRUE(r.eof);
             EXPECT_EQ(r.data, "");
         }},
        {"--fault slow", {"--fault", "slow", "--delay-ms", "30000", "--answer-count", "1"}, 1,
         [](const test::raw_reply& r) {
             // The delay of 30 s is far beyond the second that the client listens. The next POST
             // must still be answered within its own second, so a request that is held back may
             // not block other connections.
             EXPECT_EQ(r.data, "") << "answered before the delay";
             EXPECT_FALSE(r.eof || r.reset);
         }},
        {"--answer-file", {"--answer-file", (dir / "answer").string(), "--answer-count", "1"}, 1,
         [&](const test::raw_reply& r) { EXPECT_EQ(r.data, file_answer); }},
        {"--answer-count 0", {"--answer", "503", "--answer-count", "0"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own store, so the GET that follows finds it empty; the answer file
        // stays in the outer directory for the whole test.
        test::scratch_dir run_dir;
        std::vector<std::string> args = {"--store", (run_dir / "store").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        docserver server(args, run_dir.path);
        // A GET first: answered as usual, and it takes nothing from the count.
        EXPECT_EQ(call(server.port, "GET", doc_path("aabbccddeeff", "lan")).status, 404u);
        // Two more POSTs than are forced: with a count of 2 the answers are 503, 503, 200, 200.
        // The second ordinary one shows that the forcing doesn't start again.
        for (std::size_t i = 0; i < c.forced + 2; ++i) {
            SCOPED_TRACE("POST " + std::to_string(i + 1));
            auto r = talk(server.port, example_request, 1s);
            if (i < c.forced) {
                c.check_forced(r);
                continue;
            }
            auto answer = parse_reply(r.data);
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(answer.body, "stored\n");
        }
        EXPECT_EQ(test::hex(call(server.port, "GET", doc_path("aabbccddeeff", "lan")).body), test::hex(blob(example_hex)));
    }
}

TEST(Docserver, AnswerCountIsCountedPerRequestOnAKeptConnection) {
    test::scratch_dir dir;
    docserver server({"--store", (dir / "store").string(), "--answer", "503", "--answer-count", "2"}, dir.path);
    const std::string post = keep_alive_post(blob(example_hex));
    // Three requests are sent at once on one connection. The server must read the body of each
    // refused POST to find the start of the next request, and keep the connection open after a
    // 503. Only the last asks for the close, so the end of the stream shows that all three were
    // dealt with.
    auto r = talk(server.port, post + post + example_request, 5s);
    EXPECT_TRUE(r.eof);
    std::vector<std::string> statuses;
    // Nine is the length of "HTTP/1.1 ", so the three characters after each match are the status,
    // and the search goes on behind the match.
    for (std::size_t at = 0; (at = r.data.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
        statuses.push_back(r.data.substr(at + 9, 3));
    EXPECT_EQ(statuses, (std::vector<std::string>{"503", "503", "200"})) << r.data;
    EXPECT_EQ(tree(dir / "store"), std::vector<std::string>{"lan@aabbccddeeff.msgpack"});
}

// --retry-after V: forced --answer answers carry "Retry-After: V", the value as given; nothing else does.
TEST(Docserver, RetryAfterGoesWithForcedAnswersOnly) {
    struct case_t {
        std::vector<std::string> args;
        std::string request;
        unsigned status;
        std::string retry_after;  // "" for none
    };
    const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
    const std::string get = "GET " + doc_path("aabbccddeeff", "lan") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The values are a number, a date and free text, because the option passes on what it is given
    // without interpreting it. The row with status 200 shows that the header depends on the answer
    // being forced, not on its being an error.
    const std::vector<case_t> cases = {
        {{"--answer", "503", "--retry-after", "2"}, example_request, 503, "2"},
        {{"--answer", "429", "--retry-after", date}, example_request, 429, date},
        {{"--answer", "503", "--retry-after", "soon, maybe"}, example_request, 503, "soon, maybe"},
        {{"--answer", "200", "--retry-after", "7"}, example_request, 200, "7"},
        {{"--answer", "503"}, example_request, 503, ""},
        {{"--fault", "early-answer", "--answer", "503", "--retry-after", "1"}, header_only, 503, "1"},
        // What isn't forced: a GET, and a POST past --answer-count (the first one took the count).
        {{"--answer", "503", "--retry-after", "2"}, get, 404, ""},
        {{"--answer", "503", "--retry-after", "2", "--answer-count", "0"}, example_request, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        test::scratch_dir dir;
        std::vector<std::string> args = {"--store", (dir / "store").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        docserver server(args, dir.path);
        auto r = talk(server.port, c.request, 1s);
        // Two characters of the blank line are kept, so the last header also ends in a line break
        // and the search below works wherever Retry-After stands. With no blank line at all, npos
        // + 2 wraps to 1 and the status check fails on a one-character text.
        const std::string head_part = r.data.substr(0, r.data.find("\r\n\r\n") + 2);
        EXPECT_TRUE(head_part.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << r.data;
        if (c.retry_after.empty())
            EXPECT_EQ(head_part.find("Retry-After"), std::string::npos) << r.data;
        else
            EXPECT_NE(head_part.find("\r\nRetry-After: " + c.retry_after + "\r\n"), std::string::npos) << r.data;
    }
}

TEST(Docserver, RefusesAnswerCountAndRetryAfterThatCannotApply) {
    struct case_t {
        std::vector<std::string> args;
        std::string message;
    };
    // Three kinds of refusal: an option without the one it depends on, a count that is no whole
    // number from 0 up, and a header value that is empty or holds a line break, which would end
    // the header and begin another one.
    const std::vector<case_t> cases = {
        {{"--answer-count", "2"}, "--answer-count: needs --answer, --answer-file or --fault"},
        {{"--answer", "503", "--answer-count", "-1"}, "--answer-count: not a number"},
        {{"--answer", "503", "--answer-count", "two"}, "--answer-count: not a number"},
        {{"--retry-after", "2"}, "--retry-after: needs --answer"},
        {{"--fault", "close", "--retry-after", "2"}, "--retry-after: needs --answer"},
        {{"--answer", "503", "--retry-after", ""}, "--retry-after: not a header value"},
        {{"--answer", "503", "--retry-after", "2\r\nX-Injected: 1"}, "--retry-after: not a header value"},
    };
    test::scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Port 0 lets the system pick a free port, so a taken one can't be the reason for exit
        // status 1.
        std::vector<std::string> argv = {DOCSERVER_BIN, "--listen", "127.0.0.1:0", "--store", (dir / "store").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::run(argv, dir.path, 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("plinket-docserver: " + c.message)) << r.err;
    }
}

// --get-answer N takes a status, as --answer does.
TEST(Docserver, RefusesAGetAnswerThatIsNoStatus) {
    test::scratch_dir dir;
    // 99 and 1000 lie just outside the three-digit statuses, "4o4" has a letter between its
    // digits, and the empty text has no digits at all.
    for (const char* value : {"99", "1000", "4o4", ""}) {
        SCOPED_TRACE(value);
        auto r = test::run({DOCSERVER_BIN, "--listen", "127.0.0.1:0", "--get-answer", value}, dir.path, 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("plinket-docserver: --get-answer: ")) << r.err;
    }
}

// --delay-jitter-ms N: each request that --fault slow holds back waits --delay-ms plus up to N ms
// more, varying from request to request, in the same sequence in every run; the wait is logged.
TEST(Docserver, DelayJitterVariesTheSlowWaitTheSameWayInEveryRun) {
    std::vector<std::vector<long>> runs;
    // Each run starts a new server process with the same arguments; the sequence has to begin
    // again from the same point for the lists to be equal at the end.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        test::scratch_dir dir;
        docserver server({"--store", (dir / "store").string(), "--fault", "slow", "--delay-ms", "50", "--delay-jitter-ms", "200"},
                         dir.path);
        std::vector<clock_type::duration> took;
        for (int i = 0; i < 6; ++i) {
            const auto t0 = clock_type::now();
            EXPECT_EQ(parse_reply(talk(server.port, example_request, 2s).data).status, 200u);
            took.push_back(clock_type::now() - t0);
        }
        server.wait_for("no such line", 200ms);  // reads the rest of the log
        std::vector<long> delays;
        // A match uses up the line breaks on both sides, so two such lines in direct succession
        // would count as one. The requests are sent one after another, and the line logged for
        // each answer stands between them.
        const std::regex logged(R"(\nPOST device=aabbccddeeff type=lan bytes=59 fault=slow delay_ms=(\d+)\n)");
        for (std::sregex_iterator it(server.output.begin(), server.output.end(), logged), end; it != end; ++it)
            delays.push_back(std::stol((*it)[1]));
        // Stops the test on a mismatch, because the loop below uses one index for both lists. It
        // also returns before the two runs are compared, so runs[0] and runs[1] exist there.
        ASSERT_EQ(delays.size(), took.size()) << server.output;
        for (std::size_t i = 0; i < delays.size(); ++i) {
            // The bounds are the fixed delay of 50 and that plus the full jitter, 50 + 200 = 250.
            EXPECT_GE(delays[i], 50);
            EXPECT_LE(delays[i], 250);
            EXPECT_GE(took[i], std::chrono::milliseconds(delays[i])) << "request " << i + 1 << " answered before its wait";
        }
        // Equal waits would pass both the range check and the comparison between runs, so
        // variation has to be asked for separately.
        EXPECT_NE(*std::min_element(delays.begin(), delays.end()), *std::max_element(delays.begin(), delays.end()))
            << "every request waited the same";
        runs.push_back(delays);
    }
    EXPECT_EQ(runs[0], runs[1]) << "another sequence in another run";
    test::scratch_dir dir;
    auto refused = test::run({DOCSERVER_BIN, "--listen", "127.0.0.1:0", "--delay-jitter-ms", "20"}, dir.path, 10s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "plinket-docserver: --delay-jitter-ms: needs --fault slow\n");
}

TEST(Docserver, HelpDocumentsEveryOption) {
    test::scratch_dir dir;
    auto r = test::run({DOCSERVER_BIN, "--help"}, dir.path, 10s);
    EXPECT_EQ(r.status, 0);
    // The list is kept by hand: a new option or fault mode is only covered once its word is added
    // here.
    for (const char* word : {"--listen", "--store", "--show", "--answer", "--fault", "--delay-ms", "close", "garbage",
                             "stall", "endless", "reset", "status-then-close", "ok-then-garbage", "slow",
                             "early-answer", "slow-read", "--rate", "early-answer-then-read", "trickle",
                             "--answer-file", "--answer-count", "--retry-after", "--delay-jitter-ms", "--get-answer"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    auto bad = test::run({DOCSERVER_BIN, "--fault", "nonsense"}, dir.path, 10s);
    EXPECT_EQ(bad.status, 1);
    // The message has to quote the value that was refused, not merely name the option.
    EXPECT_NE(bad.err.find("nonsense"), std::string::npos) << bad.err;
    auto no_rate = test::run({DOCSERVER_BIN, "--rate", "0"}, dir.path, 10s);
    EXPECT_EQ(no_rate.status, 1);
    EXPECT_NE(no_rate.err.find("--rate"), std::string::npos) << no_rate.err;
    // The relative name is looked up in a fresh scratch directory, where nothing can have it. The
    // file must be tried at startup, so that a wrong name ends the run instead of surfacing with
    // the first request.
    auto no_file = test::run({DOCSERVER_BIN, "--answer-file", "missing"}, dir.path, 10s);
    EXPECT_EQ(no_file.status, 1);
    EXPECT_EQ(no_file.err, "plinket-docserver: cannot read the answer file missing: No such file or directory\n");
}

}  // namespace
