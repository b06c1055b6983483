// Exchanges made and destroyed by the hundred thousand give all of their
// memory back. The lock of an exchange is the platform's; one kind of the
// C++ runtime's locks leaks a block of the process heap once it has been
// taken, so each exchange here has its lock taken and its condition
// signalled.
#include <gtest/gtest.h>
#include <windows.h>

#include "ZKUtil/ZKIPC.h"

namespace {

// Bytes in use in all heaps of the process.
SIZE_T HeapBytesInUse() {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  SIZE_T inUse = 0;
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) inUse += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return inUse;
}

// Leaves its office from its own handler, so that the end of that delivery
// signals whoever waits for it.
class Leaves : public ZKIPC::Client {
 public:
  explicit Leaves(ZKIPC::PostOffice& office) : office_(office) {
    office_.AttachClient(this, 0);
  }
  ~Leaves() noexcept(false) override { office_.DetachClient(this); }
  Leaves(const Leaves&) = delete;
  Leaves& operator=(const Leaves&) = delete;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg&,
                           ZKIPC::Reply*) override {
    office_.DetachClient(this);
    return 1;
  }

 private:
  ZKIPC::PostOffice& office_;
};

void UseOneExchange() {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  const Leaves client(master);
  ZKIPC::BlockMsg msg;
  ZKIPC::Reply reply;
  EXPECT_EQ(master.SendMsg(msg, &reply, nullptr), ZKIPC::Status::Ok);
}

TEST(ExchangeMemoryTest, AHundredThousandExchangesKeepTheHeapFlat) {
  UseOneExchange();  // what the runtime sets up once
  const SIZE_T before = HeapBytesInUse();
  constexpr int kExchanges = 100000;
  for (int i = 0; i < kExchanges; ++i) UseOneExchange();
  const SIZE_T after = HeapBytesInUse();
  // A block per exchange would be megabytes; allow the heap's own noise.
  EXPECT_LT(after, before + 64 * 1024)
      << "grew by " << (after - before) << " bytes over " << kExchanges
      << " exchanges";
}

}  // namespace
