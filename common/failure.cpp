// The failure of a system call as a message.
#include "common/failure.h"

#include <cstring>

namespace plinket {

void throw_errno(const std::string& what, int err) {
    throw failure(what + ": " + std::strerror(err));
}

}  // namespace plinket
