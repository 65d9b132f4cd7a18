#pragma once
// MessagePack writers shared by the two forms. Each writes at `p` and returns the position after what
// it wrote; the caller has made room (at most 9 bytes for a header or a number).
#include <cstddef>
#include <cstdint>
#include <string_view>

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
unsigned char* put_uint(unsigned char* p, std::uint64_t value);
// `value` must be negative.
unsigned char* put_negative(unsigned char* p, std::int64_t value);
// Throws plinket::failure when `text` can't be a MessagePack string: "cannot encode the <what>: it is
// not valid UTF-8 (byte N)", or "...: it is too long" for more bytes than a header can count.
void check_msgpack_text(std::string_view what, std::string_view text);
// Always cb and the 8 bytes of the binary64 value: never shortened, never written as an integer.
unsigned char* put_float(unsigned char* p, double value);

}  // namespace plinket
