// ZKIPC::Monitor: the records of a monitor's frames (Frames.h), from its
// connection to a host or from a capture file (Join.cpp).
#include <cstring>
#include <mutex>

#include "Link.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC {

struct Monitor::State {
  std::mutex mutex;  // source, against Detach
  std::unique_ptr<Net::FeedSource> source;
  bool detached = false;
};

Monitor::Monitor() : state_(new State) {}

Monitor::~Monitor() {
  Detach();
  delete state_;
}

bool Monitor::Attach(const char* endpoint, const ExchangeLimits& limits,
                     std::string* error) {
  std::string why;
  Net::Endpoint parsed;
  std::unique_ptr<Net::FeedSource> source;
  if (state_->source != nullptr) {
    why = "this monitor is attached already";
  } else if (Net::ParseEndpoint(endpoint, parsed, why)) {
    source = Net::AttachMonitor(parsed, limits, why);
  }
  if (source == nullptr) {
    if (error != nullptr) *error = why;
    return false;
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->source = std::move(source);
  if (state_->detached) state_->source->Interrupt();
  return true;
}

bool Monitor::OpenCapture(const char* path, std::string* error) {
  std::string why;
  std::unique_ptr<Net::FeedSource> source;
  if (state_->source != nullptr) {
    why = "this monitor is attached already";
  } else {
    source = Net::OpenCaptureFile(path != nullptr ? path : "",
                                  ExchangeLimits().maxMessageBytes, why);
  }
  if (source == nullptr) {
    if (error != nullptr) *error = why;
    return false;
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->source = std::move(source);
  return true;
}

bool Monitor::Next(MonitorRecord& record, std::string* error) {
  std::string why = "this monitor is not attached";
  Wire::Frame frame;
  if (state_->source == nullptr || !state_->source->Next(frame, why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  MonitorRecord read;
  read.dropped = frame.dropped;
  read.processId = frame.processId;
  read.frame = frame.start;
  read.frameLength = frame.size;
  switch (frame.kind) {
    case Wire::FrameKind::Copy:
      read.kind = MonitorRecord::Kind::Message;
      std::memcpy(read.name, frame.name, Wire::kNameSize);
      read.block = frame.bytes;
      read.blockLength = static_cast<std::uint32_t>(frame.length);
      read.status = frame.status;
      read.hasBlob = frame.hasBlob;
      read.blob = frame.hasBlob ? frame.blob : nullptr;
      read.blobLength = static_cast<std::uint32_t>(frame.blobLength);
      break;
    case Wire::FrameKind::Event:
      read.kind = frame.event == Wire::PeerEventKind::Joined
                      ? MonitorRecord::Kind::PeerJoined
                      : MonitorRecord::Kind::PeerLeft;
      read.cause = static_cast<PeerLeaveCause>(frame.cause);
      break;
    default:
      if (error != nullptr) *error = "a frame that is not a monitor's record";
      return false;
  }
  std::memcpy(read.peer, frame.peer, sizeof read.peer);
  record = read;
  return true;
}

void Monitor::Detach() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->detached = true;
  if (state_->source != nullptr) state_->source->Interrupt();
}

}  // namespace ZKIPC
