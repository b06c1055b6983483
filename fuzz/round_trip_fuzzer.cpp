// Round trips of records made from the input: every field must come back
// equal.
//   - A registration record goes from a sending clerk through the stand-in
//     exchange to a master clerk, which reads it and answers with a reply
//     made from the input; the sender must get that SS_ID and information.
//   - An add-data record is marshalled on a sending clerk and unmarshalled
//     on a receiving clerk whose SS_ID comes from the input.
// Strings may hold lead bytes (and end in one) of the code page chosen by
// the input; their sizes agree with a walk over their characters by every
// scan of the size rule that this CPU runs, and the round trip takes the
// scan that the input picks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "clerks/RegBlock.h"
#include "platform/CodePageOverride.h"
#include "platform/LeadBytes.h"
#include "platform/Platform.h"
#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Clerks.h"

namespace {

using QORV::Fuzz::Inside;
using QORV::Testing::TestClerk;

// The size rule as a walk over whole characters, to hold MeasureText to.
std::size_t WalkedSize(const char* text) {
  if (text == nullptr) return 1;
  std::size_t at = 0;
  while (text[at] != '\0') {
    if (QORV::Platform::IsLeadByte(static_cast<unsigned char>(text[at]))) {
      if (text[at + 1] == '\0') break;
      at += 2;
    } else {
      at += 1;
    }
  }
  return at + 1;
}

const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }

using QORV::Platform::CodePageOverride;
using QORV::Platform::LeadScan;
constexpr LeadScan kScans[] = {LeadScan::Scalar, LeadScan::Sse2,
                               LeadScan::Avx2};

// Whether this CPU runs each of kScans, asked once: the CPU's answer costs
// more than a run.
bool Runs(LeadScan scan) {
  static const bool runs[] = {true, QORV::Platform::CanRun(LeadScan::Sse2),
                              QORV::Platform::CanRun(LeadScan::Avx2)};
  return runs[static_cast<int>(scan)];
}

// The size rule by every scan agrees with the walk, on `text` and on
// `text` repeated past the vector scans' widest step (128 bytes).
void CheckSizes(const char* text) {
  const LeadScan chosen = QORV::Platform::ModuleCodePage::Table().scan;
  std::string repeated;
  while (text != nullptr && *text != '\0' && repeated.size() < 200) {
    repeated += text;
  }
  const std::size_t size = WalkedSize(text);
  const std::size_t repeatedSize = WalkedSize(repeated.c_str());
  for (LeadScan scan : kScans) {
    // The vector scans serve code pages whose lead bytes form one range.
    if (scan != LeadScan::Scalar &&
        !QORV::Platform::ModuleCodePage::Table().oneRange) {
      break;
    }
    if (!Runs(scan)) continue;
    CodePageOverride::ForceScan(scan);
    FUZZ_CHECK(QORV::Wire::MeasureText(text) == size);
    FUZZ_CHECK(QORV::Wire::MeasureText(repeated.c_str()) == repeatedSize);
  }
  CodePageOverride::ForceScan(chosen);
}

// What the master clerk is to expect and to answer, for one run.
struct RunState {
  const QORVSymSrcRegData* sent = nullptr;
  unsigned char answerId = 0;
  std::vector<unsigned char> answerInfo;
  int delivered = 0;
};
RunState current;

// Answers registrations as an application's master clerk would, after
// checking the block.
class MasterClerk : public QORV::Testing::AnsweringClerk {
 public:
  using AnsweringClerk::AnsweringClerk;

 protected:
  bool Answer(const ZKIPC::BlockMsg& msg, const QORVSymSrcRegData& read,
              ZKIPC::Reply& reply) override {
    ++current.delivered;
    const QORVSymSrcRegData& sent = *current.sent;
    FUZZ_CHECK(read.value1 == sent.value1 && read.value2 == sent.value2 &&
               read.value3 == sent.value3);
    FUZZ_CHECK(std::strcmp(read.text1, OrEmpty(sent.text1)) == 0);
    FUZZ_CHECK(std::strcmp(read.text2, OrEmpty(sent.text2)) == 0);
    const std::size_t length1 = std::strlen(read.text1);
    const std::size_t length2 = std::strlen(read.text2);
    FUZZ_CHECK(Inside(read.text1, length1 + 1, msg.data, msg.size));
    FUZZ_CHECK(Inside(read.text2, length2 + 1, msg.data, msg.size));
    FUZZ_CHECK(read.text2 == read.text1 + length1 + 1);

    // The block: its size by the size rule, text1 at 20, text2 offset just
    // after text1's terminator (text1 is always laid out whole).
    const auto* block = static_cast<const unsigned char*>(msg.data);
    FUZZ_CHECK(msg.size == 27 + (length1 + 1) + WalkedSize(sent.text2));
    FUZZ_CHECK(QORV::Wire::DecodeFixed32(block + 8) == 20);
    FUZZ_CHECK(QORV::Wire::DecodeFixed32(block + 12) == 20 + length1 + 1);

    FUZZ_CHECK(QORV::Testing::SetReply(reply, current.answerId,
                                       current.answerInfo.data(),
                                       current.answerInfo.size()));
    return true;
  }
};

struct World {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice masterOffice{PostOfficeRole::Master, exchange};
  ZKIPC::PostOffice senderOffice{PostOfficeRole::Sender, exchange};
  MasterClerk master{&masterOffice};
};

// A string of up to 64 bytes, without NUL, or null.
char* TakeText(FuzzedDataProvider& in, std::string& store) {
  const bool null = in.ConsumeBool();
  store = in.ConsumeRandomLengthString(64);
  store = store.c_str();  // up to the first NUL
  return null ? nullptr : &store[0];
}

void RoundTripRegistration(FuzzedDataProvider& in, World& world) {
  std::string store1, store2;
  QORVSymSrcRegData sent{};
  sent.value1 = in.ConsumeIntegral<std::uint32_t>();
  sent.value2 = in.ConsumeIntegral<std::uint32_t>();
  sent.value3 = in.ConsumeIntegral<std::uint32_t>();
  sent.text1 = TakeText(in, store1);
  sent.text2 = TakeText(in, store2);
  CheckSizes(sent.text1);
  CheckSizes(sent.text2);

  const unsigned char answerId = in.ConsumeIntegral<unsigned char>();
  const std::vector<unsigned char> answerInfo = in.ConsumeBytes<unsigned char>(
      in.ConsumeIntegralInRange<std::size_t>(0, 64));
  current.sent = &sent;
  current.delivered = 0;
  current.answerId = answerId;
  current.answerInfo = answerInfo;

  const TestClerk sender(&world.senderOffice, 0, nullptr);
  void* info = nullptr;
  unsigned int infoSize = 0;
  const short result = sender.SendSymSrcRegMsg(sent, &info, infoSize);
  FUZZ_CHECK(current.delivered == 1);
  FUZZ_CHECK(result == answerId);
  FUZZ_CHECK(infoSize == answerInfo.size());
  if (answerInfo.empty()) {
    FUZZ_CHECK(info == nullptr);
  } else {
    FUZZ_CHECK(info != nullptr);
    FUZZ_CHECK(std::memcmp(info, answerInfo.data(), infoSize) == 0);
  }
  sender.DestroySymSrcInfo(&info);
  current.sent = nullptr;
}

void RoundTripAddData(FuzzedDataProvider& in, ZKIPC::PostOffice& office) {
  QORVAddData sent;
  sent.sourceId = SourceId(in.ConsumeIntegral<unsigned char>());
  for (unsigned char& b : sent.sourceId.extension)
    b = in.ConsumeIntegral<unsigned char>();
  sent.extra0 = in.ConsumeIntegral<unsigned char>();
  sent.extra1 = in.ConsumeIntegral<unsigned char>();
  sent.extra2 = in.ConsumeIntegral<unsigned char>();
  sent.extra3 = in.ConsumeIntegral<unsigned char>();
  sent.extra4 = in.ConsumeIntegral<unsigned char>();
  for (unsigned char& b : sent.tail) b = in.ConsumeIntegral<unsigned char>();
  const unsigned char clerkId = in.ConsumeIntegral<unsigned char>();
  const std::vector<unsigned char> payload = in.ConsumeBytes<unsigned char>(
      in.ConsumeIntegralInRange<std::size_t>(0, 256));
  sent.length = static_cast<std::uint32_t>(payload.size());
  // Whatever the sender's pointer, the block carries the payload offset.
  sent.data = payload.empty() ? (in.ConsumeBool() ? nullptr : &clerkId)
                              : payload.data();

  TestClerk sender(&office, 0, nullptr);
  ZKIPC::BlockMsg msg;
  FUZZ_CHECK(sender.MarshallAddDataMsg(sent, msg));
  FUZZ_CHECK(msg.size == sent.length + 31);
  const auto* block = static_cast<const unsigned char*>(msg.data);
  FUZZ_CHECK(QORV::Wire::DecodeFixed32(block + 12) == 24);

  const TestClerk receiver(&office, clerkId, nullptr);
  QORVAddData read;
  read.data = &clerkId;
  const bool accepted = receiver.UnmarshallAddDataMsg(msg, read);
  if (sent.length == 0) {
    // 31 bytes: shorter than the fixed part, so refused untouched.
    FUZZ_CHECK(!accepted);
    FUZZ_CHECK(read.data == &clerkId && read.length == 0);
  } else {
    const unsigned char theirs = sent.sourceId.ssId;
    FUZZ_CHECK(accepted == (clerkId == 0 || theirs == 0 || clerkId == theirs));
    FUZZ_CHECK(read.sourceId.ssId == sent.sourceId.ssId);
    FUZZ_CHECK(
        std::memcmp(read.sourceId.extension, sent.sourceId.extension, 7) == 0);
    FUZZ_CHECK(read.length == sent.length);
    FUZZ_CHECK(read.extra0 == sent.extra0 && read.extra1 == sent.extra1 &&
               read.extra2 == sent.extra2 && read.extra3 == sent.extra3 &&
               read.extra4 == sent.extra4);
    FUZZ_CHECK(std::memcmp(read.tail, sent.tail, 3) == 0);
    if (accepted) {
      FUZZ_CHECK(read.data == block + 24);
      FUZZ_CHECK(std::memcmp(read.data, payload.data(), payload.size()) == 0);
    } else {
      FUZZ_CHECK(read.data == nullptr);
    }
  }
  sender.DestroyBlockMsgContents(msg.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  CodePageOverride::Use(in.PickValueInArray({1252u, 932u, 936u, 949u, 950u}));
  const LeadScan scan = in.PickValueInArray(kScans);
  if (QORV::Platform::ModuleCodePage::Table().oneRange && Runs(scan)) {
    CodePageOverride::ForceScan(scan);
  }
  QORV::Testing::ResetAllocations();
  RoundTripRegistration(in, world);
  RoundTripAddData(in, world.senderOffice);
  FUZZ_CHECK(QORV::Testing::BlocksOutstanding() == 0);
  return 0;
}
