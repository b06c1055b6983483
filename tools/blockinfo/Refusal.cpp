/*
 * Turns a reader's fault report into one line of text, filling in sizes and offsets taken partly
 * from the report and partly decoded again from the block itself. The JSON verdict in main.cpp
 * cuts the result at its first " (" to get the short reason, so the words before that must stay
 * stable and must not contain it.
 */
#include "Refusal.h"

#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"

namespace QORV::Inspect {

std::string RefusalReason(BlockKind kind, const Wire::FaultReport& report,
                          const unsigned char* data, std::size_t size) {
  using namespace QORV::Wire;
  // Does no bounds check, so it may be used only for a field that lies inside the block; the
  // NoData and TooShort cases therefore leave the data alone.
  const auto at = [data](std::size_t offset) {
    return Decimal(DecodeFixed32(data + offset));
  };
  switch (report.fault) {
    case Fault::None:
      return "accepted";
    case Fault::NoData:
      return "no data";
    case Fault::TooShort: {
      const std::size_t fixed = kind == BlockKind::Reg   ? kRegFixedSize
                                : kind == BlockKind::Add ? kAddFixedSize
                                                         : kReplyHeaderSize;
      const char* part =
          kind == BlockKind::Reply ? "its header" : "its fixed part";
      return "too short (" + Count(size, "byte") + ", " + part + " takes " +
             Decimal(fixed) + ")";
    }
    case Fault::OffsetPastEnd:
      return "offset past the end (the text1 offset " + at(kRegText1OffsetAt) +
             " lies outside the " + Count(size, "byte") + ")";
    case Fault::Text1NotTerminated:
      return "text1 not terminated (no NUL from offset " +
             Decimal(report.offset) + " to the end)";
    case Fault::Text2NotTerminated:
      return "text2 not terminated (no NUL from offset " +
             Decimal(report.offset) + " to the end)";
    case Fault::PayloadPastEnd:
      return "payload past the end (" +
             Count(DecodeFixed32(data + kAddLengthAt), "byte") +
             " from offset " + at(kAddPayloadOffsetAt) + " in " +
             Decimal(size) + ")";
    case Fault::InfoPastEnd:
      return "information past the end (" +
             Count(DecodeFixed32(data + kReplyInfoLengthAt), "byte") +
             " from offset " + Decimal(kReplyHeaderSize) + " in " +
             Decimal(size) + ")";
  }
  // The switch has no default, so a fault value without a case of its own ends up here.
  return "unknown fault";
}

}  // namespace QORV::Inspect
