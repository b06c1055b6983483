// Every allocation of the stand-in's post offices and registry calls failed
// in turn. The program replaces the global operator new, and on Linux the
// calls of the stand-in's shared library and of the C++ runtime resolve to
// that replacement too, so every allocation site is reached. A failure must
// leave no block behind, and must not escape where the interface promises
// a result instead.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ZKUtil/Registry.h"
#include "ZKUtil/ZKIPC.h"

namespace {

std::atomic<long> g_asked{0};   // allocations asked for, failed ones included
std::atomic<long> g_failAt{0};  // the allocation number that fails; 0: none
std::atomic<long> g_live{0};    // blocks handed out and not yet released

void* Allocate(std::size_t size) noexcept {
  const long number = ++g_asked;
  if (number == g_failAt.load()) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) ++g_live;
  return block;
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  --g_live;
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Release(block);
}

namespace {

// What an operation may do when one of its allocations fails.
enum class OnFailure {
  kThrowsLeavingNothing,  // std::bad_alloc escapes; every block is given back
  kAnswers,               // it reports the failure through its result
};

// One operation under test: `setup` and `check` run with every allocation
// granted, `run` with one of them failed.
struct Case {
  const char* name;
  OnFailure onFailure;
  std::function<void()> setup;
  std::function<void()> run;
  std::function<void()> check;
};

// Runs the case once for each allocation of `run`, that allocation failed;
// returns how many allocations `run` makes.
long SweepFailures(const Case& c) {
  for (long nth = 1;; ++nth) {
    SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(nth) +
                 " failed");
    c.setup();
    const long live = g_live;
    g_failAt = g_asked + nth;
    bool threw = false;
    try {
      c.run();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool reached = g_asked >= g_failAt;
    g_failAt = 0;
    if (c.onFailure == OnFailure::kAnswers) {
      EXPECT_FALSE(threw) << "std::bad_alloc escaped";
    } else {
      EXPECT_EQ(g_live, live) << "blocks left behind";
    }
    c.check();
    if (!reached) return nth - 1;
  }
}

TEST(AllocationSweepTest, AFailedAllocationInAnOfficeLeavesNothingBehind) {
  ZKIPC::Exchange exchange;
  // The exchange's list of offices keeps its room once it has grown.
  { const ZKIPC::PostOffice first(PostOfficeRole::Sender, exchange); }
  // A client that answers, attached for one send.
  class Answers : public ZKIPC::Client {
   protected:
    int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg&,
                             ZKIPC::Reply*) override {
      return 1;
    }
  } client;
  // The office's whole life; what fails throws std::bad_alloc.
  const auto life = [&client](ZKIPC::PostOffice& office) {
    office.AttachClient(&client, 0);
    ZKIPC::BlockMsg msg;
    ZKIPC::Reply reply;
    try {
      EXPECT_EQ(office.SendMsg(msg, &reply, nullptr), ZKIPC::Status::Ok);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(office.ClientCount(), 1);
    }
    office.DetachClient(&client);  // returns: no delivery is left running
    EXPECT_EQ(office.ClientCount(), 0);
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"an office on an exchange of its own", OnFailure::kThrowsLeavingNothing,
       nothing,
       [&] {
         ZKIPC::PostOffice office(PostOfficeRole::Master);
         life(office);
       },
       nothing},
      {"an office on a shared exchange", OnFailure::kThrowsLeavingNothing,
       nothing,
       [&] {
         ZKIPC::PostOffice office(PostOfficeRole::Master, exchange);
         life(office);
       },
       nothing},
      {"an exchange", OnFailure::kThrowsLeavingNothing, nothing,
       [] { const ZKIPC::Exchange own; }, nothing},
  };
  for (const Case& c : cases) EXPECT_GT(SweepFailures(c), 0) << c.name;
}

TEST(AllocationSweepTest, RegistryCallsAnswerFailureInsteadOfThrowing) {
  Registry::RootKey software(Registry::LocalMachineHive(), "SOFTWARE");
  Registry::Subkey base(&software, "ZKUtilAllocationSweep");
  Registry::Subkey key(&base, "Upper\\Middle");
  Registry::Subkey leaf(&key, "Leaf");
  const auto missing = [&] {
    leaf.Close();
    base.Delete();
  };
  const auto present = [&] {
    missing();
    ASSERT_NE(leaf.Open(), nullptr);
    leaf.Close();
  };
  // After any failure the tree still works as it should: every key on the
  // way can be looked up, then opened.
  const auto usable = [&] {
    leaf.Close();
    EXPECT_LE(leaf.QueryExists(), 1u);
    ASSERT_NE(leaf.Open(), nullptr);
    EXPECT_EQ(leaf.QueryExists(), 1u);
    EXPECT_EQ(key.QueryExists(), 1u);
    leaf.Close();
  };
  const std::vector<Case> cases = {
      {"Open of a missing key", OnFailure::kAnswers, missing,
       [&] {
         const HKEY handle = leaf.Open();
         EXPECT_EQ(leaf.Handle(), handle);
       },
       usable},
      {"Open of a key that exists", OnFailure::kAnswers, present,
       [&] {
         const HKEY handle = leaf.Open();
         EXPECT_EQ(leaf.Handle(), handle);
       },
       usable},
      {"QueryExists", OnFailure::kAnswers, present,
       [&] { EXPECT_LE(leaf.QueryExists(), 1u); }, usable},
      {"QueryAccess", OnFailure::kAnswers, present,
       [&] {
         const unsigned long access = leaf.QueryAccess(Registry::kRead, false);
         EXPECT_TRUE(access == 0 || access == Registry::kRead);
       },
       usable},
      {"QueryAccess creating the key", OnFailure::kAnswers, missing,
       [&] {
         const unsigned long access = leaf.QueryAccess(Registry::kRead, true);
         EXPECT_TRUE(access == 0 || access == Registry::kRead);
       },
       usable},
      {"Delete", OnFailure::kAnswers, present, [&] { key.Delete(); },
       [&] {
         key.Delete();
         EXPECT_EQ(key.QueryExists(), 0u);
         EXPECT_EQ(base.QueryExists(), 1u);
         usable();
       }},
  };
  for (const Case& c : cases) EXPECT_GT(SweepFailures(c), 0) << c.name;
  missing();
}

}  // namespace
