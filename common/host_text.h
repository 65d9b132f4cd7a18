#pragma once
// A host name or address as text, where a port may follow it: an IPv6 literal is written in
// brackets, since its colons would otherwise read as the port.
#include <string>
#include <string_view>

namespace plinket {

// "[::1]" for "::1"; any other host, and one already in brackets, as it is.
inline std::string host_for_text(std::string_view host) {
    const bool ipv6_literal = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (!ipv6_literal) return std::string(host);
    // Appended one piece at a time: GCC 12 at -O3 warns falsely (-Wrestrict) about "[" + s + "]".
    std::string text;
    text.reserve(host.size() + 2);
    text += '[';
    text += host;
    text += ']';
    return text;
}

// "::1" for "[::1]"; any other text as it is.
inline std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace plinket
