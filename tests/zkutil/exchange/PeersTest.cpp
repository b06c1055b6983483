// A host's peers and what watches them: a joined exchange is one peer
// whatever its connections, and leaves by its goodbye, its process's end
// or the end of its grace; an observer that throws or blocks holds up no
// message; Join waits for a host that is not there yet; a monitor sees
// every carried message and the peers come and go, and one that does not
// read costs the host only its drops. Peers are real processes where the
// cause of their end is what is tested.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Parties.h"
#include "Process.h"
#include "QORVMail/SourceClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ZKIPC::PeerInfo;
using ZKIPC::PeerLeaveCause;
using ZKIPC::Status;

constexpr char kPeer[] = "qorvmail_exchange_peer";

// What an observer heard: "joined PID" and "left PID CAUSE", in order.
class RecordingObserver : public ZKIPC::PeerObserver {
 public:
  void OnPeerJoined(const PeerInfo& peer) override {
    Add("joined " + std::to_string(peer.processId), peer);
  }
  void OnPeerLeft(const PeerInfo& peer, PeerLeaveCause cause) override {
    Add("left " + std::to_string(peer.processId) + " " +
            ZKIPC::PeerLeaveCauseName(cause),
        peer);
  }

  // Waits until `count` events came, for at most `timeout`; all of them.
  std::vector<std::string> WaitFor(std::size_t count,
                                   seconds timeout = seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    came_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }
  // When the last event came.
  Clock::time_point lastAt() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastAt_;
  }
  std::vector<PeerInfo> peers() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peers_;
  }

 private:
  void Add(const std::string& event, const PeerInfo& peer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    peers_.push_back(peer);
    lastAt_ = Clock::now();
    came_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<std::string> events_;
  std::vector<PeerInfo> peers_;
  Clock::time_point lastAt_;
};

ZKIPC::ExchangeLimits WithGrace(std::uint32_t grace) {
  ZKIPC::ExchangeLimits limits = PatientLimits();
  limits.peerGraceMilliseconds = grace;
  return limits;
}

// A host whose peers an observer watches from the start.
struct ObservedHost {
  ObservedHost(const TestEndpoint& endpoint,
               const ZKIPC::ExchangeLimits& limits,
               ZKIPC::PeerObserver* observer = nullptr)
      : master(PostOfficeRole::Master, exchange), clerk(&master) {
    exchange.ObservePeers(observer != nullptr ? observer : &recorded);
    hosting = exchange.Host(endpoint.c_str(), limits, &error);
  }
  ~ObservedHost() { exchange.Leave(); }
  ObservedHost(const ObservedHost&) = delete;
  ObservedHost& operator=(const ObservedHost&) = delete;

  RecordingObserver recorded;
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master;
  AnsweringClerk clerk;
  bool hosting = false;
  std::string error;
};

// An observed host with a monitor attached to it.
struct MonitoredHost : ObservedHost {
  explicit MonitoredHost(const TestEndpoint& endpoint)
      : ObservedHost(endpoint, WithGrace(600000)) {
    attached =
        hosting && monitor.Attach(endpoint.c_str(), PatientLimits(), &error);
  }
  ZKIPC::Monitor monitor;  // detached before the host leaves
  bool attached = false;
};

std::string Pid(std::uint32_t pid) { return std::to_string(pid); }

class PeersTest : public testing::TestWithParam<EndpointKind> {
 protected:
  ~PeersTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
};

TEST_P(PeersTest, AJoinedExchangeIsOnePeerWhateverItsConnections) {
  const TestEndpoint endpoint("onepeer", GetParam());
  // A grace far beyond the test: only the goodbye can end the peer.
  ObservedHost host(endpoint, WithGrace(600000));
  ASSERT_TRUE(host.hosting) << host.error;
  const auto self = static_cast<std::uint32_t>(
      GetParam() == EndpointKind::Tcp ? 0 : Process::OwnId());
  {
    TestJoined joined(endpoint.c_str());
    ASSERT_TRUE(joined.joined) << joined.error;
    // Eight threads at once need several pooled connections.
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&joined] {
        for (int i = 0; i < 50; ++i) EXPECT_FALSE(joined.Ping().empty());
      });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_GT(host.exchange.Statistics().acceptedConnections, 1u);
    const std::vector<PeerInfo> peers = host.exchange.Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].processId, self);
    EXPECT_EQ(peers[0].carriedMessages, 400u);
    EXPECT_GE(peers[0].connections, 1u);
    EXPECT_EQ(peers[0].address[0] != '\0', GetParam() == EndpointKind::Tcp)
        << peers[0].address;
    EXPECT_NE(peers[0].sinceMilliseconds, 0u);
    EXPECT_EQ(host.recorded.WaitFor(1),
              std::vector<std::string>{"joined " + Pid(self)});
  }
  EXPECT_EQ(host.recorded.WaitFor(2),
            (std::vector<std::string>{"joined " + Pid(self),
                                      "left " + Pid(self) + " Goodbye"}));
  const std::vector<PeerInfo> seen = host.recorded.peers();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::memcmp(seen[0].identity, seen[1].identity, 16), 0);
  EXPECT_EQ(seen[1].carriedMessages, 400u);
  EXPECT_TRUE(host.exchange.Peers().empty());
  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_EQ(stats.peers, 0u);
  EXPECT_EQ(stats.joinedPeers, 1u);
  EXPECT_EQ(stats.leftPeers, 1u);
}

TEST_P(PeersTest, APeerKilledLeavesWithinItsGraceAndASecond) {
  const TestEndpoint endpoint("killed", GetParam());
  constexpr std::uint32_t kGrace = 1000;
  ObservedHost host(endpoint, WithGrace(kGrace));
  ASSERT_TRUE(host.hosting) << host.error;
  auto peer = Process::Start(kPeer, {"hold", endpoint.text()});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->WaitForLine("joined", seconds(60)));
  // Where the system names the process, the host knows it.
  const bool named = GetParam() == EndpointKind::Local;
  const std::string pid = named ? Pid(peer->pid()) : "0";
  ASSERT_EQ(host.recorded.WaitFor(1),
            std::vector<std::string>{"joined " + pid});

  const auto killed = Clock::now();
  peer->Kill();
  const std::vector<std::string> events = host.recorded.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "left " + pid + (named ? " ProcessGone" : " Silence"));
  const auto took = host.recorded.lastAt() - killed;
  EXPECT_LT(took, std::chrono::milliseconds(kGrace) + seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  if (!named) {
    EXPECT_GE(took, std::chrono::milliseconds(kGrace)) << "not before";
  }
}

TEST_P(PeersTest, APeerThatRegainsItsConnectionWithinItsGraceHasNotLeft) {
  const TestEndpoint endpoint("regain", GetParam());
  ObservedHost host(endpoint, WithGrace(5000));
  ASSERT_TRUE(host.hosting) << host.error;
  std::string line;
  const auto peer = Process::Start(kPeer, {"regain", endpoint.text(), "500"});
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->ReadLine(line, seconds(60)));
  int status = -1;
  ASSERT_TRUE(peer->Wait(seconds(60), status));
  EXPECT_EQ(status, 0) << line;
  const std::string pid =
      GetParam() == EndpointKind::Local ? Pid(peer->pid()) : "0";
  EXPECT_EQ(
      host.recorded.WaitFor(2),
      (std::vector<std::string>{"joined " + pid, "left " + pid + " Goodbye"}));
  EXPECT_EQ(host.recorded.peers().back().carriedMessages, 2u);
  EXPECT_EQ(host.exchange.Statistics().acceptedConnections, 2u);
}

TEST_P(PeersTest, AProcessThatClaimsAnotherOnesIdentityIsAPeerOfItsOwn) {
  if (GetParam() != EndpointKind::Local) {
    GTEST_SKIP() << "tcp: names no process: there the identity is the peer";
  }
  const TestEndpoint endpoint("claim", GetParam());
  ObservedHost host(endpoint, WithGrace(600000));
  ASSERT_TRUE(host.hosting) << host.error;
  // Raw peers all introduce themselves with the same identity.
  const auto killed = Process::Start(kPeer, {"idle", endpoint.text(), "1"});
  ASSERT_NE(killed, nullptr);
  ASSERT_TRUE(killed->WaitForLine("idle 1", seconds(60)));
  const auto stays = Process::Start(kPeer, {"idle", endpoint.text(), "1"});
  ASSERT_NE(stays, nullptr);
  ASSERT_TRUE(stays->WaitForLine("idle 1", seconds(60)));
  ASSERT_EQ(host.recorded.WaitFor(2),
            (std::vector<std::string>{"joined " + Pid(killed->pid()),
                                      "joined " + Pid(stays->pid())}));
  // The one that stays keeps the other neither joined nor alive.
  killed->Kill();
  EXPECT_EQ(host.recorded.WaitFor(3, seconds(5)).back(),
            "left " + Pid(killed->pid()) + " ProcessGone");
  EXPECT_EQ(host.exchange.Peers().size(), 1u);
}

// Blocks at the first join until released, then throws at every event.
class StubbornObserver : public ZKIPC::PeerObserver {
 public:
  void OnPeerJoined(const PeerInfo&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!blocked_) {
      blocked_ = true;
      released_.wait_for(lock, seconds(60), [this] { return release_; });
    }
    throw std::runtime_error("an observer that fails");
  }
  void OnPeerLeft(const PeerInfo&, PeerLeaveCause) override {
    throw std::runtime_error("an observer that fails");
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool blocked_ = false;
  bool release_ = false;
};

TEST_P(PeersTest, AnObserverThatBlocksOrThrowsHoldsUpNoMessage) {
  const TestEndpoint endpoint("stubborn", GetParam());
  StubbornObserver observer;
  ObservedHost host(endpoint, WithGrace(600000), &observer);
  ASSERT_TRUE(host.hosting) << host.error;
  {
    TestJoined first(endpoint.c_str());
    TestJoined second(endpoint.c_str());
    ASSERT_TRUE(first.joined && second.joined);
    // The observer is stuck in the first join: the messages go on.
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(first.Ping().empty());
      EXPECT_FALSE(second.Ping().empty());
    }
    EXPECT_EQ(host.exchange.Peers().size(), 2u);
    observer.Release();
  }
  const auto deadline = Clock::now() + seconds(20);
  while (host.exchange.Statistics().observerFailures < 4 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_EQ(stats.observerFailures, 4u) << "two joins and two leaves";
  EXPECT_EQ(stats.leftPeers, 2u);
  EXPECT_EQ(stats.droppedPeerEvents, 0u);
}

TEST_P(PeersTest, JoinWaitsForAHostThatComesLaterOrFailsAtOnce) {
  const TestEndpoint endpoint("later", GetParam());
  ZKIPC::ExchangeLimits waiting = PatientLimits();
  waiting.joinWaitMilliseconds = 30000;
  std::string error;
  auto joining = std::async(std::launch::async, [&] {
    ZKIPC::Exchange exchange;
    const bool joined = exchange.Join(endpoint.c_str(), waiting, &error);
    return std::make_pair(joined, Clock::now());
  });
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(joining.wait_for(seconds(0)), std::future_status::timeout)
      << "joined before any host served: " << error;
  ObservedHost host(endpoint, PatientLimits());
  ASSERT_TRUE(host.hosting) << host.error;
  const auto serving = Clock::now();
  ASSERT_EQ(joining.wait_for(seconds(20)), std::future_status::ready);
  const auto [joined, at] = joining.get();
  EXPECT_TRUE(joined) << error;
  EXPECT_LT(at - serving, seconds(1));

  // Without waiting, or once its wait is over, it fails as it always did.
  const TestEndpoint nobody("nobody", GetParam());
  for (const std::uint32_t wait : {0u, 300u}) {
    ZKIPC::ExchangeLimits limits = PatientLimits();
    limits.joinWaitMilliseconds = wait;
    ZKIPC::Exchange exchange;
    const auto start = Clock::now();
    EXPECT_FALSE(exchange.Join(nobody.c_str(), limits, &error));
    EXPECT_NE(error.find("no host serves it"), std::string::npos) << error;
    const auto took = Clock::now() - start;
    EXPECT_GE(took,
              std::chrono::milliseconds(wait) - std::chrono::milliseconds(30));
    EXPECT_LT(took, std::chrono::milliseconds(wait) + seconds(2));
  }
}

// Labels the peers as it first hears of them (A, B...) and records
// "joined A", "left A" and, told that it missed events, "missed: " and
// the peers that the host lists then. The next join after HoldNext waits
// in the call until Release.
class LaggingObserver : public ZKIPC::PeerObserver {
 public:
  std::atomic<const ZKIPC::Exchange*> exchange{nullptr};

  void OnPeerJoined(const PeerInfo& peer) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, seconds(60), [this] { return !held_; });
    }
    AddLocked("joined " + LabelLocked(peer));
  }
  void OnPeerLeft(const PeerInfo& peer, PeerLeaveCause) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    AddLocked("left " + LabelLocked(peer));
  }
  void OnPeerEventsMissed() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string event = "missed:";
    for (const PeerInfo& peer : exchange.load()->Peers()) {
      event += " " + LabelLocked(peer);
    }
    AddLocked(event);
  }

  void HoldNext() {
    const std::lock_guard<std::mutex> lock(mutex_);
    holdNext_ = true;
  }
  // Whether the observer waits in a join, within ten seconds.
  bool Holding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [this] { return held_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` events came, for at most ten seconds; all of them.
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, seconds(10),
                      [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::string LabelLocked(const PeerInfo& peer) {
    const std::string identity(reinterpret_cast<const char*>(peer.identity),
                               sizeof peer.identity);
    const auto known = labels_.emplace(
        identity, std::string(1, static_cast<char>('A' + labels_.size())));
    return known.first->second;
  }
  void AddLocked(const std::string& event) {
    events_.push_back(event);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false;
  bool held_ = false;
  std::map<std::string, std::string> labels_;
  std::vector<std::string> events_;
};

TEST_P(PeersTest,
       AnObserverThatFallsBehindHearsEachPeerOnceOrThatItMissedSome) {
  const TestEndpoint endpoint("behind", GetParam());
  LaggingObserver observer;
  ZKIPC::ExchangeLimits limits = WithGrace(600000);
  limits.maxObserverBacklog = 4;
  ObservedHost host(endpoint, limits, &observer);
  ASSERT_TRUE(host.hosting) << host.error;
  observer.exchange = &host.exchange;
  const auto comeAndGo = [&](std::uint64_t count) {
    const std::uint64_t left = host.exchange.Statistics().leftPeers;
    for (std::uint64_t i = 0; i < count; ++i) {
      TestJoined passing(endpoint.c_str());
      ASSERT_TRUE(passing.joined) << passing.error;
      EXPECT_FALSE(passing.Ping().empty());
    }
    const auto deadline = Clock::now() + seconds(10);
    while (host.exchange.Statistics().leftPeers < left + count &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // While the observer is held up, peers that came and went wait for it
  // one each, with their join and leave.
  observer.HoldNext();
  TestJoined first(endpoint.c_str());
  ASSERT_TRUE(first.joined) << first.error;
  ASSERT_TRUE(observer.Holding());
  comeAndGo(3);
  observer.Release();
  std::vector<std::string> expected = {"joined A", "joined B", "left B",
                                       "joined C", "left C",   "joined D",
                                       "left D"};
  EXPECT_EQ(observer.WaitFor(expected.size()), expected);
  EXPECT_EQ(host.exchange.Statistics().droppedPeerEvents, 0u);

  // More than its backlog: what waited is dropped, and it reads the peers
  // again, then hears what came after.
  observer.HoldNext();
  TestJoined second(endpoint.c_str());
  ASSERT_TRUE(second.joined) << second.error;
  ASSERT_TRUE(observer.Holding());
  comeAndGo(5);
  observer.Release();
  expected.insert(expected.end(), {"joined E", "missed: A E"});
  EXPECT_EQ(observer.WaitFor(expected.size()), expected);
  EXPECT_EQ(host.exchange.Statistics().droppedPeerEvents, 10u)
      << "five joins and five leaves";
  comeAndGo(1);
  expected.insert(expected.end(), {"joined F", "left F"});
  EXPECT_EQ(observer.WaitFor(expected.size()), expected);
}

// Reads what a process prints on a thread of its own, so that the process
// never waits for its output but while the reading is paused.
class OutputReader {
 public:
  explicit OutputReader(Process& process)
      : reading_([this, &process] {
          std::string line;
          while (!stop_) {
            if (paused_) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (process.ReadLine(line, std::chrono::milliseconds(20))) {
              lastLine_ = Clock::now().time_since_epoch().count();
            }
          }
        }) {}
  ~OutputReader() {
    stop_ = true;
    reading_.join();
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  void Pause(bool paused) { paused_ = paused; }
  // Waits until nothing came for `quiet`, for at most `timeout`.
  bool WaitForQuiet(seconds quiet, seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const Clock::time_point last{Clock::duration(lastLine_.load())};
      if (Clock::now() - last >= quiet) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<Clock::rep> lastLine_{Clock::now().time_since_epoch().count()};
  std::thread reading_;
};

// The symbol table under a burst of sources that go all at once without
// a goodbye, more than may wait for its observer: a process of its own,
// over this platform's local transport, which names the peers' process.
TEST(PeerBurstTest, ATableHoldsNoSsIdOfTheSourcesOfABurstOnceTheyLeft) {
  const TestEndpoint endpoint("burst");
  // A grace beyond the test: the sources leave together, as their process
  // ends. One process holds all the names of the burst, another all those
  // of the probe.
  auto table = Process::Start("qorvmail-symtab",
                              {"--quarantine", "1", "--grace", "600000",
                               "--max-names", "255", endpoint.text()});
  ASSERT_NE(table, nullptr);
  std::string line;
  ASSERT_TRUE(table->ReadLine(line, seconds(60)));
  ASSERT_EQ(line.rfind("[symtab] serving", 0), 0u) << line;
  // The table prints a line for each event.
  OutputReader output(*table);
  // Far past the 4,096 peers that may wait for the table's observer;
  // each name has a score of holders.
  constexpr int kSources = 6000;
  auto burst = Process::Start(
      kPeer, {"burst", endpoint.text(), std::to_string(kSources), "255"});
  ASSERT_NE(burst, nullptr);
  int status = -1;
  ASSERT_TRUE(burst->Wait(seconds(240), status));
  ASSERT_EQ(status, 0) << "every source registered";
  // Their leaves come while the table's output is not read for a while:
  // its observer falls behind, as on a terminal that does not take its
  // lines. Then the rest, and the quarantine after them.
  output.Pause(true);
  std::this_thread::sleep_for(seconds(1));
  output.Pause(false);
  ASSERT_TRUE(output.WaitForQuiet(seconds(3), seconds(240)));

  // Every SS_ID is free again: a new source gets one for each name.
  TestJoined probe(endpoint.c_str());
  ASSERT_TRUE(probe.joined) << probe.error;
  QORV::SourceClerk clerk(&probe.office);
  int held = 0;
  for (int n = 0; n < 255; ++n) {
    std::string name = "probe-" + std::to_string(n);
    char nothing[] = "";
    const QORVSymSrcRegData record{1, 2, name.data(), nothing, 3};
    if (clerk.Register(record).SsId() == 0) ++held;
  }
  std::printf("%d of 255 SS_IDs held by sources gone in a burst of %d\n", held,
              kSources);
  EXPECT_EQ(held, 0);
}

// A peer's identity, for the records' text.
std::string IdentityHex(const unsigned char* identity) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < 16; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", identity[i]);
    text += digits;
  }
  return text;
}

// Every record of a monitor, as text; the frames into `frames`.
std::vector<std::string> ReadRecords(ZKIPC::Monitor& monitor, std::size_t count,
                                     std::vector<unsigned char>* frames) {
  std::vector<std::string> seen;
  ZKIPC::MonitorRecord record;
  while (seen.size() < count && monitor.Next(record)) {
    if (frames != nullptr) {
      frames->insert(frames->end(), record.frame,
                     record.frame + record.frameLength);
    }
    std::string text;
    switch (record.kind) {
      case ZKIPC::MonitorRecord::Kind::PeerJoined:
        text = "joined";
        break;
      case ZKIPC::MonitorRecord::Kind::PeerLeft:
        text = std::string("left ") + ZKIPC::PeerLeaveCauseName(record.cause);
        break;
      case ZKIPC::MonitorRecord::Kind::PeerPresent:
        text = "present " + IdentityHex(record.peer);
        break;
      case ZKIPC::MonitorRecord::Kind::PeersListed:
        text = "listed";
        break;
      case ZKIPC::MonitorRecord::Kind::Message:
        text = std::string(record.name) + " " +
               std::to_string(record.blockLength) + " " +
               ZKIPC::StatusName(record.status) + " " +
               (record.hasBlob
                    ? std::string(reinterpret_cast<const char*>(record.blob),
                                  record.blobLength)
                    : "-");
        break;
    }
    text += " " + std::to_string(record.processId);
    if (record.dropped != 0) text += " after " + std::to_string(record.dropped);
    seen.push_back(text);
  }
  return seen;
}

TEST_P(PeersTest, AMonitorSeesEachMessageAndEachPeerAndItsCaptureReadsBack) {
  const TestEndpoint endpoint("monitor", GetParam());
  MonitoredHost host(endpoint);
  ASSERT_TRUE(host.attached) << host.error;
  ZKIPC::Monitor& monitor = host.monitor;
  std::string error;
  const std::string pid = GetParam() == EndpointKind::Local
                              ? std::to_string(Process::OwnId())
                              : "0";
  std::string pong;
  {
    TestJoined joined(endpoint.c_str());
    ASSERT_TRUE(joined.joined) << joined.error;
    pong = joined.Ping();
    EXPECT_EQ(joined.Send("NOBODY.ANSWERS", std::string(300, 'b')),
              Status::Unanswered);
    EXPECT_EQ(host.exchange.Statistics().monitors, 1u);
    EXPECT_TRUE(host.exchange.Peers().size() == 1) << "a monitor is no peer";
  }
  std::vector<unsigned char> frames;
  const std::vector<std::string> expected = {
      "listed 0", "joined " + pid, "TEST.PING 1 Ok " + pong + " " + pid,
      "NOBODY.ANSWERS 300 Unanswered - " + pid, "left Goodbye " + pid};
  EXPECT_EQ(ReadRecords(monitor, 5, &frames), expected);

  // What it kept reads back as it came, byte for byte.
  const std::string path = endpoint.directory() + "/capture";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frames.data()),
              static_cast<std::streamsize>(frames.size()));
  }
  ZKIPC::Monitor again;
  ASSERT_TRUE(again.OpenCapture(path.c_str(), &error)) << error;
  std::vector<unsigned char> reread;
  EXPECT_EQ(ReadRecords(again, 100, &reread), expected);
  EXPECT_EQ(reread, frames);
  ZKIPC::MonitorRecord record;
  EXPECT_FALSE(again.Next(record, &error));
  EXPECT_EQ(error, "") << "a clean end";

  // One record at a time, as a capture of another format holds each: the
  // frames decode to the same records, and bytes that are not exactly one
  // record are refused.
  ZKIPC::Monitor decoder;
  ZKIPC::Monitor source;
  ASSERT_TRUE(source.OpenCapture(path.c_str(), &error)) << error;
  ZKIPC::MonitorRecord read;
  std::size_t decoded = 0;
  while (source.Next(read)) {
    ZKIPC::MonitorRecord same;
    ASSERT_TRUE(decoder.Decode(read.frame, read.frameLength, same, &error))
        << error;
    EXPECT_EQ(same.kind, read.kind);
    EXPECT_EQ(std::string(same.name), std::string(read.name));
    EXPECT_EQ(same.blockLength, read.blockLength);
    EXPECT_EQ(std::memcmp(same.peer, read.peer, sizeof read.peer), 0);
    ++decoded;
  }
  EXPECT_EQ(decoded, expected.size());
  constexpr std::size_t kFirst = 27;  // the first record: an event's frame
  ASSERT_GT(frames.size(), kFirst);
  EXPECT_FALSE(decoder.Decode(frames.data(), kFirst - 1, read, &error));
  EXPECT_EQ(error, "a record cut short");
  EXPECT_FALSE(decoder.Decode(frames.data(), frames.size(), read, &error));
  EXPECT_EQ(error, "more than one record");
  const unsigned char hello[] = {0x01, 0x00};
  EXPECT_FALSE(decoder.Decode(hello, sizeof hello, read, &error));
  EXPECT_FALSE(decoder.Decode(frames.data(), 0, read, &error));

  // A capture cut inside a frame says so.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(frames.data()),
              static_cast<std::streamsize>(frames.size() - 1));
  }
  ZKIPC::Monitor cut;
  ASSERT_TRUE(cut.OpenCapture(path.c_str(), &error));
  EXPECT_EQ(ReadRecords(cut, 100, nullptr).size(), 4u);
  EXPECT_FALSE(cut.Next(record, &error));
  EXPECT_NE(error.find("ends inside a frame"), std::string::npos) << error;
}

TEST_P(PeersTest, AMonitorAttachedLateHearsFirstOfThePeersPresent) {
  const TestEndpoint endpoint("late", GetParam());
  ObservedHost host(endpoint, PatientLimits());
  ASSERT_TRUE(host.hosting) << host.error;
  TestJoined first(endpoint.c_str());
  TestJoined second(endpoint.c_str());
  ASSERT_TRUE(first.joined && second.joined);
  first.Ping();
  second.Ping();
  const std::vector<ZKIPC::PeerInfo> peers = host.exchange.Peers();
  ASSERT_EQ(peers.size(), 2u);
  const std::string pid = GetParam() == EndpointKind::Local
                              ? std::to_string(Process::OwnId())
                              : "0";
  std::string error;
  ZKIPC::Monitor monitor;
  ASSERT_TRUE(monitor.Attach(endpoint.c_str(), PatientLimits(), &error))
      << error;
  first.exchange.Leave();
  const std::vector<std::string> expected = {
      "present " + IdentityHex(peers[0].identity) + " " + pid,
      "present " + IdentityHex(peers[1].identity) + " " + pid, "listed 0",
      "left Goodbye " + pid};
  EXPECT_EQ(ReadRecords(monitor, 4, nullptr), expected);
  monitor.Detach();
}

TEST_P(PeersTest, AMonitorThatDoesNotReadCostsTheHostOnlyItsDrops) {
  const TestEndpoint endpoint("stalled", GetParam());
  MonitoredHost host(endpoint);
  ASSERT_TRUE(host.attached) << host.error;
  ZKIPC::Monitor& monitor = host.monitor;
  std::string error;
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  // Far more than the monitor's queue and its socket hold.
  const std::string payload(64 * 1024, 'p');
  constexpr int kMessages = 400;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(joined.Send("NOBODY.ANSWERS", payload), Status::Unanswered);
  }
  const std::uint64_t drops = host.exchange.Statistics().monitorDrops;
  EXPECT_GT(drops, 0u);
  // Once it reads again, it learns how many it missed.
  ASSERT_EQ(joined.Send("NOBODY.ANSWERS", "last"), Status::Unanswered);
  std::uint64_t told = 0;
  int messages = 0;
  ZKIPC::MonitorRecord record;
  while (messages < kMessages + 1 - static_cast<int>(drops) &&
         monitor.Next(record, &error)) {
    told += record.dropped;
    if (record.kind == ZKIPC::MonitorRecord::Kind::Message) ++messages;
  }
  EXPECT_EQ(record.blockLength, 4u) << "the last came last";
  EXPECT_EQ(told, drops);
}

TEST_P(PeersTest, MonitorsThatDoNotReadHoldNoMoreThanTheirLimit) {
  const TestEndpoint endpoint("deaf", GetParam());
  ZKIPC::ExchangeLimits limits = WithGrace(600000);
  limits.maxMonitorBytes = 8u << 20;
  ObservedHost host(endpoint, limits);
  ASSERT_TRUE(host.hosting) << host.error;
  std::vector<std::unique_ptr<ZKIPC::Monitor>> monitors;
  for (int i = 0; i < 20; ++i) {
    monitors.push_back(std::make_unique<ZKIPC::Monitor>());
    ASSERT_TRUE(
        monitors.back()->Attach(endpoint.c_str(), PatientLimits(), &host.error))
        << host.error;
  }
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  const std::string payload(std::size_t{1} << 20, 'm');
  std::uint64_t most = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(joined.Send("NOBODY.ANSWERS", payload), Status::Unanswered);
    most = std::max(most, host.exchange.Statistics().monitorBytes);
  }
  // Each monitor's own 8 MiB would have held 160 MiB.
  EXPECT_LE(most, std::uint64_t{8} << 20);
  EXPECT_GT(host.exchange.Statistics().monitorDrops, 0u);
  // What they held goes back with them.
  monitors.clear();
  const auto end = Clock::now() + seconds(10);
  while (host.exchange.Statistics().monitorBytes != 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host.exchange.Statistics().monitorBytes, 0u);
}

TEST_P(PeersTest, PastItsHandlesAProcessIsWatchedByItsStartTime) {
  if (GetParam() == EndpointKind::Tcp) {
    GTEST_SKIP() << "tcp: names no process to watch";
  }
  const TestEndpoint endpoint("unheld", GetParam());
  constexpr std::uint32_t kGrace = 5000;
  ZKIPC::ExchangeLimits limits = WithGrace(kGrace);
  limits.maxProcessWatches = 1;
  ObservedHost host(endpoint, limits);
  ASSERT_TRUE(host.hosting) << host.error;
  std::vector<std::unique_ptr<Process>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Process::Start(kPeer, {"hold", endpoint.text()}));
    ASSERT_TRUE(peers.back()->WaitForLine("joined", seconds(60)));
  }
  ASSERT_EQ(host.recorded.WaitFor(3).size(), 3u);
  // Where the system gives no handle (valgrind), every process is watched
  // by its start time already, and none for want of room.
  EXPECT_EQ(host.exchange.Statistics().unheldProcessWatches,
            ProcessHandlesAvailable() ? 2u : 0u);
  // Each is still found gone with its process, long before its grace.
  const auto killed = Clock::now();
  for (auto& peer : peers) peer->Kill();
  const std::vector<std::string> events = host.recorded.WaitFor(6);
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_NE(events[i].find(" ProcessGone"), std::string::npos) << events[i];
  }
  EXPECT_LT(host.recorded.lastAt() - killed, std::chrono::milliseconds(kGrace));
}

INSTANTIATE_TEST_SUITE_P(Transports, PeersTest,
                         testing::Values(EndpointKind::Local,
                                         EndpointKind::Tcp),
                         EndpointKindName());

}  // namespace
}  // namespace QORV::Testing
