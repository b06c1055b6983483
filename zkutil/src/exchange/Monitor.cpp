// ZKIPC::Monitor: the records of a monitor's frames (Frames.h), from its
// connection to a host or from a capture file (Join.cpp).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "Link.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC {

struct Monitor::State {
  std::mutex mutex;  // source, against Detach
  std::unique_ptr<Net::FeedSource> source;
  bool detached = false;
  // Decode's: holds the bytes of the record it read last.
  std::unique_ptr<Wire::FrameReader> decoder;
};

namespace {

// The record of a monitor's `frame`; false when it is no monitor's frame.
bool RecordOf(const Wire::Frame& frame, MonitorRecord& record) {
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
      switch (frame.event) {
        case Wire::PeerEventKind::Joined:
          read.kind = MonitorRecord::Kind::PeerJoined;
          break;
        case Wire::PeerEventKind::Left:
          read.kind = MonitorRecord::Kind::PeerLeft;
          break;
        case Wire::PeerEventKind::Present:
          read.kind = MonitorRecord::Kind::PeerPresent;
          break;
        case Wire::PeerEventKind::Listed:
          read.kind = MonitorRecord::Kind::PeersListed;
          break;
      }
      read.cause = static_cast<PeerLeaveCause>(frame.cause);
      break;
    default:
      return false;
  }
  std::memcpy(read.peer, frame.peer, sizeof read.peer);
  record = read;
  return true;
}

}  // namespace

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

bool Monitor::Decode(const void* frame, std::size_t size, MonitorRecord& record,
                     std::string* error) {
  if (state_->decoder == nullptr) {
    state_->decoder =
        std::make_unique<Wire::FrameReader>(ExchangeLimits().maxMessageBytes);
  }
  Wire::FrameReader& reader = *state_->decoder;
  reader.Clear();
  const auto* bytes = static_cast<const unsigned char*>(frame);
  std::size_t taken = 0;
  Wire::Frame read;
  Wire::FrameReader::Result result = Wire::FrameReader::Result::NeedMore;
  // The reader asks for room as the frame's length tells; it never holds
  // more than the frame's bytes.
  while (result == Wire::FrameReader::Result::NeedMore && taken < size) {
    const Wire::FrameReader::Room room = reader.Space();
    if (room.size == 0) break;
    const std::size_t count = std::min(room.size, size - taken);
    std::memcpy(room.data, bytes + taken, count);
    reader.Commit(count);
    taken += count;
    result = reader.Next(read);
  }
  const char* why = nullptr;
  if (result != Wire::FrameReader::Result::Frame) {
    why = result == Wire::FrameReader::Result::Fault
              ? "not a frame that a monitor reads"
              : "a record cut short";
  } else if (taken != size || reader.HasPartial()) {
    why = "more than one record";
  } else if (!RecordOf(read, record)) {
    why = "a frame that is not a monitor's record";
  }
  if (why != nullptr && error != nullptr) *error = why;
  return why == nullptr;
}

bool Monitor::Next(MonitorRecord& record, std::string* error) {
  std::string why = "this monitor is not attached";
  Wire::Frame frame;
  if (state_->source == nullptr || !state_->source->Next(frame, why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  if (!RecordOf(frame, record)) {
    if (error != nullptr) *error = "a frame that is not a monitor's record";
    return false;
  }
  return true;
}

void Monitor::Detach() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->detached = true;
  if (state_->source != nullptr) state_->source->Interrupt();
}

}  // namespace ZKIPC
