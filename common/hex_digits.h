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

// Four hexadecimal digits, already checked, as a number. No branch: digits and letters come mixed.
// A digit's low nibble is its value; a letter (either case) has bit 6 set, and its low nibble is
// its value less 9.
inline unsigned read_hex4(const unsigned char* q) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v = v << 4 | ((q[i] & 0xfu) + 9 * (q[i] >> 6));
    return v;
}

}  // namespace plinket
