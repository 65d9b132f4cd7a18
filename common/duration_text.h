#pragma once
// A duration as messages write it.
#include <string>

namespace plinket {

// "10 s", or "300 ms" when not whole seconds.
inline std::string duration_text(long long milliseconds) {
    if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

}  // namespace plinket
