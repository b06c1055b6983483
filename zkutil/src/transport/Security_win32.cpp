#include "Security_win32.h"

#include <sddl.h>

#include <cstddef>
#include <cstring>

namespace ZKIPC::Net {

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "";
  std::string converted(text);
  LocalFree(text);
  return converted;
}

std::string UserOf(HANDLE token) {
  DWORD length = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::string buffer(length, '\0');
  if (length == 0 ||
      !GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
    return "";
  }
  TOKEN_USER user;
  std::memcpy(&user, buffer.data(), sizeof user);
  return SidText(user.User.Sid);
}

const std::string& OwnUser() {
  static const std::string user = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return std::string();
    }
    std::string sid = UserOf(token);
    CloseHandle(token);
    return sid;
  }();
  return user;
}

bool GrantsOnly(PACL acl, const std::string& user) {
  if (acl == nullptr || user.empty()) return false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    ACE_HEADER header{};
    if (GetAce(acl, i, &entry)) std::memcpy(&header, entry, sizeof header);
    if (entry != nullptr && (header.AceType == ACCESS_DENIED_ACE_TYPE ||
                             (header.AceFlags & INHERIT_ONLY_ACE) != 0)) {
      continue;
    }
    // An entry that cannot be read, or allows of another kind (an
    // object's, a callback's), grants someone else.
    const std::string who =
        entry != nullptr && header.AceType == ACCESS_ALLOWED_ACE_TYPE
            ? SidText(static_cast<unsigned char*>(entry) +
                      offsetof(ACCESS_ALLOWED_ACE, SidStart))
            : "";
    if (who != user && who != "S-1-5-18") return false;
  }
  return true;
}

OwnUserOnly::OwnUserOnly(const char* rights) {
  const std::string sddl =
      "D:P(A;;" + std::string(rights) + ";;;" + OwnUser() + ")";
  if (!OwnUser().empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    attributes_.lpSecurityDescriptor = descriptor_;
  }
}

OwnUserOnly::~OwnUserOnly() { LocalFree(descriptor_); }

}  // namespace ZKIPC::Net
