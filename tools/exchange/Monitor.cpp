// qorvmail-monitor: watches the host of an exchange. It attaches as a
// monitor (ZKIPC::Monitor), receives a copy of every message the host
// carries and of its peers' joins and leaves, and prints each, the blocks
// of the main job read by the library's own readers: a registration's
// fields, an add-data's SS_ID and payload, the registration reply, and
// for a block that a reader refuses, why and at which offset, as
// qorvmail-inspect says it. What the peers sent is printed escaped (or as
// JSON). --capture keeps the records as they came, in a file made new for
// this user alone (CaptureFile.h); --read reads them again.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CaptureFile.h"
#include "CommandLine.h"
#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "Refusal.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"
#include "clerks/AddDataBlock.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"

namespace {

using QORV::Inspect::BlockKind;
using QORV::Tools::Json;
using QORV::Tools::PutText;
using QORV::Tools::Quoted;
using Record = ZKIPC::MonitorRecord;

constexpr char kUsage[] =
    "usage: qorvmail-monitor [--json] [--capture FILE [--overwrite|--append]]\n"
    "                        [--wait MS] ENDPOINT\n"
    "       qorvmail-monitor [--json] [--capture FILE [--overwrite|--append]]\n"
    "                        --read FILE\n";

constexpr char kHelp[] =
    "Attaches to the host of the exchange at ENDPOINT (as qorvmail-source\n"
    "joins it: unix:PATH, pipe:NAME, tcp:HOST:PORT@FILE or tcp:@FILE) as a\n"
    "monitor, which only processes of the host's user may, and prints a\n"
    "line for each message the host carries (its name, sender and size,\n"
    "and how it was answered) and each peer that joins or leaves. The main\n"
    "job's blocks are read by the library's readers: a registration's\n"
    "fields, an add-data's SS_ID and payload, the registration reply; a\n"
    "block they refuse, with why and at which offset. Text from the peers\n"
    "is printed with every byte outside printable ASCII as \\xNN. The host\n"
    "drops what the monitor does not take in time, and says how much.\n"
    "Runs until SIGINT, SIGTERM or Ctrl-C, or until the host goes.\n"
    "\n"
    "  --capture FILE  also write each record, as it came, to FILE, which\n"
    "                  it makes new, readable by this user alone (mode\n"
    "                  0600); it refuses a FILE that exists already\n"
    "  --overwrite     with --capture: empty FILE if it exists, and write\n"
    "                  from its start\n"
    "  --append        with --capture: write after what FILE holds\n"
    "                  (either only to a regular file of this user that no\n"
    "                  other user may read or change, with no other name,\n"
    "                  never through a symbolic link, nor to --read's FILE)\n"
    "  --read FILE     print the records of a capture instead of attaching;\n"
    "                  FILE must be a regular file (not a FIFO, a socket\n"
    "                  or a device)\n"
    "  --wait MS       wait up to MS milliseconds for a host to serve\n"
    "                  ENDPOINT (by default it must serve it already)\n"
    "  --json          print one JSON object a line instead, one for each\n"
    "                  event: attached, joined, left, message, dropped,\n"
    "                  end, stop\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exit status: 0 after a clean stop or at the end of the host or the\n"
    "capture, 1 when a capture holds what is no record or the capture\n"
    "cannot be written, 2 for a usage error or when it cannot attach, read\n"
    "FILE or make the capture.\n";

// The payload that a line shows; JSON carries all of it.
constexpr std::size_t kPreviewBytes = 64;

// A peer's identity in hex: the whole in JSON, the first half for people.
std::string PeerHex(const Record& record, std::size_t bytes = 16) {
  return QORV::Tools::Hex(record.peer, bytes);
}

std::string PeerText(const Record& record) {
  std::string text = "peer " + PeerHex(record, 8);
  if (record.processId != 0) {
    text += " (process " + std::to_string(record.processId) + ")";
  }
  return text;
}

Json PeerJson(const Record& record) {
  Json peer{{"peer", PeerHex(record)}};
  peer["process"] = record.processId;
  return peer;
}

// Up to kPreviewBytes of `size` bytes at `data`, quoted and escaped.
std::string Preview(const void* data, std::size_t size) {
  const std::string text(static_cast<const char*>(data),
                         size < kPreviewBytes ? size : kPreviewBytes);
  return Quoted(text) + (size > kPreviewBytes ? "..." : "");
}

// How the library's reader of `kind` refused `size` bytes at `data`: put
// into `event` as "refusal", and returned for people.
std::string Refused(Json& event, BlockKind kind,
                    const QORV::Wire::FaultReport& report,
                    const unsigned char* data, std::size_t size) {
  const std::string reason =
      QORV::Inspect::RefusalReason(kind, report, data, size);
  event["refusal"] = {{"offset", report.offset},
                      {"reason", reason.substr(0, reason.find(" ("))},
                      {"detail", reason}};
  return "refused at byte offset " + std::to_string(report.offset) + ": " +
         reason;
}

class Printer {
 public:
  explicit Printer(QORV::Job::Printer& out) : out_(out) {}

  void Print(const Record& record) {
    if (record.dropped != 0) Dropped(record.dropped);
    switch (record.kind) {
      case Record::Kind::PeerJoined:
        if (out_.json()) {
          Json event{{"event", "joined"}};
          event.update(PeerJson(record));
          out_.Event(event);
        } else {
          out_.Line("[monitor] " + PeerText(record) + " joined");
        }
        return;
      case Record::Kind::PeerLeft:
        if (out_.json()) {
          Json event{{"event", "left"}};
          event.update(PeerJson(record));
          event["cause"] = ZKIPC::PeerLeaveCauseName(record.cause);
          out_.Event(event);
        } else {
          out_.Line("[monitor] " + PeerText(record) + " left (" +
                    ZKIPC::PeerLeaveCauseName(record.cause) + ")");
        }
        return;
      case Record::Kind::Message:
        return Message(record);
    }
  }

 private:
  void Dropped(std::uint32_t count) {
    if (out_.json()) {
      out_.Event({{"event", "dropped"}, {"count", count}});
    } else {
      out_.Line("[monitor] the host dropped " + std::to_string(count) +
                " records here: this monitor did not take them in time");
    }
  }

  void Message(const Record& record) {
    const std::string name(record.name);
    Json event{{"event", "message"}};
    event.update(PeerJson(record));
    PutText(event, "name", name);
    event["size"] = record.blockLength;
    std::string line = "[monitor] " + Quoted(name) + " from " +
                       PeerText(record) + ", " +
                       std::to_string(record.blockLength) + " bytes";
    if (name == QORV::kRegisterMsgName) {
      line += ": " + Registration(record, event);
    } else if (name == QORV::Job::kAddDataMsgName) {
      line += ": " + AddData(record, event);
    } else {
      line += " " + Preview(record.block, record.blockLength);
      PutText(event, "block", record.block, record.blockLength);
    }
    event["status"] = ZKIPC::StatusName(record.status);
    line += "; answered " + std::string(ZKIPC::StatusName(record.status));
    if (record.hasBlob) {
      line += ", " + Reply(record, name == QORV::kRegisterMsgName, event);
    } else {
      event["reply"] = nullptr;
    }
    if (out_.json()) {
      out_.Event(event);
    } else {
      out_.Line(line);
    }
  }

  static std::string Registration(const Record& record, Json& event) {
    QORVSymSrcRegData fields{};
    const QORV::Wire::FaultReport report =
        QORV::Wire::ReadRegBlock(record.block, record.blockLength, fields);
    if (!report.ok()) {
      return Refused(event, BlockKind::Reg, report, record.block,
                     record.blockLength);
    }
    Json decoded = Json::object();
    PutText(decoded, "text1", std::string(fields.text1));
    PutText(decoded, "text2", std::string(fields.text2));
    decoded["value1"] = fields.value1;
    decoded["value2"] = fields.value2;
    decoded["value3"] = fields.value3;
    event["registration"] = decoded;
    return "registration " + Quoted(fields.text1) + " (" +
           Quoted(fields.text2) + ", values " + std::to_string(fields.value1) +
           " " + std::to_string(fields.value2) + " " +
           std::to_string(fields.value3) + ")";
  }

  static std::string AddData(const Record& record, Json& event) {
    QORVAddData fields;
    const QORV::Wire::FaultReport report =
        QORV::Wire::ReadAddDataBlock(record.block, record.blockLength, fields);
    if (!report.ok()) {
      return Refused(event, BlockKind::Add, report, record.block,
                     record.blockLength);
    }
    Json decoded{{"ss_id", fields.sourceId.ssId}, {"length", fields.length}};
    PutText(decoded, "payload", fields.data, fields.length);
    event["add_data"] = decoded;
    return "add-data for SS_ID " + std::to_string(fields.sourceId.ssId) + ", " +
           std::to_string(fields.length) + " bytes " +
           Preview(fields.data, fields.length);
  }

  // The reply's blob: a registration reply read as such.
  static std::string Reply(const Record& record, bool registration,
                           Json& event) {
    Json reply{{"size", record.blobLength}};
    std::string text =
        "reply of " + std::to_string(record.blobLength) + " bytes";
    if (!registration) {
      PutText(reply, "blob", record.blob, record.blobLength);
      event["reply"] = reply;
      return text + " " + Preview(record.blob, record.blobLength);
    }
    QORV::Wire::RegReplyView view{};
    const QORV::Wire::FaultReport report =
        QORV::Wire::ReadRegReply(record.blob, record.blobLength, view);
    if (!report.ok()) {
      text += " " + Refused(reply, BlockKind::Reply, report, record.blob,
                            record.blobLength);
      event["reply"] = reply;
      return text;
    }
    reply["ss_id"] = view.ssId;
    PutText(reply, "information", view.info, view.infoLength);
    event["reply"] = reply;
    return "SS_ID " + std::to_string(view.ssId) + ", information " +
           Preview(view.info, view.infoLength);
  }

  QORV::Job::Printer& out_;
};

// What the command line asks for.
struct Options {
  const char* endpoint = nullptr;
  const char* capture = nullptr;
  const char* read = nullptr;
  QORV::Tools::CaptureMode mode = QORV::Tools::CaptureMode::New;
  bool json = false;
  ZKIPC::ExchangeLimits limits;
};

// Reads the command line into `options`; the exit status when the program
// is done already (help, version, a usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  QORV::Tools::CommandLine line("qorvmail-monitor", kUsage, kHelp,
                                {{"json"},
                                 {"capture", "FILE"},
                                 {"overwrite"},
                                 {"append"},
                                 {"read", "FILE"},
                                 {"wait", "MS"}});
  if (const auto done = line.Parse(argc, argv)) return done;
  options.capture = line.Value("capture");
  if (line.Has("overwrite") && line.Has("append")) {
    return line.Fail("give --overwrite or --append, not both");
  }
  if ((line.Has("overwrite") || line.Has("append")) &&
      options.capture == nullptr) {
    return line.Fail(std::string("--") +
                     (line.Has("append") ? "append" : "overwrite") +
                     " goes with --capture");
  }
  if (line.Has("overwrite")) options.mode = QORV::Tools::CaptureMode::Overwrite;
  if (line.Has("append")) options.mode = QORV::Tools::CaptureMode::Append;
  options.read = line.Value("read");
  options.json = line.Has("json");
  if (options.read != nullptr ? !line.Operands().empty()
                              : line.Operands().size() != 1) {
    return line.Fail("give one ENDPOINT, or --read FILE");
  }
  if (options.read == nullptr) options.endpoint = line.Operands()[0];
  if (line.Has("wait")) {
    unsigned long wait = 0;
    if (options.read != nullptr) {
      return line.Fail("--wait goes with an ENDPOINT");
    }
    if (!QORV::Tools::ParseWhole(line.Value("wait"), 0, 0xFFFFFFFFul, wait)) {
      return line.Fail(std::string("--wait takes milliseconds, not '") +
                       line.Value("wait") + "'");
    }
    options.limits.joinWaitMilliseconds = static_cast<std::uint32_t>(wait);
  }
  return std::nullopt;
}

// Where the reader thread is, against a stop that comes while it opens.
class Progress {
 public:
  enum class Stage { Opening, Reading, Failed };

  // The reader, once the monitor opened or failed to; false when the stop
  // came first and the reader must touch nothing more.
  bool Opened(bool ok) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return false;
    stage_ = ok ? Stage::Reading : Stage::Failed;
    return true;
  }
  // Main, at a stop: the stage the reader is at, abandoned if it is still
  // opening.
  Stage Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = stage_ == Stage::Opening;
    return stage_;
  }

 private:
  std::mutex mutex_;
  Stage stage_ = Stage::Opening;
  bool abandoned_ = false;
};

// What the reader thread ends with.
struct Outcome {
  std::string why;      // what ended the records, or why it could not start
  bool failed = false;  // could not attach, read FILE or make the capture
  bool faulty = false;  // the capture held what is no record, or the file
                        // kept could not be written
};

// Opens the monitor (attaches to the endpoint or opens --read's FILE) and
// the capture, then prints the records (and keeps them) until there are
// none or the monitor is detached.
void ReadAll(ZKIPC::Monitor& monitor, Progress& progress,
             QORV::Job::Printer& out, const Options& options,
             Outcome& outcome) {
  std::string error;
  const bool opened =
      options.read != nullptr
          ? monitor.OpenCapture(options.read, &error)
          : monitor.Attach(options.endpoint, options.limits, &error);
  if (!progress.Opened(opened)) return;
  std::FILE* kept = nullptr;
  if (opened && options.capture != nullptr) {
    kept = QORV::Tools::OpenCaptureForWrite(options.capture, options.mode,
                                            error, options.read);
  }
  if (!opened || (options.capture != nullptr && kept == nullptr)) {
    outcome.why = error;
    outcome.failed = true;
    return;
  }
  if (options.endpoint != nullptr) {
    if (out.json()) {
      out.Event({{"event", "attached"}, {"endpoint", options.endpoint}});
    } else {
      out.Line(std::string("[monitor] attached to ") + options.endpoint);
    }
  }
  Printer printer(out);
  Record record;
  std::string ended;
  while (monitor.Next(record, &ended)) {
    if (kept != nullptr && (std::fwrite(record.frame, 1, record.frameLength,
                                        kept) != record.frameLength ||
                            std::fflush(kept) != 0)) {
      ended = std::string(options.capture) + ": cannot be written";
      outcome.faulty = true;
      break;
    }
    printer.Print(record);
  }
  if (kept != nullptr && std::fclose(kept) != 0) outcome.faulty = true;
  // A capture that ends cleanly ends with no word.
  outcome.faulty =
      outcome.faulty || (options.read != nullptr && !ended.empty());
  outcome.why = ended.empty() ? "the end of the capture" : ended;
}

void PrintStop(QORV::Job::Printer& out, const char* stoppedBy) {
  if (out.json()) {
    out.Event({{"event", "stop"}, {"by", stoppedBy}});
  } else {
    out.Line(std::string("[monitor] stopped by ") + stoppedBy);
  }
}

int Run(int argc, char** argv) {
  Options options;
  if (const auto done = ParseOptions(argc, argv, options)) return *done;
  QORV::Job::Printer out(options.json);

  // Before the monitor's threads start, so that only main takes the signal.
  Util::StopRequest stop;
  ZKIPC::Monitor monitor;
  Progress progress;
  Outcome outcome;
  std::atomic<bool> over{false};
  // Main only waits for a stop, so that one ends the monitor whatever the
  // reader waits on.
  std::thread reader([&] {
    ReadAll(monitor, progress, out, options, outcome);
    over = true;
  });
  const char* stoppedBy = nullptr;
  while (!over && stoppedBy == nullptr) stoppedBy = stop.WaitFor(100);
  if (stoppedBy != nullptr && progress.Stop() == Progress::Stage::Opening) {
    // Still attaching (waiting for a host, or for one that does not
    // answer): nothing is kept yet, and the reader touches nothing more.
    PrintStop(out, stoppedBy);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (stoppedBy != nullptr) monitor.Detach();
  reader.join();
  if (outcome.failed) {
    std::fprintf(stderr, "qorvmail-monitor: %s\n", outcome.why.c_str());
    return 2;
  }
  if (stoppedBy != nullptr) {
    PrintStop(out, stoppedBy);
  } else if (out.json()) {
    Json event{{"event", "end"}};
    PutText(event, "reason", outcome.why);
    out.Event(event);
  } else {
    out.Line("[monitor] ended: " + QORV::Tools::Escaped(outcome.why));
  }
  return outcome.faulty ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& failure) {
    // Only memory running out reaches here (the JSON writer's).
    std::fprintf(stderr, "qorvmail-monitor: %s\n", failure.what());
    return 2;
  }
}
