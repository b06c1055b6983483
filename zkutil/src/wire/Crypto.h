// What the introduction over tcp: needs of the system's cryptography:
// random bytes and an HMAC-SHA-256, from the kernel's getrandom and
// OpenSSL's libcrypto on Linux (Crypto_linux.cpp) and from BCrypt on
// Windows (Crypto_win32.cpp). Nothing here is written by hand.
#ifndef ZKUTIL_SRC_CRYPTO_H_
#define ZKUTIL_SRC_CRYPTO_H_

#include <array>
#include <cstddef>
#include <string>

namespace ZKIPC::Net {

// Fills `size` bytes at `out` from the system's random source
// (getrandom; BCryptGenRandom). False with `error` set when it fails.
bool RandomBytes(unsigned char* out, std::size_t size, std::string& error);

inline constexpr std::size_t kMacSize = 32;
using Mac = std::array<unsigned char, kMacSize>;

// The HMAC-SHA-256 of `length` bytes at `data` under the `keyLength`
// bytes at `key`, into `mac`. False with `error` set when the system's
// cryptography fails.
bool HmacSha256(const unsigned char* key, std::size_t keyLength,
                const unsigned char* data, std::size_t length, Mac& mac,
                std::string& error);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_CRYPTO_H_
