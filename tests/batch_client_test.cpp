// plinket-batch's delivery against servers that answer slowly, in pieces or out of order, and
// against host names whose lookup or first address holds things up. The delivery runs in-process
// in a child process of its own (so that a run that hangs can be killed), or as the real program;
// every server is on loopback.
#include "batch/batch_options.h"
#include "batch/batch_run.h"
#include "upload/address.h"
#include "upload/http_post.h"
#include "support.h"
#include "support/report.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// One manifest row: plinket's four arguments.
struct row {
    std::string subdoc_json, subdoc_type, tr181, mac;
};

std::string csv_field(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The rows as a CSV manifest; row i is on line i + 2.
void write_manifest(const fs::path& path, const std::vector<row>& rows) {
    std::string text = "subdoc_json,subdoc_type,tr181,mac\n";
    for (const auto& r : rows)
        text += csv_field(r.subdoc_json) + "," + csv_field(r.subdoc_type) + "," + csv_field(r.tr181) + "," + csv_field(r.mac) + "\n";
    test::write_file(path, text);
}

using test::parse_report;
using test::report_entry;

// How many rows ended in each result.
std::map<std::string, std::size_t> tally(const std::vector<report_entry>& report) {
    std::map<std::string, std::size_t> n;
    for (const auto& e : report) ++n[e.result];
    return n;
}

std::string first_error(const std::vector<report_entry>& report) {
    for (const auto& e : report)
        if (e.error) return "line " + std::to_string(e.line) + ": " + *e.error;
    return "no row has an error";
}

// How an in-process run ended: run_batch's status and how long it took, or why there is none.
struct batch_outcome {
    std::optional<int> status;
    std::chrono::milliseconds took{};
    std::string text;  // what the child said: "status=S ms=M", "threw: ...", "gave up after ..."
};

batch_outcome outcome_of(const std::string& text) {
    static const std::regex form(R"(status=(\d+) ms=(\d+))");
    std::smatch m;
    batch_outcome o{std::nullopt, {}, text};
    if (std::regex_match(text, m, form)) {
        o.status = std::stoi(m[1]);
        o.took = std::chrono::milliseconds(std::stoll(m[2]));
    }
    return o;
}

class BatchClient : public testing::Test {
protected:
    // Rows of their own JSON files in the scratch directory, one per entry of `contents`.
    std::vector<row> rows_of(const std::vector<std::string>& contents, const std::function<std::string(std::size_t)>& mac_for) {
        std::vector<row> rows;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const fs::path file = dir / ("doc-" + std::to_string(i) + ".json");
            test::write_file(file, contents[i]);
            rows.push_back({file.string(), "lan", "Device.X", mac_for(i)});
        }
        return rows;
    }

    static std::string mac_of(std::size_t i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02zx:%02zx", i >> 8, i & 0xff);
        return mac;
    }

    // The batch options for `rows`, written as the manifest, with the report into report.jsonl.
    plinket::batch_options options_for(const std::vector<row>& rows, unsigned jobs, unsigned retries) {
        write_manifest(dir / "rows.csv", rows);
        plinket::batch_options o;
        o.manifest = (dir / "rows.csv").string();
        o.report = report_path().string();
        o.jobs = jobs;
        o.retries = retries;
        o.quiet = true;
        return o;
    }

    fs::path report_path() const { return dir / "report.jsonl"; }
    std::vector<report_entry> report() const { return parse_report(test::read_file(report_path())); }

    // prepare_batch and run_batch in the calling process, to `host`:`port`; for a child process.
    static std::string run_here(const plinket::batch_options& o, const std::string& host, unsigned short port,
                                const plinket::post_timeouts& timeouts) {
        const auto start = clock_type::now();
        try {
            plinket::batch_setup s = plinket::prepare_batch(o, host);
            s.port = port;
            s.timeouts = timeouts;
            const int status = plinket::run_batch(s);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
            return "status=" + std::to_string(status) + " ms=" + std::to_string(ms);
        } catch (const std::exception& e) {
            return std::string("threw: ") + e.what();
        }
    }

    // The run in a child process, killed after `limit`.
    static batch_outcome run_batch(const plinket::batch_options& o, const std::string& host, unsigned short port,
                                   const plinket::post_timeouts& timeouts, std::chrono::milliseconds limit) {
        return outcome_of(test::in_child([&] { return run_here(o, host, port, timeouts); }, limit));
    }

    test::scratch_dir dir;
};

std::string no_mount_namespace() {
    const std::string why = test::why_no_mount_namespace();
    return why.empty() ? "" : "no mount namespace here: " + why;
}

// --- the answer's header ---

// An answer whose header never ends (its bytes keep coming, a tenth of a second apart) fails at
// the answer header's bound, however steadily its bytes come, and is retried as any attempt
// without an answer is.
TEST_F(BatchClient, AnswerHeaderThatNeverEndsFailsAtItsBound) {
    test::write_file(dir / "answer", "HTTP/1.1 200 OK\r\n" + std::string(1000, 'X'));
    const test::docserver server({"--store", (dir / "store").string(), "--fault", "trickle", "--delay-ms", "100",
                                  "--answer-file", (dir / "answer").string()},
                                 dir.path);
    const auto rows = rows_of({"{\"a\": 1}"}, mac_of);
    const plinket::post_timeouts timeouts{.connect = 2000ms, .idle = 5000ms, .lookup = 2000ms, .answer_header = 1000ms};
    const batch_outcome run = run_batch(options_for(rows, 1, 1), "127.0.0.1", server.port, timeouts, 15s);
    ASSERT_TRUE(run.status) << run.text;
    EXPECT_EQ(*run.status, 1);
    EXPECT_GE(run.took, 2s) << "two attempts of 1 s each";
    EXPECT_LT(run.took, 5s);
    const auto r = report();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, "failed");
    EXPECT_EQ(r[0].status, std::nullopt);
    EXPECT_EQ(r[0].attempts, 2u);
    EXPECT_EQ(r[0].error, "cannot post to 127.0.0.1:" + std::to_string(server.port) + ": no complete answer header within 1 s");
}

// --- the host's addresses ---

// The host name's first address drops every connection attempt; its second one reaches the
// server. Every row is delivered over the second, long before the bound for connecting.
TEST_F(BatchClient, AddressThatDropsConnectionsDoesNotHoldUpTheRows) {
    if (const auto why = no_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
    const test::docserver server({"--store", (dir / "store").string()}, dir.path);
    boost::asio::io_context ioc;
    std::unique_ptr<test::full_listener> full;
    try {
        full = std::make_unique<test::full_listener>(ioc, "127.0.0.2", server.port);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no second loopback address here: cannot listen on 127.0.0.2: " << e.what();
    }
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) contents.push_back("{\"row\": " + std::to_string(i) + "}");
    const auto rows = rows_of(contents, mac_of);
    const auto options = options_for(rows, 4, 0);
    const plinket::post_timeouts timeouts{.connect = 4000ms, .idle = 4000ms, .lookup = 2000ms, .stagger = 250ms, .answer_header = 4000ms};
    const batch_outcome run = outcome_of(test::with_names(
        "127.0.0.2 docs.example.test\n127.0.0.1 docs.example.test\n", "nameserver 127.0.0.1\n",
        [&] { return run_here(options, "docs.example.test", server.port, timeouts); }, 15s));
    ASSERT_TRUE(run.status) << run.text;
    EXPECT_EQ(*run.status, 0);
    EXPECT_LT(run.took, 1500ms) << "held up by the address that drops connections";
    const auto r = report();
    EXPECT_EQ(tally(r), (std::map<std::string, std::size_t>{{"delivered", rows.size()}})) << first_error(r);
    for (const auto& e : r) EXPECT_EQ(e.attempts, 1u) << "line " << e.line;
}

// A host name with no address: the row fails with the lookup's reason, and the run goes on to
// its end.
TEST_F(BatchClient, HostNameWithoutAnAddressIsTheRowsFailure) {
    if (const auto why = no_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
    const auto rows = rows_of({"{\"a\": 1}", "{\"a\": 2}"}, mac_of);
    const auto options = options_for(rows, 1, 0);
    const plinket::post_timeouts timeouts{.connect = 2000ms, .idle = 2000ms, .lookup = 1000ms};
    // Nothing answers on the name server's port: the lookup fails at once, or at its bound.
    const batch_outcome run = outcome_of(test::with_names(
        "127.0.0.1 localhost\n", "nameserver 127.0.0.1\n",
        [&] { return run_here(options, "nonexistent.invalid", 9, timeouts); }, 10s));
    ASSERT_TRUE(run.status) << run.text;
    EXPECT_EQ(*run.status, 1);
    const auto r = report();
    ASSERT_EQ(r.size(), rows.size());
    for (const auto& e : r) {
        SCOPED_TRACE("line " + std::to_string(e.line));
        EXPECT_EQ(e.result, "failed");
        EXPECT_EQ(e.status, std::nullopt);
        EXPECT_TRUE(e.error && e.error->starts_with("cannot post to nonexistent.invalid:9: cannot resolve the host name: "))
            << e.error.value_or("(null)");
    }
}

// --- the name lookup ---

// A name server that never answers: the lookup would take its whole 5 s bound. A SIGTERM half a
// second into the run ends it at once, with exit status 143, and every row it reports is
// reported once. The real program, built to post to a name rather than to localhost (which is
// never looked up).
TEST_F(BatchClient, SignalIsNotHeldUpByASlowNameLookup) {
    if (const auto why = no_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
    const test::silent_name_server names;
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) contents.push_back("{\"row\": " + std::to_string(i) + "}");
    const auto rows = rows_of(contents, mac_of);
    write_manifest(dir / "rows.csv", rows);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto t0 = clock_type::now();
    const test::started_run run = test::start_with_names(
        "127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n",
        {NAMED_BATCH_BIN, "-j", "2", "--report", report_path().string(), (dir / "rows.csv").string()}, dir.path, null_fd,
        dir / "err.txt");
    close(null_fd);
    std::this_thread::sleep_until(t0 + 500ms);
    kill(run.pid, SIGTERM);
    const int st = run.wait(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    const std::string err = test::read_file(dir / "err.txt");
    ASSERT_NE(st, -1) << "still running 10 s after the SIGTERM; standard error: " << err;
    EXPECT_LT(took, 1500ms) << "the signal waited for the name lookup";
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st) << " (" << sigabbrev_np(WTERMSIG(st))
                               << "), not by the program; standard error: " << err;
    EXPECT_EQ(WEXITSTATUS(st), 143) << err;
    EXPECT_GE(names.queries(), 1) << "the name was never looked up: the case shows nothing";
    // Each row it took is reported once, and as many as the summary counts.
    const auto r = report();
    std::map<std::uint64_t, int> seen;
    for (const auto& e : r) {
        EXPECT_GE(e.line, 2u);
        EXPECT_LE(e.line, rows.size() + 1);
        EXPECT_NE(e.result, "delivered");
        EXPECT_EQ(++seen[e.line], 1) << "line " << e.line << " reported twice";
    }
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, std::regex(R"(plinket-batch: (\d+) rows in .*; drained after SIGTERM\n$)"))) << err;
    if (!m.empty()) {
        EXPECT_EQ(std::stoull(m[1]), r.size()) << err;
    }
}

// --- the order of a target's rows ---

// 400 rows for one device and type, over 8 connections, to a server whose answers take from 0 to
// 20 ms, varying from request to request (so that a later request may be answered first): the
// document the server keeps is the last row's, and every row is delivered.
TEST_F(BatchClient, LastRowOfATargetWins) {
    const test::docserver server({"--store", (dir / "store").string(), "--fault", "slow", "--delay-ms", "0",
                                  "--delay-jitter-ms", "20"},
                                 dir.path);
    std::vector<std::string> contents;
    for (int v = 1; v <= 400; ++v) contents.push_back("{\"v\": " + std::to_string(v) + "}");
    const auto rows = rows_of(contents, [](std::size_t) { return std::string("aabbccddeeff"); });
    const plinket::post_timeouts timeouts{.connect = 2000ms, .idle = 5000ms, .lookup = 2000ms, .answer_header = 5000ms};
    const batch_outcome run = run_batch(options_for(rows, 8, 0), "127.0.0.1", server.port, timeouts, 20s);
    ASSERT_TRUE(run.status) << run.text;
    EXPECT_EQ(*run.status, 0);
    const auto r = report();
    EXPECT_EQ(tally(r), (std::map<std::string, std::size_t>{{"delivered", rows.size()}})) << first_error(r);
    const test::http_reply stored = test::call(server.port, "GET", plinket::document_target("aabbccddeeff", "lan"));
    ASSERT_EQ(stored.status, 200u);
    std::string which = "none of the rows'";
    for (std::size_t i = 0; i < contents.size(); ++i)
        if (stored.body == test::blob_for(contents[i], "lan", "Device.X")) which = contents[i];
    EXPECT_EQ(which, contents.back()) << "the stored document is not the last row's";
}

}  // namespace
