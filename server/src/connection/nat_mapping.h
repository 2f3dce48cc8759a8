#pragma once
// One-to-one NAT candidates: when the host sits behind a NAT that maps configured external
// addresses one to one onto its own, each gathered host UDP candidate is advertised on those
// external addresses too (srflx mode) or instead (host mode).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection/ice_nat_mapping.h"

namespace velkor::server {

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
std::optional<IceCandidateFields> parse_candidate_attribute(std::string_view text);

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
