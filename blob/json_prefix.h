#pragma once
// A quick judge of text that comes a piece at a time (from a pipe or a device): it tells when what
// has come so far can no longer begin any JSON text, so that the reading can stop there. It never
// refuses the beginning of a valid text, but it lets much through that isn't one (it doesn't tell
// '[' from '{' or check escapes and numbers); the JSON reader judges the bytes read and gives the
// message.
#include <cstdint>
#include <span>

namespace plinket {

struct json_prefix {
    enum class place : unsigned char { before, scalar, inside, in_string, escape, after, refusing };
    place at = place::before;
    std::uint64_t depth = 0;  // arrays and objects open
    int missing = 0;          // bytes of the character being refused still to come

    // Takes the next piece of the text; false once the text so far can't begin a JSON text.
    bool take(std::span<const unsigned char> piece);

private:
    bool refuse(unsigned char c);
    const unsigned char* within(const unsigned char* p, const unsigned char* end);
};

}  // namespace plinket
