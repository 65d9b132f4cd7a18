// The judge of a piece-by-piece text: the bytes and the opening that no JSON text can hold.
#include "blob/json_prefix.h"

#include <array>

namespace plinket {
namespace {

// Bytes that stand nowhere in a JSON text: control characters but tab, LF and CR, and bytes that
// never occur in UTF-8.
constexpr bool never_in_json(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xc0 || c == 0xc1 || c >= 0xf5;
}

constexpr bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of a number or a bare word (true, NaN, -Infinity, 1e-5) at the top level.
constexpr bool in_scalar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// Bytes that change nothing inside an array or object, and inside a string: skipped in a tight loop.
constexpr std::array<bool, 256> plain(bool in_string) {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        t[c] = !never_in_json(b) && b != '"' &&
               (in_string ? b >= 0x20 && b != '\\' : b != '[' && b != ']' && b != '{' && b != '}');
    }
    return t;
}
constexpr std::array<bool, 256> plain_inside = plain(false);
constexpr std::array<bool, 256> plain_in_string = plain(true);

// Continuation bytes that follow `lead` in a UTF-8 character; 0 for a byte that begins none.
constexpr int continuations(unsigned char lead) { return lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc2 ? 1 : 0; }

}  // namespace

// A byte that can't stand where it does is refused once the character it begins is whole, so
// that the reader, given the bytes up to there, can name it (and a byte-order mark is whole).
bool json_prefix::refuse(unsigned char c) {
    missing = continuations(c);
    at = place::refusing;
    return missing != 0;
}

// Within strings and containers, where nearly all of a large text is: a loop of its own, that
// keeps its place in a register. Returns where it stopped (the end, or where the text left the
// top-level value), or null where the text can be no JSON.
const unsigned char* json_prefix::within(const unsigned char* p, const unsigned char* end) {
    place here = at;
    while (p < end) {
        if (here == place::inside) {
            while (p < end && plain_inside[*p]) ++p;
            if (p == end) break;
            const unsigned char c = *p++;
            if (c == '"') {
                here = place::in_string;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (--depth == 0) {
                    here = place::after;
                    break;
                }
            } else {
                return nullptr;  // a byte that stands nowhere in JSON
            }
        } else if (here == place::in_string) {
            while (p < end && plain_in_string[*p]) ++p;
            if (p == end) break;
            const unsigned char c = *p++;
            if (c == '\\') {
                here = place::escape;
            } else if (c == '"') {
                here = depth ? place::inside : place::after;
                if (!depth) break;
            } else {
                return nullptr;  // a control character
            }
        } else {  // the byte after a backslash
            const unsigned char c = *p++;
            if (c < 0x20 || never_in_json(c)) return nullptr;
            here = place::in_string;
        }
    }
    at = here;
    return p;
}

bool json_prefix::take(std::span<const unsigned char> piece) {
    const unsigned char* p = piece.data();
    const unsigned char* const end = p + piece.size();
    while (p < end) {
        if (at == place::inside || at == place::in_string || at == place::escape) {
            p = within(p, end);
            if (!p) return false;
            continue;
        }
        const unsigned char c = *p++;
        if (never_in_json(c)) return false;
        switch (at) {
            case place::before:
                if (c == '[' || c == '{') {
                    depth = 1;
                    at = place::inside;
                } else if (c == '"') {
                    at = place::in_string;
                } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n' || c == 'N' || c == 'I') {
                    at = place::scalar;
                } else if (!is_space(c)) {
                    if (!refuse(c)) return false;
                }
                break;
            case place::scalar:
                if (is_space(c)) at = place::after;
                else if (!in_scalar(c) && !refuse(c)) return false;
                break;
            case place::after:
                if (!is_space(c) && !refuse(c)) return false;
                break;
            case place::refusing:
                if ((c & 0xc0) != 0x80 || --missing == 0) return false;
                break;
            default:
                break;  // taken by within()
        }
    }
    return true;
}

}  // namespace plinket
