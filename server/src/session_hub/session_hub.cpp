/*
 * Owns the session map and the shared state around it: the publisher, the authenticator, the
 * lifecycle sink and the encoder gate. Session operations take the async map lock, change or move
 * out entries, and hand any connection handle to the caller, who awaits its task after the lock is
 * released. Ending a session means removing or detaching its entry, announcing the end, and then
 * stopping the connection task. Publisher, authenticator, TURN provider and sink have their own
 * reader-writer locks and are copied out, so their users hold no lock while working with them.
 */
#include "server/session_hub/session_hub.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log.h"
#include "connection/bounded_wait.h"
#include "proto/encode.h"
#include "runtime/select.h"
#include "server/signaling_handler/signaling_subscription.h"
#include "velkor/session/v1/session_end.pb.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> session_hub_log() {
  return common::logger(kSessionHubLogTarget);
}

}  // namespace

std::string_view consent_decision_name(ConsentDecision decision) {
  switch (decision) {
    case ConsentDecision::kAllowed:
      return "Allowed";
    case ConsentDecision::kDenied:
      return "Denied";
    case ConsentDecision::kTimedOut:
      return "TimedOut";
  }
  return "Unknown";
}

// "c1" and "i9" give "c1.i9", which takes up two tokens of a dot-separated subject.
SubjectTarget subject_target(std::string_view compute_id, std::string_view instance_id) {
  return fmt::format("{}.{}", compute_id, instance_id);
}

std::vector<std::uint8_t> encode_session_ended(std::string_view session_id, SessionEndCode code,
                                               std::string_view reason) {
  session::v1::SessionEnded message;
  message.set_session_id(std::string(session_id));
  message.set_code(static_cast<std::uint32_t>(code));
  message.set_reason(std::string(reason));
  return proto::encode(message);
}

// A missing clock is replaced by the system clock, so the other methods use `clock` without a null
// check.
SessionHub::SessionHub(SessionHubParts parts)
    : nat_one_to_one(std::move(parts.nat_one_to_one)),
      udp_port_first(parts.udp_port_first),
      udp_port_last(parts.udp_port_last),
      shutdown(std::move(parts.shutdown)),
      capture(std::move(parts.capture)),
      request_plane(std::move(parts.request_plane)),
      geometry(std::move(parts.geometry)),
      consent(std::move(parts.consent)),
      screen_state(std::move(parts.screen_state)),
      display_state(std::move(parts.display_state)),
      arbiter(std::move(parts.arbiter)),
      peer_factory(std::move(parts.peer_factory)),
      clock(parts.clock ? std::move(parts.clock) : std::make_shared<runtime::SystemClock>()),
      publisher_(std::move(parts.publisher)),
      authenticator_(std::move(parts.authenticator)) {}

// Returns a shared copy, so the object stays alive for the caller even if the hub's pointer
// changes afterwards.
std::shared_ptr<SessionAuthenticator> SessionHub::authenticator() const {
  std::shared_lock lock(authenticator_mu_);
  return authenticator_;
}

std::string_view kind_text(TurnErrorKind) {
  return {};
}

std::shared_ptr<TurnManager> SessionHub::turn_provider() const {
  std::shared_lock lock(turn_mu_);
  return turn_provider_;
}

// Copies client and target under one lock, so a caller never pairs the client of one publisher
// with the target of another.
SignalingPublisher SessionHub::publisher_snapshot() const {
  std::shared_lock lock(publisher_mu_);
  return publisher_;
}

void SessionHub::replace_publisher(SignalingPublisher publisher) {
  SignalingPublisher old;
  {
    std::unique_lock lock(publisher_mu_);
    old = std::exchange(publisher_, std::move(publisher));
  }
  // The old client goes here, outside the lock: its last copy closes the connection.
}

void SessionHub::set_lifecycle_sink(SessionLifecycleSink sink) {
  std::unique_lock lock(sink_mu_);
  lifecycle_sink_.emplace(std::move(sink));
}

// The sink is copied under the shared lock and used after its release, so sending does not hold up
// set_lifecycle_sink. Without a sink the event is discarded.
void SessionHub::emit_lifecycle_event(std::string_view session_id, SessionLifecycleKind kind,
                                      std::optional<std::string> reason, std::optional<std::string> user) {
  std::optional<SessionLifecycleSink> sink;
  {
    std::shared_lock lock(sink_mu_);
    if (!lifecycle_sink_) return;
    sink = lifecycle_sink_;
  }
  // The time is clamped before the cast: a clock reading of -5 becomes 0 instead of wrapping to a
  // huge unsigned value.
  SessionLifecycleEvent event{
      .session_id = std::string(session_id),
      .kind = kind,
      .reason = std::move(reason),
      .user = std::move(user),
      .at_unix_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock->unix_ms(), 0)),
  };
  // A sink whose receiver is gone (or that cannot take more) drops the event.
  (void)sink->try_send(std::move(event));
}

// The local event goes out first, so it is emitted even when publishing fails. The map is not
// consulted, which lets callers announce a session they have already removed.
boost::asio::awaitable<void> SessionHub::announce_session_end(std::string session_id, std::string reason,
                                                              SessionEndCode code) {
  emit_lifecycle_event(session_id, SessionLifecycleKind::kEnded, reason, std::nullopt);
  const SignalingPublisher publisher = publisher_snapshot();
  const std::string subject = fmt::format("session.{}.ended.{}", session_id, publisher.target);
  const std::vector<std::uint8_t> payload = encode_session_ended(session_id, code, reason);
  if (auto sent = publish_signaling(publisher.client, subject, payload); !sent) {
    session_hub_log()->warn("failed to announce the end of session {}: {}", session_id, sent.error().text());
  }
  co_return;
}

// The entry is held by reference, but not used after the detach. Callers pass entries already
// taken out of the map, so no map lock is held during the wait.
boost::asio::awaitable<void> SessionHub::close_session_connection(SessionEntry& entry) {
  std::optional<ConnectionHandle> handle = detach_session_connection(entry);
  if (!handle) co_return;
  co_await stop_connection_task(std::move(handle->task));
  // Dropping the handle releases its client-signal and encoder-notice senders.
}

// Never awaits, so it can run under the map lock, as detach_all_connections does. It cancels the
// session's own token as well as the connection's, which makes it a step for ending a session;
// detach_for_start leaves the session's token alone so that a new connection can follow.
std::optional<ConnectionHandle> SessionHub::detach_session_connection(SessionEntry& entry) {
  entry.cancel.cancel();
  entry.pending_ice.clear();
  entry.disconnected_at = clock->now();
  std::optional<ConnectionHandle> handle = std::exchange(entry.connection, std::nullopt);
  if (handle) handle->cancel.cancel();
  return handle;
}

// Waits at most kConnectionStopBound. The caller is expected to have cancelled the connection
// before, as nothing here asks the task to stop. Join errors other than a panic pass silently.
boost::asio::awaitable<void> SessionHub::stop_connection_task(runtime::JoinHandle<void> task) {
  auto overdue = [] {
    session_hub_log()->error("connection task did not stop within {}; aborting it", kConnectionStopBound);
  };
  auto ended = co_await join_within(task, *clock, kConnectionStopBound, overdue);
  if (!ended) co_return;
  if (!*ended && ended->error().kind == runtime::JoinErrorKind::kPanicked) {
    session_hub_log()->error("connection task join failed: {}", ended->error().message);
  }
}

// The guard is a read hold on the gate: while the caller keeps it, no encoder change can begin.
// Empty means that a change was still in progress when the wait ran out.
boost::asio::awaitable<std::optional<runtime::AsyncRwLock::Guard>> SessionHub::wait_encoder_change_idle() {
  boost::asio::awaitable<runtime::AsyncRwLock::Guard> read_hold = encoder_gate_.read();
  co_return co_await within(*clock, kEncoderChangeIdleWait, std::move(read_hold));
}

// Does not wait: it yields nothing while anyone holds the gate, and otherwise keeps readers and
// other changes out until the guard is released.
std::optional<runtime::AsyncRwLock::Guard> SessionHub::try_begin_encoder_change() {
  return encoder_gate_.try_write();
}

// An entry already under this id is extracted first, because emplace would leave it in place and
// not insert the new one. The displaced entry is returned with its connection still running, so
// the caller has to close it.
boost::asio::awaitable<std::optional<SessionEntry>> SessionHub::register_session(SessionEntry entry) {
  std::optional<SessionEntry> displaced;
  auto sessions = co_await sessions_.lock();
  if (auto node = sessions->extract(entry.session_id)) displaced.emplace(std::move(node.mapped()));
  // Copied before the entry is moved, since both are arguments of the same call.
  std::string key = entry.session_id;
  sessions->emplace(std::move(key), std::move(entry));
  co_return displaced;
}

boost::asio::awaitable<std::optional<SessionEntry>> SessionHub::remove_session(std::string session_id) {
  auto sessions = co_await sessions_.lock();
  auto node = sessions->extract(session_id);
  if (!node) co_return std::nullopt;
  co_return std::move(node.mapped());
}

boost::asio::awaitable<SessionMap> SessionHub::remove_all_sessions() {
  auto sessions = co_await sessions_.lock();
  co_return std::exchange(*sessions, SessionMap{});
}

// The answer holds only while the lock does; the session may be gone by the time the caller acts
// on it.
boost::asio::awaitable<bool> SessionHub::has_session(std::string session_id) {
  auto sessions = co_await sessions_.lock();
  co_return sessions->contains(session_id);
}

// Copies the ids so that the caller can await between them without holding the map lock.
boost::asio::awaitable<std::vector<std::string>> SessionHub::session_ids() {
  std::vector<std::string> ids;
  auto sessions = co_await sessions_.lock();
  for (const auto& [id, entry] : *sessions) ids.push_back(id);
  co_return ids;
}

boost::asio::awaitable<std::size_t> SessionHub::session_count() {
  auto sessions = co_await sessions_.lock();
  co_return sessions->size();
}

// Prepares a session for a new connection in one lock hold. An unknown id leaves `known` false. A
// known session with no connection and `reconnect` false is left untouched, so ICE candidates
// queued before its first start survive. In the other cases the queue is emptied, as it belonged
// to the earlier attempt, and an old connection is cancelled and returned for the caller to stop.
boost::asio::awaitable<SessionHub::StartDetach> SessionHub::detach_for_start(std::string session_id,
                                                                             bool reconnect) {
  StartDetach detach;
  auto sessions = co_await sessions_.lock();
  const auto found = sessions->find(session_id);
  if (found == sessions->end()) co_return detach;
  detach.known = true;
  SessionEntry& entry = found->second;
  if (!entry.connection && !reconnect) co_return detach;
  detach.cleared = true;
  entry.pending_ice.clear();
  entry.disconnected_at = clock->now();
  detach.replaced = std::exchange(entry.connection, std::nullopt);
  if (detach.replaced) detach.replaced->cancel.cancel();
  co_return detach;
}

// Setting the connection and taking the queued candidates happen under one lock hold, so no
// candidate can slip in between the two. If the session vanished meanwhile, the handle comes back
// in `unregistered` for the caller to dispose of. An earlier connection has to be detached
// beforehand, because emplace destroys the old handle without cancelling it.
boost::asio::awaitable<SessionHub::ConnectionRegistration> SessionHub::register_connection(
    std::string session_id, ConnectionHandle handle) {
  ConnectionRegistration registration;
  auto sessions = co_await sessions_.lock();
  const auto found = sessions->find(session_id);
  if (found == sessions->end()) {
    registration.unregistered.emplace(std::move(handle));
    co_return registration;
  }
  found->second.connection.emplace(std::move(handle));
  registration.pending_ice.emplace(std::exchange(found->second.pending_ice, {}));
  co_return registration;
}

// Cancels all sessions in a single lock hold but keeps their entries in the map. Sessions without
// a connection add no handle, so the result may be shorter than the map.
boost::asio::awaitable<std::vector<ConnectionHandle>> SessionHub::detach_all_connections() {
  std::vector<ConnectionHandle> handles;
  auto sessions = co_await sessions_.lock();
  for (auto& [id, entry] : *sessions) {
    if (auto handle = detach_session_connection(entry)) handles.push_back(std::move(*handle));
  }
  co_return handles;
}

}  // namespace velkor::server
