#pragma once
// Shared test helpers: scratch directories, running a program, bytes as hex, and the document
// server: running it and speaking raw HTTP to it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

namespace test {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

struct run_result {
    int status = -1;  // exit status, or 128+signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `argv` (argv[0] is the program path) in `cwd` and waits for it; gives up (and kills it)
// after `limit`, which fails the calling test.
run_result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               std::chrono::seconds limit = std::chrono::seconds(120));

// plinket, as this build made it, run with `args` as run() runs it.
run_result run_plinket(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::chrono::seconds limit = std::chrono::seconds(60));

// A program that the test can signal while it runs.
struct started_run {
    pid_t pid = -1;
    std::filesystem::path err_file;  // its standard error

    // Its wait status, killing it after `limit`; -1 when it had to be killed.
    int wait(std::chrono::seconds limit) const;
};

// Starts `argv` in `cwd` with its standard output on `out_fd` and its standard error into
// `err_file`, every signal at its default but those in `ignored`, which it starts with ignored.
started_run start(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int out_fd,
                  const std::filesystem::path& err_file, const std::vector<int>& ignored = {});

// What a test may need that a machine may not give. Each returns "" when this machine gives it,
// else why not; the test then skips with GTEST_SKIP() << "no <thing> here: " << why.
// A mount namespace of its own in which mounts can be made, with / made private in it as
// `unshare -m` does (which fails where / is not a mount point, as in a chroot).
std::string why_no_mount_namespace();
// A second user: a child process that becomes nobody (group nogroup), as `setpriv` does.
std::string why_no_second_user();
// FUSE: /dev/fuse can be opened.
std::string why_no_fuse();

// How a program ran that measure() watched.
struct measured_run {
    int status = -1;           // exit status, or 128+signal
    std::string err;           // standard error
    std::size_t peak_rss = 0;  // bytes: the program's own peak, not its parent's
};

struct measure_options {
    std::size_t address_space = 0;       // RLIMIT_AS in bytes; 0: no limit
    int in_fd = -1;                       // its standard input, where one is given
    std::filesystem::path out = "/dev/null";  // where its standard output goes
    std::function<void(pid_t)> meanwhile{};   // run in the parent once the child exists
};

// Runs `argv` in `cwd` as measure_options say and waits for it (killing it after 120 s, which
// fails the calling test). A child's peak RSS would start as its parent's: the test's free memory
// is given back and the child's peak reset before it runs the program.
measured_run measure(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                     const measure_options& options = {});

// True when something accepts connections on port 9007 of either loopback address (plinket posts
// to "localhost", which may be either).
bool port_9007_taken();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Names of the entries of `dir`, hidden ones included, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

// Checks the envelope with msgpack-cxx: {"parameters": [{"name": tr181, "value": <bytes under a
// text header>, "dataType": 12}]} and nothing after it. Sets `value` to the value's bytes.
void expect_envelope(const std::string& blob, std::string_view tr181, std::string& value);

// The envelope checked as expect_envelope does, and its value decoded with msgpack-cxx, which must
// be exactly one complete document. A nil object when the value is not a document at all.
msgpack::object_handle expect_inner_document(const std::string& blob, std::string_view tr181);

// "81 a3 6c" style, lower case, single spaces.
std::string hex(std::string_view bytes);
// Inverse of hex(): spaces are ignored.
std::string unhex(std::string_view text);

// A running plinket-docserver, stopped on destruction. Without "--listen" among `args` it listens
// on a free loopback port; `port` is the one its first output line names.
struct docserver {
    pid_t pid = -1;
    int out = -1;
    unsigned short port = 0;
    std::string output;  // standard output read so far

    docserver(std::vector<std::string> args, const std::filesystem::path& cwd);
    ~docserver();
    docserver(const docserver&) = delete;
    docserver& operator=(const docserver&) = delete;

    // The first complete output line containing `needle`, or "" after `limit`.
    std::string wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
};

// What came back on a raw connection, and how it ended.
struct raw_reply {
    std::string data;
    bool eof = false;    // the server closed in order
    bool reset = false;  // the connection was reset
};

// Sends `request` to 127.0.0.1:`port` and reads until the server closes, `enough` bytes arrived,
// or `limit` passed.
raw_reply talk(unsigned short port, std::string_view request, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::size_t enough = std::string::npos);

struct http_reply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// The one complete HTTP answer in `bytes`; a failure of the calling test when there is none.
http_reply parse_reply(const std::string& bytes);

inline const std::vector<std::string> msgpack_type = {"Content-type: application/msgpack"};

// One request on its own connection ("Connection: close"), with `headers` and `body`.
http_reply call(unsigned short port, const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::string>& headers = msgpack_type);

}  // namespace test
