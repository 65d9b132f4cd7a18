#pragma once
// The report: one JSON line per row, telling what became of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plinket {

enum class row_result { delivered, failed, refused, skipped };

// --plan and --skip-unchanged: what the server holds at the row's address, against the row's blob.
enum class server_copy { none, same, different, unknown };  // "new", "unchanged", "changed", "unknown"

struct report_line {
    std::uint64_t line = 0;           // where the row starts in the manifest
    std::optional<std::string> mac;   // null for a row that couldn't be read
    std::optional<std::string> type;
    std::optional<unsigned> status;   // the last answer's status; null without one
    row_result result = row_result::failed;
    unsigned attempts = 0;            // requests sent for the row
    std::uint64_t ms = 0;             // from the first attempt to the row's end
    std::optional<std::string> error; // null when delivered
    std::optional<std::string> sha256;  // of the blob, where there is one
    std::optional<std::string> url;     // a dry run: where the blob would go
    std::optional<std::uint64_t> size;  // and its size
    bool delivered_before = false;      // skipped because an earlier report shows it delivered
    std::optional<std::uint64_t> superseded_by;  // skipped: an earlier report shows this later row of its target delivered
    std::optional<server_copy> plan;             // what the server held, where it was asked
    std::vector<std::string> differences;        // changed: JSON Pointers to the first places that differ
    std::optional<std::uint64_t> stage;          // a staged run: its device's stage from 1, or the run's when it ended
};

const char* plan_name(server_copy copy);  // "new", "unchanged", ...

// `s` as a JSON string at the end of `out`, each byte that is not UTF-8 replaced by U+FFFD.
void put_json_string(std::string& out, std::string_view s);

// The line as JSON with its line break. Text that is not valid UTF-8 has each bad byte replaced
// by U+FFFD, so that the line stays JSON.
std::string report_text(const report_line& line);

// Writes report lines whole, with one write(2) for the lines at hand, so that a run that is
// killed leaves only whole lines.
class report_writer {
public:
    explicit report_writer(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    // Holds a line (report_text's) until flush().
    void add(std::string_view line_text) { pending_ += line_text; }
    // Writes what add() holds. Throws plinket::failure naming the report when the write fails.
    void flush();

private:
    int fd_;
    std::string name_;
    std::string pending_;
};

}  // namespace plinket
