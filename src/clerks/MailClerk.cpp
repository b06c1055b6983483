/*
 * Turns a registration record into a block message and back. The constructor fixes the role flags
 * once from the office, and both conversions refuse while detached. Marshalling measures the
 * record first, then fills a block of exactly that size.
 */
#include "QORVMail/MailClerk.h"

#include "clerks/RegBlock.h"
#include "platform/Platform.h"

MailClerk::MailClerk(ZKIPC::PostOffice* office)
    : detached(office == nullptr),
      postOffice(office),
      sendingSide(office != nullptr && office->role == PostOfficeRole::Sender) {
}

MailClerk::~MailClerk() noexcept(false) = default;

bool MailClerk::IsSending() const { return sendingSide; }

// True for a detached clerk too, as its sendingSide is false.
bool MailClerk::IsReceiving() const { return !sendingSide; }

bool MailClerk::IsMaster() const {
  // Callers never ask a detached clerk; answer rather than read through null.
  return postOffice != nullptr && postOffice->role == PostOfficeRole::Master;
}

bool MailClerk::MarshallSymSrcRegMsg(const QORVSymSrcRegData& record,
                                     ZKIPC::BlockMsg& msg) const {
  if (detached) return false;
  QORV::Wire::RegLayout layout;
  // Only strings of more than 4 GiB together fail here; RegBlockSize is
  // tested on its own.
  if (!QORV::Wire::LayOutRegBlock(record, layout)) {  // GCOVR_EXCL_BR_LINE
    return false;                                     // GCOVR_EXCL_LINE
  }
  // For texts "ab" and "c" this is 27 + 3 + 2 = 32 bytes.
  msg.size = static_cast<unsigned long>(layout.blockSize);
  void* block = QORV::Platform::AllocateBlock(layout.blockSize);
  if (block == nullptr) return false;
  QORV::Wire::WriteRegBlock(record, layout, static_cast<unsigned char*>(block));
  // The caller now owns the block and must release it through the module allocator.
  msg.data = block;
  return true;
}

bool MailClerk::UnmarshallSymSrcRegMsg(const ZKIPC::BlockMsg& msg,
                                       QORVSymSrcRegData& record) const {
  if (detached) return false;
  // The record's strings point into msg.data, so they last only as long as that block.
  return QORV::Wire::ReadRegBlock(static_cast<const unsigned char*>(msg.data),
                                  msg.size, record)
      .ok();
}
