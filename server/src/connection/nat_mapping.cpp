/*
 * Rewrites gathered ICE candidates for a host behind a one-to-one NAT. A candidate line is parsed
 * into fields; if it is a UDP host candidate and the mapping is of host or server-reflexive type,
 * a new line is built for each valid external address. Host mode replaces the gathered line and
 * server-reflexive mode adds to it, while other candidates pass through unchanged. Reporting the
 * mapping only writes log lines and has no effect on this path.
 */
#include "connection/nat_mapping.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "common/log.h"
#include "common/text.h"
#include "server/connection/viewer_connection.h"

namespace velkor::server {
namespace {

constexpr std::string_view kNatTarget = "velkor_server::ice_nat_mapping";
constexpr std::string_view kCandidatePrefix = "candidate:";

// RFC 8445 priority parts: type preferences of host and server-reflexive candidates, and the local
// preference of a host with one address family in use.
constexpr std::uint32_t kHostTypePreference = 126;
constexpr std::uint32_t kSrflxTypePreference = 100;
constexpr std::uint32_t kLocalPreference = 65535;

// Runs of spaces yield no empty words. The words are views into the caller's text and are valid
// only as long as it is.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find(' ');
    // For the last word `end` is npos, and substr then takes the rest of the text.
    words.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return words;
}

// `["a", "b"]`: how the mapping's address list appears in its log lines.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += texts[i];
    out += '"';
  }
  return out + "]";
}

// A candidate's foundation is the same for the same type, base address and transport (RFC 8445);
// FNV-1a over those, in decimal, is a stable token of ICE characters.
std::string foundation_of(std::string_view type, std::string_view address, std::string_view transport) {
  std::uint32_t hash = 2166136261U;
  // The spaces keep the parts apart, so moving a character from one part to the next changes the
  // hashed text. Port and component are left out, so candidates differing only in those share a
  // foundation.
  for (const std::string_view part :
       {type, std::string_view(" "), address, std::string_view(" "), transport}) {
    for (const char ch : part) {
      // The cast keeps a byte above 127 from being sign-extended into the upper bits of the hash.
      hash ^= static_cast<unsigned char>(ch);
      hash *= 16777619U;
    }
  }
  return std::to_string(hash);
}

// Type preference fills the top 8 bits, local preference the next 16 and the component the lowest
// 8. Host with component 1 gives 2113929216 + 16776960 + 255 = 2130706431; server-reflexive gives
// 1694498815, so host ranks higher. The component is capped at 256 so that the unsigned
// subtraction cannot wrap.
std::uint32_t priority_of(std::uint32_t type_preference, std::uint16_t component) {
  return (type_preference << 24) + (kLocalPreference << 8) +
         (256U - std::min<std::uint32_t>(component, 256U));
}

// The stack's candidate builder accepts only an IP address, written without a zone.
std::optional<std::string> refusal_of_external_address(std::string_view text) {
  boost::system::error_code error;
  boost::asio::ip::make_address(std::string(text), error);
  // make_address accepts an IPv6 address with a zone after '%', so that has to be looked for
  // separately.
  if (error || text.find('%') != std::string_view::npos) return "invalid IP address";
  return std::nullopt;
}

}  // namespace

std::string_view candidate_type_name(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::Host:
      return "Host";
    case IceCandidateType::Srflx:
      return "Srflx";
    case IceCandidateType::Prflx:
      return "Prflx";
    case IceCandidateType::Relay:
      return "Relay";
    case IceCandidateType::Unspecified:
      break;
  }
  return "Unspecified";
}

std::optional<IceCandidateFields> parse_candidate_attribute(std::string_view text) {
  if (text.starts_with(kCandidatePrefix)) text.remove_prefix(kCandidatePrefix.size());
  const auto words = split_words(text);
  // The fixed part is eight words: foundation, component, transport, priority, address, port,
  // "typ" and the type. In "1 1 udp 2130706431 <address> 50000 typ host", word 5 is the port and
  // word 7 the type.
  if (words.size() < 8 || words[6] != "typ") return std::nullopt;
  IceCandidateFields fields;
  fields.foundation = std::string(words[0]);
  const auto component = common::parse_decimal<std::uint16_t>(words[1]);
  const auto priority = common::parse_decimal<std::uint32_t>(words[3]);
  const auto port = common::parse_decimal<std::uint16_t>(words[5]);
  // A number that does not parse rejects the whole line, and candidates_to_signal then passes the
  // text on as it came.
  if (!component || !priority || !port) return std::nullopt;
  fields.component = *component;
  fields.transport = std::string(words[2]);
  fields.priority = *priority;
  fields.address = std::string(words[4]);
  fields.port = *port;
  fields.type = std::string(words[7]);
  // Extensions come in name-value pairs; only the related address and port are read.
  for (std::size_t i = 8; i + 1 < words.size(); i += 2) {
    if (words[i] == "raddr") {
      fields.related_address = std::string(words[i + 1]);
    } else if (words[i] == "rport") {
      fields.related_port = common::parse_decimal<std::uint16_t>(words[i + 1]);
      if (!fields.related_port) return std::nullopt;
    }
  }
  return fields;
}

void report_nat_mapping(const std::optional<IceNatMapping>& mapping) {
  if (!mapping) return;
  const auto type = candidate_type_name(mapping->candidate_type);
  const auto ips = quoted_list(mapping->external_ips);
  const auto logger = common::logger(kConnectionLogTarget);
  // The same two types that candidates_to_signal maps; a mapping of another type is only warned
  // about.
  if (mapping->candidate_type == IceCandidateType::Host ||
      mapping->candidate_type == IceCandidateType::Srflx) {
    const std::string_view mode = mapping->candidate_type == IceCandidateType::Host ? "Replace" : "Add";
    logger->info("nat 1to1 enabled: candidate_type {} ({}) external_ips: {}", type, mode, ips);
  } else {
    logger->warn(
        "nat 1to1 candidate_type {} maps nothing; only host and srflx are meaningful 1:1 NAT targets — "
        "external_ips "
        "{} will not be advertised",
        type, ips);
  }
}

std::vector<std::string> advertise_mapped_candidate(const std::vector<std::string>& external_ips,
                                                    const IceCandidateFields& gathered,
                                                    IceCandidateType mode) {
  // Any mode but Host is built as server-reflexive, so callers have to pass one of the two.
  const bool host = mode == IceCandidateType::Host;
  const std::string_view type = host ? "host" : "srflx";
  // The gathered candidate's transport, as the candidate builder's network name.
  const auto network = common::ascii_lower(gathered.transport);
  std::vector<std::string> built;
  for (const auto& address : external_ips) {
    if (const auto refusal = refusal_of_external_address(address)) {
      common::logger(kNatTarget)
          ->warn("not advertising configured 1to1 nat address {}: {}", address, *refusal);
      // A refused address costs only its own candidate; the remaining ones are still built.
      continue;
    }
    // The gathered port is kept, so the line is right only where the NAT forwards the same port
    // number.
    auto text = fmt::format(
        "candidate:{} {} {} {} {} {} typ {}", foundation_of(type, address, network), gathered.component,
        network, priority_of(host ? kHostTypePreference : kSrflxTypePreference, gathered.component), address,
        gathered.port, type);
    // A server-reflexive candidate names the local address and port it stands for; a host
    // candidate has no related address.
    if (!host) text += fmt::format(" raddr {} rport {}", gathered.address, gathered.port);
    built.push_back(std::move(text));
  }
  return built;
}

std::vector<std::string> candidates_to_signal(std::string_view gathered,
                                              const std::optional<IceNatMapping>& mapping) {
  std::vector<std::string> chosen;
  const auto fields = parse_candidate_attribute(gathered);
  // `fields` is tested before it is dereferenced. TCP candidates and those not of type host are
  // never mapped.
  const bool mapped = mapping &&
                      (mapping->candidate_type == IceCandidateType::Host ||
                       mapping->candidate_type == IceCandidateType::Srflx) &&
                      fields && fields->type == "host" && common::ascii_iequals(fields->transport, "udp");
  if (!mapped) {
    chosen.emplace_back(gathered);
    return chosen;
  }
  auto advertised = advertise_mapped_candidate(mapping->external_ips, *fields, mapping->candidate_type);
  // With two external addresses of which one is refused, Host mode yields one line and Srflx two,
  // the gathered one first. If none is usable, Host mode keeps the gathered line too, so the
  // result is never empty.
  if (mapping->candidate_type == IceCandidateType::Srflx || advertised.empty()) chosen.emplace_back(gathered);
  for (auto& text : advertised) chosen.push_back(std::move(text));
  return chosen;
}

}  // namespace velkor::server
