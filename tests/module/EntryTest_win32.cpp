// The shipped DLL's entry routine, called as the loader calls it. The
// loader has started the module before the first test runs, so every call
// here comes after the first process attach.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/ZKExcludeDLL.h"
#include "support/Records.h"

namespace {

using EntryRoutine = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

HMODULE Library() { return GetModuleHandleW(L"QORVMail.dll"); }

// The routine at AddressOfEntryPoint in the module's PE header.
EntryRoutine EntryOf(HMODULE module) {
  const auto* image = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos->e_lfanew);
  return reinterpret_cast<EntryRoutine>(reinterpret_cast<UINT_PTR>(image) +
                                        nt->OptionalHeader.AddressOfEntryPoint);
}

// The module still does its work: its code runs and its heap allocates.
void ExpectModuleWorks() {
  EXPECT_EQ(ZKExcludeDLL(), 1);
  ZKIPC::PostOffice sender(PostOfficeRole::Sender);
  struct Sender : public SymSrcMailClerk {
    explicit Sender(ZKIPC::PostOffice* office)
        : SymSrcMailClerk(office, 1, nullptr) {}
    ~Sender() noexcept(false) override = default;
    using MailClerk::MarshallSymSrcRegMsg;
  } clerk(&sender);
  const QORVSymSrcRegData record =
      QORV::Testing::MakeRegRecord(1, 2, "a", "b", 3);
  ZKIPC::BlockMsg msg;
  ASSERT_TRUE(clerk.MarshallSymSrcRegMsg(record, msg));
  EXPECT_NE(msg.data, nullptr);
  clerk.DestroyBlockMsgContents(msg.data);
}

TEST(ModuleEntryTest, NotificationsAfterTheStartReturnOne) {
  const HMODULE module = Library();
  ASSERT_NE(module, nullptr);
  const EntryRoutine entry = EntryOf(module);
  EXPECT_EQ(entry(module, DLL_THREAD_ATTACH, nullptr), TRUE);
  EXPECT_EQ(entry(module, DLL_THREAD_DETACH, nullptr), TRUE);
  EXPECT_EQ(entry(module, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(entry(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
  ExpectModuleWorks();
}

TEST(ModuleEntryTest, ProcessDetachLeavesTheModuleRunning) {
  const HMODULE module = Library();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(EntryOf(module)(module, DLL_PROCESS_DETACH, nullptr), TRUE);
  ExpectModuleWorks();
}

// The loader's own thread notifications pass through the entry routine
// and the runtime's entry.
TEST(ModuleEntryTest, ThreadsComeAndGo) {
  for (int round = 0; round < 3; ++round) {
    std::thread worker([] { ExpectModuleWorks(); });
    worker.join();
  }
  ExpectModuleWorks();
}

}  // namespace
