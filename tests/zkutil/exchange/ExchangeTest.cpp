// Hosting and joining an exchange inside one test process: the endpoint
// errors that Host and Join report, what a carried message and its answer
// look like, the limits and the statuses of the way between processes, and
// what the clerks make of those statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Parties.h"
#include "Process.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace QORV::Testing {
namespace {

using ZKIPC::Status;

// Both ends of these tests live in one process, so the sender that a local transport names to the
// host must have this very id.
std::uint32_t OwnPid() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::string BlobText(const ZKIPC::Reply& reply) {
  unsigned int size = 0;
  const void* blob = reply.BlobVal(&size, 0);
  return blob == nullptr ? "<none>"
                         : std::string(static_cast<const char*>(blob), size);
}

using Host = TestHost;
using Joined = TestJoined;

TEST(ExchangeTest, RefusesEndpointsThatItCannotServeAndNamesThem) {
  const TestEndpoint served("served");
#if defined(_WIN32)
  const char* otherPlatform = "unix:/tmp/x.sock";
  const std::string tooLong = "pipe:" + std::string(248, 'p');
#else
  const char* otherPlatform = "pipe:qorv";
  // The path is the slash and 107 letters, 108 bytes. A Linux socket address has 108 bytes for it
  // with the closing zero, so 107 would be the longest to fit.
  const std::string tooLong = "unix:/" + std::string(107, 'p');
#endif
  // `says` is a piece of the expected message, except for the other platform's endpoint: there it
  // is only a mark that the loop below looks for, since the wording depends on the build.
  const struct {
    std::string endpoint;
    const char* says;
  } cases[] = {
    {"", "no endpoint given"},
    {"qorv.sock", "\"qorv.sock\" names no scheme"},
    {"http://host/x", "\"http://host/x\" has an unknown scheme \"http\""},
    {otherPlatform, "endpoint of the other platform"},
    {tooLong, "is longer than"},
#if defined(_WIN32)
    {"pipe:", "the pipe name is empty"},
    {"pipe:a\\b", "no backslash"},
#else
    {"unix:", "the socket path is empty"},
    {"unix:/no/such/folder/x.sock", "cannot use /no/such/folder/x.sock.lock"},
#endif
    {"tcp:127.0.0.1:0@/no/such/folder/x", "cannot use /no/such/folder/x.lock"},
    // Nothing on the way is encrypted: loopback only, on both sides.
    {"tcp:0.0.0.0:0@x", "\"0.0.0.0\" is not a loopback address"},
    {"tcp:192.168.1.2:7000@x", "is not a loopback address"},
    {"tcp:[::]:7000@x", "is not a loopback address"},
    {"tcp:example.com:7000@x", "is not a loopback address"},
    {"tcp:127.0.0.1:7000", "no endpoint file given"},
    {"tcp:127.0.0.1@x", "no port given"},
    {"tcp:127.0.0.1:65536@x", "\"65536\" is not a port"},
    {"tcp:127.0.0.1:0@", "the endpoint file's path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // A new exchange for each case, so that no refusal can come from what an earlier endpoint left
    // behind.
    ZKIPC::Exchange exchange;
    std::string error;
    EXPECT_FALSE(exchange.Host(c.endpoint.c_str(), {}, &error));
    if (std::strcmp(c.says, "endpoint of the other platform") == 0) {
#if defined(_WIN32)
      EXPECT_NE(error.find("is a Linux endpoint; this build uses pipe:NAME"),
                std::string::npos)
          << error;
#else
      EXPECT_NE(error.find("is a Windows endpoint; this build uses unix:PATH"),
                std::string::npos)
          << error;
#endif
    } else {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // An empty string is found in every text, so the check would prove nothing for it. Comparing
    // 20 characters at most leaves open whether the over-long endpoint is quoted whole.
    if (!c.endpoint.empty()) {
      EXPECT_NE(error.find(c.endpoint.substr(0, 20)), std::string::npos)
          << "the message names the endpoint: " << error;
    }
    // The failed Host must not make Join accept the endpoint, and a caller that passes no string
    // for the error is served too.
    EXPECT_FALSE(exchange.Join(c.endpoint.c_str(), {}, nullptr));
  }
}

// The tests of a carried message run over this platform's local transport
// and over tcp:.
class CarryTest : public testing::TestWithParam<EndpointKind> {
 protected:
  // The clerks' destructors may throw; testing::Test's may not.
  ~CarryTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
};

// The order carries the test: a join before there is a host, the host, two attempts to host again,
// and at last a join that shows the first host unharmed by them.
TEST_P(CarryTest, JoiningNeedsAHostAndHostingNeedsAFreeEndpoint) {
  const TestEndpoint endpoint("free", GetParam());
  Joined early(endpoint.c_str());
  EXPECT_FALSE(early.joined);
  EXPECT_NE(early.error.find("no host serves it"), std::string::npos)
      << early.error;

  Host first(endpoint.c_str());
  ASSERT_TRUE(first.hosting) << first.error;
  Host second(endpoint.c_str());
  EXPECT_FALSE(second.hosting);
  EXPECT_NE(second.error.find("is served by another process"),
            std::string::npos)
      << second.error;
  // Here the exchange itself is taken, not only the endpoint, and the exact text shows which of
  // the two reasons was reported.
  EXPECT_FALSE(first.exchange.Host(endpoint.c_str(), {}, &first.error));
  EXPECT_EQ(first.error, "this exchange already hosts or joins an endpoint");

  Joined joined(endpoint.c_str());
  EXPECT_TRUE(joined.joined) << joined.error;
}

TEST_P(CarryTest, CarriesAMessageAndItsAnswerAndSaysWhoSentIt) {
  const TestEndpoint endpoint("carry", GetParam());
  Host host(endpoint.c_str());
  ASSERT_TRUE(host.hosting) << host.error;
  Joined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;

  ZKIPC::Reply reply;
  EXPECT_EQ(joined.Send(kPingName, "x", &reply), Status::Ok);
  const std::string pong = BlobText(reply);
  if (GetParam() == EndpointKind::Tcp) {
    EXPECT_EQ(pong.substr(0, pong.rfind(':')), "pong 0 127.0.0.1");
  } else {
    EXPECT_EQ(pong.substr(0, pong.rfind(' ')),
              "pong " + std::to_string(OwnPid()));
  }

  // A message without payload, and one whose answer has no blob: the
  // reply stays as the caller made it.
  ZKIPC::Reply untouched;
  EXPECT_EQ(joined.Send("TEST.NOBODY", "", &untouched), Status::Unanswered);
  EXPECT_EQ(BlobText(untouched), "<none>");

  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  // Messages sent one after the other share a connection, and the unanswered one counts as carried
  // like the answered one.
  EXPECT_EQ(stats.acceptedConnections, 1u);
  EXPECT_EQ(stats.openConnections, 1u);
  EXPECT_EQ(stats.carriedMessages, 2u);
  EXPECT_EQ(joined.exchange.Statistics().carriedMessages, 0u)
      << "a joined exchange hosts nothing";
}

// The host gains one party at a time, and the status follows: no master, a master without clients,
// then a clerk that does not answer, throws or answers. The joined side stays connected
// throughout, so each change must show without joining again.
TEST_P(CarryTest, CarriesTheStatusesOfTheHostsDelivery) {
  const TestEndpoint endpoint("statuses", GetParam());
  ZKIPC::Exchange host;
  ZKIPC::PostOffice receiver(static_cast<PostOfficeRole>(3), host);
  ASSERT_TRUE(host.Host(endpoint.c_str(), TestLimits()));
  Joined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(joined.Send(kPingName), Status::NoMaster);

  ZKIPC::PostOffice master(PostOfficeRole::Master, host);
  EXPECT_EQ(joined.Send(kPingName), Status::NoClient);
  {
    AnsweringClerk clerk(&master);
    EXPECT_EQ(joined.Send("TEST.NOBODY"), Status::Unanswered);
    EXPECT_EQ(joined.Send(kThrowName), Status::HandlerFailed);
    EXPECT_EQ(joined.Send(kPingName), Status::Ok) << "the host goes on";
  }
  // Of the five messages only the one whose handler threw counts; finding no master, no client or
  // no answer is not a handler's failure.
  EXPECT_EQ(host.Statistics().handlerFailures, 1u);
}

TEST_P(CarryTest, KeepsToTheSizeLimitsOfBothSides) {
  const TestEndpoint endpoint("limits", GetParam());
  ZKIPC::ExchangeLimits small = TestLimits();
  small.maxMessageBytes = 100;
  Host host(endpoint.c_str(), small);
  ASSERT_TRUE(host.hosting) << host.error;

  Joined wide(endpoint.c_str());
  ASSERT_TRUE(wide.joined) << wide.error;
  // The limit is inclusive and counts the payload alone: 100 bytes pass with the message's name on
  // top. This side's own limits are the usual ones, so the refusal of 101 stems from the host's.
  EXPECT_EQ(wide.Send(kPingName, std::string(100, 'x')), Status::Ok);
  EXPECT_EQ(wide.Send(kPingName, std::string(101, 'x')), Status::TooLarge)
      << "above the host's limit, refused before it leaves";

  ZKIPC::ExchangeLimits tiny = TestLimits();
  // Five bytes let the payload "x" out but not the pong back in, as "pong " and one digit already
  // make six. So the same limit is tried on the way out and on the way back.
  tiny.maxMessageBytes = 5;
  Joined narrow(endpoint.c_str(), tiny);
  ASSERT_TRUE(narrow.joined) << narrow.error;
  EXPECT_EQ(narrow.Send(kPingName, std::string(6, 'x')), Status::TooLarge);
  ZKIPC::Reply reply;
  EXPECT_EQ(narrow.Send(kPingName, "x", &reply), Status::TooLarge)
      << "the answer is above the sender's limit";
  EXPECT_EQ(BlobText(reply), "<none>");
  EXPECT_EQ(narrow.Send("TEST.NOBODY"), Status::Unanswered)
      << "the connection is still good";

  // Built by hand and sent through the office itself, to pair a size with a data pointer that was
  // never set.
  ZKIPC::BlockMsg nothing;
  nothing.size = 3;
  ZKIPC::Reply ignored;
  EXPECT_EQ(narrow.office.SendMsg(nothing, &ignored, nullptr), Status::Refused)
      << "a size without data";
  // None of the refusals above may have reached the host as a broken frame.
  EXPECT_EQ(host.exchange.Statistics().malformedFrames, 0u);
}

// Answers kPingName after a pause.
class SlowClerk : public ZKIPC::Client {
 public:
  ~SlowClerk() noexcept(false) override = default;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg&,
                           ZKIPC::Reply* reply) override {
    // Longer than both the sender's limit of 300 ms and the second that the test allows, so a
    // sender that sat out the delivery would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    reply->SetBlob("late", 4);
    return 1;
  }
};

TEST_P(CarryTest, ASenderWaitsForItsAnswerOnlyAsLongAsItsLimit) {
  const TestEndpoint endpoint("deadline", GetParam());
  ZKIPC::Exchange host;
  ZKIPC::PostOffice master(PostOfficeRole::Master, host);
  SlowClerk slow;
  master.AttachClient(&slow, 0);
  ASSERT_TRUE(host.Host(endpoint.c_str(), TestLimits()));

  ZKIPC::ExchangeLimits impatient = TestLimits();
  impatient.replyMilliseconds = 300;
  Joined joined(endpoint.c_str(), impatient);
  ASSERT_TRUE(joined.joined) << joined.error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(joined.Send(kPingName), Status::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The sender has given up, but the delivery may still be asleep in the clerk. The host leaves
  // first, then the clerk is detached; `slow` is declared after `master` and so is destroyed
  // before it.
  host.Leave();
  master.DetachClient(&slow);
}

// Answers every message with its own payload.
class EchoClerk : public ZKIPC::Client {
 public:
  ~EchoClerk() noexcept(false) override = default;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    // If the blob cannot be set, the message is reported as not handled instead of answered with
    // nothing.
    return reply->SetBlob(msg.data, static_cast<unsigned int>(msg.size)) ? 1
                                                                         : 0;
  }
};

// Frames small and large each way, the large ones past the sizes at which
// a frame goes in two buffers, a reader grows from the host's pages and a
// TCP host waits for the rest of a frame at once; with both sides
// spinning before they sleep, and without.
TEST_P(CarryTest, CarriesFramesOfEverySizeWholeWithAndWithoutASpin) {
  for (const std::uint32_t spin : {0u, 200u}) {
    SCOPED_TRACE(spin);
    // Each round has an endpoint name of its own, so the second does not depend on how soon the
    // first one's is free.
    const TestEndpoint endpoint(spin == 0 ? "sizes" : "spin", GetParam());
    ZKIPC::ExchangeLimits limits = TestLimits();
    limits.spinMicroseconds = spin;
    ZKIPC::Exchange host;
    ZKIPC::PostOffice master(PostOfficeRole::Master, host);
    EchoClerk echo;
    master.AttachClient(&echo, 0);
    ASSERT_TRUE(host.Host(endpoint.c_str(), limits));
    {
      Joined joined(endpoint.c_str(), limits);
      ASSERT_TRUE(joined.joined) << joined.error;
      // Small sizes follow large ones on the same exchange, so that bytes or lengths left over
      // from a bigger frame would show.
      for (const std::size_t size :
           {std::size_t{40}, std::size_t{70000}, (std::size_t{3} << 20) + 7,
            std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
          // The pattern runs 0, 131, 11 (262 - 251) and repeats only every 251 bytes. As that is
          // no power of two, a piece lost, doubled or moved by a round buffer size changes the
          // bytes.
          payload[i] = static_cast<char>(i * 131 % 251);
        }
        ZKIPC::Reply reply;
        ASSERT_EQ(joined.Send("TEST.ECHO", payload, &reply), Status::Ok);
        unsigned int length = 0;
        const void* blob = reply.BlobVal(&length, 0);
        // Must end the test on a mismatch: the comparison below reads `size` bytes from the blob.
        ASSERT_EQ(length, size);
        EXPECT_EQ(std::memcmp(blob, payload.data(), size), 0);
      }
    }
    host.Leave();
    master.DetachClient(&echo);
  }
}

TEST_P(CarryTest, AfterLeaveAJoinedExchangeCarriesNothing) {
  const TestEndpoint endpoint("leave", GetParam());
  Host host(endpoint.c_str());
  ASSERT_TRUE(host.hosting) << host.error;
  Joined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  joined.exchange.Leave();
  // The host still serves at this point; it is the sender's own Leave that ends the way.
  EXPECT_EQ(joined.Send(kPingName), Status::HostGone);

  host.exchange.Leave();
  Joined late(endpoint.c_str());
  EXPECT_FALSE(late.joined) << "no host after Leave";
}

// A post office that answers every message with one status.
class StatusPostOffice : public ZKIPC::PostOffice {
 public:
  explicit StatusPostOffice(Status answer)
      : PostOffice(PostOfficeRole::Sender), answer_(answer) {}
  Status SendMsg(const ZKIPC::BlockMsg&, ZKIPC::Reply* reply,
                 const ConnectionContext*) override {
    // The reply is filled in even though the status is a failure, so a clerk that looked at the
    // reply and not at the status would hand out the 7 and the "info".
    QORV::SetSymSrcRegReply(reply, 7, "info", 4);
    return answer_;
  }

 private:
  Status answer_;
};

TEST(ExchangeTest, ClerksTakeEveryStatusOfTheWayAsAFailedExchange) {
  for (const Status status :
       {Status::HostGone, Status::TimedOut, Status::Refused, Status::TooLarge,
        Status::HandlerFailed}) {
    SCOPED_TRACE(static_cast<int>(status));
    StatusPostOffice office(status);
    const SendingClerk clerk(&office);
    void* info = nullptr;
    // Starts at 9 so that the 0 expected below can only come from the clerk clearing it.
    unsigned int infoSize = 9;
    char a[] = "a";
    char b[] = "b";
    const QORVSymSrcRegData record{1, 2, a, b, 3};
    EXPECT_EQ(clerk.SendSymSrcRegMsg(record, &info, infoSize), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(infoSize, 0u);
  }
}

// Runs every CarryTest once for each transport; the plain ExchangeTest cases run once.
INSTANTIATE_TEST_SUITE_P(Transports, CarryTest,
                         testing::Values(EndpointKind::Local,
                                         EndpointKind::Tcp),
                         EndpointKindName());

}  // namespace
}  // namespace QORV::Testing
