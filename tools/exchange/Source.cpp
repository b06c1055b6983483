// qorvmail-source: a symbol source of the main job, as its own process. It
// joins the exchange hosted at an endpoint, registers each name it is
// given, sends add-data tagged with the SS_ID that came back, and prints
// what the symbol table answered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Job.h"
#include "QORVMail/MarshalledMsg.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace {

constexpr char kUsage[] =
    "usage: qorvmail-source [--print-blocks] [--from TEXT] [--stray-id N]\n"
    "                       ENDPOINT NAME...\n"
    "\n"
    "Joins the exchange hosted at ENDPOINT (unix:PATH on Linux, pipe:NAME\n"
    "on Windows, tcp:HOST:PORT@FILE or tcp:@FILE on both; see\n"
    "qorvmail-symtab), registers a symbol source for each NAME, then sends\n"
    "one add-data message (\"QORV.SYMSRC.ADDDATA\") for each, tagged with\n"
    "the SS_ID its registration got. Prints every answer.\n"
    "\n"
    "  --print-blocks  print each block as marshalled, before it is sent:\n"
    "                  \"[source] block NAME SIZE HEX\"\n"
    "  --from TEXT     name the sender TEXT in the texts and payloads\n"
    "                  instead of \"process PID\", so that the blocks are the\n"
    "                  same from run to run and on both platforms\n"
    "  --stray-id N    also send one add-data tagged with SS_ID N (1 to\n"
    "                  255), which the symbol table did not give out and\n"
    "                  must refuse\n"
    "\n"
    "Exits 0 when every registration got an SS_ID, every add-data was\n"
    "accepted and the stray one refused, 1 when not, 2 for a usage error or\n"
    "when it cannot join.\n";

class SourceClerk : public SymSrcMailClerk {
 public:
  SourceClerk(ZKIPC::PostOffice* office, bool printBlocks)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr),
        printBlocks_(printBlocks) {}
  ~SourceClerk() noexcept(false) override = default;
  SourceClerk(const SourceClerk&) = delete;
  SourceClerk& operator=(const SourceClerk&) = delete;

  // Registers `name`; returns its SS_ID, 0 when it got none.
  unsigned char Register(const char* name, std::uint32_t value,
                         const std::string& from) {
    std::string text1(name);
    std::string text2 = "source \"" + text1 + "\" of " + from;
    const QORVSymSrcRegData record{value, value + 1, text1.data(), text2.data(),
                                   value + 2};
    if (printBlocks_) {
      // The clerk marshals the same record again in SendSymSrcRegMsg; this
      // is the block that the symbol table must receive.
      QORV::MarshalledMsg out(*this);
      if (MarshallSymSrcRegMsg(record, out.Msg())) {
        PrintBlock(QORV::kRegisterMsgName, out.Msg());
      }
    }
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    std::printf("[source] registered \"%s\": SS_ID %d", name, id);
    if (info != nullptr) {
      std::printf(", information \"%.*s\"", static_cast<int>(infoSize),
                  static_cast<const char*>(info));
    }
    std::printf("\n");
    DestroySymSrcInfo(&info);
    return static_cast<unsigned char>(id);
  }

  // Sends `text` as add-data tagged with `id`; true when the symbol table
  // took it.
  bool SendData(unsigned char id, const std::string& text) {
    QORVAddData record;
    record.sourceId = SourceId(id);
    record.length = static_cast<std::uint32_t>(text.size());
    record.data = text.data();
    record.extra0 = 0;
    std::memset(record.tail, 0, sizeof record.tail);
    QORV::MarshalledMsg out(*this);
    if (!MarshallAddDataMsg(record, out.Msg())) {
      std::printf("[source] add-data for SS_ID %u: not marshalled\n", id);
      return false;
    }
    out.Msg().SetName(QORV::Job::kAddDataMsgName);
    if (printBlocks_) PrintBlock(QORV::Job::kAddDataMsgName, out.Msg());
    ZKIPC::Reply reply;
    const ZKIPC::Status status =
        postOffice->SendMsg(out.Msg(), &reply, nullptr);
    std::printf("[source] add-data for SS_ID %u, %zu bytes: %s (status %d)\n",
                id, text.size(),
                status == ZKIPC::Status::Ok ? "accepted" : "not accepted",
                static_cast<int>(status));
    return status == ZKIPC::Status::Ok;
  }

 private:
  static void PrintBlock(const char* name, const ZKIPC::BlockMsg& msg) {
    std::printf("[source] %s\n", QORV::Job::BlockLine(name, msg).c_str());
  }

  bool printBlocks_;
};

struct Options {
  bool printBlocks = false;
  std::string from;
  unsigned char strayId = 0;  // 0: send none
  const char* endpoint = nullptr;
  std::vector<const char*> names;
};

// Returns false for a usage error.
bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--print-blocks") == 0) {
      options.printBlocks = true;
    } else if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
      options.from = argv[++i];
    } else if (std::strcmp(argv[i], "--stray-id") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long id = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || id < 1 || id > 255) return false;
      options.strayId = static_cast<unsigned char>(id);
    } else {
      return false;
    }
  }
  if (argc - i < 2) return false;
  options.endpoint = argv[i];
  options.names.assign(argv + i + 1, argv + argc);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string from =
      options.from.empty() ? "process " + std::to_string(QORV::Job::ProcessId())
                           : options.from;

  ZKIPC::Exchange exchange;
  std::string error;
  if (!exchange.Join(options.endpoint, {}, &error)) {
    std::fprintf(stderr, "qorvmail-source: %s\n", error.c_str());
    return 2;
  }
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  SourceClerk clerk(&office, options.printBlocks);

  bool allWent = true;
  std::vector<unsigned char> ids;
  for (std::size_t i = 0; i < options.names.size(); ++i) {
    ids.push_back(clerk.Register(
        options.names[i], static_cast<std::uint32_t>(10 * (i + 1)), from));
    allWent = allWent && ids.back() != 0;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == 0) continue;
    const std::string text =
        "data of " + std::string(options.names[i]) + " from " + from;
    allWent = clerk.SendData(ids[i], text) && allWent;
  }
  if (options.strayId != 0) {
    const bool taken =
        clerk.SendData(options.strayId, "stray data from " + from);
    std::printf("[source] add-data for stray SS_ID %u: %s\n", options.strayId,
                taken ? "accepted, but it should not have been"
                      : "refused, as it should be");
    allWent = !taken && allWent;
  }
  return allWent ? 0 : 1;
}
