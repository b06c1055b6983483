// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>

#include "Crypto.h"

namespace ZKIPC::Net {

namespace {

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors are
// negative.
bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool RandomBytes(unsigned char* out, std::size_t size, std::string& error) {
  // The null algorithm handle goes with the system-preferred flag, so no provider has to be opened
  // or closed here.
  const NTSTATUS status = BCryptGenRandom(
      nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!Succeeded(status)) {
    error = "BCryptGenRandom failed";
    return false;
  }
  return true;
}

bool HmacSha256(const unsigned char* key, std::size_t keyLength,
                const unsigned char* data, std::size_t length, Mac& mac,
                std::string& error) {
  // ULONG has 32 bits on Windows even where size_t has 64; longer input would lose its high bits
  // in the casts below.
  if (keyLength > ULONG_MAX || length > ULONG_MAX) {
    error = "HMAC-SHA-256: the input is too long";
    return false;
  }
  // Both handles start null so that the cleanup can tell which ones exist when the && chain stops
  // early.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // BCrypt takes its inputs through non-const pointers but does not write
  // to them.
  bool done = Succeeded(BCryptOpenAlgorithmProvider(
                  &algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                  BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
              Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                         const_cast<PUCHAR>(key),
                                         static_cast<ULONG>(keyLength), 0)) &&
              Succeeded(BCryptHashData(hash, const_cast<PUCHAR>(data),
                                       static_cast<ULONG>(length), 0)) &&
              Succeeded(BCryptFinishHash(hash, mac.data(),
                                         static_cast<ULONG>(mac.size()), 0));
  // Runs after success and failure alike; the hash goes before the provider it was created from.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) error = "HMAC-SHA-256 (BCrypt) failed";
  return done;
}

}  // namespace ZKIPC::Net
