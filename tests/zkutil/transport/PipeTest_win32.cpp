// The named pipe of pipe: endpoints: who may open it, and a pipe of the
// same name that another server made.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>
#include <vector>

#include "Parties.h"
#include "Process.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {
namespace {

// Looks at the pipe from outside the library, through Win32 calls on the path that PipePath builds
// by cutting the five characters of "pipe:" off the endpoint's text. One test hosts an endpoint,
// compares the pipe's access list with this process's SID and then pings through a joined peer;
// the other makes the pipe first and expects Host to fail.
std::string PipePath(const TestEndpoint& endpoint) {
  return "\\\\.\\pipe\\" + endpoint.text().substr(5);
}

// This process's user, as a SID string.
std::string OwnSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD length = 0;
  // With no buffer this call only reports the length needed; the second one fills the buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::vector<unsigned char> buffer(length);
  GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
  CloseHandle(token);
  TOKEN_USER user;
  // Only the struct is copied: its Sid pointer still points into `buffer`, which must live until
  // the conversion is done.
  std::memcpy(&user, buffer.data(), sizeof user);
  char* text = nullptr;
  ConvertSidToStringSidA(user.User.Sid, &text);
  std::string sid = text != nullptr ? text : "";
  LocalFree(text);
  return sid;
}

TEST(PipeTest, ThePipeAdmitsOnlyItsOwnUser) {
  const TestEndpoint endpoint("own");
  ZKIPC::Exchange host;
  ZKIPC::PostOffice master(PostOfficeRole::Master, host);
  AnsweringClerk clerk(&master);
  ASSERT_TRUE(host.Host(endpoint.c_str()));

  // READ_CONTROL is enough to read the security descriptor; no right to read or write data is
  // asked for.
  const HANDLE client = CreateFileA(PipePath(endpoint).c_str(), READ_CONTROL, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // `dacl` points into `descriptor`, so the descriptor is freed only after the last look at the
  // entry, while the handle can go at once.
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(client);
  // A null DACL would grant everyone full access, unlike an empty one, which grants none.
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 1u) << "one entry: the host's user";
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  ACCESS_ALLOWED_ACE allowed;
  std::memcpy(&allowed, ace, sizeof allowed);
  EXPECT_EQ(allowed.Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  char* sid = nullptr;
  // The SID has a variable length and starts at SidStart, so it is read in place; the fixed-size
  // copy in `allowed` holds only its beginning.
  ASSERT_TRUE(ConvertSidToStringSidA(
      static_cast<unsigned char*>(ace) + offsetof(ACCESS_ALLOWED_ACE, SidStart),
      &sid));
  EXPECT_EQ(std::string(sid), OwnSid());
  LocalFree(sid);
  LocalFree(descriptor);

  // A carried message names its sender's process and user.
  TestJoined joined(endpoint.c_str());
  EXPECT_EQ(joined.Ping(),
            "pong " + std::to_string(GetCurrentProcessId()) + " " + OwnSid());
  host.Leave();
}

TEST(PipeTest, NeverServesAPipeThatAnotherServerMade) {
  const TestEndpoint endpoint("theirs");
  // Unlimited instances, so that the instance count is not what keeps the host from adding its
  // own. The handle stays open until Host has returned, since the pipe goes with its last handle.
  const HANDLE theirs =
      CreateNamedPipeA(PipePath(endpoint).c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                       512, 512, 0, nullptr);
  ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
  ZKIPC::Exchange host;
  std::string error;
  EXPECT_FALSE(host.Host(endpoint.c_str(), {}, &error));
  EXPECT_EQ(error, "endpoint \"" + endpoint.text() +
                       "\" is served by another process");
  CloseHandle(theirs);
}

}  // namespace
}  // namespace QORV::Testing
