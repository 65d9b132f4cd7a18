#pragma once
// MessagePack writers shared by the two forms. Each writes at `p` and returns the position after what
// it wrote; the caller has made room (at most 9 bytes for a header or a number).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/big_endian.h"

namespace plinket {

// The inner subdocument uses the bin-aware form (str8 for 32..255 bytes); the envelope uses the
// legacy raw form, which has no str8 and no bin headers.
enum class str_form { bin_aware, legacy_raw };

inline constexpr std::uint64_t max_msgpack_length = 0xFFFF'FFFFu;

std::size_t str_header_size(std::uint64_t length, str_form form);
std::size_t map_header_size(std::uint64_t count);
unsigned char* put_str_header(unsigned char* p, std::uint64_t length, str_form form);
unsigned char* put_array_header(unsigned char* p, std::uint64_t count);
unsigned char* put_map_header(unsigned char* p, std::uint64_t count);
// Throws plinket::failure when `text` can't be a MessagePack string: "cannot encode the <what>: it is
// not valid UTF-8 (byte N)", or "...: it is too long" for more bytes than a header can count.
void check_msgpack_text(std::string_view what, std::string_view text);

// The numbers, inline: the encoder writes millions of them.
inline unsigned char* put_uint(unsigned char* p, std::uint64_t v) {
    if (v <= 0x7f) {
        *p = static_cast<unsigned char>(v);
        return p + 1;
    }
    if (v <= 0xff) {
        p[0] = 0xcc;
        p[1] = static_cast<unsigned char>(v);
        return p + 2;
    }
    if (v <= 0xffff) {
        *p = 0xcd;
        return put_be16(p + 1, v);
    }
    if (v <= 0xffff'ffffu) {
        *p = 0xce;
        return put_be32(p + 1, v);
    }
    *p = 0xcf;
    return put_be64(p + 1, v);
}

// `v` must be negative.
inline unsigned char* put_negative(unsigned char* p, std::int64_t v) {
    const auto bits = static_cast<std::uint64_t>(v);  // two's complement
    if (v >= -32) {
        *p = static_cast<unsigned char>(bits);
        return p + 1;
    }
    if (v >= -128) {
        p[0] = 0xd0;
        p[1] = static_cast<unsigned char>(bits);
        return p + 2;
    }
    if (v >= -32768) {
        *p = 0xd1;
        return put_be16(p + 1, bits & 0xffff);
    }
    if (v >= -2147483648LL) {
        *p = 0xd2;
        return put_be32(p + 1, bits & 0xffff'ffffu);
    }
    *p = 0xd3;
    return put_be64(p + 1, bits);
}

// Always cb and the 8 bytes of the binary64 value: never shortened, never written as an integer.
inline unsigned char* put_float(unsigned char* p, double value) {
    *p = 0xcb;
    return put_be64(p + 1, std::bit_cast<std::uint64_t>(value));
}

}  // namespace plinket
