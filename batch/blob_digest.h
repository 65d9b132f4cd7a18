#pragma once
// The SHA-256 of a blob, which a report line carries so that a later run can tell the same blob.
#include <cstddef>
#include <span>
#include <string>

namespace plinket {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::byte> bytes);

// Gives back what OpenSSL keeps for the calling thread; for a thread that hashed, before it ends.
void release_digest_thread_state();

}  // namespace plinket
