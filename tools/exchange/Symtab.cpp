// qorvmail-symtab: the symbol table of the main job, as its own process.
// It hosts the exchange at an endpoint, keeps the table of symbol sources
// in a master clerk, answers each registration with the source's SS_ID and
// a line of information, prints every registration and add-data it
// receives, and stops cleanly on SIGINT, SIGTERM or Ctrl-C, removing its
// socket file.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/ZKIPC.h"

namespace {

constexpr char kUsage[] =
    "usage: qorvmail-symtab [--print-blocks] ENDPOINT\n"
    "\n"
    "Hosts the exchange of the symbol sources at ENDPOINT (unix:PATH on\n"
    "Linux, pipe:NAME on Windows, tcp:HOST:PORT@FILE on both, HOST a\n"
    "loopback address and PORT 0 to let the system pick one) and keeps\n"
    "their table: each registration is answered with the source's SS_ID (1\n"
    "to 255, the same again for a name already in the table; 0 for a\n"
    "source without a name or when the table is full) and a line of\n"
    "information. Prints the endpoint it serves, and each registration and\n"
    "each add-data message (\"QORV.SYMSRC.ADDDATA\") it receives; accepts\n"
    "add-data only for SS_IDs it gave out. Runs until SIGINT, SIGTERM or\n"
    "Ctrl-C; exits 0 after a clean stop, 2 when it cannot host.\n"
    "\n"
    "  --print-blocks  print each block as received, before it is read:\n"
    "                  \"[symtab] block NAME SIZE HEX\"\n";

// Who sent a carried message, for the printed lines.
std::string Sender(const ConnectionContext* context) {
  if (context == nullptr) return "this process";
  // tcp: names no process, only the peer's address.
  if (context->processId == 0)
    return "the peer at " + std::string(context->user);
  return "process " + std::to_string(context->processId) + " (user " +
         context->user + ")";
}

class SymbolTable : public SymSrcMailClerk {
 public:
  SymbolTable(ZKIPC::PostOffice* office, bool printBlocks)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr),
        printBlocks_(printBlocks) {}
  ~SymbolTable() noexcept(false) override = default;
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  void PrintSummary() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::printf(
        "[symtab] %zu sources in the table, %u registrations, %u "
        "add-data messages\n",
        ids_.size(), registrations_, addData_);
  }

 protected:
  // Deliveries come from the host's I/O threads, several at once.
  int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                           const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    if (printBlocks_) Print("[symtab] " + QORV::Job::BlockLine(msg.name, msg));
    if (std::strcmp(msg.name, QORV::kRegisterMsgName) == 0) {
      return Register(context, msg, reply);
    }
    if (std::strcmp(msg.name, QORV::Job::kAddDataMsgName) == 0) {
      return AddData(context, msg);
    }
    return 0;
  }

 private:
  int Register(const ConnectionContext* context, const ZKIPC::BlockMsg& msg,
               ZKIPC::Reply* reply) {
    QORVSymSrcRegData record{};
    if (!UnmarshallSymSrcRegMsg(msg, record)) {
      Print("[symtab] refused a malformed registration block from " +
            Sender(context));
      return 0;
    }
    const std::string name = record.text1;
    unsigned char id = 0;
    std::string info;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++registrations_;
      if (!name.empty()) {
        auto known = ids_.find(name);
        if (known == ids_.end() && ids_.size() < 255) {
          const auto next = static_cast<unsigned char>(ids_.size() + 1);
          known = ids_.emplace(name, next).first;
          names_[next] = name;
        }
        if (known != ids_.end()) id = known->second;
      }
      info = id != 0
                 ? "symbol table " + std::to_string(QORV::Job::ProcessId()) +
                       ": \"" + name + "\" is SS_ID " + std::to_string(id)
                 : "";
    }
    Print("[symtab] registration from " + Sender(context) + ": \"" + name +
          "\" (\"" + record.text2 + "\", values " +
          std::to_string(record.value1) + " " + std::to_string(record.value2) +
          " " + std::to_string(record.value3) + ") -> SS_ID " +
          std::to_string(id));
    QORV::SetSymSrcRegReply(reply, id, info.data(),
                            static_cast<unsigned int>(info.size()));
    return 1;
  }

  int AddData(const ConnectionContext* context, const ZKIPC::BlockMsg& msg) {
    QORVAddData record;
    if (!UnmarshallAddDataMsg(msg, record)) {
      Print("[symtab] refused a malformed add-data block from " +
            Sender(context));
      return 0;
    }
    const unsigned char id = record.sourceId.ssId;
    std::string name;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto known = names_.find(id);
      if (known != names_.end()) {
        name = known->second;
        ++addData_;
      }
    }
    const std::string payload(static_cast<const char*>(record.data),
                              record.length);
    if (name.empty()) {
      Print("[symtab] refused add-data of unknown SS_ID " + std::to_string(id) +
            " from " + Sender(context));
      return 0;
    }
    Print("[symtab] add-data from " + Sender(context) + ": SS_ID " +
          std::to_string(id) + " (\"" + name + "\"), " +
          std::to_string(record.length) + " bytes \"" + payload + "\"");
    return 1;
  }

  // One whole line, whatever the other threads print.
  void Print(const std::string& line) {
    const std::lock_guard<std::mutex> lock(printMutex_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::map<std::string, unsigned char> ids_;
  std::map<unsigned char, std::string> names_;
  unsigned int registrations_ = 0;
  unsigned int addData_ = 0;
  std::mutex printMutex_;
  const bool printBlocks_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool printBlocks =
      argc == 3 && std::strcmp(argv[1], "--print-blocks") == 0;
  if (argc != 2 && !printBlocks) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* endpoint = argv[argc - 1];
  // Before the host's threads start, so that only main takes the signal.
  QORV::Job::StopRequest stop;

  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  SymbolTable table(&master, printBlocks);
  std::string error;
  if (!exchange.Host(endpoint, {}, &error)) {
    std::fprintf(stderr, "qorvmail-symtab: %s\n", error.c_str());
    return 2;
  }
  // The endpoint served, which for tcp: names the port the system picked.
  std::printf("[symtab] serving %s (process %lu)\n",
              exchange.Endpoint().c_str(), QORV::Job::ProcessId());
  std::fflush(stdout);

  const char* why = stop.Wait();
  exchange.Leave();
  std::printf("[symtab] stopped by %s\n", why);
  table.PrintSummary();
  return 0;
}
