// Reading an earlier report, a line at a time, with simdjson.
#include "batch/resume.h"

#include <simdjson.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/failure.h"

namespace plinket {
namespace {

// The NUL between the parts keeps pairs apart that would otherwise run together: "ab" with "c" and
// "a" with "bc" get different keys. Adding and looking up must both build their keys here.
std::string key_of(std::string_view mac, std::string_view type) {
    std::string key;
    key.reserve(mac.size() + type.size() + 1);
    key.append(mac).append(1, '\0').append(type);
    return key;
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void delivered_rows::add(const std::string& mac, const std::string& type, std::uint64_t line, const std::string& sha256) {
    const auto [at, added] = last_.try_emplace(key_of(mac, type), delivery{line, sha256});
    if (!added && line >= at->second.line) at->second = delivery{line, sha256};
}

bool delivered_rows::contains(const std::string& mac, const std::string& type, const std::string& sha256) const {
    const auto at = last_.find(key_of(mac, type));
    return at != last_.end() && at->second.sha256 == sha256;
}

std::optional<std::uint64_t> delivered_rows::later_than(const std::string& mac, const std::string& type,
                                                        std::uint64_t line) const {
    const auto at = last_.find(key_of(mac, type));
    if (at == last_.end() || at->second.line <= line) return std::nullopt;
    return at->second.line;
}

delivered_rows read_delivered_rows(const std::string& path) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "re"));
    if (!file) throw_errno("cannot read the report " + path, errno);
    delivered_rows rows;
    simdjson::ondemand::parser parser;
    char* text = nullptr;
    std::size_t room = 0;
    ssize_t n;
    while ((n = getline(&text, &room, file.get())) > 0) {
        // simdjson reads a little past the end of its input, so the line is copied into a buffer
        // with the padding it needs.
        const simdjson::padded_string line(text, static_cast<std::size_t>(n));
        simdjson::ondemand::document doc;
        if (parser.iterate(line).get(doc)) continue;
        std::string_view mac, type, sha256, result;
        std::uint64_t line_number = 0;
        bool before = false;
        simdjson::ondemand::object object;
        if (doc.get_object().get(object)) continue;
        // A null mac or type, as report_text writes for a row that couldn't be read, is no string,
        // so the row is passed over here.
        if (object["line"].get_uint64().get(line_number) || object["mac"].get_string().get(mac) || object["type"].get_string().get(type) ||
            object["result"].get_string().get(result))
            continue;
        // Copied because the views point into memory of the parser, which the next iterate() uses
        // again.
        const std::string m(mac), t(type), r(result);
        if (object["sha256"].get_string().get(sha256)) continue;
        const std::string s(sha256);
        // Without the key the lookup fails, so a row skipped for another reason, such as a
        // superseded one, doesn't count as delivered.
        if (r == "skipped" && object["delivered_before"].get_bool().get(before)) continue;
        if (r == "delivered" || (r == "skipped" && before)) rows.add(m, t, line_number, s);
    }
    const bool failed = std::ferror(file.get());
    // getline ends the loop alike for the end of the file and for an error; ferror tells them
    // apart. errno is saved before free(), which may change it.
    const int error = errno;
    std::free(text);
    if (failed) throw_errno("cannot read the report " + path, error);
    return rows;
}

}  // namespace plinket
