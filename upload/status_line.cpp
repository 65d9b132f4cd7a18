// The answer's header read as curl reads it, whatever Beast's stricter parser would say of it.
#include "upload/status_line.h"

#include "common/hex_digits.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace plinket {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Equal to `word` but for the case of letters.
bool is_word(std::string_view text, const char* word) { return boost::beast::iequals({text.data(), text.size()}, word); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Whether `bytes` can begin a status line: "HTTP/1." and a digit, a blank, three digits, then a
// blank or the line's end. Looked at as far as the bytes go, so that what is not HTTP fails at its
// first byte that tells.
bool may_begin_status_line(std::string_view bytes) {
    constexpr std::string_view protocol = "HTTP/1.";
    for (std::size_t i = 0; i < bytes.size() && i < 13; ++i) {
        const char c = bytes[i];
        const bool fits = i < 7    ? c == protocol[i]
                          : i == 7 ? is_digit(c)
                          : i == 8 ? is_blank(c)
                          : i < 12 ? is_digit(c)
                                   : is_blank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        if (!fits) return false;
    }
    return true;
}

// The first bytes of an answer, as a message shows them.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes.substr(0, 24)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += std::string("\\") + ch;
        else if (c >= 0x20 && c < 0x7f) out += ch;
        else out += std::string("\\x") + lower_hex_digits[c >> 4] + lower_hex_digits[c & 0x0F];
    }
    return '"' + out + (bytes.size() > 24 ? "\"..." : "\"");
}

}  // namespace

answer_header answer_header_reader::take(std::string_view bytes) {
    answer_header head;
    if (!may_begin_status_line(bytes)) {
        head.fault = "the answer is not HTTP: it begins " + shown(bytes);
        return head;
    }
    for (std::size_t eol; head.size == 0 && (eol = bytes.find('\n', next_line_)) != std::string_view::npos;) {
        std::string_view line = bytes.substr(next_line_, eol - next_line_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool first = next_line_ == 0;
        next_line_ = eol + 1;
        if (first) continue;
        if (line.empty()) head.size = next_line_;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_word(trimmed(line.substr(0, colon)), "connection")) continue;
        for (std::string_view options = line.substr(colon + 1); !options.empty();) {
            const std::size_t comma = std::min(options.find(','), options.size());
            const std::string_view option = trimmed(options.substr(0, comma));
            closing_ = closing_ || is_word(option, "close");
            keep_alive_ = keep_alive_ || is_word(option, "keep-alive");
            options.remove_prefix(std::min(comma + 1, options.size()));
        }
    }
    if ((head.size == 0 ? bytes.size() : head.size) > answer_header_limit)
        head.fault = "the answer's header is longer than " + std::to_string(answer_header_limit) + " bytes";
    if (head.size == 0 || !head.fault.empty()) return head;
    head.status = static_cast<unsigned>((bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 + (bytes[11] - '0'));
    head.closes = closing_ || (bytes[7] == '0' && !keep_alive_);  // HTTP/1.0 closes unless kept alive
    return head;
}

}  // namespace plinket
