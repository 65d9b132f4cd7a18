#include "upload/address.h"

#include <string>

namespace plinket {
namespace {

bool stays_as_is(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view others = "-._~!$&'()*+,;=:@";
    return others.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string percent_encode_segment(std::string_view segment) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        if (stays_as_is(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::string document_target(std::string_view macAddr, std::string_view subdoc_type) {
    return "/api/v1/device/" + percent_encode_segment(macAddr) + "/document/" +
           percent_encode_segment(subdoc_type);
}

std::string document_url(std::string_view host, std::string_view macAddr, std::string_view subdoc_type) {
    // A colon can only be in an IPv6 literal; without brackets it would read as the port.
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    std::string url = "http://";
    if (bracket) url += '[';
    url += host;
    if (bracket) url += ']';
    url += ':' + std::to_string(document_server_port);
    return url + document_target(macAddr, subdoc_type);
}

}  // namespace plinket
