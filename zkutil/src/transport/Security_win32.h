// Users and security descriptors (Windows), for the pipe transport, the
// endpoint files of tcp: and the tools' captures.
#ifndef ZKUTIL_SRC_SECURITY_WIN32_H_
#define ZKUTIL_SRC_SECURITY_WIN32_H_

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

namespace ZKIPC::Net {

// `sid` as text; empty when it cannot be converted.
std::string SidText(PSID sid);
// The SID of the user of `token`, as text; empty when it cannot be read.
std::string UserOf(HANDLE token);
// This process's user; empty when it cannot be read.
const std::string& OwnUser();
// Whether the access list `acl` grants access to nobody but `user` (not
// empty) and the system; no list at all grants everyone everything.
bool GrantsOnly(PACL acl, const std::string& user);

// A security descriptor that grants `rights` (SDDL's, everything by
// default) to this process's user and nothing to anyone else.
class OwnUserOnly {
 public:
  explicit OwnUserOnly(const char* rights = "GA");
  ~OwnUserOnly();
  OwnUserOnly(const OwnUserOnly&) = delete;
  OwnUserOnly& operator=(const OwnUserOnly&) = delete;

  // Null when the descriptor could not be made.
  SECURITY_ATTRIBUTES* get() {
    return descriptor_ != nullptr ? &attributes_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_SECURITY_WIN32_H_
