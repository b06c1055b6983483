#include <ostream>

#include "ZKUtil/ZKIPC.h"

namespace ZKIPC {

namespace {
constexpr char kUnknown[] = "unknown";
}  // namespace

const char* StatusName(Status status) {
  switch (status) {
    case Status::Ok:
      return "Ok";
    case Status::NoMaster:
      return "NoMaster";
    case Status::NoClient:
      return "NoClient";
    case Status::Unanswered:
      return "Unanswered";
    case Status::HostGone:
      return "HostGone";
    case Status::TimedOut:
      return "TimedOut";
    case Status::Refused:
      return "Refused";
    case Status::TooLarge:
      return "TooLarge";
    case Status::HandlerFailed:
      return "HandlerFailed";
    case Status::HostFull:
      return "HostFull";
  }
  // A value that a newer peer or a cast made; never an enumerator.
  return kUnknown;
}

const char* PeerLeaveCauseName(PeerLeaveCause cause) {
  switch (cause) {
    case PeerLeaveCause::Goodbye:
      return "Goodbye";
    case PeerLeaveCause::Silence:
      return "Silence";
    case PeerLeaveCause::ProcessGone:
      return "ProcessGone";
  }
  return kUnknown;
}

std::ostream& operator<<(std::ostream& out, Status status) {
  const char* name = StatusName(status);
  if (name != kUnknown) return out << name;
  return out << name << " (" << static_cast<std::int32_t>(status) << ")";
}

}  // namespace ZKIPC
