// End-to-end runs of the plinket binary in a scratch directory.
//
// Nothing listens on port 9007 here, so every run that gets as far as the upload fails with
// "connection refused" and leaves its work file behind: that is where these tests read the blob.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blob/json_to_msgpack.h"
#include "files/work_file.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string usage_line = "Usage: plinket <subdoc.json> <subdoc_type> <tr181> <MAC>\n";

// Every test relies on the upload being refused; a server on the port would take the blobs away.
class Cli : public testing::Test {
protected:
    void SetUp() override {
        static const bool taken = test::port_9007_taken();
        if (taken) FAIL() << "port 9007 is taken: run the tests in their own network namespace (scripts/test does)";
    }
};

// How long one run may take: the largest input here is 1 GiB, which the sanitizers slow down severalfold.
#ifdef PLINKET_SANITIZED
constexpr std::chrono::seconds run_limit{300};
#else
constexpr std::chrono::seconds run_limit{60};
#endif

test::run_result plinket(const std::vector<std::string>& args, const fs::path& cwd) {
    return test::run_plinket(args, cwd, run_limit);
}

using test::entries;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string be(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Text header and bytes: the bin-aware form uses d9 for 32..255 bytes, the legacy raw form doesn't.
std::string str(std::string_view s, bool bin_aware) {
    const std::size_t n = s.size();
    std::string h = n < 32                   ? be(0xa0 + n, 1)
                    : (n < 256 && bin_aware) ? "\xd9" + be(n, 1)
                    : n < 65536              ? "\xda" + be(n, 2)
                                             : "\xdb" + be(n, 4);
    return h + std::string(s);
}

std::string inner(std::string_view type, std::string_view content_hex) {
    return "\x81" + str(type, true) + test::unhex(content_hex);
}

std::string envelope(std::string_view tr181, std::string_view stringified_bin) {
    return test::unhex("81 aa") + "parameters" + test::unhex("91 83 a4") + "name" + str(tr181, false) +
           test::unhex("a5") + "value" + str(stringified_bin, false) + test::unhex("a8") + "dataType" +
           test::unhex("0c");
}

using packer = msgpack::packer<msgpack::sbuffer>;

// A decoded value as text that tells every type apart (msgpack-cxx's own == trips the sanitizer on
// empty strings).
std::string describe(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "nil";
        case msgpack::type::BOOLEAN: return o.via.boolean ? "true" : "false";
        case msgpack::type::POSITIVE_INTEGER: return "u" + std::to_string(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return "i" + std::to_string(o.via.i64);
        case msgpack::type::FLOAT64: return "f" + std::to_string(o.via.f64);
        case msgpack::type::STR: return "s\"" + test::hex({o.via.str.ptr, o.via.str.size}) + "\"";
        case msgpack::type::ARRAY: {
            std::string s = "[";
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) s += describe(o.via.array.ptr[i]) + ",";
            return s + "]";
        }
        case msgpack::type::MAP: {
            std::string s = "{";
            for (std::uint32_t i = 0; i < o.via.map.size; ++i)
                s += describe(o.via.map.ptr[i].key) + ":" + describe(o.via.map.ptr[i].val) + ",";
            return s + "}";
        }
        default: return "other type " + std::to_string(static_cast<int>(o.type));
    }
}

// Decodes the blob with msgpack-cxx on its own terms: the envelope's shape, and a value that is
// exactly one complete document equal to {type: content}.
void expect_blob_decodes(const std::string& blob, const std::string& tr181, const std::string& type,
                         const std::function<void(packer&)>& content) {
    const msgpack::object_handle sub = test::expect_inner_document(blob, tr181);
    if (testing::Test::HasFatalFailure()) return;

    msgpack::sbuffer want_buf;
    packer pk(want_buf);
    pk.pack_map(1);
    pk.pack(type);
    content(pk);
    const msgpack::object_handle want = msgpack::unpack(want_buf.data(), want_buf.size());
    EXPECT_EQ(describe(sub.get()), describe(want.get()));
}

// What a run that built its blob and then found no server shows.
void expect_upload_refused(const test::run_result& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("plinket: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("localhost:9007"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

void worked_example_content(packer& pk) {
    pk.pack_map(2);
    pk.pack(std::string("a"));
    pk.pack(1);
    pk.pack(std::string("b"));
    pk.pack_array(2);
    pk.pack(true);
    pk.pack_nil();
}

void empty_array(packer& pk) { pk.pack_array(0); }

const std::string worked_example_json = "{\"a\": 1, \"b\": [true, null]}\n";
const std::string worked_example_blob = test::unhex(
    "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58 a5 76 61 6c 75 "
    "65 ae 81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 a8 64 61 74 61 54 79 70 65 0c");

TEST_F(Cli, FewerThanFourArgumentsPrintUsageAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"lan.json"}, {"lan.json", "lan"}, {"lan.json", "lan", "Device.X"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::Message() << args.size() << " argument(s)");
        test::scratch_dir dir;
        test::write_file(dir / "lan.json", worked_example_json);
        test::write_file(dir / "lan.msgpack", "left by an earlier run");
        const auto r = plinket(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack"}));
        EXPECT_EQ(test::read_file(dir / "lan.msgpack"), "left by an earlier run");
    }
}

struct blob_case {
    const char* what;
    std::vector<std::string> args;  // after the program name
    std::string json;               // content of args[0]
    std::string work_file;
    std::string blob;
    std::function<void(packer&)> content;
};

TEST_F(Cli, WritesTheBlobToTheWorkFileBeforeTheUpload) {
    const std::string long_type(32, 'T');
    const std::string long_tr181 = "Device." + std::string(25, 'P');
    const std::vector<blob_case> cases = {
        {"the worked example", {"lan.json", "lan", "Device.X", "aabbccddeeff"}, worked_example_json,
         "lan.msgpack", worked_example_blob, worked_example_content},
        {"arguments after the fourth are ignored",
         {"lan.json", "lan", "Device.X", "aabbccddeeff", "extra", "nodir/also-ignored.json", ""},
         worked_example_json, "lan.msgpack", worked_example_blob, worked_example_content},
        {"an empty type names the file .msgpack and keys the content with \"\"",
         {"empty.json", "", "Device.Y", "aa:bb:cc:dd:ee:ff"}, "[]", ".msgpack",
         envelope("Device.Y", test::unhex("81 a0 90")), empty_array},
        {"32-byte type and tr181: d9 inside, da outside",
         {"c.json", long_type, long_tr181, ""}, " [ ] ", long_type + ".msgpack",
         envelope(long_tr181, inner(long_type, "90")), empty_array},
        {"a non-ASCII type and empty tr181 and MAC", {"u.json", "\xce\xbb", "", ""}, "[]",
         "\xce\xbb.msgpack", envelope("", test::unhex("81 a2 ce bb 90")), empty_array},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        test::write_file(dir / c.args[0], c.json);
        const auto r = plinket(c.args, dir.path);
        expect_upload_refused(r);
        EXPECT_EQ(entries(dir.path), sorted({c.args[0], c.work_file})) << "only the input and the work file";
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.work_file)));
        const std::string blob = test::read_file(dir / c.work_file);
        EXPECT_EQ(test::hex(blob), test::hex(c.blob));
        expect_blob_decodes(blob, c.args[2], c.args[1], c.content);
    }
}

// The worked example's published bytes against the test's own envelope builder, so the other cases'
// expectations stand on the same ground.
TEST(CliExpectations, EnvelopeBuilderMatchesTheWorkedExample) {
    EXPECT_EQ(test::hex(envelope("Device.X", inner("lan", "82 a1 61 01 a1 62 92 c3 c0"))),
              test::hex(worked_example_blob));
}

struct failure_case {
    const char* what;
    std::function<void(const fs::path&)> setup;  // makes the inputs in the run's directory
    std::vector<std::string> args;
    std::string work_file;   // the name the run would write; pre-created with old content when possible
    std::string diagnostic;  // must occur in the message
};

TEST_F(Cli, FailedRunsLeaveNoWorkFileAndAnOldOneUntouched) {
    auto json = [](const std::string& name, const std::string& text) {
        return [=](const fs::path& d) { test::write_file(d / name, text); };
    };
    const std::string old("old blob \0\xff kept", 16);
    const std::vector<failure_case> cases = {
        {"missing JSON file", [](const fs::path&) {}, {"missing.json", "lan", "Device.X", "mac"}, "lan.msgpack",
         "missing.json"},
        {"JSON file is a directory", [](const fs::path& d) { fs::create_directory(d / "dir.json"); },
         {"dir.json", "lan", "Device.X", "mac"}, "lan.msgpack", "dir.json"},
        {"syntax error", json("bad.json", "{\"a\":1,\n  \"b\": @}"), {"bad.json", "lan", "Device.X", "mac"},
         "lan.msgpack", "bad.json:2:8"},
        {"empty file", json("empty.json", ""), {"empty.json", "lan", "Device.X", "mac"}, "lan.msgpack",
         "empty.json:1:1"},
        {"integer above 2^64-1", json("big.json", "{\"n\":\n  [1, 18446744073709551616]}"),
         {"big.json", "lan", "Device.X", "mac"}, "lan.msgpack", "big.json:2:7"},
        {"integer below -2^63", json("neg.json", "[-9223372036854775809]"), {"neg.json", "lan", "Device.X", "mac"},
         "lan.msgpack", "neg.json:1:2"},
        {"lone surrogate", json("s.json", "[\n \"ok\",\n  \"x\\ud800\"]"), {"s.json", "lan", "Device.X", "mac"},
         "lan.msgpack", "s.json:3:"},
        {"type is not UTF-8", json("ok.json", "[]"), {"ok.json", "x\xff", "Device.X", "mac"}, "x\xff.msgpack",
         "cannot encode the subdocument type: it is not valid UTF-8 (byte 2)"},
        {"tr181 is not UTF-8", json("ok.json", "[]"), {"ok.json", "lan", "Device.\xc3(", "mac"}, "lan.msgpack",
         "cannot encode the parameter name: it is not valid UTF-8 (byte 8)"},
        {"type too long for a file name", json("ok.json", "[]"), {"ok.json", std::string(5000, 'y'), "Device.X", "mac"},
         std::string(5000, 'y') + ".msgpack",
         "cannot write the work file " + std::string(5000, 'y') + ".msgpack: File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        c.setup(dir.path);
        std::vector<std::string> expected = entries(dir.path);
        const bool can_precreate = c.work_file.find('/') == std::string::npos && c.work_file.size() < 255;
        if (can_precreate) {
            test::write_file(dir / c.work_file, old);
            expected.push_back(c.work_file);
        }
        const auto r = plinket(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("plinket: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("9007"), std::string::npos) << "the run must stop before the upload: " << r.err;
        EXPECT_EQ(entries(dir.path), sorted(expected));
        if (can_precreate) {
            EXPECT_EQ(test::read_file(dir / c.work_file), old);
        }
    }
}

// A type with a '/' would put the work file elsewhere, even where a directory is there to take it:
// refused before the JSON file is read, and nothing is written anywhere.
TEST_F(Cli, TypeWithASlashIsRefusedBeforeAnythingIsWritten) {
    test::scratch_dir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work / "sub");
    fs::create_directories(dir / "abs");
    test::write_file(work / "lan.json", worked_example_json);
    const std::vector<std::string> types = {"sub/x", "../x", (dir / "abs" / "x").string(), "x/", "/"};
    for (const auto& type : types) {
        SCOPED_TRACE(type);
        const auto r = plinket({"lan.json", type, "Device.X", "mac"}, work);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "plinket: cannot use the subdocument type \"" + type +
                             "\" in the work file's name: it holds a '/', which would put the work file outside the "
                             "current directory\n");
        EXPECT_EQ(entries(dir.path), sorted({"abs", "work"}));
        EXPECT_EQ(entries(work), sorted({"lan.json", "sub"}));
        EXPECT_TRUE(fs::is_empty(work / "sub"));
        EXPECT_TRUE(fs::is_empty(dir / "abs"));
    }
}

// A MAC or type of "." or ".." would be a dot segment of the request path, which servers and
// proxies remove: refused before the JSON file is even opened (it doesn't exist here), and nothing
// is written.
TEST_F(Cli, DotSegmentForMacOrTypeIsRefusedBeforeAnythingIsRead) {
    test::scratch_dir dir;
    const struct {
        const char* type;
        const char* mac;
        std::string err;
    } cases[] = {
        {".", "aabbccddeeff", "the subdocument type \".\" in the request path: it is '.', "},
        {"..", "aabbccddeeff", "the subdocument type \"..\" in the request path: it is '..', "},
        {"lan", ".", "the MAC address \".\" in the request path: it is '.', "},
        {"lan", "..", "the MAC address \"..\" in the request path: it is '..', "},
        {"..", "..", "the subdocument type \"..\" in the request path: it is '..', "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.mac);
        const auto r = plinket({"missing.json", c.type, "Device.X", c.mac}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "plinket: cannot use " + c.err +
                             "a segment that servers and proxies remove, which would post the blob to another address\n");
        EXPECT_TRUE(fs::is_empty(dir.path));
    }
    // Dots within a segment are ordinary characters.
    test::write_file(dir / "lan.json", worked_example_json);
    expect_upload_refused(plinket({"lan.json", "...", "Device.X", ".a."}, dir.path));
    EXPECT_EQ(entries(dir.path), sorted({"....msgpack", "lan.json"}));
}

// A file size limit (ulimit -f) below the blob fails the run with one line naming the limit, and
// leaves no temporary file, whether SIGXFSZ is at its default or the caller ignores it.
TEST_F(Cli, FileSizeLimitFailsTheRunWithAMessage) {
    test::scratch_dir dir;
    std::string json = "[";
    for (int i = 0; i < 4000; ++i) json += i ? ",12345" : "12345";
    test::write_file(dir / "big.json", json + "]");
    for (const char* shell : {"ulimit -f 0", "ulimit -f 8", "trap '' XFSZ; ulimit -f 8"}) {
        SCOPED_TRACE(shell);
        const auto r = test::run({"/bin/sh", "-c", std::string(shell) + " && exec \"$0\" big.json lan Device.X aa", PLINKET_BIN},
                                 dir.path, run_limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "plinket: cannot write the work file lan.msgpack: File too large\n");
        EXPECT_EQ(entries(dir.path), sorted({"big.json"}));
    }
}

TEST_F(Cli, ReplacesAWorkFileLeftByAnEarlierRun) {
    test::scratch_dir dir;
    test::write_file(dir / "lan.json", worked_example_json);
    test::write_file(dir / "lan.msgpack", std::string(1000, 'z'));  // longer than the new blob
    expect_upload_refused(plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, dir.path));
    EXPECT_EQ(test::hex(test::read_file(dir / "lan.msgpack")), test::hex(worked_example_blob));
    EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack"}));

    // And the blob this run left is in turn replaced by the next run.
    test::write_file(dir / "lan.json", "[]");
    expect_upload_refused(plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, dir.path));
    EXPECT_EQ(test::hex(test::read_file(dir / "lan.msgpack")), test::hex(envelope("Device.X", inner("lan", "90"))));
}

TEST_F(Cli, ReplacesASymlinkAtTheWorkFileNameWithoutFollowingIt) {
    struct link_case {
        const char* what;
        bool target_exists;
    };
    for (const link_case c : {link_case{"link to a file", true}, link_case{"dangling link", false}}) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        test::write_file(dir / "lan.json", worked_example_json);
        if (c.target_exists) test::write_file(dir / "target", "the link's target");
        fs::create_symlink("target", dir / "lan.msgpack");
        expect_upload_refused(plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, dir.path));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "lan.msgpack")));
        EXPECT_EQ(test::hex(test::read_file(dir / "lan.msgpack")), test::hex(worked_example_blob));
        if (c.target_exists) {
            EXPECT_EQ(test::read_file(dir / "target"), "the link's target");
            EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack", "target"}));
        } else {
            EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack"}));
        }
    }
}

TEST_F(Cli, DirectoryAtTheWorkFileNameFailsAndStaysIntact) {
    test::scratch_dir dir;
    test::write_file(dir / "lan.json", worked_example_json);
    fs::create_directory(dir / "lan.msgpack");
    test::write_file(dir / "lan.msgpack" / "inside", "untouched");
    const auto r = plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("plinket: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("lan.msgpack"), std::string::npos) << r.err;
    EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack"})) << "no temporary file left";
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(dir / "lan.msgpack")));
    EXPECT_EQ(entries(dir / "lan.msgpack"), std::vector<std::string>{"inside"});
    EXPECT_EQ(test::read_file(dir / "lan.msgpack" / "inside"), "untouched");
}

// The work file can't be written because the place it goes to has gone or is full.
TEST_F(Cli, WorkFileThatCannotBeWrittenFailsCleanly) {
    test::scratch_dir dir;
    test::write_file(dir / "lan.json", worked_example_json);
    const std::string json = (dir / "lan.json").string();

    // The current directory was removed before the run.
    const auto gone = test::run({"/bin/sh", "-c", "mkdir d && cd d && rmdir ../d && exec \"$0\" \"$1\" lan Device.X aa", PLINKET_BIN, json},
                                dir.path, std::chrono::seconds(60));
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_NE(gone.err.find("plinket: cannot create the work file lan.msgpack"), std::string::npos) << gone.err;

    // A full file system: a 64 KiB tmpfs in a mount namespace of the run's own (needs root).
    if (const auto why = test::why_no_mount_namespace(); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;
    std::string big = "[";
    for (int i = 0; i < 40000; ++i) big += "\"0123456789\",";
    big += "0]";
    test::write_file(dir / "big.json", big);
    const std::string script =
        "mkdir small && mount -t tmpfs -o size=64k tmpfs small && cd small && printf earlier > big.msgpack && "
        "\"$0\" ../big.json big Device.X aa; status=$?; ls -A; cat big.msgpack; exit $status";
    const auto full = test::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, PLINKET_BIN}, dir.path, std::chrono::seconds(60));
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("plinket: cannot write the work file big.msgpack: No space left on device"), std::string::npos) << full.err;
    EXPECT_EQ(full.out, "big.msgpack\nearlier") << "the earlier file untouched, no temporary file left";
}

// Large and deep inputs encode correctly, with memory in proportion to them.
TEST_F(Cli, LargeAndDeepInputs) {
    test::scratch_dir dir;
    struct large_case {
        const char* name;
        std::string json;
        std::string inner_start;  // the first bytes of the inner subdocument after {type:
        std::size_t inner_size;
        std::size_t rss_per_input_byte;  // peak memory allowed, besides a fixed 64 MiB
    };
    const std::size_t n = 10'000'000, mib100 = 100u << 20, depth = 1'000'000;
    std::string many = "[";
    for (std::size_t i = 0; i < n; ++i) many += i ? ",7" : "7";
    many += "]";
    std::vector<large_case> cases;
    cases.push_back({"array of 10 million", std::move(many), test::unhex("dd 00 98 96 80 07 07"), 5 + 5 + n, 2});
    cases.push_back({"string of 100 MiB", "\"" + std::string(mib100, 'x') + "\"", test::unhex("db 06 40 00 00 78"), 5 + 5 + mib100, 2});
    std::string deep;
    for (std::size_t i = 0; i < depth; ++i) deep += "{\"k\":[";
    deep += "null";
    for (std::size_t i = 0; i < depth; ++i) deep += "]}";
    cases.push_back({"a million levels of objects and arrays", std::move(deep), test::unhex("81 a1 6b 91 81 a1 6b 91"), 5 + 4 * depth + 1, 12});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "in.json", c.json);
        [[maybe_unused]] const std::size_t json_size = c.json.size();
        c.json = std::string();
        auto r = test::run({"/usr/bin/time", "-f", "maxrss=%M", PLINKET_BIN, "in.json", "big", "Device.X", "aa"}, dir.path,
                           std::chrono::seconds(300));
        // /usr/bin/time adds its lines after plinket's own.
        const std::size_t mark = r.err.rfind("maxrss=");
        ASSERT_NE(mark, std::string::npos) << r.err;
        [[maybe_unused]] const std::size_t max_rss_kib = std::stoul(r.err.substr(mark + 7));
        r.err.erase(r.err.find("Command exited") != std::string::npos ? r.err.find("Command exited") : mark);
        expect_upload_refused(r);
        const std::string blob = test::read_file(dir / "big.msgpack");
        const std::string head = test::unhex("81 a3") + "big";
        const std::size_t at = blob.find(head);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(blob.substr(at + head.size(), c.inner_start.size()), c.inner_start);
        EXPECT_EQ(blob.size() - at - 10, c.inner_size) << "the inner subdocument: 81, the key, the value";
        EXPECT_EQ(blob.back(), '\x0c');
#ifndef PLINKET_SANITIZED  // the sanitizers' own bookkeeping would dwarf plinket's
        // Deep nesting costs a little bookkeeping per level; everything else about the size of the text.
        EXPECT_LT(max_rss_kib * 1024, c.rss_per_input_byte * json_size + (64u << 20)) << "peak RSS in KiB: " << max_rss_kib;
#endif
    }
}

// A document of 1 GiB: a config-like object repeated into one large array.
TEST_F(Cli, OneGibDocument) {
    test::scratch_dir dir;
    const std::string item = R"({"id":123456,"name":"eth0 \u00e9t\u00e9","mtu":1500,"up":true,"ratio":0.75,)"
                             R"("addr":["10.0.0.1","fe80::1"],"stats":{"rx":18446744073709551615,"tx":-9223372036854775808,)"
                             R"("errors":null,"note":"quoted \"text\" with a\ttab and \ud83d\ude00"}})";
    const std::size_t count = (std::size_t(1) << 30) / (item.size() + 1);
    {
        std::FILE* f = std::fopen((dir / "big.json").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputc('[', f);
        for (std::size_t i = 0; i < count; ++i) {
            if (i) std::fputc(',', f);
            std::fwrite(item.data(), 1, item.size(), f);
        }
        std::fputc(']', f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    const auto r = plinket({"big.json", "big", "Device.X", "aa"}, dir.path);
    expect_upload_refused(r);
    fs::remove(dir / "big.json");
    const std::string blob = test::read_file(dir / "big.msgpack");
    const std::string packed = plinket::json_to_msgpack(item);
    const std::string head = test::unhex("81 a3") + "big" + test::unhex("dd") + be(count, 4);
    const std::size_t at = blob.find(head);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(blob.size() - at, head.size() + count * packed.size() + 10);
    for (std::size_t i : {std::size_t(0), count / 2, count - 1})
        EXPECT_EQ(blob.compare(at + head.size() + i * packed.size(), packed.size(), packed), 0) << "element " << i;
}

// plinket started in `cwd` with its standard output on `out_fd`, its standard error into a file
// beside `cwd`, and the signals in `ignored` ignored.
test::started_run start_plinket(const std::vector<std::string>& args, const fs::path& cwd, int out_fd,
                                const std::vector<int>& ignored = {}) {
    std::vector<std::string> argv{PLINKET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::start(argv, cwd, out_fd, cwd / ".." / "stderr.txt", ignored);
}

// Waits up to 10 s for `done` to hold.
bool within_10s(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool has_temporary(const fs::path& dir) {
    for (const auto& name : entries(dir))
        if (name.starts_with(".plinket-")) return true;
    return false;
}

std::span<const std::byte> as_bytes(const std::string& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// Every signal whose default action ends a process (SIGKILL aside, which nothing can catch; SIGPIPE
// and SIGXFSZ plinket ignores). Under the sanitizers SIGSEGV, SIGBUS and SIGFPE are theirs, so the
// run leaves them to their reports.
const std::vector<int> ending_signals = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX,
#ifndef PLINKET_SANITIZED
    SIGSEGV, SIGBUS, SIGFPE,
#endif
};

// No core files from the signals that would dump one, for as long as it lives.
struct no_core_dumps {
    rlimit before{};
    no_core_dumps() {
        getrlimit(RLIMIT_CORE, &before);
        const rlimit none{0, before.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    ~no_core_dumps() { setrlimit(RLIMIT_CORE, &before); }
    no_core_dumps(const no_core_dumps&) = delete;
    no_core_dumps& operator=(const no_core_dumps&) = delete;
};

// A run that a signal ends while its blob waits in a temporary file (another run holds the name)
// leaves nothing behind and ends by that signal, as an unhandled one would end it.
TEST_F(Cli, InterruptedWhileWaitingForTheNameLeavesNoTemporaryFile) {
    const no_core_dumps no_cores;
    for (const int sig : ending_signals) {
        SCOPED_TRACE(strsignal(sig));
        test::scratch_dir dir;
        const fs::path work = dir / "work";
        fs::create_directory(work);
        test::write_file(work / "lan.json", worked_example_json);
        plinket::work_file other_run = plinket::write_work_file((work / "lan.msgpack").string(), as_bytes("held"));
        const test::started_run r = start_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work, 1);
            const bool waiting = within_10s([&] { return has_temporary(work); });
        kill(r.pid, sig);
        const int st = r.wait(std::chrono::seconds(10));
        ASSERT_TRUE(waiting) << "the run never wrote its temporary file";
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "wait status " << st << ": " << test::read_file(r.err_file);
        EXPECT_EQ(entries(work), sorted({"lan.json", "lan.msgpack"})) << "no temporary file left";
        EXPECT_EQ(test::read_file(work / "lan.msgpack"), "held");
    }
}

// A signal the caller ignores (as nohup does) stays ignored: the run waits on for the name and,
// once the other run lets go of it, goes on to the upload.
TEST_F(Cli, SignalsTheCallerIgnoresStayIgnored) {
    const std::vector<int> ignored = {SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGTERM, SIGRTMIN};
    test::scratch_dir dir;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    test::write_file(work / "lan.json", worked_example_json);
    std::optional<plinket::work_file> other_run = plinket::write_work_file((work / "lan.msgpack").string(), as_bytes("held"));
    const test::started_run r = start_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work, 1, ignored);
    const bool waiting = within_10s([&] { return has_temporary(work); });
    for (const int sig : ignored) kill(r.pid, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    plinket::remove_work_file(*other_run);
    other_run.reset();
    const int st = r.wait(std::chrono::seconds(30));
    ASSERT_TRUE(waiting) << "the run never wrote its temporary file";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "wait status " << st;
    EXPECT_NE(test::read_file(r.err_file).find("cannot post to localhost:9007"), std::string::npos) << test::read_file(r.err_file);
    EXPECT_EQ(test::hex(test::read_file(work / "lan.msgpack")), test::hex(worked_example_blob));
}

// A signal at any moment of a run, the writing of its blob included, leaves no temporary file: the
// run ends by the signal (or had ended), and a work file there holds the whole blob.
TEST_F(Cli, SignalAtAnyMomentLeavesNoTemporaryFile) {
    const no_core_dumps no_cores;
    test::scratch_dir dir;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    std::string json = "[";
    for (int i = 0; i < 400'000; ++i) json += i ? ",\"0123456789abcdefghijklmnopqrstuvwxyz\"" : "\"0123456789abcdefghijklmnopqrstuvwxyz\"";
    test::write_file(work / "in.json", json + "]");
    const std::vector<std::string> args = {"in.json", "lan", "Device.X", "aabbccddeeff"};
    expect_upload_refused(plinket(args, work));
    const std::string blob = test::read_file(work / "lan.msgpack");
    fs::remove(work / "lan.msgpack");
    int signalled_while_writing = 0;
    for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN}) {
        for (const int after_us : {0, 200, 500, 1000, 2000, 5000}) {
            SCOPED_TRACE(testing::Message() << strsignal(sig) << ", " << after_us << " us after the temporary file showed");
            const test::started_run r = start_plinket(args, work, 1);
                    // Signalled once the blob is being written (or the run ended without it showing).
            const auto running = [&] {
                siginfo_t info{};
                return waitid(P_PID, id_t(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
            };
            bool wrote = false;
            while (!(wrote = has_temporary(work)) && running()) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(after_us));
            signalled_while_writing += wrote && has_temporary(work);
            kill(r.pid, sig);
            const int st = r.wait(std::chrono::seconds(30));
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == sig) || (WIFEXITED(st) && WEXITSTATUS(st) == 1))
                << "wait status " << st << ": " << test::read_file(r.err_file);
            EXPECT_FALSE(has_temporary(work)) << "a temporary file was left";
            if (fs::exists(work / "lan.msgpack")) {
                EXPECT_TRUE(test::read_file(work / "lan.msgpack") == blob) << "a partial work file";
            }
            for (const auto& name : entries(work))
                if (name != "in.json") fs::remove(work / name);
        }
    }
    EXPECT_GT(signalled_while_writing, 0) << "no signal came while a blob was being written";
}

// Once the blob is in the work file, a signal ends the run like any failure before the answer:
// the work file stays, and the temporary file is already gone.
TEST_F(Cli, InterruptedDuringTheUploadLeavesTheWorkFile) {
    test::scratch_dir dir;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    test::write_file(work / "lan.json", worked_example_json);
    // A server that takes the request and never answers: the run waits for the answer.
    test::docserver server({"--listen", "127.0.0.1:9007", "--store", (dir / "store").string(), "--fault", "stall"}, dir.path);
    const test::started_run r = start_plinket({"lan.json", "lan", "Device.X", "aabbccddeeff"}, work, 1);
    const bool written = within_10s([&] { return fs::exists(work / "lan.msgpack") && !has_temporary(work); });
    const bool requested = !server.wait_for("fault=stall").empty();
    kill(r.pid, SIGTERM);
    const int st = r.wait(std::chrono::seconds(10));
    ASSERT_TRUE(written);
    ASSERT_TRUE(requested) << "the request never reached the server: " << server.output;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "wait status " << st << ": " << test::read_file(r.err_file);
    EXPECT_EQ(entries(work), sorted({"lan.json", "lan.msgpack"}));
    EXPECT_EQ(test::hex(test::read_file(work / "lan.msgpack")), test::hex(worked_example_blob));
}

// A standard output that can't be written fails the run like any other failure: status 1 and one
// line on standard error, not death by SIGPIPE.
TEST_F(Cli, StandardOutputThatCannotBeWrittenFailsWithOneLine) {
    test::scratch_dir dir;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    test::write_file(work / "lan.json", worked_example_json);
    test::docserver server({"--listen", "127.0.0.1:9007", "--store", (dir / "store").string()}, dir.path);

    struct output_case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<output_case> cases = {
        {"the result line", {"lan.json", "lan", "Device.X", "aabbccddeeff"}, "plinket: cannot write the result line: Broken pipe\n"},
        {"the usage line", {"lan.json"}, "plinket: cannot write the usage line: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[0]);  // the reader went away before the run wrote
        const test::started_run r = start_plinket(c.args, work, p[1]);
        close(p[1]);
            const int st = r.wait(std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "wait status " << st;
        EXPECT_EQ(test::read_file(r.err_file), c.message);
    }

    // A standard output closed outright: the run's own files don't take its place.
    const auto closed = test::run({"/bin/sh", "-c", "exec \"$0\" lan.json lan Device.X aabbccddeeff >&-", PLINKET_BIN}, work);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "plinket: cannot write the result line: Bad file descriptor\n");
}

// Another user's work file that this run may not open (mode 0600) is never replaced: the run
// fails, naming the file and whose run it belongs to, and the file stays as it was.
TEST_F(Cli, WorkFileOfAnotherUserThatThisRunMayNotOpenIsLeftAlone) {
    if (const auto why = test::why_no_second_user(); !why.empty()) GTEST_SKIP() << "no second user here: " << why;
    test::scratch_dir dir;
    fs::permissions(dir.path, fs::perms::all);
    test::write_file(dir / "lan.json", worked_example_json);
    test::write_file(dir / "lan.msgpack", "root's blob");
    fs::permissions(dir / "lan.msgpack", fs::perms::owner_read | fs::perms::owner_write);
    const auto r = test::run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", PLINKET_BIN,
                              "lan.json", "lan", "Device.X", "aabbccddeeff"},
                             dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plinket: cannot write the work file lan.msgpack: it belongs to a run of user root (uid 0) and this "
                     "run may not open it to wait for that run (Permission denied); leaving it in place\n");
    EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack"}));
    EXPECT_EQ(test::read_file(dir / "lan.msgpack"), "root's blob");
}

// Under NFS's lock rules (flock only through a descriptor open for writing) and CIFS's (no reading
// a locked file through another descriptor), given by an LD_PRELOAD shim: a work file left by a
// run that failed is replaced by the next run, which reads its own blob back and gets as far as
// the upload, and so on.
TEST_F(Cli, FileLeftByAFailedRunIsReplacedUnderNfsAndCifsLockRules) {
    test::scratch_dir dir;
    test::write_file(dir / "lan.json", worked_example_json);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> under_shim = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + LOCK_RULES_SHIM,
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0", PLINKET_BIN,
        "lan.json", "lan", "Device.X", "aabbccddeeff"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "run " << i + 1);
        expect_upload_refused(test::run(under_shim, dir.path));
        EXPECT_EQ(entries(dir.path), sorted({"lan.json", "lan.msgpack"}));
        EXPECT_EQ(test::hex(test::read_file(dir / "lan.msgpack")), test::hex(worked_example_blob));
    }
}

}  // namespace
