#pragma once
// Hexadecimal digits both ways.
namespace plinket {

inline constexpr char upper_hex_digits[] = "0123456789ABCDEF";
inline constexpr char lower_hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case, or -1 when `c` is none.
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four hexadecimal digits, already checked, as a number.
inline unsigned read_hex4(const unsigned char* q) {
    return unsigned(hex_value(q[0]) << 12 | hex_value(q[1]) << 8 | hex_value(q[2]) << 4 | hex_value(q[3]));
}

}  // namespace plinket
