#include "QORVMail/SymSrcMailClerk.h"

#include <cstdint>
#include <cstring>

#include "clerks/AddDataBlock.h"
#include "clerks/OwnedBlock.h"
#include "clerks/RegReply.h"
#include "platform/Platform.h"

namespace {

constexpr char kInvalidSsIdText[] =
    "ERROR: INVALID_SS_ID returned during symbol source registration. "
    "Please check your configuration.\r\n";

}  // namespace

SymSrcMailClerk::SymSrcMailClerk(ZKIPC::PostOffice* office, unsigned char id,
                                 ISymTblReceiver* receiver)
    : MailClerk(office),
      symTblReceiver(receiver),
      ssId(id),
      joinedOffice(false) {
  if (detached || sendingSide) return;
  // Hands the office a clerk whose derived part does not exist yet.
  postOffice->AttachClient(this, 0);
  joinedOffice = true;
}

// Copies carry `joinedOffice` but are never attached themselves.
SymSrcMailClerk::SymSrcMailClerk(const SymSrcMailClerk& other) = default;

SymSrcMailClerk& SymSrcMailClerk::operator=(const SymSrcMailClerk& other) {
  if (this == &other) return *this;
  // An attached clerk that would no longer count itself attached to the
  // same office leaves it first; otherwise the office would keep a clerk
  // that never detaches and call it after it is gone.
  if (!detached && joinedOffice &&
      (!other.joinedOffice || other.postOffice != postOffice)) {
    postOffice->DetachClient(this);
  }
  MailClerk::operator=(other);
  symTblReceiver = other.symTblReceiver;
  ssId = other.ssId;
  joinedOffice = other.joinedOffice;
  return *this;
}

SymSrcMailClerk::~SymSrcMailClerk() noexcept(false) {
  if (!detached && joinedOffice) postOffice->DetachClient(this);
}

short SymSrcMailClerk::SendSymSrcRegMsg(const QORVSymSrcRegData& record,
                                        void** info,
                                        unsigned int& infoSize) const {
  infoSize = 0;
  if (detached) {
    // No office: register in process, or not at all.
    if (symTblReceiver == nullptr) return 0;
    std::uint32_t spare = 0;
    // A caller without a place for the information gets none: the receiver
    // hands it to the clerk, which releases it.
    void* dropped = nullptr;
    const unsigned char id = symTblReceiver->RegisterSymSrc(
        record, info != nullptr ? info : &dropped, infoSize, spare);
    if (info == nullptr) {
      QORV::Platform::ReleaseBlock(dropped);
      infoSize = 0;
    }
    return static_cast<short>(id);
  }

  ZKIPC::BlockMsg msg;
  if (!MarshallSymSrcRegMsg(record, msg)) return 0;
  msg.SetName(QORV::kRegisterMsgName);
  QORV::OwnedBlock payload(msg.data);
  ZKIPC::Reply reply;
  const ZKIPC::Status status = postOffice->SendMsg(msg, &reply, nullptr);
  // The office is done with the block once SendMsg returns.
  payload.Reset();
  if (status != ZKIPC::Status::Ok) return 0;

  unsigned int blobSize = 0;
  const void* blob = reply.BlobVal(&blobSize, 0);
  QORV::Wire::RegReplyView answer{};
  if (!QORV::Wire::ReadRegReply(static_cast<const unsigned char*>(blob),
                                blobSize, answer)
           .ok()) {
    return 0;
  }
  void* copy = nullptr;
  // Without a place for the information, none is copied out.
  if (answer.infoLength != 0 && info != nullptr) {
    copy = QORV::Platform::AllocateBlock(answer.infoLength);
    // Never report a registration as done while losing its information.
    if (copy == nullptr) return 0;
    std::memcpy(copy, answer.info, answer.infoLength);
  }
  if (answer.ssId == 0) QORV::Platform::WriteDebugText(kInvalidSsIdText);
  if (copy != nullptr) {
    *info = copy;
    infoSize = answer.infoLength;
  }
  return static_cast<short>(answer.ssId);
}

void SymSrcMailClerk::DestroySymSrcInfo(void** info) const {
  if (info == nullptr || *info == nullptr) return;
  QORV::Platform::ReleaseBlock(*info);
  *info = nullptr;
}

// --- Add-data messages ---------------------------------------------------

bool SymSrcMailClerk::MarshallAddDataMsg(const QORVAddData& record,
                                         ZKIPC::BlockMsg& msg) const {
  if (detached) return false;
  // Read before the allocation, for the writer to copy from at once.
  const std::size_t length = record.length;
  const void* const data = record.data;
  if (length > QORV::Wire::kMaxAddDataLength) return false;
  if (data == nullptr && length != 0) return false;
  const std::size_t size = QORV::Wire::AddDataBlockSize(record.length);
  msg.size = static_cast<unsigned long>(size);
  void* block = QORV::Platform::AllocateBlock(size);
  if (block == nullptr) return false;
  QORV::Wire::WriteAddDataBlock(record, length, data,
                                static_cast<unsigned char*>(block));
  msg.data = block;
  return true;
}

bool SymSrcMailClerk::UnmarshallAddDataMsg(const ZKIPC::BlockMsg& msg,
                                           QORVAddData& record) const {
  if (detached) return false;
  if (!QORV::Wire::ReadAddDataBlock(static_cast<const unsigned char*>(msg.data),
                                    msg.size, record)
           .ok()) {
    return false;
  }
  // A clerk or a record with SS_ID 0 takes part in every exchange.
  const unsigned char theirs = record.sourceId.ssId;
  if (ssId != 0 && theirs != 0 && theirs != ssId) {
    record.data = nullptr;
    return false;
  }
  return true;
}

void SymSrcMailClerk::DestroyBlockMsgContents(void* contents) {
  QORV::Platform::ReleaseBlock(contents);
}
