// Clerks, inputs and naming shared by the benchmarks.
//
// Every benchmark is registered under a name of the form
//   <what>/<text>/<bytes>   for registration records, or
//   <what>/<bytes>          for add-data records,
// which the ratio table (RatioTable.cpp) pairs up: "reg.marshal/sbcs/64"
// with "floor.reg.marshal/sbcs/64", and so on.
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

// The kinds of registration text, each measured in its own code page.
enum class TextKind {
  // One-byte text in code page 1252, which has no lead bytes.
  Sbcs,
  // Shift_JIS kana (0x82 0xA0 ...) in code page 932: lead bytes whose
  // trail bytes are not lead-byte values.
  Dbcs,
  // Shift_JIS kanji whose trail bytes are lead-byte values too
  // (0x89 0x81 ...), in code page 932: the string ends in a run of lead-byte
  // values as long as the string itself.
  DbcsLeadRun,
};

inline const std::vector<TextKind> kTextKinds = {TextKind::Sbcs, TextKind::Dbcs,
                                                 TextKind::DbcsLeadRun};

const char* KindName(TextKind kind);
unsigned int KindCodePage(TextKind kind);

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

// Registration of each family of benchmarks; BenchMain.cpp calls them.
void RegisterClerkBenchmarks();
void RegisterPeerBenchmarks();

}  // namespace QORV::Bench

#endif  // QORVMAIL_BENCH_BENCHSUPPORT_H_
