#include "BenchSupport.h"

#include <cstring>
#include <string_view>

#include "QORVMail/SymSrcRegReply.h"
#include "support/Blocks.h"
#include "support/Records.h"

namespace QORV::Bench {
namespace {

// The size of the block that the library makes of a record whose text2 is
// `text2`: one byte less than its bytes occupy when it ends in a lead byte
// of the library's code page without its trail byte.
unsigned long MarshalledSize(const char* text2) {
  SendingSide side;
  ZKIPC::BlockMsg msg;
  if (!side.clerk.MarshallSymSrcRegMsg(
          Testing::MakeRegRecord(0, 0, "", text2, 0), msg)) {
    return 0;
  }
  side.clerk.DestroyBlockMsgContents(msg.data);
  return msg.size;
}

}  // namespace

const char* KindName(TextKind kind) {
  switch (kind) {
    case TextKind::Sbcs:
      return "sbcs";
    case TextKind::Dbcs:
      return "dbcs";
    case TextKind::DbcsLeadRun:
      return "dbcs-leadrun";
    case TextKind::GbkLeadRun:
      return "gbk-leadrun";
  }
  return "?";
}

int LibraryCodePage() {
  // 0x81 is a lead byte of every double-byte code page, 0xA0 of 936, 949
  // and 950 but not of 932.
  const bool lead81 = MarshalledSize("\x81") == 29;
  const bool leadA0 = MarshalledSize("\xA0") == 29;
  if (!lead81 && !leadA0) return 0;
  if (lead81 && !leadA0) return 932;
  return -1;
}

std::vector<TextKind> KindsFor(int codePage) {
  if (codePage == 0) return {TextKind::Sbcs};
  if (codePage == 932) return {TextKind::Dbcs, TextKind::DbcsLeadRun};
  return {};
}

std::string MakeText(TextKind kind, std::size_t length, unsigned seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t k = i / 2 + seed;
    unsigned char byte = 0;
    switch (kind) {
      case TextKind::Sbcs:
        byte = static_cast<unsigned char>('a' + (i * 7 + seed) % 26);
        break;
      case TextKind::Dbcs:
        // Hiragana 0x82A0 to 0x82DF: the trail bytes stay below 0xE0, the
        // first lead-byte value above 0x9F.
        byte = static_cast<unsigned char>(i % 2 == 0 ? 0x82 : 0xA0 + k % 0x40);
        break;
      case TextKind::DbcsLeadRun:
        // Kanji 0x8981 to 0x989F: lead and trail both in 0x81 to 0x9F.
        byte = static_cast<unsigned char>(i % 2 == 0 ? 0x89 + k % 16
                                                     : 0x81 + k % 31);
        break;
      case TextKind::GbkLeadRun:
        // Hanzi 0xB0A1 to 0xBFFE: lead and trail both in 0x81 to 0xFE.
        byte = static_cast<unsigned char>(i % 2 == 0 ? 0xB0 + k % 16
                                                     : 0xA1 + k % 94);
        break;
    }
    text[i] = static_cast<char>(byte);
  }
  return text;
}

std::vector<unsigned char> MakePayload(std::size_t length) {
  std::vector<unsigned char> payload(length);
  for (std::size_t i = 0; i < length; ++i) {
    payload[i] = static_cast<unsigned char>(i * 31 + 7);
  }
  return payload;
}

QORVSymSrcRegData MakeRegRecord(const std::string& text1,
                                const std::string& text2) {
  QORVSymSrcRegData record{};
  record.value1 = 0x01020304;
  record.value2 = 0x05060708;
  // The record declares its strings char*; the clerks only read them.
  record.text1 = const_cast<char*>(text1.c_str());
  record.text2 = const_cast<char*>(text2.c_str());
  record.value3 = 0x090A0B0C;
  return record;
}

QORVAddData MakeAddRecord(const std::vector<unsigned char>& payload) {
  QORVAddData record = Testing::ExampleAddRecord(
      7, std::string_view(reinterpret_cast<const char*>(payload.data()),
                          payload.size()));
  for (unsigned char i = 0; i < 7; ++i) {
    record.sourceId.extension[i] = static_cast<unsigned char>(0xA1 + i);
  }
  return record;
}

SymbolTableClerk::~SymbolTableClerk() noexcept(false) = default;

bool SymbolTableClerk::Answer(const ZKIPC::BlockMsg&,
                              const QORVSymSrcRegData& record,
                              ZKIPC::Reply& reply) {
  // The symbol table would key its answer on the record; this one hands
  // back the first bytes of text1 as the information.
  unsigned char info[kAnsweredInfoSize] = {};
  const std::size_t length = std::strlen(record.text1);
  std::memcpy(info, record.text1, length < sizeof info ? length : sizeof info);
  return QORV::SetSymSrcRegReply(&reply, kAnsweredSsId, info, sizeof info);
}

}  // namespace QORV::Bench
