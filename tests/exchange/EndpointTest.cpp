// Endpoint text: what each platform accepts; the refusals are tested where
// Host and Join report them (ExchangeTest).
#include <gtest/gtest.h>

#include <string>

#include "Endpoint.h"

namespace ZKIPC::Net {
namespace {

// Parses endpoint texts and checks that the scheme, the address and the original text all come
// back. The platform branch supplies the samples, the scheme and the longest text, and the checks
// after it are shared.
TEST(EndpointTest, TakesTheAddressAfterTheFirstColon) {
#if defined(_WIN32)
  const struct {
    const char* text;
    const char* address;
  } accepted[] = {
      {"pipe:qorv", "qorv"}, {"pipe:a:b c/d", "a:b c/d"}, {"pipe:x", "x"}};
  const Scheme scheme = Scheme::Pipe;
  // The address alone is 247 characters; the prefix is not part of it.
  const std::string longest = "pipe:" + std::string(247, 'n');
#else
  const struct {
    const char* text;
    const char* address;
  } accepted[] = {{"unix:/tmp/qorv.sock", "/tmp/qorv.sock"},
                  {"unix:relative/x.sock", "relative/x.sock"},
                  {"unix:/a:b", "/a:b"}};
  const Scheme scheme = Scheme::Unix;
  // The slash and 106 letters make 107 characters, which with a terminating zero fill the 108-byte
  // path of a Linux socket address.
  const std::string longest = "unix:/" + std::string(106, 'n');
#endif
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    std::string error;
    ASSERT_TRUE(ParseEndpoint(c.text, endpoint, error)) << error;
    EXPECT_EQ(endpoint.scheme, scheme);
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.text, c.text);
  }
  Endpoint endpoint;
  std::string error;
  EXPECT_TRUE(ParseEndpoint(longest.c_str(), endpoint, error)) << error;
  // A null text must be refused, not read.
  EXPECT_FALSE(ParseEndpoint(nullptr, endpoint, error));
}

}  // namespace
}  // namespace ZKIPC::Net
