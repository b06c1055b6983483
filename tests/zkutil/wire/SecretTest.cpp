// The endpoint file of tcp: as text, the comparison of secrets, and the
// system's HMAC-SHA-256 that the proofs of the introduction rest on.
#include <gtest/gtest.h>

#include <string>

#include "Crypto.h"
#include "EndpointFile.h"

namespace ZKIPC::Net {
namespace {

// Builds the fixture that the first and third tests share. Its secret must stay byte for byte what
// kSampleHex spells, since the expected text is made from that constant.
EndpointFile Sample() {
  EndpointFile file;
  file.endpoint = "tcp:127.0.0.1:40123";
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    // The remainder times 17 doubles a hex digit: i = 1 gives 17 (0x11), i = 10 gives 170 (0xaa),
    // i = 15 gives 255 (0xff), and i = 16 starts again at 0x00.
    file.secret[i] = static_cast<unsigned char>(i % 16 * 17);
  }
  return file;
}

constexpr char kSampleHex[] =
    "00112233445566778899aabbccddeeff"
    "00112233445566778899aabbccddeeff";

TEST(SecretTest, TheEndpointFileReadsBackAsWritten) {
  const EndpointFile sample = Sample();
  const std::string text = FormatEndpointFile(sample);
  // The leading line end means that format follows an earlier line, and the single string fixes
  // the order of the three lines and the newline after the secret.
  EXPECT_NE(text.find(std::string("\nformat 2\nendpoint tcp:127.0.0.1:40123\n"
                                  "secret ") +
                      kSampleHex + "\n"),
            std::string::npos)
      << text;
  EndpointFile read;
  std::string fault;
  ASSERT_TRUE(ParseEndpointFile(text, read, fault)) << fault;
  EXPECT_EQ(read.endpoint, sample.endpoint);
  EXPECT_EQ(read.secret, sample.secret);
  // Written by hand on Windows: CR LF, capitals, another order.
  std::string upper = kSampleHex;
  // Changes only a to f, since digits have no upper case. The characters are plain ASCII, so the
  // argument of toupper is not negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(ParseEndpointFile("secret " + upper +
                                    "\r\nendpoint tcp:127.0.0.1:40123\r\n\r\n"
                                    "format 2\r\n",
                                read, fault))
      << fault;
  EXPECT_EQ(read.secret, sample.secret);
}

TEST(SecretTest, RefusesFilesThatAreNotWholeOrOfAnotherFormat) {
  const std::string format = "format 2\n";
  const std::string secret = std::string("secret ") + kSampleHex + "\n";
  const std::string endpoint = "endpoint tcp:127.0.0.1:1\n";
  const std::string old = "join-secret 00112233445566778899aabbccddeeff\n";
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      {"", "lacks the format"},
      {format + endpoint, "lacks the secret"},
      {format + endpoint + secret + secret, "line 4 is not the only secret"},
      {format + endpoint + "secret 0011\n", "line 3 is not a well-formed"},
      {format + endpoint + "secret " + std::string(64, 'g') + "\n",
       "line 3 is not a well-formed secret"},
      {format + "endpoint unix:/x\n" + secret, "line 2 is not a well-formed"},
      {format + endpoint + secret + "port 7\n",
       "line 4 is not an endpoint file's"},
      {format + endpoint + secret.substr(0, secret.size() - 1),
       "line 3 does not end"},
      {std::string(kMaxEndpointFileSize + 1, '#'), "is longer than"},
      // What a host of another version writes.
      {endpoint + old, "of format 1, written by an older version"},
      {"format 3\n" + endpoint + secret, "of format 3; this process reads"},
      {"format \x1b[2J\n", "of format that this process does not know"},
  };
  for (const auto& c : cases) {
    // Cuts the label to 80 characters, so that the case just over the size limit does not flood a
    // failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    EndpointFile read;
    std::string fault;
    EXPECT_FALSE(ParseEndpointFile(c.text, read, fault));
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    // These eight digits open both kSampleHex and the old join-secret, so a message that quotes
    // either from its start fails here.
    EXPECT_EQ(fault.find("00112233"), std::string::npos) << "no secret shown";
  }
}

TEST(SecretTest, SecretsMatchOnlyWhenEveryByteAndTheLengthDo) {
  const Secret secret = Sample().secret;
  Secret same = secret;
  EXPECT_TRUE(SameSecret(same.data(), same.size(), secret.data(), kSecretSize));
  // Tries the first and the last byte, to catch a comparison that skips an end. Flipping the top
  // bit turns 0x00 into 0x80 and 0xff into 0x7f.
  for (const std::size_t at : {std::size_t{0}, kSecretSize - 1}) {
    Secret other = secret;
    other[at] ^= 0x80;
    EXPECT_FALSE(
        SameSecret(other.data(), other.size(), secret.data(), kSecretSize))
        << at;
  }
  // The shorter secret equals the start of the longer one, so only the length can tell them apart.
  EXPECT_FALSE(
      SameSecret(same.data(), kSecretSize - 1, secret.data(), kSecretSize));
  EXPECT_FALSE(SameSecret(nullptr, 0, secret.data(), kSecretSize));
  // Here the lengths agree and no byte differs, yet the answer must still be false.
  EXPECT_FALSE(SameSecret(same.data(), 0, secret.data(), 0))
      << "nothing is no secret";
}

TEST(SecretTest, TheSystemsHmacGivesTheKnownAnswers) {
  // RFC 4231, test cases 1 and 2.
  const struct {
    // Key and data are strings so that their sizes come from size(), as HmacSha256 takes pointers
    // and lengths.
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    Mac mac{};
    std::string error;
    ASSERT_TRUE(HmacSha256(
        reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size(),
        reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(),
        mac, error))
        << error;
    // Spells the MAC in lower case, high half first, to match the expected text: 0xb0 becomes b,
    // then 0.
    std::string hex;
    for (const unsigned char byte : mac) {
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 15];
    }
    EXPECT_EQ(hex, c.mac);
  }
}

}  // namespace
}  // namespace ZKIPC::Net
