// Clerks used from several threads at once. Under ThreadSanitizer (the tsan
// preset) any unguarded state in the clerks, the allocator or the stand-in
// post office is a report; in the other builds these tests check that the
// traffic still comes through whole.
//
// Every clerk that the post office can deliver to exists before the
// threads start and outlives them: a clerk attaches in its own
// constructor, before the class derived from it exists, so a delivery to a
// clerk under construction is the application's race, not the library's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Clerks.h"

namespace QORV::Testing {
namespace {

constexpr int kThreads = 8;

// Runs `body(thread)` on kThreads threads at once and waits for them.
template <typename Body>
void OnThreads(int count, Body body) {
  std::atomic<int> waiting{count};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so that the calls overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

std::string Name(const char* what, int thread, int round) {
  return std::string(what) + " " + std::to_string(thread) + "." +
         std::to_string(round);
}

TEST(ThreadsTest, OneClerkMarshalsAndUnmarshalsOnEightThreads) {
  ResetAllocations();
  ZKIPC::PostOffice office(PostOfficeRole::Master);
  TestClerk clerk(&office, 0, nullptr);
  std::atomic<int> mismatches{0};

  OnThreads(kThreads, [&](int t) {
    for (int round = 0; round < 2000; ++round) {
      const std::string text1 = Name("source", t, round);
      const std::string text2 = Name("table", t, round);
      const QORVSymSrcRegData sent = MakeRegRecord(
          static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(round),
          text1.c_str(), text2.c_str(), 7);
      ZKIPC::BlockMsg reg;
      QORVSymSrcRegData read{};
      if (!clerk.MarshallSymSrcRegMsg(sent, reg) ||
          !clerk.UnmarshallSymSrcRegMsg(reg, read) ||
          read.value1 != sent.value1 || read.value2 != sent.value2 ||
          read.value3 != sent.value3 || text1 != read.text1 ||
          text2 != read.text2) {
        ++mismatches;
      }
      clerk.DestroyBlockMsgContents(reg.data);

      QORVAddData data;
      data.sourceId = SourceId(static_cast<unsigned char>(t + 1));
      data.extra0 = static_cast<unsigned char>(round);
      data.length = static_cast<std::uint32_t>(text1.size());
      data.data = text1.data();
      ZKIPC::BlockMsg add;
      QORVAddData back;
      if (!clerk.MarshallAddDataMsg(data, add) ||
          !clerk.UnmarshallAddDataMsg(add, back) ||
          back.sourceId.ssId != t + 1 || back.extra0 != data.extra0 ||
          back.length != data.length ||
          std::memcmp(back.data, text1.data(), text1.size()) != 0) {
        ++mismatches;
      }
      clerk.DestroyBlockMsgContents(add.data);
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(BlocksOutstanding(), 0);
}

// The answering side: answers each registration with an SS_ID made from
// value1 and text1 as the information.
class MasterClerk : public AnsweringClerk {
 public:
  using AnsweringClerk::AnsweringClerk;
  ~MasterClerk() noexcept(false) override = default;

  static unsigned char IdFor(std::uint32_t value) {
    return static_cast<unsigned char>(value % 255 + 1);
  }

  // Handlers run at once on the sending threads.
  std::atomic<int> answered{0};

 protected:
  bool Answer(const ZKIPC::BlockMsg&, const QORVSymSrcRegData& record,
              ZKIPC::Reply& reply) override {
    ++answered;
    return SetReply(reply, IdFor(record.value1), record.text1,
                    std::strlen(record.text1));
  }
};

TEST(ThreadsTest, SendingClerksRegisterThroughTheExchangeAtOnce) {
  ResetAllocations();
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice masterOffice(PostOfficeRole::Master, exchange);
  ZKIPC::PostOffice senderA(PostOfficeRole::Sender, exchange);
  ZKIPC::PostOffice senderB(PostOfficeRole::Sender, exchange);
  // An office that receives but is not the master: clerks join and leave
  // it while the registrations run, and no message is delivered there.
  ZKIPC::PostOffice bystander(static_cast<PostOfficeRole>(3), exchange);
  MasterClerk master(&masterOffice);
  const TestClerk shared(&senderA, 0, nullptr);  // used by every sender
  constexpr int kSenders = 6;
  constexpr int kRounds = 500;
  std::atomic<int> wrong{0};

  OnThreads(kThreads, [&](int t) {
    if (t >= kSenders) {
      for (int round = 0; round < kRounds; ++round) {
        const TestClerk passerby(&bystander, 0, nullptr);
        const TestClerk copy(passerby);  // never attached, never detached
        if (!passerby.Joined() || !copy.Joined()) ++wrong;
      }
      return;
    }
    const TestClerk own(t % 2 == 0 ? &senderA : &senderB, 0, nullptr);
    for (int round = 0; round < kRounds; ++round) {
      const TestClerk& clerk = round % 2 == 0 ? own : shared;
      const std::string text1 = Name("source", t, round);
      const QORVSymSrcRegData record =
          MakeRegRecord(static_cast<std::uint32_t>(t * 1000 + round), 0,
                        text1.c_str(), "table", 0);
      void* info = nullptr;
      unsigned int infoSize = 0;
      const short id = clerk.SendSymSrcRegMsg(record, &info, infoSize);
      if (id != MasterClerk::IdFor(record.value1) || infoSize != text1.size() ||
          info == nullptr ||
          std::memcmp(info, text1.data(), text1.size()) != 0) {
        ++wrong;
      }
      clerk.DestroySymSrcInfo(&info);
    }
  });

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(master.answered, kSenders * kRounds);
  EXPECT_EQ(bystander.ClientCount(), 0);
  EXPECT_EQ(masterOffice.ClientCount(), 1);
  EXPECT_EQ(BlocksOutstanding(), 0);
}

}  // namespace
}  // namespace QORV::Testing
