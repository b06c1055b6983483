// Deliveries of the stand-in exchange that run handlers while other threads
// send, attach and detach: no handler may deadlock the exchange, a detach
// waits for the deliveries of other threads only, and a message reaches
// only the attachments that existed when it was sent. A fault here shows as
// a deadlock, so every test runs under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ZKUtil/ZKIPC.h"
#include "support/AnsweringClient.h"
#include "support/Watchdog.h"

namespace ZKIPC {
// Statuses by name in the tests' messages.
void PrintTo(Status status, std::ostream* out) {
  static const char* const kNames[] = {"Ok", "NoMaster", "NoClient",
                                       "Unanswered"};
  const auto index = static_cast<std::size_t>(status);
  *out << (index < 4 ? kNames[index] : "Status?");
}
}  // namespace ZKIPC

namespace {

using QORV::Testing::FinishWithin;
using QORV::Testing::kDeadlockLimit;
using QORV::Testing::Signal;
using Handler = QORV::Testing::BlockHandler;

// A client that answers as its handler says.
using AnsweringClient = QORV::Testing::Answering<ZKIPC::Client>;

// A client shaped like a receiving clerk: attached from construction to
// destruction.
class Attached : public AnsweringClient {
 public:
  Attached(ZKIPC::PostOffice& office, Handler handler)
      : AnsweringClient(std::move(handler)), office_(office) {
    office_.AttachClient(this, 0);
  }
  ~Attached() noexcept(false) override { office_.DetachClient(this); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  ZKIPC::PostOffice& office_;
};

// A delivery that another thread waits to see running, then lets go on
// while it acts (detaches, destroys an office); the handler then takes
// long enough for an act that does not wait for it to return first.
struct HeldDelivery {
  Signal entered, released;
  std::atomic<bool> finished{false};

  Handler Hold() {
    return [this](const ZKIPC::BlockMsg&) {
      entered.Raise();
      released.WaitFor();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return 1;
    };
  }
};

// Sends a message named `name` on `office`.
ZKIPC::Status Send(ZKIPC::PostOffice& office, const char* name = "outer") {
  ZKIPC::BlockMsg msg;
  msg.SetName(name);
  ZKIPC::Reply reply;
  return office.SendMsg(msg, &reply, nullptr);
}

bool Named(const ZKIPC::BlockMsg& msg, const char* name) {
  return std::string(msg.name) == name;
}

TEST(DeliveryTest, HandlersOnTwoExchangesSendToEachOtherAtOnce) {
  FinishWithin(kDeadlockLimit, "two handlers sending across exchanges", [] {
    ZKIPC::Exchange a, b;
    ZKIPC::PostOffice masterA(PostOfficeRole::Master, a);
    ZKIPC::PostOffice masterB(PostOfficeRole::Master, b);
    Signal inA, inB;
    // Each handler answers what the other forwards, and forwards its own
    // message once both handlers are running.
    const auto forwarder = [](Signal& mine, Signal& theirs,
                              ZKIPC::PostOffice& other) {
      return [&mine, &theirs, &other](const ZKIPC::BlockMsg& msg) {
        if (Named(msg, "forwarded")) return 1;
        mine.Raise();
        theirs.WaitFor();
        return Send(other, "forwarded") == ZKIPC::Status::Ok ? 1 : 0;
      };
    };
    const Attached onA(masterA, forwarder(inA, inB, masterB));
    const Attached onB(masterB, forwarder(inB, inA, masterA));
    ZKIPC::Status fromA = ZKIPC::Status::NoMaster;
    ZKIPC::Status fromB = ZKIPC::Status::NoMaster;
    std::thread sendA([&] { fromA = Send(masterA); });
    std::thread sendB([&] { fromB = Send(masterB); });
    sendA.join();
    sendB.join();
    EXPECT_EQ(fromA, ZKIPC::Status::Ok);
    EXPECT_EQ(fromB, ZKIPC::Status::Ok);
  });
}

TEST(DeliveryTest, AHandlerMayWaitForAThreadThatSendsOnItsExchange) {
  FinishWithin(kDeadlockLimit, "a handler joining a sending thread", [] {
    ZKIPC::PostOffice master(PostOfficeRole::Master);
    const Attached starter(master, [&](const ZKIPC::BlockMsg& msg) {
      if (Named(msg, "inner")) return 0;
      ZKIPC::Status inner = ZKIPC::Status::NoMaster;
      std::thread helper([&] { inner = Send(master, "inner"); });
      helper.join();
      return inner == ZKIPC::Status::Ok ? 1 : 0;
    });
    const Attached answers(master, [](const ZKIPC::BlockMsg&) { return 1; });
    EXPECT_EQ(Send(master), ZKIPC::Status::Ok);
  });
}

TEST(DeliveryTest, AHandlerMayWaitForAThreadThatDestroysAnAttachedClient) {
  FinishWithin(kDeadlockLimit, "a handler joining a detaching thread", [] {
    ZKIPC::PostOffice master(PostOfficeRole::Master);
    std::unique_ptr<Attached> victim;
    int victimCalls = 0;
    const Attached handsOff(master, [&](const ZKIPC::BlockMsg&) {
      std::thread destroyer([&] { victim.reset(); });
      destroyer.join();
      return 0;
    });
    victim = std::make_unique<Attached>(master, [&](const ZKIPC::BlockMsg&) {
      ++victimCalls;
      return 1;
    });
    EXPECT_EQ(Send(master), ZKIPC::Status::Unanswered)
        << "the destroyed client is not offered the message";
    EXPECT_EQ(victimCalls, 0);
    EXPECT_EQ(master.ClientCount(), 1);
  });
}

TEST(DeliveryTest, AClientAttachedDuringADeliveryIsNotOfferedItsMessage) {
  FinishWithin(kDeadlockLimit, "a delivery that replaces a client", [] {
    ZKIPC::PostOffice master(PostOfficeRole::Master);
    // The replacement takes the very address of the client it replaces.
    alignas(Attached) unsigned char slot[sizeof(Attached)];
    int oldCalls = 0, newCalls = 0, lateCalls = 0;
    std::unique_ptr<Attached> late;
    Attached* occupant = nullptr;
    bool replaced = false;
    const Attached replacer(master, [&](const ZKIPC::BlockMsg&) {
      if (replaced) return 0;
      replaced = true;
      occupant->~Attached();
      occupant = new (slot) Attached(master, [&](const ZKIPC::BlockMsg&) {
        ++newCalls;
        return 1;
      });
      late = std::make_unique<Attached>(master, [&](const ZKIPC::BlockMsg&) {
        ++lateCalls;
        return 1;
      });
      return 0;
    });
    occupant = new (slot) Attached(master, [&](const ZKIPC::BlockMsg&) {
      ++oldCalls;
      return 1;
    });

    EXPECT_EQ(Send(master), ZKIPC::Status::Unanswered);
    EXPECT_EQ(oldCalls, 0);
    EXPECT_EQ(newCalls, 0) << "offered a message sent before it attached";
    EXPECT_EQ(lateCalls, 0);

    EXPECT_EQ(Send(master), ZKIPC::Status::Ok);
    EXPECT_EQ(newCalls, 1);
    occupant->~Attached();
  });
}

TEST(DeliveryTest, DetachWaitsForADeliveryOnAnotherThread) {
  FinishWithin(kDeadlockLimit, "a detach during a delivery", [] {
    ZKIPC::PostOffice master(PostOfficeRole::Master);
    HeldDelivery held;
    std::atomic<bool> detached{false};
    std::atomic<int> lateDeliveries{0};
    const Handler hold = held.Hold();
    auto slow =
        std::make_unique<Attached>(master, [&](const ZKIPC::BlockMsg& msg) {
          if (detached) ++lateDeliveries;
          return hold(msg);
        });
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop) Send(master);
    });
    EXPECT_TRUE(held.entered.WaitFor());
    held.released.Raise();
    master.DetachClient(slow.get());
    detached = true;
    EXPECT_TRUE(held.finished) << "DetachClient returned while the handler ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    sender.join();
    EXPECT_EQ(lateDeliveries, 0) << "a delivery started after the detach";
    EXPECT_EQ(master.ClientCount(), 0);
  });
}

TEST(DeliveryTest, DestroyingAnOfficeWaitsForADeliveryOnAnotherThread) {
  FinishWithin(kDeadlockLimit, "an office closing during a delivery", [] {
    ZKIPC::Exchange exchange;
    ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
    auto master =
        std::make_unique<ZKIPC::PostOffice>(PostOfficeRole::Master, exchange);
    HeldDelivery held;
    AnsweringClient slow(
        held.Hold());  // attached by hand: it outlives the office
    master->AttachClient(&slow, 0);
    ZKIPC::Status status = ZKIPC::Status::NoMaster;
    std::thread sending([&] { status = Send(sender); });
    EXPECT_TRUE(held.entered.WaitFor());
    held.released.Raise();
    master.reset();
    EXPECT_TRUE(held.finished)
        << "the office went while its client's handler ran";
    sending.join();
    EXPECT_EQ(status, ZKIPC::Status::Ok);
    EXPECT_EQ(Send(sender), ZKIPC::Status::NoMaster);
  });
}

TEST(DeliveryTest, AClientMayDetachOrDestroyItselfInItsOwnHandler) {
  FinishWithin(kDeadlockLimit, "a client leaving from its own handler", [] {
    ZKIPC::PostOffice master(PostOfficeRole::Master);
    // Leaves in a delivery nested inside another delivery to itself.
    std::unique_ptr<Attached> nested;
    int nestedCalls = 0;
    nested =
        std::make_unique<Attached>(master, [&](const ZKIPC::BlockMsg& msg) {
          ++nestedCalls;
          if (!Named(msg, "inner")) {
            return Send(master, "inner") == ZKIPC::Status::Ok ? 1 : 0;
          }
          master.DetachClient(nested.get());
          return 0;
        });
    // Destroys itself when it is offered the inner message.
    Attached* selfDestroying =
        new Attached(master, [&](const ZKIPC::BlockMsg& msg) {
          if (Named(msg, "inner")) delete selfDestroying;
          return 0;
        });
    const Attached answers(master, [](const ZKIPC::BlockMsg& msg) {
      return Named(msg, "inner") ? 1 : 0;
    });

    EXPECT_EQ(Send(master), ZKIPC::Status::Ok);
    EXPECT_EQ(nestedCalls, 2);
    EXPECT_EQ(master.ClientCount(), 1);
    EXPECT_EQ(Send(master), ZKIPC::Status::Unanswered);
    EXPECT_EQ(nestedCalls, 2);
  });
}

TEST(DeliveryTest, ADetachDeeperInTheSameThreadsDeliveryReturnsAtOnce) {
  FinishWithin(kDeadlockLimit, "a detach inside a nested delivery", [] {
    ZKIPC::Exchange a, b;
    ZKIPC::PostOffice masterA(PostOfficeRole::Master, a);
    ZKIPC::PostOffice masterB(PostOfficeRole::Master, b);
    std::unique_ptr<Attached> onA;
    // The handler on A sends on B, whose handler, on the same thread,
    // destroys the client on A.
    onA = std::make_unique<Attached>(masterA, [&](const ZKIPC::BlockMsg&) {
      return Send(masterB) == ZKIPC::Status::Ok ? 1 : 0;
    });
    const Attached onB(masterB, [&](const ZKIPC::BlockMsg&) {
      onA.reset();
      return 1;
    });
    EXPECT_EQ(Send(masterA), ZKIPC::Status::Ok);
    EXPECT_EQ(masterA.ClientCount(), 0);
  });
}

TEST(DeliveryTest, AnExceptionFromAHandlerEndsItsDelivery) {
  FinishWithin(kDeadlockLimit, "a handler that throws", [] {
    ZKIPC::PostOffice master(PostOfficeRole::Master);
    {
      const Attached throws(master, [](const ZKIPC::BlockMsg&) -> int {
        throw std::runtime_error("handler");
      });
      EXPECT_THROW(Send(master), std::runtime_error);
      // The destructor's detach must not wait for the delivery that ended.
    }
    EXPECT_EQ(master.ClientCount(), 0);
  });
}

}  // namespace
