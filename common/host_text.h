#pragma once
// A host name or address as text, where a port may follow it: an IPv6 literal is written in
// brackets, since its colons would otherwise read as the port.
#include <string>
#include <string_view>

namespace plinket {

// "[::1]" for "::1"; any other host, and one already in brackets, as it is.
inline std::string host_for_text(std::string_view host) {
    const bool ipv6_literal = host.find(':') != std::string_view::npos && !host.starts_with('[');
    return ipv6_literal ? "[" + std::string(host) + "]" : std::string(host);
}

// "::1" for "[::1]"; any other text as it is.
inline std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace plinket
