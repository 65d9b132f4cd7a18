#pragma once
// The one shape of every upload failure: "cannot post to host:port: reason".
#include <string>

namespace plinket {

[[noreturn]] void post_failed(const std::string& host, unsigned short port, const std::string& reason);

// "10 s", or "300 ms" when not whole seconds.
std::string duration_text(long long milliseconds);

}  // namespace plinket
