// The DLLs carry a VERSIONINFO resource with the library's version, as
// Windows shows it in a file's properties.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "QORVMail/Version.h"
#include "QORVMail/ZKExcludeDLL.h"
#include "ZKUtil/Util.h"

namespace {

// The version resource of the loaded module `name`.
std::vector<unsigned char> VersionResource(const char* name) {
  char path[MAX_PATH];
  // GetModuleHandleA finds only a module that this process has already loaded, so a DLL must be in
  // use before its name is passed here.
  const HMODULE module = GetModuleHandleA(name);
  if (module == nullptr || GetModuleFileNameA(module, path, MAX_PATH) == 0) {
    return {};
  }
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &unused);
  std::vector<unsigned char> data(size);
  // A file without a version resource reports size 0, and that, like a failed read, ends in an
  // empty vector for the caller to assert on.
  if (size == 0 || !GetFileVersionInfoA(path, 0, size, data.data())) return {};
  return data;
}

std::string StringValue(std::vector<unsigned char>& data, const char* key) {
  void* value = nullptr;
  UINT length = 0;
  // The middle part is a language and a code page in hex: 0409 is US English and 04B0 is 1200,
  // Unicode.
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
  if (!VerQueryValueA(data.data(), path.c_str(), &value, &length)) return {};
  // VerQueryValueA hands back a pointer into `data`, so the text is copied into a string of its
  // own.
  return static_cast<const char*>(value);
}

TEST(VersionInfoTest, TheDllsCarryTheLibraryVersion) {
  // Both DLLs are loaded: the test uses a function of each.
  ASSERT_EQ(ZKExcludeDLL(), 1);
  ASSERT_EQ(Util::ConvertSizeToLong(1), 1u);
  const std::string version = std::to_string(QORVMAIL_VERSION_MAJOR) + "." +
                              std::to_string(QORVMAIL_VERSION_MINOR) + "." +
                              std::to_string(QORVMAIL_VERSION_PATCH);
  for (const char* dll : {"QORVMail.dll", "ZKUtil.dll"}) {
    std::vector<unsigned char> data = VersionResource(dll);
    ASSERT_FALSE(data.empty()) << dll << " has no version resource";
    void* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", &fixed, &length)) << dll;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    // Each DWORD packs two 16-bit numbers. Version 1.2.3 has 0x00010002 in dwFileVersionMS and 3
    // in the high word of dwFileVersionLS.
    EXPECT_EQ(HIWORD(info->dwFileVersionMS), QORVMAIL_VERSION_MAJOR) << dll;
    EXPECT_EQ(LOWORD(info->dwFileVersionMS), QORVMAIL_VERSION_MINOR) << dll;
    EXPECT_EQ(HIWORD(info->dwFileVersionLS), QORVMAIL_VERSION_PATCH) << dll;
    EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL)) << dll;
    EXPECT_EQ(StringValue(data, "ProductVersion"), version) << dll;
    EXPECT_EQ(StringValue(data, "OriginalFilename"), dll);
  }
}

}  // namespace
