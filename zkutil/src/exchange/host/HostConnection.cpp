#include "HostConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "HostLink.h"

namespace ZKIPC::Net {

using Wire::Frame;
using Wire::FrameFault;
using Wire::FrameReader;
using Wire::Verdict;

HostConnection::HostConnection(HostLink& host,
                               std::unique_ptr<HostStream> stream,
                               HeldLoop& loop)
    : host_(host),
      stream_(std::move(stream)),
      loop_(loop),
      memory_(host.memory()),
      // Nothing but the introduction until it is admitted.
      reader_(0, &memory_),
      deadline_(stream_->executor()),
      beatTimer_(stream_->executor()) {
  slot_.stream = stream_.get();
}

HostConnection::~HostConnection() {
  // Only when the host's context went with a handler that held it.
  if (!ended_) {
    host_.admission().Forget(*this);
    if (beats_) loop_.Remove(slot_);
  }
}

template <class Step>
void HostConnection::PostUnlessEnded(Step step) {
  // None for a connection that goes already (its context went).
  std::shared_ptr<HostConnection> self = weak_from_this().lock();
  if (self == nullptr) return;
  asio::post(stream_->executor(),
             [self = std::move(self), step = std::move(step)]() mutable {
               if (!self->ended_) step(*self);
             });
}

void HostConnection::Start() {
  SetDeadline(Clock::now() + host_.introductionTime());
  Pump();
}

void HostConnection::Resume() {
  PostUnlessEnded([](HostConnection& self) {
    if (self.heldBack_) self.HoldBack(false);
    self.Pump();
  });
}

void HostConnection::Drop() {
  PostUnlessEnded([](HostConnection& self) { self.End(Cause::Dropped); });
}

void HostConnection::Stop() {
  PostUnlessEnded([](HostConnection& self) { self.End(Cause::Stopped); });
}

void HostConnection::Feed(std::initializer_list<asio::const_buffer> parts) {
  // Queued here, in the order fed; written on the loop.
  if (!monitor_->Push(monitor_->Copy(parts, true, peerMaxBody_))) return;
  PostUnlessEnded([](HostConnection& self) { self.Flush(); });
}

void HostConnection::Pump() {
  for (;;) {
    if (ended_) return;
    if (host_.stopping()) return End(Cause::Stopped);
    Frame frame;
    switch (reader_.Next(frame)) {
      case FrameReader::Result::Frame:
        frameBegun_ = false;
        if (!HandleFrame(frame)) return;
        continue;
      case FrameReader::Result::Fault:
        return EndForFault(reader_.fault());
      case FrameReader::Result::NeedMore:
        break;
    }
    AwaitMore();
    // A connection that waits for its next frame holds no more than a
    // small buffer.
    if (!reader_.HasPartial()) reader_.Trim();
    const std::uint64_t generation = host_.memory().Generation();
    const FrameReader::Room room = reader_.Space();
    if (room.size != 0) return ReadInto(asio::buffer(room.data, room.size));
    HoldBack(true);
    if (host_.memory().WaitUnless(generation, shared_from_this(),
                                  memory_.pastShare())) {
      return;
    }
    HoldBack(false);
  }
}

void HostConnection::AwaitMore() {
  // The introduction's deadline stands until it is over.
  if (stage_ != Stage::Admitted && stage_ != Stage::Monitor) return;
  const Clock::time_point now = Clock::now();
  if (reader_.HasPartial()) {
    // A frame, once begun, must come whole in time, whatever limit ran
    // between frames.
    if (!frameBegun_) {
      frameBegun_ = true;
      waitsIdle_ = false;
      silenceRuns_ = false;
      SetDeadline(now + host_.frameTime());
    }
    return;
  }
  // Between frames: the peer's silence, and the idle limit of a peer that
  // is not a monitor, which runs from the end of its last frame whatever
  // beats come meanwhile (a beat arrives whole, and begins no frame).
  if (!waitsIdle_ && stage_ == Stage::Admitted &&
      host_.limits().idleMilliseconds != 0) {
    waitsIdle_ = true;
    idleUntil_ = now + host_.idleTime();
  }
  Clock::time_point until = waitsIdle_ ? idleUntil_ : Clock::time_point::max();
  if (host_.silenceTime() != Clock::duration::zero()) {
    silenceRuns_ = true;
    until = std::min(until, now + host_.silenceTime());
  }
  if (until != Clock::time_point::max()) {
    SetDeadline(until);
  } else {
    ClearDeadline();
  }
}

void HostConnection::ReadInto(asio::mutable_buffer room) {
  stream_->Expect(reader_.Missing());
  stream_->ReadSome(room,
                    [self = shared_from_this()](const std::error_code& failed,
                                                std::size_t count) {
                      if (self->ended_) return;
                      if (failed) return self->End(self->WhyFailed());
                      self->lastHeard_ = Clock::now();
                      self->silenceRuns_ = false;  // heard in time
                      self->reader_.Commit(count);
                      self->Pump();
                    });
}

void HostConnection::HoldBack(bool held) {
  heldBack_ = held;
  if (held) {
    // The peer waits for an answer from now on: it hears beats meanwhile.
    slot_.lastSent = Clock::now();
    ClearDeadline();
    ArmBeat();
    return;
  }
  beatTimer_.cancel();
  SetDeadline(Clock::now() + host_.frameTime());
}

void HostConnection::EndForFault(FrameFault fault) {
  switch (fault) {
    case FrameFault::TooLong:
      return End(Cause::Oversized);
    case FrameFault::BadVersion:
      return Refuse(Verdict::OtherVersion, Cause::RefusedVersion);
    default:
      return End(Cause::Malformed);
  }
}

bool HostConnection::HandleFrame(const Frame& frame) {
  const bool introduced = stage_ == Stage::Admitted || stage_ == Stage::Monitor;
  if (frame.kind == Wire::FrameKind::Goodbye && introduced) {
    // Its exchange leaves: this peer's last connection to end ends it.
    if (peer_ != nullptr) host_.peers().SaidGoodbye(*peer_);
    End(Cause::Ended);
    return false;
  }
  // A beat says only that the peer is there: heard already.
  if (frame.kind == Wire::FrameKind::Beat && introduced) return true;
  const Wire::FrameKind expected[] = {
      Wire::FrameKind::Hello, Wire::FrameKind::Proof, Wire::FrameKind::Request};
  // A monitor sends nothing but its goodbye.
  if (stage_ == Stage::Monitor ||
      frame.kind != expected[static_cast<int>(stage_)]) {
    End(Cause::Malformed);
    return false;
  }
  switch (stage_) {
    case Stage::Hello:
      return OnHello(frame);
    case Stage::Proof:
      return OnProof(frame);
    case Stage::Admitted:
      return OnRequest(frame);
    case Stage::Monitor:
      break;
  }
  return false;
}

bool HostConnection::OnRequest(const Frame& frame) {
  // No limit for the peer while its message is delivered.
  waitsIdle_ = false;
  silenceRuns_ = false;
  ClearDeadline();
  // The name as SetName would have made it: at most 30 characters, the
  // rest zero, whatever the peer put there.
  char name[BlockMsg::kMaxNameLength + 1] = {};
  for (int i = 0; i < BlockMsg::kMaxNameLength && frame.name[i] != 0; ++i) {
    name[i] = static_cast<char>(frame.name[i]);
  }
  BlockMsg msg;
  msg.SetName(name);
  msg.data = frame.length != 0 ? frame.bytes : nullptr;
  msg.size = Util::ConvertSizeToLong(frame.length);
  if (host_.stopping()) {
    End(Cause::Stopped);
    return false;
  }
  Status status = RunHandler(msg);
  ++host_.counters().carried;
  peer_->carried.fetch_add(1, std::memory_order_relaxed);

  unsigned int size = 0;
  const void* blob = reply_->BlobVal(&size, 0);
  if (blob != nullptr && size > peerMaxBody_) {
    status = Status::TooLarge;
    blob = nullptr;
    size = 0;
  }
  if (host_.monitored()) {
    host_.CopyToMonitors(*peer_, frame.name, msg, status, blob, size);
  }
  writer_.SetReply(frame.id, status, blob != nullptr, blob, size);
  return Send();
}

Status HostConnection::RunHandler(const BlockMsg& msg) {
  reply_.emplace();
  Status status = Status::HandlerFailed;
  const Clock::time_point began = Clock::now();
  // The peer waits from now on, and hears beats within its interval.
  slot_.lastSent = began;
  loop_.Begin(began);
  try {
    status = host_.DeliverCarried(msg, &*reply_, &context_);
  } catch (...) {
    // The sender learns of it from the status; the exception ends here.
    ++host_.counters().handlerFailures;
    reply_.emplace();
  }
  loop_.End(Clock::now(), host_.silenceTime() / 4);
  return status;
}

bool HostConnection::Send(std::optional<Cause> thenEnd) {
  slot_.writing = true;
  slot_.lastSent = Clock::now();
  std::error_code failed;
  const std::size_t firstSize = writer_.firstSize();
  const std::size_t total = firstSize + writer_.secondSize();
  asio::const_buffer first(writer_.first(), firstSize);
  asio::const_buffer second(writer_.second(), writer_.secondSize());
  const std::size_t sent = stream_->WriteNow(first, second, failed);
  if (failed || sent == total) {
    slot_.writing = false;
    if (failed || thenEnd.has_value()) {
      End(failed ? thenEnd.value_or(WhyFailed()) : *thenEnd);
      return false;
    }
    return true;
  }
  const std::size_t fromFirst = std::min(sent, firstSize);
  first += fromFirst;
  second += sent - fromFirst;
  // The peer must take the rest in time; the introduction's deadline
  // covers the host's hello and verdict.
  if (!deadlineSet_) SetDeadline(Clock::now() + host_.frameTime());
  endAfterWrite_ = thenEnd;
  stream_->Write(
      first, second,
      [self = shared_from_this()](const std::error_code& error, std::size_t) {
        self->slot_.writing = false;
        if (self->ended_) return;
        if (self->endAfterWrite_.has_value()) {
          return self->End(*self->endAfterWrite_);
        }
        if (error) return self->End(self->WhyFailed());
        self->Pump();
      });
  return false;
}

void HostConnection::Refuse(Verdict verdict, Cause cause) {
  writer_.SetVerdict(verdict);
  Send(cause);
}

void HostConnection::Flush() {
  const Wire::Block* next = monitor_->Next();
  if (next == nullptr) return;
  stream_->Write(
      asio::buffer(next->data(), next->size()), asio::const_buffer(),
      [self = shared_from_this()](const std::error_code& error, std::size_t) {
        self->monitor_->Sent();
        if (self->ended_) return;
        if (error) return self->End(self->WhyFailed());
        self->Flush();
      });
}

void HostConnection::SetDeadline(Clock::time_point at) {
  deadlineSet_ = true;
  deadlineAt_ = at;
  if (!armed_ || at < armedAt_) Arm(at);
}

void HostConnection::Arm(Clock::time_point at) {
  const std::uint64_t generation = ++deadlineGeneration_;
  armed_ = true;
  armedAt_ = at;
  deadline_.expires_at(at);
  deadline_.async_wait(
      [self = shared_from_this(), generation](const std::error_code& error) {
        if (error != asio::error::operation_aborted) {
          self->OnDeadline(generation);
        }
      });
}

void HostConnection::OnDeadline(std::uint64_t generation) {
  if (generation != deadlineGeneration_) return;  // set again since
  armed_ = false;
  if (ended_ || !deadlineSet_) return;
  const Clock::time_point now = Clock::now();
  if (now < deadlineAt_) return Arm(deadlineAt_);
  // Beats that came while a delivery held up the loop may not be read
  // yet: silence counts once the loop has had the time to read them.
  if (silenceRuns_ && !(waitsIdle_ && now >= idleUntil_) &&
      loop_.HeldWithin(now, host_.silenceTime())) {
    return Arm(now + host_.lookPeriod());
  }
  End(WhyLate(now));
}

void HostConnection::ArmBeat() {
  const Clock::duration interval = host_.heartbeatTime();
  if (!beats_ || interval == Clock::duration::zero()) return;
  beatTimer_.expires_after(interval);
  beatTimer_.async_wait([self = shared_from_this()](const std::error_code& e) {
    if (e || self->ended_ || !self->heldBack_) return;
    self->BeatNow();
    self->ArmBeat();
  });
}

void HostConnection::BeatNow() {
  const Clock::time_point now = Clock::now();
  if (slot_.writing || now - slot_.lastSent < host_.heartbeatTime()) return;
  static constexpr unsigned char kBeat[] = {
      static_cast<unsigned char>(Wire::FrameKind::Beat)};
  // A failure shows in the connection's own calls.
  std::error_code ignored;
  if (stream_->WriteAside(asio::buffer(kBeat), ignored)) slot_.lastSent = now;
}

Cause HostConnection::WhyLate(Clock::time_point now) const {
  if (endAfterWrite_.has_value()) return *endAfterWrite_;
  if (waitsIdle_ && now >= idleUntil_) return Cause::Idle;
  if (silenceRuns_) return Cause::Silent;
  return stage_ == Stage::Admitted ? Cause::Late : Cause::LateIntroduction;
}

Cause HostConnection::WhyFailed() const {
  return reader_.HasPartial() ? Cause::Truncated : Cause::Ended;
}

void HostConnection::End(Cause cause) {
  if (ended_) return;
  ended_ = true;
  // Its peer closed it before the verdict: an introduction that ended too.
  if (cause == Cause::Ended &&
      (stage_ == Stage::Hello || stage_ == Stage::Proof)) {
    cause = Cause::Abandoned;
  }
  host_.counters().Count(cause);
  host_.admission().Forget(*this);
  if (beats_) loop_.Remove(slot_);
  beats_ = false;
  host_.memory().Forget(this);
  if (peer_ != nullptr) {
    // A silent peer's grace runs from when it was last heard.
    host_.peers().ConnectionEnded(
        *peer_, cause == Cause::Silent ? lastHeard_ : Clock::now());
  }
  peer_.reset();
  if (monitor_.has_value()) {
    monitor_->Clear();
    host_.ForgetMonitor(this);
  }
  deadline_.cancel();
  beatTimer_.cancel();
  // The peer learns at once that the connection is over.
  stream_->Close();
  reader_.Clear();
  reply_.reset();
}

}  // namespace ZKIPC::Net
