// Clerks, inputs and naming shared by the benchmarks of the shipped
// library. Everything here uses the library as a user does: its public
// headers and its exported functions; the protected operations through a
// derived clerk.
//
// Benchmarks are registered under names of the form
//   <operation>:<against>/<text>/<bytes>   registration records
//   <operation>:<against>/<bytes>          add-data records
// ("reg.marshal:floor/sbcs/64"), which the table (Table.cpp) sorts into
// rows and columns.
#ifndef QORVMAIL_BENCH_BENCHSUPPORT_H_
#define QORVMAIL_BENCH_BENCHSUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "support/Clerks.h"

namespace QORV::Bench {

// The string lengths (bytes before the terminator) and payload lengths
// that every benchmark of a record runs at.
inline const std::vector<std::size_t> kTextLengths = {8, 64, 4096};
inline const std::vector<std::size_t> kPayloadLengths = {1, 64, 4096, 65536,
                                                         1048576};

// The kinds of registration text. The library takes its code page once,
// from the environment, when it is loaded: the single-byte kind runs in a
// process without lead bytes (LC_ALL=C.UTF-8), the double-byte kinds in one
// with code page 932 (LC_ALL=ja_JP.SJIS).
enum class TextKind {
  // One-byte text.
  Sbcs,
  // Shift_JIS kana (0x82 0xA0 ...): lead bytes whose trail bytes are not
  // lead-byte values.
  Dbcs,
  // Shift_JIS kanji whose trail bytes are lead-byte values too
  // (0x89 0x81 ...): the string ends in a run of lead-byte values as long
  // as the string itself.
  DbcsLeadRun,
  // GBK hanzi whose trail bytes are lead-byte values too (0xB0 0xA1 ...),
  // in code page 936; only the internal suite measures it.
  GbkLeadRun,
};

const char* KindName(TextKind kind);

// The code page that the loaded library measures strings by, as a user
// can tell it: 932, or 0 for one without lead bytes; -1 for any other.
int LibraryCodePage();
// The text kinds that can be measured in a process whose library has
// `codePage`.
std::vector<TextKind> KindsFor(int codePage);

// `length` bytes of text of `kind` (length even for double-byte kinds);
// `seed` varies the characters so that text1 and text2 differ.
std::string MakeText(TextKind kind, std::size_t length, unsigned seed);

// `length` payload bytes.
std::vector<unsigned char> MakePayload(std::size_t length);

// A record over `text1` and `text2`, which must outlive it.
QORVSymSrcRegData MakeRegRecord(const std::string& text1,
                                const std::string& text2);
// A record whose payload is `payload`, which must outlive it.
QORVAddData MakeAddRecord(const std::vector<unsigned char>& payload);

// The SS_ID that the answering side hands out, and the information bytes
// that come with it.
inline constexpr unsigned char kAnsweredSsId = 42;
inline constexpr std::size_t kAnsweredInfoSize = 16;

// The clerk of the benchmarks: Testing::TestClerk, the smallest complete
// clerk with the protected operations opened up, as a user's derived clerk
// has them.
using BenchClerk = Testing::TestClerk;

// The library's operations on either record, by overload, for code that
// serves both.
inline bool Marshal(const BenchClerk& clerk, const QORVSymSrcRegData& record,
                    ZKIPC::BlockMsg& msg) {
  return clerk.MarshallSymSrcRegMsg(record, msg);
}
inline bool Marshal(const BenchClerk& clerk, const QORVAddData& record,
                    ZKIPC::BlockMsg& msg) {
  return clerk.MarshallAddDataMsg(record, msg);
}
inline bool Unmarshal(const BenchClerk& clerk, const ZKIPC::BlockMsg& msg,
                      QORVSymSrcRegData& record) {
  return clerk.UnmarshallSymSrcRegMsg(msg, record);
}
inline bool Unmarshal(const BenchClerk& clerk, const ZKIPC::BlockMsg& msg,
                      QORVAddData& record) {
  return clerk.UnmarshallAddDataMsg(msg, record);
}

// A clerk on a sending office: it marshals and unmarshals, and is never
// attached.
struct SendingSide {
  SendingSide() : office(PostOfficeRole::Sender), clerk(&office, 7, nullptr) {}
  ZKIPC::PostOffice office;
  BenchClerk clerk;
};

// The application's clerk on the answering side: answers each registration
// that reaches it with kAnsweredSsId and kAnsweredInfoSize information
// bytes.
class SymbolTableClerk : public Testing::AnsweringClerk {
 public:
  using AnsweringClerk::AnsweringClerk;
  ~SymbolTableClerk() noexcept(false) override;

 protected:
  bool Answer(const ZKIPC::BlockMsg& msg, const QORVSymSrcRegData& record,
              ZKIPC::Reply& reply) override;
};

// Registration of each family of benchmarks for the text kinds `kinds`;
// add-data ones when `addData`.
void RegisterClerkBenchmarks(const std::vector<TextKind>& kinds, bool addData);
void RegisterPeerBenchmarks(const std::vector<TextKind>& kinds, bool addData);

}  // namespace QORV::Bench

#endif  // QORVMAIL_BENCH_BENCHSUPPORT_H_
