/*
 * Finds the address of this machine that workload containers should advertise. A setting either
 * gives the answer directly or starts detection, which repeats a probe until it yields a usable
 * address, the time limit passes or the run is cancelled. The probe asks the kernel which source
 * address it would use for an outside destination. Callers must tell three results apart: an
 * address, an empty optional for none, and an error for cancellation.
 */
#include "compute_core/daemon/routable_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "common/log.h"
#include "runtime/select.h"

namespace velkor::compute_core {

namespace {

// A documentation address (TEST-NET-1): routed like any other, owned by nobody.
constexpr std::uint32_t kProbeDestination = 0xC0000201;  // 192.0.2.1
// Only completes the destination: connecting a UDP socket sends no datagram, so no service at this
// port is contacted.
constexpr std::uint16_t kProbePort = 53;

std::string os_error(int error) {
  return std::system_category().message(error);
}

// Owns the descriptor so that every early return of the probe closes it. The error texts read
// errno while the return value is built, before this destructor's close can overwrite it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string_view kind_text(RoutableErrorKind) {
  return {};
}

// Connecting a UDP socket makes the kernel pick a route and with it a local address, which
// getsockname then reads back. Without a route the connect fails at once, so the probe does not
// wait for a network answer.
std::expected<container::IpAddress, RoutableError> probe_routable_address() {
  const auto no_address = [](std::string reason) {
    return common::fail(RoutableErrorKind::kNoAddress, std::move(reason));
  };
  const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return no_address("cannot open a UDP socket: " + os_error(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return no_address("cannot bind a UDP socket: " + os_error(errno));
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(kProbePort);
  destination.sin_addr.s_addr = htonl(kProbeDestination);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0)
    return no_address("no route: " + os_error(errno));
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return no_address("cannot read the local address: " + os_error(errno));

  container::IpAddress address;
  if (local.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
  } else if (local.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
    address.family = container::IpAddress::Family::kV6;
    std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
  } else {
    return no_address("the local address is not an IP address");
  }
  return address;
}

bool is_routable(const container::IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == container::IpAddress::Family::kV4) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    return !unspecified && b[0] != 127;
  }
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  return !(zero_prefix && (b[15] == 0 || b[15] == 1));
}

boost::asio::awaitable<RoutableDetection> detect_routable_address(runtime::Clock& clock,
                                                                  runtime::CancellationToken cancel,
                                                                  RoutableProbe probe) {
  // Fixed once, before the loop, so retries do not extend the limit.
  const auto deadline = clock.deadline_after(kRoutableDetectionLimit);
  for (;;) {
    if (cancel.is_cancelled()) co_return std::unexpected(DetectionCancelled{});
    // A failed probe and an unroutable address are treated alike: the reason is dropped and the
    // loop tries again.
    if (auto probed = probe(); probed && is_routable(*probed))
      co_return std::optional<container::IpAddress>(*probed);
    // Checked after the probe, so at least one probe runs however short the limit is. The wait
    // below is not cut to the time left, so the last attempt may start after the deadline.
    if (clock.now() >= deadline) {
      common::logger("velkor_compute_core::networking")
          ->warn(
              "no routable address detected; workload containers will advertise only what they discover for "
              "themselves \u2014 viewers off this machine may not connect");
      co_return std::optional<container::IpAddress>();
    }
    runtime::Select select;
    select.on(runtime::branch::cancelled(cancel), [] {})
        .on(runtime::branch::deadline(clock, clock.deadline_after(kRoutableRetryDelay)), [] {});
    // run() answers the index of the branch that finished. Cancellation was added first, so it is
    // 0; keep that order when adding branches.
    if (co_await select.run() == 0) co_return std::unexpected(DetectionCancelled{});
  }
}

// Only kAuto probes and can end as cancelled. A configured address is returned as given, without
// is_routable, and kNone leaves the switch for the empty result at the end.
boost::asio::awaitable<RoutableDetection> resolve_routable_address(container::AdvertiseSetting setting,
                                                                   runtime::Clock& clock,
                                                                   runtime::CancellationToken cancel,
                                                                   RoutableProbe probe) {
  switch (setting.kind) {
    case container::AdvertiseSetting::Kind::kAuto:
      co_return co_await detect_routable_address(clock, std::move(cancel), std::move(probe));
    case container::AdvertiseSetting::Kind::kNone:
      break;
    case container::AdvertiseSetting::Kind::kAddress:
      co_return std::optional<container::IpAddress>(setting.address);
  }
  co_return std::optional<container::IpAddress>();
}

// Not a coroutine itself: it returns the awaitable of the overload above, whose frame owns the
// token and the probe. The clock is held by reference and must outlive the await.
boost::asio::awaitable<RoutableDetection> detect_routable_address(runtime::Clock& clock,
                                                                  runtime::CancellationToken cancel) {
  return detect_routable_address(clock, std::move(cancel), RoutableProbe(probe_routable_address));
}

boost::asio::awaitable<RoutableDetection> resolve_routable_address(container::AdvertiseSetting setting,
                                                                   runtime::Clock& clock,
                                                                   runtime::CancellationToken cancel) {
  return resolve_routable_address(setting, clock, std::move(cancel), RoutableProbe(probe_routable_address));
}

}  // namespace velkor::compute_core
