// The names the connection's log lines print for the stack's states.

#include "server/webrtc/webrtc.h"

namespace velkor::server::webrtc {

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a state is added. Unspecified and values outside the enumeration both reach the return after the
// switch. The views refer to literals and never dangle.
std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
    case PeerConnectionState::Unspecified:
      break;
  }
  return "Unspecified";
}

// Checking and Completed exist only for ICE, so these names cannot be shared with the connection
// state's overload.
std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New:
      return "new";
    case IceConnectionState::Checking:
      return "checking";
    case IceConnectionState::Connected:
      return "connected";
    case IceConnectionState::Completed:
      return "completed";
    case IceConnectionState::Disconnected:
      return "disconnected";
    case IceConnectionState::Failed:
      return "failed";
    case IceConnectionState::Closed:
      return "closed";
    case IceConnectionState::Unspecified:
      break;
  }
  return "Unspecified";
}

// The argument's type picks the overload; Unspecified again leaves the switch and takes the common
// last return.
std::string_view to_string(IceGatheringState state) {
  switch (state) {
    case IceGatheringState::New:
      return "new";
    case IceGatheringState::Gathering:
      return "gathering";
    case IceGatheringState::Complete:
      return "complete";
    case IceGatheringState::Unspecified:
      break;
  }
  return "Unspecified";
}

}  // namespace velkor::server::webrtc
