// Clerks on the stand-in exchange in the shapes that once deadlocked it or
// reached the wrong clerk, all at once on several threads and many times
// over, under a watchdog:
//   - cross: handlers on two exchanges that send to each other's exchange,
//     from two threads;
//   - hand-off: a handler attaches a clerk, then starts one thread that
//     sends to it and another that destroys it while that delivery runs,
//     and waits for both;
//   - replace: a handler destroys a clerk while another thread delivers to
//     it and makes a new one at the same address, which must not receive
//     the messages sent before it attached.
// A clerk attaches in its base constructor, before its derived part exists,
// so each shape makes clerks only while no other thread sends to their
// office, and the clerks here detach in their own destructor, before their
// derived part goes.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/AnsweringClient.h"
#include "support/Clerks.h"
#include "support/Watchdog.h"

namespace QORV::Testing {
namespace {

constexpr int kRounds = 200;

// A message's name and the round it belongs to.
struct Letter {
  const char* name;
  int round;
};

ZKIPC::Status Send(ZKIPC::PostOffice& office, const char* name, int round) {
  Letter letter{name, round};
  ZKIPC::BlockMsg msg;
  msg.SetName(name);
  msg.data = &letter;
  msg.size = sizeof letter;
  ZKIPC::Reply reply;
  return office.SendMsg(msg, &reply, nullptr);
}

const Letter& LetterOf(const ZKIPC::BlockMsg& msg) {
  return *static_cast<const Letter*>(msg.data);
}

bool Named(const ZKIPC::BlockMsg& msg, const char* name) {
  return std::string(msg.name) == name;
}

using Handler = BlockHandler;

// A receiving clerk that answers as its handler says. It detaches in its
// own destructor, before its derived part goes.
class StressClerk : public Answering<TestClerk> {
 public:
  StressClerk(ZKIPC::PostOffice* office, Handler handler)
      : Answering<TestClerk>(std::move(handler), office,
                             static_cast<unsigned char>(0), nullptr) {}
  ~StressClerk() noexcept(false) override { Office()->DetachClient(this); }
  StressClerk(const StressClerk&) = delete;
  StressClerk& operator=(const StressClerk&) = delete;
};

// The handlers of two exchanges forward each message to the other.
struct CrossShape {
  ZKIPC::Exchange a, b;
  ZKIPC::PostOffice masterA{PostOfficeRole::Master, a};
  ZKIPC::PostOffice masterB{PostOfficeRole::Master, b};
  ZKIPC::PostOffice senderA{PostOfficeRole::Sender, a};
  ZKIPC::PostOffice senderB{PostOfficeRole::Sender, b};
  StressClerk onA{&masterA, Forwarder(senderB)};
  StressClerk onB{&masterB, Forwarder(senderA)};
  std::atomic<int> failures{0};

  static Handler Forwarder(ZKIPC::PostOffice& other) {
    return [&other](const ZKIPC::BlockMsg& msg) {
      if (Named(msg, "forwarded")) return 1;
      return Send(other, "forwarded", LetterOf(msg).round) == ZKIPC::Status::Ok
                 ? 1
                 : 0;
    };
  }

  void Run(ZKIPC::PostOffice& sender) {
    for (int round = 0; round < kRounds; ++round) {
      if (Send(sender, "outer", round) != ZKIPC::Status::Ok) ++failures;
    }
  }
};

// One round of a shape that delivers to a clerk while it is destroyed.
struct Round {
  int number = 0;
  Signal entered, destroying;
};

// An exchange whose clerks, offered a ping, hold its delivery until the
// round says that they are being destroyed.
struct PingedExchange {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master{PostOfficeRole::Master, exchange};
  ZKIPC::PostOffice sender{PostOfficeRole::Sender, exchange};
  Round* current = nullptr;  // set by the handler that runs the round
  std::atomic<int> pinged{0};
  std::atomic<int> failures{0};

  Handler HoldsPings() {
    return [this](const ZKIPC::BlockMsg& msg) {
      if (!Named(msg, "ping")) return 0;
      ++pinged;
      Round& round = *current;
      round.entered.Raise();
      round.destroying.WaitFor();
      return 1;
    };
  }

  // A thread that pings the master's clerks in `round`.
  std::thread Pinger(const Round& round) {
    return std::thread([this, &round] {
      if (Send(sender, "ping", round.number) != ZKIPC::Status::Ok) ++failures;
    });
  }

  // Sends `name` once a round, expecting `outcome`.
  void Run(const char* name, ZKIPC::Status outcome) {
    for (int round = 0; round < kRounds; ++round) {
      if (Send(sender, name, round) != outcome) ++failures;
    }
  }
};

// A handler hands the destruction of a clerk, in the middle of a delivery
// to it, to another thread.
struct HandOffShape : PingedExchange {
  StressClerk handsOff{&master, [this](const ZKIPC::BlockMsg& msg) {
                         return Named(msg, "hand-off") ? HandOff(msg) : 0;
                       }};

  int HandOff(const ZKIPC::BlockMsg& msg) {
    Round round;
    round.number = LetterOf(msg).round;
    current = &round;
    auto* victim = new StressClerk(&master, HoldsPings());
    std::thread pinger = Pinger(round);
    std::thread destroyer([&] {
      if (!round.entered.WaitFor()) ++failures;
      round.destroying.Raise();
      delete victim;  // waits for the ping's delivery
    });
    destroyer.join();
    pinger.join();
    current = nullptr;
    return 1;
  }
};

// A handler replaces a clerk, while another thread delivers to it, by a new
// one at the same address.
struct ReplaceShape : PingedExchange {
  std::atomic<int> misdelivered{0};
  StressClerk replacer{&master, [this](const ZKIPC::BlockMsg& msg) {
                         return Named(msg, "replace") ? Replace(msg) : 0;
                       }};
  alignas(StressClerk) unsigned char slot[sizeof(StressClerk)];
  StressClerk* occupant = Occupant(-1);

  ~ReplaceShape() { occupant->~StressClerk(); }

  // A clerk in the slot, made during round `born`.
  StressClerk* Occupant(int born) {
    return new (slot) StressClerk(
        &master,
        [this, born, holdsPings = HoldsPings()](const ZKIPC::BlockMsg& msg) {
          if (LetterOf(msg).round == born) ++misdelivered;
          return holdsPings(msg);
        });
  }

  int Replace(const ZKIPC::BlockMsg& msg) {
    Round round;
    round.number = LetterOf(msg).round;
    current = &round;
    std::thread pinger = Pinger(round);
    if (!round.entered.WaitFor()) ++failures;
    round.destroying.Raise();
    occupant->~StressClerk();  // waits for the ping's delivery
    occupant = Occupant(round.number);
    pinger.join();
    current = nullptr;
    return 0;  // on to the next clerk: the new one must be passed over
  }
};

TEST(DeliveryStressTest, AllShapesAtOnce) {
  FinishWithin(kDeadlockLimit, "the delivery shapes", [] {
    CrossShape cross;
    HandOffShape handOff;
    ReplaceShape replace;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { cross.Run(cross.senderA); });
    threads.emplace_back([&] { cross.Run(cross.senderB); });
    threads.emplace_back([&] { handOff.Run("hand-off", ZKIPC::Status::Ok); });
    threads.emplace_back(
        [&] { replace.Run("replace", ZKIPC::Status::Unanswered); });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(cross.failures, 0);
    EXPECT_EQ(handOff.failures, 0);
    EXPECT_EQ(handOff.pinged, kRounds);
    EXPECT_EQ(handOff.master.ClientCount(), 1);
    EXPECT_EQ(replace.failures, 0);
    EXPECT_EQ(replace.pinged, kRounds);
    EXPECT_EQ(replace.misdelivered, 0)
        << "a clerk received a message sent before it attached";
    EXPECT_EQ(replace.master.ClientCount(), 2);
  });
}

}  // namespace
}  // namespace QORV::Testing
