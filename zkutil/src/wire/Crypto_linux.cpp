#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "Crypto.h"

namespace ZKIPC::Net {

bool HmacSha256(const unsigned char* key, std::size_t keyLength,
                const unsigned char* data, std::size_t length, Mac& mac,
                std::string& error) {
  if (keyLength > INT_MAX) {
    error = "HMAC-SHA-256: the key is too long";
    return false;
  }
  unsigned int written = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(keyLength), data, length,
           mac.data(), &written) == nullptr ||
      written != mac.size()) {
    error = "HMAC-SHA-256 (libcrypto) failed";
    return false;
  }
  return true;
}

}  // namespace ZKIPC::Net
