#include "upload/post_failure.h"

#include "common/failure.h"
#include "common/host_text.h"

namespace plinket {

void post_failed(const std::string& host, unsigned short port, const std::string& reason) {
    throw failure("cannot post to " + host_for_text(host) + ":" + std::to_string(port) + ": " + reason);
}

}  // namespace plinket
