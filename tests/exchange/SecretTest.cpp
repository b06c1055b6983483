// The endpoint file of tcp: as text, and the comparison of secrets.
#include <gtest/gtest.h>

#include <string>

#include "Secret.h"

namespace ZKIPC::Net {
namespace {

EndpointFile Sample() {
  EndpointFile file;
  file.endpoint = "tcp:127.0.0.1:40123";
  // The expected text below has 32 hex digits for each secret, so kSecretSize is 16. Then i * 17
  // runs 0x00, 0x11, up to 15 * 17 = 255 = 0xff, and 255 - i runs 0xff down to 0xf0. The two
  // secrets differ, so a mix-up of the fields shows.
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    file.joinSecret[i] = static_cast<unsigned char>(i * 17);
    file.hostSecret[i] = static_cast<unsigned char>(255 - i);
  }
  return file;
}

TEST(SecretTest, TheEndpointFileReadsBackAsWritten) {
  const EndpointFile sample = Sample();
  const std::string text = FormatEndpointFile(sample);
  // The leading line break asks for something before the endpoint line; the three lines must then
  // follow each other in this order.
  EXPECT_NE(text.find("\nendpoint tcp:127.0.0.1:40123\n"
                      "join-secret 00112233445566778899aabbccddeeff\n"
                      "host-secret fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0\n"),
            std::string::npos)
      << text;
  EndpointFile read;
  std::string fault;
  ASSERT_TRUE(ParseEndpointFile(text, read, fault)) << fault;
  EXPECT_EQ(read.endpoint, sample.endpoint);
  EXPECT_EQ(read.joinSecret, sample.joinSecret);
  EXPECT_EQ(read.hostSecret, sample.hostSecret);
  // Written by hand on Windows: CR LF, capitals, another order.
  ASSERT_TRUE(
      ParseEndpointFile("host-secret FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0\r\n"
                        "endpoint tcp:127.0.0.1:40123\r\n\r\n"
                        "join-secret 00112233445566778899AABBCCDDEEFF\r\n",
                        read, fault))
      << fault;
  EXPECT_EQ(read.joinSecret, sample.joinSecret);
}

TEST(SecretTest, RefusesFilesThatAreNotWhole) {
  const std::string join = "join-secret 00112233445566778899aabbccddeeff\n";
  const std::string host = "host-secret 00112233445566778899aabbccddeeff\n";
  const std::string endpoint = "endpoint tcp:127.0.0.1:1\n";
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      {"", "lacks the endpoint"},
      {endpoint + join, "lacks the host-secret"},
      {endpoint + join + host + join, "line 4 is not the only join-secret"},
      {endpoint + join + "host-secret 0011\n", "line 3 is not a well-formed"},
      {endpoint + join + "host-secret " + std::string(32, 'g') + "\n",
       "line 3 is not a well-formed host-secret"},
      {"endpoint unix:/x\n" + join + host, "line 1 is not a well-formed"},
      {endpoint + join + host + "port 7\n", "line 4 is not an endpoint file's"},
      {endpoint + join + host.substr(0, host.size() - 1),
       "line 3 does not end"},
      {std::string(kMaxEndpointFileSize + 1, '#'), "is longer than"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, or the oversized row would flood the trace.
    SCOPED_TRACE(c.text.substr(0, 80));
    EndpointFile read;
    std::string fault;
    EXPECT_FALSE(ParseEndpointFile(c.text, read, fault));
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    // Both secrets start with 00112233, so one search covers either of them leaking into the fault
    // text.
    EXPECT_EQ(fault.find("00112233"), std::string::npos) << "no secret shown";
  }
}

TEST(SecretTest, SecretsMatchOnlyWhenEveryByteAndTheLengthDo) {
  const Secret secret = Sample().joinSecret;
  Secret same = secret;
  EXPECT_TRUE(SameSecret(same.data(), same.size(), secret.data(), kSecretSize));
  // One flipped bit in the first or the last byte must be enough, which catches a comparison that
  // leaves out either end.
  for (const std::size_t at : {std::size_t{0}, kSecretSize - 1}) {
    Secret other = secret;
    other[at] ^= 0x80;
    EXPECT_FALSE(
        SameSecret(other.data(), other.size(), secret.data(), kSecretSize))
        << at;
  }
  // The bytes agree as far as they go; only the length differs.
  EXPECT_FALSE(
      SameSecret(same.data(), kSecretSize - 1, secret.data(), kSecretSize));
  EXPECT_FALSE(SameSecret(nullptr, 0, secret.data(), kSecretSize));
  EXPECT_FALSE(SameSecret(same.data(), 0, secret.data(), 0))
      << "nothing is no secret";
}

}  // namespace
}  // namespace ZKIPC::Net
