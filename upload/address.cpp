// The request address: each segment percent-encoded so that it stays one segment.
#include "upload/address.h"

#include <string>

#include "common/percent_encode.h"

namespace plinket {

std::string percent_encode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    percent_encode_into(out, segment, [](unsigned char c) {
        return is_ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    });
    return out;
}

std::string document_target(std::string_view macAddr, std::string_view subdoc_type) {
    return "/api/v1/device/" + percent_encode_segment(macAddr) + "/document/" +
           percent_encode_segment(subdoc_type);
}

}  // namespace plinket
