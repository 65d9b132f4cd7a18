#pragma once
// The document server run for a test, and raw HTTP spoken to it over loopback.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// True when something accepts connections on port 9007 of either loopback address (plinket posts
// to "localhost", which may be either).
bool port_9007_taken();

// A loopback port that was free a moment ago and that nothing listens on now: connecting is refused.
unsigned short refused_port();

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
