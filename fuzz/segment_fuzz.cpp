// Checks percent_encode_segment on any bytes: the result is printable ASCII that can't split the
// path or start a query or fragment, the allowed bytes stand as they are, every other byte is %XX
// in upper-case hex, and decoding gives the input back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/hex_digits.h"
#include "upload/address.h"

namespace {

[[noreturn]] void mismatch(const std::string& what, std::string_view input, std::string_view out) {
    std::fprintf(stderr, "segment_fuzz mismatch: %s\n  input  (%zu bytes)\n  output \"%.*s\"\n", what.c_str(), input.size(),
                 int(out.size() < 400 ? out.size() : 400), out.data());
    std::fflush(stderr);
    __builtin_trap();
}

bool allowed(unsigned char c) {
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@':
            return true;
        default:
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Plain percent-decoding; false when a '%' is not followed by two hex digits.
bool percent_decode(std::string_view s, std::string& out) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

void check_segment(std::string_view in) {
    const std::string out = plinket::percent_encode_segment(in);
    for (char ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f) mismatch("a byte that is not printable ASCII", in, out);
        if (c == '/' || c == '?' || c == '#') mismatch(std::string("a '") + ch + "' in the output", in, out);
    }

    const char* const upper = plinket::upper_hex_digits;
    std::size_t j = 0;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (allowed(c)) {
            if (j >= out.size() || out[j] != ch) mismatch("an allowed byte did not stay as it was", in, out);
            j += 1;
        } else {
            if (j + 3 > out.size() || out[j] != '%' || out[j + 1] != upper[c >> 4] || out[j + 2] != upper[c & 15])
                mismatch("a byte was not written as %XX in upper case", in, out);
            j += 3;
        }
    }
    if (j != out.size()) mismatch("extra bytes at the end", in, out);

    std::string back;
    if (!percent_decode(out, back) || back != in) mismatch("decoding does not give the input back", in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_segment(input);

    // Split in two as a MAC address and a type: the path is the two encoded segments in their places.
    const std::string_view mac = input.substr(0, size / 2), type = input.substr(size / 2);
    const std::string target = plinket::document_target(mac, type);
    const std::string want = "/api/v1/device/" + plinket::percent_encode_segment(mac) + "/document/" +
                             plinket::percent_encode_segment(type);
    if (target != want) mismatch("document_target is not the two encoded segments in place", input, target);
    return 0;
}
