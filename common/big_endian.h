#pragma once
// Big-endian numbers in bytes, as MessagePack and the network write them.
#include <cstdint>

namespace plinket {

inline std::uint16_t load_be16(const unsigned char* p) { return std::uint16_t(p[0] << 8 | p[1]); }

inline std::uint32_t load_be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

inline std::uint64_t load_be64(const unsigned char* p) { return std::uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }

// Each writes at p and returns the position after what it wrote.
inline unsigned char* put_be16(unsigned char* p, std::uint64_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
    return p + 2;
}

inline unsigned char* put_be32(unsigned char* p, std::uint64_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return p + 4;
}

inline unsigned char* put_be64(unsigned char* p, std::uint64_t v) { return put_be32(put_be32(p, v >> 32), v & 0xFFFF'FFFFu); }

}  // namespace plinket
