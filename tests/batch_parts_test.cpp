// plinket-batch's parts on their own: which failures are retried and after how long, the report
// line, the earlier report read back, the command line, the blob files, the report's place, a row
// made ready.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_options.h"
#include "batch/batch_run.h"
#include "batch/blob_digest.h"
#include "batch/blob_files.h"
#include "batch/report_line.h"
#include "batch/resume.h"
#include "batch/retry_policy.h"
#include "batch/row_reader.h"
#include "batch/run_summary.h"
#include "common/failure.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using plinket::row_result;

// An empty status stands for no answer at all. The transient statuses are a list, not a range:
// 501, 505 and 599 are server errors too and are still not retried.
TEST(RetryPolicy, OnlyNoAnswerAndTheTransientStatusesAreRetried) {
    EXPECT_TRUE(plinket::is_transient(std::nullopt));
    for (unsigned s : {408u, 429u, 500u, 502u, 503u, 504u}) EXPECT_TRUE(plinket::is_transient(s)) << s;
    for (unsigned s : {200u, 201u, 204u, 301u, 400u, 401u, 403u, 404u, 405u, 409u, 413u, 501u, 505u, 599u})
        EXPECT_FALSE(plinket::is_transient(s)) << s;
}

// Each ceiling is 500 ms doubled k - 1 times and capped at 30 s: k = 6 gives 500 * 32 = 16000 ms,
// and k = 7 would give 32000 and gets 30000. k = 1000 is there because doubling that often without
// a cap overflows any integer type.
TEST(RetryPolicy, BackoffIsFullJitterDoublingFromHalfASecondUpToThirtySeconds) {
    // A fixed seed makes each run of the test draw the same numbers, so it can't fail by chance
    // now and then.
    std::mt19937_64 random(42);
    const std::vector<std::pair<unsigned, std::chrono::milliseconds>> ceilings = {
        {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {6, 16000ms}, {7, 30000ms}, {20, 30000ms}, {1000, 30000ms}};
    for (const auto& [k, ceiling] : ceilings) {
        // Both start at the far end, so the first draw already moves them unless it lies on the
        // bound itself.
        std::chrono::milliseconds low = ceiling, high = 0ms;
        // Enough draws to make the checks at both ends firm: with an even spread, the chance that
        // 2000 waits all miss the lowest tenth is 0.9 to the power 2000, less than one in 10^90.
        for (int i = 0; i < 2000; ++i) {
            const auto d = plinket::backoff_delay(k, random);
            low = std::min(low, d);
            high = std::max(high, d);
        }
        EXPECT_GE(low, 0ms) << k;
        EXPECT_LE(low, ceiling / 10) << k << ": the waits should start near 0";
        EXPECT_LE(high, ceiling) << k;
        EXPECT_GE(high, ceiling * 9 / 10) << k << ": the waits should reach near the ceiling";
    }
}

// The value is either a count of seconds or a date in one of the three HTTP forms, measured from
// now. The result is kept between 0 and one hour: 86400 seconds becomes 3600000 ms, and a date
// already past gives 0. Anything else gives no wait at all, which is not the same as a wait of 0.
TEST(RetryPolicy, RetryAfterIsSecondsOrAnHttpDate) {
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December. timegm reads the fields as
    // UTC, which keeps the expected waits the same in any time zone.
    when.tm_year = 2026 - 1900, when.tm_mon = 11, when.tm_mday = 17, when.tm_hour = 12;
    const auto now = std::chrono::system_clock::from_time_t(timegm(&when));
    struct row {
        const char* value;
        std::optional<std::chrono::milliseconds> wait;
    };
    // The number of 23 digits does not fit in 64 bits and must still give the hour, not fail or
    // wrap round. The last row is a date without its GMT, which is refused rather than guessed to
    // be UTC.
    const std::vector<row> rows = {
        {"0", 0ms},
        {"7", 7000ms},
        {" 12 ", 12000ms},
        {"3600", 3600000ms},
        {"86400", 3600000ms},                         // an hour at most
        {"99999999999999999999999", 3600000ms},
        {"Thu, 17 Dec 2026 12:00:30 GMT", 30000ms},   // IMF-fixdate
        {"Thursday, 17-Dec-26 12:01:00 GMT", 60000ms},  // RFC 850
        {"Thu Dec 17 12:00:05 2026", 5000ms},         // asctime
        {"Thu, 17 Dec 2026 11:00:00 GMT", 0ms},       // passed already
        {"Fri, 18 Dec 2026 12:00:00 GMT", 3600000ms},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"Thu, 17 Dec 2026 12:00:30", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(plinket::retry_after_delay(r.value, now), r.wait) << '"' << r.value << '"';
}

// Compares the whole text, so the order of the members and the closing line break are part of what
// is checked. The first nine members are there on every line, with null where there is no value;
// url, size and delivered_before come after them and only when they are set.
TEST(ReportLine, HasEveryMemberInOrderAndStaysJson) {
    plinket::report_line delivered;
    delivered.line = 12, delivered.mac = "aabbccddeeff", delivered.type = "lan", delivered.status = 200;
    delivered.result = row_result::delivered, delivered.attempts = 1, delivered.ms = 3, delivered.sha256 = "ab12";
    EXPECT_EQ(plinket::report_text(delivered),
              "{\"line\":12,\"mac\":\"aabbccddeeff\",\"type\":\"lan\",\"status\":200,\"result\":\"delivered\","
              "\"attempts\":1,\"ms\":3,\"error\":null,\"sha256\":\"ab12\"}\n");

    plinket::report_line unreadable;
    unreadable.line = 7, unreadable.result = row_result::refused;
    unreadable.error = std::string("line 7: \"bad\"\tquote\n\x01 \xff\xfe caf\xc3\xa9", 30);
    EXPECT_EQ(plinket::report_text(unreadable),
              "{\"line\":7,\"mac\":null,\"type\":null,\"status\":null,\"result\":\"refused\",\"attempts\":0,\"ms\":0,"
              "\"error\":\"line 7: \\\"bad\\\"\\tquote\\n\\u0001 \xef\xbf\xbd\xef\xbf\xbd caf\xc3\xa9\",\"sha256\":null}\n");

    // A row that was not sent has no status and no attempts, but still has the digest of its blob,
    // because the blob is made even in a dry run.
    plinket::report_line dry;
    dry.line = 2, dry.mac = "m", dry.type = "t", dry.result = row_result::skipped, dry.error = "not sent: --dry-run";
    dry.sha256 = "cd", dry.url = "http://localhost:9007/api/v1/device/m/document/t", dry.size = 99;
    EXPECT_EQ(plinket::report_text(dry),
              "{\"line\":2,\"mac\":\"m\",\"type\":\"t\",\"status\":null,\"result\":\"skipped\",\"attempts\":0,\"ms\":0,"
              "\"error\":\"not sent: --dry-run\",\"sha256\":\"cd\","
              "\"url\":\"http://localhost:9007/api/v1/device/m/document/t\",\"size\":99}\n");

    // Skipped with a null error: delivered_before is what tells this row from one skipped for
    // another reason, and the Resume tests rely on that difference.
    plinket::report_line before;
    before.line = 3, before.mac = "m", before.type = "t", before.result = row_result::skipped, before.sha256 = "ef";
    before.delivered_before = true;
    EXPECT_EQ(plinket::report_text(before),
              "{\"line\":3,\"mac\":\"m\",\"type\":\"t\",\"status\":null,\"result\":\"skipped\",\"attempts\":0,\"ms\":0,"
              "\"error\":null,\"sha256\":\"ef\",\"delivered_before\":true}\n");
}

// A row counts as delivered when its line says so, or when it was skipped with delivered_before
// set. The second kind lets a chain of resumed runs work: the newest report alone still shows what
// the older ones delivered.
TEST(Resume, TakesWhatWasDeliveredAndPassesOverTheRest) {
    test::scratch_dir dir;
    const std::string report = (dir / "report.jsonl").string();
    test::write_file(report,
                     // delivered
                     "{\"line\":2,\"mac\":\"a\",\"type\":\"lan\",\"status\":200,\"result\":\"delivered\",\"attempts\":1,\"ms\":3,\"error\":null,\"sha256\":\"h1\"}\n"
                     // failed, refused, skipped for another reason: not taken
                     "{\"line\":3,\"mac\":\"b\",\"type\":\"lan\",\"status\":503,\"result\":\"failed\",\"attempts\":4,\"ms\":3,\"error\":\"x\",\"sha256\":\"h2\"}\n"
                     "{\"line\":4,\"mac\":\"c\",\"type\":\"lan\",\"status\":null,\"result\":\"refused\",\"attempts\":0,\"ms\":0,\"error\":\"x\",\"sha256\":null}\n"
                     "{\"line\":5,\"mac\":\"d\",\"type\":\"lan\",\"status\":null,\"result\":\"skipped\",\"attempts\":0,\"ms\":0,\"error\":\"not started\",\"sha256\":\"h4\"}\n"
                     // skipped because an earlier report showed it delivered: taken
                     "{\"line\":6,\"mac\":\"e\",\"type\":\"wan\",\"status\":null,\"result\":\"skipped\",\"attempts\":0,\"ms\":0,\"error\":null,\"sha256\":\"h5\",\"delivered_before\":true}\n"
                     "\n"
                     // a line torn by a kill
                     "{\"line\":7,\"mac\":\"f\",\"type\":\"lan\",\"status\":200,\"result\":\"deliv");
    const plinket::delivered_rows rows = plinket::read_delivered_rows(report);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.contains("a", "lan", "h1"));
    EXPECT_TRUE(rows.contains("e", "wan", "h5"));
    // The key is device, type and digest together, so a blob that has changed since the earlier
    // run is sent again.
    EXPECT_FALSE(rows.contains("a", "lan", "h2")) << "another blob for the same device and type";
    EXPECT_FALSE(rows.contains("a", "wan", "h1"));
    EXPECT_FALSE(rows.contains("b", "lan", "h2"));
    EXPECT_FALSE(rows.contains("d", "lan", "h4"));
    // The torn line's row is not taken although it names a device and begins with a 200 status; it
    // will be sent again.
    EXPECT_FALSE(rows.contains("f", "lan", ""));
    EXPECT_EQ(rows.torn_lines(), 1u);

    // A report that can't be opened must not pass for an empty one, which would send all the rows
    // again.
    EXPECT_THROW(plinket::read_delivered_rows((dir / "missing.jsonl").string()), plinket::failure);
}

// A report line as plinket-batch writes it; mac nullptr for a row that could not be read.
std::string report_text_of(std::uint64_t line, const char* mac, const char* result, unsigned attempts,
                           std::optional<std::uint64_t> stage = std::nullopt, bool delivered_before = false) {
    // Gives no line break, so that a test can cut the text short or leave the break out. A null
    // mac also makes type and sha256 null, as for a row that could not be read. delivered_before
    // and stage are left out unless given, as in reports of runs without them.
    std::string t = "{\"line\":" + std::to_string(line) + ",\"mac\":" + (mac ? "\"" + std::string(mac) + "\"" : "null") +
                    ",\"type\":" + (mac ? "\"lan\"" : "null") + ",\"status\":null,\"result\":\"" + result +
                    "\",\"attempts\":" + std::to_string(attempts) + ",\"ms\":0,\"error\":null,\"sha256\":" +
                    (mac ? "\"h\"" : "null");
    if (delivered_before) t += ",\"delivered_before\":true";
    if (stage) t += ",\"stage\":" + std::to_string(*stage);
    return t + "}";
}

// What is given to --resume must be a report: a line that is not one (the manifest given in its
// place, most likely) refuses the whole file, naming the line. Only a last line without its break,
// which a kill left, is passed over, and counted.
TEST(Resume, RefusesAFileWhoseLinesAreNotReportLines) {
    const std::string a = report_text_of(2, "a", "delivered", 1), b = report_text_of(3, "b", "delivered", 1);
    const std::string refused = report_text_of(4, nullptr, "refused", 0);
    // A case with a bad_line expects a failure that names that line; otherwise torn and delivered
    // say what must be read. The line break decides between the two: b without its closing brace
    // refuses the file when a break follows it, and counts as one torn line when it is the end of
    // the file.
    const struct {
        const char* what;
        std::string text;
        std::uint64_t bad_line;  // 0: read
        std::uint64_t torn = 0;
        std::size_t delivered = 0;
    } cases[] = {
        {"the CSV manifest", "subdoc_json,subdoc_type,tr181,mac\na.json,lan,T,aabbccddeeff\n", 1},
        {"a JSON Lines manifest", "{\"subdoc_json\":\"a.json\",\"subdoc_type\":\"lan\",\"tr181\":\"T\",\"mac\":\"m\"}\n", 1},
        {"another line among report lines", a + "\n" + refused + "\nnot a report\n" + b + "\n", 3},
        {"a line cut short, then more lines", a + "\n" + b.substr(0, 30) + "\n" + b + "\n", 2},
        {"a line cut just before its end, with a break", a + "\n" + b.substr(0, b.size() - 1) + "\n", 2},
        {"more after the object", a + " {}\n", 1},
        {"no line", "{\"result\":\"delivered\"}\n", 1},
        {"a line that is no count", "{\"line\":\"2\",\"result\":\"delivered\"}\n{\"line\":-2,\"result\":\"delivered\"}\n", 1},
        {"no result", "{\"line\":2}\n", 1},
        {"a result that is none of the four", a + "\n{\"line\":3,\"result\":\"sent\"}\n", 2},
        {"an empty file", "", 0},
        {"a refused row, a bare skipped row and blank lines",
         refused + "\n\n{\"line\":9,\"result\":\"skipped\"}\r\n", 0},
        {"a torn last line", a + "\n" + b.substr(0, 30), 0, 1, 1},
        // The members that are read are all there: only the whole line tells it is not one.
        {"a last line torn after its members", a + "\n" + b.substr(0, b.size() - 1), 0, 1, 1},
        {"a whole last line without its break", a + "\n" + b, 0, 0, 2},
    };
    test::scratch_dir dir;
    // The name ends in .csv on purpose or not, it must make no difference: the report is judged by
    // its lines, and the cases that can be read are read from this same path.
    const std::string path = (dir / "fleet.csv").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(path, c.text);
        try {
            const plinket::delivered_rows rows = plinket::read_delivered_rows(path);
            EXPECT_EQ(c.bad_line, 0u) << "read";
            EXPECT_EQ(rows.torn_lines(), c.torn);
            EXPECT_EQ(rows.size(), c.delivered);
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), "cannot resume from " + path + ": line " + std::to_string(c.bad_line) +
                                    " is not a line of a plinket-batch report");
        }
    }
}

// The "stage" of a staged run's lines: the highest is how far the run got; a device's is the one it
// was sent to in, from the lines that sent to it (attempts) or found it delivered before.
TEST(Resume, ReadsTheStageEachDeviceWasSentInAndHowFarTheRunGot) {
    using stage = std::optional<std::uint64_t>;
    // reached is the highest stage on any line, and 0 when no line has one. A device gets a stage
    // only from a line that sent to it or found it delivered before: c was skipped in stage 3 with
    // 0 attempts, so it raises reached to 3 and has no stage itself. For f the lines say 2 and
    // then 1, and the lower one wins, whatever their order in the file.
    const struct {
        const char* what;
        std::vector<std::string> lines;
        std::uint64_t reached;
        std::vector<std::pair<std::string, stage>> devices;
    } cases[] = {
        {"a run that was not staged",
         {report_text_of(2, "a", "delivered", 1), report_text_of(3, "b", "failed", 4)},
         0,
         {{"a", std::nullopt}, {"b", std::nullopt}}},
        {"delivered, failed, delivered before: each the stage it was sent in",
         {report_text_of(2, "a", "delivered", 1, 1), report_text_of(3, "b", "failed", 4, 2),
          report_text_of(4, "d", "skipped", 0, 2, true)},
         2,
         {{"a", 1}, {"b", 2}, {"d", 2}, {"z", std::nullopt}}},
        {"rows not sent tell how far the run got, but place no device",
         {report_text_of(2, "a", "delivered", 1, 1), report_text_of(3, "c", "skipped", 0, 3),
          report_text_of(4, nullptr, "refused", 0, 2), report_text_of(5, "e", "refused", 0, 2)},
         3,
         {{"a", 1}, {"c", std::nullopt}, {"e", std::nullopt}}},
        {"a line without a stage places no device",
         {report_text_of(2, "a", "delivered", 1, 2), report_text_of(3, "e", "delivered", 1)},
         2,
         {{"a", 2}, {"e", std::nullopt}}},
        {"lines that disagree: the stage the device was first sent in",
         {report_text_of(5, "f", "delivered", 1, 2), report_text_of(2, "f", "failed", 1, 1)},
         2,
         {{"f", 1}}},
    };
    test::scratch_dir dir;
    const std::string path = (dir / "report.jsonl").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // Each line gets its break, so none of them can be taken for a torn last line.
        for (const auto& l : c.lines) text += l + "\n";
        test::write_file(path, text);
        const plinket::delivered_rows rows = plinket::read_delivered_rows(path);
        EXPECT_EQ(rows.reached_stage(), c.reached);
        for (const auto& [mac, want] : c.devices) EXPECT_EQ(rows.stage_of(mac), want) << mac;
    }
}

// Builds an argv as main would get it, with the program's name first. args is taken by value
// because the pointers lead into its strings: it must not change once argv is filled, and it lives
// until the parser returns. The count tells the parser where the list ends.
plinket::batch_options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "plinket-batch");
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (auto& a : args) argv.push_back(a.data());
    return plinket::parse_batch_options(static_cast<int>(argv.size()), argv.data());
}

// A long option takes its value after a space or after '='; -j also takes it joined on, as in -j4.
// After "--" nothing is an option any more, so a manifest may have a name that begins with a dash.
TEST(BatchOptions, ReadsEveryOptionInBothForms) {
    const auto o = parse({"-j", "16", "--retries=5", "--rate", "2.5", "--max-failures", "10", "--canary=3", "--dry-run",
                          "--blobs", "out", "--shard", "2/8", "--resume", "old.jsonl", "--report=new.jsonl",
                          "--format", "jsonl", "-q", "rows.csv"});
    EXPECT_EQ(o.jobs, 16u);
    EXPECT_EQ(o.retries, 5u);
    EXPECT_DOUBLE_EQ(o.rate, 2.5);
    EXPECT_EQ(o.max_failures, 10u);
    EXPECT_EQ(o.canary, 3u);
    EXPECT_TRUE(o.dry_run);
    EXPECT_EQ(o.blobs, "out");
    EXPECT_EQ(o.shard, 2u);
    EXPECT_EQ(o.shards, 8u);
    EXPECT_EQ(o.resume, "old.jsonl");
    EXPECT_EQ(o.report, "new.jsonl");
    EXPECT_EQ(o.format, plinket::manifest_format::jsonl);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.manifest, "rows.csv");

    // "-" alone is a manifest, standard input, and not an option. The values checked on this
    // object are the defaults, so a changed default has to be changed here as well.
    const auto defaults = parse({"-"});
    EXPECT_EQ(defaults.manifest, "-");
    EXPECT_EQ(defaults.jobs, 8u);
    EXPECT_EQ(defaults.retries, 3u);
    EXPECT_EQ(defaults.rate, 0);
    EXPECT_FALSE(defaults.max_failures);
    EXPECT_FALSE(defaults.abort_if_failed);
    EXPECT_FALSE(defaults.abort_min);
    const auto share = parse({"--abort-if-failed", "25%", "--abort-min=4", "m.csv"});
    EXPECT_EQ(share.abort_if_failed, 25u);
    EXPECT_EQ(share.abort_min, 4u);
    // 0 is a value of its own, to be told from the option not being given, which leaves
    // abort_if_failed empty.
    EXPECT_EQ(parse({"--abort-if-failed=0", "m.csv"}).abort_if_failed, 0u);
    EXPECT_EQ(parse({"--summary", "run.json", "m.csv"}).summary, "run.json");
    EXPECT_EQ(defaults.summary, "");
    EXPECT_EQ(parse({"--abort-if-failed", "100", "m.csv"}).abort_if_failed, 100u);
    EXPECT_EQ(defaults.shard, 1u);
    EXPECT_EQ(defaults.shards, 1u);
    EXPECT_EQ(parse({"-j4", "--", "-odd-name.csv"}).manifest, "-odd-name.csv");
    // The phases keep the text they were written as, here "5%"; they become row counts only later,
    // in resolve_phases, when the number of rows is known.
    const auto phased = parse({"--phases", "1,5%,100%", "--phase-wait=10m", "m.csv"});
    ASSERT_EQ(phased.phases.size(), 3u);
    EXPECT_EQ(phased.phases[1].text, "5%");
    EXPECT_EQ(phased.phase_wait, std::chrono::minutes(10));
}

// Messages name the option as it was typed, so -j and --jobs give different texts for the same
// limit.
TEST(BatchOptions, RefusesWhatIsWrongByName) {
    // The upper bound of a shard's number is the count given with it: 5/4 is told "from 1 to 4".
    // Some refusals concern options together rather than one value: --abort-min needs
    // --abort-if-failed, --phase-wait needs --phases or --canary, and --canary can't stand beside
    // --phases.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{}, "no manifest given"},
        {{"a.csv", "b.csv"}, "more than one manifest given"},
        {{"-j", "0", "m.csv"}, "-j: expects a whole number from 1 to 256, not \"0\""},
        {{"--jobs=257", "m.csv"}, "--jobs: expects a whole number from 1 to 256, not \"257\""},
        {{"--retries", "x", "m.csv"}, "--retries: expects a whole number from 0 to 100, not \"x\""},
        {{"--rate", "0", "m.csv"}, "--rate: expects a positive number of requests a second, not \"0\""},
        {{"--shard", "0/4", "m.csv"}, "--shard: expects a whole number from 1 to 4, not \"0\""},
        {{"--shard", "5/4", "m.csv"}, "--shard: expects a whole number from 1 to 4, not \"5\""},
        {{"--shard", "2", "m.csv"}, "--shard: expects K/N (such as 2/8), not \"2\""},
        {{"--format", "xml", "m.csv"}, "--format: expects csv or jsonl, not \"xml\""},
        {{"--dry-run=yes", "m.csv"}, "--dry-run: takes no value"},
        {{"--report"}, "--report: expects a value"},
        {{"--bogus", "m.csv"}, "unknown option --bogus"},
        {{"--abort-if-failed", "101%", "m.csv"},
         "--abort-if-failed: expects a percentage, a whole number from 0 to 100 with or without a %, not \"101%\""},
        {{"--abort-if-failed", "%", "m.csv"},
         "--abort-if-failed: expects a percentage, a whole number from 0 to 100 with or without a %, not \"%\""},
        {{"--abort-if-failed", "2.5", "m.csv"},
         "--abort-if-failed: expects a percentage, a whole number from 0 to 100 with or without a %, not \"2.5\""},
        {{"--abort-if-failed", "5", "--abort-min", "0", "m.csv"}, "--abort-min: expects a whole number from 1 to 18446744073709551615, not \"0\""},
        {{"--abort-min", "5", "m.csv"}, "--abort-min: only with --abort-if-failed"},
        {{"--phases", "1,5%", "m.csv"}, "--phases: the last phase must be 100%, so that every row has one"},
        {{"--phases", "5,2,100%", "m.csv"}, "--phases: 2 comes after 5, which reaches further"},
        {{"--phases", "1,,100%", "m.csv"},
         "--phases: expects a list of row counts and percentages (such as 1,5%,25%,100%), not \"\" in \"1,,100%\""},
        {{"--phases", "0,100%", "m.csv"},
         "--phases: expects a list of row counts and percentages (such as 1,5%,25%,100%), not \"0\" in \"0,100%\""},
        {{"--phases", "150%", "m.csv"},
         "--phases: expects a list of row counts and percentages (such as 1,5%,25%,100%), not \"150%\" in \"150%\""},
        {{"--canary", "2", "--phases", "100%", "m.csv"},
         "--canary: not with --phases, which says every stage (--canary N is --phases N,100%)"},
        {{"--phase-wait", "1s", "m.csv"}, "--phase-wait: only with --phases or --canary"},
        {{"--canary", "1", "--phase-wait", "10x", "m.csv"},
         "--phase-wait: expects a duration such as 500ms, 30s, 10m or 1h (at most a week), not \"10x\""},
        {{"--canary", "1", "--phase-wait", "8d", "m.csv"},
         "--phase-wait: expects a duration such as 500ms, 30s, 10m or 1h (at most a week), not \"8d\""},
    };
    for (const auto& [args, message] : rows) {
        try {
            // The result is dropped: only the throw matters, and arguments that are accepted reach
            // the failure below, which prints them.
            parse(args);
            ADD_FAILURE() << "accepted: " << testing::PrintToString(args);
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// Stages end where their count or their share of the rows (rounded up) reaches, whichever order
// they come in; 100% is every row, even of a manifest whose rows can't be counted.
TEST(RolloutPhases, EachStageReachesItsCountOrShareOfTheRows) {
    using plinket::every_device;
    // Parses a list and resolves it without a canary, keeping only where each stage ends. An empty
    // total stands for a manifest whose rows can't be counted beforehand.
    const auto ends = [](const std::string& list, std::optional<std::uint64_t> total) {
        std::vector<std::uint64_t> out;
        for (const auto& p : plinket::resolve_phases(plinket::parse_phases(list), 0, total)) out.push_back(p.end);
        return out;
    };
    EXPECT_EQ(ends("1,5%,25%,100%", 1000), (std::vector<std::uint64_t>{1, 50, 250, every_device}));
    // Shares are rounded up, so a small manifest still gets a row: 5% of 10 is 0.5 and gives 1,
    // and 25% is 2.5 and gives 3. The second stage then ends where the first did and adds nothing.
    EXPECT_EQ(ends("1,5%,25%,100%", 10), (std::vector<std::uint64_t>{1, 1, 3, every_device}));
    EXPECT_EQ(ends("25%,3,100%", 8), (std::vector<std::uint64_t>{2, 3, every_device}));
    // Ends do not go backwards: 5% of 100 is 5, but the stage before already reached 10, so this
    // one ends at 10 too. parse_phases can't refuse this list, since whether 10 or 5% reaches
    // further depends on the total.
    EXPECT_EQ(ends("10,5%,100%", 100), (std::vector<std::uint64_t>{10, 10, every_device}));
    EXPECT_EQ(ends("2,100%", std::nullopt), (std::vector<std::uint64_t>{2, every_device}));
    // A share below 100% can't be worked out without a total and is refused, while a count or 100%
    // needs none, as the line above shows.
    EXPECT_THROW(ends("5%,100%", std::nullopt), plinket::failure);
    // A canary of 3 is the same as the phases 3,100%, except that its first stage is named
    // "canary". With neither phases nor canary the list is empty, which means a run without
    // stages.
    const auto canary = plinket::resolve_phases({}, 3, std::nullopt);
    ASSERT_EQ(canary.size(), 2u);
    EXPECT_EQ(canary[0].name, "canary");
    EXPECT_EQ(canary[0].end, 3u);
    EXPECT_EQ(canary[1].end, every_device);
    EXPECT_TRUE(plinket::resolve_phases({}, 0, 10).empty());
    EXPECT_EQ(plinket::parse_duration("--phase-wait", "1500ms"), std::chrono::milliseconds(1500));
    // A number without a unit is taken as seconds.
    EXPECT_EQ(plinket::parse_duration("--phase-wait", "30"), std::chrono::seconds(30));
    EXPECT_EQ(plinket::parse_duration("--phase-wait", "10m"), std::chrono::minutes(10));
    EXPECT_EQ(plinket::parse_duration("--phase-wait", "2h"), std::chrono::hours(2));
}

// Device and type come from the manifest, so they must not be able to lead out of the directory. A
// '/' is written as %2F, which turns "../../etc/x" into one plain file name; the dots may stay,
// since without a slash they climb nowhere. ':' is kept, so usual MAC addresses stay readable.
TEST(BlobFiles, NamesStayInsideTheDirectory) {
    EXPECT_EQ(plinket::blob_file_name("aabbccddeeff", "lan"), "aabbccddeeff.lan.msgpack");
    EXPECT_EQ(plinket::blob_file_name("aa:bb", "wan"), "aa:bb.wan.msgpack");
    EXPECT_EQ(plinket::blob_file_name("../../etc/x", "lan"), "..%2F..%2Fetc%2Fx.lan.msgpack");
    EXPECT_EQ(plinket::blob_file_name("m", "a b"), "m.a%20b.msgpack");

    test::scratch_dir dir;
    // Neither level exists yet, so make_blob_directory has to make both.
    const std::string blobs = (dir / "nested/blobs").string();
    plinket::make_blob_directory(blobs);
    const std::string bytes = "\x81\xa3one\x01";
    plinket::write_blob_file(blobs, "../x", "lan", std::as_bytes(std::span(bytes)));
    plinket::write_blob_file(blobs, "../x", "lan", std::as_bytes(std::span(bytes)));  // replaced whole
    // One entry after two writes: the second replaced the first, and no temporary file was left
    // beside it.
    EXPECT_EQ(test::entries(blobs), std::vector<std::string>{"..%2Fx.lan.msgpack"});
    EXPECT_EQ(test::read_file(blobs + "/..%2Fx.lan.msgpack"), bytes);
    // Looks one level above the blobs as well: a name "../x" taken as a path would have put its
    // file outside them.
    EXPECT_EQ(test::entries(dir.path), std::vector<std::string>{"nested"});
}

// The digests of no bytes and of "abc" are the well-known test values for SHA-256, so they check
// the function without relying on any other code here.
TEST(BlobDigest, IsTheSha256OfTheBytes) {
    EXPECT_EQ(plinket::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A std::string, because a span over the literal itself would also take in its closing NUL and
    // give another digest.
    const std::string abc = "abc";
    EXPECT_EQ(plinket::sha256_hex(std::as_bytes(std::span(abc))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

namespace {

// Files are compared by what they are and not by how their path is written: one case goes through
// a second hard link and another through a "." in the path, and both must be recognised. The
// message still shows the path as it was given.
TEST(BatchSetup, RefusesAReportThatWouldOverwriteWhatTheRunReads) {
    test::scratch_dir dir;
    const std::string manifest = (dir / "rows.csv").string(), old_report = (dir / "old.jsonl").string();
    const std::string rows = "subdoc_json,subdoc_type,tr181,mac\na.json,lan,Device.X,aabbccddeeff\n";
    test::write_file(manifest, rows);
    const std::string old_lines = report_text_of(2, "aabbccddeeff", "delivered", 1) + "\n";
    test::write_file(old_report, old_lines);
    // A hard link gives the same file a second name that resolving the path would not reveal.
    ASSERT_EQ(::link(manifest.c_str(), (dir / "alias.csv").c_str()), 0);
    struct row {
        std::string report, resume, message;
    };
    const std::vector<row> refused = {
        {manifest, "", "cannot write the report to " + manifest + ": it is the manifest, which it would overwrite"},
        {(dir / "alias.csv").string(), "",
         "cannot write the report to " + (dir / "alias.csv").string() + ": it is the manifest, which it would overwrite"},
        {(dir / "." / "old.jsonl").string(), old_report,
         "cannot write the report to " + (dir / "." / "old.jsonl").string() +
             ": it is the report given to --resume, which it would overwrite; name a new file"},
    };
    for (const auto& r : refused) {
        plinket::batch_options o;
        o.manifest = manifest, o.report = r.report, o.resume = r.resume;
        try {
            plinket::prepare_batch(o, "localhost");
            ADD_FAILURE() << "accepted the report " << r.report;
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), r.message);
        }
        // Both files must read back as they were, so the refusal has to come before anything is
        // opened for writing, which could already empty them.
        EXPECT_EQ(test::read_file(manifest), rows);
        EXPECT_EQ(test::read_file(old_report), old_lines);
    }
    // The same manifest and earlier report with a new name for the report: shows that the refusals
    // above come from the clash and not from the rest of the options.
    plinket::batch_options fresh;
    fresh.manifest = manifest, fresh.report = (dir / "new.jsonl").string(), fresh.resume = old_report;
    EXPECT_NO_THROW(plinket::prepare_batch(fresh, "localhost"));
}

// --summary is written from its start too: not over the manifest, the report or the --resume report.
TEST(BatchSetup, RefusesASummaryThatWouldOverwriteTheRunsFiles) {
    test::scratch_dir dir;
    const std::string manifest = (dir / "rows.csv").string(), old_report = (dir / "old.jsonl").string();
    const std::string report = (dir / "new.jsonl").string();
    test::write_file(manifest, "subdoc_json,subdoc_type,tr181,mac\n");
    const std::string old_lines = report_text_of(2, "aabbccddeeff", "delivered", 1) + "\n";
    test::write_file(old_report, old_lines);
    // The last case differs from the others: new.jsonl does not exist when it is checked, so the
    // clash between summary and report has to be found without a file to compare.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {(dir / "." / "rows.csv").string(), "the manifest"},
        {old_report, "the report given to --resume"},
        {report, "the report"},
    };
    // Report and resume are set in every round, so each clash is found with the other files in
    // place, and the message has to name the right one.
    for (const auto& [summary, what] : refused) {
        plinket::batch_options o;
        o.manifest = manifest, o.report = report, o.resume = old_report, o.summary = summary;
        try {
            plinket::prepare_batch(o, "localhost");
            ADD_FAILURE() << "accepted the summary " << summary;
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), "cannot write the summary to " + summary + ": it is " + what + ", which it would overwrite");
        }
        EXPECT_EQ(test::read_file(old_report), old_lines);
    }
    plinket::batch_options fresh;
    fresh.manifest = manifest, fresh.report = report, fresh.summary = (dir / "run.json").string();
    EXPECT_NO_THROW(plinket::prepare_batch(fresh, "localhost"));
    EXPECT_FALSE(std::filesystem::exists(dir / "run.json")) << "checked before the run, and written only at its end";
}

// A row's values are refused as plinket refuses them, with its message; a field that holds a NUL
// byte is told with its line, like the other faults of the manifest's own.
TEST(PrepareRow, RefusesWhatPlinketRefusesAndNamesTheLineOfANulByte) {
    test::scratch_dir dir;
    const std::string good = (dir / "good.json").string();
    test::write_file(good, "[1]");
    using namespace std::string_literals;
    // The checks have an order, and two cases fix it. A NUL byte is told before a slash in the
    // type, and a type that is not UTF-8 is told before the file is looked for, although that file
    // is missing. The s suffix on the literals keeps the bytes from the NUL on, which a plain
    // literal would lose.
    const struct {
        const char* what;
        std::string json, type, tr181, mac;
        std::string error;  // empty: encoded, waiting to be sent
    } cases[] = {
        {"good", good, "lan", "Device.X", "aabbccddeeff", ""},
        {"NUL in the file name", good + "\0x"s, "lan", "Device.X", "m", "line 7: the field \"subdoc_json\" holds a NUL byte"},
        {"NUL in tr181", good, "lan", "Device\0"s, "m", "line 7: the field \"tr181\" holds a NUL byte"},
        {"NUL and a slash", good, "a/b", "T", "m\0"s, "line 7: the field \"mac\" holds a NUL byte"},
        {"slash in the type", good, "a/b", "T", "m",
         "cannot use the subdocument type \"a/b\" in the work file's name: it holds a '/', which would put the work "
         "file outside the current directory"},
        {"MAC is '..'", good, "lan", "T", "..",
         "cannot use the MAC address \"..\" in the request path: it is '..', a segment that servers and proxies "
         "remove, which would post the blob to another address"},
        {"type not UTF-8, file missing", (dir / "missing.json").string(), "l\xff", "T", "m",
         "cannot encode the subdocument type: it is not valid UTF-8 (byte 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plinket::manifest_row row;
        row.line = 7;
        row.number = 3;
        row.subdoc_json = c.json, row.subdoc_type = c.type, row.tr181 = c.tr181, row.mac = c.mac;
        row.mac_type_known = true;
        const plinket::prepared_row p = plinket::prepare_row(std::move(row), nullptr);
        EXPECT_EQ(p.report.line, 7u);
        // settled means that the row's result is already final and nothing is to be sent. A good
        // row is not settled and carries its blob; a refused one is settled, has no blob and has
        // its reason in the report line.
        if (c.error.empty()) {
            EXPECT_FALSE(p.settled);
            ASSERT_TRUE(p.blob);
            const auto bytes = p.blob->bytes();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      test::blob_for("[1]", "lan", "Device.X"));
            EXPECT_EQ(p.report.error, std::nullopt);
        } else {
            EXPECT_TRUE(p.settled);
            EXPECT_FALSE(p.blob);
            EXPECT_EQ(p.report.result, row_result::refused);
            EXPECT_EQ(p.report.error, c.error);
        }
    }
}

}  // namespace

namespace {

// The summary's members about the manifest and its devices, and why it ended, between "plans" and
// "ended"; text from outside stays JSON.
TEST(RunSummary, TellsTheManifestTheDevicesAndWhyTheRunEnded) {
    // Only the end of the summary is compared, from "plans" on, so members that come before it can
    // change without touching this test. What is not known is null, but the device counts are 0
    // and the list is empty.
    const std::string unknown =
        R"("plans":null,"manifest_rows":null,"not_reached":null,"devices":{"all":0,"some":0,"none":0,"partial":[]},)"
        R"("reason":null,"ended":"done","signal":null,"exit_status":0})"
        "\n";
    EXPECT_TRUE(plinket::summary_json({}).ends_with(unknown)) << plinket::summary_json({});

    plinket::run_summary s;
    s.manifest_rows = 10;
    s.not_reached = 3;
    // In the order all, some, none, partial. The list has as many names as the second count, 2,
    // and the second name holds a quote, a backslash, a control byte and a byte that is not UTF-8.
    s.devices = {4, 2, 1, {"aa:01", "a\"b\\\x01\xff"}};
    s.reason = "cannot open the manifest x\xff.csv: No such file or directory";
    s.ended = plinket::run_end::cannot_start;
    s.exit_status = 2;
    // The replacement character stands in ordinary literals between the raw ones, because escapes
    // such as \xEF mean nothing inside a raw string.
    const std::string known =
        R"("plans":null,"manifest_rows":10,"not_reached":3,"devices":{"all":4,"some":2,"none":1,)"
        R"("partial":["aa:01","a\"b\\\u0001)" "\xEF\xBF\xBD" R"("]},)"
        R"("reason":"cannot open the manifest x)" "\xEF\xBF\xBD" R"(.csv: No such file or directory",)"
        R"("ended":"cannot-start","signal":null,"exit_status":2})"
        "\n";
    const std::string json = plinket::summary_json(s);
    EXPECT_TRUE(json.ends_with(known)) << json;
}

// Becomes the user nobody (in a child process), to whom the scratch files that root made are not
// writable.
bool become_nobody() {
    // The order matters: groups and group id must be dropped while the process is still root,
    // since it may not change them once the user id is gone. Real, effective and saved ids are all
    // set, so there is no way back, which is why this belongs in a child process.
    const passwd* pw = getpwnam("nobody");
    return pw && setgroups(0, nullptr) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
           setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

// What check_summary_path says of `path`: "" when it takes it, else the failure's message.
std::string checked(const std::string& path) {
    // The failure becomes text so that it can be handed back from a child process as well as
    // compared here.
    try {
        plinket::check_summary_path(path);
        return "";
    } catch (const plinket::failure& e) {
        return e.what();
    }
}

// The setup's check of --summary: refused where the summary could not be written at the end, and
// nothing made, emptied or changed, whatever it finds.
TEST(SummaryFile, IsCheckedBeforeTheRunWithoutTouchingIt) {
    test::scratch_dir dir;
    const std::string earlier = "{\"rows\":1}\n";
    test::write_file(dir / "old.json", earlier);
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    // Kept to show later that the check did not write to the file, not even the same bytes.
    const auto before = std::filesystem::last_write_time(dir / "old.json");
    // new.json is taken although it does not exist, because its directory does. For
    // old.json/s.json the part before the last slash is a file, which gives another error than a
    // directory that is missing.
    const struct {
        std::string path, error;  // error: "" when taken
    } cases[] = {
        {(dir / "new.json").string(), ""},
        {(dir / "old.json").string(), ""},
        {(dir / "none" / "s.json").string(), "No such file or directory"},
        {(dir / "sub").string(), "Is a directory"},
        {(dir / "old.json" / "s.json").string(), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(checked(c.path), c.error.empty() ? "" : "cannot open the summary " + c.path + ": " + c.error);
    }
    // A FIFO is taken without being opened, which would wait for a reader.
    EXPECT_EQ(test::in_child([&] { return checked((dir / "fifo").string()); }, 5s), "");
    // new.json is not among them: the check said yes to that path and must have made no file to
    // find out.
    EXPECT_EQ(test::entries(dir.path), (std::vector<std::string>{"fifo", "old.json", "sub"}));
    EXPECT_EQ(test::read_file(dir / "old.json"), earlier);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "old.json"), before);

    // Root may write anything; another user may not write root's files.
    if (const auto why = test::why_no_second_user(); !why.empty()) GTEST_SKIP() << "no second user here: " << why;
    // Opens the outer directory to everyone, so that nobody can get as far as the two paths. What
    // refuses them is then old.json itself, and for s.json the directory sub, in which nobody may
    // make a file.
    std::filesystem::permissions(dir.path, std::filesystem::perms::all);
    const std::string file = (dir / "old.json").string(), in_dir = (dir / "sub" / "s.json").string();
    // The child first gives up root and then runs both checks, joined into one string. If it can't
    // change user, its message differs from the expected one and the comparison below shows why.
    const std::string said = test::in_child(
        [&] { return become_nobody() ? checked(file) + "\n" + checked(in_dir) : "cannot become nobody"; }, 10s);
    EXPECT_EQ(said, "cannot open the summary " + file + ": Permission denied\ncannot open the summary " + in_dir +
                        ": Permission denied");
}

// The summary replaces an earlier one whole: a write that fails leaves the earlier one as it was,
// and no temporary file. What is no regular file is written once, as it is.
TEST(SummaryFile, ReplacesAFileWholeAndWritesAnythingElseOnce) {
    test::scratch_dir dir;
    const std::string json = plinket::summary_json({});
    // Set for this one write, to see that the new file follows it: 0666 without the bits of 027 is
    // 0640, read and write for the owner and read for the group. The mask belongs to the whole
    // process, so it is put back at once.
    const mode_t old_mask = ::umask(027);
    plinket::write_summary_file((dir / "new.json").string(), json);
    ::umask(old_mask);
    EXPECT_EQ(test::read_file(dir / "new.json"), json);
    EXPECT_EQ(std::filesystem::status(dir / "new.json").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);

    // A symbolic link stays one: the file it leads to is replaced.
    test::write_file(dir / "old.json", "{\"earlier\":true}\n");
    // The link's target is relative and is meant from the link's own directory, not from the one
    // the test runs in.
    std::filesystem::create_symlink("old.json", dir / "link.json");
    plinket::write_summary_file((dir / "link.json").string(), json);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(test::read_file(dir / "old.json"), json);
    // The three names the test made and nothing else, so no temporary file stays behind after a
    // replacement.
    EXPECT_EQ(test::entries(dir.path), (std::vector<std::string>{"link.json", "new.json", "old.json"}));

    // Cut short by a file size limit: the earlier summary is kept whole.
    const std::string earlier = "{\"earlier\":true}\n";
    // Puts a known earlier summary back, since the write through the link has just replaced it.
    test::write_file(dir / "old.json", earlier);
    const std::string path = (dir / "old.json").string();
    // In a child process because the size limit holds for the whole process and would also stop
    // later tests from writing.
    const std::string said = test::in_child(
        [&] {
            // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it
            // lets write fail with EFBIG instead, whose text is the "File too large" expected
            // below.
            std::signal(SIGXFSZ, SIG_IGN);
            // Eight bytes is less than the summary, so the write breaks off after it has begun.
            // That is the case in which writing over the old file directly would have destroyed
            // it.
            const rlimit small{8, 8};
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return std::string("no file size limit");
            try {
                plinket::write_summary_file(path, json);
                return std::string("written");
            } catch (const plinket::failure& e) {
                return std::string(e.what());
            }
        },
        10s);
    EXPECT_EQ(said, "cannot write the summary to " + path + ": File too large");
    EXPECT_EQ(test::read_file(dir / "old.json"), earlier);
    EXPECT_EQ(test::entries(dir.path), (std::vector<std::string>{"link.json", "new.json", "old.json"}));

    EXPECT_THROW(plinket::write_summary_file((dir / "none" / "s.json").string(), json), plinket::failure);

    // A FIFO is written, not replaced.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    std::string got;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader has to
    // run beside the write. got may be looked at only after join, when the thread has finished
    // with it.
    std::thread reader([&] { got = test::read_file(dir / "fifo"); });
    plinket::write_summary_file((dir / "fifo").string(), json);
    reader.join();
    EXPECT_EQ(got, json);
    // Replacing by rename would have left a regular file under this name.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));

    // /dev/stdout, when standard output is a file: the summary goes after what the run wrote there.
    const std::string out = (dir / "out.txt").string();
    // In a child process, so that the test program's own standard output is not redirected.
    const std::string wrote = test::in_child(
        [&] {
            // Opened without O_APPEND, which makes this the hard case: opening /dev/stdout on
            // Linux opens the file afresh at offset 0, and a plain write there would cover the
            // "report\n" already written. The final comparison wants the summary after those 7
            // bytes.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::write(STDOUT_FILENO, "report\n", 7) != 7) return std::string("no file");
            try {
                plinket::write_summary_file("/dev/stdout", json);
                return std::string("written");
            } catch (const plinket::failure& e) {
                return std::string(e.what());
            }
        },
        10s);
    EXPECT_EQ(wrote, "written");
    EXPECT_EQ(test::read_file(out), "report\n" + json);
}

}  // namespace
