#pragma once
// The shared state of every viewer session of one served desktop: the live sessions, the publisher
// of every outgoing signaling subject, the sink of session lifecycle events and the handles that
// admission and connection set-up need. Host access builds one hub when it starts serving and hands
// it, shared, to the session controller, the signaling handlers and each viewer's connection.
//
// The session map is reached only through the hub's operations, each holding the map's lock for its
// edit alone: never across a publish, a consent wait or a task stop. A visitor given the map or an
// entry must not wait on anything.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "proto/messages.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/congestion/quality_controller.h"
#include "server/connection/capture_handles.h"
#include "server/connection/ice_nat_mapping.h"
#include "server/connection/peer_connection.h"
#include "server/display_state/display_state_shared.h"
#include "server/request_plane/request_listener.h"
#include "server/request_plane/request_plane.h"
#include "server/session_hub/consent_gate.h"
#include "server/session_shared/capture_geometry_record.h"
#include "server/session_shared/screen_state.h"
#include "server/session_shared/session_signals.h"

namespace velkor::server {

class SessionAuthenticator;
struct ViewerIdentity;

inline constexpr std::string_view kSessionHubLogTarget = "velkor_server::session_hub";
// How long a connection task may take to end once told to, before it is aborted.
inline constexpr std::chrono::seconds kConnectionStopBound{5};
// How long session create and start wait for a running encoder change to finish.
inline constexpr std::chrono::seconds kEncoderChangeIdleWait{20};

// "{compute id}.{instance id}": the last two tokens of every signaling subject of one served desktop.
using SubjectTarget = std::string;
SubjectTarget subject_target(std::string_view compute_id, std::string_view instance_id);

// The signaling connection's client and this desktop's subject target. The client is shared, so a
// task that outlives a credential renewal still publishes through the connection it was given.
struct SignalingPublisher {
  SharedNatsConnection client;
  SubjectTarget target;
};

// The one way a TURN manager fails: it has no servers to give; the detail says why.
enum class TurnErrorKind { kUnavailable };
std::string_view kind_text(TurnErrorKind kind);
using TurnError = common::Error<TurnErrorKind>;

// Gives TURN servers for a viewer. Nothing installs one yet; session create asks it when present.
class TurnManager {
 public:
  virtual ~TurnManager() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<session::v1::IceServer>, TurnError>> ice_servers(
      std::optional<std::string> viewer_name) = 0;
};

// A running connection of a session, made by session start.
struct ConnectionHandle {
  // A child of the session's token; cancelling it tells the connection's tasks to end.
  runtime::CancellationToken cancel;
  // Into the connection's client-signaling task.
  runtime::Sender<ClientSignal> signals;
  // The connection task (run_connection).
  runtime::JoinHandle<void> task;
  // Encoder changes reach the connection's quality controller through it.
  runtime::Sender<QualityReset> encoder_notices;
};

struct SessionEntry {
  std::string session_id;
  // Remote candidates received while no connection exists (absent: a candidate message without one).
  std::vector<std::optional<std::string>> pending_ice;
  std::vector<session::v1::IceServer> ice_servers;
  std::optional<std::string> viewer_name;
  std::shared_ptr<const ViewerIdentity> identity;
  // Taken once, right after authentication, before the consent prompt.
  runtime::Clock::time_point created_at;
  // Equal to created_at at first; stamped each time a connection is detached.
  runtime::Clock::time_point disconnected_at;
  // A child of the hub's shutdown token; cancelled when the session's connection is closed for good.
  runtime::CancellationToken cancel;
  std::optional<ConnectionHandle> connection;
};

// Live sessions by id; iteration (and so the sweep's order) is by id.
using SessionMap = std::map<std::string, SessionEntry>;

enum class SessionLifecycleKind { kStarted, kEnded };

struct SessionLifecycleEvent {
  std::string session_id;
  SessionLifecycleKind kind = SessionLifecycleKind::kStarted;
  std::optional<std::string> reason;  // ended only
  std::optional<std::string> user;    // started only: the viewer's name
  std::uint64_t at_unix_ms = 0;       // 0 when the wall clock reads before the epoch
  bool operator==(const SessionLifecycleEvent&) const = default;
};

// The sending end of host access's channel of lifecycle events; events are sent without waiting.
using SessionLifecycleSink = runtime::Sender<SessionLifecycleEvent>;

// The end code of SessionEnded.
enum class SessionEndCode : std::uint32_t {
  kHostRequest = 1,
  kExpired = 2,
  kTargetStopping = 3,
};

// What host access builds the hub from.
struct SessionHubParts {
  std::optional<IceNatMapping> nat_one_to_one;
  std::uint16_t udp_port_first = 0;
  std::uint16_t udp_port_last = 0;
  // The serving token of the desktop.
  runtime::CancellationToken shutdown;
  std::shared_ptr<SessionAuthenticator> authenticator;
  std::shared_ptr<ConsentGate> consent;
  CaptureHandles capture;
  // Present when capture keeps still frames: the request plane is served then.
  std::shared_ptr<const RequestPlaneContext> request_plane;
  std::shared_ptr<CaptureGeometryRecord> geometry;
  std::shared_ptr<ScreenSelection> screen_state;
  std::shared_ptr<DisplayStateShared> display_state;
  // Every connection's bitrate reaches desktop capture through it.
  std::shared_ptr<BitrateArbiter> arbiter;
  // Builds the stack's peer connections.
  PeerFactory peer_factory;
  SignalingPublisher publisher;
  // Times sessions (monotonic) and stamps lifecycle events (wall clock); the system clock if empty.
  std::shared_ptr<runtime::Clock> clock;
};

class SessionHub {
 public:
  explicit SessionHub(SessionHubParts parts);
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  const std::optional<IceNatMapping> nat_one_to_one;
  const std::uint16_t udp_port_first;
  const std::uint16_t udp_port_last;
  const runtime::CancellationToken shutdown;
  const CaptureHandles capture;
  const std::shared_ptr<const RequestPlaneContext> request_plane;
  const std::shared_ptr<CaptureGeometryRecord> geometry;
  const std::shared_ptr<ConsentGate> consent;
  const std::shared_ptr<ScreenSelection> screen_state;
  const std::shared_ptr<DisplayStateShared> display_state;
  const std::shared_ptr<BitrateArbiter> arbiter;
  const PeerFactory peer_factory;
  const std::shared_ptr<runtime::Clock> clock;

  std::shared_ptr<SessionAuthenticator> authenticator() const;
  std::shared_ptr<TurnManager> turn_provider() const;

  // The current client and target, copied out under the publisher lock.
  SignalingPublisher publisher_snapshot() const;
  // Installs a renewed publisher; only the publisher swap calls it.
  void replace_publisher(SignalingPublisher publisher);

  void set_lifecycle_sink(SessionLifecycleSink sink);
  // Sends the event to the sink without waiting; nothing without a sink, and an event the sink
  // cannot take is dropped.
  void emit_lifecycle_event(std::string_view session_id, SessionLifecycleKind kind,
                            std::optional<std::string> reason, std::optional<std::string> user);

  // Emits the ended event, then publishes SessionEnded on "session.{id}.ended.{target}"; a failed
  // publish is logged and not retried.
  boost::asio::awaitable<void> announce_session_end(std::string session_id, std::string reason,
                                                    SessionEndCode code);

  // For an entry out of the map: cancels its token, clears its pending candidates, stamps
  // disconnected_at and stops its connection (if any) within kConnectionStopBound.
  boost::asio::awaitable<void> close_session_connection(SessionEntry& entry);

  // The first half of close_session_connection, without waiting: the entry's token and its
  // connection's token fired, the connection taken out for stop_connection_task.
  std::optional<ConnectionHandle> detach_session_connection(SessionEntry& entry);

  // Waits for a connection task at most kConnectionStopBound, then aborts it and waits for its end.
  boost::asio::awaitable<void> stop_connection_task(runtime::JoinHandle<void> task);

  // Waits until no encoder change runs and holds that state until the guard goes; nothing when a
  // change still runs after kEncoderChangeIdleWait on the hub's clock.
  boost::asio::awaitable<std::optional<runtime::AsyncRwLock::Guard>> wait_encoder_change_idle();

  // Marks an encoder change as running until the guard goes; nothing while another one runs or a
  // session create or start holds the idle state.
  std::optional<runtime::AsyncRwLock::Guard> try_begin_encoder_change();

  // ---- the session map ----

  // Puts `entry` under its id; the entry it displaces comes back, still to be closed.
  boost::asio::awaitable<std::optional<SessionEntry>> register_session(SessionEntry entry);
  // Takes the session out of the map; nothing when it is unknown.
  boost::asio::awaitable<std::optional<SessionEntry>> remove_session(std::string session_id);
  // Takes every session out of the map.
  boost::asio::awaitable<SessionMap> remove_all_sessions();
  boost::asio::awaitable<bool> has_session(std::string session_id);
  // The ids of the live sessions, in the map's order.
  boost::asio::awaitable<std::vector<std::string>> session_ids();
  boost::asio::awaitable<std::size_t> session_count();

  // What a start finds: whether the session is known, whether its entry was cleared for the new
  // connection (it had one, or the start reconnects), and the connection taken out, its token fired,
  // for stop_connection_task.
  struct StartDetach {
    bool known = false;
    bool cleared = false;
    std::optional<ConnectionHandle> replaced;
  };
  // Clears the entry for a start: the old connection and its buffered candidates belong to the old
  // negotiation. Nothing changes for a session without a connection when `reconnect` is false.
  boost::asio::awaitable<StartDetach> detach_for_start(std::string session_id, bool reconnect);

  // A connection put into its entry, with the remote candidates buffered for it (taken out of the
  // entry); or the handle given back when the session went away meanwhile.
  struct ConnectionRegistration {
    std::optional<std::vector<std::optional<std::string>>> pending_ice;
    std::optional<ConnectionHandle> unregistered;
  };
  boost::asio::awaitable<ConnectionRegistration> register_connection(std::string session_id,
                                                                     ConnectionHandle handle);

  // Every session's connection detached as detach_session_connection does; the sessions stay.
  boost::asio::awaitable<std::vector<ConnectionHandle>> detach_all_connections();

  // Runs `visit` on the session's entry; false (void visitor) or nothing when it is unknown.
  template <class Visit, class Result = std::invoke_result_t<Visit&, SessionEntry&>,
            class Visited = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>>
  boost::asio::awaitable<Visited> visit_session(std::string session_id, Visit visit) {
    auto sessions = co_await sessions_.lock();
    const auto found = sessions->find(session_id);
    if (found == sessions->end()) co_return Visited{};
    if constexpr (std::is_void_v<Result>) {
      visit(found->second);
      co_return true;
    } else {
      co_return visit(found->second);
    }
  }

  // Runs `visit` on the whole map.
  template <class Visit, class Result = std::invoke_result_t<Visit&, SessionMap&>>
  boost::asio::awaitable<Result> visit_sessions(Visit visit) {
    auto sessions = co_await sessions_.lock();
    co_return visit(*sessions);
  }

  // Runs `edit` on the map and the screen state at once, as an encoder change must; the caller holds
  // the guard of try_begin_encoder_change.
  template <class Edit, class Result = std::invoke_result_t<Edit&, SessionMap&, ScreenState&>>
  boost::asio::awaitable<Result> edit_sessions_and_screen(Edit edit) {
    auto sessions = co_await sessions_.lock();
    auto screen = co_await screen_state->lock();
    co_return edit(*sessions, *screen);
  }

 private:
  // Lock order: `encoder_gate_`, then `sessions_`, then the screen state; the capture-geometry
  // record's mutex is never held with another lock. The publisher, authenticator, TURN provider and
  // lifecycle sink are held only to copy out or replace their value, never two at once.
  runtime::AsyncMutex<SessionMap> sessions_;
  // Held for writing while an encoder change runs; create and start hold it for reading.
  runtime::AsyncRwLock encoder_gate_;
  mutable std::shared_mutex publisher_mu_;
  SignalingPublisher publisher_;
  mutable std::shared_mutex authenticator_mu_;
  std::shared_ptr<SessionAuthenticator> authenticator_;
  mutable std::shared_mutex turn_mu_;
  std::shared_ptr<TurnManager> turn_provider_;
  mutable std::shared_mutex sink_mu_;
  std::optional<SessionLifecycleSink> lifecycle_sink_;
};

// The SessionEnded payload.
std::vector<std::uint8_t> encode_session_ended(std::string_view session_id, SessionEndCode code,
                                               std::string_view reason);

}  // namespace velkor::server
