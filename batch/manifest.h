#pragma once
// Reading a plinket-batch manifest as a stream: CSV with a header row, or JSON Lines.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plinket {

enum class manifest_format { csv, jsonl };
// csv unless the path ends in ".jsonl"; standard input ("-") is csv.
manifest_format format_of(const std::string& path);

// One row: plinket's four arguments, or why the row can't be read.
struct manifest_row {
    std::uint64_t line = 0;    // the manifest line the row starts on (the CSV header is line 1)
    std::uint64_t number = 0;  // the row's number among the data rows, from 1 (rows that can't be read count too)
    std::string subdoc_json, subdoc_type, tr181, mac;
    bool mac_type_known = false;  // mac and type were read as valid UTF-8 text (false for most unreadable rows)
    std::string fault;            // empty when the row was read; else the reason, e.g. "line 7: 3 fields where the header has 5"
};

class manifest_reader {
public:
    // Opens `path` ("-": standard input, not closed) and, for CSV, reads the header row. Throws
    // plinket::failure ("cannot open the manifest x.csv: No such file or directory", "the manifest x.csv has no
    // header row", "the manifest x.csv's header has no column \"mac\"", "... names the column \"mac\" twice").
    manifest_reader(const std::string& path, manifest_format format);
    ~manifest_reader();
    manifest_reader(manifest_reader&&) noexcept;
    manifest_reader& operator=(manifest_reader&&) noexcept;
    manifest_reader(const manifest_reader&) = delete;
    manifest_reader& operator=(const manifest_reader&) = delete;

    // The next row, or nullopt at the end of the manifest. Throws plinket::failure on a read error.
    std::optional<manifest_row> next();

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace plinket
