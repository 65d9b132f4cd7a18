// The MessagePack decoder's failure messages: rare, so they may look around (re-read headers,
// search the stack).
#include "show/msgpack_decoder.h"

#include <new>
#include <string>

#include "common/failure.h"
#include "common/hex_digits.h"

namespace plinket {
namespace {

// Words the failures that mp_decoder meets while reading, and makes room on its stack. The fail_
// methods never return: each builds its text from the decoder's state and throws. They rely on
// that state being as it was when reading stopped: the top frame tells which value was due, and
// `limit` where the current document ends.
std::string hex_byte(unsigned char c) {
    return {lower_hex_digits[c >> 4], lower_hex_digits[c & 15]};
}

// The MessagePack name of the format that header byte `c` starts.
std::string format_name(unsigned char c) {
    if (c <= 0x7f) return "positive fixint";
    if (c >= 0xe0) return "negative fixint";
    if (c <= 0x8f) return "fixmap";
    if (c <= 0x9f) return "fixarray";
    if (c <= 0xbf) return "fixstr";
    // Only c0 to df get this far, one name for each in byte order: c4 is index 4, "bin 8".
    static const char* const names[] = {
        "nil",      "(never used)", "false",    "true",     "bin 8",    "bin 16",   "bin 32",   "ext 8",
        "ext 16",   "ext 32",       "float 32", "float 64", "uint 8",   "uint 16",  "uint 32",  "uint 64",
        "int 8",    "int 16",       "int 32",   "int 64",   "fixext 1", "fixext 2", "fixext 4", "fixext 8",
        "fixext 16", "str 8",       "str 16",   "str 32",   "array 16", "array 32", "map 16",   "map 32"};
    return names[c - 0xc0];
}

std::string count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "the input", or the byte string that holds the document being read.
std::string bound_name(const mp_decoder& d) {
    if (d.limit == d.end) return "the input";
    // Searched from the top, since containers opened inside the document lie above its frame.
    for (auto f = d.stack.rbegin(); f != d.stack.rend(); ++f)
        if (f->what == 2)
            return "the byte string at offset " + std::to_string(f->at) + " (it ends at offset " + std::to_string(d.limit) + ")";
    return "the input";
}

// The number of entries the container header at `at` announces (read before, so it reads again).
std::uint64_t entries(const mp_decoder& d, std::size_t at) { return d.read(at).u; }

// What the value at the current place is: "element 3 of the array of 10 at offset 12".
std::string expected_value(const mp_decoder& d) {
    if (d.stack.empty()) return "a MessagePack value";
    const auto& f = d.stack.back();
    // The document's first value is still due, as when the byte string is empty.
    if (f.what == 2) return "the MessagePack document that the byte string at offset " + std::to_string(f.at) + " holds";
    const std::uint64_t n = entries(d, f.at);
    // `left` still counts the entry being read, since run lowers it only when the entry is
    // complete: 10 entries with 8 left means element 3. A key and its value therefore share a
    // number.
    const std::string index = std::to_string(n - f.left + 1);
    if (f.what == 0) return "element " + index + " of the array of " + std::to_string(n) + " at offset " + std::to_string(f.at);
    return std::string(f.value_next ? "the value" : "the key") + " of entry " + index + " of the map of " +
           count(n, "entry", "entries") + " at offset " + std::to_string(f.at);
}

}  // namespace

void mp_decoder::fail_value(std::size_t at) const {
    const std::string what = "offset " + std::to_string(at) + ": expected " + expected_value(*this) + ", found ";
    // At `limit` there is no byte to show. Otherwise the byte is c1, the only one that read
    // refuses.
    if (at >= limit) throw failure(what + "the end of " + bound_name(*this));
    throw failure(what + "the byte " + hex_byte(base[at]) + ", which starts no MessagePack value");
}

// `at` is where the missing bytes should start, not the header. A str 8 at offset 0 that announces
// 5 bytes, with 3 left, fails at offset 2: expected 5 payload bytes, found 3.
void mp_decoder::fail_short(std::size_t header, std::size_t at, std::size_t want, const char* what) const {
    const std::size_t have = limit > at ? limit - at : 0;
    throw failure("offset " + std::to_string(at) + ": expected " + std::to_string(want) + " " + what + " of the " +
                  format_name(base[header]) + " (" + hex_byte(base[header]) + ") at offset " + std::to_string(header) +
                  ", found " + std::to_string(have) + " before the end of " + bound_name(*this));
}

void mp_decoder::fail_trailing(std::size_t at) const {
    const std::string rest = count(limit - at, "more byte", "more bytes");
    // An empty stack means the input's own value has ended; otherwise run calls this with the
    // embedded document's frame on top.
    if (stack.empty()) throw failure("offset " + std::to_string(at) + ": expected the end of the input after the value, found " + rest);
    throw failure("offset " + std::to_string(at) + ": expected the end of the byte string at offset " +
                  std::to_string(stack.back().at) + " after the document it holds, found " + rest);
}

void mp_decoder::grow_stack(std::size_t at) {
    try {
        // The 16 gets an empty stack started, and doubling keeps the number of moves small as
        // nesting deepens.
        stack.reserve(stack.size() * 2 + 16);
    } catch (const std::bad_alloc&) {
        // A failed reserve leaves the stack as it was, so its size is still the depth reached.
        throw failure("offset " + std::to_string(at) + ": out of memory while reading the MessagePack value, " +
                      std::to_string(stack.size()) + " levels deep");
    }
}

}  // namespace plinket
