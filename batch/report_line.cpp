// Report lines as JSON text, written whole.
#include "batch/report_line.h"

#include <cerrno>
#include <string_view>

#include "common/failure.h"
#include "common/json_escape.h"
#include "common/utf8.h"
#include "common/write_all.h"

namespace plinket {

// Builds each report line as one JSON object in a string, and writes the collected lines to the
// report's descriptor. Free text goes through the escaping here, while result and plan names are
// fixed words appended as they are. The members up to "sha256" appear in every line, as null where
// a value is missing; the later ones appear only when set. Lines given to add() reach the
// descriptor only through flush().
void put_json_string(std::string& out, std::string_view s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (needs_json_escape[c]) {
                char escape[6];
                out.append(escape, put_json_escape(escape, c));
            } else {
                out += static_cast<char>(c);
            }
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence_length(p, end);
        // No valid sequence starts here. Only one byte is passed over, so that valid text right
        // after it is still found: the bytes 61 FF FE 62 become "a", two U+FFFD and "b".
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    out += '"';
}

namespace {

// An empty string is still written as "", so a reader can tell it from a missing value.
void put_text_or_null(std::string& out, const std::optional<std::string>& s) {
    if (s) put_json_string(out, *s);
    else out += "null";
}

std::string_view result_name(row_result r) {
    switch (r) {
        case row_result::delivered: return "delivered";
        case row_result::failed: return "failed";
        case row_result::refused: return "refused";
        case row_result::skipped: return "skipped";
    }
    return "failed";
}

}  // namespace

const char* plan_name(server_copy copy) {
    switch (copy) {
        case server_copy::none: return "new";
        case server_copy::same: return "unchanged";
        case server_copy::different: return "changed";
        case server_copy::unknown: return "unknown";
    }
    return "unknown";
}

std::string report_text(const report_line& l) {
    std::string out;
    out.reserve(256);
    out += "{\"line\":" + std::to_string(l.line);
    out += ",\"mac\":";
    put_text_or_null(out, l.mac);
    out += ",\"type\":";
    put_text_or_null(out, l.type);
    out += ",\"status\":";
    out += l.status ? std::to_string(*l.status) : "null";
    out += ",\"result\":\"";
    out += result_name(l.result);
    out += "\",\"attempts\":" + std::to_string(l.attempts);
    out += ",\"ms\":" + std::to_string(l.ms);
    out += ",\"error\":";
    put_text_or_null(out, l.error);
    out += ",\"sha256\":";
    put_text_or_null(out, l.sha256);
    if (l.url) {
        out += ",\"url\":";
        put_json_string(out, *l.url);
    }
    if (l.size) out += ",\"size\":" + std::to_string(*l.size);
    if (l.delivered_before) out += ",\"delivered_before\":true";
    if (l.superseded_by) out += ",\"superseded_by\":" + std::to_string(*l.superseded_by);
    if (l.plan) {
        out += ",\"plan\":\"";
        out += plan_name(*l.plan);
        out += '"';
        // A changed row gets the array even when no places are listed, then as [].
        if (*l.plan == server_copy::different) {
            out += ",\"differences\":[";
            for (std::size_t i = 0; i < l.differences.size(); ++i) {
                if (i) out += ',';
                put_json_string(out, l.differences[i]);
            }
            out += ']';
        }
    }
    if (l.stage) out += ",\"stage\":" + std::to_string(*l.stage);
    out += "}\n";
    return out;
}

void report_writer::flush() {
    if (pending_.empty()) return;
    const bool written = write_all(fd_, pending_.data(), pending_.size());
    // Cleared before the throw, so a later flush() doesn't write again lines that may have partly
    // gone out. After a failure they are dropped.
    pending_.clear();
    if (!written) throw_errno("cannot write the report to " + name_, errno);
}

}  // namespace plinket
