#include "upload/address.h"

#include <string>

#include "common/hex_digits.h"

namespace plinket {
namespace {

bool stays_as_is(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view others = "-._~!$&'()*+,;=:@";
    return others.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string percent_encode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        if (stays_as_is(c)) {
            out += ch;
        } else {
            out += '%';
            out += upper_hex_digits[c >> 4];
            out += upper_hex_digits[c & 0x0F];
        }
    }
    return out;
}

std::string document_target(std::string_view macAddr, std::string_view subdoc_type) {
    return "/api/v1/device/" + percent_encode_segment(macAddr) + "/document/" +
           percent_encode_segment(subdoc_type);
}

}  // namespace plinket
