// The golden blocks and records of the tests, built from the formats as
// they stand on the wire rather than from the library's own constants, and
// the registration replies that answering sides write, through the public
// helper (out of line, in Blocks.cpp).
#ifndef QORVMAIL_TESTS_BLOCKS_H_
#define QORVMAIL_TESTS_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"
#include "ZKUtil/ZKIPC.h"
#include "support/Bytes.h"
#include "support/Records.h"

namespace QORV::Testing {

// --- Registration --------------------------------------------------------

// value1 1, value2 2, value3 3, "ab" and "xyz".
inline QORVSymSrcRegData ExampleRegRecord() {
  return MakeRegRecord(1, 2, "ab", "xyz", 3);
}

// The block of ExampleRegRecord(), 34 bytes, slack zeroed.
inline Bytes ExampleRegBlock() {
  return Le32(1) + Le32(2) + Le32(20) + Le32(23) + Le32(3) +
         Text(std::string("ab\0xyz\0", 7)) + Bytes(7, 0);
}

// --- Add-data --------------------------------------------------------------

// A record of SS_ID `id` over `payload` (which must outlive it), with
// extra0 to extra4 E0 to E4 and the three last bytes F1 F2 F3.
inline QORVAddData ExampleAddRecord(unsigned char id = 7,
                                    std::string_view payload = "abc") {
  QORVAddData record;
  record.sourceId = SourceId(id);
  record.length = static_cast<std::uint32_t>(payload.size());
  record.data = payload.empty() ? nullptr : payload.data();
  record.extra0 = 0xE0;
  record.extra1 = 0xE1;
  record.extra2 = 0xE2;
  record.extra3 = 0xE3;
  record.extra4 = 0xE4;
  record.tail[0] = 0xF1;
  record.tail[1] = 0xF2;
  record.tail[2] = 0xF3;
  return record;
}

// The block of ExampleAddRecord(), 34 bytes, slack zeroed.
inline Bytes ExampleAddBlock() {
  return Bytes{7, 0, 0, 0, 0, 0, 0, 0} + Le32(3) + Le32(24) +
         Bytes{0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xF1, 0xF2, 0xF3} + Text("abc") +
         Bytes(7, 0);
}

// --- Registration replies ------------------------------------------------

// The reply of SS_ID `id` with the `length` bytes at `info`.
Bytes ReplyBlob(unsigned char id, const void* info, std::size_t length);
inline Bytes ReplyBlob(unsigned char id, const std::string& info) {
  return ReplyBlob(id, info.data(), info.size());
}

// Answers with the reply of SS_ID `id` and the `length` bytes at `info`,
// through QORV::SetSymSrcRegReply as an application does; false when the
// reply cannot hold it. A small reply is built on the stack, so that
// answering allocates nothing of its own.
bool SetReply(ZKIPC::Reply& reply, unsigned char id, const void* info,
              std::size_t length);

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_BLOCKS_H_
