// An in-process receiver that records its calls and hands back a block of
// information from malloc, as receivers must.
#ifndef QORVMAIL_TESTS_TESTRECEIVER_H_
#define QORVMAIL_TESTS_TESTRECEIVER_H_

#include <cstdlib>
#include <cstring>
#include <string>

#include "QORVMail/ISymTblReceiver.h"
#include "support/RecordingPostOffice.h"

namespace QORV::Testing {

class TestReceiver : public ISymTblReceiver {
 public:
  unsigned char RegisterSymSrc(const QORVSymSrcRegData& record, void** info,
                               unsigned int& infoSize,
                               std::uint32_t& spare) override {
    ++calls;
    // Only the address is kept, to compare identity; the record may be gone after the call.
    seenRecord = &record;
    seenInfo = info;
    // Copied before the assignment below can overwrite it, so this is the size the caller passed
    // in.
    seenInfoSize = infoSize;
    seenSpare = spare;
    // Thrown after the recording, so a failed call still counts, and before any output is written.
    if (throwOnRegister) throw OfficeError("RegisterSymSrc");
    // With no information set, *info and infoSize keep the caller's values.
    if (!information.empty()) {
      void* block = std::malloc(information.size());
      std::memcpy(block, information.data(), information.size());
      *info = block;
      infoSize = static_cast<unsigned int>(information.size());
    }
    // Returned whether or not a block was handed out.
    return answer;
  }

  int calls = 0;
  const QORVSymSrcRegData* seenRecord = nullptr;
  void** seenInfo = nullptr;
  unsigned int seenInfoSize = 99;
  std::uint32_t seenSpare = 99;
  unsigned char answer = 0;
  std::string information;
  bool throwOnRegister = false;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_TESTRECEIVER_H_
