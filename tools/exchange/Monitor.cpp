// qorvmail-monitor: watches the host of an exchange. It attaches as a
// monitor (ZKIPC::Monitor), receives a copy of every message the host
// carries and of its peers' joins and leaves, and prints each, the blocks
// of the main job read by the library's own readers: a registration's
// fields, an add-data's SS_ID and payload, the registration reply, and
// for a block that a reader refuses, why and at which offset, as
// qorvmail-inspect says it. What the peers sent is printed escaped (or as
// JSON). Filters pick messages by name and SS_ID and records by peer.
// --capture keeps the records as they came, in a file made new for this
// user alone (CaptureFile.h), in pcapng for Wireshark (Pcapng.h) or as the
// raw frames; --read reads either again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFile.h"
#include "CommandLine.h"
#include "Job.h"
#include "Pcapng.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/Version.h"
#include "Refusal.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"
#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"

namespace {

using QORV::Inspect::BlockKind;
using QORV::Tools::Json;
using QORV::Tools::PutText;
using QORV::Tools::Quoted;
using Record = ZKIPC::MonitorRecord;

constexpr char kUsage[] =
    "usage: qorvmail-monitor [--json] [--capture FILE [--format F]\n"
    "                        [--overwrite|--append]] [FILTER...] [--wait MS]\n"
    "                        ENDPOINT\n"
    "       qorvmail-monitor [--json] [--capture FILE [--format F]\n"
    "                        [--overwrite|--append]] [FILTER...] --read FILE\n"
    "       qorvmail-monitor [--json] [--peer ID...] --peers "
    "(ENDPOINT | --read FILE)\n";

constexpr char kHelp[] =
    "Attaches to the host of the exchange at ENDPOINT (as qorvmail-source\n"
    "joins it: unix:PATH, pipe:NAME, tcp:HOST:PORT@FILE or tcp:@FILE) as a\n"
    "monitor, which only processes of the host's user may, lists the peers\n"
    "the host serves, and prints a line for each message the host carries\n"
    "(its name, sender and size, and how it was answered) and each peer\n"
    "that joins or leaves. The main job's blocks are read by the library's\n"
    "readers: a registration's fields, an add-data's SS_ID and payload, the\n"
    "registration reply; a block they refuse, with why and at which\n"
    "offset. Text from the peers is printed with every byte outside\n"
    "printable ASCII as \\xNN. The host drops what the monitor does not\n"
    "take in time, and says how much. Runs until SIGINT, SIGTERM or\n"
    "Ctrl-C, or until the host goes.\n"
    "\n"
    "  --capture FILE  also write each record shown, as it came, to FILE,\n"
    "                  which it makes new, readable by this user alone\n"
    "                  (mode 0600); it refuses a FILE that exists already\n"
    "  --format F      the capture's format: pcapng (the default), which\n"
    "                  Wireshark reads with the dissector qorvmail.lua, or\n"
    "                  raw, the records one after the other\n"
    "  --overwrite     with --capture: empty FILE if it exists, and write\n"
    "                  from its start\n"
    "  --append        with --capture: write after what FILE holds (a new\n"
    "                  pcapng section); either only to a regular file of\n"
    "                  this user that no other user may read or change,\n"
    "                  with no other name, never through a symbolic link,\n"
    "                  nor to --read's FILE\n"
    "  --read FILE     print the records of a capture (either format)\n"
    "                  instead of attaching; FILE must be a regular file\n"
    "                  (not a FIFO, a socket or a device)\n"
    "  --peers         print the peers present when it attached, and exit\n"
    "  --wait MS       wait up to MS milliseconds for a host to serve\n"
    "                  ENDPOINT (by default it must serve it already)\n"
    "  --json          print one JSON object a line instead, one for each\n"
    "                  event: attached, present, listed, joined, left,\n"
    "                  message, dropped, end, stop\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Filters, each of which may be given again (any of its values passes):\n"
    "  --name GLOB     messages whose name matches GLOB (* any run, ? one\n"
    "                  character)\n"
    "  --ss-id N       messages of SS_ID N: an add-data for N, a\n"
    "                  registration answered with N\n"
    "  --peer ID       messages and peer events of the peer whose identity\n"
    "                  begins with the hex digits ID\n"
    "Peer events pass --name and --ss-id; the capture holds what passes.\n"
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
  // A process id of 0 is left out of the line, whereas PeerJson passes it on as 0, so whoever
  // reads the JSON has to allow for that value.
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
  // The cut comes before the escaping, so an escape such as \x00 is not split, and a large block
  // costs no more than a copy of 64 bytes. A block of 64 bytes is shown whole without dots; one of
  // 65 shows its first 64 and then "...".
  const std::string text(static_cast<const char*>(data),
                         size < kPreviewBytes ? size : kPreviewBytes);
  return Quoted(text) + (size > kPreviewBytes ? "..." : "");
}

// How the library's reader of `kind` refused `size` bytes at `data`: put
// into `event` as "refusal", and returned for people.
std::string Refused(Json& event, BlockKind kind,
                    const QORV::Wire::FaultReport& report,
                    const unsigned char* data, std::size_t size) {
  // The data and size have to be the ones the reader was given, since the reason is worked out
  // from them together with the report.
  const std::string reason =
      QORV::Inspect::RefusalReason(kind, report, data, size);
  // "reason" is the part of the text before the first " (", so "x (y)" gives "x", while "detail"
  // keeps it all. Without such a bracket find returns npos and substr yields the whole text.
  event["refusal"] = {{"offset", report.offset},
                      {"reason", reason.substr(0, reason.find(" ("))},
                      {"detail", reason}};
  return "refused at byte offset " + std::to_string(report.offset) + ": " +
         reason;
}

// A peer as the monitor tells peers apart: identity and process.
std::string PeerKey(const Record& record) {
  return PeerHex(record) + "/" + std::to_string(record.processId);
}

class Printer {
 public:
  explicit Printer(QORV::Job::Printer& out) : out_(out) {}

  // Prints that the host dropped records before `record`.
  void PrintDropped(const Record& record) {
    if (record.dropped != 0) Dropped(record.dropped);
  }

  // Keeps track of the peers it heard of, whether `record` is printed or
  // not, so that a leave says whether the monitor knew of the peer.
  void Follow(const Record& record) {
    switch (record.kind) {
      case Record::Kind::PeerJoined:
      case Record::Kind::PeerPresent:
        known_.insert(PeerKey(record));
        break;
      case Record::Kind::PeerLeft:
        leftKnown_ = known_.erase(PeerKey(record)) != 0;
        break;
      case Record::Kind::PeersListed:
      case Record::Kind::Message:
        break;
    }
  }

  void Print(const Record& record) {
    switch (record.kind) {
      case Record::Kind::PeerJoined:
        return PeerEvent(record, "joined", "joined");
      case Record::Kind::PeerPresent:
        ++present_;
        return PeerEvent(record, "present", "present when it attached");
      case Record::Kind::PeersListed:
        if (out_.json()) {
          out_.Event({{"event", "listed"}, {"peers", present_}});
        } else {
          out_.Line("[monitor] " + std::to_string(present_) +
                    (present_ == 1 ? " peer" : " peers") +
                    " present when it attached");
        }
        return;
      case Record::Kind::PeerLeft:
        // A peer that joined before the monitor heard of it (a drop, a
        // capture begun late) is said so, not taken for one it knew.
        if (out_.json()) {
          Json event{{"event", "left"}};
          event.update(PeerJson(record));
          event["cause"] = ZKIPC::PeerLeaveCauseName(record.cause);
          event["known"] = leftKnown_;
          out_.Event(event);
        } else {
          out_.Line("[monitor] " + PeerText(record) + " left (" +
                    ZKIPC::PeerLeaveCauseName(record.cause) + ")" +
                    (leftKnown_ ? "" : ", not seen before"));
        }
        return;
      case Record::Kind::Message:
        return Message(record);
    }
  }

 private:
  void PeerEvent(const Record& record, const char* name, const char* said) {
    if (out_.json()) {
      Json event{{"event", name}};
      event.update(PeerJson(record));
      out_.Event(event);
    } else {
      out_.Line("[monitor] " + PeerText(record) + " " + said);
    }
  }

  void Dropped(std::uint32_t count) {
    if (out_.json()) {
      out_.Event({{"event", "dropped"}, {"count", count}});
    } else {
      out_.Line("[monitor] the host dropped " + std::to_string(count) +
                " records here: this monitor did not take them in time");
    }
  }

  // Builds the JSON event and the line of text side by side in either mode, because the helpers
  // fill the one and return the other, and emits one of them at the end. A block that the reader
  // refuses still gets its status and reply.
  void Message(const Record& record) {
    const std::string name(record.name);
    Json event{{"event", "message"}};
    event.update(PeerJson(record));
    PutText(event, "name", name);
    event["size"] = record.blockLength;
    std::string line = "[monitor] " + Quoted(name) + " from " +
                       PeerText(record) + ", " +
                       std::to_string(record.blockLength) + " bytes";
    // The message's name alone picks the reader. In JSON the outcome shows in the key:
    // "registration" or "add_data" for a block that was read, "refusal" for one that was not, and
    // "block" with the raw bytes for any other name.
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
    // hasBlob tells no reply from an empty one: without a blob "reply" is null, while a blob of
    // length 0 still gives an object with size 0.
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
    // The fields are used only once the report is ok. Their texts are taken as zero-terminated
    // strings, unlike an add-data's payload, which goes by its length.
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
    // The payload is passed with its length, so zero bytes inside it are kept, both here and in
    // the preview below.
    PutText(decoded, "payload", fields.data, fields.length);
    event["add_data"] = decoded;
    return "add-data for SS_ID " + std::to_string(fields.sourceId.ssId) + ", " +
           std::to_string(fields.length) + " bytes " +
           Preview(fields.data, fields.length);
  }

  // The reply's blob: a registration reply read as such.
  static std::string Reply(const Record& record, bool registration,
                           Json& event) {
    // There are three ways out: a raw blob, a refused registration reply and one that was read. In
    // each of them the object is complete before it is stored in the event.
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
      // The refusal goes into the reply object, not the event, so it sits under "reply" and cannot
      // overwrite a "refusal" that the message's own block left at the top level.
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
  std::set<std::string> known_;  // the peers present, as PeerKey
  bool leftKnown_ = true;        // whether the last peer to leave was known
  std::uint32_t present_ = 0;    // peers listed as present at attach
};

// The SS_ID that a message is about: an add-data's, or the one that a
// registration was answered with; none for another message, or a block or
// reply that the readers refuse.
std::optional<unsigned> SsIdOf(const Record& record) {
  const std::string name(record.name);
  if (name == QORV::Job::kAddDataMsgName) {
    QORVAddData fields;
    if (QORV::Wire::ReadAddDataBlock(record.block, record.blockLength, fields)
            .ok()) {
      return fields.sourceId.ssId;
    }
  } else if (name == QORV::kRegisterMsgName && record.hasBlob) {
    QORV::Wire::RegReplyView view{};
    if (QORV::Wire::ReadRegReply(record.blob, record.blobLength, view).ok()) {
      return view.ssId;
    }
  }
  return std::nullopt;
}

// Whether `text` matches `glob`, in which * stands for any run of
// characters and ? for one.
bool GlobMatches(const char* glob, const char* text) {
  const char* star = nullptr;  // the last * met, and where its run ends
  const char* resume = nullptr;
  while (*text != '\0') {
    if (*glob == '?' || (*glob != '*' && *glob == *text)) {
      ++glob;
      ++text;
    } else if (*glob == '*') {
      star = glob++;
      resume = text;
    } else if (star != nullptr) {
      glob = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*glob == '*') ++glob;
  return *glob == '\0';
}

// What the filters let through: each filter given passes a record when
// any of its values does.
struct Filter {
  std::vector<const char*> names;
  std::vector<std::string> peers;  // lowercase hex prefixes of identities
  std::vector<unsigned> ssIds;

  bool Passes(const Record& record) const {
    if (record.kind == Record::Kind::PeersListed) return true;
    if (!peers.empty()) {
      const std::string hex = PeerHex(record);
      if (std::none_of(peers.begin(), peers.end(), [&](const std::string& p) {
            return hex.compare(0, p.size(), p) == 0;
          })) {
        return false;
      }
    }
    if (record.kind != Record::Kind::Message) return true;
    if (!names.empty() &&
        std::none_of(names.begin(), names.end(), [&](const char* glob) {
          return GlobMatches(glob, record.name);
        })) {
      return false;
    }
    if (ssIds.empty()) return true;
    const std::optional<unsigned> ssId = SsIdOf(record);
    return ssId.has_value() &&
           std::find(ssIds.begin(), ssIds.end(), *ssId) != ssIds.end();
  }
};

// What the command line asks for.
struct Options {
  const char* endpoint = nullptr;
  const char* capture = nullptr;
  const char* read = nullptr;
  QORV::Tools::CaptureMode mode = QORV::Tools::CaptureMode::New;
  bool raw = false;  // --format raw
  bool json = false;
  bool peers = false;
  Filter filter;
  ZKIPC::ExchangeLimits limits;
};

// Reads the filters into `options`; the exit status of a usage error.
std::optional<int> ParseFilters(const QORV::Tools::CommandLine& line,
                                Options& options) {
  options.filter.names = line.Values("name");
  for (const char* peer : line.Values("peer")) {
    std::string hex(peer);
    if (hex.empty() || hex.size() > 32 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return line.Fail(std::string("--peer takes 1 to 32 hex digits, not '") +
                       peer + "'");
    }
    for (char& digit : hex) {
      if (digit >= 'A' && digit <= 'F') digit = static_cast<char>(digit + 32);
    }
    options.filter.peers.push_back(hex);
  }
  for (const char* ssId : line.Values("ss-id")) {
    unsigned long value = 0;
    if (!QORV::Tools::ParseWhole(ssId, 0, 255, value)) {
      return line.Fail(std::string("--ss-id takes 0 to 255, not '") + ssId +
                       "'");
    }
    options.filter.ssIds.push_back(static_cast<unsigned>(value));
  }
  return std::nullopt;
}

// Reads --capture's companions into `options`; the exit status of a
// usage error.
std::optional<int> ParseCapture(const QORV::Tools::CommandLine& line,
                                Options& options) {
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
  if (line.Has("format")) {
    const std::string format = line.Value("format");
    if (format != "pcapng" && format != "raw") {
      return line.Fail("--format is pcapng or raw, not '" + format + "'");
    }
    if (options.capture == nullptr) {
      return line.Fail("--format goes with --capture");
    }
    options.raw = format == "raw";
  }
  return std::nullopt;
}

// Reads the command line into `options`; the exit status when the program
// is done already (help, version, a usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  QORV::Tools::CommandLine line("qorvmail-monitor", kUsage, kHelp,
                                {{"json"},
                                 {"capture", "FILE"},
                                 {"format", "F"},
                                 {"overwrite"},
                                 {"append"},
                                 {"read", "FILE"},
                                 {"wait", "MS"},
                                 {"peers"},
                                 {"name", "GLOB"},
                                 {"peer", "ID"},
                                 {"ss-id", "N"}});
  if (const auto done = line.Parse(argc, argv)) return done;
  options.capture = line.Value("capture");
  options.read = line.Value("read");
  options.json = line.Has("json");
  options.peers = line.Has("peers");
  if (options.read != nullptr ? !line.Operands().empty()
                              : line.Operands().size() != 1) {
    return line.Fail("give one ENDPOINT, or --read FILE");
  }
  if (options.read == nullptr) options.endpoint = line.Operands()[0];
  if (const auto failed = ParseCapture(line, options)) return failed;
  if (options.peers &&
      (options.capture != nullptr || line.Has("name") || line.Has("ss-id"))) {
    return line.Fail("--peers lists peers: no --capture, --name or --ss-id");
  }
  if (const auto failed = ParseFilters(line, options)) return failed;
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

std::uint64_t MicrosecondsNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Where the records come from: the host, a raw capture (both through the
// library's monitor) or a pcapng capture, read here and decoded by it.
// Stop may come from any thread, at any time.
class Source {
 public:
  explicit Source(ZKIPC::Monitor& monitor) : monitor_(monitor) {}
  ~Source() {
    if (pcapng_ != nullptr) std::fclose(pcapng_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Reads the records of the open pcapng capture `file` at `path`, which
  // the source then owns, instead of the monitor's.
  void UsePcapng(std::FILE* file, const char* path) {
    pcapng_ = file;
    path_ = path;
    reader_.emplace(
        file, ZKIPC::ExchangeLimits().maxMessageBytes + std::size_t{1024});
  }

  // The next record and when it was seen; false at the end, with `why`
  // empty at a clean end of a capture.
  bool Next(Record& record, std::uint64_t& microseconds, std::string& why) {
    if (pcapng_ == nullptr) {
      microseconds = MicrosecondsNow();
      return monitor_.Next(record, &why);
    }
    if (stopped_) {
      why = std::string(path_) + ": reading was stopped";
      return false;
    }
    switch (reader_->Next(frame_, microseconds, why)) {
      case QORV::Capture::PcapngReader::Result::Record:
        if (monitor_.Decode(frame_.data(), frame_.size(), record, &why)) {
          return true;
        }
        break;
      case QORV::Capture::PcapngReader::Result::End:
        why.clear();
        return false;
      case QORV::Capture::PcapngReader::Result::Fault:
        break;
    }
    why = std::string(path_) + ": " + why;
    return false;
  }

  // Ends the reading, from any thread.
  void Stop() {
    stopped_ = true;
    monitor_.Detach();
  }

 private:
  ZKIPC::Monitor& monitor_;
  std::FILE* pcapng_ = nullptr;
  const char* path_ = "";
  std::optional<QORV::Capture::PcapngReader> reader_;
  std::vector<unsigned char> frame_;
  std::atomic<bool> stopped_{false};
};

// Where the records shown are kept (--capture).
class Keeper {
 public:
  Keeper(std::FILE* file, bool raw) : file_(file), raw_(raw), pcapng_(file) {}

  bool Begin() {
    return raw_ || pcapng_.Begin("qorvmail-monitor (QORVMail) " +
                                 std::to_string(QORVMAIL_VERSION_MAJOR) + "." +
                                 std::to_string(QORVMAIL_VERSION_MINOR) + "." +
                                 std::to_string(QORVMAIL_VERSION_PATCH));
  }

  // Keeps `record` as it came, but for the records that the host dropped
  // before it and those that the filters held back since the last one
  // kept, which its count of drops takes in.
  bool Keep(const Record& record, std::uint64_t microseconds,
            std::uint32_t heldBack) {
    const unsigned char* frame = record.frame;
    if (heldBack != 0) {
      patched_.assign(record.frame, record.frame + record.frameLength);
      QORV::Wire::EncodeFixed32(patched_.data() + kDroppedAt,
                                record.dropped + heldBack);
      frame = patched_.data();
    }
    if (!raw_) return pcapng_.Write(frame, record.frameLength, microseconds);
    return std::fwrite(frame, 1, record.frameLength, file_) ==
               record.frameLength &&
           std::fflush(file_) == 0;
  }

 private:
  // Both kinds of record: kind[1] dropped[4] ...
  static constexpr std::size_t kDroppedAt = 1;

  std::FILE* file_;
  bool raw_;
  QORV::Capture::PcapngWriter pcapng_;
  std::vector<unsigned char> patched_;
};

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

// Opens the capture `path` for reading: a pcapng capture into `pcapng`,
// anything else through the library's reader of raw captures (which opens
// it again, as safely).
bool OpenRead(ZKIPC::Monitor& monitor, Source& source, const char* path,
              std::string& error) {
  std::FILE* file = QORV::Tools::OpenCaptureForRead(path, error);
  if (file == nullptr) return false;
  unsigned char head[4];
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  if (QORV::Capture::IsPcapng(head, got) &&
      std::fseek(file, 0, SEEK_SET) == 0) {
    source.UsePcapng(file, path);
    return true;
  }
  std::fclose(file);
  return monitor.OpenCapture(path, &error);
}

// Prints the records of `source` that pass the filters (and keeps them
// with `keeper`) until there are none, the source is stopped, or with
// --peers the list of peers ended.
void PrintAll(Source& source, QORV::Job::Printer& out, const Options& options,
              Keeper* keeper, Outcome& outcome) {
  Printer printer(out);
  Record record;
  std::string ended;
  std::uint64_t microseconds = 0;
  std::uint32_t heldBack = 0;  // drops in records the filters held back
  while (source.Next(record, microseconds, ended)) {
    printer.PrintDropped(record);
    printer.Follow(record);
    const bool listing = record.kind == Record::Kind::PeerPresent ||
                         record.kind == Record::Kind::PeersListed;
    if (!options.filter.Passes(record) || (options.peers && !listing)) {
      heldBack += record.dropped;
      continue;
    }
    if (keeper != nullptr && !keeper->Keep(record, microseconds, heldBack)) {
      ended = std::string(options.capture) + ": cannot be written";
      outcome.faulty = true;
      break;
    }
    heldBack = 0;
    printer.Print(record);
    if (options.peers && record.kind == Record::Kind::PeersListed) break;
  }
  // A capture that ends cleanly ends with no word.
  outcome.faulty =
      outcome.faulty || (options.read != nullptr && !ended.empty());
  outcome.why = ended.empty() ? "the end of the capture" : ended;
}

// Opens the source (attaches to the endpoint or opens --read's FILE) and
// the capture, then prints the records (and keeps them) until there are
// none or the source is stopped.
void ReadAll(ZKIPC::Monitor& monitor, Source& source, Progress& progress,
             QORV::Job::Printer& out, const Options& options,
             Outcome& outcome) {
  std::string error;
  const bool ok =
      options.read != nullptr
          ? OpenRead(monitor, source, options.read, error)
          : monitor.Attach(options.endpoint, options.limits, &error);
  if (!progress.Opened(ok)) return;
  std::FILE* kept = nullptr;
  std::optional<Keeper> keeper;
  if (ok && options.capture != nullptr) {
    kept = QORV::Tools::OpenCaptureForWrite(options.capture, options.mode,
                                            error, options.read);
    if (kept != nullptr) keeper.emplace(kept, options.raw);
    if (kept != nullptr && !keeper->Begin()) {
      error = std::string(options.capture) + ": cannot be written";
      std::fclose(kept);
      kept = nullptr;
    }
  }
  if (!ok || (options.capture != nullptr && kept == nullptr)) {
    outcome.why = error;
    outcome.failed = true;
    return;
  }
  if (options.endpoint != nullptr && !options.peers) {
    if (out.json()) {
      out.Event({{"event", "attached"}, {"endpoint", options.endpoint}});
    } else {
      out.Line(std::string("[monitor] attached to ") + options.endpoint);
    }
  }
  PrintAll(source, out, options, keeper ? &*keeper : nullptr, outcome);
  if (kept != nullptr && std::fclose(kept) != 0) outcome.faulty = true;
}

void PrintStop(QORV::Job::Printer& out, const char* stoppedBy) {
  if (out.json()) {
    out.Event({{"event", "stop"}, {"by", stoppedBy}});
  } else {
    out.Line(std::string("[monitor] stopped by ") + stoppedBy);
  }
}

// The last line: what stopped the monitor, or why its records ended.
void PrintEnd(QORV::Job::Printer& out, const char* stoppedBy,
              const std::string& why) {
  if (stoppedBy != nullptr) {
    PrintStop(out, stoppedBy);
  } else if (out.json()) {
    Json event{{"event", "end"}};
    PutText(event, "reason", why);
    out.Event(event);
  } else {
    // The monitor's own words, not a peer's: printed as they are.
    out.Line("[monitor] ended: " + why);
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
  Source source(monitor);
  // Main only waits for a stop, so that one ends the monitor whatever the
  // reader waits on.
  std::thread reader([&] {
    ReadAll(monitor, source, progress, out, options, outcome);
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
  if (stoppedBy != nullptr) source.Stop();
  reader.join();
  if (outcome.failed) {
    std::fprintf(stderr, "qorvmail-monitor: %s\n", outcome.why.c_str());
    return 2;
  }
  if (!options.peers || outcome.faulty || stoppedBy != nullptr) {
    PrintEnd(out, stoppedBy, outcome.why);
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
