// plinket-batch's report read back with simdjson.
#include "support/report.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string_view>
#include <utility>

namespace test {
namespace {

// Turns JSON lines into report entries and indexes them by line number. parse_report() cuts the
// text at line breaks, parses each piece as one object and fills the entry's fields through
// text_or_null() and number_or_null(). Both take null as a legitimate "no value", while a value of
// another type also adds a test failure. Failures are not fatal, so one bad line does not hide the
// others.
std::optional<std::string> text_or_null(simdjson::dom::element v) {
    std::string_view s;
    if (v.is_null()) return std::nullopt;
    if (v.get_string().get(s)) {
        ADD_FAILURE() << "not a string or null: " << simdjson::to_string(v);
        return std::nullopt;
    }
    return std::string(s);
}

// Only whole numbers from 0 up pass: -1 or 1.5 is reported and comes back as no value.
std::optional<std::uint64_t> number_or_null(simdjson::dom::element v) {
    std::uint64_t n = 0;
    if (v.is_null()) return std::nullopt;
    if (v.get_uint64().get(n)) {
        ADD_FAILURE() << "not a number or null: " << simdjson::to_string(v);
        return std::nullopt;
    }
    return n;
}

}  // namespace

std::vector<report_entry> parse_report(const std::string& text) {
    std::vector<report_entry> out;
    // Parsed values live in the parser's buffers until its next parse(), so whatever an entry
    // keeps is copied out as a string or number.
    simdjson::dom::parser parser;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a report line without its line break: " << text.substr(start);
            break;
        }
        const std::string line = text.substr(start, end - start);
        // Moved on before parsing, so that the `continue` for a bad line reaches the next line. An
        // empty line counts as bad.
        start = end + 1;
        simdjson::dom::object object;
        if (parser.parse(line).get_object().get(object)) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        report_entry e;
        for (auto [key, value] : object) {
            // Recorded for unknown members too, so a test can check the exact set and order.
            e.keys.emplace_back(key);
            // `line` is not optional, so null reads as 0, just as a missing member does.
            if (key == "line") e.line = number_or_null(value).value_or(0);
            else if (key == "mac") e.mac = text_or_null(value);
            else if (key == "type") e.type = text_or_null(value);
            else if (key == "status") e.status = number_or_null(value);
            else if (key == "result") e.result = text_or_null(value).value_or("");
            else if (key == "attempts") e.attempts = number_or_null(value).value_or(0);
            else if (key == "ms") e.ms = number_or_null(value).value_or(0);
            else if (key == "error") e.error = text_or_null(value);
            else if (key == "sha256") e.sha256 = text_or_null(value);
            else if (key == "url") e.url = text_or_null(value);
            else if (key == "size") e.size = number_or_null(value);
            else if (key == "superseded_by") e.superseded_by = number_or_null(value);
            else if (key == "plan") e.plan = text_or_null(value);
            else if (key == "stage") e.stage = number_or_null(value);
            else if (key == "differences") {
                simdjson::dom::array places;
                EXPECT_FALSE(value.get_array().get(places)) << line;
                // Set before the loop, so an empty array gives an empty list, distinct from a
                // missing member.
                e.differences.emplace();
                for (auto place : places) e.differences->push_back(text_or_null(place).value_or("(not a string)"));
            }
            else if (key == "delivered_before") {
                bool b = false;
                EXPECT_FALSE(value.get_bool().get(b)) << line;
                e.delivered_before = b;
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::map<std::uint64_t, report_entry> by_line(const std::vector<report_entry>& report) {
    std::map<std::uint64_t, report_entry> m;
    for (const auto& e : report) EXPECT_TRUE(m.emplace(e.line, e).second) << "line " << e.line << " reported twice";
    return m;
}

}  // namespace test
