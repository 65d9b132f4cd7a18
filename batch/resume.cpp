// Reading an earlier report, a line at a time, with simdjson.
#include "batch/resume.h"

#include <simdjson.h>

#include <algorithm>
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

bool is_result(std::string_view r) { return r == "delivered" || r == "failed" || r == "refused" || r == "skipped"; }

// Takes one line of the report into `rows`. False when it is not a report line. The whole line is
// parsed (the DOM parser, not on demand), so that a line cut short after the members read here
// is not taken for a whole one.
bool take_line(simdjson::dom::parser& parser, const char* text, std::size_t size, delivered_rows& rows) {
    simdjson::dom::object object;
    if (parser.parse(text, size).get_object().get(object)) return false;
    std::uint64_t line = 0;
    std::string_view result;
    if (object["line"].get_uint64().get(line) || object["result"].get_string().get(result) || !is_result(result))
        return false;
    // Members a row may lack (a refused row has no MAC, a skipped one no attempts) are absent.
    std::string_view mac, type, sha256;
    const bool has_mac = !object["mac"].get_string().get(mac);
    const bool has_target = has_mac && !object["type"].get_string().get(type) && !object["sha256"].get_string().get(sha256);
    std::uint64_t attempts = 0, stage = 0;
    bool before = false;
    if (object["attempts"].get_uint64().get(attempts)) attempts = 0;
    if (object["delivered_before"].get_bool().get(before)) before = false;
    if (!object["stage"].get_uint64().get(stage)) {
        rows.add_stage(stage);
        if (has_mac && (attempts > 0 || before)) rows.add_device_stage(std::string(mac), stage);
    }
    if (has_target && (result == "delivered" || (result == "skipped" && before)))
        rows.add(std::string(mac), std::string(type), line, std::string(sha256));
    return true;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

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

void delivered_rows::add_stage(std::uint64_t stage) { reached_stage_ = std::max(reached_stage_, stage); }

void delivered_rows::add_device_stage(const std::string& mac, std::uint64_t stage) {
    const auto [at, added] = stages_.try_emplace(mac, stage);
    if (!added) at->second = std::min(at->second, stage);
}

std::optional<std::uint64_t> delivered_rows::stage_of(const std::string& mac) const {
    const auto at = stages_.find(mac);
    if (at == stages_.end()) return std::nullopt;
    return at->second;
}

delivered_rows read_delivered_rows(const std::string& path) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "re"));
    if (!file) throw_errno("cannot read the report " + path, errno);
    delivered_rows rows;
    simdjson::dom::parser parser;
    char* text = nullptr;
    std::size_t room = 0;
    ssize_t n;
    std::uint64_t line = 0;
    bool refused = false;
    while (!refused && (n = getline(&text, &room, file.get())) > 0) {
        ++line;
        const std::string_view got(text, static_cast<std::size_t>(n));
        if (is_blank(got) || take_line(parser, text, got.size(), rows)) continue;
        // Report lines are written whole, each with its break: only the last can be torn.
        if (got.back() != '\n')
            rows.add_torn_line();
        else
            refused = true;
    }
    const bool failed = std::ferror(file.get());
    const int error = errno;
    std::free(text);
    if (refused)
        throw failure("cannot resume from " + path + ": line " + std::to_string(line) +
                      " is not a line of a plinket-batch report");
    if (failed) throw_errno("cannot read the report " + path, error);
    return rows;
}

}  // namespace plinket
