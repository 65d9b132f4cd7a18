// The real binary against the limits of the process and against input that changes under it: a
// large document under an address-space limit (ulimit -v), running out of memory, a JSON file cut
// short by another process while plinket reads it, deep nesting, and inputs whose failures are
// many. Nothing listens on port 9007 here, so a run whose blob was built ends with "cannot post to".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t mib = 1u << 20;

using outcome = test::measured_run;

// Runs plinket on `json` in `dir` with its address space limited to `limit` bytes (0: no limit).
// `meanwhile` runs in the parent once the child exists, with its pid. Its standard input is
// `in_fd` where one is given.
outcome run_plinket(const fs::path& dir, const std::string& json, std::size_t limit = 0,
                    std::function<void(pid_t)> meanwhile = {}, int in_fd = -1) {
    return test::measure({PLINKET_BIN, json, "lan", "Device.X", "aabbccddeeff"}, dir,
                         {.address_space = limit, .in_fd = in_fd, .meanwhile = std::move(meanwhile)});
}

// A program whose standard output feeds a pipe: `yes`, or `cat` of a file.
struct feeder {
    pid_t pid = -1;
    int out = -1;  // the pipe's reading end
    explicit feeder(const std::vector<std::string>& argv) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            if (dup2(p[1], 1) < 0) _exit(124);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(125);
        }
        close(p[1]);
        out = p[0];
    }
    ~feeder() {
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    feeder(const feeder&) = delete;
    feeder& operator=(const feeder&) = delete;
};

// What a /proc file holds, or "" once it is gone.
std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    return all;
}

// A JSON array of copies of `element` of at least `bytes` bytes in all; returns its size.
std::size_t write_document(const fs::path& path, const std::string& element, std::size_t bytes) {
    std::string chunk;
    while (chunk.size() < mib) chunk += element + ",";
    std::ofstream out(path, std::ios::binary);
    out << "[";
    std::size_t written = 1;
    while (written + chunk.size() + element.size() + 1 < bytes) {
        out << chunk;
        written += chunk.size();
    }
    out << element << "]";
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return fs::file_size(path);
}

// A configuration-like element: members of every kind, nested, strings with escapes.
const std::string config_element =
    R"({"name":"port-17","enabled":true,"vlan":[1,2,4094],"ratio":0.75,"mtu":1500,)"
    R"("ssid":"caf\u00e9 \"net\"","limits":{"up":18446744073709551615,"down":-9223372036854775808},)"
    R"("peers":[{"mac":"aa:bb:cc:dd:ee:ff","rssi":-67},{"mac":"00:11:22:33:44:55","rssi":null}]})";

// The blob was built: the run got as far as the upload (which finds no server here).
void expect_blob_built(const outcome& o, const fs::path& dir) {
    if (o.status == 0) return;  // something took the upload after all
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("plinket: cannot post to"), std::string::npos) << o.err;
    const std::string head = test::read_file(dir / "lan.msgpack").substr(0, 12);
    EXPECT_EQ(test::hex(head), "81 aa 70 61 72 61 6d 65 74 65 72 73");
}

#ifdef PLINKET_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers' shadow memory makes address-space limits and RSS meaningless"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST(Memory, LargeDocumentUnderTwiceItsSizePlus128MiB) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    const std::size_t size = write_document(dir / "big.json", config_element, 256 * mib);
    const outcome o = run_plinket(dir.path, "big.json", 2 * size + 128 * mib);
    expect_blob_built(o, dir.path);
    // Pages of the input are given back behind the reader, and the blob is never held twice.
    EXPECT_LE(o.peak_rss, size) << "peak RSS " << o.peak_rss / mib << " MiB for " << size / mib << " MiB of JSON";
}

// Little besides the blob itself: the input is given back behind the reader, and the keys of an
// object of a million members are not held once it has been read.
TEST(Memory, PeakLittleMoreThanTheBlob) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    {
        std::ofstream out(dir / "keys.json", std::ios::binary);
        std::string chunk = "{\"big\":{";
        for (int i = 0; i < 1'000'000; ++i) {
            chunk += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
            if (chunk.size() > mib) out << chunk, chunk.clear();
        }
        chunk += "},\"rest\":[";
        const std::string element = "\"" + std::string(30, 'x') + "\",";
        for (std::size_t written = 0; written < 96 * mib; written += element.size()) {
            chunk += element;
            if (chunk.size() > mib) out << chunk, chunk.clear();
        }
        out << chunk << "0]}";
        ASSERT_TRUE(out.good());
    }
    const outcome o = run_plinket(dir.path, "keys.json");
    expect_blob_built(o, dir.path);
    const std::size_t blob = fs::file_size(dir / "lan.msgpack");
    EXPECT_LE(o.peak_rss, blob + 8 * mib) << "peak RSS " << o.peak_rss / mib << " MiB for a blob of " << blob / mib << " MiB";
}

TEST(Memory, RunningOutSaysSoWithTheFileAndPosition) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    // Floats of three characters take nine bytes each: the blob outgrows the limit.
    const std::size_t size = write_document(dir / "floats.json", "1e1", 32 * mib);
    const outcome o = run_plinket(dir.path, "floats.json", 2 * size + 16 * mib);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("plinket: floats.json:1:", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(": out of memory while reading the JSON value\n"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir / "lan.msgpack"));
}

// Deep nesting costs memory in proportion to the text: a level takes a few bytes, whether it is
// an array, an object or an object whose key repeats (every later value kept, so that each level
// is borrowed by the one around it).
TEST(Memory, DeepNestingInProportionToTheText) {
    SKIP_UNDER_SANITIZERS();
    struct nesting {
        const char* name;
        const char *open, *inner, *close;
        std::size_t levels;
    };
    for (const nesting& n : {nesting{"arrays", "[", "", "]", 10'000'000},
                             nesting{"objects", R"({"j":0,"k":)", "0", "}", 6'400'000},
                             nesting{"repeats", R"({"k":0,"k":)", "0", "}", 640'000}}) {
        test::scratch_dir dir;
        const std::string file = std::string(n.name) + ".json";
        {
            std::ofstream out(dir / file, std::ios::binary);
            std::string chunk;
            for (const auto& [part, times] : {std::pair{n.open, n.levels}, std::pair{n.inner, std::size_t(1)},
                                              std::pair{n.close, n.levels}})
                for (std::size_t i = 0; i < times; ++i) {
                    chunk += part;
                    if (chunk.size() > mib) out << chunk, chunk.clear();
                }
            out << chunk;
            ASSERT_TRUE(out.good());
        }
        const std::size_t size = fs::file_size(dir / file);
        const outcome o = run_plinket(dir.path, file);
        expect_blob_built(o, dir.path);
        EXPECT_LE(o.peak_rss, 4 * size + 64 * mib)
            << n.name << ": peak RSS " << o.peak_rss / mib << " MiB for " << n.levels << " levels, " << size / mib << " MiB of JSON";
    }
}

// Failures that are many keep no record each (only the first one kept is ever reported): the run
// holds the text and its encoding, and little more.
TEST(Memory, ValuesThatCantBeEncodedKeepNoRecordEach) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    {
        // One string of 50 MB of unpaired surrogates.
        std::string json = "\"";
        json.reserve(50'000'010);
        while (json.size() < 50'000'000) json += "\\ud800";
        json += "\"";
        test::write_file(dir / "surrogates.json", json);
        const outcome o = run_plinket(dir.path, "surrogates.json", 2 * json.size() + 128 * mib);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "plinket: surrogates.json:1:2: cannot encode a string with the unpaired surrogate \\uD800\n");
        EXPECT_LE(o.peak_rss, 2 * json.size()) << "peak RSS " << o.peak_rss / mib << " MiB";
    }
    {
        // 10^6 integers out of range, each replaced by the next repeat of its key; the last is kept.
        std::string json = "{";
        json.reserve(40'000'000);
        for (int i = 0; i < 1'000'000; ++i) json += "\"a\":123456789012345678901234567890,";
        json += "\"a\":1}";
        test::write_file(dir / "integers.json", json);
        const outcome o = run_plinket(dir.path, "integers.json", 2 * json.size() + 128 * mib);
        expect_blob_built(o, dir.path);
        EXPECT_LE(o.peak_rss, 2 * json.size()) << "peak RSS " << o.peak_rss / mib << " MiB";
    }
}

// An input without end that can never be JSON (a device, `yes` on a pipe) fails with its first
// piece: named with the position, as a file is, at once and in little memory. Without that it
// would be read whole, here until the address space runs out.
TEST(Memory, EndlessInputThatCanBeNoJsonFailsAtOnce) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    const struct {
        std::string json;
        std::vector<std::string> feed;  // the program that feeds standard input, if any
        std::string err;                // what standard error begins with
    } cases[] = {
        {"/dev/zero", {}, "plinket: /dev/zero:1:1: expected a JSON value, found control character 0x00\n"},
        {"/dev/urandom", {}, "plinket: /dev/urandom:"},
        {"/dev/stdin", {"yes"}, "plinket: /dev/stdin:1:1: expected a JSON value, found 'y'\n"},
        {"/dev/stdin", {"yes", "[1]"}, "plinket: /dev/stdin:2:1: unexpected '[' after the JSON value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json + (c.feed.empty() ? "" : " fed by " + c.feed[0]));
        std::optional<feeder> in;
        if (!c.feed.empty()) in.emplace(c.feed);
        const auto began = std::chrono::steady_clock::now();
        const outcome o = run_plinket(dir.path, c.json, 512 * mib, [](pid_t) {}, in ? in->out : -1);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        EXPECT_LT(took, 1s);
        EXPECT_LT(o.peak_rss, 64 * mib) << "peak RSS " << o.peak_rss / mib << " MiB";
        EXPECT_EQ(test::entries(dir.path), std::vector<std::string>{"stderr.txt"});
    }
}

// A valid document from a pipe is read whole, however large: the same blob as from its file.
TEST(Memory, LargeDocumentFromAPipeGivesTheBlobOfItsFile) {
    test::scratch_dir dir;
    write_document(dir / "big.json", config_element, 64 * mib);
    expect_blob_built(run_plinket(dir.path, "big.json"), dir.path);
    const std::string from_file = test::read_file(dir / "lan.msgpack");
    fs::remove(dir / "lan.msgpack");
    feeder in({"cat", (dir / "big.json").string()});
    expect_blob_built(run_plinket(dir.path, "/dev/stdin", 0, [](pid_t) {}, in.out), dir.path);
    EXPECT_TRUE(test::read_file(dir / "lan.msgpack") == from_file) << "the blob from the pipe differs";
}

// Another process cuts the JSON file to about half its size while plinket reads it: the run fails
// with a message and never dies of SIGBUS. plinket is stopped as soon as it has mapped the file,
// the file is cut, and plinket goes on; a try in which it had already read everything is repeated.
// Cut at a page boundary, the next read past the end raises SIGBUS; cut inside a page, the rest of
// that page reads as zeros.
class CutWhileRead : public testing::TestWithParam<std::size_t> {};

TEST_P(CutWhileRead, FailsWithAMessageAndNoSignal) {
    test::scratch_dir dir;
    const fs::path json = dir / "cut.json";
    const std::string mapped_name = (fs::canonical(dir.path) / "cut.json").string();
    int hits = 0;
    for (int attempt = 0; attempt < 5 && hits == 0; ++attempt) {
        const std::size_t size = write_document(json, "\"" + std::string(200, 'x') + "\"", 64 * mib);
        const std::size_t cut_to = (size / 2 & ~std::size_t(4095)) + GetParam();
        bool cut = false;
        const outcome o = run_plinket(dir.path, "cut.json", 0, [&](pid_t pid) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
            while (std::chrono::steady_clock::now() < deadline) {
                if (text_of(maps).find(mapped_name) != std::string::npos) {
                    kill(pid, SIGSTOP);
                    cut = truncate(json.c_str(), off_t(cut_to)) == 0;
                    kill(pid, SIGCONT);
                    return;
                }
                siginfo_t info{};
                if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
            }
        });
        if (!cut) continue;  // finished before its mapping was seen
        ASSERT_NE(o.status, 128 + SIGBUS) << "killed by SIGBUS";
        ASSERT_LT(o.status, 128) << o.err;
        if (o.status == 1 && o.err.find("cannot post to") == std::string::npos) {
            EXPECT_EQ(o.err, "plinket: cannot read cut.json: another program cut it from " + std::to_string(size) + " to " +
                                 std::to_string(cut_to) + " bytes while it was read\n");
            EXPECT_FALSE(fs::exists(dir / "lan.msgpack")) << "no work file from a file that was cut";
            ++hits;
        }
        fs::remove(dir / "lan.msgpack");
    }
    EXPECT_GT(hits, 0) << "in 5 tries, plinket always finished reading before the file was cut";
}

INSTANTIATE_TEST_SUITE_P(Input, CutWhileRead, testing::Values(std::size_t(0), std::size_t(123)));

}  // namespace
