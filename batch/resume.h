#pragma once
// What an earlier report shows delivered, for --resume.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace plinket {

// What an earlier report shows the server holds: for each device and type, the blob of its last
// row delivered (by SHA-256) and that row's line; and, of a staged run, how far it got.
class delivered_rows {
public:
    void add(const std::string& mac, const std::string& type, std::uint64_t line, const std::string& sha256);
    // Whether the last row delivered for the device and type had this blob.
    bool contains(const std::string& mac, const std::string& type, const std::string& sha256) const;
    // The line of a row after `line` delivered for the device and type, if there is one: sending
    // the row at `line` again would put an older document back.
    std::optional<std::uint64_t> later_than(const std::string& mac, const std::string& type, std::uint64_t line) const;
    std::size_t size() const { return last_.size(); }

    // A line of the report with "stage": the highest is the stage the run reached.
    void add_stage(std::uint64_t stage);
    // A line whose device was sent to in `stage` (attempts, or delivered before). Should lines
    // disagree, the lowest is the device's: the stage it was first sent to in.
    void add_device_stage(const std::string& mac, std::uint64_t stage);
    // The highest "stage" of the report's lines; 0 when none has one (a run that wasn't staged).
    std::uint64_t reached_stage() const { return reached_stage_; }
    // The stage the device was sent to in, where the report shows one.
    std::optional<std::uint64_t> stage_of(const std::string& mac) const;

    void add_torn_line() { ++torn_lines_; }
    // Last lines without their line break that were no report line: a run killed while writing.
    std::uint64_t torn_lines() const { return torn_lines_; }

private:
    struct delivery {
        std::uint64_t line;
        std::string sha256;
    };
    std::unordered_map<std::string, delivery> last_;
    std::unordered_map<std::string, std::uint64_t> stages_;  // by MAC
    std::uint64_t reached_stage_ = 0;
    std::uint64_t torn_lines_ = 0;
};

// Reads the report at `path`: its lines with result "delivered", and those skipped because a
// report before it showed them delivered; of each device and type, the last line counts. Every
// line must be a report line (a JSON object with "line" and "result"), blank lines aside, except
// a last line without its line break, which a kill tore: that one is passed over and counted.
// Throws plinket::failure naming the file and the line of the first that is not one (a manifest
// given in place of the report, say), or when the file can't be read.
delivered_rows read_delivered_rows(const std::string& path);

}  // namespace plinket
