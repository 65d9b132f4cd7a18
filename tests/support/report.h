#pragma once
// plinket-batch's report read back: one entry a line, every line checked to be one whole JSON
// object with its line break.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

// One line of the report, as read back.
struct report_entry {
    std::uint64_t line = 0;
    std::optional<std::string> mac, type;
    std::optional<std::uint64_t> status;
    std::string result;
    std::uint64_t attempts = 0, ms = 0;
    std::optional<std::string> error, sha256, url;
    std::optional<std::uint64_t> size;
    std::optional<bool> delivered_before;
    std::optional<std::uint64_t> superseded_by;
    std::optional<std::string> plan;
    std::optional<std::vector<std::string>> differences;
    std::optional<std::uint64_t> stage;
    std::vector<std::string> keys;  // the members' names, in their order
};

// The report's entries, in their order.
std::vector<report_entry> parse_report(const std::string& text);

// The report's lines by the manifest line of their row; each row reported once.
std::map<std::uint64_t, report_entry> by_line(const std::vector<report_entry>& report);

}  // namespace test
