// The add-data operations of SymSrcMailClerk.
#include "QORVMail/SymSrcMailClerk.h"
#include "clerks/AddDataBlock.h"
#include "platform/Platform.h"

bool SymSrcMailClerk::MarshallAddDataMsg(const QORVAddData& record,
                                         ZKIPC::BlockMsg& msg) const {
  if (detached) return false;
  // The block adds 24 image bytes and 7 slack bytes to the payload, so the largest length,
  // 4294967264, gives exactly 4294967295 and the cast to msg.size loses nothing even where
  // unsigned long has 32 bits.
  if (record.length > QORV::Wire::kMaxAddDataLength) return false;
  if (record.data == nullptr && record.length != 0) return false;
  const std::size_t size = QORV::Wire::AddDataBlockSize(record.length);
  msg.size = static_cast<unsigned long>(size);
  void* block = QORV::Platform::AllocateBlock(size);
  if (block == nullptr) return false;
  QORV::Wire::WriteAddDataBlock(record, static_cast<unsigned char*>(block));
  msg.data = block;
  return true;
}

bool SymSrcMailClerk::UnmarshallAddDataMsg(const ZKIPC::BlockMsg& msg,
                                           QORVAddData& record) const {
  if (detached) return false;
  if (QORV::Wire::ReadAddDataBlock(static_cast<const unsigned char*>(msg.data),
                                   msg.size, record)
          .fault != QORV::Wire::Fault::None) {
    return false;
  }
  // A clerk or a record with SS_ID 0 takes part in every exchange.
  const unsigned char theirs = record.sourceId.ssId;
  if (ssId != 0 && theirs != 0 && theirs != ssId) {
    // The SS_ID is known only after ReadAddDataBlock has filled the record, so a refusal here must
    // take back the pointer into the block; length keeps the block's value.
    record.data = nullptr;
    return false;
  }
  return true;
}

void SymSrcMailClerk::DestroyBlockMsgContents(void* contents) {
  // Counterpart of the AllocateBlock call in MarshallAddDataMsg, so pass only pointers that came
  // from there.
  QORV::Platform::ReleaseBlock(contents);
}
