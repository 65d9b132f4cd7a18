// The answer's header read as curl reads it, whatever Beast's stricter parser would say of its
// status line.
#include "upload/status_line.h"

#include "common/hex_digits.h"

namespace plinket {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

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
    for (std::size_t eol; head.size == 0 && (eol = bytes.find('\n', next_line_)) != std::string_view::npos;
         next_line_ = eol + 1) {
        const std::size_t length = eol - next_line_;
        if (next_line_ != 0 && (length == 0 || (length == 1 && bytes[next_line_] == '\r'))) head.size = eol + 1;
    }
    if ((head.size == 0 ? bytes.size() : head.size) > answer_header_limit)
        head.fault = "the answer's header is longer than " + std::to_string(answer_header_limit) + " bytes";
    if (head.size == 0 || !head.fault.empty()) return head;
    head.status = static_cast<unsigned>((bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 + (bytes[11] - '0'));
    // The status line's reason is dropped, and its blanks made single spaces.
    head.for_beast.reserve(head.size + 32);
    head.for_beast.append(bytes.substr(0, 8)).append(" ").append(bytes.substr(9, 3)).append(" \r\n");
    for (std::size_t i = bytes.find('\n') + 1; i < head.size; ++i) {
        if (bytes[i] == '\n' && bytes[i - 1] != '\r') head.for_beast += '\r';
        head.for_beast += bytes[i];
    }
    return head;
}

}  // namespace plinket
