// The secrets of a tcp: exchange and the endpoint file that carries them.
//
// Loopback TCP is open to every user of the machine, so a host of tcp:
// takes two random 128-bit values when it starts: the join secret, which a
// joining process presents in its hello, and the host secret, which the
// host presents in its own, so that a process that took the port after the
// host went away learns nothing that serves it and is not believed. Both
// go into the endpoint file, which only the host's user can read:
//
//   file     := line*          (at most kMaxEndpointFileSize bytes)
//   line     := "endpoint " tcp:HOST:PORT "\n"
//             | "join-secret " hex32 "\n"
//             | "host-secret " hex32 "\n"
//             | "#" any "\n"   (a comment)
//
// Each of the three keys exactly once, in any order; hex32 is 32 hex
// digits. The secrets are never written anywhere else.
#ifndef ZKUTIL_SRC_SECRET_H_
#define ZKUTIL_SRC_SECRET_H_

#include <array>
#include <cstddef>
#include <string>

namespace ZKIPC::Net {

inline constexpr std::size_t kSecretSize = 16;
inline constexpr std::size_t kMaxEndpointFileSize = 8192;

using Secret = std::array<unsigned char, kSecretSize>;

struct EndpointFile {
  std::string endpoint;  // tcp:HOST:PORT, without the file
  Secret joinSecret{};
  Secret hostSecret{};
};

std::string FormatEndpointFile(const EndpointFile& file);
// False with `fault` set when `text` is not an endpoint file.
bool ParseEndpointFile(const std::string& text, EndpointFile& file,
                       std::string& fault);

// Whether `length` bytes at `bytes` are the `expectedLength` (at least 1)
// bytes at `expected`, in a time that does not depend on where they
// differ.
bool SameSecret(const unsigned char* bytes, std::size_t length,
                const unsigned char* expected, std::size_t expectedLength);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_SECRET_H_
