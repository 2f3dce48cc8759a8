// Serving and stopping host access, and the local-policy watcher.

#include "host_access/host_access.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "compute_core/control/control_connection.h"
#include "compute_core/signaling/signaling_connection.h"
#include "runtime/select.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_create.h"
#include "server/nats_signaling/session_messages.h"
#include "server/nats_signaling/session_start.h"
#include "server/request_plane/request_plane.h"
#include "server/session/signaling_endpoint.h"
#include "server/session_shared/screen_state.h"

namespace velkor::desktop_core {

namespace {

std::shared_ptr<spdlog::logger> host_access_log() {
  return common::logger(kHostAccessLogTarget);
}

void log_host_access_serving(const std::string& instance_id) {
  host_access_log()->info(common::log_fields("serving host access sessions", {{"instance", instance_id}}));
}

void log_host_access_instance_stopped(const std::string& instance_id) {
  host_access_log()->info(
      common::log_fields("stopped serving host access sessions", {{"instance", instance_id}}));
}

void log_host_access_stopping(const std::string& reason) {
  host_access_log()->warn(common::log_fields("stopping host access serving", {{"reason", reason}}));
}

SignalingLink signaling_link_from(compute_core::SignalingConnection connection) {
  SignalingLink link{std::move(connection.client), std::move(connection.credentials.compute_id),
                     std::move(connection.connection_ended), connection.credentials.nats_expires_at_unix_ms};
  return link;
}

server::SignalingPublisher publisher_for(const SignalingLink& link, const std::string& instance_id) {
  return server::SignalingPublisher{link.client.shared_native(),
                                    server::subject_target(link.compute_id, instance_id)};
}

// A stored link keeps serving while its connection lives and its credentials have not expired.
bool signaling_link_usable(const std::optional<SignalingLink>& link, std::int64_t now_unix_ms) {
  // The expiry must lie strictly ahead: a link expiring at 5000 is no longer usable when the clock
  // reads 5000. A clock before the epoch counts as 0.
  return link && !link->end_token.is_cancelled() &&
         link->expires_at_unix_ms > std::max<std::int64_t>(now_unix_ms, 0);
}

boost::asio::awaitable<void> swap_instance_publisher(std::shared_ptr<server::SessionController> controller,
                                                     server::SignalingPublisher publisher) {
  co_await server::swap_signaling_publisher(*controller, std::move(publisher));
}

// One served Instance's stop: its hub token makes the controller end every session and stop its
// handlers; the controller's outcome is not looked at.
boost::asio::awaitable<void> stop_serving_task(std::string instance_id, ServedInstance served) {
  served.controller->hub()->shutdown.cancel();
  (void)co_await served.task.join();
  // Logged after the join, so the line marks the end of the serving task and not the request to
  // stop it.
  log_host_access_instance_stopped(instance_id);
}

boost::asio::awaitable<void> prepare_dtls_certificate(runtime::BlockingPool& blocking) {
  co_await blocking.run([] { server::prepare_dtls_certificate(); });
}

ServedInstance served_instance(std::shared_ptr<server::SessionController> controller,
                               runtime::JoinHandle<void> task) {
  return ServedInstance{std::move(controller), std::move(task)};
}

StoppableTask stoppable_task(runtime::CancellationToken token, runtime::JoinHandle<void> task) {
  return StoppableTask{std::move(token), std::move(task)};
}

// Owns the host through its parameter, so the host lives until this detached stop has finished.
boost::asio::awaitable<void> stop_after_display_loss(std::shared_ptr<HostAccess> host) {
  co_await host->stop_serving_after_display_loss();
}

// Until `token` fires: when capture finds its display gone, serving stops at once, so that viewers are
// not left with a dead picture until the next runtime sync. The stop joins this watcher, so it runs as
// a task of its own.
boost::asio::awaitable<void> watch_display_loss(runtime::CancellationToken token,
                                                runtime::CancellationToken display_lost,
                                                std::weak_ptr<HostAccess> host,
                                                boost::asio::any_io_executor executor) {
  // Stays false when the watcher's own token ends the wait, which is the ordinary stop and needs
  // no further action.
  bool lost = false;
  runtime::Select wait;
  wait.on(runtime::branch::cancelled(display_lost), [&] { lost = true; })
      .on(runtime::branch::cancelled(token), [] {});
  co_await wait.run();
  if (!lost) co_return;
  // The watcher holds the host weakly and so does not prolong its life; if the host is already
  // gone there is nothing to stop.
  if (auto shared = host.lock())
    runtime::spawn_detached(executor, stop_after_display_loss(std::move(shared)));
}

server::SignalingHandlers served_signaling_handlers() {
  server::SignalingHandlers handlers;
  handlers.create = server::handle_session_create;
  handlers.start = server::handle_session_start;
  handlers.messages = server::handle_session_messages;
  return handlers;
}

}  // namespace

std::expected<common::PortRange, std::string> parse_udp_port_range(std::string_view value) {
  const common::PortRangeSyntax syntax{.example = "23900-23999", .trim_sides = false};
  auto range = common::parse_port_range(value, syntax);
  if (!range) return std::unexpected(range.error().text());
  // Equal ends pass, so 23900-23900 is a range of one port, while 24000-23900 is refused. Port 0
  // is refused because binding to it asks the system to pick a port, which would leave the
  // configured range.
  if (range->first == 0 || range->first > range->last) {
    return std::unexpected(
        fmt::format("port range {}-{} is empty or starts at 0", range->first, range->last));
  }
  return *range;
}

common::PortRange host_access_udp_port_range() {
  // Read again at each Instance's start, so every hub is given the range found at that moment.
  const common::PortRange range = common::read_setting<common::PortRange>(
      kUdpPortRangeVariable, kDefaultUdpPortRange,
      [](std::string_view text) { return parse_udp_port_range(text); });
  const std::string shown = fmt::format("{}-{}", range.first, range.last);
  host_access_log()->info(
      common::log_fields("host access sessions bind UDP in this range", {{"range", shown}}));
  return range;
}

server::Codec initial_screen_codec(const std::vector<server::EncoderConf>& candidates) {
  // The candidates are taken in the order given: the first one's codec becomes the initial screen
  // codec, and the fallback applies only to an empty list.
  if (candidates.empty()) return server::kFallbackCodec;
  return candidates.front().codec();
}

std::expected<std::shared_ptr<server::SessionGrantAuthenticator>, std::string>
build_session_grant_authenticator(const std::string& jwks_url, const std::string& instance_id) {
  auto built = server::new_session_grant_authenticator(jwks_url, instance_id);
  if (!built) return std::unexpected("cannot build the session grant authenticator: " + built.error().text);
  return std::move(*built);
}

// Gives the wait before credentials are renewed: two minutes ahead of expiry, but never under 30
// seconds. With 600,000 ms left it waits 480,000; with 140,000 left the lead would leave 20,000,
// so it waits 30,000; credentials already expired also give 30,000, which keeps a failing renewal
// from spinning.
runtime::Clock::duration signaling_refresh_wait(std::int64_t expires_at_unix_ms, std::int64_t now_unix_ms) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kLeadMs = 120'000;
  constexpr std::int64_t kShortestMs = 30'000;
  const std::int64_t now = std::max<std::int64_t>(now_unix_ms, 0);
  // With `now` at 0 or later the difference cannot overflow.
  const std::int64_t remaining = expires_at_unix_ms >= now ? expires_at_unix_ms - now : 0;
  const std::int64_t wait_ms = std::max(remaining - kLeadMs, kShortestMs);
  // Held at the clock's range rather than overflowing its finer unit.
  const auto longest = std::chrono::duration_cast<milliseconds>(runtime::Clock::duration::max()).count();
  return std::chrono::duration_cast<runtime::Clock::duration>(milliseconds(std::min(wait_ms, longest)));
}

HostAccess::HostAccess(compute_core::HostAccessInputs inputs, HostAccessServices services)
    : api_(std::move(inputs.api)),
      jwks_url_(std::move(inputs.session_grant_keys_url)),
      machine_key_(std::move(inputs.machine_key)),
      api_token_(
          std::make_shared<runtime::WatchSender<std::string>>(runtime::make_watch(std::string()).first)),
      services_(std::move(services)),
      capture_(services_.capture ? services_.capture() : HostCaptureOps{}),
      local_policy_(std::move(inputs.local_policy)) {
  // The gaps in the services are filled before the reporter is built below, because it copies the
  // clock and the live sessions handle as they are at that point.
  if (!services_.clock) services_.clock = std::make_shared<runtime::SystemClock>();
  if (!services_.live_sessions) services_.live_sessions = std::make_shared<LiveSessionsHandle>();
  if (!services_.encoders) services_.encoders = [] { return server::encoder_candidates(); };
  if (!services_.peer_factory && services_.blocking) {
    // Remembered only when the default factory is used: the first start then also prepares a DTLS
    // certificate, which a factory supplied from outside does not trigger.
    webrtcbin_peers_ = true;
    services_.peer_factory =
        server::webrtcbin_peer_factory(services_.executor, *services_.blocking, services_.clock);
  }
  // The reporter is handed a function that reads the token watch, not a token, so it picks up each
  // renewed token. The function shares ownership of the watch and does not depend on this object.
  SessionEventReporterParts parts{api_, [token = api_token_] { return token->borrow(); }, reporting_off_,
                                  services_.live_sessions, services_.clock};
  reporter_ = std::make_shared<const SessionEventReporter>(std::move(parts));
}

compute_core::LocalPolicy HostAccess::policy_now() const {
  // Without a policy watch the defaults hold, and they block host access.
  return local_policy_ ? local_policy_->borrow() : compute_core::LocalPolicy{};
}

boost::asio::awaitable<std::expected<void, std::string>> HostAccess::start_instance(std::string instance_id) {
  // Held for the whole start, so starts and stops run one after another and each sees the shared
  // capture, link and reporter either complete or absent.
  auto state = co_await state_.lock();
  // Starting an Instance that is already served succeeds and changes nothing.
  if (state->served.contains(instance_id)) co_return std::expected<void, std::string>{};
  std::expected<void, std::string> started;
  try {
    started = co_await start_serving(*state, instance_id);
  } catch (const std::exception& error) {
    // An internal fault of one start fails that start; it must not leave half a service behind.
    started = std::unexpected(std::string(error.what()));
  }
  // Cleanup sits after the handler because a coroutine cannot await inside a catch block. It runs
  // only when nobody is served: if another Instance is up, the capture, link and reporter belong
  // to it too and must stay.
  if (!started && state->served.empty()) co_await stop_host_capture(*state);
  co_return started;
}

// Builds one Instance's service on top of parts shared by all of them, creating each shared part
// if it is missing. The caller holds the state lock. An early return leaves the parts made so far
// in the state, and the caller decides whether to take them down.
boost::asio::awaitable<std::expected<void, std::string>> HostAccess::start_serving(
    HostAccessState& state, const std::string& instance_id) {
  // 1. Host capture, started by the first served Instance.
  if (!state.capture) {
    auto started = co_await capture_.start();
    if (!started) co_return std::unexpected(std::move(started.error()));
    state.capture.emplace(std::move(*started));
    // The arbiter works on this capture's command channel, so it is created with the capture and
    // dropped with it.
    state.arbiter =
        server::BitrateArbiter::create(state.capture->handles.desktop_commands, services_.executor);
    // The watcher and the stored task share this token, so the capture's teardown can end the
    // watcher even if the display is never lost.
    runtime::CancellationToken watch_token;
    auto watch = runtime::spawn(
        services_.executor,
        watch_display_loss(watch_token, state.capture->display_lost, weak_from_this(), services_.executor));
    state.display_watch = stoppable_task(std::move(watch_token), std::move(watch));
  }
  // Prepared in the background once per serving period; the start goes on without waiting, and the
  // teardown joins the task.
  if (webrtcbin_peers_ && !state.dtls_certificate) {
    state.dtls_certificate =
        runtime::spawn(services_.executor, prepare_dtls_certificate(*services_.blocking));
  }

  // 2. The SIGNALING link.
  if (!signaling_link_usable(state.link, services_.clock->unix_ms())) {
    // A usable link is reused, so a second Instance normally starts without connecting again.
    auto link = co_await connect_signaling_link();
    if (!link) co_return std::unexpected(std::move(link.error()));
    // Instances already served are moved to the new link as well, since they still publish over
    // the one that was found unusable.
    co_await adopt_signaling_link(std::move(*link), state);
    // Guards the dereference in the next step; the exception is turned into an ordinary start
    // error by the caller.
    if (!state.link) throw std::logic_error("a link was just adopted");
  }

  // 3. This Instance's publisher.
  server::SignalingPublisher publisher = publisher_for(*state.link, instance_id);

  // 4. The session event reporter.
  if (!state.reporter) state.reporter.emplace(spawn_session_event_reporter(services_.executor, reporter_));

  // 5. The session-grant authenticator.
  auto authenticator = build_session_grant_authenticator(jwks_url_, instance_id);
  // Nothing of this Instance is running yet, so a failure here needs no stop of its own.
  if (!authenticator) co_return std::unexpected(std::move(authenticator.error()));

  // 6. The viewers' UDP ports.
  const common::PortRange range = host_access_udp_port_range();

  // 7. The Instance's hub and controller.
  auto hub = make_session_hub(state, instance_id, range, std::move(*authenticator), std::move(publisher));
  // The controller and this function share the hub, whose shutdown token is later used to stop the
  // Instance.
  auto controller =
      std::make_shared<server::SessionController>(hub, served_signaling_handlers(), services_.executor);

  // 8. Its lifecycle events go to the reporter.
  hub->set_lifecycle_sink(state.reporter->sink);

  // 9 to 11. Handlers, the display-state watcher and the controller.
  server::spawn_signaling_handlers(*controller);
  // Detached, with no handle kept: it is given the hub's shutdown token, and stopping the Instance
  // does not join it.
  runtime::spawn_detached(services_.executor, server::watch_display_state(hub->display_state, hub->shutdown));
  // Started after the lifecycle sink and the handlers are in place, so that events from its first
  // sessions have somewhere to go.
  runtime::JoinHandle<void> task = controller->start_controller();

  // 12.
  state.served.insert_or_assign(instance_id, served_instance(std::move(controller), std::move(task)));

  // 13. The signaling connection supervisor, started once.
  if (!state.signaling_supervisor) {
    // Kept until the capture's teardown, which empties the slot; the next first Instance then gets
    // a new supervisor with a fresh token.
    runtime::CancellationToken token;
    auto supervisor = runtime::spawn(services_.executor, run_signaling_supervisor(token, shared_from_this()));
    state.signaling_supervisor.emplace(stoppable_task(token, std::move(supervisor)));
  }

  // 14.
  log_host_access_serving(instance_id);
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<server::SessionHub> HostAccess::make_session_hub(
    HostAccessState& state, const std::string& instance_id, common::PortRange range,
    std::shared_ptr<server::SessionGrantAuthenticator> authenticator,
    server::SignalingPublisher publisher) const {
  (void)instance_id;
  // The capture must already be running: it is dereferenced without a check, and the first step of
  // the start provides it.
  const HostCapture& capture = *state.capture;
  server::ScreenState screen_state;
  screen_state.codec = initial_screen_codec(services_.encoders());
  auto screen = std::make_shared<server::ScreenSelection>(std::move(screen_state));
  auto display = std::make_shared<server::DisplayStateShared>();
  display->geometry = capture.geometry;
  display->screen = screen;
  display->monitors = capture.monitors;
  // Without a still latch the negotiated size stays unset, and the hub gets no request plane
  // either.
  if (capture.handles.still_latch)
    display->negotiated_size = capture.handles.still_latch->subscribe_capture_size();

  std::shared_ptr<const server::RequestPlaneContext> request_plane;
  // The request plane needs both the still latch and a blocking pool; if either is missing the hub
  // receives a null pointer for it.
  if (capture.handles.still_latch && services_.blocking) {
    request_plane = server::make_request_plane_context(
        capture.handles.still_latch, capture.handles.input_commands, capture.handles.clipboard_commands,
        capture.geometry->subscribe(), *services_.blocking);
  }

  // Sessions are timed and their events stamped on host access's clock.
  return std::make_shared<server::SessionHub>(server::SessionHubParts{
      .udp_port_first = range.first,
      .udp_port_last = range.last,
      .shutdown = runtime::CancellationToken(),
      .authenticator = std::move(authenticator),
      .consent = services_.consent,
      .capture = capture.handles,
      .request_plane = std::move(request_plane),
      .geometry = capture.geometry,
      .screen_state = std::move(screen),
      .display_state = std::move(display),
      .arbiter = state.arbiter,
      .peer_factory = services_.peer_factory,
      .publisher = std::move(publisher),
      .clock = services_.clock,
  });
}

boost::asio::awaitable<std::expected<SignalingLink, std::string>> HostAccess::connect_signaling_link() {
  // Reads the watch each time it is called, so a later call gets the token current at that time
  // and not the one from when the link was made.
  compute_core::ApiTokenSource token = [watch = api_token_] { return watch->borrow(); };
  compute_core::NatsNonceSigner signer = compute_core::control_nonce_signer(machine_key_);
  auto connection = co_await compute_core::connect_signaling(
      api_, std::move(token), std::move(signer), *services_.blocking, services_.signaling_reconnect);
  if (!connection) co_return std::unexpected(connection.error().text());
  co_return signaling_link_from(std::move(*connection));
}

// Moves all served Instances to a new link before storing it. The caller must hold the state lock,
// because the served map is walked here and has to stay unchanged across the waits.
boost::asio::awaitable<void> HostAccess::adopt_signaling_link(SignalingLink link, HostAccessState& state) {
  std::vector<runtime::JoinHandle<void>> swaps;
  for (const auto& [instance_id, served] : state.served) {
    swaps.push_back(runtime::spawn(
        services_.executor, swap_instance_publisher(served.controller, publisher_for(link, instance_id))));
  }
  // Every swap is waited for before the old link is replaced, so the stored link is not released
  // while a controller is still being moved off it.
  for (auto& swap : swaps) (void)co_await swap.join();
  state.link = std::move(link);
}

boost::asio::awaitable<void> HostAccess::stop_serving_instance(std::string instance_id) {
  auto state = co_await state_.lock();
  auto found = state->served.find(instance_id);
  // Stopping an Instance that is not served is a no-op.
  if (found == state->served.end()) co_return;
  // Moved out and erased before the wait, so the map no longer lists the Instance while it is
  // being stopped.
  ServedInstance served = std::move(found->second);
  state->served.erase(found);
  co_await stop_serving_task(instance_id, std::move(served));
  // The last Instance to go takes the shared parts with it; with two served, stopping one leaves
  // capture and link running for the other.
  if (state->served.empty()) co_await stop_host_capture(*state);
}

boost::asio::awaitable<void> HostAccess::stop_serving(std::string reason) {
  auto state = co_await state_.lock();
  co_await stop_all_serving(*state, reason);
}

boost::asio::awaitable<void> HostAccess::stop_serving_after_display_loss() {
  // The wait for this lock can be long enough for another stop and a new start to finish, which is
  // why the loss is checked again once it is held.
  auto state = co_await state_.lock();
  // A capture started since the loss has a display of its own.
  if (!state->capture || !state->capture->display_lost.is_cancelled()) co_return;
  co_await stop_all_serving(*state, std::string(kDisplayLostStopReason));
}

boost::asio::awaitable<void> HostAccess::stop_all_serving(HostAccessState& state, const std::string& reason) {
  // Repeated stops end here without a log line. A capture with no Instances still counts as
  // something to stop.
  if (state.served.empty() && !state.capture) co_return;
  log_host_access_stopping(reason);
  std::map<std::string, ServedInstance> taken;
  // Taken out in one step, so the state already shows no served Instances while their stops are
  // awaited.
  taken.swap(state.served);
  std::vector<runtime::JoinHandle<void>> stops;
  for (auto& [instance_id, served] : taken) {
    // All stops are started before any is joined, so three Instances wind down side by side and
    // the wait is about that of the slowest.
    stops.push_back(runtime::spawn(services_.executor, stop_serving_task(instance_id, std::move(served))));
  }
  // The sessions use the capture's handles and report their end through the shared reporter, so
  // every Instance must be finished before those are taken down.
  for (auto& stop : stops) (void)co_await stop.join();
  co_await stop_host_capture(state);
}

// Tears down the shared parts in a fixed order, with the state lock held by the caller. Each slot
// is emptied before its task is awaited and skipped if already empty, so this also cleans up after
// a start that failed halfway: one that got no link has a capture and a display watcher but no
// reporter or supervisor.
boost::asio::awaitable<void> HostAccess::stop_host_capture(HostAccessState& state) {
  // Nothing may reconnect while the rest goes, and the reporter's last flush carries the ended events
  // of the controllers stopped before this.
  if (auto supervisor = std::exchange(state.signaling_supervisor, std::nullopt)) {
    co_await cancel_and_join(supervisor->token, std::move(supervisor->task));
  }
  if (auto reporter = std::exchange(state.reporter, std::nullopt)) {
    co_await cancel_and_join(reporter->token, std::move(reporter->task));
  }
  state.link.reset();
  // This task has no token to cancel, so the teardown waits for the preparation to run to its end.
  if (auto certificate = std::exchange(state.dtls_certificate, std::nullopt))
    (void)co_await certificate->join();
  // Joining under the state lock cannot deadlock, because the watcher does not take that lock
  // itself; its stop runs as a separate task that waits for the lock.
  if (auto watch = std::exchange(state.display_watch, std::nullopt)) {
    co_await cancel_and_join(watch->token, std::move(watch->task));
  }
  if (auto capture = std::exchange(state.capture, std::nullopt)) {
    // Dropped before the capture whose command channel it was built on.
    state.arbiter.reset();
    co_await capture_.stop(std::move(*capture));
  }
  // Sent after the reporter has been joined, so the empty list follows whatever the reporter's
  // last flush did.
  services_.live_sessions->sessions.send(std::vector<LiveSession>());
}

boost::asio::awaitable<std::vector<std::string>> HostAccess::served_instances() {
  // Waits for a start or stop in progress, so the list does not show an Instance halfway through
  // either; the ids are copies and may be out of date once the lock is released.
  auto state = co_await state_.lock();
  std::vector<std::string> ids;
  for (const auto& [instance_id, served] : state->served) ids.push_back(instance_id);
  co_return ids;
}

boost::asio::awaitable<std::vector<compute_core::Capability>> HostAccess::capabilities() {
  // Does not take the state lock, so it can be answered while a start or stop is still running.
  co_return co_await capture_.capabilities();
}

void HostAccess::on_api_token(std::string api_token) {
  // The token goes out before the flag is lowered, so a reporter that sees reporting allowed again
  // also reads the new token.
  api_token_->send(api_token);
  reporting_off_->store(false);
  if (services_.description) {
    const MachineDescriber describer(api_, services_.description);
    (void)describer.on_api_token(services_.executor, std::move(api_token));
  }
}

void HostAccess::start_policy_watcher() {
  if (!local_policy_) return;
  // This is not a coroutine and cannot wait for the lock, so it only tries. It belongs right after
  // construction, once a shared pointer owns the host: the weak pointer taken below would
  // otherwise be empty.
  auto slot = policy_watcher_.try_lock();
  if (!slot) throw std::logic_error("a freshly built executor holds no locks");
  runtime::WatchReceiver<compute_core::LocalPolicy> policy = *local_policy_;
  // The present policy counts as seen, so the watcher acts on later changes only; a policy that
  // already blocks access does not wake it.
  policy.mark_seen();
  runtime::CancellationToken token;
  auto task =
      runtime::spawn(services_.executor, watch_local_policy(token, std::move(policy), weak_from_this()));
  (*slot)->emplace(stoppable_task(token, std::move(task)));
}

boost::asio::awaitable<void> HostAccess::on_daemon_stopped() {
  {
    // The watcher goes first. It may be in the middle of its own stop, which needs the state lock,
    // so that lock must not be held while it is joined.
    auto slot = co_await policy_watcher_.lock();
    if (auto watcher = std::exchange(*slot, std::nullopt)) {
      co_await cancel_and_join(watcher->token, std::move(watcher->task));
    }
  }
  // Finds nothing to do and returns early if the watcher has already stopped everything.
  co_await stop_serving("the compute daemon stopped");
}

boost::asio::awaitable<void> cancel_and_join(runtime::CancellationToken token,
                                             runtime::JoinHandle<void> task) {
  // Must come before the join, which would otherwise wait on a task that has not been told to end.
  token.cancel();
  (void)co_await task.join();
}

boost::asio::awaitable<void> watch_local_policy(runtime::CancellationToken token,
                                                runtime::WatchReceiver<compute_core::LocalPolicy> policy,
                                                std::weak_ptr<HostAccess> host) {
  for (;;) {
    bool done = false;
    runtime::Select next;
    // Two things end the loop: the token, and a change branch that reports false instead of a new
    // value.
    next.on(runtime::branch::cancelled(token), [&] { done = true; })
        .on(runtime::branch::changed(policy), [&](bool changed) { done = !changed; });
    co_await next.run();
    if (done) co_return;
    // Judges the value as it is now and marks it seen, so one change is handled once; anything but
    // a blocked policy goes back to waiting.
    if (policy.borrow_and_update().host_access != compute_core::PolicyAllowance::kBlocked) continue;
    // Owned only for the length of this pass, so the watcher does not keep the host alive while it
    // waits for the next change.
    std::shared_ptr<HostAccess> shared = host.lock();
    if (!shared) co_return;
    // Awaited whole rather than raced with the token: a stop cut short would leave serving half torn
    // down, and the daemon's own stop, which cancels this watcher, waits for it and then stops anyway.
    co_await shared->stop_serving("remote access to this desktop was turned off");
  }
}

}  // namespace velkor::desktop_core
