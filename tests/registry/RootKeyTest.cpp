// QORV::RootKey, of the objects the shipped library is made of: its shape
// and table of virtual operations, the key it names, its destruction, and a
// round trip through the real registry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "QORVMail/RootKey.h"
#include "RegistryHooks.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

static_assert(std::is_base_of_v<Registry::Subkey, QORV::RootKey>);
static_assert(sizeof(QORV::RootKey) == sizeof(Registry::Subkey),
              "no data of its own");
static_assert(std::is_default_constructible_v<QORV::RootKey>);
static_assert(std::is_copy_constructible_v<QORV::RootKey>);
static_assert(!std::is_copy_assignable_v<QORV::RootKey>);
static_assert(std::has_virtual_destructor_v<QORV::RootKey>);
static_assert(std::is_same_v<decltype(std::declval<QORV::RootKey&>().Root()),
                             Registry::RootKey*>);
static_assert(
    std::is_same_v<decltype(std::declval<QORV::RootKey&>().Open()), HKEY>);

// Both compilers follow the Itanium C++ ABI: a pointer to a virtual member
// function holds 1 plus the byte offset of its slot, and a destructor takes
// two slots (complete, then deleting).
template <typename MemberFunction>
std::uintptr_t SlotOf(MemberFunction function) {
  static_assert(sizeof function == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, &function, sizeof words);
  EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual function";
  return (words[0] - 1) / sizeof(void*);
}

// The entry at `slot` of the table of `object`.
std::uintptr_t TableEntry(const void* object, std::size_t slot) {
  std::uintptr_t table = 0;
  std::memcpy(&table, object, sizeof table);
  std::uintptr_t entry = 0;
  std::memcpy(&entry,
              reinterpret_cast<const void*>(table + slot * sizeof(void*)),
              sizeof entry);
  return entry;
}

// A destructor entry called as a plain function: with `this` in ECX on
// i686 Windows, as member functions are called there.
#if defined(_WIN32)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"  // thiscall outside a class
using DestructorEntry = void(__attribute__((thiscall)) *)(void* self);
#pragma GCC diagnostic pop
#else
using DestructorEntry = void (*)(void* self);
#endif

// Records the Subkeys whose destructors ran, in order.
std::vector<const void*>* g_destroyed = nullptr;

class DestructionTest : public testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = &destroyed_;
    Registry::SetDestructionObserver(
        [](const Registry::Subkey* key) { g_destroyed->push_back(key); });
  }
  void TearDown() override {
    Registry::SetDestructionObserver(nullptr);
    g_destroyed = nullptr;
  }

  std::vector<const void*> destroyed_;
};

TEST(ProductRootKeyTest, VirtualOperationsKeepTheirOrder) {
  EXPECT_EQ(SlotOf(&QORV::RootKey::Root), 0u);
  EXPECT_EQ(SlotOf(&QORV::RootKey::Delete), 1u);
  EXPECT_EQ(SlotOf(&QORV::RootKey::QueryExists), 2u);
  // Slots 3 and 4: the destructor, called below.
  EXPECT_EQ(SlotOf(&QORV::RootKey::Open), 5u);
  EXPECT_EQ(SlotOf(&QORV::RootKey::Close), 6u);
  EXPECT_EQ(SlotOf(&QORV::RootKey::QueryAccess), 7u);
}

TEST_F(DestructionTest, TheDestructorSitsInSlotsThreeAndFour) {
  alignas(QORV::RootKey) unsigned char storage[sizeof(QORV::RootKey)];
  auto* placed = new (storage) QORV::RootKey;
  reinterpret_cast<DestructorEntry>(TableEntry(placed, 3))(placed);  // complete
  auto* allocated = new QORV::RootKey;
  reinterpret_cast<DestructorEntry>(TableEntry(allocated, 4))(
      allocated);  // deleting
  EXPECT_EQ(destroyed_, (std::vector<const void*>{placed, allocated}));
}

TEST_F(DestructionTest, AnArrayIsDestroyedFromItsLastKeyToItsFirst) {
  auto* keys = new QORV::RootKey[3];
  const std::vector<const void*> expected{&keys[2], &keys[1], &keys[0]};
  delete[] keys;
  EXPECT_EQ(destroyed_, expected);

  Registry::Subkey* single = new QORV::RootKey;
  delete single;  // through the base, by the virtual destructor
  EXPECT_EQ(destroyed_.size(), 4u);
  EXPECT_EQ(destroyed_.back(), single);
}

TEST(ProductRootKeyTest, DefaultKeysAndCopiesNameQorv2UnderTheMakersRoot) {
  ZKReg::RootKey* maker = ZKReg::LocalMachineRoot();
  ASSERT_NE(maker, nullptr);
  const QORV::RootKey first;
  const QORV::RootKey second;
  const QORV::RootKey copy(first);
  for (const QORV::RootKey* key : {&first, &second, &copy}) {
    EXPECT_EQ(key->Parent(), static_cast<Registry::Key*>(maker));
    EXPECT_STREQ(key->Name(), "QORV2");
    EXPECT_EQ(key->Path(), "SOFTWARE\\ZKUtil\\QORV2");
    EXPECT_EQ(key->Handle(), nullptr);
  }
  EXPECT_EQ(first.Name(), second.Name()) << "one constant string of the module";
}

TEST(ProductRootKeyTest, WithoutTheMakersRootItNamesQorv2OnNoParent) {
  ZKReg::SetRootMissing(true);
  QORV::RootKey key;
  ZKReg::SetRootMissing(false);
  const QORV::RootKey& constKey = key;
  const QORV::RootKey copy(key);
  for (const QORV::RootKey* k : {&constKey, &copy}) {
    EXPECT_EQ(k->Parent(), nullptr);
    EXPECT_STREQ(k->Name(), "QORV2");
    EXPECT_EQ(k->Path(), "");
  }
  EXPECT_EQ(key.Root(), nullptr);
  EXPECT_EQ(key.Open(), nullptr);
  EXPECT_EQ(key.QueryExists(), 0u);
  EXPECT_EQ(key.QueryAccess(Registry::kRead, true), 0u);
  key.Close();
  EXPECT_EQ(key.Handle(), nullptr);
  key.Delete();
  EXPECT_EQ(key.QueryExists(), 0u);
}

// The only test that touches the product's key itself. It leaves the
// maker's key as it found it.
TEST(ProductRootKeyTest, OpensFindsClosesAndDeletesTheRealKey) {
  Registry::RootKey software(Registry::LocalMachineHive(), "SOFTWARE");
  Registry::Subkey makerKey(&software, "ZKUtil");
  const bool makerKeyWasThere = makerKey.QueryExists() != 0;

  QORV::RootKey key;
  key.Delete();  // a run that crashed may have left it
  ASSERT_EQ(key.QueryExists(), 0u);
  const HKEY handle = key.Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(key.QueryExists(), 1u);
  EXPECT_EQ(QORV::RootKey().QueryExists(), 1u) << "another key object finds it";
  EXPECT_EQ(key.QueryAccess(Registry::kAllAccess, false), Registry::kAllAccess);
#if defined(_WIN32)
  HKEY direct = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZKUtil\\QORV2", 0,
                          KEY_READ, &direct),
            ERROR_SUCCESS);
  if (direct != nullptr) RegCloseKey(direct);
#endif
  key.Close();
  EXPECT_EQ(key.Handle(), nullptr);
  EXPECT_EQ(key.QueryExists(), 1u);

  key.Delete();
  EXPECT_EQ(key.QueryExists(), 0u);
  if (!makerKeyWasThere) makerKey.Delete();
  EXPECT_EQ(makerKey.QueryExists() != 0, makerKeyWasThere);
}

}  // namespace
