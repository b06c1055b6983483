// The utility library's registry: keys that are opened, found, closed and
// deleted for real (the system registry on Windows, the process's tree
// elsewhere), keys that exist nowhere, and the maker's root key.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "RegistryHooks.h"
#include "ZKUtil/Registry.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using Registry::Subkey;

#if defined(_WIN32)
// What the system registry itself says of a handle.
LONG SystemQuery(HKEY handle) {
  // With every output pointer null, the call only tells whether the handle still leads to a key:
  // ERROR_SUCCESS if so, ERROR_KEY_DELETED once the key behind it is gone.
  return RegQueryInfoKeyA(handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}
#endif

// Every test works below a key of its own under HKEY_LOCAL_MACHINE\SOFTWARE,
// so that tests that run at once in one wine prefix never meet, and deletes
// it when done.
class ScratchKeyTest : public testing::Test {
 protected:
  ScratchKeyTest()
      : scratchName_(ScratchName()),
        software_(Registry::LocalMachineHive(), "SOFTWARE"),
        scratch_(&software_, scratchName_.c_str()) {}

  void SetUp() override {
    scratch_.Delete();  // what a run that crashed left behind
    ASSERT_EQ(scratch_.QueryExists(), 0u);
  }
  void TearDown() override {
    scratch_.Delete();
    EXPECT_EQ(scratch_.QueryExists(), 0u);
  }

  // The scratch key's path below HKEY_LOCAL_MACHINE, with `rest` added.
  std::string PathOf(const std::string& rest) const {
    // For the test that names "Key", this gives SOFTWARE\ZKUtilTest.ScratchKeyTest.<test
    // name>\Key, the form in which Path() reports it too.
    return "SOFTWARE\\" + scratchName_ + "\\" + rest;
  }

  static std::string ScratchName() {
    // GoogleTest sets the current test only while one runs. The fixture is constructed within that
    // time, so the pointer is not null here. Parameterized tests have slashes in their names, but
    // no backslash, so the result stays a single key part.
    const testing::TestInfo* test =
        testing::UnitTest::GetInstance()->current_test_info();
    return std::string("ZKUtilTest.") + test->test_suite_name() + "." +
           test->name();
  }

  // Must stay declared ahead of scratch_: members are initialized in declaration order, and
  // scratch_ is built from this string's c_str(). A key hands back the very name pointer it was
  // given, so the string also has to outlive the key.
  const std::string scratchName_;
  Registry::RootKey software_;
  Subkey scratch_;
};

TEST_F(ScratchKeyTest, OpensFindsClosesAndDeletesAKey) {
  Subkey key(&scratch_, "Key");
  // Constructing a Subkey only names a key; nothing is in the registry until Open() or a creating
  // QueryAccess().
  EXPECT_EQ(key.QueryExists(), 0u);
  EXPECT_EQ(key.Handle(), nullptr);

  const HKEY handle = key.Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(key.Handle(), handle);
  EXPECT_EQ(key.Open(), handle) << "an open key keeps its handle";
  EXPECT_EQ(key.QueryExists(), 1u);

  key.Close();
  EXPECT_EQ(key.Handle(), nullptr);
  EXPECT_EQ(key.QueryExists(), 1u) << "closing keeps the key";
  key.Close();  // closing twice does nothing

  key.Delete();
  EXPECT_EQ(key.QueryExists(), 0u);
  EXPECT_EQ(scratch_.QueryExists(), 1u) << "only the key itself went";

  ASSERT_NE(key.Open(), nullptr) << "a deleted key may be made again";
  EXPECT_EQ(key.QueryExists(), 1u);
}

TEST_F(ScratchKeyTest, OpeningCreatesTheKeysAboveAndDeletingTakesThoseBelow) {
  Subkey upper(&scratch_, "Upper");
  Subkey lower(&upper, "Middle\\Lower");  // a name may hold several parts
  Subkey leaf(&lower, "Leaf");
  EXPECT_EQ(leaf.Path(), PathOf("Upper\\Middle\\Lower\\Leaf"));
  EXPECT_EQ(leaf.Root(), &software_);

  // Only the leaf is opened. The checks that follow find Upper, Middle and Lower although no
  // object for them was ever opened, so this one call made the whole chain.
  ASSERT_NE(leaf.Open(), nullptr);
  leaf.Close();
  EXPECT_EQ(upper.QueryExists(), 1u);
  // No object above stands for Middle alone, so a temporary one asks for it.
  EXPECT_EQ(Subkey(&upper, "Middle").QueryExists(), 1u);
  EXPECT_EQ(lower.QueryExists(), 1u);

  upper.Delete();
  EXPECT_EQ(upper.QueryExists(), 0u);
  EXPECT_EQ(leaf.QueryExists(), 0u);
}

TEST_F(ScratchKeyTest, NamesCompareWithoutRegardToCase) {
  Subkey mixed(&scratch_, "MixedCase");
  Subkey lower(&scratch_, "mixedcase");
  ASSERT_NE(mixed.Open(), nullptr);
  EXPECT_EQ(lower.QueryExists(), 1u);
  // The key goes by its path, not by the object that made it: `mixed` still holds an open handle
  // while `lower` deletes the key under the other spelling.
  lower.Delete();
  EXPECT_EQ(mixed.QueryExists(), 0u);
}

TEST_F(ScratchKeyTest, ADeletedKeyKeepsItsHandleUntilClosed) {
  Subkey key(&scratch_, "Key");
  Subkey child(&key, "Child");
  const HKEY handle = key.Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(child.Open(), nullptr);
  key.Delete();
  EXPECT_EQ(key.QueryExists(), 0u);
  EXPECT_EQ(child.QueryExists(), 0u);
  EXPECT_EQ(key.Handle(), handle);
  // Open() on an open object returns the handle it holds without making the key again, so a
  // non-null result does not prove that the key exists. Close() has to come first if the key is to
  // be recreated.
  EXPECT_EQ(key.Open(), handle) << "still open, on a key that is gone";
#if defined(_WIN32)
  // The system keeps the handle itself valid but refuses to work on the deleted key through it.
  EXPECT_EQ(SystemQuery(handle), ERROR_KEY_DELETED);
#endif
  key.Close();
  child.Close();
  EXPECT_EQ(key.QueryExists(), 0u) << "closing brings nothing back";
}

TEST_F(ScratchKeyTest, QueryAccessOpensWithTheRightsAndCreatesOnlyWhenAsked) {
  Subkey key(&scratch_, "Key");
  // The result is the access that was granted, or 0 on failure. Without the create flag a missing
  // key must stay missing, as the next check confirms.
  EXPECT_EQ(key.QueryAccess(Registry::kRead, false), 0u);
  EXPECT_EQ(key.QueryExists(), 0u);

  EXPECT_EQ(key.QueryAccess(Registry::kRead, true), Registry::kRead);
  EXPECT_EQ(key.QueryExists(), 1u);
  EXPECT_EQ(key.Handle(), nullptr) << "the key's own handle is not touched";

  // The key exists by now, so each set of rights can be asked for without the create flag.
  for (unsigned long access : {Registry::kQueryValue, Registry::kSetValue,
                               Registry::kWrite, Registry::kAllAccess}) {
    EXPECT_EQ(key.QueryAccess(access, false), access) << access;
  }
}

TEST_F(ScratchKeyTest, ACopyNamesTheSameKeyAndStartsClosed) {
  Subkey key(&scratch_, "Key");
  const HKEY handle = key.Open();
  ASSERT_NE(handle, nullptr);
  {
    // The copy is made while `key` is open, the case in which a copied handle would be released
    // twice.
    Subkey copy(key);
    EXPECT_EQ(copy.Parent(), key.Parent());
    EXPECT_EQ(copy.Name(), key.Name());
    EXPECT_EQ(copy.Path(), key.Path());
    EXPECT_EQ(copy.Handle(), nullptr);
    EXPECT_EQ(copy.QueryExists(), 1u);
    const HKEY own = copy.Open();
    ASSERT_NE(own, nullptr);
    // Two different handles on one key mean that each object releases just its own.
    EXPECT_NE(own, handle);
  }  // closes only the copy's handle
  EXPECT_EQ(key.Handle(), handle);
#if defined(_WIN32)
  EXPECT_EQ(SystemQuery(handle), ERROR_SUCCESS);
#endif
  key.Close();  // under AddressSanitizer, a second release would show here
}

TEST_F(ScratchKeyTest, TakesLongPartsAndLongPathsUpToTheSystemsLimit) {
  // The registry allows at most 255 characters in one key name, so the first name sits exactly on
  // the limit and the second is well past it.
  const std::string longest(255, 'n');
  const std::string tooLong(1000, 'n');
  Subkey fits(&scratch_, longest.c_str());
  Subkey over(&scratch_, tooLong.c_str());
  EXPECT_NE(fits.Open(), nullptr);
  EXPECT_EQ(over.Open(), nullptr);
  EXPECT_EQ(over.QueryAccess(Registry::kRead, true), 0u);
  EXPECT_EQ(over.QueryExists(), 0u);

  std::string deepName = "Deep";
  // Numbers 0 to 9 add 6 characters each and 10 to 39 add 7, so with "Deep" the name has 4 + 60 +
  // 210 = 274. The limit is on each part, not on the path, so this still opens.
  for (int part = 0; part < 40; ++part)
    deepName += "\\Part" + std::to_string(part);
  Subkey deep(&scratch_, deepName.c_str());
  ASSERT_GT(deep.Path().size(), 300u);
  EXPECT_NE(deep.Open(), nullptr);
  EXPECT_EQ(deep.QueryExists(), 1u);
}

// Keys that exist nowhere: every operation fails, and touches neither the
// registry nor the parent.
struct NowhereCase {
  // Becomes the last part of the test's name, so it has to be unique and made of characters that
  // GoogleTest accepts there.
  const char* label;
  bool onScratch;  // else on no parent
  const char* name;
};

class NowhereKeyTest : public ScratchKeyTest,
                       public testing::WithParamInterface<NowhereCase> {};

TEST_P(NowhereKeyTest, FailsEveryOperationCleanly) {
  // The parent has to exist first, or the later check that it survived key.Delete() could not
  // succeed.
  ASSERT_NE(scratch_.Open(), nullptr);
  scratch_.Close();
  Subkey key(GetParam().onScratch ? &scratch_ : nullptr, GetParam().name);
  // Both sides are const char*, so this compares addresses, not text: the same pointer comes back,
  // null included.
  EXPECT_EQ(key.Name(), GetParam().name) << "the name is kept as given";
  EXPECT_EQ(key.Path(), "");
  EXPECT_EQ(key.Open(), nullptr);
  EXPECT_EQ(key.Handle(), nullptr);
  key.Close();
  EXPECT_EQ(key.QueryExists(), 0u);
  EXPECT_EQ(key.QueryAccess(Registry::kAllAccess, true), 0u);
  key.Delete();
  EXPECT_EQ(scratch_.QueryExists(), 1u)
      << "the parent is never the one deleted";
  if (!GetParam().onScratch) {
    EXPECT_EQ(key.Root(), nullptr);
  }

  // "Below" is a valid name by itself; it fails because a path through an invalid key is invalid
  // too.
  Subkey below(&key, "Below");  // and nothing under it exists either
  EXPECT_EQ(below.Root(), key.Root());
  EXPECT_EQ(below.Open(), nullptr);
  EXPECT_EQ(below.QueryExists(), 0u);
}

// Separators may only stand between parts that are not empty, so a leading, trailing or doubled
// one makes the whole name invalid instead of being skipped.
INSTANTIATE_TEST_SUITE_P(
    Keys, NowhereKeyTest,
    testing::Values(NowhereCase{"NoParent", false, "QORV2"},
                    NowhereCase{"NoParentNoName", false, nullptr},
                    NowhereCase{"NullName", true, nullptr},
                    NowhereCase{"EmptyName", true, ""},
                    NowhereCase{"LeadingSeparator", true, "\\Key"},
                    NowhereCase{"TrailingSeparator", true, "Key\\"},
                    NowhereCase{"DoubledSeparator", true, "Key\\\\Lower"},
                    NowhereCase{"OnlySeparator", true, "\\"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(RegistryRootKeyTest, ARootOnNoHiveHoldsNothing) {
  Registry::RootKey nowhere(nullptr, "SOFTWARE");
  EXPECT_EQ(nowhere.Root(), &nowhere);
  Subkey key(&nowhere, "Key");
  EXPECT_EQ(key.Root(), &nowhere);
  EXPECT_EQ(key.Path(), "");
  EXPECT_EQ(key.Open(), nullptr);
  EXPECT_EQ(key.QueryExists(), 0u);
}

TEST_F(ScratchKeyTest, ARootMayBeAHiveItselfOrAnOpenKey) {
  // This handle serves as the hive of `below` further down, so scratch_ stays open until `key` is
  // closed.
  const HKEY scratchHandle = scratch_.Open();
  ASSERT_NE(scratchHandle, nullptr);
  Registry::RootKey hive(Registry::LocalMachineHive(), "");
  Subkey software(&hive, "SOFTWARE");
  EXPECT_EQ(software.Path(), "SOFTWARE");
  EXPECT_EQ(software.QueryExists(), 1u);

  Registry::RootKey below(scratchHandle, "Base");
  Subkey key(&below, "Key");
  // The path counts from the root's own handle and leaves out where that handle lies. The lookup
  // through scratch_ then finds the same key from above.
  EXPECT_EQ(key.Path(), "Base\\Key");
  ASSERT_NE(key.Open(), nullptr);
  EXPECT_EQ(Subkey(&scratch_, "base\\KEY").QueryExists(), 1u);
  key.Close();
  scratch_.Close();
}

TEST_F(ScratchKeyTest, ThreadsShareTheRegistry) {
  constexpr std::size_t kThreads = 4;
  constexpr int kRounds = 25;
  Subkey shared(&scratch_, "Shared");
  std::vector<std::thread> threads;
  // One element per thread, sized before any thread starts, lets each thread count without a lock;
  // the counts are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (std::size_t t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string name = "Own" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        // Nobody else uses this thread's name, so the results here are certain and can be counted,
        // unlike those on the shared key.
        Subkey own(&scratch_, name.c_str());
        Subkey lower(&own, "Lower");
        if (lower.Open() == nullptr || own.QueryExists() != 1u) ++failures[t];
        lower.Close();
        own.Delete();
        if (lower.QueryExists() != 0u) ++failures[t];
        // Racing on one key: each call may find it there or gone.
        Subkey(&shared, "Lower").QueryAccess(Registry::kRead, true);
        shared.Delete();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  // A thread may have recreated the shared key after another's last delete, so its state is known
  // only after this delete, with all threads joined.
  shared.Delete();
  EXPECT_EQ(shared.QueryExists(), 0u);
}

TEST(MakersRootKeyTest, IsOneObjectUnderTheLocalMachine) {
  ZKReg::RootKey* root = ZKReg::LocalMachineRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(ZKReg::LocalMachineRoot(), root);
  EXPECT_STREQ(root->Name(), "SOFTWARE\\ZKUtil");
  EXPECT_EQ(root->Hive(), Registry::LocalMachineHive());
  EXPECT_EQ(root->Parent(), nullptr);
  EXPECT_EQ(root->Root(), root);
  EXPECT_EQ(Subkey(root, "Key").Path(), "SOFTWARE\\ZKUtil\\Key");

  ZKReg::SetRootMissing(true);
  EXPECT_EQ(ZKReg::LocalMachineRoot(), nullptr);
  // The switch is global to the process, so it is turned back before the test ends; the same root
  // object then returns.
  ZKReg::SetRootMissing(false);
  EXPECT_EQ(ZKReg::LocalMachineRoot(), root);
}

#if defined(_WIN32)
// The handles are the system registry's own, in the type <windows.h> has.
TEST_F(ScratchKeyTest, HandlesAreTheSystemRegistrysOwn) {
  static_assert(std::is_same_v<decltype(Registry::LocalMachineHive()), HKEY>);
  EXPECT_EQ(Registry::LocalMachineHive(), HKEY_LOCAL_MACHINE);

  Subkey key(&scratch_, "Key");
  const HKEY handle = key.Open();
  ASSERT_NE(handle, nullptr);
  const DWORD written = 0x1234;
  ASSERT_EQ(
      RegSetValueExA(handle, "Value", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&written), sizeof written),
      ERROR_SUCCESS);
  key.Close();

  // A second handle, opened by full path with the system's own call, shows that the value went
  // into the real registry and not just into the library's object.
  HKEY direct = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, PathOf("Key").c_str(), 0,
                          KEY_READ, &direct),
            ERROR_SUCCESS);
  DWORD read = 0;
  // In and out: RegQueryValueExA reads the buffer's size from it and writes back the number of
  // bytes stored.
  DWORD size = sizeof read;
  EXPECT_EQ(RegQueryValueExA(direct, "Value", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&read), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(read, written);
  RegCloseKey(direct);

  key.Delete();
  // The open is expected to fail, so it yields no handle to close.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, PathOf("Key").c_str(), 0,
                          KEY_READ, &direct),
            ERROR_FILE_NOT_FOUND);
}
#endif

}  // namespace
