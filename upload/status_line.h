#pragma once
// The answer's header read as curl reads it, "HTTP/1.x", a blank, three digits, then a blank or
// the line's end, its lines ending in LF alone or CRLF, and given again in the form Beast's
// parser takes, which then reads its fields.
#include <cstddef>
#include <string>
#include <string_view>

namespace plinket {

// Answers are only looked at up to the end of their header; anything longer is not a sane answer.
inline constexpr std::size_t answer_header_limit = std::size_t{64} * 1024;

// One answer's header, read as far as its bytes have come.
struct answer_header {
    std::size_t size = 0;  // its bytes up to and with the empty line that ends it; 0 until that line is in
    unsigned status = 0;
    std::string for_beast;  // the header as "HTTP/1.x NNN \r\n" and its field lines, each ending in CRLF
    std::string fault;      // why the bytes are no HTTP answer, when they are not
};

// Reads an answer's header from its first bytes on, as they come: each call gets the bytes so far
// (those of the last call and more) and goes on from the line where the last one stopped.
class answer_header_reader {
public:
    answer_header take(std::string_view bytes);

private:
    std::size_t next_line_ = 0;
};

}  // namespace plinket
