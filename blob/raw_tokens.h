#pragma once
// The reader's provisional output, as both passes see it: MessagePack tokens, but every container
// under a 5-byte header (dd or df and a 32-bit count) and a value that can't be encoded followed by
// a mark. Internal to the JSON encoder.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/big_endian.h"

namespace plinket::json_encoding {

using byte = unsigned char;
inline constexpr std::size_t no_value = std::numeric_limits<std::size_t>::max();
inline constexpr byte raw_array = 0xdd;  // array header with a 32-bit count
inline constexpr byte raw_map = 0xdf;    // map header with a 32-bit count
// Follows the placeholder of a value that can't be encoded, with the value's offset in the text
// (8 bytes). c1 is never a MessagePack token, so the mark can't be mistaken for one.
inline constexpr byte bad_mark = 0xc1;
inline constexpr std::size_t mark_size = 9;

using plinket::load_be32;
using plinket::load_be64;

inline void store_be32(byte* p, std::uint32_t v) { put_be32(p, v); }
inline void store_be64(byte* p, std::uint64_t v) { put_be64(p, v); }

// Size of a non-container token (header and payload) of the reader's output.
inline std::size_t token_size(const byte* q) {
    const byte c = *q;
    if (c <= 0x7f || c >= 0xe0) return 1;
    if ((c & 0xe0) == 0xa0) return 1 + (c & 0x1f);
    switch (c) {
        case 0xcc: case 0xd0: return 2;
        case 0xcd: case 0xd1: return 3;
        case 0xce: case 0xd2: return 5;
        case 0xcf: case 0xd3: case 0xcb: return 9;
        case 0xd9: case 0xc4: case 0xc7: return 2 + std::size_t(q[1]);
        case 0xda: case 0xc5: case 0xc8: return 3 + (std::size_t(q[1]) << 8 | q[2]);
        case 0xdb: case 0xc6: case 0xc9: return 5 + std::size_t(load_be32(q + 1));
        default: return 1;  // c0, c2, c3
    }
}

// The same with the mark that may follow it.
inline std::size_t scalar_size(const byte* q) {
    const std::size_t n = token_size(q);
    return q[n] == bad_mark ? n + mark_size : n;
}

// A string token's bytes (key comparison reads keys back from the output).
inline std::string_view str_at(const byte* q) {
    const byte c = *q;
    std::size_t h, n;
    if ((c & 0xe0) == 0xa0) {
        h = 1, n = c & 0x1f;
    } else if (c == 0xd9) {
        h = 2, n = q[1];
    } else if (c == 0xda) {
        h = 3, n = std::size_t(q[1]) << 8 | q[2];
    } else {
        h = 5, n = load_be32(q + 1);
    }
    return {reinterpret_cast<const char*>(q + h), n};
}

}  // namespace plinket::json_encoding
