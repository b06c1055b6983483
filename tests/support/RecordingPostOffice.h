// A post office that records what clerks ask of it, answers registrations
// with a reply of the test's choosing and can throw from any operation.
//
// It fails the test if a clerk is still attached when the office goes: such
// a clerk would be called after it is gone. Deliver() calls every attached
// clerk's block handler, so that under AddressSanitizer an attached clerk
// that no longer exists is a finding at once.
#ifndef QORVMAIL_TESTS_RECORDINGPOSTOFFICE_H_
#define QORVMAIL_TESTS_RECORDINGPOSTOFFICE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {

// Thrown by the recording office and the test receivers.
struct OfficeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RecordingPostOffice : public ZKIPC::PostOffice {
 public:
  explicit RecordingPostOffice(PostOfficeRole officeRole)
      : ZKIPC::PostOffice(officeRole) {}
  ~RecordingPostOffice() override {
    EXPECT_TRUE(attached.empty())
        << attached.size() << " clerk(s) still attached to a closing office";
  }

  void AttachClient(ZKIPC::Client* client, unsigned long cookie) override {
    ++attachCalls;
    lastCookie = cookie;
    if (throwOnAttach) throw OfficeError("AttachClient");
    attached.push_back(client);
  }

  void DetachClient(ZKIPC::Client* client) override {
    ++detachCalls;
    if (throwOnDetach) throw OfficeError("DetachClient");
    // A client that was never attached (a copy) is ignored, as the real
    // office does.
    auto it = std::find(attached.begin(), attached.end(), client);
    if (it != attached.end()) attached.erase(it);
  }

  ZKIPC::Status SendMsg(const ZKIPC::BlockMsg& msg, ZKIPC::Reply* reply,
                        const ConnectionContext* context) override {
    ++sendCalls;
    sentName = msg.name;
    const auto* p = static_cast<const unsigned char*>(msg.data);
    sentBlock.assign(p, p == nullptr ? p : p + msg.size);
    sentContext = context;
    if (throwOnSend) throw OfficeError("SendMsg");
    if (replyBlob)
      reply->SetBlob(replyBlob->data(),
                     static_cast<unsigned int>(replyBlob->size()));
    return status;
  }

  // Offers an empty message to every attached clerk, through the real
  // delivery of the office this one derives from.
  void Deliver() {
    const PostOfficeRole kept = role;
    role = PostOfficeRole::Master;
    ZKIPC::BlockMsg msg;
    ZKIPC::Reply reply;
    for (ZKIPC::Client* client : std::vector<ZKIPC::Client*>(attached)) {
      ZKIPC::PostOffice::AttachClient(client, 0);
      ZKIPC::PostOffice::SendMsg(msg, &reply, nullptr);
      ZKIPC::PostOffice::DetachClient(client);
    }
    role = kept;
  }

  int attachCalls = 0;
  int detachCalls = 0;
  int sendCalls = 0;
  unsigned long lastCookie = 99;
  std::vector<ZKIPC::Client*> attached;

  std::string sentName;
  std::vector<unsigned char> sentBlock;
  const ConnectionContext* sentContext = nullptr;

  ZKIPC::Status status = ZKIPC::Status::Ok;
  std::optional<std::vector<unsigned char>> replyBlob;
  bool throwOnAttach = false;
  bool throwOnDetach = false;
  bool throwOnSend = false;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_RECORDINGPOSTOFFICE_H_
