// qorvmail-symtab: the symbol table of the main job, as its own process.
// It hosts the exchange at an endpoint, keeps the table of symbol sources
// in a master clerk, answers each registration with the source's SS_ID and
// a line of information, prints every registration and add-data it
// receives, and stops cleanly on SIGINT, SIGTERM or Ctrl-C, removing its
// socket file. What the sources send is printed escaped (or as JSON), so
// that no source can forge a line or reach the terminal.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "CommandLine.h"
#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"

namespace {

using QORV::Tools::Json;
using QORV::Tools::PutText;
using QORV::Tools::Quoted;

constexpr char kUsage[] =
    "usage: qorvmail-symtab [--print-blocks] [--json] ENDPOINT\n";

constexpr char kHelp[] =
    "Hosts the exchange of the symbol sources at ENDPOINT (unix:PATH on\n"
    "Linux, pipe:NAME on Windows, tcp:HOST:PORT@FILE on both, HOST a\n"
    "loopback address and PORT 0 to let the system pick one) and keeps\n"
    "their table: each registration is answered with the source's SS_ID (1\n"
    "to 255, the same again for a name already in the table; 0 for a\n"
    "source without a name or when the table is full) and a line of\n"
    "information. Prints the endpoint it serves, and each registration and\n"
    "each add-data message (\"QORV.SYMSRC.ADDDATA\") it receives; accepts\n"
    "add-data only for SS_IDs it gave out. Runs until SIGINT, SIGTERM or\n"
    "Ctrl-C. Text from the sources is printed with every byte outside\n"
    "printable ASCII as \\xNN.\n"
    "\n"
    "  --print-blocks  print each block as received, before it is read:\n"
    "                  \"[symtab] block NAME SIZE HEX\"\n"
    "  --json          print one JSON object a line instead, one for each\n"
    "                  event: serving, registration, add-data, refusal,\n"
    "                  block, stop, statistics\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exit status: 0 after a clean stop, 2 for a usage error or when it\n"
    "cannot host.\n";

// The payload that a line shows; JSON carries all of it.
constexpr std::size_t kPreviewBytes = 64;

class SymbolTable : public SymSrcMailClerk {
 public:
  SymbolTable(ZKIPC::PostOffice* office, QORV::Job::Printer& out,
              bool printBlocks)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr),
        out_(out),
        printBlocks_(printBlocks) {}
  ~SymbolTable() noexcept(false) override = default;
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  void PrintSummary(const ZKIPC::HostStatistics& seen) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (out_.json()) {
      out_.Event({{"event", "statistics"},
                  {"sources", ids_.size()},
                  {"registrations", registrations_},
                  {"add_data", addData_},
                  {"host", QORV::Job::HostStatisticsJson(seen)}});
      return;
    }
    out_.Line("[symtab] " + std::to_string(ids_.size()) +
              " sources in the table, " + std::to_string(registrations_) +
              " registrations, " + std::to_string(addData_) +
              " add-data messages");
  }

 protected:
  // Deliveries come from the host's I/O threads, several at once.
  int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                           const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    const std::string name = QORV::Job::NameOf(msg);
    if (printBlocks_) {
      if (out_.json()) {
        out_.Event(QORV::Job::BlockEvent(name, msg));
      } else {
        out_.Line("[symtab] " + QORV::Job::BlockLine(name, msg));
      }
    }
    if (name == QORV::kRegisterMsgName) return Register(context, msg, reply);
    if (name == QORV::Job::kAddDataMsgName) return AddData(context, msg);
    Refuse(context, name, "unknown message", "a message named " + Quoted(name));
    return 0;
  }

 private:
  // One refusal: `reason` for JSON, `what` for people.
  void Refuse(const ConnectionContext* context, const std::string& message,
              const char* reason, const std::string& what,
              const Json& more = Json::object()) {
    if (out_.json()) {
      Json event{{"event", "refusal"},
                 {"from", QORV::Job::SenderJson(context)}};
      PutText(event, "message", message);
      event["reason"] = reason;
      event.update(more);
      out_.Event(event);
    } else {
      out_.Line("[symtab] refused " + what + " from " +
                QORV::Job::SenderText(context));
    }
  }

  int Register(const ConnectionContext* context, const ZKIPC::BlockMsg& msg,
               ZKIPC::Reply* reply) {
    QORVSymSrcRegData record{};
    if (!UnmarshallSymSrcRegMsg(msg, record)) {
      Refuse(context, QORV::kRegisterMsgName, "malformed registration block",
             "a malformed registration block");
      return 0;
    }
    const std::string name = record.text1;
    const std::string text2 = record.text2;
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
    if (out_.json()) {
      Json event{{"event", "registration"},
                 {"from", QORV::Job::SenderJson(context)}};
      PutText(event, "name", name);
      PutText(event, "text2", text2);
      event["value1"] = record.value1;
      event["value2"] = record.value2;
      event["value3"] = record.value3;
      event["ss_id"] = id;
      PutText(event, "information", info);
      out_.Event(event);
    } else {
      out_.Line("[symtab] registration from " + QORV::Job::SenderText(context) +
                ": " + Quoted(name) + " (" + Quoted(text2) + ", values " +
                std::to_string(record.value1) + " " +
                std::to_string(record.value2) + " " +
                std::to_string(record.value3) + ") -> SS_ID " +
                std::to_string(id));
    }
    QORV::SetSymSrcRegReply(reply, id, info.data(),
                            static_cast<unsigned int>(info.size()));
    return 1;
  }

  int AddData(const ConnectionContext* context, const ZKIPC::BlockMsg& msg) {
    QORVAddData record;
    if (!UnmarshallAddDataMsg(msg, record)) {
      Refuse(context, QORV::Job::kAddDataMsgName, "malformed add-data block",
             "a malformed add-data block");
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
    if (name.empty()) {
      Refuse(context, QORV::Job::kAddDataMsgName, "unknown SS_ID",
             "add-data of unknown SS_ID " + std::to_string(id),
             {{"ss_id", id}});
      return 0;
    }
    const std::string payload(static_cast<const char*>(record.data),
                              record.length);
    if (out_.json()) {
      Json event{{"event", "add-data"},
                 {"from", QORV::Job::SenderJson(context)},
                 {"ss_id", id}};
      PutText(event, "name", name);
      event["length"] = record.length;
      PutText(event, "payload", payload);
      out_.Event(event);
    } else {
      const bool cut = payload.size() > kPreviewBytes;
      out_.Line("[symtab] add-data from " + QORV::Job::SenderText(context) +
                ": SS_ID " + std::to_string(id) + " (" + Quoted(name) + "), " +
                std::to_string(record.length) + " bytes " +
                Quoted(payload.substr(0, kPreviewBytes)) + (cut ? "..." : ""));
    }
    return 1;
  }

  QORV::Job::Printer& out_;
  const bool printBlocks_;
  std::mutex mutex_;
  std::map<std::string, unsigned char> ids_;
  std::map<unsigned char, std::string> names_;
  unsigned int registrations_ = 0;
  unsigned int addData_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QORV::Tools::CommandLine line("qorvmail-symtab", kUsage, kHelp,
                                {{"print-blocks"}, {"json"}});
  if (const auto done = line.Parse(argc, argv)) return *done;
  if (line.Operands().size() != 1) return line.Fail("give one ENDPOINT");
  const char* endpoint = line.Operands()[0];
  QORV::Job::Printer out(line.Has("json"));

  // Before the host's threads start, so that only main takes the signal.
  Util::StopRequest stop;

  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  SymbolTable table(&master, out, line.Has("print-blocks"));
  std::string error;
  if (!exchange.Host(endpoint, {}, &error)) {
    std::fprintf(stderr, "qorvmail-symtab: %s\n", error.c_str());
    return 2;
  }
  // The endpoint served, which for tcp: names the port the system picked.
  if (out.json()) {
    out.Event({{"event", "serving"},
               {"endpoint", exchange.Endpoint()},
               {"pid", QORV::Job::ProcessId()}});
  } else {
    out.Line("[symtab] serving " + exchange.Endpoint() + " (process " +
             std::to_string(QORV::Job::ProcessId()) + ")");
  }

  const char* why = stop.Wait();
  // The statistics once no delivery can come any more.
  exchange.Leave();
  const ZKIPC::HostStatistics seen = exchange.Statistics();
  if (out.json()) {
    out.Event({{"event", "stop"}, {"by", why}});
  } else {
    out.Line(std::string("[symtab] stopped by ") + why);
  }
  table.PrintSummary(seen);
  return 0;
}
