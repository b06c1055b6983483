// What the symbol table, the sources and the load agree on besides the
// library: the name of their add-data message, how they print a block
// (--print-blocks) and a line, how they name a sender and the host's
// statistics in JSON, and this process's id. (A clean stop is the
// library's: Util::StopRequest.)
#ifndef QORVMAIL_TOOLS_EXCHANGE_JOB_H_
#define QORVMAIL_TOOLS_EXCHANGE_JOB_H_

#include <cstdio>
#include <mutex>
#include <string>

#include "Json.h"
#include "QORVMail/SourceClerk.h"
#include "Text.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Job {

// The add-data messages of the sources: the name that the library's
// header gives applications, so that theirs reach this table too.
using QORV::kAddDataMsgName;

// A message's name as it came, at most its 32 bytes (a peer may leave out
// the terminator).
inline std::string NameOf(const ZKIPC::BlockMsg& msg) {
  std::size_t length = 0;
  while (length < sizeof msg.name && msg.name[length] != '\0') ++length;
  return std::string(msg.name, length);
}

// "block NAME SIZE HEX": a block as it was marshalled or received, the
// same text on both sides and both platforms, so that a script can compare
// the lines of a source with those of the symbol table. `name` is the
// message's (a marshalled block has none yet), printed escaped.
inline std::string BlockLine(const std::string& name,
                             const ZKIPC::BlockMsg& msg) {
  return "block " + Tools::Escaped(name) + " " + std::to_string(msg.size) +
         " " + Tools::Hex(msg.data, msg.size);
}

// The same as a JSON event.
inline Tools::Json BlockEvent(const std::string& name,
                              const ZKIPC::BlockMsg& msg) {
  Tools::Json event{{"event", "block"}};
  Tools::PutText(event, "message", name);
  event["size"] = msg.size;
  event["hex"] = Tools::Hex(msg.data, msg.size);
  return event;
}

// Who sent a carried message, for people: "process N (user U)", or over
// tcp:, which names no process, "the peer at ADDRESS".
inline std::string SenderText(const ConnectionContext* context) {
  if (context == nullptr) return "this process";
  if (context->processId == 0) {
    return "the peer at " + Tools::Escaped(std::string(context->user));
  }
  return "process " + std::to_string(context->processId) + " (user " +
         Tools::Escaped(std::string(context->user)) + ")";
}

// The same in JSON: {"process": N, "user": U}, {"address": A}, or null
// for this process.
inline Tools::Json SenderJson(const ConnectionContext* context) {
  if (context == nullptr) return nullptr;
  Tools::Json sender = Tools::Json::object();
  if (context->processId == 0) {
    Tools::PutText(sender, "address", std::string(context->user));
  } else {
    sender["process"] = context->processId;
    Tools::PutText(sender, "user", std::string(context->user));
  }
  return sender;
}

// The host's counts under the names that qorvmail-load prints them by.
inline Tools::Json HostStatisticsJson(const ZKIPC::HostStatistics& seen) {
  return {{"accepted_connections", seen.acceptedConnections},
          {"open_connections", seen.openConnections},
          {"pending_connections", seen.pendingConnections},
          {"refused_peers", seen.refusedPeers},
          {"refused_secrets", seen.refusedSecrets},
          {"refused_versions", seen.refusedVersions},
          {"refused_full", seen.refusedFull},
          {"dropped_introductions", seen.droppedIntroductions},
          {"late_introductions", seen.lateIntroductions},
          {"abandoned_introductions", seen.abandonedIntroductions},
          {"silent_connections", seen.silentConnections},
          {"carried", seen.carriedMessages},
          {"handler_failures", seen.handlerFailures},
          {"malformed", seen.malformedFrames},
          {"oversized", seen.oversizedFrames},
          {"truncated", seen.truncatedFrames},
          {"late", seen.lateFrames},
          {"memory_waits", seen.memoryWaits},
          {"buffered_bytes", seen.bufferedBytes},
          {"peers", seen.peers},
          {"joined_peers", seen.joinedPeers},
          {"left_peers", seen.leftPeers},
          {"monitors", seen.monitors},
          {"monitor_drops", seen.monitorDrops},
          {"observer_failures", seen.observerFailures},
          {"dropped_peer_events", seen.droppedPeerEvents},
          {"refused_peer_full", seen.refusedPeerFull},
          {"idle_connections", seen.idleConnections},
          {"peer_memory_waits", seen.peerMemoryWaits},
          {"monitor_bytes", seen.monitorBytes},
          {"unheld_process_watches", seen.unheldProcessWatches}};
}

// Standard output for lines that several threads print: each whole, and
// flushed at once so that a script sees it.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  // True when the program speaks JSON (--json).
  bool json() const { return json_; }

  void Line(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  void Event(const Tools::Json& event) { Line(Tools::JsonLine(event)); }

 private:
  const bool json_;
  std::mutex mutex_;
};

// This process's id.
unsigned long ProcessId();

}  // namespace QORV::Job

#endif  // QORVMAIL_TOOLS_EXCHANGE_JOB_H_
