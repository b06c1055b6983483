/*
 * Draws random bytes from the kernel and computes keyed hashes with libcrypto. The two functions
 * share no state and report failure through their return value and error text.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "Crypto.h"

namespace ZKIPC::Net {

bool RandomBytes(unsigned char* out, std::size_t size, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    // The kernel may hand over fewer bytes than asked, so each pass resumes at out + done.
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "getrandom: " + std::generic_category().message(errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool HmacSha256(const unsigned char* key, std::size_t keyLength,
                const unsigned char* data, std::size_t length, Mac& mac,
                std::string& error) {
  // HMAC takes the key length as an int, which the cast below must not overflow.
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
