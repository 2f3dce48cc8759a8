#pragma once
// One-to-one NAT candidates: when the host sits behind a NAT that maps configured external
// addresses one to one onto its own, each gathered host UDP candidate is advertised on those
// external addresses too (srflx mode) or instead (host mode).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

// ICE candidate types, numbered as the session side carries them.
enum class IceCandidateType : std::uint8_t { Unspecified = 0, Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };

// How 1:1 NAT log lines name a type: "Unspecified", "Host", "Srflx", "Prflx", "Relay".
std::string_view candidate_type_name(IceCandidateType type);

// The one-to-one NAT setting of a session hub: the external addresses and the candidate type they
// are advertised as (host replaces the gathered candidate, srflx adds to it; others map nothing).
struct IceNatMapping {
  std::vector<std::string> external_ips;
  IceCandidateType candidate_type = IceCandidateType::Unspecified;
};

// The fields of one candidate attribute ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> [raddr <address> rport <port>] ...").
struct IceCandidateFields {
  std::string foundation;
  std::uint16_t component = 0;
  std::string transport;  // as written ("UDP", "udp", "tcp", ...)
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
};

// Reads a candidate attribute, with or without its "candidate:" prefix; nothing when it is not one.
std::optional<IceCandidateFields> parse_ice_candidate(std::string_view text);

// Says once per connection whether and how the mapping applies (log target
// velkor_server::connection): nothing without a mapping, an info line for host or srflx, else a
// warning that nothing will be advertised.
void report_nat_mapping(const std::optional<IceNatMapping>& mapping);

// The candidates built on each external address in order, as candidate texts: host mode gives host
// candidates, srflx mode server-reflexive ones related to the gathered candidate. An address that is
// not an IP address is skipped with a warning (log target velkor_server::ice_nat_mapping).
std::vector<std::string> advertise_mapped_candidate(const std::vector<std::string>& external_ips,
                                                    const IceCandidateFields& gathered,
                                                    IceCandidateType mode);

// The candidate texts to signal for one gathered candidate, in order. The mapping applies only to a
// host UDP candidate and only in host or srflx mode: host mode sends the mapped candidates instead
// of the gathered one (the gathered one when none could be built), srflx mode sends the gathered one
// first and then the mapped ones. Otherwise the gathered text alone, unchanged.
std::vector<std::string> candidates_to_signal(std::string_view gathered,
                                              const std::optional<IceNatMapping>& mapping);

}  // namespace velkor::server
