#pragma once
// Host access: serves this machine's own desktop as every Instance of the runtime contract that
// carries no workload. One `HostAccess` per daemon run holds the handles the run gave it and, under
// one asynchronous lock (the host-access lock), the serving state: the SIGNALING link, host capture,
// the session event reporter and the signaling connection supervisor, shared by every served Instance,
// and per served Instance its session controller (with its hub) and the controller's task.
//
// Locks: the host-access lock is held for the whole of every start, stop, listing and reconcile,
// across their waits; inside it only the short locks of a session hub and the live-session watch. The
// local-policy watcher slot has a lock of its own, never held together with the host-access lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "common/nkeys.h"
#include "common/settings.h"
#include "compute_core/executor/host_access_builder.h"
#include "compute_core/local_policy/local_policy.h"
#include "compute_core/nats/nats_client.h"
#include "desktop_core/consent_broker.h"
#include "desktop_core/live_sessions.h"
#include "desktop_core/machine_description.h"
#include "host_access/host_capture.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"
#include "server/auth/session_auth.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/connection/peer_connection.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/session/session_controller.h"
#include "session_events/session_event_reporter.h"

namespace velkor::desktop_core {

inline constexpr std::string_view kHostAccessLogTarget = "velkor_desktop_core::host_access";
inline constexpr std::string_view kUdpPortRangeVariable = "VELKOR_HOST_ACCESS_UDP_PORT_RANGE";

// The UDP ports the viewers' ICE connections bind, both ends included, unless configured otherwise.
inline constexpr common::PortRange kDefaultUdpPortRange{23900, 23999};

// "{start}-{end}": each a decimal number up to 65535 with an optional leading "+"; the start neither 0
// nor above the end. The error is the text the warning carries.
std::expected<common::PortRange, std::string> parse_udp_port_range(std::string_view value);

// The range from VELKOR_HOST_ACCESS_UDP_PORT_RANGE, read now: the default when it is not set (or not
// UTF-8), and with a warning when it is malformed. Logs the range in force.
common::PortRange host_access_udp_port_range();

// The codec of the first encoder candidate; H.264 without one.
server::Codec initial_screen_codec(const std::vector<server::EncoderConf>& candidates);

// The authenticator of the session grants of one Instance, checked against the platform key set at
// `jwks_url` (whose text before the key-set route is the grants' issuer). Fails with "cannot build
// the session grant authenticator: {}".
std::expected<std::shared_ptr<server::SessionGrantAuthenticator>, std::string>
build_session_grant_authenticator(const std::string& jwks_url, const std::string& instance_id);

// How long the signaling connection supervisor waits before it renews credentials expiring at
// `expires_at_unix_ms` when the wall clock reads `now_unix_ms` (before 1970 counting as 0): the time
// left less 120 s, never under 30 s.
runtime::Clock::duration signaling_refresh_wait(std::int64_t expires_at_unix_ms, std::int64_t now_unix_ms);

// The SIGNALING connection every served Instance publishes and subscribes on.
struct SignalingLink {
  compute_core::NatsClient client;
  // The platform's name of this machine on SIGNALING: the first half of every subject target.
  std::string compute_id;
  // Fires once the connection has closed or given up reconnecting; never fired by host access.
  runtime::CancellationToken end_token;
  std::int64_t expires_at_unix_ms = 0;
};

struct ServedInstance {
  std::shared_ptr<server::SessionController> controller;
  runtime::JoinHandle<void> task;
};

// A task host access stops by firing its token and waiting for it.
struct StoppableTask {
  runtime::CancellationToken token;
  runtime::JoinHandle<void> task;
};

// Only touched with the host-access lock held.
struct HostAccessState {
  std::optional<SignalingLink> link;
  std::optional<HostCapture> capture;
  // The one bitrate arbiter in front of the running capture's encoder, shared by every served
  // Instance's viewers; it lives and goes with the capture.
  std::shared_ptr<server::BitrateArbiter> arbiter;
  std::map<std::string, ServedInstance> served;
  std::optional<RunningSessionEventReporter> reporter;
  std::optional<StoppableTask> signaling_supervisor;
  // Waits for the running capture to find its display gone; it goes with the capture.
  std::optional<StoppableTask> display_watch;
  // The DTLS certificate being made on the blocking pool while serving starts, so that the first
  // viewer does not wait for it; joined before the capture goes.
  std::optional<runtime::JoinHandle<void>> dtls_certificate;
};

// What the reconcile of a served Instance found.
enum class HostAccessOutcome {
  kNotRunning,
  kRunning,
  kUnavailable,
  kBlocked,
};

// What the supervisor lends every daemon run's host access.
struct HostAccessServices {
  // Runs every task host access spawns.
  boost::asio::any_io_executor executor;
  // Carries the SIGNALING connects and the peer connections' blocking work; outlives every run.
  runtime::BlockingPool* blocking = nullptr;
  // Times the credential renewals, the reporter's last flush and the sessions (their sweep, their
  // lifecycle stamps and each viewer pipeline's stop).
  std::shared_ptr<runtime::Clock> clock;
  // Makes the capture ops of one run (the product's: real_host_capture_ops).
  std::function<HostCaptureOps()> capture;
  std::shared_ptr<ConsentBroker> consent;
  std::shared_ptr<LiveSessionsHandle> live_sessions;
  std::shared_ptr<MachineDescriptionHandle> description;
  // Empty: the encoders GStreamer offers (server::encoder_candidates).
  std::function<std::vector<server::EncoderConf>()> encoders;
  // Empty: webrtcbin peer connections.
  server::PeerFactory peer_factory;
  // How a lost SIGNALING connection is retried before its end token fires; tests shorten it.
  compute_core::NatsReconnectPolicy signaling_reconnect;
};

class HostAccess : public std::enable_shared_from_this<HostAccess> {
 public:
  HostAccess(compute_core::HostAccessInputs inputs, HostAccessServices services);
  HostAccess(const HostAccess&) = delete;
  HostAccess& operator=(const HostAccess&) = delete;

  // Serves the Instance (nothing when it is served already). A failure with nothing else served
  // leaves nothing of the attempt running.
  boost::asio::awaitable<std::expected<void, std::string>> start_instance(std::string instance_id);
  // Stops serving the Instance, and the serving-wide parts with the last one. Never fails.
  boost::asio::awaitable<void> stop_serving_instance(std::string instance_id);
  // Stops every served Instance and the serving-wide parts; `reason` only goes into the log.
  boost::asio::awaitable<void> stop_serving(std::string reason);
  // Stops serving when the running capture found its display gone (not one started since).
  boost::asio::awaitable<void> stop_serving_after_display_loss();
  // The served Instance ids.
  boost::asio::awaitable<std::vector<std::string>> served_instances();
  // Policy and display checks, then the state of the Instance's controller; a dead controller is
  // reaped (its signaling handlers stopped, its sessions ended) and reported not running.
  boost::asio::awaitable<HostAccessOutcome> reconcile_instance(std::string instance_id);
  // The desktop_capture capability while the display is servable.
  boost::asio::awaitable<std::vector<compute_core::Capability>> capabilities();

  // A fresh API token: kept for every later platform call, reports switched on again, and the
  // machine described with it (in a task of its own).
  void on_api_token(std::string api_token);
  // Ends the local-policy watcher, then stops serving.
  boost::asio::awaitable<void> on_daemon_stopped();

  // Spawns watch_local_policy over the run's policy watch (none without one) and keeps it in the
  // watcher slot. Called once, right after construction.
  void start_policy_watcher();

  // The signaling connection supervisor's body (run_signaling_supervisor races it with its token).
  boost::asio::awaitable<void> supervise_signaling();

  // The serving state, for the stopping routines' and the tests' eyes.
  runtime::AsyncMutex<HostAccessState>& state() { return state_; }
  const std::string& jwks_url() const { return jwks_url_; }
  std::string api_token() const { return api_token_->borrow(); }
  bool reporting_off() const { return reporting_off_->load(); }

 private:
  boost::asio::awaitable<std::expected<void, std::string>> start_serving(HostAccessState& state,
                                                                         const std::string& instance_id);
  boost::asio::awaitable<std::expected<SignalingLink, std::string>> connect_signaling_link();
  // Points every served Instance's handlers at `link` (all at once), then keeps it.
  boost::asio::awaitable<void> adopt_signaling_link(SignalingLink link, HostAccessState& state);
  boost::asio::awaitable<void> stop_host_capture(HostAccessState& state);
  boost::asio::awaitable<void> stop_all_serving(HostAccessState& state, const std::string& reason);
  std::shared_ptr<server::SessionHub> make_session_hub(
      HostAccessState& state, const std::string& instance_id, common::PortRange range,
      std::shared_ptr<server::SessionGrantAuthenticator> authenticator,
      server::SignalingPublisher publisher) const;
  compute_core::LocalPolicy policy_now() const;

  client_core::ApiClient api_;
  std::string jwks_url_;
  std::shared_ptr<const common::NKeyPair> machine_key_;
  std::shared_ptr<runtime::WatchSender<std::string>> api_token_;
  HostAccessServices services_;
  // True when the viewers' connections are webrtcbin's, whose DTLS certificate serving makes early.
  bool webrtcbin_peers_ = false;
  HostCaptureOps capture_;
  std::optional<runtime::WatchReceiver<compute_core::LocalPolicy>> local_policy_;
  std::shared_ptr<std::atomic<bool>> reporting_off_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const SessionEventReporter> reporter_;
  runtime::AsyncMutex<HostAccessState> state_;
  runtime::AsyncMutex<std::optional<StoppableTask>> policy_watcher_;
};

// Fires the token, then waits for the task however it ends; its outcome is dropped.
boost::asio::awaitable<void> cancel_and_join(runtime::CancellationToken token,
                                             runtime::JoinHandle<void> task);

// The reason of a stop after capture found the display gone.
inline constexpr std::string_view kDisplayLostStopReason =
    "the display session is no longer servable: X server connection lost";

// The local-policy watcher: on every change that leaves host access blocked, stops serving. Ends
// when `token` fires, the policy watch closes or host access is gone.
boost::asio::awaitable<void> watch_local_policy(runtime::CancellationToken token,
                                                runtime::WatchReceiver<compute_core::LocalPolicy> policy,
                                                std::weak_ptr<HostAccess> host);

// The signaling connection supervisor: renews the SIGNALING credentials and connection before they
// expire and whenever the connection ends, until `token` fires or the link is gone.
boost::asio::awaitable<void> run_signaling_supervisor(runtime::CancellationToken token,
                                                      std::shared_ptr<HostAccess> host);

}  // namespace velkor::desktop_core
