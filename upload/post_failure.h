#pragma once
// The one shape of every upload failure: "cannot post to host:port: reason".
#include <string>

#include "common/duration_text.h"  // duration_text, which the messages use

namespace plinket {

[[noreturn]] void post_failed(const std::string& host, unsigned short port, const std::string& reason);

}  // namespace plinket
