#pragma once
// What an earlier report shows delivered, for --resume.
#include <string>
#include <unordered_set>

namespace plinket {

// The rows an earlier report shows as delivered: by device, type and the blob's SHA-256.
class delivered_rows {
public:
    void add(const std::string& mac, const std::string& type, const std::string& sha256);
    bool contains(const std::string& mac, const std::string& type, const std::string& sha256) const;
    std::size_t size() const { return keys_.size(); }

private:
    std::unordered_set<std::string> keys_;
};

// Reads the report at `path`: its lines with result "delivered", and those skipped because a
// report before it showed them delivered. Lines that aren't such JSON (a line torn by a kill) are
// passed over. Throws plinket::failure when the file can't be read.
delivered_rows read_delivered_rows(const std::string& path);

}  // namespace plinket
