// How a connection introduces itself to its host: the peer's hello, the
// host's, the peer's proof and the verdict (Frames.h has the frames).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "HostConnection.h"
#include "HostLink.h"
#include "Crypto.h"

namespace ZKIPC::Net {

using Wire::Frame;
using Wire::Verdict;

bool HostConnection::OnHello(const Frame& frame) {
  transcript_.joining = Wire::Hello::Of(frame);
  // A hello that does not prove itself is refused before the host spends
  // anything on it: whatever it sent, it is as silent as one that sent
  // nothing.
  Wire::Transcript hello;
  hello.joining = transcript_.joining;
  if (!host_.transport().HostProof().Holds(hello, Role::JoinHello, frame.bytes,
                                           frame.length)) {
    Refuse(Verdict::WrongProof, Cause::RefusedSecret);
    return false;
  }
  if (!host_.admission().Proved(*this)) {
    End(Cause::Dropped);
    return false;
  }
  PeerIdentity peer;
  if (!host_.transport().PeerMayIntroduce(*stream_, peer)) {
    Refuse(Verdict::OtherUser, Cause::RefusedPeer);
    return false;
  }
  context_.processId = peer.processId;
  context_.userId = peer.userId;
  const std::size_t length =
      std::min(peer.user.size(), sizeof context_.user - 1);
  std::memcpy(context_.user, peer.user.data(), length);
  context_.user[length] = '\0';

  peerMaxBody_ = frame.maxBody;
  Wire::Hello& own = transcript_.host;
  own.maxBody = host_.maxBody();
  own.peer = host_.identity();
  std::string why;
  std::vector<unsigned char> proof;
  if (!RandomBytes(own.nonce.data(), own.nonce.size(), why) ||
      !host_.transport().HostProof().Make(transcript_, Role::Host, proof,
                                          why)) {
    End(Cause::SystemFailed);
    return false;
  }
  writer_.SetHello(own, proof.data(), proof.size());
  stage_ = Stage::Proof;
  return Send();
}

bool HostConnection::OnProof(const Frame& frame) {
  if (!host_.transport().HostProof().Holds(transcript_, Role::Join, frame.bytes,
                                           frame.length)) {
    Refuse(Verdict::WrongProof, Cause::RefusedSecret);
    return false;
  }
  // Where the system names the process, the process is the peer, whatever
  // identity it claims.
  ShareKey key{context_.processId, {}};
  if (key.first == 0) key.second = transcript_.joining.peer;
  switch (host_.admission().Admit(*this, key)) {
    case Admission::Result::Admitted:
      break;
    case Admission::Result::Dropped:
      End(Cause::Dropped);
      return false;
    case Admission::Result::Full:
      Refuse(Verdict::Full, Cause::RefusedFull);
      return false;
    case Admission::Result::PeerFull:
      Refuse(Verdict::Full, Cause::RefusedPeerFull);
      return false;
  }
  memory_.SetShare(share().get());
  std::memcpy(context_.peer, transcript_.joining.peer.data(),
              sizeof context_.peer);
  if ((transcript_.joining.flags & Wire::kMonitorFlag) != 0) {
    return StartMonitor();
  }
  stage_ = Stage::Admitted;
  beats_ = true;
  loop_.Add(slot_);
  peer_ = host_.peers().Admitted(transcript_.joining.peer, context_,
                                 context_.processId == 0 ? context_.user : "");
  reader_.Limit(host_.maxBody());
  writer_.SetVerdict(Verdict::Admitted);
  return Send();
}

bool HostConnection::StartMonitor() {
  stage_ = Stage::Monitor;
  monitor_.emplace(host_.memory());
  // It may send its goodbye, nothing else.
  reader_.Limit(0);
  writer_.SetVerdict(Verdict::Admitted);
  // Its verdict first, then the copies, all through its queue; the
  // verdict goes once the host copies to it, so that nothing its monitor
  // learns of after its verdict is missed.
  monitor_->Push(
      monitor_->Copy({asio::buffer(writer_.first(), writer_.firstSize())},
                     false, peerMaxBody_));
  host_.AddMonitor(shared_from_this());
  Flush();
  return true;
}

}  // namespace ZKIPC::Net
