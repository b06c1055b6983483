// qorvmail-symtab: the symbol table of the main job, as its own process.
// It hosts the exchange at an endpoint, keeps the table of symbol sources
// in a master clerk, answers each registration with the source's SS_ID and
// a line of information, prints every registration and add-data it
// receives, and stops cleanly on SIGINT, SIGTERM or Ctrl-C, removing its
// socket file. What the sources send is printed escaped (or as JSON), so
// that no source can forge a line or reach the terminal.
//
// SS_IDs come back: each is held by the peers that registered its name,
// each peer as the host knows it (its identity and, where the system
// names it, its process, so that a process that claims another's identity
// can neither free nor take what the other holds), and when the last of
// them leaves, it waits out a quarantine before it is free again, so that
// add-data that a departed source sent late is not taken as a new
// source's. Only when every SS_ID is held by a live peer is the table
// full; until then a quarantine is cut short, the oldest first, rather
// than a source turned away. A source process may hold --max-names names,
// so that one cannot hold them all. While refusals, drops or limits bite
// (the host's or the table's), a line a second says how many.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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
    "usage: qorvmail-symtab [--print-blocks] [--json] [--quarantine S]\n"
    "                       [--grace MS] [--max-names N] ENDPOINT\n";

constexpr char kHelp[] =
    "Hosts the exchange of the symbol sources at ENDPOINT (unix:PATH on\n"
    "Linux, pipe:NAME on Windows, tcp:HOST:PORT@FILE on both, HOST a\n"
    "loopback address and PORT 0 to let the system pick one) and keeps\n"
    "their table: each registration is answered with the source's SS_ID (1\n"
    "to 255; 0 for a source without a name or when the table is full) and\n"
    "a line of information. A source is its name: the same name gets the\n"
    "same SS_ID, from any process, as long as a process that registered it\n"
    "is still joined and through a quarantine after the last one left;\n"
    "then the SS_ID is free again and the name forgotten. When all 255\n"
    "are held by joined processes the table is full; before that, a\n"
    "quarantine is cut short, the oldest first. A source process may hold\n"
    "--max-names names at once. Prints the endpoint it serves, each\n"
    "process that joins or leaves, each SS_ID that goes into quarantine or\n"
    "comes back, and each registration and each add-data message\n"
    "(\"QORV.SYMSRC.ADDDATA\") it receives; accepts add-data only for\n"
    "SS_IDs that a joined process holds. While the host or the table\n"
    "refuses, drops or limits, prints at most once a second what it did in\n"
    "that second. Runs until SIGINT, SIGTERM or Ctrl-C. Text from the\n"
    "sources is printed with every byte outside printable ASCII as \\xNN.\n"
    "\n"
    "  --print-blocks  print each block as received, before it is read:\n"
    "                  \"[symtab] block NAME SIZE HEX\"\n"
    "  --quarantine S  keep an SS_ID whose last holder left for S seconds\n"
    "                  before it is free again (default 30)\n"
    "  --grace MS      take a process whose connections all ended as gone\n"
    "                  when none came back within MS milliseconds (default\n"
    "                  2000; a process that leaves or ends is seen at once\n"
    "                  where the system names it, on unix: and pipe:)\n"
    "  --max-names N   let one source process hold at most N names (1 to\n"
    "                  255; default 32); a name past them gets SS_ID 0\n"
    "                  (over tcp:, which names no process, the limit is\n"
    "                  each joined exchange's)\n"
    "  --json          print one JSON object a line instead, one for each\n"
    "                  event: serving, joined, left, missed, quarantine,\n"
    "                  reclaim, registration, full, limit, add-data,\n"
    "                  refusal, block, pressure, stop, statistics\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exit status: 0 after a clean stop, 2 for a usage error or when it\n"
    "cannot host.\n";

// The payload that a line shows; JSON carries all of it.
constexpr std::size_t kPreviewBytes = 64;

using Clock = std::chrono::steady_clock;

// A peer as the host knows it: its identity and its process (0 over tcp:,
// where the identity alone names it). A process that claims another's
// identity is a peer of its own, as for the host.
struct Peer {
  std::array<unsigned char, 16> identity{};
  std::uint32_t process = 0;

  bool operator<(const Peer& other) const {
    return std::tie(identity, process) <
           std::tie(other.identity, other.process);
  }
  // What the names-per-source limit counts: the process where the system
  // names it, else the peer (which is all tcp: knows of it).
  Peer Source() const {
    if (process == 0) return *this;
    Peer source;
    source.process = process;
    return source;
  }
};

Peer PeerOf(const unsigned char (&identity)[16], std::uint32_t process) {
  Peer peer;
  std::memcpy(peer.identity.data(), identity, peer.identity.size());
  peer.process = process;
  return peer;
}

// A count that the table reports while it grows: its JSON key, its words
// for people, and where the host's statistics keep it, or which of the
// table's own it is.
enum class Own { None, Full, Limited };
struct Pressure {
  const char* key;
  const char* words;
  std::uint64_t ZKIPC::HostStatistics::*host;
  Own own = Own::None;
};
constexpr Pressure kPressures[] = {
    {"refused_peers", "peers refused", &ZKIPC::HostStatistics::refusedPeers},
    {"refused_secrets", "introductions without the secret",
     &ZKIPC::HostStatistics::refusedSecrets},
    {"refused_versions", "introductions of another version",
     &ZKIPC::HostStatistics::refusedVersions},
    {"refused_full", "introductions refused as the host was full",
     &ZKIPC::HostStatistics::refusedFull},
    {"dropped_introductions", "introductions dropped for newer ones",
     &ZKIPC::HostStatistics::droppedIntroductions},
    {"late_introductions", "introductions too slow",
     &ZKIPC::HostStatistics::lateIntroductions},
    {"abandoned_introductions", "introductions their peers abandoned",
     &ZKIPC::HostStatistics::abandonedIntroductions},
    {"silent_connections", "connections cut for silence",
     &ZKIPC::HostStatistics::silentConnections},
    {"malformed", "connections cut for malformed frames",
     &ZKIPC::HostStatistics::malformedFrames},
    {"oversized", "connections cut for oversized frames",
     &ZKIPC::HostStatistics::oversizedFrames},
    {"truncated", "connections ended inside a frame",
     &ZKIPC::HostStatistics::truncatedFrames},
    {"late", "connections cut for late frames",
     &ZKIPC::HostStatistics::lateFrames},
    {"memory_waits", "frames that waited for memory",
     &ZKIPC::HostStatistics::memoryWaits},
    {"handler_failures", "handlers that failed",
     &ZKIPC::HostStatistics::handlerFailures},
    {"monitor_drops", "records dropped for monitors",
     &ZKIPC::HostStatistics::monitorDrops},
    {"observer_failures", "peer observers that failed",
     &ZKIPC::HostStatistics::observerFailures},
    {"dropped_peer_events", "peer events dropped",
     &ZKIPC::HostStatistics::droppedPeerEvents},
    {"refused_peer_full", "introductions past their peer's connections",
     &ZKIPC::HostStatistics::refusedPeerFull},
    {"idle_connections", "idle connections closed",
     &ZKIPC::HostStatistics::idleConnections},
    {"peer_memory_waits", "frames that waited for their peer's memory",
     &ZKIPC::HostStatistics::peerMemoryWaits},
    {"unheld_process_watches", "processes watched by their start time",
     &ZKIPC::HostStatistics::unheldProcessWatches},
    {"full", "registrations refused as the table was full", nullptr, Own::Full},
    {"limited", "registrations past the names a source may hold", nullptr,
     Own::Limited},
};
constexpr std::size_t kPressureCount = sizeof kPressures / sizeof *kPressures;
using PressureCounts = std::array<std::uint64_t, kPressureCount>;

// A peer for people: the first half of its identity in hex, and its
// process where the system names it.
std::string PeerText(const ZKIPC::PeerInfo& peer) {
  std::string text = "peer " + QORV::Tools::Hex(peer.identity, 8);
  if (peer.processId != 0) {
    text += " (process " + std::to_string(peer.processId) + ")";
  }
  return text;
}

Json PeerJson(const ZKIPC::PeerInfo& peer) {
  Json json{{"peer", QORV::Tools::Hex(peer.identity, 16)},
            {"process", peer.processId}};
  if (peer.address[0] != '\0') PutText(json, "address", peer.address);
  return json;
}

class SymbolTable : public SymSrcMailClerk {
 public:
  SymbolTable(ZKIPC::PostOffice* office, QORV::Job::Printer& out,
              bool printBlocks, std::chrono::seconds quarantine,
              unsigned int maxNames)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr),
        out_(out),
        printBlocks_(printBlocks),
        quarantine_(quarantine),
        maxNames_(maxNames) {
    for (int id = 1; id <= 255; ++id) {
      free_.insert(static_cast<unsigned char>(id));
    }
  }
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
                  {"full", full_},
                  {"limited", limited_},
                  {"reclaimed", reclaimed_},
                  {"cut_short", cutShort_},
                  {"host", QORV::Job::HostStatisticsJson(seen)}});
      return;
    }
    out_.Line("[symtab] " + std::to_string(ids_.size()) +
              " sources in the table, " + std::to_string(registrations_) +
              " registrations, " + std::to_string(addData_) +
              " add-data messages, " + std::to_string(reclaimed_) +
              " SS_IDs reclaimed (" + std::to_string(cutShort_) +
              " of them early), " + std::to_string(full_) +
              " registrations refused as the table was full, " +
              std::to_string(limited_) + " past the names a source may hold");
  }

  // The counts of kPressures now, the host's from `seen`.
  PressureCounts Pressures(const ZKIPC::HostStatistics& seen) {
    const std::lock_guard<std::mutex> lock(mutex_);
    PressureCounts counts{};
    for (std::size_t i = 0; i < kPressureCount; ++i) {
      const Pressure& pressure = kPressures[i];
      counts[i] = pressure.own == Own::Full      ? full_
                  : pressure.own == Own::Limited ? limited_
                                                 : seen.*pressure.host;
    }
    return counts;
  }

  // One line of what grew from `before` to `now` over `seconds`, or
  // nothing when nothing did.
  void PrintPressure(const PressureCounts& before, const PressureCounts& now,
                     double seconds) {
    Json event{{"event", "pressure"}, {"seconds", seconds}};
    std::string line;
    for (std::size_t i = 0; i < kPressureCount; ++i) {
      if (now[i] <= before[i]) continue;
      const std::uint64_t grew = now[i] - before[i];
      event[kPressures[i].key] = grew;
      line += (line.empty() ? "" : ", ") + std::to_string(grew) + " " +
              kPressures[i].words;
    }
    if (line.empty()) return;
    if (out_.json()) {
      out_.Event(event);
    } else {
      char span[32];
      std::snprintf(span, sizeof span, "%.1f", seconds);
      out_.Line("[symtab] in the last " + std::string(span) + " s: " + line);
    }
  }

  // Gives back the SS_IDs whose quarantine is over.
  void Sweep() {
    const std::lock_guard<std::mutex> lock(mutex_);
    SweepLocked(Clock::now());
  }

  // What the host tells of its peers (a clerk's destructor may throw, an
  // observer's may not: hence an observer of its own).
  class Observer : public ZKIPC::PeerObserver {
   public:
    Observer(SymbolTable& table, const ZKIPC::Exchange& exchange)
        : table_(table), exchange_(exchange) {}
    void OnPeerJoined(const ZKIPC::PeerInfo& peer) override {
      table_.Joined(peer);
    }
    void OnPeerLeft(const ZKIPC::PeerInfo& peer,
                    ZKIPC::PeerLeaveCause cause) override {
      table_.Left(peer, cause);
    }
    void OnPeerEventsMissed() override { table_.Missed(exchange_); }

   private:
    SymbolTable& table_;
    const ZKIPC::Exchange& exchange_;
  };

  void Joined(const ZKIPC::PeerInfo& peer) {
    if (out_.json()) {
      Json event{{"event", "joined"}};
      event.update(PeerJson(peer));
      out_.Event(event);
    } else {
      out_.Line("[symtab] " + PeerText(peer) + " joined");
    }
  }

  // Its SS_IDs lose a holder; those that lose their last go into
  // quarantine.
  void Left(const ZKIPC::PeerInfo& peer, ZKIPC::PeerLeaveCause cause) {
    const std::lock_guard<std::mutex> lock(mutex_);
    LeftLocked(peer, ZKIPC::PeerLeaveCauseName(cause));
  }

  // The host dropped joins and leaves that waited for the table: every
  // holder that it no longer lists has left. Its peers are read under the
  // table's lock, so that a source that registered meanwhile is listed.
  void Missed(const ZKIPC::Exchange& exchange) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::set<Peer> listed;
    for (const ZKIPC::PeerInfo& peer : exchange.Peers()) {
      listed.insert(PeerOf(peer.identity, peer.processId));
    }
    std::vector<ZKIPC::PeerInfo> gone;
    for (const auto& held : heldBy_) {
      if (listed.count(held.first) != 0) continue;
      ZKIPC::PeerInfo peer;
      std::memcpy(peer.identity, held.first.identity.data(),
                  held.first.identity.size());
      peer.processId = held.first.process;
      gone.push_back(peer);
    }
    if (out_.json()) {
      out_.Event({{"event", "missed"}, {"gone", gone.size()}});
    } else {
      out_.Line("[symtab] the host dropped events of its peers: " +
                std::to_string(gone.size()) +
                " holders it no longer lists have left");
    }
    for (const ZKIPC::PeerInfo& peer : gone) LeftLocked(peer, "Missed");
  }

 private:
  // Its SS_IDs lose a holder, for `why`.
  void LeftLocked(const ZKIPC::PeerInfo& peer, const char* why) {
    const auto now = Clock::now();
    SweepLocked(now);
    std::vector<unsigned char> released;
    const auto held = heldBy_.find(PeerOf(peer.identity, peer.processId));
    if (held != heldBy_.end()) {
      auto& count = namesOf_[held->first.Source()];
      count -= static_cast<unsigned int>(held->second.size());
      if (count == 0) namesOf_.erase(held->first.Source());
      for (const unsigned char id : held->second) {
        Slot& slot = slots_[id];
        slot.holders.erase(held->first);
        if (slot.holders.empty()) {
          slot.quarantinedAt = now;
          quarantined_.emplace(now, id);
          released.push_back(id);
        }
      }
      heldBy_.erase(held);
    }
    const auto seconds = quarantine_.count();
    if (out_.json()) {
      Json event{{"event", "left"}};
      event.update(PeerJson(peer));
      event["cause"] = why;
      event["released"] = released;
      out_.Event(event);
      for (const unsigned char id : released) {
        Json quarantine{{"event", "quarantine"}, {"ss_id", id}};
        PutText(quarantine, "name", slots_[id].name);
        quarantine["seconds"] = seconds;
        out_.Event(quarantine);
      }
      return;
    }
    out_.Line("[symtab] " + PeerText(peer) + " left (" + why + ")");
    for (const unsigned char id : released) {
      out_.Line("[symtab] SS_ID " + std::to_string(id) + " (" +
                Quoted(slots_[id].name) +
                ") has no holder: in quarantine for " +
                std::to_string(seconds) + " s");
    }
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
      const Peer peer = context != nullptr
                            ? PeerOf(context->peer, context->processId)
                            : Peer{};
      const bool limited =
          !name.empty() && context != nullptr && AtLimit(peer, name);
      if (limited) {
        ++limited_;
        PrintLimit(context, name);
      } else if (!name.empty()) {
        id = IdFor(name);
        if (id != 0 && context != nullptr && heldBy_[peer].insert(id).second) {
          slots_[id].holders.insert(peer);
          ++namesOf_[peer.Source()];
        }
      }
      // Every answer says why, SS_ID 0 included.
      info = "symbol table " + std::to_string(QORV::Job::ProcessId()) + ": ";
      if (id != 0) {
        info += "\"" + name + "\" is SS_ID " + std::to_string(id);
      } else if (name.empty()) {
        info += "a source without a name gets SS_ID 0";
      } else if (limited) {
        info += "this source holds " + std::to_string(maxNames_) +
                " names, the most a source may, \"" + name + "\" gets SS_ID 0";
      } else {
        info += "table full: all 255 SS_IDs are held by joined sources, \"" +
                name + "\" gets SS_ID 0";
      }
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

  // What each SS_ID stands for.
  struct Slot {
    std::string name;  // empty while the SS_ID is free
    std::set<Peer> holders;
    Clock::time_point quarantinedAt;  // while it has no holder
  };

  // The SS_ID of `name`: its own, even from quarantine; a free one; one
  // whose quarantine is cut short; or 0 when every SS_ID is held.
  unsigned char IdFor(const std::string& name) {
    const auto now = Clock::now();
    SweepLocked(now);
    const auto known = ids_.find(name);
    if (known != ids_.end()) {
      Slot& slot = slots_[known->second];
      // Its own source again: the quarantine has nothing to guard.
      if (slot.holders.empty()) {
        quarantined_.erase({slot.quarantinedAt, known->second});
      }
      return known->second;
    }
    if (free_.empty() && !quarantined_.empty()) {
      ++cutShort_;
      Reclaim(*quarantined_.begin(), true);
    }
    if (free_.empty()) {
      ++full_;
      PrintFull(name);
      return 0;
    }
    const unsigned char id = *free_.begin();
    free_.erase(free_.begin());
    ids_.emplace(name, id);
    slots_[id].name = name;
    return id;
  }

  void SweepLocked(Clock::time_point now) {
    while (!quarantined_.empty() &&
           now - quarantined_.begin()->first >= quarantine_) {
      Reclaim(*quarantined_.begin(), false);
    }
  }

  // The SS_ID of `entry` is free again.
  void Reclaim(std::pair<Clock::time_point, unsigned char> entry, bool early) {
    const unsigned char id = entry.second;
    quarantined_.erase(entry);
    Slot& slot = slots_[id];
    const std::string name = slot.name;
    ids_.erase(name);
    slot = Slot{};
    free_.insert(id);
    ++reclaimed_;
    if (out_.json()) {
      Json event{{"event", "reclaim"}, {"ss_id", id}};
      PutText(event, "name", name);
      event["early"] = early;
      out_.Event(event);
    } else {
      out_.Line("[symtab] SS_ID " + std::to_string(id) + " (" + Quoted(name) +
                ") is free again" +
                (early ? ", its quarantine cut short: no other was free" : ""));
    }
  }

  // Whether `peer`'s source holds as many names as it may, `name` not
  // among them, while the table could give `name` an SS_ID (else it says
  // that it is full).
  bool AtLimit(const Peer& peer, const std::string& name) {
    SweepLocked(Clock::now());
    if (free_.empty() && quarantined_.empty() && ids_.count(name) == 0) {
      return false;
    }
    const auto count = namesOf_.find(peer.Source());
    if (count == namesOf_.end() || count->second < maxNames_) return false;
    const auto known = ids_.find(name);
    const auto held = heldBy_.find(peer);
    return known == ids_.end() || held == heldBy_.end() ||
           held->second.count(known->second) == 0;
  }

  void PrintLimit(const ConnectionContext* context, const std::string& name) {
    if (out_.json()) {
      Json event{{"event", "limit"},
                 {"from", QORV::Job::SenderJson(context)},
                 {"max_names", maxNames_}};
      PutText(event, "name", name);
      out_.Event(event);
    } else {
      out_.Line("[symtab] limit: " + QORV::Job::SenderText(context) +
                " holds " + std::to_string(maxNames_) +
                " names, the most a source may (--max-names), " + Quoted(name) +
                " gets SS_ID 0");
    }
  }

  void PrintFull(const std::string& name) {
    if (out_.json()) {
      Json event{{"event", "full"}, {"held", 255 - free_.size()}};
      PutText(event, "name", name);
      out_.Event(event);
    } else {
      out_.Line(
          "[symtab] table full: all 255 SS_IDs are held by joined "
          "sources, " +
          Quoted(name) + " gets SS_ID 0");
    }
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
    bool quarantined = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const Slot& slot = slots_[id];
      quarantined = !slot.name.empty() && slot.holders.empty();
      if (!slot.name.empty() && !quarantined) {
        name = slot.name;
        ++addData_;
      }
    }
    if (name.empty()) {
      // In quarantine: what its last holder sent late, never a new one's.
      Refuse(context, QORV::Job::kAddDataMsgName,
             quarantined ? "SS_ID in quarantine" : "unknown SS_ID",
             std::string("add-data of ") +
                 (quarantined ? "SS_ID in quarantine " : "unknown SS_ID ") +
                 std::to_string(id),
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
  const std::chrono::seconds quarantine_;
  const unsigned int maxNames_;
  std::mutex mutex_;
  std::map<std::string, unsigned char> ids_;  // held or in quarantine
  std::array<Slot, 256> slots_;               // by SS_ID; 0 is none
  std::set<unsigned char> free_;              // the lowest goes first
  std::set<std::pair<Clock::time_point, unsigned char>> quarantined_;
  std::map<Peer, std::set<unsigned char>> heldBy_;
  std::map<Peer, unsigned int> namesOf_;  // by Peer::Source(), while held
  unsigned int registrations_ = 0;
  unsigned int addData_ = 0;
  unsigned int full_ = 0;
  unsigned int limited_ = 0;
  unsigned int reclaimed_ = 0;
  unsigned int cutShort_ = 0;
};

}  // namespace

namespace {

int Run(int argc, char** argv) {
  QORV::Tools::CommandLine line("qorvmail-symtab", kUsage, kHelp,
                                {{"print-blocks"},
                                 {"json"},
                                 {"quarantine", "S"},
                                 {"grace", "MS"},
                                 {"max-names", "N"}});
  if (const auto done = line.Parse(argc, argv)) return *done;
  if (line.Operands().size() != 1) return line.Fail("give one ENDPOINT");
  unsigned long quarantine = 30;
  if (line.Has("quarantine") &&
      !QORV::Tools::ParseWhole(line.Value("quarantine"), 0, 86400,
                               quarantine)) {
    return line.Fail(std::string("--quarantine takes 0 to 86400 seconds, "
                                 "not '") +
                     line.Value("quarantine") + "'");
  }
  ZKIPC::ExchangeLimits limits;
  if (line.Has("grace")) {
    unsigned long grace = 0;
    if (!QORV::Tools::ParseWhole(line.Value("grace"), 0, 3600000, grace)) {
      return line.Fail(std::string("--grace takes 0 to 3600000 ms, not '") +
                       line.Value("grace") + "'");
    }
    limits.peerGraceMilliseconds = static_cast<std::uint32_t>(grace);
  }
  unsigned long maxNames = 32;
  if (line.Has("max-names") &&
      !QORV::Tools::ParseWhole(line.Value("max-names"), 1, 255, maxNames)) {
    return line.Fail(std::string("--max-names takes 1 to 255, not '") +
                     line.Value("max-names") + "'");
  }
  const char* endpoint = line.Operands()[0];
  QORV::Job::Printer out(line.Has("json"));

  // Before the host's threads start, so that only main takes the signal.
  Util::StopRequest stop;

  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  SymbolTable table(&master, out, line.Has("print-blocks"),
                    std::chrono::seconds(quarantine),
                    static_cast<unsigned int>(maxNames));
  SymbolTable::Observer observer(table, exchange);
  exchange.ObservePeers(&observer);
  std::string error;
  if (!exchange.Host(endpoint, limits, &error)) {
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

  // SS_IDs come back as their quarantine ends, whether or not a
  // registration comes; what bit is said once a second.
  const char* why = nullptr;
  auto looked = Clock::now();
  PressureCounts before = table.Pressures(exchange.Statistics());
  while ((why = stop.WaitFor(250)) == nullptr) {
    table.Sweep();
    const auto now = Clock::now();
    if (now - looked < std::chrono::seconds(1)) continue;
    const PressureCounts counts = table.Pressures(exchange.Statistics());
    table.PrintPressure(before, counts,
                        std::chrono::duration<double>(now - looked).count());
    before = counts;
    looked = now;
  }
  // The statistics once no delivery can come any more.
  exchange.Leave();
  const ZKIPC::HostStatistics seen = exchange.Statistics();
  // What bit since the last line, however short the time.
  table.PrintPressure(
      before, table.Pressures(seen),
      std::chrono::duration<double>(Clock::now() - looked).count());
  if (out.json()) {
    out.Event({{"event", "stop"}, {"by", why}});
  } else {
    out.Line(std::string("[symtab] stopped by ") + why);
  }
  table.PrintSummary(seen);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& failure) {
    // Only memory running out reaches here (the JSON writer's).
    std::fprintf(stderr, "qorvmail-symtab: %s\n", failure.what());
    return 2;
  }
}
