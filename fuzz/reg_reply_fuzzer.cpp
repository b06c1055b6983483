// Hostile registration replies through SymSrcMailClerk::SendSymSrcRegMsg.
//
// Input: byte 0 steers the exchange, the rest is the reply's blob.
//   bit 0     the reply carries no blob at all
//   bits 1-2  3: SendMsg answers Unanswered; otherwise Ok
//   bits 3-4  1: the registration block's allocation fails; 2: the
//             information block's; otherwise none
//   bit 5     code page 932 rather than 1252
// The stand-in's Reply keeps the blob in a heap buffer of exactly its size
// and reports that size, so reading past it is an AddressSanitizer report.
// Every run must end with nothing of the module's outstanding.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"
#include "platform/CodePageOverride.h"
#include "support/AllocationControl.h"
#include "support/Clerks.h"

namespace {

using QORV::Fuzz::TouchBytes;

const QORVSymSrcRegData kRecord =
    QORV::Testing::MakeRegRecord(7, 8, "symbol", "source", 9);

// Answers every message with the blob and status of the input, after
// checking that the registration block is whole.
class ReplyingOffice : public ZKIPC::PostOffice {
 public:
  ReplyingOffice() : PostOffice(PostOfficeRole::Sender) {}

  ZKIPC::Status SendMsg(const ZKIPC::BlockMsg& msg, ZKIPC::Reply* reply,
                        const ConnectionContext*) override {
    ++calls;
    FUZZ_CHECK(std::strcmp(msg.name, QORV::kRegisterMsgName) == 0);
    if (msg.data != nullptr) {
      TouchBytes(msg.data, msg.size);
      QORVSymSrcRegData read{};
      FUZZ_CHECK(
          QORV::Wire::ReadRegBlock(static_cast<const unsigned char*>(msg.data),
                                   msg.size, read)
              .ok());
      FUZZ_CHECK(read.value1 == kRecord.value1 &&
                 read.value2 == kRecord.value2 &&
                 read.value3 == kRecord.value3);
      FUZZ_CHECK(std::strcmp(read.text1, kRecord.text1) == 0);
      FUZZ_CHECK(std::strcmp(read.text2, kRecord.text2) == 0);
    }
    if (withBlob) FUZZ_CHECK(reply->SetBlob(blob, blobSize));
    return status;
  }

  const unsigned char* blob = nullptr;
  unsigned int blobSize = 0;
  bool withBlob = true;
  ZKIPC::Status status = ZKIPC::Status::Ok;
  int calls = 0;
};

unsigned char placeholder;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const unsigned char steer = data[0];
  static ReplyingOffice office;
  office.calls = 0;
  office.blob = data + 1;
  office.blobSize = static_cast<unsigned int>(size - 1);
  office.withBlob = (steer & 1) == 0;
  office.status =
      ((steer >> 1) & 3) == 3 ? ZKIPC::Status::Unanswered : ZKIPC::Status::Ok;
  const int failing = (steer >> 3) & 3;
  QORV::Platform::CodePageOverride::Use((steer & 0x20) != 0 ? 932 : 1252);

  QORV::Testing::ResetAllocations();
  if (failing == 1 || failing == 2) QORV::Testing::FailAllocation(failing);

  const QORV::Testing::TestClerk clerk(&office, 0, nullptr);
  void* info = &placeholder;
  unsigned int infoSize = 0xDEADBEEFu;
  const short result = clerk.SendSymSrcRegMsg(kRecord, &info, infoSize);
  FUZZ_CHECK(result >= 0 && result <= 255);

  // What a reader may take from the blob.
  const std::size_t blobSize = office.blobSize;
  const unsigned char* blob = office.blob;
  bool wellFormed = office.withBlob && blobSize >= QORV::Wire::kReplyHeaderSize;
  std::uint32_t infoLength = 0;
  if (wellFormed) {
    infoLength =
        QORV::Wire::DecodeFixed32(blob + QORV::Wire::kReplyInfoLengthAt);
    wellFormed = infoLength <= blobSize - QORV::Wire::kReplyHeaderSize;
  }

  // Without its registration block there is nothing to send.
  FUZZ_CHECK(office.calls == (failing == 1 ? 0 : 1));
  const bool exchanged = failing != 1 && office.status == ZKIPC::Status::Ok;
  const bool obtained =
      exchanged && wellFormed && !(failing == 2 && infoLength != 0);
  if (!obtained) {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(infoSize == 0);
    FUZZ_CHECK(info == &placeholder);
  } else {
    FUZZ_CHECK(result == blob[0]);
    FUZZ_CHECK(infoSize == infoLength);
    if (infoLength == 0) {
      FUZZ_CHECK(info == &placeholder);
    } else {
      FUZZ_CHECK(info != &placeholder && info != nullptr);
      // Reads every byte of the copy, which must be infoLength bytes long.
      FUZZ_CHECK(std::memcmp(info, blob + QORV::Wire::kReplyHeaderSize,
                             infoLength) == 0);
      clerk.DestroySymSrcInfo(&info);
      FUZZ_CHECK(info == nullptr);
    }
  }
  FUZZ_CHECK(QORV::Testing::BlocksOutstanding() == 0);
  return 0;
}
