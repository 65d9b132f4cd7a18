// UTF-8 checking over a whole string.
#include "common/utf8.h"

namespace plinket {

// Alternates between skipping a run of ASCII and checking one longer sequence, until the end gives
// npos or a failed check gives that sequence's starting offset.
std::size_t utf8_error_offset(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0;;) {
        i += ascii_prefix_length(p + i, n - i);
        if (i == n) return std::string_view::npos;
        const std::size_t len = utf8_sequence_length(p + i, p + n);
        if (len == 0) return i;
        i += len;
    }
}

}  // namespace plinket
