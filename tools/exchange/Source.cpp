// qorvmail-source: a symbol source of the main job, as its own process. It
// joins the exchange hosted at an endpoint, registers each name it is
// given, sends add-data tagged with the SS_ID that came back, and prints
// what the symbol table answered, escaped (or as JSON) so that a table
// cannot forge a line or reach the terminal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "Job.h"
#include "QORVMail/MarshalledMsg.h"
#include "QORVMail/SourceClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace {

using QORV::Tools::Json;
using QORV::Tools::PutText;
using QORV::Tools::Quoted;

// Run joins the exchange, puts a sending post office on it and drives a PrintingSource, the
// library's clerk with printing added, in two passes. The first registers the names and collects
// one SS_ID for each; the second sends add-data under the SS_IDs that are not 0. A stray add-data
// may follow, for which refusal is the good outcome. The results are folded into one flag that
// becomes the exit status, and a failure in the middle does not keep the later messages from being
// sent.
constexpr char kUsage[] =
    "usage: qorvmail-source [--print-blocks] [--json] [--from TEXT]\n"
    "                       [--stray-id N] [--wait MS] [--linger MS]\n"
    "                       ENDPOINT NAME...\n";

constexpr char kHelp[] =
    "Joins the exchange hosted at ENDPOINT (unix:PATH on Linux, pipe:NAME\n"
    "on Windows, tcp:HOST:PORT@FILE or tcp:@FILE on both; see\n"
    "qorvmail-symtab), registers a symbol source for each NAME, then sends\n"
    "one add-data message (\"QORV.SYMSRC.ADDDATA\") for each, tagged with\n"
    "the SS_ID its registration got. Prints every answer, the table's\n"
    "information with every byte outside printable ASCII as \\xNN.\n"
    "\n"
    "  --print-blocks  print each block as marshalled, before it is sent:\n"
    "                  \"[source] block NAME SIZE HEX\"\n"
    "  --from TEXT     name the sender TEXT in the texts and payloads\n"
    "                  instead of \"process PID\", so that the blocks are the\n"
    "                  same from run to run and on both platforms\n"
    "  --stray-id N    also send one add-data tagged with SS_ID N (1 to\n"
    "                  255), which the symbol table did not give out and\n"
    "                  must refuse\n"
    "  --wait MS       wait up to MS milliseconds for a symbol table to\n"
    "                  serve ENDPOINT, so that the source may start first\n"
    "                  (by default it fails at once when none serves it)\n"
    "  --linger MS     stay joined MS milliseconds after the last message\n"
    "                  before it leaves\n"
    "  --json          print one JSON object a line instead, one for each\n"
    "                  event: registration, add-data, block\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exits 0 when every registration got an SS_ID, every add-data was\n"
    "accepted and the stray one refused, 1 when not, 2 for a usage error or\n"
    "when it cannot join.\n";

// The library's SourceClerk, which also prints what it sends and what it
// is answered.
class PrintingSource : public QORV::SourceClerk {
 public:
  PrintingSource(ZKIPC::PostOffice* office, QORV::Job::Printer& out,
                 bool printBlocks)
      : SourceClerk(office), out_(out), printBlocks_(printBlocks) {}
  // A clerk's destructor may throw, so this one is declared to allow it. Were it noexcept, such an
  // exception would end the process instead of reaching the handler in main.
  ~PrintingSource() noexcept(false) override = default;
  PrintingSource(const PrintingSource&) = delete;
  PrintingSource& operator=(const PrintingSource&) = delete;

  // Registers `name`; returns its SS_ID, 0 when it got none.
  unsigned char Register(const char* name, std::uint32_t value,
                         const std::string& from) {
    // The record holds bare pointers into these two strings, so they are named locals that live
    // through both the printing and the registration. With value 20, name "b" and sender "process
    // 42", the record carries 20, 21 and 22, and the second text is: source "b" of process 42.
    std::string text1(name);
    std::string text2 = "source \"" + text1 + "\" of " + from;
    const QORVSymSrcRegData record{value, value + 1, text1.data(), text2.data(),
                                   value + 2};
    if (printBlocks_) {
      // The clerk marshals the same record again in Register; this is the
      // block that the symbol table must receive.
      QORV::MarshalledMsg out(*this);
      // This copy is printed, not sent. If it cannot be marshalled nothing is printed, and the
      // registration below goes ahead and gives its own result.
      if (MarshallSymSrcRegMsg(record, out.Msg())) {
        PrintBlock(QORV::kRegisterMsgName, out.Msg());
      }
    }
    // The qualifier is needed because this class's Register hides the clerk's. The information
    // pointer is taken from this object, so it is used only while the object is in scope.
    const QORV::Registration registration = SourceClerk::Register(record);
    const void* info = registration.Info();
    const std::uint32_t infoSize = registration.InfoLength();
    if (out_.json()) {
      Json event{{"event", "registration"}};
      PutText(event, "name", text1);
      event["ss_id"] = registration.SsId();
      event["reason"] = registration.Reason();
      // A null pointer means no information came back and gives JSON null; information of length 0
      // gives an empty text instead.
      if (info != nullptr) {
        PutText(event, "information", info, infoSize);
      } else {
        event["information"] = nullptr;
      }
      out_.Event(event);
    } else {
      std::string line = "[source] registered " + Quoted(text1) + ": SS_ID " +
                         std::to_string(registration.SsId());
      if (info != nullptr) {
        line += ", information " +
                Quoted(std::string(static_cast<const char*>(info), infoSize));
      }
      if (!registration.Registered()) {
        line += std::string(" (") + registration.Reason() + ")";
      }
      out_.Line(line);
    }
    return registration.SsId();
  }

  // Sends `text` as add-data tagged with `id`; true when the symbol table
  // took it. `stray` marks the one that it must refuse.
  bool SendData(unsigned char id, const std::string& text, bool stray) {
    // The record is declared without an initializer, so the fields that carry nothing, extra0 and
    // tail, are zeroed by hand. The data pointer refers to the caller's text, which must stay
    // alive until the message has gone.
    QORVAddData record;
    record.sourceId = SourceId(id);
    record.length = static_cast<std::uint32_t>(text.size());
    record.data = text.data();
    record.extra0 = 0;
    std::memset(record.tail, 0, sizeof record.tail);
    QORV::MarshalledMsg out(*this);
    const bool marshalled = MarshallAddDataMsg(record, out.Msg());
    // This starts as Ok although nothing has been sent yet, so it means something only together
    // with the marshalled flag. That is why the acceptance below tests both, and why the JSON
    // leaves "status" out when marshalling failed.
    ZKIPC::Status status = ZKIPC::Status::Ok;
    if (marshalled) {
      out.Msg().SetName(QORV::Job::kAddDataMsgName);
      if (printBlocks_) PrintBlock(QORV::Job::kAddDataMsgName, out.Msg());
      ZKIPC::Reply reply;
      // The reply object is passed but not read: for add-data the status alone says whether the
      // table took it.
      status = postOffice->SendMsg(out.Msg(), &reply, nullptr);
    }
    const bool accepted = marshalled && status == ZKIPC::Status::Ok;
    if (out_.json()) {
      Json event{{"event", "add-data"},
                 {"ss_id", id},
                 {"length", text.size()},
                 {"stray", stray},
                 {"marshalled", marshalled}};
      if (marshalled) event["status"] = ZKIPC::StatusName(status);
      event["accepted"] = accepted;
      out_.Event(event);
    } else if (!marshalled) {
      out_.Line("[source] add-data for SS_ID " + std::to_string(id) +
                ": not marshalled");
    } else {
      out_.Line("[source] add-data for SS_ID " + std::to_string(id) + ", " +
                std::to_string(text.size()) +
                " bytes: " + (accepted ? "accepted" : "not accepted") +
                " (status " + ZKIPC::StatusName(status) + ")");
      if (stray) {
        out_.Line("[source] add-data for stray SS_ID " + std::to_string(id) +
                  ": " +
                  (accepted ? "accepted, but it should not have been"
                            : "refused, as it should be"));
      }
    }
    // True means taken, for a stray message too, so the caller has to invert the result in that
    // case.
    return accepted;
  }

 private:
  // The name comes from the caller, so the block can be printed without the message having been
  // given its name first.
  void PrintBlock(const char* name, const ZKIPC::BlockMsg& msg) {
    if (out_.json()) {
      out_.Event(QORV::Job::BlockEvent(name, msg));
    } else {
      out_.Line("[source] " + QORV::Job::BlockLine(name, msg));
    }
  }

  QORV::Job::Printer& out_;
  const bool printBlocks_;
};

}  // namespace

namespace {

int Run(int argc, char** argv) {
  QORV::Tools::CommandLine line("qorvmail-source", kUsage, kHelp,
                                {{"print-blocks"},
                                 {"json"},
                                 {"from", "TEXT"},
                                 {"stray-id", "N"},
                                 {"wait", "MS"},
                                 {"linger", "MS"}});
  if (const auto done = line.Parse(argc, argv)) return *done;
  if (line.Operands().size() < 2) return line.Fail("give ENDPOINT and a NAME");
  unsigned long strayId = 0;  // 0: send none
  // Leaving 0 out of the range keeps it free to mean "none", and 255 as the top lets the value fit
  // the unsigned char it is cast to later.
  if (line.Has("stray-id") &&
      !QORV::Tools::ParseWhole(line.Value("stray-id"), 1, 255, strayId)) {
    return line.Fail(std::string("--stray-id takes 1 to 255, not '") +
                     line.Value("stray-id") + "'");
  }
  ZKIPC::ExchangeLimits limits;
  unsigned long linger = 0;
  for (const char* option : {"wait", "linger"}) {
    unsigned long ms = 0;
    if (!line.Has(option)) continue;
    // The bound is one day, 24 x 3600 x 1000 = 86400000 ms, which fits 32 bits, so the cast for
    // the wait loses nothing.
    if (!QORV::Tools::ParseWhole(line.Value(option), 0, 86400000, ms)) {
      return line.Fail(std::string("--") + option +
                       " takes 0 to 86400000 ms, not '" + line.Value(option) +
                       "'");
    }
    if (std::strcmp(option, "wait") == 0) {
      limits.joinWaitMilliseconds = static_cast<std::uint32_t>(ms);
    } else {
      linger = ms;
    }
  }
  const std::string from =
      line.Has("from") ? line.Value("from")
                       : "process " + std::to_string(QORV::Job::ProcessId());
  const char* endpoint = line.Operands()[0];
  const std::vector<const char*> names(line.Operands().begin() + 1,
                                       line.Operands().end());
  QORV::Job::Printer out(line.Has("json"));

  ZKIPC::Exchange exchange;
  std::string error;
  if (!exchange.Join(endpoint, limits, &error)) {
    std::fprintf(stderr, "qorvmail-source: %s\n", error.c_str());
    return 2;
  }
  // Locals are destroyed in reverse order, so the clerk goes before the office it points to, and
  // the office before the exchange. Keep the declarations in this order.
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  PrintingSource clerk(&office, out, line.Has("print-blocks"));

  bool allWent = true;
  std::vector<unsigned char> ids;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A failed registration adds a 0 rather than nothing, so ids[i] goes on matching names[i] in
    // the second pass. The values step by ten: the first name sends 10, 11 and 12, the second 20,
    // 21 and 22.
    ids.push_back(clerk.Register(
        names[i], static_cast<std::uint32_t>(10 * (i + 1)), from));
    allWent = allWent && ids.back() != 0;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == 0) continue;
    const std::string text =
        "data of " + std::string(names[i]) + " from " + from;
    // The call stands to the left of && on purpose: the other way round, one failure would
    // short-circuit the rest and their data would not be sent. Skipped SS_IDs of 0 were already
    // counted as failures in the first pass.
    allWent = clerk.SendData(ids[i], text, false) && allWent;
  }
  if (strayId != 0) {
    const bool taken = clerk.SendData(static_cast<unsigned char>(strayId),
                                      "stray data from " + from, true);
    // Inverted, because here being accepted is the failure.
    allWent = !taken && allWent;
  }
  // The pause comes while the clerk, office and exchange are still in scope; the source leaves
  // when they are destroyed on return.
  if (linger != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  return allWent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& failure) {
    // Only memory running out reaches here (the JSON writer's).
    std::fprintf(stderr, "qorvmail-source: %s\n", failure.what());
    return 2;
  }
}
