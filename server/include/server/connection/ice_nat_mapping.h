#pragma once
// The one-to-one NAT setting of a served desktop, which session start hands each connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

// ICE candidate types, numbered as the session side carries them.
enum class IceCandidateType : std::uint8_t { Unspecified = 0, Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };

// How 1:1 NAT log lines name a type: "Unspecified", "Host", "Srflx", "Prflx", "Relay".
std::string_view candidate_type_name(IceCandidateType type);

// The external addresses and the candidate type they are advertised as (host replaces the gathered
// candidate, srflx adds to it; others map nothing).
struct IceNatMapping {
  std::vector<std::string> external_ips;
  IceCandidateType candidate_type = IceCandidateType::Unspecified;
};

}  // namespace velkor::server
