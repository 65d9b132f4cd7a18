#pragma once
// The document server's command line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace docserver {

// Ways to misbehave on purpose, so that clients can be tested against broken servers.
enum class fault_mode {
    none, close, garbage, stall, endless, reset, status_then_close, ok_then_garbage, slow, early_answer, slow_read,
    early_answer_then_read, trickle
};

struct options {
    std::string host = "127.0.0.1";
    unsigned short port = 9007;
    std::filesystem::path store = "docserver-store";
    std::optional<unsigned> answer;             // forced status for every document POST
    std::optional<unsigned> get_answer;         // forced status for every document GET
    std::string retry_after;                    // a Retry-After header for forced answers, where given
    std::optional<std::uint64_t> answer_count;  // only this many document POSTs meet what is forced
    fault_mode fault = fault_mode::none;
    std::filesystem::path answer_file;      // answer every request with this file's bytes, where given
    std::string answer_bytes;               // that file's bytes, once main has read them
    std::chrono::milliseconds delay{1000};  // for fault_mode::slow, early_answer_then_read and trickle
    std::chrono::milliseconds delay_jitter{0};  // for fault_mode::slow: up to this much more, varying per request
    std::uint64_t rate = std::uint64_t{20} * 1024;  // bytes per second, for fault_mode::slow_read
    bool show = false;
    bool help = false;
};

// Throws plinket::failure naming the offending argument.
options parse_options(int argc, char** argv);

std::string help_text();
std::string_view fault_name(fault_mode m);

}  // namespace docserver
