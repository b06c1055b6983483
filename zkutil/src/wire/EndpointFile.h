// The secret of a tcp: exchange and the endpoint file that carries it.
//
// Loopback TCP is open to every user of the machine, so a host of tcp:
// takes a random 256-bit secret when it starts and writes it, with the
// endpoint it serves, to the endpoint file, which only the host's user can
// read:
//
//   file     := line*          (at most kMaxEndpointFileSize bytes)
//   line     := "format 2\n"
//             | "endpoint " tcp:HOST:PORT "\n"
//             | "secret " hex64 "\n"
//             | "#" any "\n"   (a comment)
//
// Each of the three keys exactly once, in any order; hex64 is 64 hex
// digits. Both sides of a connection prove that they hold the secret
// without sending it (the proofs of the introduction, Transport_tcp.cpp),
// so it never leaves the file. A file of another format (format 1 held a
// join secret and a host secret that went on the wire) is refused with a
// message that says so: a host and a joining process of different
// versions never take each other's file for their own.
#ifndef ZKUTIL_SRC_ENDPOINT_FILE_H_
#define ZKUTIL_SRC_ENDPOINT_FILE_H_

#include <array>
#include <cstddef>
#include <string>

namespace ZKIPC::Net {

inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::size_t kMaxEndpointFileSize = 8192;
inline constexpr int kEndpointFileFormat = 2;

using Secret = std::array<unsigned char, kSecretSize>;

struct EndpointFile {
  std::string endpoint;  // tcp:HOST:PORT, without the file
  Secret secret{};
};

std::string FormatEndpointFile(const EndpointFile& file);
// False with `fault` set when `text` is not an endpoint file of this
// format; the fault never repeats a value of the file.
bool ParseEndpointFile(const std::string& text, EndpointFile& file,
                       std::string& fault);

// Whether `length` bytes at `bytes` are the `expectedLength` (at least 1)
// bytes at `expected`, in a time that does not depend on where they
// differ.
bool SameSecret(const unsigned char* bytes, std::size_t length,
                const unsigned char* expected, std::size_t expectedLength);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_ENDPOINT_FILE_H_
