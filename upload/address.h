#pragma once
// The request address: the document's path on the server, its segments percent-encoded.
#include <string>
#include <string_view>

namespace plinket {

inline constexpr unsigned short document_server_port = 9007;

// One path segment: every byte that is not an ASCII letter or digit or one of -._~!$&'()*+,;=:@
// becomes %XX (upper-case hex), so the value can never add a segment, a query or a fragment.
std::string percent_encode_segment(std::string_view segment);

// "/api/v1/device/{mac}/document/{type}" with both segments percent-encoded.
std::string document_target(std::string_view macAddr, std::string_view subdoc_type);

}  // namespace plinket
