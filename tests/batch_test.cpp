// The plinket-batch binary against the plinket-docserver binary (and a raw listener) on
// 127.0.0.1:9007, the port it always posts to, with plinket run beside it for what it must match.
// The tests need that port to themselves: scripts/test runs them in a network namespace of their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/report.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string usage_line = "Usage: plinket-batch [options] MANIFEST\n";

// One manifest row: plinket's four arguments.
struct row {
    std::string subdoc_json, subdoc_type, tr181, mac;
};

// A manifest's text and the line each of its rows starts on.
struct manifest {
    std::string text;
    std::vector<std::uint64_t> lines;
};

std::string csv_field(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Every field quoted; the columns in another order than plinket's, with one more that is ignored.
manifest csv_manifest(const std::vector<row>& rows) {
    manifest m{"mac,note,tr181,subdoc_type,subdoc_json\r\n", {}};
    std::uint64_t line = 2;
    for (const auto& r : rows) {
        m.lines.push_back(line);
        const std::string text = csv_field(r.mac) + ",\"ignored, this\"," + csv_field(r.tr181) + "," +
                                 csv_field(r.subdoc_type) + "," + csv_field(r.subdoc_json) + "\r\n";
        line += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        m.text += text;
    }
    return m;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One object a line, the members in another order than plinket's, with one more that is ignored.
manifest jsonl_manifest(const std::vector<row>& rows) {
    manifest m;
    std::uint64_t line = 1;
    for (const auto& r : rows) {
        m.lines.push_back(line++);
        m.text += "{\"mac\": " + json_string(r.mac) + ", \"tr181\": " + json_string(r.tr181) +
                  ", \"other\": [1, {}], \"subdoc_type\": " + json_string(r.subdoc_type) +
                  ", \"subdoc_json\": " + json_string(r.subdoc_json) + "}\n";
    }
    return m;
}

using test::by_line;
using test::parse_report;
using test::report_entry;

const std::vector<std::string> plain_keys = {"line", "mac", "type", "status", "result", "attempts", "ms", "error", "sha256"};

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string h = test::hex(std::string_view(reinterpret_cast<const char*>(md), len));
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
}

// The rows counted in the summary line, the last line of standard error.
struct summary {
    std::uint64_t rows = 0, delivered = 0, failed = 0, refused = 0, skipped = 0;
    std::string ending{};  // what follows "; ", such as "drained after SIGTERM"; "" when nothing does
    bool operator==(const summary&) const = default;
};

void PrintTo(const summary& s, std::ostream* os) {
    *os << s.rows << " rows: " << s.delivered << " delivered, " << s.failed << " failed, " << s.refused
        << " refused, " << s.skipped << " skipped" << (s.ending.empty() ? "" : "; " + s.ending);
}

void expect_summary(const std::string& err, const summary& want) {
    static const std::regex line(
        R"(plinket-batch: (\d+) rows in [0-9.]+ s \([0-9.]+ deliveries/s\): (\d+) delivered, (\d+) failed, (\d+) refused, (\d+) skipped(; (.+))?)");
    ASSERT_TRUE(err.ends_with("\n")) << "no summary line: " << err;
    const std::string text = err.substr(0, err.size() - 1);
    const std::size_t eol = text.rfind('\n');
    const std::string last = eol == std::string::npos ? text : text.substr(eol + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, line)) << "not a summary line: " << last;
    summary got{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5]), m[7].str()};
    EXPECT_EQ(got, want) << last;
}

std::map<std::string, std::string> store_files(const fs::path& store) {
    std::map<std::string, std::string> files;
    for (const auto& name : test::entries(store)) files[name] = test::read_file(store / name);
    return files;
}

// The lines the server logged for POSTs of `mac`'s documents that it answered with `status`.
std::size_t posts_answered(const test::docserver& s, const std::string& mac, unsigned status = 200) {
    std::size_t n = 0;
    const std::string start = "POST device=" + mac + " ", end = " status=" + std::to_string(status);
    for (std::size_t at = 0, eol; (eol = s.output.find('\n', at)) != std::string::npos; at = eol + 1) {
        const std::string_view line(s.output.data() + at, eol - at);
        if (line.starts_with(start) && line.ends_with(end)) ++n;
    }
    return n;
}

// Every POST the server has logged, whatever became of it.
std::size_t posts_logged(const test::docserver& s) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.output.find("\nPOST ", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Reads what the server has logged so far: it logs each request before answering it, so a run
// that has ended finds its requests there.
void catch_up(test::docserver& s) { s.wait_for("\n", 150ms); }

// The server's log lines as they arrive, each with the moment the test read it, until `done`
// holds (and a moment after) or `limit` has passed.
struct timed_line {
    clock_type::time_point at;
    std::string text;
};

std::vector<timed_line> follow_log(test::docserver& s, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::vector<timed_line> lines;
    std::size_t from = s.output.size();
    const auto deadline = clock_type::now() + limit;
    auto after_done = clock_type::time_point::max();
    while (clock_type::now() < std::min(deadline, after_done)) {
        if (after_done == clock_type::time_point::max() && done()) after_done = clock_type::now() + 150ms;
        pollfd p{s.out, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        char buf[4096];
        const ssize_t n = read(s.out, buf, sizeof buf);
        if (n <= 0) break;
        s.output.append(buf, static_cast<std::size_t>(n));
        const auto now = clock_type::now();
        for (std::size_t eol; (eol = s.output.find('\n', from)) != std::string::npos; from = eol + 1)
            lines.push_back({now, s.output.substr(from, eol - from)});
    }
    return lines;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// What plinket prints on standard error for the same row, without "plinket: " and the line break.
std::string plinkets_message(const row& r, const fs::path& cwd) {
    const auto run = test::run_plinket({r.subdoc_json, r.subdoc_type, r.tr181, r.mac}, cwd);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.err.starts_with("plinket: ") && run.err.ends_with("\n")) << run.err;
    return run.err.size() > 10 ? run.err.substr(9, run.err.size() - 10) : run.err;
}

struct batch_result {
    test::run_result run;
    std::vector<report_entry> report;
};

class Batch : public testing::Test {
protected:
    void SetUp() override {
        if (test::port_9007_taken())
            GTEST_SKIP() << "no free port 9007 here: something listens on it (scripts/test runs the tests in a "
                            "network namespace of their own)";
        fs::create_directory(work);
    }

    // A docserver on the port plinket-batch posts to, storing into `store` under the scratch directory.
    std::unique_ptr<test::docserver> serve(const std::vector<std::string>& more = {}, const std::string& store = "store") {
        std::vector<std::string> args = {"--listen", "127.0.0.1:9007", "--store", (dir / store).string()};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<test::docserver>(args, dir.path);
    }

    // The rows as a manifest `name` in the work directory: JSON Lines for a .jsonl name, CSV otherwise.
    manifest write_manifest(const std::string& name, const std::vector<row>& rows) {
        manifest m = name.ends_with(".jsonl") ? jsonl_manifest(rows) : csv_manifest(rows);
        test::write_file(work / name, m.text);
        return m;
    }

    // Rows of their own JSON files "<prefix><i>.json" (i from 0), type lan, devices 02:00:00:00:<i>.
    std::vector<row> numbered_rows(std::size_t n, const std::string& prefix = "doc-") {
        std::vector<row> rows;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = prefix + std::to_string(i) + ".json";
            test::write_file(work / name, "{\"row\": " + std::to_string(i) + ", \"pad\": \"" + std::string(i % 7 * 50, 'p') + "\"}");
            rows.push_back({name, "lan", "Device.X", mac_of(i)});
        }
        return rows;
    }

    static std::string mac_of(std::size_t i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02zx:%02zx", i >> 8, i & 0xff);
        return mac;
    }

    std::string blob_of(const row& r) const {
        return test::blob_for(test::read_file(work / r.subdoc_json), r.subdoc_type, r.tr181);
    }

    batch_result batch(const std::vector<std::string>& args, std::chrono::seconds limit = 60s) const {
        auto run = test::run_plinket_batch(args, work, limit);
        auto report = parse_report(run.out);
        return {std::move(run), std::move(report)};
    }

    test::scratch_dir dir;
    const fs::path work = dir / "work";  // plinket-batch's current directory
};

// --- every delivery is plinket's ---

struct delivery_case {
    const char* what;
    std::string json, type, tr181, mac;
};

const std::vector<delivery_case> delivery_cases = {
    {"the worked example", "{\"a\": 1, \"b\": [true, null]}\n", "lan", "Device.X", "aabbccddeeff"},
    {"nested containers, a negative float", R"({"ssid": "home", "channels": [1, 6, 11], "power": -3.5, "nested": {"x": {}, "y": []}})",
     "wifi", "Device.WiFi.Radio.1.", "001122334455"},
    {"16-bit length headers", "{\"text\": \"" + std::string(300, 'x') + "\"}", "long", "Device.Long", "0a0b0c0d0e0f"},
    {"32-bit length headers and escapes", "{\"text\": \"" + std::string(70'000, 'z') + "\", \"e\": \"\\u00e9\\n\\\"\"}",
     "big", "Device." + std::string(25, 'P'), "aa:bb:cc:dd:ee:ff"},
    {"a 32-byte type, empty tr181 and MAC", " [ ] ", std::string(32, 'T'), "", ""},
    {"an empty type", "[]", "", "Device.Y", "aa:bb:cc:dd:ee:00"},
    {"non-ASCII type and MAC, big numbers", "[1.5e3, -0.0, 12345678901234567890, -9223372036854775808]", "\xc3\xa9", "",
     "\xc3\xa4\xe2\x82\xac:01"},
    {"a slash and a blank in the MAC, a tr181 with quotes, a comma and a line break", "{}", "x y",
     "Device.\"Quoted\", with comma\nand a line break", "a/b c"},
    {"kept and escaped punctuation", "null", "%?#\"<>\\^`{|}", "Device.X", "-._~!$&'()*+,;=:@"},
    {"blanks kept at both ends", "\"s\"", " lan ", " Device.X ", " aabbccddee01 "},
};

TEST_F(Batch, EveryBodyIsPlinketsForTheSameRow) {
    std::vector<row> rows;
    for (std::size_t i = 0; i < delivery_cases.size(); ++i) {
        const std::string name = "in-" + std::to_string(i) + ".json";
        test::write_file(work / name, delivery_cases[i].json);
        rows.push_back({name, delivery_cases[i].type, delivery_cases[i].tr181, delivery_cases[i].mac});
    }
    {
        auto server = serve({}, "plinket-store");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(delivery_cases[i].what);
            const auto& r = rows[i];
            const auto run = test::run_plinket({r.subdoc_json, r.subdoc_type, r.tr181, r.mac}, work);
            ASSERT_EQ(run.out, "Request successful\n") << run.err;
        }
    }
    const auto plinkets = store_files(dir / "plinket-store");
    ASSERT_EQ(plinkets.size(), rows.size());

    for (const std::string name : {"rows.csv", "rows.jsonl"}) {
        SCOPED_TRACE(name);
        const manifest m = write_manifest(name, rows);
        auto server = serve({}, "store-" + name);
        const auto r = batch({name});
        EXPECT_EQ(r.run.status, 0);
        expect_summary(r.run.err, {.rows = rows.size(), .delivered = rows.size()});
        EXPECT_EQ(std::count(r.run.err.begin(), r.run.err.end(), '\n'), 1) << "not on a terminal: no progress redrawn";
        EXPECT_EQ(r.run.err.find('\r'), std::string::npos) << r.run.err;
        // Each device and type's document, stored under the server's name for it, byte for byte.
        const auto stored = store_files(dir / ("store-" + name));
        EXPECT_EQ(stored.size(), plinkets.size());
        for (const auto& [file, bytes] : plinkets) EXPECT_TRUE(stored.contains(file) && stored.at(file) == bytes) << file;

        const auto report = by_line(r.report);
        EXPECT_EQ(report.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(delivery_cases[i].what);
            ASSERT_TRUE(report.contains(m.lines[i])) << "no report for line " << m.lines[i];
            const report_entry& e = report.at(m.lines[i]);
            EXPECT_EQ(e.keys, plain_keys);
            EXPECT_EQ(e.mac, rows[i].mac);
            EXPECT_EQ(e.type, rows[i].subdoc_type);
            EXPECT_EQ(e.status, 200u);
            EXPECT_EQ(e.result, "delivered");
            EXPECT_EQ(e.attempts, 1u);
            EXPECT_EQ(e.error, std::nullopt);
            EXPECT_EQ(e.sha256, sha256_hex(blob_of(rows[i])));
        }
    }
}

// A listener on 127.0.0.1:9007 that answers every request "200" on a kept connection, one
// connection at a time, and keeps each request's bytes.
class request_recorder {
public:
    request_recorder() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(9007);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1:9007";
        worker_ = std::thread([this] { serve(); });
    }
    ~request_recorder() {
        stop_ = true;
        worker_.join();
        close(listener_);
    }
    request_recorder(const request_recorder&) = delete;
    request_recorder& operator=(const request_recorder&) = delete;

    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd lp{listener_, POLLIN, 0};
            if (poll(&lp, 1, 20) != 1) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string data;
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) != 1) continue;
                char buf[65536];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                while (take_request(data)) {
                    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
            close(fd);
        }
    }

    // Moves the first whole request out of `data`, if there is one.
    bool take_request(std::string& data) {
        const auto head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::string head = data.substr(0, head_end + 2);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = head.find("\r\ncontent-length:");
        const std::size_t size = head_end + 4 + (at == std::string::npos ? 0 : std::stoull(head.substr(at + 17)));
        if (data.size() < size) return false;
        std::lock_guard lock(m_);
        requests_.push_back(data.substr(0, size));
        data.erase(0, size);
        return true;
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::mutex m_;
    std::vector<std::string> requests_;
};

// A request's lines up to the blank one, those that say how the connection is kept set aside.
std::vector<std::string> head_lines(const std::string& request) {
    std::vector<std::string> lines;
    const auto head_end = request.find("\r\n\r\n");
    for (std::size_t at = 0; at < head_end + 2;) {
        const auto eol = request.find("\r\n", at);
        std::string line = request.substr(at, eol - at);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!lower.starts_with("connection:") && !lower.starts_with("keep-alive:")) lines.push_back(line);
        at = eol + 2;
    }
    return lines;
}

// The request as it comes off the wire, percent-encoding included: only a raw listener sees the
// target before any decoding.
TEST_F(Batch, EveryRequestIsPlinketsOnTheWire) {
    std::vector<row> rows;
    for (std::size_t i = 0; i < delivery_cases.size(); ++i) {
        const std::string name = "in-" + std::to_string(i) + ".json";
        test::write_file(work / name, delivery_cases[i].json);
        rows.push_back({name, delivery_cases[i].type, delivery_cases[i].tr181, delivery_cases[i].mac});
    }
    std::vector<std::string> plinkets, batchs;
    {
        request_recorder recorder;
        for (const auto& r : rows) ASSERT_EQ(test::run_plinket({r.subdoc_json, r.subdoc_type, r.tr181, r.mac}, work).status, 0);
        plinkets = recorder.requests();
    }
    {
        request_recorder recorder;
        write_manifest("rows.csv", rows);
        EXPECT_EQ(batch({"-j", "1", "-q", "rows.csv"}).run.status, 0);
        batchs = recorder.requests();
    }
    ASSERT_EQ(plinkets.size(), rows.size());
    ASSERT_EQ(batchs.size(), rows.size());
    // Matched by request line, whatever order they came in.
    std::map<std::string, std::string> batch_by_line;
    for (const auto& b : batchs) batch_by_line[b.substr(0, b.find("\r\n"))] = b;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(delivery_cases[i].what);
        const std::string& p = plinkets[i];
        const std::string request_line = p.substr(0, p.find("\r\n"));
        ASSERT_TRUE(batch_by_line.contains(request_line)) << "no request " << request_line;
        const std::string& b = batch_by_line.at(request_line);
        EXPECT_EQ(head_lines(b), head_lines(p));
        EXPECT_TRUE(b.substr(b.find("\r\n\r\n")) == p.substr(p.find("\r\n\r\n"))) << "the bodies differ";
    }
}

// Rows that plinket would refuse are refused with plinket's own message, and only they.
TEST_F(Batch, RowsPlinketRefusesAreRefusedWithItsMessage) {
    test::write_file(work / "good.json", "[1]");
    test::write_file(work / "bad.json", "{\"a\":1,\n  \"b\": @}");
    test::write_file(work / "empty.json", "");
    test::write_file(work / "big.json", "{\"n\":\n  [1, 18446744073709551616]}");
    fs::create_directory(work / "dir.json");
    const std::vector<row> rows = {
        {"good.json", "lan", "Device.X", "aabbccddee00"},
        {"bad.json", "lan", "Device.X", "aabbccddee01"},
        {"empty.json", "lan", "Device.X", "aabbccddee02"},
        {"big.json", "lan", "Device.X", "aabbccddee03"},
        {"missing.json", "lan", "Device.X", "aabbccddee04"},
        {"dir.json", "lan", "Device.X", "aabbccddee05"},
        {"good.json", "sub/x", "Device.X", "aabbccddee06"},
        {"good.json", "/", "Device.X", "aabbccddee07"},
        {"good.json", ".", "Device.X", "aabbccddee08"},
        {"good.json", "..", "Device.X", "aabbccddee09"},
        {"good.json", "lan", "Device.X", "."},
        {"good.json", "lan", "Device.X", ".."},
        {"good.json", "lan", "Device.X", "aabbccddee0d"},
    };
    std::vector<std::string> messages;
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) messages.push_back(plinkets_message(rows[i], work));
    ASSERT_NE(messages[0].find("bad.json:2:8"), std::string::npos) << messages[0];

    for (const std::string name : {"rows.csv", "rows.jsonl"}) {
        SCOPED_TRACE(name);
        const manifest m = write_manifest(name, rows);
        auto server = serve();
        const auto r = batch({name});
        catch_up(*server);
        EXPECT_EQ(r.run.status, 1);
        expect_summary(r.run.err, {.rows = rows.size(), .delivered = 2, .refused = rows.size() - 2});
        EXPECT_EQ(posts_logged(*server), 2u) << server->output;
        const auto report = by_line(r.report);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].subdoc_json + " " + rows[i].subdoc_type + " " + rows[i].mac);
            ASSERT_TRUE(report.contains(m.lines[i]));
            const report_entry& e = report.at(m.lines[i]);
            EXPECT_EQ(e.keys, plain_keys);
            EXPECT_EQ(e.mac, rows[i].mac);
            EXPECT_EQ(e.type, rows[i].subdoc_type);
            if (i == 0 || i + 1 == rows.size()) {
                EXPECT_EQ(e.result, "delivered");
                continue;
            }
            EXPECT_EQ(e.result, "refused");
            EXPECT_EQ(e.status, std::nullopt);
            EXPECT_EQ(e.attempts, 0u);
            EXPECT_EQ(e.sha256, std::nullopt);
            EXPECT_EQ(e.error, messages[i - 1]);
        }
    }
}

// --- retries ---

struct retry_case {
    std::string what;
    std::vector<std::string> server;  // the docserver's arguments; none: no server at all
    std::vector<std::string> batch;   // more plinket-batch arguments
    std::string result;
    std::optional<std::uint64_t> status;
    std::uint64_t attempts;
    std::chrono::milliseconds at_least{0}, below{5s};  // the row's time
};

const std::string in_two_seconds = "(an HTTP date two seconds from now)";

std::vector<retry_case> retry_cases() {
    std::vector<retry_case> cases = {
        {"503 with Retry-After: 1, twice", {"--answer", "503", "--retry-after", "1", "--answer-count", "2"}, {},
         "delivered", 200, 3, 2000ms, 3500ms},
        // An HTTP date two seconds ahead, to the second (made when the case runs): the retry waits
        // for it.
        {"503 with Retry-After as an HTTP date", {"--answer", "503", "--retry-after", in_two_seconds, "--answer-count", "1"}, {},
         "delivered", 200, 2, 0ms, 3000ms},
        // Backoff from 0.5 s with full jitter: at most 0.5 s, then 1 s.
        {"two resets", {"--fault", "reset", "--answer-count", "2"}, {}, "delivered", 200, 3, 0ms, 2000ms},
        {"a connection closed unanswered", {"--fault", "close", "--answer-count", "1"}, {}, "delivered", 200, 2, 0ms, 1500ms},
        {"--retries 0", {"--answer", "503", "--retry-after", "0", "--answer-count", "1"}, {"--retries", "0"}, "failed",
         503, 1},
        {"retries exhausted", {"--answer", "503", "--retry-after", "0"}, {"--retries", "2"}, "failed", 503, 3},
        {"no server, retries exhausted", {}, {"--retries", "1"}, "failed", std::nullopt, 2, 0ms, 1500ms},
    };
    for (unsigned status : {408u, 429u, 500u, 502u, 503u, 504u})
        cases.push_back({"transient " + std::to_string(status),
                         {"--answer", std::to_string(status), "--retry-after", "0", "--answer-count", "1"}, {},
                         "delivered", 200, 2});
    // Final at once, though a second attempt would have been delivered.
    for (unsigned status : {201u, 302u, 400u, 404u, 409u, 501u})
        cases.push_back({"final " + std::to_string(status), {"--answer", std::to_string(status), "--answer-count", "1"},
                         {}, "failed", status, 1});
    return cases;
}

TEST_F(Batch, TransientFailuresAreRetriedWithinTheirLimitsAndOthersAreFinal) {
    const auto rows = numbered_rows(1);
    write_manifest("one.csv", rows);
    const std::string refused = plinkets_message(rows[0], work);  // no server yet: the connection is refused
    ASSERT_NE(refused.find("localhost:9007"), std::string::npos) << refused;
    for (const auto& c : retry_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> server_args = c.server;
        const std::time_t date = std::time(nullptr) + 2;
        const bool dated = std::find(server_args.begin(), server_args.end(), in_two_seconds) != server_args.end();
        std::replace(server_args.begin(), server_args.end(), in_two_seconds, http_date(date));
        std::unique_ptr<test::docserver> server;
        if (!server_args.empty()) server = serve(server_args);
        std::vector<std::string> args = c.batch;
        args.emplace_back("one.csv");
        const auto t0 = clock_type::now();
        const auto r = batch(args);
        const auto took = clock_type::now() - t0;
        EXPECT_EQ(r.run.status, c.result == "delivered" ? 0 : 1);
        ASSERT_EQ(r.report.size(), 1u) << r.run.out << r.run.err;
        const report_entry& e = r.report[0];
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.attempts, c.attempts);
        EXPECT_GE(std::chrono::milliseconds(e.ms), c.at_least);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        // The wait is computed to the millisecond: the run may end a moment before the date's second.
        if (dated) {
            EXPECT_GE(std::chrono::system_clock::now() + 50ms, std::chrono::system_clock::from_time_t(date))
                << "retried before the Retry-After date";
        }
        if (c.result == "delivered")
            EXPECT_EQ(e.error, std::nullopt);
        else if (c.status)
            EXPECT_EQ(e.error, "Request failed with http response -  " + std::to_string(*c.status));
        else
            EXPECT_EQ(e.error, refused);
        if (server) {
            catch_up(*server);
            EXPECT_EQ(posts_logged(*server), c.attempts) << server->output;
        }
    }
}

// A 429 holds back new requests on every connection until its Retry-After has passed; a 503's
// Retry-After holds back only its own row. Requests are spread out by --rate, so that without a
// pause some would reach the server within the second.
TEST_F(Batch, A429PausesEveryConnection) {
    const auto rows = numbered_rows(20);
    write_manifest("rows.csv", rows);
    for (const auto& [status, pauses] : {std::pair{"429", true}, std::pair{"503", false}}) {
        SCOPED_TRACE(status);
        auto server = serve({"--answer", status, "--retry-after", "1", "--answer-count", "1"});
        auto run = std::async(std::launch::async, [&] { return batch({"-j", "4", "--rate", "20", "-q", "rows.csv"}); });
        const auto log = follow_log(*server, [&] { return run.wait_for(0s) == std::future_status::ready; }, 20s);
        const auto r = run.get();
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.report.size(), rows.size());
        const std::string answered = std::string(" status=") + status;
        const auto first =
            std::find_if(log.begin(), log.end(), [&](const timed_line& l) { return l.text.ends_with(answered); });
        ASSERT_NE(first, log.end()) << server->output;
        std::size_t meanwhile = 0, posts = 0;
        for (const auto& l : log) {
            if (!l.text.starts_with("POST ")) continue;
            ++posts;
            if (l.at > first->at + 200ms && l.at < first->at + 800ms) ++meanwhile;
        }
        EXPECT_EQ(posts, rows.size() + 1);
        if (pauses)
            EXPECT_EQ(meanwhile, 0u) << "requests went out during the pause";
        else
            EXPECT_GE(meanwhile, 4u) << "the other connections were held back";
    }
}

// --- rows that fail, rows that can't be read, manifests that can't be used ---

// A row whose address the server can't store (its file name would be too long) fails with the
// server's 414; the rows around it are delivered.
TEST_F(Batch, AFailingRowAmongGoodOnesFailsAlone) {
    auto rows = numbered_rows(5);
    rows[2].subdoc_type = std::string(90, ':');
    const manifest m = write_manifest("rows.csv", rows);
    auto server = serve();
    const auto r = batch({"rows.csv"});
    EXPECT_EQ(r.run.status, 1);
    expect_summary(r.run.err, {.rows = 5, .delivered = 4, .failed = 1});
    const auto report = by_line(r.report);
    ASSERT_EQ(report.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const report_entry& e = report.at(m.lines[i]);
        EXPECT_EQ(e.result, i == 2 ? "failed" : "delivered");
        EXPECT_EQ(e.status, i == 2 ? 414u : 200u);
        EXPECT_EQ(e.attempts, 1u);
        EXPECT_EQ(e.error, i == 2 ? std::optional<std::string>("Request failed with http response -  414") : std::nullopt);
    }
}

// What can't be read as a row is refused by its line, with a reason, and never sent; the rows
// around it are delivered, and the lines after it keep their numbers.
TEST_F(Batch, RowsThatCannotBeReadAreRefusedByLine) {
    struct case_t {
        const char* name;
        std::string text;
        std::vector<std::uint64_t> good, bad;  // lines
    };
    const std::vector<case_t> cases = {
        {"rows.csv",
         "subdoc_json,subdoc_type,tr181,mac\n"
         "a.json,lan,Device.X,aabbccddee01\n"
         "a.json,lan,Device.X\n"                               // too few fields
         "a.json,lan,Device.X,aabbccddee03,extra\n"            // too many
         "a.json,\"lan\"x,Device.X,aabbccddee04\n"             // text after a closing quote
         "a.json,l\xff" "an,Device.X,aabbccddee05\n"           // not UTF-8
         "\"a.json\",\"l\nan\",Device.X,aabbccddee06\n"        // a line break inside quotes is no fault
         "a.json,lan,Device.X,aabbccddee08\n",
         {2, 7, 9}, {3, 4, 5, 6}},
        {"rows.jsonl",
         "{\"subdoc_json\": \"a.json\", \"subdoc_type\": \"lan\", \"tr181\": \"Device.X\", \"mac\": \"aabbccddee01\"}\n"
         "{\"subdoc_json\": \"a.json\", \"subdoc_type\": \"lan\", \"tr181\": \"Device.X\"}\n"
         "{\"subdoc_json\": \"a.json\", \"subdoc_type\": 7, \"tr181\": \"Device.X\", \"mac\": \"aabbccddee03\"}\n"
         "[\"a.json\", \"lan\", \"Device.X\", \"aabbccddee04\"]\n"
         "{\"subdoc_json\": \"a.json\", \"subdoc_type\": \"lan\",\n"
         "{\"subdoc_json\": \"a.json\", \"subdoc_type\": \"l\xff\", \"tr181\": \"Device.X\", \"mac\": \"aabbccddee06\"}\n"
         "\n"
         "{\"subdoc_json\": \"a.json\", \"subdoc_type\": \"lan\", \"tr181\": \"Device.X\", \"mac\": \"aabbccddee08\"}\n",
         {1, 8}, {2, 3, 4, 5, 6}},
    };
    test::write_file(work / "a.json", "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(work / c.name, c.text);
        auto server = serve();
        const auto r = batch({c.name});
        catch_up(*server);
        EXPECT_EQ(r.run.status, 1);
        expect_summary(r.run.err, {.rows = c.good.size() + c.bad.size(), .delivered = c.good.size(), .refused = c.bad.size()});
        EXPECT_EQ(posts_logged(*server), c.good.size()) << server->output;
        const auto report = by_line(r.report);
        EXPECT_EQ(report.size(), c.good.size() + c.bad.size());
        for (auto line : c.good) {
            SCOPED_TRACE(line);
            ASSERT_TRUE(report.contains(line));
            EXPECT_EQ(report.at(line).result, "delivered");
        }
        for (auto line : c.bad) {
            SCOPED_TRACE(line);
            ASSERT_TRUE(report.contains(line));
            const report_entry& e = report.at(line);
            EXPECT_EQ(e.result, "refused");
            EXPECT_EQ(e.attempts, 0u);
            EXPECT_EQ(e.status, std::nullopt);
            EXPECT_EQ(e.sha256, std::nullopt);
            EXPECT_TRUE(e.error && !e.error->empty());
        }
    }
}

// CSV as RFC 4180 and common practice have it: a BOM is dropped, LF or CRLF ends a row, quotes
// are doubled inside quotes, and every other byte is the field's, blanks included.
TEST_F(Batch, CsvFieldsAreTakenByteForByte) {
    test::write_file(work / "a.json", "{}");
    test::write_file(work / "rows.csv", "\xef\xbb\xbfsubdoc_type,mac,subdoc_json,tr181\r\n"
                                        " lan,aabbccddee01 ,a.json,Device.X\r\n"
                                        "\"l\"\"a,n\",\"aa bb\",a.json,\n"
                                        "lan,,a.json,Device.X\n");
    const auto r = batch({"--dry-run", "rows.csv"});
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    const auto report = by_line(r.report);
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report.at(2).type, " lan");
    EXPECT_EQ(report.at(2).mac, "aabbccddee01 ");
    EXPECT_EQ(report.at(2).url, "http://localhost:9007/api/v1/device/aabbccddee01%20/document/%20lan");
    EXPECT_EQ(report.at(2).sha256, sha256_hex(test::blob_for("{}", " lan", "Device.X")));
    EXPECT_EQ(report.at(3).type, "l\"a,n");
    EXPECT_EQ(report.at(3).mac, "aa bb");
    EXPECT_EQ(report.at(3).sha256, sha256_hex(test::blob_for("{}", "l\"a,n", "")));
    EXPECT_EQ(report.at(4).mac, "");
    EXPECT_EQ(report.at(4).url, "http://localhost:9007/api/v1/device//document/lan");
}

// Standard input is read as CSV unless --format says otherwise; a name ending .jsonl is JSON Lines.
TEST_F(Batch, ManifestFormatFollowsItsNameOrFormat) {
    const auto rows = numbered_rows(2);
    const std::string csv = csv_manifest(rows).text, jsonl = jsonl_manifest(rows).text;
    struct case_t {
        std::vector<std::string> args;
        std::string file, text;
        bool from_stdin;
    };
    const std::vector<case_t> cases = {
        {{"m.csv"}, "m.csv", csv, false},
        {{"m.jsonl"}, "m.jsonl", jsonl, false},
        {{"m.txt"}, "m.txt", csv, false},
        {{"--format", "jsonl", "m.txt"}, "m.txt", jsonl, false},
        {{"--format=csv", "m.jsonl"}, "m.jsonl", csv, false},
        {{"-"}, "stdin", csv, true},
        {{"--format", "jsonl", "-"}, "stdin", jsonl, true},
        {{"-"}, "pipe", csv, true},  // a pipe, read once as it comes
        {{"--format", "jsonl", "-"}, "pipe", jsonl, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.file);
        test::write_file(work / c.file, c.text);
        const std::string shell = c.file == "pipe" ? "cat pipe | \"$@\"" : "exec \"$@\" < " + c.file;
        std::vector<std::string> argv = {"/bin/sh", "-c", shell, "sh", PLINKET_BATCH_BIN, "--dry-run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = test::run(argv, work, 30s);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto report = parse_report(r.out);
        ASSERT_EQ(report.size(), 2u) << r.out;
        for (const auto& e : report) EXPECT_EQ(e.error, "not sent: --dry-run");
    }
}

// Refused as a whole, with a message and exit status 2, before anything is sent.
TEST_F(Batch, UnusableManifestsAreRefusedBeforeAnythingIsSent) {
    struct case_t {
        std::string what, text;  // the file's text; "" with no file at all when `what` says missing
        std::string message;     // what the message must hold
    };
    const std::string good_row = "a.json,lan,Device.X,aabbccddee01\n";
    const std::vector<case_t> cases = {
        {"missing", "", "missing.csv"},
        {"a directory", "", "dir.csv"},
        {"empty", "", "rows.csv"},
        {"a column missing", "subdoc_json,subdoc_type,mac\n" + good_row, "tr181"},
        {"a column named twice", "subdoc_json,subdoc_type,tr181,mac,mac\n" + good_row + "\n", "mac"},
    };
    test::write_file(work / "a.json", "{}");
    fs::create_directory(work / "dir.csv");
    auto server = serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "rows.csv";
        if (c.what == "missing") name = "missing.csv";
        else if (c.what == "a directory") name = "dir.csv";
        else test::write_file(work / name, c.text);
        const auto r = batch({name});
        EXPECT_EQ(r.run.status, 2);
        EXPECT_EQ(r.run.out, "");
        EXPECT_TRUE(r.run.err.starts_with("plinket-batch: ")) << r.run.err;
        EXPECT_NE(r.run.err.find(c.message), std::string::npos) << r.run.err;
        EXPECT_EQ(std::count(r.run.err.begin(), r.run.err.end(), '\n'), 1) << "one line: " << r.run.err;
    }
    // A report that can't be written and an earlier report that can't be read stop it as well.
    test::write_file(work / "rows.csv", "subdoc_json,subdoc_type,tr181,mac\n" + good_row);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--report", "no/such/dir/report.jsonl", "rows.csv"},
                                                                  {"--resume", "missing.jsonl", "rows.csv"}}) {
        SCOPED_TRACE(args[0]);
        const auto r = batch(args);
        EXPECT_EQ(r.run.status, 2);
        EXPECT_EQ(r.run.out, "");
        EXPECT_NE(r.run.err.find(args[1]), std::string::npos) << r.run.err;
    }
    catch_up(*server);
    EXPECT_EQ(posts_logged(*server), 0u) << server->output;
}

TEST_F(Batch, UsageErrorsExitWith2AndTheUsageLine) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.csv", "b.csv"},
        {"--frobnicate", "a.csv"},
        {"-j", "0", "a.csv"},
        {"--jobs=257", "a.csv"},
        {"-j", "many", "a.csv"},
        {"--retries", "101", "a.csv"},
        {"--rate", "0", "a.csv"},
        {"--rate", "-1", "a.csv"},
        {"--shard", "0/3", "a.csv"},
        {"--shard", "4/3", "a.csv"},
        {"--shard", "1/0", "a.csv"},
        {"--shard", "2", "a.csv"},
        {"--format", "xml", "a.csv"},
        {"a.csv", "--jobs"},
        {"--abort-if-failed", "101", "a.csv"},
        {"--abort-if-failed", "-1%", "a.csv"},
        {"--abort-if-failed", "ten", "a.csv"},
        {"--abort-if-failed=", "a.csv"},
        {"--abort-if-failed", "25", "--abort-min", "0", "a.csv"},
        {"--abort-min", "5", "a.csv"},
    };
    test::write_file(work / "a.csv", "subdoc_json,subdoc_type,tr181,mac\n");
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = test::run_plinket_batch(args, work);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("plinket-batch: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n" + usage_line)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    for (const char* help : {"-h", "--help"}) {
        const auto r = test::run_plinket_batch({help, "a.csv"}, work);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with(usage_line)) << r.out;
        for (const char* option : {"--jobs", "--retries", "--rate", "--max-failures", "--abort-if-failed", "--abort-min", "--phases",
                                   "--phase-wait", "--canary", "--dry-run", "--plan", "--skip-unchanged", "--blobs",
                                   "--shard", "--resume", "--report", "--summary", "--format", "--quiet", "--help"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

// --- a dry run, blob files ---

TEST_F(Batch, DryRunSendsNothingAndTellsWhatWouldBeSent) {
    auto rows = numbered_rows(3);
    rows[1].mac = "a/b c";
    rows[1].subdoc_type = "x y";
    test::write_file(work / "bad.json", "[1,");
    auto with_bad = rows;
    with_bad.push_back({"bad.json", "lan", "Device.X", "aabbccddeeff"});
    auto server = serve();
    for (const auto& [name, manifest_rows] : {std::pair{"good.csv", rows}, std::pair{"with-bad.csv", with_bad}}) {
        SCOPED_TRACE(name);
        const manifest m = write_manifest(name, manifest_rows);
        const auto r = batch({"--dry-run", name});
        const bool all_good = manifest_rows.size() == rows.size();
        EXPECT_EQ(r.run.status, all_good ? 0 : 1);
        expect_summary(r.run.err, {.rows = manifest_rows.size(), .refused = all_good ? 0u : 1u, .skipped = rows.size()});
        const auto report = by_line(r.report);
        ASSERT_EQ(report.size(), manifest_rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            const report_entry& e = report.at(m.lines[i]);
            std::vector<std::string> keys = plain_keys;
            keys.insert(keys.end(), {"url", "size"});
            EXPECT_EQ(e.keys, keys);
            EXPECT_EQ(e.result, "skipped");
            EXPECT_EQ(e.error, "not sent: --dry-run");
            EXPECT_EQ(e.status, std::nullopt);
            EXPECT_EQ(e.attempts, 0u);
            EXPECT_EQ(e.sha256, sha256_hex(blob_of(rows[i])));
            EXPECT_EQ(e.size, blob_of(rows[i]).size());
        }
        EXPECT_EQ(report.at(m.lines[0]).url, "http://localhost:9007/api/v1/device/02:00:00:00:00:00/document/lan");
        EXPECT_EQ(report.at(m.lines[1]).url, "http://localhost:9007/api/v1/device/a%2Fb%20c/document/x%20y");
        if (!all_good) {
            EXPECT_EQ(report.at(m.lines[3]).result, "refused");
            EXPECT_EQ(report.at(m.lines[3]).url, std::nullopt);
        }
    }
    catch_up(*server);
    EXPECT_EQ(posts_logged(*server), 0u) << server->output;
}

// The lines the server logged for GETs of documents, whatever it answered.
std::size_t gets_logged(const test::docserver& s) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.output.find("\nGET device=", at)) != std::string::npos; ++at) ++n;
    return n;
}

// --plan and --skip-unchanged against a store that holds rows 0 to 3 as they were: rows 1 and 2
// changed since, rows 4 and 5 never delivered. --plan tells each row and sends nothing;
// --skip-unchanged sends only what the server lacks. A server that serves no GET is said once.
class BatchPlan : public Batch {
protected:
    void SetUp() override {
        Batch::SetUp();
        if (IsSkipped()) return;
        rows = numbered_rows(6);
        write_manifest("first.csv", std::vector<row>(rows.begin(), rows.begin() + 4));
        auto server = serve();
        ASSERT_EQ(batch({"first.csv"}).run.status, 0);
        test::write_file(work / rows[1].subdoc_json, R"({"row": 1, "pad": "p", "added": [true, {"a/b~": 1}]})");
        test::write_file(work / rows[2].subdoc_json, R"({"row": 20, "pad": ""})");
        m = write_manifest("rows.csv", rows);
    }

    std::vector<row> rows;
    manifest m;
};

TEST_F(BatchPlan, PlanTellsWhatTheServerHoldsAndSendsNothing) {
    auto server = serve();
    const auto r = batch({"-j", "3", "--plan", "--summary", "summary.json", "rows.csv"});
    catch_up(*server);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    expect_summary(r.run.err, {.rows = 6, .skipped = 6, .ending = "plan: 2 new, 2 unchanged, 2 changed, 0 unknown"});
    EXPECT_EQ(posts_logged(*server), 0u);
    EXPECT_EQ(gets_logged(*server), 6u);
    const auto report = by_line(r.report);
    ASSERT_EQ(report.size(), rows.size());
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"unchanged", {}}, {"changed", {"/lan/pad", "/lan/added"}}, {"changed", {"/lan/row", "/lan/pad"}},
        {"unchanged", {}}, {"new", {}}, {"new", {}}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const report_entry& e = report.at(m.lines[i]);
        EXPECT_EQ(e.result, "skipped");
        EXPECT_EQ(e.error, "not sent: --plan");
        EXPECT_EQ(e.plan, want[i].first);
        EXPECT_EQ(e.status, want[i].first == "new" ? 404u : 200u);
        EXPECT_EQ(e.attempts, 1u);
        EXPECT_EQ(e.sha256, sha256_hex(blob_of(rows[i])));
        EXPECT_EQ(e.size, blob_of(rows[i]).size());
        if (want[i].first == "changed") EXPECT_EQ(e.differences, want[i].second);
        else EXPECT_EQ(e.differences, std::nullopt);
    }
    simdjson::dom::parser parser;
    const auto o = parser.load((work / "summary.json").string()).get_object();
    ASSERT_FALSE(o.error());
    EXPECT_EQ(simdjson::to_string(o["plans"]), R"({"new":2,"unchanged":2,"changed":2,"unknown":0})");
}

TEST_F(BatchPlan, AServerWithoutGetIsSaidOnceAndLeavesThePlanUnknown) {
    for (const char* status : {"405", "501"}) {
        SCOPED_TRACE(status);
        auto server = serve({"--get-answer", status});
        const auto r = batch({"-j", "1", "--plan", "rows.csv"});
        catch_up(*server);
        EXPECT_EQ(r.run.status, 1);
        const std::string said = std::string("plinket-batch: the server answers GET with ") + status +
                                 ": what it holds can't be known, and no row's plan is\n";
        EXPECT_TRUE(r.run.err.starts_with(said)) << r.run.err;
        EXPECT_EQ(r.run.err.find(said, 1), std::string::npos) << "said twice: " << r.run.err;
        EXPECT_EQ(gets_logged(*server), 1u);
        EXPECT_EQ(posts_logged(*server), 0u);
        for (const auto& e : r.report) {
            EXPECT_EQ(e.plan, "unknown");
            EXPECT_EQ(e.result, "skipped");
        }
        EXPECT_EQ(r.report.size(), rows.size());
    }
}

TEST_F(BatchPlan, APlanWhoseQuestionFailsIsRetriedThenFailed) {
    auto server = serve({"--get-answer", "503"});
    const auto r = batch({"-j", "2", "--retries", "1", "--plan", "rows.csv"});
    catch_up(*server);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(gets_logged(*server), 2 * rows.size());
    ASSERT_EQ(r.report.size(), rows.size());
    for (const auto& e : r.report) {
        EXPECT_EQ(e.result, "failed");
        EXPECT_EQ(e.plan, "unknown");
        EXPECT_EQ(e.attempts, 2u);
        EXPECT_EQ(e.error, "Request failed with http response -  503");
    }
}

TEST_F(BatchPlan, SkipUnchangedSendsOnlyWhatTheServerLacks) {
    {
    auto server = serve();
    const auto r = batch({"-j", "3", "--skip-unchanged", "rows.csv"});
    catch_up(*server);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    expect_summary(r.run.err, {.rows = 6, .delivered = 4, .skipped = 2, .ending = "plan: 2 new, 2 unchanged, 2 changed, 0 unknown"});
    EXPECT_EQ(gets_logged(*server), 6u);
    EXPECT_EQ(posts_logged(*server), 4u);
    const auto report = by_line(r.report);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const report_entry& e = report.at(m.lines[i]);
        const bool held = i == 0 || i == 3;
        EXPECT_EQ(e.result, held ? "skipped" : "delivered");
        EXPECT_EQ(e.plan, held ? "unchanged" : i < 3 ? "changed" : "new");
        EXPECT_EQ(e.error, held ? std::optional<std::string>("not sent: the server holds this blob already") : std::nullopt);
        EXPECT_EQ(e.attempts, held ? 0u : 1u);
    }
    // The server now holds every row's blob as the manifest has it.
    const auto plan = batch({"--plan", "rows.csv"});
    EXPECT_EQ(plan.run.status, 0);
    for (const auto& e : plan.report) EXPECT_EQ(e.plan, "unchanged") << e.line;
    }
    // Devices whose documents the server holds fill no stage: the one changed device is the first stage's.
    {
    auto server = serve();
    test::write_file(work / rows[4].subdoc_json, R"({"row": 4, "pad": "now changed"})");
    const auto staged = batch({"--skip-unchanged", "--phases", "4,100%", "--summary", "staged.json", "rows.csv"});
    EXPECT_EQ(staged.run.status, 0) << staged.run.err;
    expect_summary(staged.run.err, {.rows = 6, .delivered = 1, .skipped = 5, .ending = "plan: 0 new, 5 unchanged, 1 changed, 0 unknown"});
    simdjson::dom::parser parser;
    const auto o = parser.load((work / "staged.json").string()).get_object();
    ASSERT_FALSE(o.error());
    EXPECT_EQ(simdjson::to_string(o["stages"]), R"([{"name":"4","rows":6,"delivered":1,"outcome":"passed"},)"
                                                R"({"name":"100%","rows":0,"delivered":0,"outcome":"passed"}])");
    }
    // Without GET every row is sent, and that is said once.
    auto no_get = serve({"--get-answer", "405"});
    const auto again = batch({"-j", "1", "--skip-unchanged", "rows.csv"});
    catch_up(*no_get);
    EXPECT_EQ(again.run.status, 0) << again.run.err;
    EXPECT_TRUE(again.run.err.starts_with(
        "plinket-batch: the server answers GET with 405: what it holds can't be known, and every row is sent\n"))
        << again.run.err;
    EXPECT_EQ(gets_logged(*no_get), 1u);
    EXPECT_EQ(posts_logged(*no_get), rows.size());
}

// The blob plinket leaves in its work file when the server can't be reached.
std::string plinkets_work_file(const row& r, const fs::path& cwd) {
    const auto run = test::run_plinket({r.subdoc_json, r.subdoc_type, r.tr181, r.mac}, cwd);
    EXPECT_EQ(run.status, 1) << run.out;
    const fs::path work_file = cwd / (r.subdoc_type + ".msgpack");
    std::string blob = test::read_file(work_file);
    fs::remove(work_file);
    return blob;
}

std::string shown(const fs::path& blob_file) {
    const auto r = test::run({SHOW_BIN, "-c", blob_file.string()}, blob_file.parent_path(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Blob files are plinket's work-file blob, readable by plinket-show, named by the percent-encoded
// MAC and type so that they stay in their directory: all of them on a dry run or a plan, otherwise
// those of the rows not delivered.
TEST_F(Batch, BlobFilesArePlinketsBlobsInsideTheirDirectory) {
    auto rows = numbered_rows(4);
    rows[1].mac = "../../escaped";
    rows[2].mac = "a/b%c";
    rows[3].subdoc_type = std::string(90, ':');  // too long a name for the server's store: 414
    test::write_file(work / "bad.json", "[1,");
    rows.push_back({"bad.json", "lan", "Device.X", "aabbccddeeff"});
    write_manifest("rows.csv", rows);
    const std::vector<std::string> names = {"02:00:00:00:00:00.lan.msgpack", "..%2F..%2Fescaped.lan.msgpack",
                                            "a%2Fb%25c.lan.msgpack", "02:00:00:00:00:03." + std::string(90, ':') + ".msgpack"};
    std::vector<std::string> blobs;
    for (std::size_t i = 0; i < names.size(); ++i) blobs.push_back(plinkets_work_file(rows[i], work));
    auto server = serve();
    const auto before = test::entries(dir.path);
    auto work_before = test::entries(work);
    work_before.emplace_back("out");
    std::sort(work_before.begin(), work_before.end());

    struct case_t {
        std::vector<std::string> args;
        std::vector<std::size_t> written;  // rows whose blob is written
    };
    const std::vector<case_t> cases = {
        {{"--dry-run", "--blobs", "out/dry"}, {0, 1, 2, 3}},
        {{"--plan", "--blobs", "out/plan"}, {0, 1, 2, 3}},
        {{"--blobs", "out/sent"}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.emplace_back("rows.csv");
        const auto r = batch(args);
        EXPECT_EQ(r.run.status, 1) << r.run.err;
        const fs::path out = work / c.args[c.args.size() - 1];
        std::vector<std::string> want;
        for (auto i : c.written) want.push_back(names[i]);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(test::entries(out), want);
        for (auto i : c.written) {
            SCOPED_TRACE(names[i]);
            ASSERT_TRUE(fs::is_regular_file(out / names[i]));
            EXPECT_TRUE(test::read_file(out / names[i]) == blobs[i]);
            test::write_file(dir / "plinkets.msgpack", blobs[i]);
            EXPECT_EQ(shown(out / names[i]), shown(dir / "plinkets.msgpack"));
        }
        fs::remove(dir / "plinkets.msgpack");
        EXPECT_EQ(test::entries(dir.path), before) << "a file outside the work directory";
        EXPECT_EQ(test::entries(work), work_before) << "a file outside the blob directory";
    }
}

// --- resuming, signals, shards, limits ---

// A run killed midway leaves a report true up to its last line; resumed from it, no row that it
// shows delivered is sent again, unless its JSON file changed, and no row is lost.
TEST_F(Batch, ResumeAfterAKillDeliversEveryRowOnce) {
    const auto rows = numbered_rows(40);
    const manifest m = write_manifest("rows.csv", rows);
    auto server = serve({"--fault", "slow", "--delay-ms", "25"});
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto first_run = test::start({PLINKET_BATCH_BIN, "-j", "2", "--report", "first.jsonl", "rows.csv"}, work, null_fd,
                                       dir / "first.err");
    close(null_fd);
    const auto deadline = clock_type::now() + 20s;
    auto lines = [&] {
        const std::string t = fs::exists(work / "first.jsonl") ? test::read_file(work / "first.jsonl") : "";
        return std::count(t.begin(), t.end(), '\n');
    };
    while (lines() < 10 && clock_type::now() < deadline) std::this_thread::sleep_for(5ms);
    kill(first_run.pid, SIGKILL);
    const int st = first_run.wait(10s);
    ASSERT_TRUE(WIFSIGNALED(st)) << "it ended before it was killed";
    const std::string first_text = test::read_file(work / "first.jsonl");
    const auto first = by_line(parse_report(first_text));
    ASSERT_GE(first.size(), 10u);
    ASSERT_LT(first.size(), rows.size()) << "it was not killed midway";
    // A torn last line, as a kill while writing it would leave, is passed over.
    test::write_file(work / "first.jsonl", first_text + "{\"line\":" + std::to_string(m.lines[39]) + ",\"mac\":\"02:");

    std::set<std::size_t> delivered_first;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (first.contains(m.lines[i])) {
            EXPECT_EQ(first.at(m.lines[i]).result, "delivered");
            delivered_first.insert(i);
        }
    const std::size_t changed = *delivered_first.begin();
    test::write_file(work / rows[changed].subdoc_json, "{\"changed\": true}");

    const auto second = batch({"-j", "2", "--resume", "first.jsonl", "rows.csv"});
    EXPECT_EQ(second.run.status, 0) << second.run.err;
    expect_summary(second.run.err, {.rows = rows.size(),
                                    .delivered = rows.size() - delivered_first.size() + 1,
                                    .skipped = delivered_first.size() - 1});
    const auto report = by_line(second.report);
    ASSERT_EQ(report.size(), rows.size());
    catch_up(*server);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].mac);
        const report_entry& e = report.at(m.lines[i]);
        EXPECT_EQ(e.sha256, sha256_hex(blob_of(rows[i])));
        if (delivered_first.contains(i) && i != changed) {
            std::vector<std::string> keys = plain_keys;
            keys.emplace_back("delivered_before");
            EXPECT_EQ(e.keys, keys);
            EXPECT_EQ(e.result, "skipped");
            EXPECT_EQ(e.error, "not sent: delivered by an earlier run (--resume)");
            EXPECT_EQ(e.delivered_before, true);
            EXPECT_EQ(e.attempts, 0u);
            EXPECT_EQ(posts_answered(*server, rows[i].mac), 1u) << "delivered twice";
        } else {
            EXPECT_EQ(e.result, "delivered");
            EXPECT_GE(posts_answered(*server, rows[i].mac), 1u);
        }
    }
    EXPECT_EQ(posts_answered(*server, rows[changed].mac), 2u) << "a changed JSON file is sent again";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mac);
        EXPECT_TRUE(test::call(9007, "GET", "/api/v1/device/" + row.mac + "/document/lan").body == blob_of(row));
    }

    // Resumed from the resumed run's report, which has every row: nothing is sent.
    test::write_file(work / "second.jsonl", second.run.out);
    const std::size_t posts_before = posts_logged(*server);
    const auto third = batch({"--resume", "second.jsonl", "rows.csv"});
    EXPECT_EQ(third.run.status, 0) << third.run.err;
    expect_summary(third.run.err, {.rows = rows.size(), .skipped = rows.size()});
    catch_up(*server);
    EXPECT_EQ(posts_logged(*server), posts_before);
}

// Rows of one device and type, oldest first: the first failed, a later one was delivered. Resumed,
// the first is not sent again, which would put the older document back; what the server keeps is
// the last row's, and the run counts as done.
TEST_F(Batch, ResumeDoesNotSendARowALaterRowOfItsTargetSuperseded) {
    std::vector<row> rows;
    for (int v = 1; v <= 3; ++v) {
        test::write_file(work / ("v" + std::to_string(v) + ".json"), "{\"v\": " + std::to_string(v) + "}");
        rows.push_back({"v" + std::to_string(v) + ".json", "lan", "Device.X", "02:00:00:00:00:aa"});
    }
    const manifest m = write_manifest("rows.csv", rows);
    auto server = serve({"--answer", "400", "--answer-count", "1"});
    const auto first = batch({"-q", "--retries", "0", "--report", "first.jsonl", "rows.csv"});
    EXPECT_EQ(first.run.status, 1);
    const auto first_report = by_line(parse_report(test::read_file(work / "first.jsonl")));
    ASSERT_EQ(first_report.size(), 3u);
    EXPECT_EQ(first_report.at(m.lines[0]).result, "failed");
    EXPECT_EQ(first_report.at(m.lines[2]).result, "delivered");

    catch_up(*server);
    const std::size_t posts_before = posts_logged(*server);
    const auto second = batch({"--resume", "first.jsonl", "rows.csv"});
    EXPECT_EQ(second.run.status, 0) << second.run.err;
    const auto report = by_line(second.report);
    ASSERT_EQ(report.size(), 3u);
    const report_entry& superseded = report.at(m.lines[0]);
    EXPECT_EQ(superseded.result, "skipped");
    EXPECT_EQ(superseded.attempts, 0u);
    EXPECT_EQ(superseded.error, "not sent: line " + std::to_string(m.lines[2]) +
                                    ", a later row of the same device and type, was delivered");
    EXPECT_EQ(superseded.superseded_by, m.lines[2]);
    catch_up(*server);
    EXPECT_EQ(posts_logged(*server), posts_before) << "nothing was sent again";
    EXPECT_TRUE(test::call(9007, "GET", "/api/v1/device/02:00:00:00:00:aa/document/lan").body == blob_of(rows[2]));
}

// SIGINT, SIGTERM or SIGHUP drains the run: nothing new starts, and what is in flight ends within
// its connection's own bounds, however long past 5 s that is. A second SIGINT or SIGTERM stops it at
// once, abandoning what is in flight. The lines and the summary are written, the exit status tells
// the last signal, and --resume with the report delivers exactly the rows that were not delivered.
TEST_F(Batch, SignalsDrainTheRunAndASecondStopsIt) {
    struct case_t {
        int signal;
        std::optional<int> second{};  // sent `second_after` after the first
        std::chrono::milliseconds second_after{};
        std::vector<std::string> server;
        std::string result, error;  // of the rows in flight
        std::chrono::milliseconds at_least, below;  // from the first signal to the end
        std::string ending;        // of the summary line
        std::string not_started;   // the error of the rows not started
    };
    const std::vector<case_t> cases = {
        // A server that never answers: the drain would wait for the idle bound, the second signal ends it.
        {SIGTERM, SIGTERM, 5500ms, {"--fault", "stall"}, "failed", "abandoned: interrupted by SIGTERM", 5500ms, 7s,
         "stopped by SIGTERM while draining", "not started: drained on SIGTERM"},
        {SIGINT, {}, {}, {"--fault", "slow", "--delay-ms", "1500"}, "delivered", "", 700ms, 3s, "drained after SIGINT",
         "not started: drained on SIGINT"},
        // Answers that take longer than 5 s are still waited for.
        {SIGTERM, {}, {}, {"--fault", "slow", "--delay-ms", "6500"}, "delivered", "", 6000ms, 9s, "drained after SIGTERM",
         "not started: drained on SIGTERM"},
        {SIGHUP, {}, {}, {"--fault", "slow", "--delay-ms", "1500"}, "delivered", "", 700ms, 3s, "drained after SIGHUP",
         "not started: drained on SIGHUP"},
        // A SIGHUP during a drain changes nothing; a SIGINT then stops it.
        {SIGHUP, SIGHUP, 500ms, {"--fault", "slow", "--delay-ms", "2500"}, "delivered", "", 1700ms, 4s,
         "drained after SIGHUP", "not started: drained on SIGHUP"},
        {SIGHUP, SIGINT, 500ms, {"--fault", "slow", "--delay-ms", "6500"}, "failed", "abandoned: interrupted by SIGINT",
         500ms, 2s, "stopped by SIGINT while draining", "not started: drained on SIGHUP"},
    };
    const auto rows = numbered_rows(6);
    const manifest m = write_manifest("rows.csv", rows);
    int run_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signal)) + (c.second ? std::string(" then ") + sigabbrev_np(*c.second) : "") +
                     " " + testing::PrintToString(c.server));
        const std::string n = std::to_string(++run_number);
        auto server = serve(c.server, "store" + n);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto run = test::start({PLINKET_BATCH_BIN, "-j", "2", "--report", "report.jsonl", "rows.csv"}, work, null_fd,
                                     dir / "err.txt");
        close(null_fd);
        // Signalled once both connections have a request in flight.
        const std::string marker = " fault=" + c.server[1];
        auto in_flight = [&] {
            std::size_t k = 0;
            for (std::size_t at = 0; (at = server->output.find(marker, at)) != std::string::npos; ++at) ++k;
            return k;
        };
        const auto deadline = clock_type::now() + 10s;
        while (in_flight() < 2 && clock_type::now() < deadline) server->wait_for("\n", 20ms);
        ASSERT_EQ(in_flight(), 2u) << server->output;
        const auto t0 = clock_type::now();
        kill(run.pid, c.signal);
        if (c.second) {
            std::this_thread::sleep_until(t0 + c.second_after);
            int early = 0;
            if (waitpid(run.pid, &early, WNOHANG) != 0) {
                ADD_FAILURE() << "it ended before the second signal";
                continue;
            }
            kill(run.pid, *c.second);
        }
        const int st = run.wait(15s);
        const auto took = clock_type::now() - t0;
        if (!WIFEXITED(st)) {
            ADD_FAILURE() << "killed, or ended by the signal itself";
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(st), 128 + (c.second && *c.second != SIGHUP ? *c.second : c.signal));
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        // The rows in flight end as the signals let them; every other row that was read is
        // reported as not started, each once, so that --resume sends it.
        // The reader keeps rows ready ahead of the sending, so some were read and not started.
        const std::string report_text = test::read_file(work / "report.jsonl");
        const auto report = parse_report(report_text);
        EXPECT_GT(report.size(), 2u) << "rows read and not started get their line too";
        EXPECT_LE(report.size(), rows.size());
        std::size_t in_flight_rows = 0;
        std::set<std::uint64_t> lines, delivered;
        for (const auto& e : report) {
            EXPECT_TRUE(lines.insert(e.line).second) << "line " << e.line << " reported twice";
            if (e.result == "delivered") delivered.insert(e.line);
            if (e.attempts == 0) {
                EXPECT_EQ(e.result, "skipped");
                EXPECT_EQ(e.error, c.not_started);
                continue;
            }
            ++in_flight_rows;
            EXPECT_EQ(e.result, c.result);
            if (c.error.empty())
                EXPECT_EQ(e.error, std::nullopt);
            else
                EXPECT_EQ(e.error, c.error);
        }
        EXPECT_EQ(in_flight_rows, 2u);
        const std::string err = test::read_file(dir / "err.txt");
        summary want{.rows = report.size(), .skipped = report.size() - 2, .ending = c.ending};
        (c.result == "delivered" ? want.delivered : want.failed) = 2;
        expect_summary(err, want);

        // Resumed against a server that answers at once: each row not delivered is sent, and no other.
        server.reset();
        auto plain = serve({}, "resumed" + n);
        test::write_file(work / "first.jsonl", report_text);
        const auto resumed = batch({"-q", "--resume", "first.jsonl", "rows.csv"});
        EXPECT_EQ(resumed.run.status, 0) << resumed.run.err;
        catch_up(*plain);
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(posts_answered(*plain, rows[i].mac), delivered.contains(m.lines[i]) ? 0u : 1u) << rows[i].mac;
    }
}

// A drain starts no new attempt: a row waiting to retry (here for the 30 s its 503 asked) ends at
// once, failed with that attempt's status and error, and --resume sends it again.
TEST_F(Batch, ADrainEndsARowWaitingToRetryWithItsLastError) {
    const auto rows = numbered_rows(3);
    const manifest m = write_manifest("rows.csv", rows);
    auto server = serve({"--answer", "503", "--answer-count", "1", "--retry-after", "30"});
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto run = test::start({PLINKET_BATCH_BIN, "-j", "1", "--report", "report.jsonl", "rows.csv"}, work, null_fd,
                                 dir / "err.txt");
    close(null_fd);
    // The other rows delivered, the first one waits for its retry.
    const auto deadline = clock_type::now() + 10s;
    while (posts_logged(*server) < 3 && clock_type::now() < deadline) server->wait_for("\n", 20ms);
    ASSERT_EQ(posts_logged(*server), 3u) << server->output;
    std::this_thread::sleep_for(200ms);
    const auto t0 = clock_type::now();
    kill(run.pid, SIGTERM);
    const int st = run.wait(15s);
    EXPECT_LT(clock_type::now() - t0, 2s) << "it waited for the retry";
    ASSERT_TRUE(WIFEXITED(st)) << "killed, or ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    const auto report = by_line(parse_report(test::read_file(work / "report.jsonl")));
    ASSERT_EQ(report.size(), rows.size());
    const report_entry& waiting = report.at(m.lines[0]);
    EXPECT_EQ(waiting.result, "failed");
    EXPECT_EQ(waiting.attempts, 1u);
    EXPECT_EQ(waiting.status, 503u);
    EXPECT_EQ(waiting.error, "Request failed with http response -  503");
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(report.at(m.lines[i]).result, "delivered");
    expect_summary(test::read_file(dir / "err.txt"),
                   {.rows = 3, .delivered = 2, .failed = 1, .ending = "drained after SIGTERM"});
    catch_up(*server);
    EXPECT_EQ(posts_logged(*server), 3u) << "no new attempt";

    test::write_file(work / "first.jsonl", test::read_file(work / "report.jsonl"));
    const auto resumed = batch({"-q", "--resume", "first.jsonl", "rows.csv"});
    EXPECT_EQ(resumed.run.status, 0) << resumed.run.err;
    catch_up(*server);
    EXPECT_EQ(posts_answered(*server, rows[0].mac), 1u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(posts_answered(*server, rows[i].mac), 1u) << rows[i].mac;
}

// A stage's wait is drained at once; a run ended by a drain there, or by a stage that failed,
// gives every row one line, and --resume from its report delivers the rest once.
TEST_F(Batch, AStagedRunEndedEitherWayIsResumedWhereItStopped) {
    const auto rows = numbered_rows(8);
    const manifest m = write_manifest("rows.csv", rows);
    for (const bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained during --phase-wait" : "a stage failed");
        fs::remove_all(dir / "store");
        int st = -1;
        {
            auto server = drained ? serve() : serve({"--answer", "400", "--answer-count", "1"});
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const auto run = test::start({PLINKET_BATCH_BIN, "-j", "4", "--phases", "2,100%", "--phase-wait", "30s",
                                          "--report", "first.jsonl", "rows.csv"},
                                         work, null_fd, dir / "err.txt");
            close(null_fd);
            if (drained) {
                const auto deadline = clock_type::now() + 10s;
                while (test::read_file(dir / "err.txt").find("starts in 30 s") == std::string::npos && clock_type::now() < deadline)
                    std::this_thread::sleep_for(10ms);
                kill(run.pid, SIGTERM);
            }
            const auto t0 = clock_type::now();
            st = run.wait(15s);
            EXPECT_LT(clock_type::now() - t0, 3s) << "it waited out the stage's wait";
            catch_up(*server);
            EXPECT_EQ(posts_logged(*server), 2u);
        }
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), drained ? 128 + SIGTERM : 1);
        const auto first = by_line(parse_report(test::read_file(work / "first.jsonl")));
        ASSERT_EQ(first.size(), rows.size());
        const std::string reason = drained ? "not started: drained on SIGTERM" : "not started: phase 1 (2) ended with 1 of 2 rows delivered";
        for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(first.at(m.lines[i]).error, reason) << i;

        auto server = serve();
        const auto resumed = batch({"-j", "4", "--phases", "2,100%", "--resume", "first.jsonl", "rows.csv"});
        EXPECT_EQ(resumed.run.status, 0) << resumed.run.err;
        EXPECT_EQ(by_line(resumed.report).size(), rows.size());
        catch_up(*server);
        std::size_t sent = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool delivered_first = first.at(m.lines[i]).result == "delivered";
            EXPECT_EQ(posts_answered(*server, rows[i].mac), delivered_first ? 0u : 1u) << i;
            sent += delivered_first ? 0 : 1;
        }
        EXPECT_EQ(sent, drained ? 6u : 7u);
    }
}

// The 64-bit FNV-1a hash of a MAC's bytes, by which --shard places its device.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return h;
}

// --shard K/N takes the rows of the devices whose MAC hashes to K-1 mod N: for K = 1..N together
// every row once, and all rows of one device (the last three here) in one shard.
TEST_F(Batch, ShardsTogetherCoverTheManifestOnce) {
    auto rows = numbered_rows(14);
    rows[1].tr181 = "Device.Two\nLines";
    rows[12].mac = rows[13].mac = rows[11].mac;
    const manifest m = write_manifest("rows.csv", rows);
    auto server = serve();
    for (std::size_t n : {1u, 3u, 4u}) {
        std::set<std::uint64_t> covered;
        for (std::size_t k = 1; k <= n; ++k) {
            SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(n));
            const auto r = batch({"-q", "--shard", std::to_string(k) + "/" + std::to_string(n), "rows.csv"});
            EXPECT_EQ(r.run.status, 0) << r.run.err;
            std::set<std::uint64_t> got, want;
            for (const auto& e : r.report) {
                EXPECT_EQ(e.result, "delivered");
                got.insert(e.line);
                EXPECT_TRUE(covered.insert(e.line).second) << "line " << e.line << " in two shards";
            }
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (fnv1a(rows[i].mac) % n == k - 1) want.insert(m.lines[i]);
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(covered, std::set<std::uint64_t>(m.lines.begin(), m.lines.end()));
    }
    catch_up(*server);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(posts_answered(*server, rows[i].mac), 3u) << rows[i].mac;
    EXPECT_EQ(posts_answered(*server, rows[11].mac), 9u) << "the device of three rows, in each of three runs";
}

// --max-failures N: once N rows failed or were refused, no new row starts (one connection here, so
// that rows start in their order); --canary N: the first N rows go alone (four connections that
// could carry more), and the rest only when all of them were delivered.
TEST_F(Batch, MaxFailuresAndCanaryStopNewRows) {
    struct case_t {
        std::vector<std::string> server, batch;
        std::size_t delivered, failed, skipped;
        std::string skip_reason;
    };
    const std::string canary_failed = "not started: the canary rows were not all delivered";
    const std::vector<case_t> cases = {
        {{"--answer", "400"}, {"-j", "1", "--max-failures", "2"}, 0, 2, 6, "not started: 2 rows had failed (--max-failures 2)"},
        {{"--answer", "400", "--answer-count", "1"}, {"-j", "1", "--max-failures", "2"}, 7, 1, 0, ""},
        {{"--answer", "400", "--answer-count", "1"}, {"-j", "4", "--canary", "2"}, 1, 1, 6, canary_failed},
        {{"--answer", "400", "--answer-count", "2"}, {"-j", "4", "--canary", "2", "--max-failures", "5"}, 0, 2, 6, canary_failed},
        {{}, {"-j", "4", "--canary", "3"}, 8, 0, 0, ""},
    };
    const auto rows = numbered_rows(8);
    const manifest m = write_manifest("rows.csv", rows);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.batch) + " " + testing::PrintToString(c.server));
        auto server = serve(c.server);
        std::vector<std::string> args = c.batch;
        args.emplace_back("rows.csv");
        const auto r = batch(args);
        catch_up(*server);
        EXPECT_EQ(r.run.status, c.delivered == rows.size() ? 0 : 1);
        expect_summary(r.run.err, {.rows = rows.size(), .delivered = c.delivered, .failed = c.failed, .skipped = c.skipped,
                                   .ending = c.skip_reason.empty() ? "" : c.skip_reason.substr(std::strlen("not started: "))});
        EXPECT_EQ(posts_logged(*server), c.delivered + c.failed);
        const auto report = by_line(r.report);
        ASSERT_EQ(report.size(), rows.size());
        for (std::size_t i = rows.size() - c.skipped; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            const report_entry& e = report.at(m.lines[i]);
            EXPECT_EQ(e.result, "skipped");
            EXPECT_EQ(e.error, c.skip_reason);
            EXPECT_EQ(e.attempts, 0u);
            EXPECT_EQ(e.mac, rows[i].mac);
        }
    }
}

// The rows whose POSTs the server answered, by number (devices as Batch::mac_of gives them), in
// the order it answered them.
std::vector<std::size_t> rows_in_log_order(const test::docserver& s, std::size_t rows) {
    std::vector<std::size_t> order;
    for (std::size_t at = 0, eol; (eol = s.output.find('\n', at)) != std::string::npos; at = eol + 1) {
        const std::string line = s.output.substr(at, eol - at);
        if (!line.starts_with("POST device=") || line.find(" status=") == std::string::npos) continue;
        for (std::size_t i = 0; i < rows; ++i) {
            char device[40];
            std::snprintf(device, sizeof device, "02:00:00:00:%02zx:%02zx", i >> 8, i & 0xff);
            if (line.starts_with(std::string("POST device=") + device + " ")) order.push_back(i);
        }
    }
    return order;
}

// --phases LIST: the rows go in stages, each only once the one before has ended and passed: every
// row delivered, or --abort-if-failed where it is given; --phase-wait D between them. The server
// answers after a jittered delay, so that without the stages the rows would end in another order.
TEST_F(Batch, PhasesGoOneAfterAnotherAndStopAtOneThatFailed) {
    struct case_t {
        std::string what;
        std::vector<std::string> server, batch;
        std::vector<std::size_t> stage_rows;  // the rows of each stage, as the summary gives them
        std::string outcomes;                 // each stage's, joined by ','
        std::size_t delivered, failed, not_started;
        std::string reason, ended;
        std::chrono::milliseconds at_least{0};
    };
    const std::vector<std::string> jittered = {"--fault", "slow", "--delay-ms", "50", "--delay-jitter-ms", "300"};
    const std::vector<case_t> cases = {
        {"every stage passes", jittered, {"-j", "8", "--phases", "2,50%,100%"}, {2, 2, 4}, "passed,passed,passed", 8, 0, 0,
         "", "done"},
        {"a count after a share that reaches further", jittered, {"-j", "8", "--phases", "25%,3,100%"}, {2, 1, 5},
         "passed,passed,passed", 8, 0, 0, "", "done"},
        {"a stage with a failure stops the run", {"--answer", "400", "--answer-count", "1"},
         {"-j", "4", "--phases", "1,50%,100%"}, {1, 0, 0}, "failed,not started,not started", 0, 1, 7,
         "not started: phase 1 (1) ended with 0 of 1 rows delivered", "phase"},
        // The abort rule judges a stage by its own rows, whatever --abort-min: a canary that failed stops the run.
        {"with an abort rule a canary that failed fails its stage", {"--answer", "400", "--answer-count", "1"},
         {"-j", "4", "--phases", "1,50%,100%", "--abort-if-failed", "50", "--abort-min", "4"}, {1, 0, 0},
         "failed,not started,not started", 0, 1, 7,
         "not started: phase 1 (1): 1 of 1 rows ended failed (100%), more than --abort-if-failed 50%", "phase"},
        {"with an abort rule a stage within it passes", {"--answer", "400", "--answer-count", "1"},
         {"-j", "1", "--phases", "4,100%", "--abort-if-failed", "50", "--abort-min", "10"}, {4, 4},
         "passed,passed", 7, 1, 0, "", "done"},
        {"the abort rule fails a stage", {"--answer", "400", "--answer-count", "3"},
         {"-j", "1", "--phases", "4,100%", "--abort-if-failed", "50", "--abort-min", "4"}, {4, 0},
         "failed,not started", 1, 3, 4, "not started: 3 of 4 rows ended failed (75%), more than --abort-if-failed 50%",
         "abort-if-failed"},
        {"--phase-wait between stages", {}, {"-j", "4", "--phases", "1,100%", "--phase-wait", "800ms"}, {1, 7},
         "passed,passed", 8, 0, 0, "", "done", 800ms},
    };
    const auto rows = numbered_rows(8);
    const manifest m = write_manifest("rows.csv", rows);
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = serve(c.server);
        std::vector<std::string> args = c.batch;
        for (const char* a : {"--summary", "summary.json", "rows.csv"}) args.emplace_back(a);
        const auto began = clock_type::now();
        const auto r = batch(args);
        const auto took = clock_type::now() - began;
        catch_up(*server);
        EXPECT_EQ(r.run.status, c.delivered == rows.size() ? 0 : 1) << r.run.err;
        EXPECT_GE(took, c.at_least);
        if (c.at_least.count() > 0) {
            EXPECT_NE(r.run.err.find("plinket-batch: phase 1 (1) passed: 1 of 1 rows delivered; phase 2 (100%) starts in 800 ms\n"),
                      std::string::npos) << r.run.err;
        }
        const auto report = by_line(r.report);
        ASSERT_EQ(report.size(), rows.size());
        for (std::size_t i = rows.size() - c.not_started; i < rows.size(); ++i) {
            EXPECT_EQ(report.at(m.lines[i]).result, "skipped") << i;
            EXPECT_EQ(report.at(m.lines[i]).error, c.reason) << i;
        }
        // The server saw each stage's rows before any of the next one's.
        const std::vector<std::size_t> order = rows_in_log_order(*server, rows.size());
        ASSERT_EQ(order.size(), c.delivered + c.failed);
        std::size_t from = 0;
        for (std::size_t stage_rows : c.stage_rows) {
            const std::size_t to = std::min(from + stage_rows, order.size());
            EXPECT_EQ(std::set<std::size_t>(order.begin() + from, order.begin() + to).size(), to - from);
            for (std::size_t k = from; k < to; ++k) EXPECT_TRUE(order[k] >= from && order[k] < from + stage_rows) << "row " << order[k];
            from = to;
        }
        const auto o = parser.load((work / "summary.json").string()).get_object();
        ASSERT_FALSE(o.error());
        EXPECT_EQ(std::string_view(o["ended"].get_string().value()), c.ended);
        std::string outcomes;
        std::vector<std::size_t> stage_rows;
        for (auto stage : o["stages"].get_array()) {
            outcomes += (outcomes.empty() ? "" : ",") + std::string(stage["outcome"].get_string().value());
            stage_rows.push_back(static_cast<std::size_t>(stage["rows"].get_uint64().value()));
        }
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(stage_rows, c.stage_rows);
    }
}

// --abort-if-failed P% (--abort-min M, 10 by default): once M rows have ended and more than P% of
// them failed or were refused, no new row starts, and the rest are reported with the figures. One
// connection, so that rows end in manifest order; the server fails the first `failing` requests.
// Rows skipped by --resume count in neither figure.
TEST_F(Batch, AbortIfFailedStopsNewRowsOnceTheShareOfFailuresIsTooHigh) {
    struct case_t {
        std::vector<std::string> options;
        std::size_t failing;           // requests the server answers with 400
        std::size_t refused_first;     // the first rows name a JSON file that is missing
        std::size_t resumed_first;     // the first rows an earlier report shows delivered
        std::size_t delivered, failed, refused, not_started;
        std::string reason;
    };
    const std::string more = " rows ended failed ";
    const std::vector<case_t> cases = {
        // The default --abort-min: after 10 rows, not at the 6 failures of the first 6.
        {{"--abort-if-failed", "25%"}, 6, 0, 0, 4, 6, 0, 10,
         "not started: 6 of 10 rows ended failed (60%), more than --abort-if-failed 25%"},
        {{"--abort-if-failed=30", "--abort-min", "3"}, 1, 0, 0, 2, 1, 0, 17,
         "not started: 1 of 3 rows ended failed (33.3%), more than --abort-if-failed 30%"},
        // Exactly the share is not more than it.
        {{"--abort-if-failed", "50%", "--abort-min=4"}, 2, 0, 0, 18, 2, 0, 0, ""},
        {{"--abort-if-failed", "50%", "--abort-min=4"}, 3, 0, 0, 1, 3, 0, 16,
         "not started: 3 of 4 rows ended failed (75%), more than --abort-if-failed 50%"},
        {{"--abort-if-failed", "0", "--abort-min", "1"}, 1, 0, 0, 0, 1, 0, 19,
         "not started: 1 of 1 rows ended failed (100%), more than --abort-if-failed 0%"},
        {{"--abort-if-failed", "0%", "--abort-min", "1"}, 0, 0, 0, 20, 0, 0, 0, ""},
        {{"--abort-if-failed", "100%", "--abort-min", "1"}, 20, 0, 0, 0, 20, 0, 0, ""},
        // Refused rows count as failed.
        {{"--abort-if-failed", "50%", "--abort-min", "5"}, 1, 2, 0, 2, 1, 2, 15,
         "not started: 3 of 5 rows ended failed (60%), more than --abort-if-failed 50%"},
        // Rows skipped by --resume count in neither: 3 of the 4 sent, not 3 of 14.
        {{"--abort-if-failed", "50%", "--abort-min", "4"}, 3, 0, 10, 1, 3, 0, 6,
         "not started: 3 of 4 rows ended failed (75%), more than --abort-if-failed 50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + " failing " + std::to_string(c.failing));
        auto rows = numbered_rows(20);
        for (std::size_t i = 0; i < c.refused_first; ++i) rows[i].subdoc_json = "missing.json";
        const manifest m = write_manifest("rows.csv", rows);
        std::string earlier;
        for (std::size_t i = 0; i < c.resumed_first; ++i)
            earlier += "{\"line\":" + std::to_string(m.lines[i]) + ",\"mac\":\"" + rows[i].mac +
                       "\",\"type\":\"lan\",\"status\":200,\"result\":\"delivered\",\"attempts\":1,\"ms\":1,\"error\":null,"
                       "\"sha256\":\"" + sha256_hex(blob_of(rows[i])) + "\"}\n";
        test::write_file(work / "earlier.jsonl", earlier);
        auto server = serve({"--answer", "400", "--answer-count", std::to_string(c.failing)});
        std::vector<std::string> args = {"-j", "1", "--resume", "earlier.jsonl"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.emplace_back("rows.csv");
        const auto r = batch(args);
        catch_up(*server);
        EXPECT_EQ(r.run.status, c.failed + c.refused + c.not_started == 0 ? 0 : 1) << r.run.err;
        expect_summary(r.run.err, {.rows = rows.size(), .delivered = c.delivered, .failed = c.failed, .refused = c.refused,
                                   .skipped = c.resumed_first + c.not_started,
                                   .ending = c.reason.empty() ? "" : c.reason.substr(std::strlen("not started: "))});
        EXPECT_EQ(posts_logged(*server), c.delivered + c.failed);
        const auto report = by_line(r.report);
        ASSERT_EQ(report.size(), rows.size());
        for (std::size_t i = rows.size() - c.not_started; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            const report_entry& e = report.at(m.lines[i]);
            EXPECT_EQ(e.result, "skipped");
            EXPECT_EQ(e.error, c.reason);
            EXPECT_EQ(e.attempts, 0u);
        }
    }
}

// --summary FILE: one JSON object when the run ends, whatever ended it, that agrees with the report:
// the rows by result and by status, the percentiles of the sent rows' ms, the rate, the canary's
// stage and what ended the run.
struct summary_case {
    std::string what;
    std::vector<std::string> server, batch;
    std::optional<int> signal;  // sent once two requests are in flight
    std::string ended;
    int exit_status;
    std::string stages;  // as JSON
};

TEST_F(Batch, SummaryFileTellsTheWholeRun) {
    const std::vector<summary_case> cases = {
        {"every row delivered", {}, {"-j", "4"}, {}, "done", 0, "[]"},
        // A canary counts devices: the second device has two rows.
        {"a canary that passed", {"--answer", "400", "--answer-count", "0"}, {"-j", "4", "--canary", "3"}, {}, "done", 0,
         R"([{"name":"canary","rows":4,"delivered":4,"outcome":"passed"},{"name":"rest","rows":4,"delivered":4,"outcome":"passed"}])"},
        {"a canary that failed", {"--answer", "400", "--answer-count", "1"}, {"-j", "4", "--canary", "2"}, {}, "canary", 1,
         R"([{"name":"canary","rows":3,"delivered":2,"outcome":"failed"},{"name":"rest","rows":0,"delivered":0,"outcome":"not started"}])"},
        {"a phase that failed", {"--answer", "400", "--answer-count", "2"}, {"-j", "4", "--phases", "1,25%,100%"}, {}, "phase", 1,
         R"([{"name":"1","rows":1,"delivered":0,"outcome":"failed"},{"name":"25%","rows":0,"delivered":0,"outcome":"not started"},)"
         R"({"name":"100%","rows":0,"delivered":0,"outcome":"not started"}])"},
        {"--max-failures", {"--answer", "503"}, {"-j", "1", "--retries", "0", "--max-failures", "2"}, {}, "max-failures", 1, "[]"},
        {"--abort-if-failed", {"--answer", "400", "--answer-count", "2"}, {"-j", "1", "--abort-if-failed", "50", "--abort-min", "2"},
         {}, "abort-if-failed", 1, "[]"},
        {"a dry run", {}, {"--dry-run"}, {}, "done", 0, "[]"},
        {"a drain", {"--fault", "slow", "--delay-ms", "800"}, {"-j", "2"}, SIGTERM, "drained", 143, "[]"},
        // The drain left a canary row unsent: the canary is unfinished, not failed. Its rows are those of
        // its devices that had begun (the fourth row's device had not).
        {"a drain during the canary", {"--fault", "slow", "--delay-ms", "800"}, {"-j", "2", "--canary", "3"}, SIGTERM,
         "drained", 143,
         R"([{"name":"canary","rows":3,"delivered":2,"outcome":"unfinished"},{"name":"rest","rows":0,"delivered":0,"outcome":"not started"}])"},
    };
    auto rows = numbered_rows(8);
    rows[2].mac = rows[1].mac;  // the third row waits for the second
    write_manifest("rows.csv", rows);
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = serve(c.server);
        std::vector<std::string> args = c.batch;
        for (const char* a : {"--report", "report.jsonl", "--summary", "summary.json", "rows.csv"}) args.emplace_back(a);
        int status = -1;
        if (c.signal) {
            std::vector<std::string> argv = {PLINKET_BATCH_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const auto run = test::start(argv, work, null_fd, dir / "err.txt");
            close(null_fd);
            const auto deadline = clock_type::now() + 10s;
            while (posts_logged(*server) < 2 && clock_type::now() < deadline) server->wait_for("\n", 20ms);
            kill(run.pid, *c.signal);
            const int st = run.wait(15s);
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        } else {
            status = batch(args).run.status;
        }
        EXPECT_EQ(status, c.exit_status);
        const auto report = parse_report(test::read_file(work / "report.jsonl"));
        const std::string text = test::read_file(work / "summary.json");
        ASSERT_TRUE(text.ends_with("}\n")) << text;
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        simdjson::dom::object o;
        ASSERT_FALSE(parser.parse(text).get_object().get(o)) << text;

        std::map<std::string, std::uint64_t> results = {{"delivered", 0}, {"failed", 0}, {"refused", 0}, {"skipped", 0}};
        std::map<std::string, std::uint64_t> statuses;
        std::vector<std::uint64_t> ms;
        for (const auto& e : report) {
            ++results[e.result];
            if (e.status) ++statuses[std::to_string(*e.status)];
            if (e.attempts > 0) ms.push_back(e.ms);
        }
        std::vector<std::string> keys;
        for (auto [key, value] : o) keys.emplace_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"rows", "results", "statuses", "ms", "seconds", "deliveries_per_second",
                                                  "stages", "plans", "manifest_rows", "not_reached", "devices", "reason",
                                                  "ended", "signal", "exit_status"}));
        EXPECT_TRUE(o["plans"].is_null());
        EXPECT_EQ(std::uint64_t(o["rows"]), report.size());
        EXPECT_EQ(std::uint64_t(o["manifest_rows"]), rows.size());
        EXPECT_EQ(std::uint64_t(o["not_reached"]), rows.size() - report.size());
        // Devices by how many of their rows the report shows delivered; the half-done ones by MAC.
        std::map<std::string, std::pair<int, int>> by_device;  // delivered, not
        for (const auto& e : report) ++(e.result == "delivered" ? by_device[*e.mac].first : by_device[*e.mac].second);
        std::uint64_t all = 0, some = 0, none = 0;
        std::vector<std::string> partial;
        for (const auto& [mac, n] : by_device) {
            if (n.second == 0) ++all;
            else if (n.first == 0) ++none;
            else ++some, partial.push_back(mac);
        }
        EXPECT_EQ(std::uint64_t(o["devices"]["all"]), all);
        EXPECT_EQ(std::uint64_t(o["devices"]["some"]), some);
        EXPECT_EQ(std::uint64_t(o["devices"]["none"]), none);
        std::vector<std::string> got_partial;
        for (auto mac : simdjson::dom::array(o["devices"]["partial"])) got_partial.emplace_back(std::string_view(mac));
        EXPECT_EQ(got_partial, partial);
        EXPECT_EQ(o["reason"].is_null(), c.ended == "done") << text;
        std::map<std::string, std::uint64_t> got_results, got_statuses;
        for (auto [key, value] : simdjson::dom::object(o["results"])) got_results[std::string(key)] = std::uint64_t(value);
        for (auto [key, value] : simdjson::dom::object(o["statuses"])) got_statuses[std::string(key)] = std::uint64_t(value);
        EXPECT_EQ(got_results, results);
        EXPECT_EQ(got_statuses, statuses);
        if (ms.empty()) {
            EXPECT_TRUE(o["ms"].is_null()) << text;
        } else {
            std::sort(ms.begin(), ms.end());
            auto rank = [&](double p) { return ms[std::max<std::size_t>(1, std::size_t(std::ceil(p * double(ms.size())))) - 1]; };
            EXPECT_EQ(std::uint64_t(o["ms"]["p50"]), rank(0.5));
            EXPECT_EQ(std::uint64_t(o["ms"]["p90"]), rank(0.9));
            EXPECT_EQ(std::uint64_t(o["ms"]["p99"]), rank(0.99));
            EXPECT_EQ(std::uint64_t(o["ms"]["max"]), ms.back());
        }
        const double seconds = double(o["seconds"]), rate = double(o["deliveries_per_second"]);
        EXPECT_GT(seconds, 0);
        EXPECT_LT(seconds, 30);
        EXPECT_NEAR(rate * seconds, double(results["delivered"]), 0.01 * double(results["delivered"]) + 0.01) << text;
        EXPECT_EQ(simdjson::to_string(o["stages"]), c.stages);
        EXPECT_EQ(std::string_view(o["ended"]), c.ended);
        if (c.signal)
            EXPECT_EQ(std::string_view(o["signal"]), std::string("SIG") + sigabbrev_np(*c.signal));
        else
            EXPECT_TRUE(o["signal"].is_null()) << text;
        EXPECT_EQ(int64_t(o["exit_status"]), c.exit_status);
    }
}

// --rate N: requests are spread to at most N a second, however many connections could carry them.
TEST_F(Batch, RateSpacesTheRequests) {
    const auto rows = numbered_rows(11);
    write_manifest("rows.csv", rows);
    auto server = serve();
    const auto t0 = clock_type::now();
    const auto r = batch({"-j", "8", "--rate", "25", "-q", "rows.csv"});
    const auto took = clock_type::now() - t0;
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.report.size(), rows.size());
    EXPECT_GE(took, 380ms) << "11 requests at 25 a second take 400 ms from the first to the last";
    EXPECT_LT(took, 3s);
}

// A server that answers "Connection: close" (and then reads on without answering) gets each
// following request on a new connection.
TEST_F(Batch, AConnectionTheServerClosesIsOpenedAgain) {
    test::write_file(dir / "answer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const auto rows = numbered_rows(6);
    write_manifest("rows.csv", rows);
    auto server = serve({"--answer-file", (dir / "answer").string(), "--answer-count", "3"});
    const auto r = batch({"-j", "1", "-q", "rows.csv"}, 20s);
    catch_up(*server);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_EQ(r.report.size(), rows.size());
    for (const auto& e : r.report) {
        EXPECT_EQ(e.result, "delivered");
        EXPECT_EQ(e.attempts, 1u);
        EXPECT_LT(e.ms, 5000u);
    }
    EXPECT_EQ(posts_logged(*server), rows.size()) << server->output;
}

// On a terminal, standard error shows a progress line redrawn in place, then the summary.
TEST_F(Batch, ProgressIsRedrawnOnATerminal) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no terminal here: util-linux's script(1) is missing";
    const auto rows = numbered_rows(8);
    write_manifest("rows.csv", rows);
    auto server = serve({"--fault", "slow", "--delay-ms", "150"});
    const std::string command = "'" PLINKET_BATCH_BIN "' -j 1 --report report.jsonl rows.csv";
    const auto r = test::run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, work, 30s);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\rplinket-batch: "), std::string::npos) << r.out;
    static const std::regex progress(R"(plinket-batch: \d+ of 8 rows, \d+ delivered, 0 failed, [0-9.]+/s, ETA [^\r\n]*)");
    EXPECT_TRUE(std::regex_search(r.out, progress)) << r.out;
    EXPECT_NE(r.out.find("plinket-batch: 8 rows in "), std::string::npos) << r.out;
    EXPECT_EQ(parse_report(test::read_file(work / "report.jsonl")).size(), rows.size());
}

// With --summary, on a terminal its JSON is also standard error's last line, after the summary line.
TEST_F(Batch, SummaryIsTheLastLineOnATerminal) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no terminal here: util-linux's script(1) is missing";
    write_manifest("rows.csv", numbered_rows(3));
    auto server = serve();
    const std::string command = "'" PLINKET_BATCH_BIN "' --report report.jsonl --summary summary.json rows.csv";
    const auto r = test::run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, work, 30s);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string json = test::read_file(work / "summary.json");
    ASSERT_TRUE(json.starts_with("{\"rows\":3,")) << json;
    std::string want = json;
    want.insert(want.size() - 1, "\r");  // the terminal's line break
    EXPECT_TRUE(r.out.ends_with("\n" + want)) << r.out;
    EXPECT_NE(r.out.find("plinket-batch: 3 rows in "), std::string::npos) << r.out;
}

// The report goes to --report FILE instead of standard output; -q leaves standard error empty.
TEST_F(Batch, ReportFileAndQuiet) {
    const auto rows = numbered_rows(3);
    write_manifest("rows.csv", rows);
    auto server = serve();
    const auto r = batch({"--quiet", "--report=report.jsonl", "rows.csv"});
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.run.err, "");
    const auto report = parse_report(test::read_file(work / "report.jsonl"));
    EXPECT_EQ(report.size(), rows.size());
    for (const auto& e : report) EXPECT_EQ(e.result, "delivered");
}

}  // namespace

namespace {

// An answer is judged as plinket judges it, however oddly it is written: lines that end in LF
// alone, interim answers, HTTP/1.0, a body that ends only when the connection does.
TEST_F(Batch, AnswersAreReadAsPlinketReadsThem) {
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n"},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\n\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"HTTP/1.0 with a body to the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nstored"},
        {"no length, no close", "HTTP/1.1 200 OK\n\nstored"},
        {"a reason that is no token", "HTTP/1.1 200 \x01\x02\r\nContent-Length: 0\r\n\r\n"},
        {"201, LF line ends", "HTTP/1.1 201 Created\nConnection: close\n\n"},
        {"404 with a body", "HTTP/1.1 404 Not Found\nContent-Length: 9\n\nnot found"},
    };
    const auto rows = numbered_rows(1);
    write_manifest("rows.csv", rows);
    for (const auto& [what, answer] : answers) {
        SCOPED_TRACE(what);
        test::write_file(dir / "answer", answer);
        auto server = serve({"--answer-file", (dir / "answer").string()});
        const auto single = test::run_plinket({rows[0].subdoc_json, "lan", "Device.X", rows[0].mac}, work, 20s);
        ASSERT_EQ(single.status, 0) << single.err;
        const auto r = batch({"-q", "--retries", "0", "rows.csv"}, 20s);
        ASSERT_EQ(r.report.size(), 1u) << r.run.out << r.run.err;
        const std::string line = single.out.substr(0, single.out.find('\n'));
        if (line == "Request successful") {
            EXPECT_EQ(r.report[0].result, "delivered") << r.run.out;
            EXPECT_EQ(r.run.status, 0);
        } else {
            EXPECT_EQ(r.report[0].result, "failed") << r.run.out;
            EXPECT_EQ(r.report[0].error, line);
            EXPECT_EQ(r.run.status, 1);
        }
        EXPECT_LT(r.report[0].ms, 5000u) << "the answer was complete long before";
    }
}

}  // namespace

// --- the run's files ---

namespace {

// A JSON Lines manifest saved with a byte order mark, as some editors save it, delivers its rows,
// numbered as they are without it.
TEST_F(Batch, AJsonLinesManifestWithAByteOrderMarkDeliversItsRows) {
    const auto rows = numbered_rows(3);
    const manifest m = jsonl_manifest(rows);
    test::write_file(work / "rows.jsonl", "\xEF\xBB\xBF" + m.text);
    auto server = serve();
    const auto r = batch({"rows.jsonl"});
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    expect_summary(r.run.err, {.rows = rows.size(), .delivered = rows.size()});
    const auto report = by_line(r.report);
    ASSERT_EQ(report.size(), rows.size()) << r.run.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].mac);
        EXPECT_EQ(report.at(m.lines[i]).result, "delivered");
        EXPECT_TRUE(test::call(9007, "GET", "/api/v1/device/" + rows[i].mac + "/document/lan").body == blob_of(rows[i]));
    }
}

// The manifest given to --resume in place of the report is refused before anything is sent; the
// run that did not start still leaves a summary that says why, over the earlier one.
TEST_F(Batch, ARunThatCannotStartSendsNothingAndItsSummarySaysWhy) {
    write_manifest("rows.csv", numbered_rows(2));
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"--resume", "rows.csv", "--report", "new.jsonl", "rows.csv"},
         "cannot resume from rows.csv: line 1 is not a line of a plinket-batch report"},
        {{"missing.csv"}, "cannot open the manifest missing.csv: No such file or directory"},
    };
    auto server = serve();
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        test::write_file(work / "s.json", "{\"earlier\":true}\n");
        std::vector<std::string> args = {"--summary", "s.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = batch(args);
        EXPECT_EQ(r.run.status, 2);
        EXPECT_EQ(r.run.err, "plinket-batch: " + c.reason + "\n");
        const std::string text = test::read_file(work / "s.json");
        ASSERT_TRUE(text.ends_with("}\n")) << text;
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        simdjson::dom::object o;
        ASSERT_FALSE(parser.parse(text).get_object().get(o)) << text;
        std::vector<std::string> keys;
        for (auto [key, value] : o) keys.emplace_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"rows", "results", "statuses", "ms", "seconds", "deliveries_per_second",
                                                  "stages", "plans", "manifest_rows", "not_reached", "devices", "reason",
                                                  "ended", "signal", "exit_status"}));
        EXPECT_EQ(std::string_view(o["ended"]), "cannot-start");
        EXPECT_EQ(std::string_view(o["reason"]), c.reason);
        EXPECT_EQ(int64_t(o["exit_status"]), 2);
        EXPECT_EQ(std::uint64_t(o["rows"]), 0u);
        EXPECT_EQ(simdjson::to_string(o["results"]), R"({"delivered":0,"failed":0,"refused":0,"skipped":0})");
        EXPECT_EQ(simdjson::to_string(o["devices"]), R"({"all":0,"some":0,"none":0,"partial":[]})");
    }
    catch_up(*server);
    EXPECT_EQ(posts_logged(*server), 0u);
}

// A summary that cannot start either: not written over the manifest it names, and a summary that
// cannot be written is said once more, after the reason.
TEST_F(Batch, ASummaryOfARunThatCannotStartIsNotForcedOnAnything) {
    write_manifest("rows.csv", numbered_rows(2));
    const std::string manifest_text = test::read_file(work / "rows.csv");
    const auto over = batch({"--summary", "rows.csv", "rows.csv"});
    EXPECT_EQ(over.run.status, 2);
    EXPECT_EQ(over.run.err, "plinket-batch: cannot write the summary to rows.csv: it is the manifest, which it would overwrite\n");
    EXPECT_EQ(test::read_file(work / "rows.csv"), manifest_text);

    const auto nowhere = batch({"--summary", "none/s.json", "missing.csv"});
    EXPECT_EQ(nowhere.run.status, 2);
    EXPECT_EQ(nowhere.run.err,
              "plinket-batch: cannot open the manifest missing.csv: No such file or directory\n"
              "plinket-batch: cannot write the summary to none/s.json: No such file or directory\n");
}

// A run killed before its end leaves the earlier summary as it was, not emptied: the summary is
// written only when a run ends.
TEST_F(Batch, AKilledRunLeavesTheEarlierSummaryWhole) {
    write_manifest("small.csv", numbered_rows(2, "small-"));
    write_manifest("rows.csv", numbered_rows(40));
    auto server = serve({"--fault", "slow", "--delay-ms", "25"});
    ASSERT_EQ(batch({"-q", "--summary", "s.json", "small.csv"}).run.status, 0);
    const std::string earlier = test::read_file(work / "s.json");
    ASSERT_TRUE(earlier.starts_with("{\"rows\":2,")) << earlier;

    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto run = test::start({PLINKET_BATCH_BIN, "-j", "2", "--summary", "s.json", "--report", "r.jsonl", "rows.csv"},
                                 work, null_fd, dir / "err.txt");
    close(null_fd);
    const auto deadline = clock_type::now() + 20s;
    auto lines = [&] {
        const std::string t = fs::exists(work / "r.jsonl") ? test::read_file(work / "r.jsonl") : "";
        return std::count(t.begin(), t.end(), '\n');
    };
    while (lines() < 5 && clock_type::now() < deadline) std::this_thread::sleep_for(5ms);
    kill(run.pid, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(run.wait(10s))) << "it ended before it was killed";
    EXPECT_EQ(test::read_file(work / "s.json"), earlier);
    EXPECT_EQ(test::entries(work).size(), 2 + 40 + 2 + 2u) << "no temporary file left: the manifests, their JSON files, r.jsonl and s.json";
}

// --- stages that hold ---

// A stage counts devices: `1` is the first device with all of its rows, wherever they stand in the
// manifest, and a share is of the manifest's devices, rounded up. Each row's line names its stage.
TEST_F(Batch, StagesCountDevicesWithAllTheirRows) {
    auto rows = numbered_rows(5);
    rows[4].mac = rows[0].mac;  // the first device's second row comes last
    rows[4].subdoc_type = "wifi";
    const manifest m = write_manifest("rows.csv", rows);
    // The manifest from a file, and from a pipe, which is kept in a temporary file to be read again.
    for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "piped" : "a file");
    fs::remove_all(dir / "store");
    auto server = serve({"--fault", "slow", "--delay-ms", "20", "--delay-jitter-ms", "200"});
    const std::vector<std::string> args = {"-j", "8", "--phases", "1,50%,100%", "--summary", "summary.json"};
    batch_result r;
    if (piped) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "cat rows.csv | \"$@\"", "sh", PLINKET_BATCH_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.emplace_back("-");
        r.run = test::run(argv, work, 60s);
        r.report = parse_report(r.run.out);
    } else {
        std::vector<std::string> with_file = args;
        with_file.emplace_back("rows.csv");
        r = batch(with_file);
    }
    catch_up(*server);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    const std::vector<std::size_t> order = rows_in_log_order(*server, 4);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::vector(order.begin(), order.begin() + 2), (std::vector<std::size_t>{0, 0})) << "the first device, whole";
    EXPECT_EQ(order[2], 1u) << "50% of 4 devices: the second";
    EXPECT_EQ(std::set(order.begin() + 3, order.end()), (std::set<std::size_t>{2, 3}));
    const auto report = by_line(r.report);
    const std::vector<std::uint64_t> stages = {1, 2, 3, 3, 1};
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(report.at(m.lines[i]).stage, stages[i]) << i;
    simdjson::dom::parser parser;
    const auto o = parser.load((work / "summary.json").string()).get_object();
    ASSERT_FALSE(o.error());
    EXPECT_EQ(simdjson::to_string(o["stages"]), R"([{"name":"1","rows":2,"delivered":2,"outcome":"passed"},)"
                                                R"({"name":"50%","rows":1,"delivered":1,"outcome":"passed"},)"
                                                R"({"name":"100%","rows":2,"delivered":2,"outcome":"passed"}])");
    }
}

// Under --skip-unchanged a device whose documents the server holds already fills no stage: with the
// first half of the fleet unchanged, the canary is the first device that changed, sent alone, and
// the rest only after it.
TEST_F(Batch, UnderSkipUnchangedEveryStageIsARealDelivery) {
    const auto rows = numbered_rows(6);
    const manifest m = write_manifest("rows.csv", rows);
    {
        auto server = serve();
        ASSERT_EQ(batch({"-q", "rows.csv"}).run.status, 0);
    }
    for (std::size_t i = 3; i < rows.size(); ++i) test::write_file(work / rows[i].subdoc_json, "{\"changed\": " + std::to_string(i) + "}");
    auto server = serve();
    const auto r = batch({"-j", "4", "--skip-unchanged", "--canary", "1", "--summary", "summary.json", "rows.csv"});
    catch_up(*server);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    const auto report = by_line(r.report);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const report_entry& e = report.at(m.lines[i]);
        EXPECT_EQ(e.result, i < 3 ? "skipped" : "delivered");
        EXPECT_EQ(e.stage, i <= 3 ? 1u : 2u) << "the first changed device is the canary";
    }
    const std::vector<std::size_t> order = rows_in_log_order(*server, rows.size());
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 3u);
    simdjson::dom::parser parser;
    const auto o = parser.load((work / "summary.json").string()).get_object();
    ASSERT_FALSE(o.error());
    EXPECT_EQ(simdjson::to_string(o["stages"]), R"([{"name":"canary","rows":4,"delivered":1,"outcome":"passed"},)"
                                                R"({"name":"rest","rows":2,"delivered":2,"outcome":"passed"}])");
}

// --resume goes on at the stage the earlier run reached: a stage that passed is not run again, nor
// its wait; the stage it starts at starts at once, and it waits only between its own stages.
TEST_F(Batch, AResumedStagedRunGoesOnAtTheStageItReached) {
    const auto rows = numbered_rows(8);
    const manifest m = write_manifest("rows.csv", rows);
    {
        auto server = serve();
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto run = test::start({PLINKET_BATCH_BIN, "-j", "4", "--phases", "1,2,100%", "--phase-wait", "30s",
                                      "--report", "first.jsonl", "rows.csv"},
                                     work, null_fd, dir / "err.txt");
        close(null_fd);
        const auto deadline = clock_type::now() + 10s;
        while (test::read_file(dir / "err.txt").find("starts in 30 s") == std::string::npos && clock_type::now() < deadline)
            std::this_thread::sleep_for(10ms);
        kill(run.pid, SIGTERM);
        const int st = run.wait(15s);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    }
    const auto first = by_line(parse_report(test::read_file(work / "first.jsonl")));
    ASSERT_EQ(first.size(), rows.size());
    EXPECT_EQ(first.at(m.lines[0]).result, "delivered");
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(first.at(m.lines[i]).stage, 2u) << "the stage about to start";

    auto server = serve();
    const auto began = clock_type::now();
    const auto resumed = batch({"-j", "4", "--phases", "1,2,100%", "--phase-wait", "1500ms", "--resume", "first.jsonl",
                                "--summary", "summary.json", "rows.csv"});
    const auto took = clock_type::now() - began;
    catch_up(*server);
    EXPECT_EQ(resumed.run.status, 0) << resumed.run.err;
    EXPECT_GE(took, 1500ms) << "the wait between its own stages";
    EXPECT_LT(took, 3000ms) << "a wait before the stage it starts at, or the first stage again";
    const std::vector<std::size_t> order = rows_in_log_order(*server, rows.size());
    ASSERT_EQ(order.size(), rows.size() - 1);
    EXPECT_EQ(order[0], 1u) << "the second stage's device first";
    EXPECT_EQ(std::count(order.begin(), order.end(), 0u), 0) << "the canary again";
    const auto report = by_line(resumed.report);
    // The canary's device, which the earlier report shows sent to, goes with the stage the run starts at.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(report.at(m.lines[i]).stage, i < 2 ? 2u : 3u) << i;
    simdjson::dom::parser parser;
    const auto o = parser.load((work / "summary.json").string()).get_object();
    ASSERT_FALSE(o.error());
    std::string outcomes;
    for (auto stage : o["stages"].get_array()) outcomes += std::string(stage["outcome"].get_string().value()) + ",";
    EXPECT_EQ(outcomes, "passed,passed,passed,");
}

// Every notice goes through the progress display, so that -q silences it: a server without GET,
// said once, after which every row still has its plan; a torn last line of the report given to
// --resume, passed over and said.
TEST_F(Batch, NoticesAreSaidOnceAndNotUnderQuiet) {
    const auto rows = numbered_rows(3);
    const manifest m = write_manifest("rows.csv", rows);
    test::write_file(work / "earlier.jsonl",
                     "{\"line\":" + std::to_string(m.lines[0]) + ",\"mac\":\"" + rows[0].mac +
                         "\",\"type\":\"lan\",\"status\":200,\"result\":\"delivered\",\"attempts\":1,\"ms\":1,\"error\":null,"
                         "\"sha256\":\"" + sha256_hex(blob_of(rows[0])) + "\"}\n{\"line\":" + std::to_string(m.lines[1]) + ",\"mac\":\"02:");
    auto server = serve({"--get-answer", "405"});
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "told");
        std::vector<std::string> args = {"-j", "1", "--skip-unchanged", "--resume", "earlier.jsonl", "rows.csv"};
        if (quiet) args.insert(args.begin(), "-q");
        const auto r = batch(args);
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        if (quiet) {
            EXPECT_EQ(r.run.err, "");
        } else {
            EXPECT_TRUE(r.run.err.starts_with("plinket-batch: passed over 1 torn line at the end of earlier.jsonl\n"
                                              "plinket-batch: the server answers GET with 405: what it holds can't be "
                                              "known, and every row is sent\n")) << r.run.err;
            expect_summary(r.run.err, {.rows = 3, .delivered = 2, .skipped = 1, .ending = "plan: 0 new, 0 unchanged, 0 changed, 2 unknown"});
        }
        const auto report = by_line(r.report);
        EXPECT_EQ(report.at(m.lines[0]).delivered_before, true);
        for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(report.at(m.lines[i]).plan, "unknown") << i;
    }
}

// On a terminal the progress line is redrawn in place, names the stage under way and counts a
// stage's wait down (script(1) gives the run a terminal).
TEST_F(Batch, ProgressOnATerminalNamesTheStageAndCountsDownItsWait) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) here: bsdutils is not installed";
    write_manifest("rows.csv", numbered_rows(3));
    auto server = serve();
    const std::string command = std::string(PLINKET_BATCH_BIN) +
                                " --report report.jsonl --phases 1,100% --phase-wait 2500ms rows.csv";
    const auto r = test::run({"/usr/bin/script", "-qfec", command, "/dev/null"}, work, 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\rplinket-batch: 1 of 3 rows, 1 delivered, 0 failed, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", phase 2 (100%) starts in 3 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", phase 2 (100%) starts in 1 s"), std::string::npos) << "counted down: " << r.out;
    EXPECT_EQ(parse_report(test::read_file(work / "report.jsonl")).size(), 3u);
}

}  // namespace
