// One peer's connection to a host, from accept to End.
//
// Every step runs on the connection's loop, one at a time: one read, one
// write, one wait for room and one deadline pending at most. When a
// request is whole, the loop's thread delivers it right there, through
// the exchange's delivery rule, then writes the reply at once (what the
// socket does not take goes on the loop) and waits for the next frame. A
// connection never reads while it delivers or writes, so a peer that
// sends faster than it reads is held back by its own socket. While a
// delivery runs, the other connections of its loop wait: handlers that
// take long belong on threads of the application's own.
//
// A connection is cheap until it has proved itself: it holds a reader of
// a few hundred bytes and a place in the pending list (Admission.h), and
// its introduction must end by its deadline. A hello proves its user
// where the system names it (unix:, pipe:) and over tcp: must hold a
// proof of the secret (Frames.h), or the connection is refused at once.
//
// Time limits: the connection's deadline, an Asio timer on its loop, says
// by when what it waits for must be over: the introduction from accept
// on, a frame once its first bytes came, a reply being written, and
// between frames something from an admitted peer (its heartbeat at
// least) and a frame from a peer that is not a monitor within the idle
// limit. No deadline runs while a delivery does, and a frame held back
// for room gets its frame time afresh once room came: the host, not its
// sender, delayed it.
//
// Heartbeats (Frames.h): a connection that owes its peer an answer beats
// while it waits for room, from its own timer, and while a delivery holds
// up its loop, through the loop's loan (HeldLoop.h). A beat keeps a
// connection from being silent, not from being idle.
//
// A monitor's connection (kMonitorFlag) is no peer: it reads only to see
// its end, and what the host copies to it goes through its MonitorQueue,
// written on its loop as the monitor takes it.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_HOSTCONNECTION_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_HOSTCONNECTION_H_

#include <asio.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

#include "Admission.h"
#include "Frames.h"
#include "HeldLoop.h"
#include "HostCounters.h"
#include "HostMemory.h"
#include "MonitorQueue.h"
#include "Peers.h"
#include "Transport.h"

namespace ZKIPC::Net {

class HostLink;

class HostConnection final
    : public std::enable_shared_from_this<HostConnection>,
      public RoomWaiter,
      public Listed {
 public:
  HostConnection(HostLink& host, std::unique_ptr<HostStream> stream,
                 HeldLoop& loop);
  ~HostConnection() override;
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // On its loop: the introduction's deadline runs from now.
  void Start();

  // From any thread; each posts to the connection's loop. Room may have
  // come back; a newer connection takes its place; the host stops.
  void Resume() override;
  void Drop() override;
  void Stop() override;
  // A monitor's record, whose dropped field the queue sets: copied and
  // queued here, written by the loop.
  void Feed(std::initializer_list<asio::const_buffer> parts);

 private:
  enum class Stage { Hello, Proof, Admitted, Monitor };

  // Reads and takes frames until it must wait; each step that waits calls
  // it again when it is over.
  void Pump();
  // Sets the deadline for what the connection waits for now.
  void AwaitMore();
  // Reads into `room` on the loop.
  void ReadInto(asio::mutable_buffer room);
  // Waits for room for the frame it reads: false when room came back
  // meanwhile (read on).
  bool WaitForRoom();
  // Whether a frame waits for room: the host holds it back, so its
  // sender's time stops meanwhile and starts again after.
  void HoldBack(bool held);
  void EndForFault(Wire::FrameFault fault);

  // Takes one whole frame; false when the connection waits or ended.
  bool HandleFrame(const Wire::Frame& frame);
  // The introduction (HostIntroduction.cpp).
  bool OnHello(const Wire::Frame& frame);
  bool OnProof(const Wire::Frame& frame);
  bool StartMonitor();
  // A request: delivers it and writes the reply; false when the
  // connection waits or ended.
  bool OnRequest(const Wire::Frame& frame);
  // Writes what the writer holds; true when all went at once. Otherwise
  // the rest goes on the loop, and then the connection goes on (Pump) or,
  // with `thenEnd`, ends for that cause.
  bool Send(std::optional<Cause> thenEnd = std::nullopt);
  // Sends `verdict` and ends for `cause`.
  void Refuse(Wire::Verdict verdict, Cause cause);
  // Writes the next queued copy to the monitor.
  void Flush();

  // The deadline: `at` from now on, or none. The timer is moved only
  // when the deadline comes sooner than it fires: a timer that fires
  // early sets itself again, so that a round trip costs it nothing.
  void SetDeadline(Clock::time_point at);
  void ClearDeadline() { deadlineSet_ = false; }
  void Arm(Clock::time_point at);
  void OnDeadline(std::uint64_t generation);
  // Beats while it waits for room.
  void ArmBeat();
  void BeatNow();
  // Delivers a request to the host's handler, lending the loop's beats
  // meanwhile.
  Status RunHandler(const BlockMsg& msg);
  // Why the connection ends when its deadline passed, or when its stream
  // failed.
  Cause WhyLate(Clock::time_point now) const;
  Cause WhyFailed() const;
  // The one end of a connection: counts `cause` and lets everything go.
  void End(Cause cause);
  // Posts `step` to the loop, to run unless the connection ended.
  template <class Step>
  void PostUnlessEnded(Step step);

  HostLink& host_;
  std::unique_ptr<HostStream> stream_;
  HeldLoop& loop_;
  ShareMemory memory_;  // before the reader, which gives its room back
  Wire::FrameReader reader_;
  Wire::FrameWriter writer_;
  asio::steady_timer deadline_;
  asio::steady_timer beatTimer_;
  std::uint64_t deadlineGeneration_ = 0;
  bool deadlineSet_ = false;
  Clock::time_point deadlineAt_{};
  bool armed_ = false;
  Clock::time_point armedAt_{};
  Stage stage_ = Stage::Hello;
  Wire::Transcript transcript_;
  std::uint32_t peerMaxBody_ = 0;
  ConnectionContext context_;
  std::optional<Reply> reply_;
  PeerBook::PeerPtr peer_;  // once admitted, but for a monitor
  std::optional<MonitorQueue> monitor_;
  BeatSlot slot_;
  bool beats_ = false;  // its slot is in the loop's loan
  bool ended_ = false;
  bool frameBegun_ = false;  // a frame's first bytes came: its time runs
  // Its idle limit runs, until idleUntil_: it waits between frames (a
  // beat is not a frame for it).
  bool waitsIdle_ = false;
  Clock::time_point idleUntil_{};
  // Its silence limit runs: it waits to hear from its peer, in time.
  bool silenceRuns_ = false;
  bool heldBack_ = false;  // waits for room
  // The cause a write under way ends with, when it goes or is late.
  std::optional<Cause> endAfterWrite_;
  Clock::time_point lastHeard_ = Clock::now();
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_HOSTCONNECTION_H_
