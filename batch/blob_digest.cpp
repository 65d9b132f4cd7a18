// SHA-256 by OpenSSL's one-shot digest.
#include "batch/blob_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/failure.h"
#include "common/hex_digits.h"

namespace plinket {

std::string sha256_hex(std::span<const std::byte> bytes) {
    // Fetched once: OpenSSL would otherwise look the algorithm up on every call.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (sha256 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256, nullptr) != 1)
        throw failure("cannot compute the blob's SHA-256 (OpenSSL failed)");
    std::string hex(std::size_t{size} * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = lower_hex_digits[digest[i] >> 4];
        hex[2 * i + 1] = lower_hex_digits[digest[i] & 15];
    }
    return hex;
}

void release_digest_thread_state() { OPENSSL_thread_stop(); }

}  // namespace plinket
