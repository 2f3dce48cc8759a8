// The address of this machine that viewers elsewhere can reach, which workload containers advertise
// when the advertise setting is `auto`. Detection asks the routing table which local address a
// datagram to a documentation address would leave from; no datagram is sent.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "compute_core/container/container_settings.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

// How long detection keeps trying a machine without a route, and the wait between tries.
inline constexpr std::chrono::seconds kRoutableDetectionLimit{60};
inline constexpr std::chrono::seconds kRoutableRetryDelay{1};

// The one way a probe fails: the machine shows no local address for a route; the detail says why.
enum class RoutableErrorKind { kNoAddress };
std::string_view kind_text(RoutableErrorKind kind);
using RoutableError = common::Error<RoutableErrorKind>;

// One look: the local address of a UDP socket bound to 0.0.0.0:0 and connected to 192.0.2.1:53, or
// why there is none.
using RoutableProbe = std::function<std::expected<container::IpAddress, RoutableError>()>;
std::expected<container::IpAddress, RoutableError> probe_routable_address();

// Usable for viewers: not the unspecified address and not loopback (127.0.0.0/8, ::1).
bool is_routable(const container::IpAddress& address);

// Detection ended because the daemon's token fired.
struct DetectionCancelled {};

using RoutableDetection = std::expected<std::optional<container::IpAddress>, DetectionCancelled>;

// Probes until a routable address turns up or kRoutableDetectionLimit has passed (then WARN, target
// `velkor_compute_core::networking`, "no routable address detected; ..." and none). Raced against
// `cancel` at every wait, so a quit during detection ends it at once. Without `probe`, the real one.
// (Overloads rather than a default argument: a default std::function would be a temporary inside the
// caller's co_await, which g++ 12 may destroy twice.)
boost::asio::awaitable<RoutableDetection> detect_routable_address(runtime::Clock& clock,
                                                                  runtime::CancellationToken cancel,
                                                                  RoutableProbe probe);
boost::asio::awaitable<RoutableDetection> detect_routable_address(runtime::Clock& clock,
                                                                  runtime::CancellationToken cancel);

// The routable address the setting gives: detected for `auto`, the address itself, or none.
boost::asio::awaitable<RoutableDetection> resolve_routable_address(container::AdvertiseSetting setting,
                                                                   runtime::Clock& clock,
                                                                   runtime::CancellationToken cancel,
                                                                   RoutableProbe probe);
boost::asio::awaitable<RoutableDetection> resolve_routable_address(container::AdvertiseSetting setting,
                                                                   runtime::Clock& clock,
                                                                   runtime::CancellationToken cancel);

}  // namespace velkor::compute_core
