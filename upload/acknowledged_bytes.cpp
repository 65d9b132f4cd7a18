// The socket's unacknowledged bytes, as the kernel counts them (SIOCOUTQ).
#include "upload/acknowledged_bytes.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace plinket {

// The first look only takes the count: a request that is acknowledged at once costs no call.
acknowledged_bytes::acknowledged_bytes(int socket) : socket_(socket), last_(-1) {}

int acknowledged_bytes::unacknowledged() const {
    int bytes = 0;
    if (::ioctl(socket_, SIOCOUTQ, &bytes) != 0) return -1;
    return bytes;
}

bool acknowledged_bytes::moved() {
    const int now = unacknowledged();
    const bool changed = now != last_ && last_ >= 0;
    last_ = now;
    return changed;
}

}  // namespace plinket
