// What tcp: adds to an exchange: the endpoint file and the endpoint the
// host reports, the ways to join it, and the proofs of the secret: a peer
// that cannot prove it holds the secret is refused and counted, and so is
// one that replays a recorded connection; a host that cannot prove it is
// sent nothing; and a joining process finds a host that came back on
// another port.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "Parties.h"
#include "Process.h"
#include "ZKUtil/ZKIPC.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace QORV::Testing {
namespace {

using std::chrono::seconds;
using ZKIPC::Status;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Writes `text` as an endpoint file of this user alone, or one that
// everyone may read.
void WriteFile(const std::string& path, const std::string& text,
               bool everyoneReads = false) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  EXPECT_TRUE(SetFileAccess(path, everyoneReads)) << path;
}

// `text` with the hex digits of `key`'s line changed in their last digit.
std::string WithChangedSecret(std::string text, const std::string& key) {
  const std::size_t line = text.find("\n" + key + " ");
  const std::size_t end = text.find('\n', line + 1);
  if (line == std::string::npos || end == std::string::npos) return "";
  text[end - 1] = text[end - 1] == '0' ? '1' : '0';
  return text;
}

std::string FileOf(const std::string& joinEndpoint) {
  return joinEndpoint.substr(joinEndpoint.find('@') + 1);
}

class TcpTest : public testing::Test {
 protected:
  ~TcpTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
  void SetUp() override { ASSERT_TRUE(host.hosting) << host.error; }

  const TestEndpoint endpoint{"tcp", EndpointKind::Tcp};
  TestHost host{endpoint.c_str()};
};

TEST_F(TcpTest, TheHostReportsThePortItTookAndWritesItsFileForItsUserAlone) {
  const std::string served = host.exchange.Endpoint();
  std::smatch port;
  ASSERT_TRUE(std::regex_match(
      served, port, std::regex("tcp:127\\.0\\.0\\.1:([1-9][0-9]*)@(.*)")))
      << served;
  EXPECT_EQ(port[2].str(), endpoint.path());

  const std::string file = FileText(endpoint.path());
  EXPECT_TRUE(std::regex_search(
      file, std::regex("\nformat 2\nendpoint tcp:127\\.0\\.0\\.1:" +
                       port[1].str() + "\nsecret [0-9a-f]{64}\n$")))
      << "the endpoint without the file, and a secret of 256 bits";
  EXPECT_EQ(file.find(served), std::string::npos);
#if !defined(_WIN32)
  struct stat mode {};
  ASSERT_EQ(::stat(endpoint.path().c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
#endif

  // Another host of the same file is refused while this one serves; the
  // secret is new at every start.
  TestHost second(endpoint.c_str());
  EXPECT_FALSE(second.hosting);
  EXPECT_NE(second.error.find("is served by another process"),
            std::string::npos)
      << second.error;
  host.exchange.Leave();
  EXPECT_FALSE(Exists(endpoint.path())) << "Leave removes the file";
  EXPECT_FALSE(Exists(endpoint.path() + ".lock"));
  TestHost third(endpoint.c_str());
  ASSERT_TRUE(third.hosting) << third.error;
  EXPECT_NE(FileText(endpoint.path()).substr(file.find("secret ")),
            file.substr(file.find("secret ")));
}

TEST_F(TcpTest, JoinsByTheFileByTheServedEndpointAndByPortZero) {
  const std::string served = host.exchange.Endpoint();
  for (const std::string& text :
       {"tcp:@" + endpoint.path(), served, endpoint.text()}) {
    SCOPED_TRACE(text);
    TestJoined joined(text.c_str());
    ASSERT_TRUE(joined.joined) << joined.error;
    EXPECT_EQ(joined.Send(kPingName), Status::Ok);
    EXPECT_EQ(joined.exchange.Endpoint(), text);
  }
  // A port that the file does not name is no host's.
  const std::string wrongPort = "tcp:127.0.0.1:1@" + endpoint.path();
  TestJoined stale(wrongPort.c_str());
  EXPECT_FALSE(stale.joined);
  EXPECT_NE(stale.error.find("no host serves it"), std::string::npos)
      << stale.error;
}

TEST_F(TcpTest, APeerThatCannotProveTheSecretIsRefusedAndCounted) {
  // By hand: an empty proof, one a bit off, a hello whose proof is a bit
  // off, and a whole connection that was admitted and carried a message,
  // replayed byte for byte on a new one (as a relay that recorded it
  // would): its proof was for another nonce of the host's.
  for (const char* fault :
       {"introduce", "wrong-secret", "hello-proof", "replay"}) {
    SCOPED_TRACE(fault);
    auto peer = Process::Start("qorvmail_exchange_peer",
                               {"raw", endpoint.text(), fault});
    ASSERT_NE(peer, nullptr);
    int status = -1;
    ASSERT_TRUE(peer->Wait(std::chrono::milliseconds(60000), status));
    EXPECT_EQ(status, 0) << "the host closed the connection";
  }
  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_EQ(stats.refusedSecrets, 4u);
  EXPECT_EQ(stats.acceptedConnections, 1u) << "the recorded one, once";
  EXPECT_EQ(stats.carriedMessages, 1u) << "its message, once";
}

TEST_F(TcpTest, AHostThatCannotProveTheSecretIsSentNothing) {
  // A file that names this host but a secret it does not hold: as a
  // process that took the port of a host that went away would look. The
  // host proves itself before the joining side's proof and message, so
  // the joining side sends it neither; this host, whose secret differs,
  // refuses the joining side's hello at once.
  const std::string impostor = endpoint.OtherFile("impostor");
  WriteFile(FileOf(impostor),
            WithChangedSecret(FileText(endpoint.path()), "secret"));
  TestJoined joined(impostor.c_str());
  EXPECT_FALSE(joined.joined);
  EXPECT_NE(joined.error.find("the host refused this process's proof"),
            std::string::npos)
      << joined.error;
  EXPECT_EQ(host.exchange.Statistics().refusedSecrets, 1u);
  EXPECT_EQ(host.exchange.Statistics().carriedMessages, 0u);
  EXPECT_EQ(host.exchange.Statistics().acceptedConnections, 0u);
}

TEST_F(TcpTest, RefusesFilesThatDoNotNameALoopbackHostOrAreNotPrivate) {
  const std::string file = FileText(endpoint.path());
  const std::string secret = file.substr(file.find("secret "));
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"none", "", "cannot read"},
      {"remote", "format 2\nendpoint tcp:10.1.2.3:7000\n" + secret,
       "names no endpoint to join"},
      {"nosecret", "format 2\nendpoint tcp:127.0.0.1:7000\n",
       "lacks the secret"},
      {"garbled", "format 2\nendpoint tcp:127.0.0.1:7000\nsecret xyz\n",
       "is not a well-formed secret"},
      {"older",
       "endpoint tcp:127.0.0.1:7000\njoin-secret " + std::string(32, 'a') +
           "\nhost-secret " + std::string(32, 'b') + "\n",
       "format 1, written by an older version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = endpoint.OtherFile(c.name);
    if (!c.text.empty()) WriteFile(FileOf(other), c.text);
    TestJoined joined(other.c_str());
    EXPECT_FALSE(joined.joined);
    EXPECT_NE(joined.error.find(c.says), std::string::npos) << joined.error;
    EXPECT_EQ(joined.error.find(secret.substr(7, 32)), std::string::npos)
        << "no secret in a message";
  }
  // A copy that others may read is not used: its secret may be known.
  const std::string open = endpoint.OtherFile("open");
  WriteFile(FileOf(open), file, true);
  TestJoined joined(open.c_str());
  EXPECT_FALSE(joined.joined);
  EXPECT_NE(joined.error.find("other users may read or change it"),
            std::string::npos)
      << joined.error;
}

TEST_F(TcpTest, AJoinedProcessFindsAHostThatCameBackOnAnotherPort) {
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  const std::string before = host.exchange.Endpoint();
  host.exchange.Leave();
  EXPECT_EQ(joined.Send(kPingName), Status::HostGone);

  // Keep the old port taken, so that the new host takes another.
  const std::string port = before.substr(0, before.find('@'));
  const std::string blocked =
      port + "@" + FileOf(endpoint.OtherFile("blocker"));
  TestHost blocker(blocked.c_str());
  ASSERT_TRUE(blocker.hosting) << blocker.error;
  TestHost again(endpoint.c_str());
  ASSERT_TRUE(again.hosting) << again.error;
  EXPECT_NE(again.exchange.Endpoint(), before);
  EXPECT_EQ(joined.Send(kPingName), Status::Ok)
      << "the file is read again, with the new port and secret";
}

}  // namespace
}  // namespace QORV::Testing
