#pragma once
// The session controller of one served desktop: the one task where sessions are ended on request of
// the host side, expired by the sweep, and ended when serving stops; it is also the single publisher
// of the host's SDP answers and local ICE candidates, which connections hand it as commands. It keeps
// the signaling endpoint (the running handler tasks) in its slot.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "server/session_hub/session_hub.h"
#include "server/session_shared/session_signals.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {

inline constexpr std::string_view kSessionLogTarget = "velkor_server::session";
inline constexpr std::chrono::seconds kSweepPeriod{10};
inline constexpr std::chrono::seconds kMaxSessionAge{86400};
// A session without a connection for this long is ended.
inline constexpr std::chrono::seconds kNoTransportLimit{15};
// request_session_end gives up on a controller that takes no command, or does not answer, within this.
inline constexpr std::chrono::seconds kEndAnswerWait{15};

// The running signaling handler tasks of one served desktop.
struct SignalingEndpoint {
  std::vector<runtime::JoinHandle<SignalingHandlerResult>> handlers;  // in spawn order
  // A child of the hub's shutdown token, handed to every handler.
  runtime::CancellationToken cancel;
  // Times the bounded stop.
  std::shared_ptr<runtime::Clock> clock;
};

struct SignalingEndpointSlot {
  std::mutex mu;
  std::optional<SignalingEndpoint> endpoint;
};

class SessionController {
 public:
  // `executor` runs the controller task and the handler tasks.
  SessionController(std::shared_ptr<SessionHub> hub, SignalingHandlers handlers,
                    boost::asio::any_io_executor executor, std::size_t capacity = kSessionCommandCapacity);
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  const std::shared_ptr<SessionHub>& hub() const { return hub_; }
  // A sender of the command channel, for session start and the connections.
  runtime::Sender<SessionCommand> commands() const { return commands_; }
  const SignalingHandlers& handlers() const { return handlers_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<SignalingEndpointSlot>& endpoint() const { return endpoint_; }

  // Spawns the controller task; a second call is a fatal error.
  runtime::JoinHandle<void> start_controller();

  // Ends a session from the host side; true when it existed and has been ended. False at once when
  // the controller task is gone, after kEndAnswerWait when its channel stays full or it does not
  // answer.
  boost::asio::awaitable<bool> request_session_end(std::string session_id, std::string reason);

  // For a controller whose task has ended: announces the end of every session left in the hub, then
  // stops their connections.
  boost::asio::awaitable<void> end_orphaned_sessions(std::string reason);

 private:
  using CommandChannel = std::pair<runtime::Sender<SessionCommand>, runtime::Receiver<SessionCommand>>;
  SessionController(std::shared_ptr<SessionHub> hub, SignalingHandlers handlers,
                    boost::asio::any_io_executor executor, CommandChannel channel);

  std::shared_ptr<SessionHub> hub_;
  SignalingHandlers handlers_;
  boost::asio::any_io_executor executor_;
  runtime::Sender<SessionCommand> commands_;
  std::shared_ptr<SignalingEndpointSlot> endpoint_;
  runtime::CancellationToken shutdown_;
  std::mutex receiver_mu_;
  std::optional<runtime::Receiver<SessionCommand>> receiver_;
};

// The controller task: commands, the sweep and, when the shutdown token fires, the shutdown sequence.
boost::asio::awaitable<void> run_session_controller(runtime::CancellationToken shutdown,
                                                    runtime::Receiver<SessionCommand> receiver,
                                                    std::shared_ptr<SignalingEndpointSlot> endpoint,
                                                    std::shared_ptr<SessionHub> hub);

}  // namespace velkor::server
