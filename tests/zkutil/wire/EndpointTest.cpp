// Endpoint text: what each platform accepts; the refusals are tested where
// Host and Join report them (ExchangeTest).
#include <gtest/gtest.h>

#include <string>

#include "Endpoint.h"

namespace ZKIPC::Net {
namespace {

// The scheme ends at the first colon, and later colons, spaces and slashes belong to the address:
// "pipe:a:b c/d" gives "a:b c/d". Only the table of the platform being built is compiled, so each
// build checks its own local scheme.
TEST(EndpointTest, TakesTheAddressAfterTheFirstColon) {
#if defined(_WIN32)
  const struct {
    const char* text;
    const char* address;
  } accepted[] = {
      {"pipe:qorv", "qorv"}, {"pipe:a:b c/d", "a:b c/d"}, {"pipe:x", "x"}};
  const Scheme scheme = Scheme::Pipe;
  const std::string longest = "pipe:" + std::string(247, 'n');
#else
  const struct {
    const char* text;
    const char* address;
  } accepted[] = {{"unix:/tmp/qorv.sock", "/tmp/qorv.sock"},
                  {"unix:relative/x.sock", "relative/x.sock"},
                  {"unix:/a:b", "/a:b"}};
  const Scheme scheme = Scheme::Unix;
  // The slash and 106 letters make a path of 107 bytes, which with its closing zero fills the 108
  // bytes of sun_path on Linux.
  const std::string longest = "unix:/" + std::string(106, 'n');
#endif
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    std::string error;
    // ASSERT leaves the whole test at the first refusal, as the fields mean nothing after one.
    ASSERT_TRUE(ParseEndpoint(c.text, endpoint, error)) << error;
    EXPECT_EQ(endpoint.scheme, scheme);
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.text, c.text);
  }
  Endpoint endpoint;
  std::string error;
  EXPECT_TRUE(ParseEndpoint(longest.c_str(), endpoint, error)) << error;
  EXPECT_FALSE(ParseEndpoint(nullptr, endpoint, error));
}

TEST(EndpointTest, ReadsTcpEndpointsOnEveryPlatform) {
  const struct {
    const char* text;
    const char* address;
    std::uint16_t port;
    const char* file;
    bool fromFile;
  } accepted[] = {
      {"tcp:127.0.0.1:0@/run/x.endpoint", "127.0.0.1", 0, "/run/x.endpoint",
       false},
      {"tcp:127.200.3.4:65535@f", "127.200.3.4", 65535, "f", false},
      {"tcp:localhost:7000@C:\\Users\\me\\x@y", "127.0.0.1", 7000,
       "C:\\Users\\me\\x@y", false},
      {"tcp:[::1]:8@Z:/tmp/e", "::1", 8, "Z:/tmp/e", false},
      {"tcp:@/tmp/e", "", 0, "/tmp/e", true},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    std::string error;
    ASSERT_TRUE(ParseEndpoint(c.text, endpoint, error)) << error;
    EXPECT_EQ(endpoint.scheme, Scheme::Tcp);
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.file, c.file);
    EXPECT_EQ(endpoint.fromFile, c.fromFile);
    // A fromFile endpoint has no address or port of its own to write back.
    if (!c.fromFile) {
      // Writing the parsed parts gives the input again, except for the localhost row, which comes
      // back with the literal address.
      EXPECT_EQ(TcpEndpointText(endpoint.address, endpoint.port, endpoint.file),
                std::string(c.text).find("localhost") == std::string::npos
                    ? c.text
                    : "tcp:127.0.0.1:7000@C:\\Users\\me\\x@y");
    }
  }
  // Only plain loopback literals: no other form of an address.
  for (const char* refused :
       {"tcp:127.0.0.01:1@f", "tcp:127.0.0:1@f", "tcp:127.0.0.256:1@f",
        "tcp:127.0.0.1.5:1@f", "tcp:128.0.0.1:1@f", "tcp:::1:1@f",
        "tcp:[::2]:1@f", "tcp:127.0.0.1:-1@f", "tcp:127.0.0.1:+1@f",
        "tcp:127.0.0.1:123456@f", "tcp:127.0.0.1:@f", "tcp:127.0.0.1:1@a\nb"}) {
    SCOPED_TRACE(refused);
    Endpoint endpoint;
    std::string error;
    EXPECT_FALSE(ParseEndpoint(refused, endpoint, error));
    // The message must quote the refused text unchanged, even the one with a line break in it.
    EXPECT_NE(error.find(refused), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ZKIPC::Net
