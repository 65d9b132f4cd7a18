// The manifest reader: the file read a piece at a time, CSV rows through libcsv and JSON Lines
// through simdjson, each row checked and handed on before the next is read.
#include "batch/manifest.h"

#include "common/failure.h"
#include "common/utf8.h"

#include <csv.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace plinket {

manifest_format format_of(const std::string& path) {
    const std::string_view p(path);
    return p.size() >= 6 && p.substr(p.size() - 6) == ".jsonl" ? manifest_format::jsonl : manifest_format::csv;
}

namespace {

constexpr std::size_t piece_size = std::size_t{64} * 1024;
// The four columns (or members) of a row, in plinket's order of arguments.
constexpr std::array<std::string_view, 4> column_names = {"subdoc_json", "subdoc_type", "tr181", "mac"};
constexpr std::size_t type_slot = 1, mac_slot = 3;

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The manifest's bytes, read a piece at a time. The buffer holds the bytes not yet used (so at
// most the longest line and one piece) with simdjson's padding after them.
class byte_source {
public:
    byte_source(const std::string& path) : name_(path) {
        if (path == "-") {
            fd_ = STDIN_FILENO;
            return;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw_errno("cannot open the manifest " + path, errno);
        owned_ = true;
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd_);
            throw_errno("cannot open the manifest " + path, EISDIR);
        }
    }
    ~byte_source() {
        if (owned_) ::close(fd_);
    }
    byte_source(const byte_source&) = delete;
    byte_source& operator=(const byte_source&) = delete;

    const std::string& name() const { return name_; }
    std::string_view pending() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n; }

    // Appends one more piece to pending(), after moving what is pending to the front. False at
    // the end of the file.
    bool fill() {
        if (eof_) return false;
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() < end_ + piece_size + simdjson::SIMDJSON_PADDING)
            buf_.resize(end_ + piece_size + simdjson::SIMDJSON_PADDING);
        for (;;) {
            const ssize_t got = ::read(fd_, buf_.data() + end_, piece_size);
            if (got > 0) {
                end_ += static_cast<std::size_t>(got);
                return true;
            }
            if (got == 0) {
                eof_ = true;
                return false;
            }
            if (errno != EINTR) throw_errno("cannot read the manifest " + name_, errno);
        }
    }

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    bool eof_ = false;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// The row's fault for the first of its four fields that is not UTF-8, if any.
std::string utf8_fault(const std::array<std::string, 4>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!is_utf8(reinterpret_cast<const unsigned char*>(fields[i].data()), fields[i].size()))
            return "the field " + quoted(column_names[i]) + " is not valid UTF-8";
    return {};
}

manifest_row make_row(std::uint64_t line, std::uint64_t number, std::array<std::string, 4>&& fields,
                      std::string fault, bool fields_read) {
    manifest_row row;
    row.line = line;
    row.number = number;
    if (fields_read) {
        const auto text = [&](std::size_t i) {
            return is_utf8(reinterpret_cast<const unsigned char*>(fields[i].data()), fields[i].size());
        };
        row.mac_type_known = text(type_slot) && text(mac_slot);
        if (fault.empty()) fault = utf8_fault(fields);
        row.subdoc_json = std::move(fields[0]);
        row.subdoc_type = std::move(fields[1]);
        row.tr181 = std::move(fields[2]);
        row.mac = std::move(fields[3]);
    }
    if (!fault.empty()) row.fault = "line " + std::to_string(line) + ": " + fault;
    return row;
}

bool only_line_ends(std::string_view s) { return s.find_first_not_of("\r\n") == std::string_view::npos; }

}  // namespace

// What either format keeps between rows.
struct manifest_reader::state {
    // A UTF-8 byte order mark at the start of the file is dropped, in either format: editors on
    // Windows write one. Line numbers are not changed by it.
    explicit state(const std::string& path) : src(path) {
        while (src.pending().size() < 3 && src.fill()) {
        }
        if (src.pending().substr(0, 3) == "\xEF\xBB\xBF") src.consume(3);
    }
    virtual ~state() = default;
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    virtual std::optional<manifest_row> next() = 0;

    byte_source src;
    std::uint64_t line = 1;    // the line the next unread byte is on
    std::uint64_t number = 0;  // data rows so far
};

namespace {

// A libcsv parser in strict mode, freed with its owner (also when a constructor throws).
struct csv_handle {
    csv_handle() { init(); }
    ~csv_handle() { csv_free(&parser); }
    csv_handle(const csv_handle&) = delete;
    csv_handle& operator=(const csv_handle&) = delete;

    void init() {
        csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
        // No byte is a space: fields are taken byte for byte.
        csv_set_space_func(&parser, [](unsigned char) { return 0; });
    }
    // A fresh parser, for the line after one it could not parse.
    void reset() {
        csv_free(&parser);
        init();
    }

    csv_parser parser{};
};

// CSV: libcsv is given the bytes up to each line break, so that the reader knows the line each
// row starts on, and whole rows are queued as libcsv ends them.
struct csv_state final : manifest_reader::state {
    explicit csv_state(const std::string& path) : state(path) { read_header(); }

    static void on_field(void* s, std::size_t len, void* data) {
        auto& self = *static_cast<csv_state*>(data);
        self.start_row();
        const std::size_t i = self.field_count++;
        if (!self.header_done) {
            self.header.emplace_back(len ? std::string(static_cast<const char*>(s), len) : std::string());
            return;
        }
        if (i < self.slot_of_column.size() && self.slot_of_column[i] >= 0) {
            auto& f = self.fields[static_cast<std::size_t>(self.slot_of_column[i])];
            if (len) f.assign(static_cast<const char*>(s), len);
        }
    }

    static void on_row_end(int, void* data) { static_cast<csv_state*>(data)->end_row(); }

    void start_row() {
        if (in_row) return;
        in_row = true;
        row_line = line;
    }

    void end_row() {
        if (!header_done) {
            take_header();
        } else if (field_count != slot_of_column.size()) {
            const auto n = std::to_string(field_count);
            ready.push_back(make_row(row_line, ++number, {},
                                     n + (field_count == 1 ? " field" : " fields") + " where the header has " +
                                         std::to_string(slot_of_column.size()),
                                     false));
        } else {
            ready.push_back(make_row(row_line, ++number, std::move(fields), {}, true));
        }
        fields = {};
        field_count = 0;
        in_row = false;
    }

    void take_header() {
        header_done = true;
        slot_of_column.assign(header.size(), -1);
        for (std::size_t slot = 0; slot < column_names.size(); ++slot) {
            bool found = false;
            for (std::size_t i = 0; i < header.size(); ++i) {
                if (header[i] != column_names[slot]) continue;
                if (found) {
                    header_fault = "'s header names the column " + quoted(column_names[slot]) + " twice";
                    return;
                }
                found = true;
                slot_of_column[i] = static_cast<int>(slot);
            }
            if (!found) {
                header_fault = "'s header has no column " + quoted(column_names[slot]);
                return;
            }
        }
        header.clear();
    }

    // The row in progress could not be parsed: it is reported, and reading goes on at the next line.
    void bad_row(const std::string& why) {
        if (!header_done) {
            header_done = true;
            header_fault = "'s header can't be read: " + why;
        } else {
            ready.push_back(make_row(row_line, ++number, {}, why, false));
        }
        fields = {};
        field_count = 0;
        in_row = false;
    }

    // Gives libcsv the pending bytes up to the next line break. False when there is nothing more.
    bool feed() {
        std::string_view p = src.pending();
        if (p.empty()) {
            if (src.fill()) return true;
            finish();
            return false;
        }
        const std::size_t nl = p.find('\n');
        const bool ends_line = nl != std::string_view::npos;
        const std::string_view seg = ends_line ? p.substr(0, nl + 1) : p;
        src.consume(seg.size());
        if (skipping) {
            skipping = !ends_line;
        } else {
            if (!in_row && !only_line_ends(seg)) start_row();
            const std::size_t used = csv_parse(&csv.parser, seg.data(), seg.size(), on_field, on_row_end, this);
            if (used < seg.size()) {
                bad_row(line == row_line ? "bad quoting" : "bad quoting on line " + std::to_string(line));
                csv.reset();
                skipping = !ends_line;
            }
        }
        if (ends_line) ++line;
        return true;
    }

    void finish() {
        finished = true;
        if (skipping) return;
        if (csv_fini(&csv.parser, on_field, on_row_end, this) != 0)
            bad_row("a quoted field is not closed at the end of the manifest");
    }

    void read_header() {
        while (!header_done && feed()) {
        }
        if (!header_done) throw failure("the manifest " + src.name() + " has no header row");
        if (!header_fault.empty()) throw failure("the manifest " + src.name() + header_fault);
    }

    std::optional<manifest_row> next() override {
        while (ready.empty() && !finished) feed();
        if (ready.empty()) return std::nullopt;
        manifest_row row = std::move(ready.front());
        ready.pop_front();
        return row;
    }

    csv_handle csv;
    bool header_done = false, in_row = false, skipping = false, finished = false;
    std::vector<std::string> header;
    std::string header_fault;
    std::vector<int> slot_of_column;  // for each column of the header, its slot in `fields` or -1
    std::uint64_t row_line = 0;       // the line the row in progress started on
    std::size_t field_count = 0;      // fields of the row in progress so far
    std::array<std::string, 4> fields;
    std::deque<manifest_row> ready;  // rows ended by the last bytes given to libcsv
};

// JSON Lines: each line that is not blank parsed on its own, in place in the reader's buffer.
struct jsonl_state final : manifest_reader::state {
    using state::state;

    std::optional<manifest_row> next() override {
        for (;;) {
            const std::size_t nl = src.pending().find('\n', scanned);
            if (nl == std::string_view::npos) {
                scanned = src.pending().size();
                if (src.fill()) continue;
                if (src.pending().empty()) return std::nullopt;
            }
            const std::string_view p = src.pending();
            const std::string_view text = p.substr(0, nl);
            src.consume(nl == std::string_view::npos ? p.size() : nl + 1);
            scanned = 0;
            const std::uint64_t at = line++;
            if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
            return parse(text, at);
        }
    }

    // The line is parsed where it lies: the source keeps simdjson's padding after its bytes.
    manifest_row parse(std::string_view text, std::uint64_t at) {
        const std::uint64_t n = ++number;
        simdjson::dom::object object;
        if (const auto error = parser.parse(text.data(), text.size(), false).get_object().get(object))
            return make_row(at, n, {}, std::string("not a JSON object: ") + simdjson::error_message(error), false);
        std::array<std::string, 4> fields;
        std::string fault;
        std::array<bool, 4> read{};
        for (std::size_t slot = 0; slot < column_names.size(); ++slot) {
            simdjson::dom::element member;
            std::string_view value;
            if (object[column_names[slot]].get(member)) {
                if (fault.empty()) fault = "member " + quoted(column_names[slot]) + " is missing";
            } else if (member.get_string().get(value)) {
                if (fault.empty()) fault = "member " + quoted(column_names[slot]) + " is not a string";
            } else {
                fields[slot] = value;
                read[slot] = true;
            }
        }
        manifest_row row = make_row(at, n, std::move(fields), std::move(fault), true);
        row.mac_type_known = row.mac_type_known && read[type_slot] && read[mac_slot];
        return row;
    }

    std::size_t scanned = 0;  // bytes of pending() known to hold no line break
    simdjson::dom::parser parser;
};

}  // namespace

manifest_reader::manifest_reader(const std::string& path, manifest_format format) {
    if (format == manifest_format::csv)
        state_ = std::make_unique<csv_state>(path);
    else
        state_ = std::make_unique<jsonl_state>(path);
}

manifest_reader::~manifest_reader() = default;
manifest_reader::manifest_reader(manifest_reader&&) noexcept = default;
manifest_reader& manifest_reader::operator=(manifest_reader&&) noexcept = default;

std::optional<manifest_row> manifest_reader::next() { return state_->next(); }

}  // namespace plinket
