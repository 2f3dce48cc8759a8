/*
 * Computes an unkeyed BLAKE2b-512 digest with one OpenSSL call, giving an error if the call fails
 * or reports another length.
 */
#include "common/blake2b.h"

#include <openssl/evp.h>

namespace velkor::common {

std::expected<Blake2b512Digest, CryptoError> blake2b_512(ByteView data) {
  Blake2b512Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(CryptoError{"BLAKE2b-512 failed"});
  }
  return digest;
}

}  // namespace velkor::common
