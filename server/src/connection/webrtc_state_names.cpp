// The state names as log lines print them.

#include <array>
#include <cstddef>

#include "server/connection/webrtc.h"

namespace velkor::server::webrtc {

namespace {

// Uses the enum's value as an index, so each table must list its names in the enum's order. A
// value past the end, such as 7 with the seven peer states, gives the name at index 0.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  const auto at = static_cast<std::size_t>(value);
  return at < N ? names[at] : names[0];
}

constexpr std::array<std::string_view, 7> kPeerConnectionStateNames{
    "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed"};
// Not interchangeable with the peer table: "completed" shifts the later names, so "disconnected"
// is 5 here and 4 there.
constexpr std::array<std::string_view, 8> kIceConnectionStateNames{
    "Unspecified", "new", "checking", "connected", "completed", "disconnected", "failed", "closed"};
constexpr std::array<std::string_view, 4> kIceGatheringStateNames{"Unspecified", "new", "gathering",
                                                                  "complete"};

}  // namespace

// The view refers to a string literal, so callers may keep it.
std::string_view to_string(PeerConnectionState state) {
  return name_of(kPeerConnectionStateNames, state);
}
std::string_view to_string(IceConnectionState state) {
  return name_of(kIceConnectionStateNames, state);
}
std::string_view to_string(IceGatheringState state) {
  return name_of(kIceGatheringStateNames, state);
}

}  // namespace velkor::server::webrtc
