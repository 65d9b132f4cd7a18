// The MessagePack writers: headers in their shortest form, integers, the 8-byte float; the check of a text.
#include "blob/msgpack_form.h"

#include <cstring>
#include <string>

#include "common/big_endian.h"
#include "common/failure.h"
#include "common/utf8.h"

namespace plinket {
namespace {

// The 32-bit header code is taken as c16 + 1, which holds for both callers: dc gives dd, de gives
// df. A map of 20 members becomes de 00 14.
unsigned char* put_container_header(unsigned char* p, std::uint64_t count, unsigned char fix,
                                    unsigned char c16) {
    if (count <= 15) {
        *p = static_cast<unsigned char>(fix + count);
        return p + 1;
    }
    if (count <= 0xFFFF) {
        *p = c16;
        return put_be16(p + 1, count);
    }
    *p = static_cast<unsigned char>(c16 + 1);
    return put_be32(p + 1, count);
}

}  // namespace

// Must pick the same branches as put_str_header: encode_subdoc_blob sets the buffer's size from
// this sum, not from the pointer the writer returns.
std::size_t str_header_size(std::uint64_t length, str_form form) {
    if (length <= 31) return 1;
    if (length <= 255 && form == str_form::bin_aware) return 2;
    if (length <= 0xFFFF) return 3;
    return 5;
}

// Keeps the limits of put_container_header, for the same reason.
std::size_t map_header_size(std::uint64_t count) {
    if (count <= 15) return 1;
    if (count <= 0xFFFF) return 3;
    return 5;
}

unsigned char* put_str_header(unsigned char* p, std::uint64_t length, str_form form) {
    if (length <= 31) {
        *p = static_cast<unsigned char>(0xa0 + length);
        return p + 1;
    }
    // A 40-byte string takes d9 28 here; in the legacy form it falls through to da 00 28, one byte
    // longer.
    if (length <= 255 && form == str_form::bin_aware) {
        p[0] = 0xd9;
        p[1] = static_cast<unsigned char>(length);
        return p + 2;
    }
    if (length <= 0xFFFF) {
        *p = 0xda;
        return put_be16(p + 1, length);
    }
    *p = 0xdb;
    return put_be32(p + 1, length);
}

unsigned char* put_array_header(unsigned char* p, std::uint64_t count) {
    return put_container_header(p, count, 0x90, 0xdc);
}

unsigned char* put_map_header(unsigned char* p, std::uint64_t count) {
    return put_container_header(p, count, 0x80, 0xde);
}

void check_msgpack_text(std::string_view what, std::string_view text) {
    // The offset counts from 0 and the message from 1, so a bad first byte is reported as byte 1.
    if (std::size_t bad = utf8_error_offset(text); bad != std::string_view::npos)
        throw failure("cannot encode the " + std::string(what) + ": it is not valid UTF-8 (byte " + std::to_string(bad + 1) + ")");
    // A length of exactly 0xFFFFFFFF still passes, as db's 32-bit count can hold it.
    if (text.size() > max_msgpack_length) throw failure("cannot encode the " + std::string(what) + ": it is too long");
}

}  // namespace plinket
