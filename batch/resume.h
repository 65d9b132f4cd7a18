#pragma once
// What an earlier report shows delivered, for --resume.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace plinket {

// What an earlier report shows the server holds: for each device and type, the blob of its last
// row delivered (by SHA-256) and that row's line.
class delivered_rows {
public:
    void add(const std::string& mac, const std::string& type, std::uint64_t line, const std::string& sha256);
    // Whether the last row delivered for the device and type had this blob.
    bool contains(const std::string& mac, const std::string& type, const std::string& sha256) const;
    // The line of a row after `line` delivered for the device and type, if there is one: sending
    // the row at `line` again would put an older document back.
    std::optional<std::uint64_t> later_than(const std::string& mac, const std::string& type, std::uint64_t line) const;
    std::size_t size() const { return last_.size(); }

private:
    struct delivery {
        std::uint64_t line;
        std::string sha256;
    };
    std::unordered_map<std::string, delivery> last_;
};

// Reads the report at `path`: its lines with result "delivered", and those skipped because a
// report before it showed them delivered; of each device and type, the last line counts. Lines that aren't such JSON (a line torn by a kill) are
// passed over. Throws plinket::failure when the file can't be read.
delivered_rows read_delivered_rows(const std::string& path);

}  // namespace plinket
