/*
 * Turns the operator's text settings for workload containers into typed values.
 * `read_container_settings` gathers them from environment variables and carries on with a default
 * when one can't be used, while the single parsers return an error and leave the choice to their
 * caller. `check_executor_inputs` is a separate gate that refuses missing ids and reserved
 * variable names before an executor is built. The address and port pool parsers have matching
 * `text()` methods, which also serve in messages about containers.
 */
#include "compute_core/container/container_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/utf8.h"
#include "compute_core_internal.h"

namespace velkor::compute_core::container {
namespace {

// `check_executor_inputs` refuses operator variables whose names begin with this prefix.
constexpr std::string_view kAgentNamespace = "VELKOR_AGENT_";
constexpr std::string_view kPortPoolExample = "24000-26999";
// Names the executor derives from the advertised address and the port pool.
constexpr std::array<std::string_view, 5> kDerivedNames = {"ENABLE_NAT_1TO1", "ICE_CANDIDATE_TYPE",
                                                           "NAT_1TO1_IPS", "UDP_PORT_MIN", "UDP_PORT_MAX"};

// An optional sign and digits only, within a signed 64-bit number.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // The sign is taken off first, so the digits can be read as an unsigned number and checked
  // against the limit for that sign.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = common::parse_decimal<std::uint64_t>(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The lowest 64-bit value has a magnitude one above the highest, so it can't be cast and then
    // negated. It is returned directly: "-9223372036854775808" is accepted and
    // "-9223372036854775809" is not.
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::string_view log_text(GpuOffer offer) {
  switch (offer) {
    case GpuOffer::kAuto:
      return "Auto";
    case GpuOffer::kNone:
      return "None";
    case GpuOffer::kNvidia:
      return "Nvidia";
    case GpuOffer::kIntel:
      return "Intel";
  }
  // Reached only by a value outside the enumerators.
  return "Auto";
}

std::string_view log_text(KvmOffer offer) {
  return offer == KvmOffer::kNone ? "None" : "Auto";
}

std::string HardwareOffer::log_text() const {
  // The `container::` prefix is needed because inside this member `log_text` names the member
  // itself and hides the free functions. Doubled braces print as single ones.
  return fmt::format("HardwareOffer {{ gpu: {}, kvm: {}, shm_size_bytes: {} }}", container::log_text(gpu),
                     container::log_text(kvm),
                     shm_size_bytes ? std::to_string(*shm_size_bytes) : std::string("none"));
}

// "A=1, B=x=y,,C" gives the entries A with "1" and B with "x=y", and puts "C" in `ignored`. A
// value can't contain a comma, since commas are split first. Repeated names are kept in order, and
// `base_workload_env` lets the last one win.
ContainerEnvList parse_container_env(std::string_view text) {
  ContainerEnvList list;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    // The last piece has no comma and ends at the text's end; `start` then becomes size + 1 and
    // ends the loop.
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = common::trim_unicode_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      list.ignored.emplace_back(piece);
      continue;
    }
    // The split is at the first "=", so a value may hold more of them. White space next to it
    // stays part of the name or value.
    list.entries.emplace_back(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
  }
  return list;
}

// Every kind gives the same empty text, so what tells one error from another is in the reason
// given to the two helpers below.
std::string_view kind_text(ContainerSettingErrorKind) {
  return {};
}

namespace {

// The `std::unexpected` result converts to any `std::expected` with this error type, so parsers
// with different value types can all return it.
std::unexpected<ContainerSettingError> unreadable_setting(std::string reason) {
  return common::fail(ContainerSettingErrorKind::kUnreadable, std::move(reason));
}

std::unexpected<ContainerSettingError> refused_input(std::string reason) {
  return common::fail(ContainerSettingErrorKind::kInvalidInputs, std::move(reason));
}

}  // namespace

std::expected<GpuOffer, ContainerSettingError> parse_gpu_offer(std::string_view text) {
  // Lower-casing and trimming come first, so " NVIDIA " is accepted. The error message shows the
  // text in this cleaned form.
  const std::string value = common::ascii_lower(common::trim_unicode_white_space(text));
  if (value == "auto") return GpuOffer::kAuto;
  if (value == "none") return GpuOffer::kNone;
  if (value == "nvidia") return GpuOffer::kNvidia;
  if (value == "intel") return GpuOffer::kIntel;
  return unreadable_setting(
      fmt::format("unknown GPU offer {}; expected auto, none, nvidia, or intel", value));
}

std::expected<KvmOffer, ContainerSettingError> parse_kvm_offer(std::string_view text) {
  const std::string value = common::ascii_lower(common::trim_unicode_white_space(text));
  if (value == "auto") return KvmOffer::kAuto;
  if (value == "none") return KvmOffer::kNone;
  return unreadable_setting(fmt::format("unknown KVM offer {}; expected auto or none", value));
}

// Units are powers of 1024 and may be followed by "b": "64kb" is 64 * 1024 = 65536 and "512m" is
// 536870912. A bare number counts bytes.
std::expected<std::int64_t, ContainerSettingError> parse_shm_size(std::string_view text) {
  const auto unreadable = [&] {
    return unreadable_setting(fmt::format("cannot read {} as a size; try 2g, 512m, or a byte count", text));
  };
  std::string rest = common::ascii_lower(common::trim_unicode_white_space(text));
  if (rest.empty()) return unreadable();
  if (rest.back() == 'b') rest.pop_back();
  // Tested again because a lone "b" is now empty, and `back()` on an empty string is undefined.
  if (rest.empty()) return unreadable();
  std::int64_t multiplier = 1;
  const char unit = rest.back();
  if (unit == 'k' || unit == 'm' || unit == 'g') {
    multiplier = unit == 'k' ? 1024 : unit == 'm' ? 1024 * 1024 : 1024 * 1024 * 1024;
    while (!rest.empty() && rest.back() == unit) rest.pop_back();
  }
  const auto number = parse_signed(rest);
  if (!number) return unreadable();
  // A sign is read as part of the number, so "-1g" gets this clearer message and not the one for
  // unreadable text.
  if (*number <= 0) return unreadable_setting(fmt::format("size {} must be greater than zero", text));
  // Dividing the limit avoids the overflow that multiplying first could cause. For "g" the largest
  // accepted count is 8589934591.
  if (*number > std::numeric_limits<std::int64_t>::max() / multiplier) return unreadable();
  return *number * multiplier;
}

// No bad value stops the start: each is logged or replaced, and the rest are still read.
ContainerSettings read_container_settings() {
  const auto log = common::logger(common::kSettingsLogTarget);
  ContainerSettings settings;

  if (const auto env = common::env_text(kContainerEnvVariable)) {
    ContainerEnvList list = parse_container_env(*env);
    for (const auto& piece : list.ignored) {
      log->warn("{}",
                common::log_fields("VELKOR_COMPUTE_CONTAINER_ENV expects KEY=VALUE; ignoring this entry",
                                   {{"pair", piece}}));
    }
    if (!list.entries.empty()) {
      std::vector<std::string_view> keys;
      // Only the names go into this line, not the values.
      for (const auto& entry : list.entries) keys.push_back(entry.first);
      const std::string key_list = fmt::format("[{}]", fmt::join(keys, ", "));
      log->info("{}", common::log_fields("passing extra environment to spawned workload containers",
                                         {{"keys", key_list}}));
    }
    // Moved only after logging, because the log lines above still read the list.
    settings.extra_env = std::move(list.entries);
  }

  settings.offer.gpu = common::read_setting(kContainerGpuVariable, GpuOffer::kAuto, parse_gpu_offer);
  settings.offer.kvm = common::read_setting(kContainerKvmVariable, KvmOffer::kAuto, parse_kvm_offer);

  // An unset or unreadable size leaves the field empty. The create request then carries no size,
  // and `check_stopped_desk` accepts any size a container has.
  if (const auto shm = common::env_text(kContainerShmSizeVariable)) {
    auto size = parse_shm_size(*shm);
    if (size) {
      settings.offer.shm_size_bytes = *size;
    } else {
      log->warn("{}",
                common::log_fields("VELKOR_COMPUTE_CONTAINER_SHM_SIZE is not a size; leaving the default",
                                   {{"error", size.error().text()}}));
    }
  }

  settings.docker = engine::read_docker_endpoint_settings();
  return settings;
}

std::expected<void, ContainerSettingError> check_executor_inputs(std::string_view compute_id,
                                                                 std::string_view workspace_id,
                                                                 const EnvPairs& extra_env) {
  if (compute_id.empty()) return refused_input("cannot build a container executor without a compute id");
  if (workspace_id.empty()) {
    return refused_input("cannot build a container executor without a workspace id");
  }
  // All offending names are collected before refusing, so one message lists them together. If both
  // groups have names, only the derived ones are reported.
  std::vector<std::string_view> derived;
  std::vector<std::string_view> agent;
  for (const auto& [name, value] : extra_env) {
    // Exact, case-sensitive match. `render_create_body` sets these variables itself, so a value
    // given here would compete with the computed one.
    if (std::ranges::find(kDerivedNames, std::string_view(name)) != kDerivedNames.end())
      derived.push_back(name);
    if (name.starts_with(kAgentNamespace)) agent.push_back(name);
  }
  if (!derived.empty()) {
    return refused_input(
        fmt::format("{} is reserved: the daemon derives it from the machine's advertised address and port "
                    "pool, so it cannot "
                    "be set as workload environment",
                    fmt::join(derived, ", ")));
  }
  if (!agent.empty()) {
    return refused_input(fmt::format(
        "{} is reserved: {}* is the platform's namespace and is delivered per spawn, so it cannot be set "
        "as workload environment",
        fmt::join(agent, ", "), kAgentNamespace));
  }
  return {};
}

std::string PortPool::text() const {
  return fmt::format("{}-{}", start, end);
}

std::string IpAddress::text() const {
  // `INET6_ADDRSTRLEN` also has room for any IPv4 text. If the conversion fails the result is an
  // empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::kV4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // `inet_pton` needs a terminating zero, which a `string_view` doesn't promise.
  const std::string terminated(text);
  IpAddress address;
  // IPv4 is tried first and returned with the family the address was built with; only then is the
  // family switched for IPv6. The whole text must be one address, so a list, a host name or an
  // address with a port gives nullopt.
  if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = IpAddress::Family::kV6;
  if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string AdvertiseSetting::text() const {
  switch (kind) {
    case Kind::kAuto:
      return "auto";
    case Kind::kNone:
      return "none";
    case Kind::kAddress:
      break;
  }
  return address.text();
}

std::expected<PortPool, ContainerSettingError> parse_port_pool(std::string_view text) {
  auto range = common::parse_port_range(text, {kPortPoolExample, /*trim_sides=*/true});
  if (!range) return unreadable_setting(range.error().text());
  const PortPool pool{range->first, range->last};
  // Order is checked before `instances()` is asked, so that count is only taken of a range that
  // runs forward. "25000-24000" fails here.
  if (pool.end < pool.start)
    return unreadable_setting(fmt::format("port pool {} ends before it starts", pool.text()));
  // A range can be well formed and still be too short for one Instance, which would leave nothing
  // to hand out.
  if (pool.instances() == 0) {
    return unreadable_setting(fmt::format("port pool {} holds no Instance: {} ports are needed for one",
                                          pool.text(), kPortsPerInstance));
  }
  return pool;
}

std::expected<AdvertiseSetting, ContainerSettingError> parse_advertise_setting(std::string_view text) {
  // The words are case-sensitive here, unlike in the GPU and KVM parsers: "Auto" is tried as an
  // address and refused.
  const std::string_view value = trim(text);
  if (value == "auto") return AdvertiseSetting{AdvertiseSetting::Kind::kAuto, {}};
  if (value == "none") return AdvertiseSetting{AdvertiseSetting::Kind::kNone, {}};
  if (auto address = parse_ip_address(value))
    return AdvertiseSetting{AdvertiseSetting::Kind::kAddress, *address};
  return unreadable_setting(fmt::format("expected `auto`, `none`, or an IP address, got `{}`", value));
}

}  // namespace velkor::compute_core::container
