#pragma once
// The session side against a real nats-server: the host's connection inside a hub on a manual clock,
// a viewer's connection that sends requests and reads what the host publishes, the lifecycle sink's
// receiving end, and fake connection tasks.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "common/log.h"
#include "proto/encode.h"
#include "request_plane/request_nats.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "server/session_hub/session_hub.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "velkor/session/v1/session_end.pb.h"

namespace velkor::server::session_testing {

inline constexpr std::string_view kRigTarget = "compute-1.instance-1";
inline constexpr auto kRigWait = std::chrono::seconds(30);

inline CaptureHandles rig_capture_handles() {
  return CaptureHandles{
      .input_commands = runtime::make_channel<InputCommand>(4).first,
      .video_frames = runtime::make_broadcast<EncodedFrame>(4).first,
      .desktop_commands = runtime::make_channel<DesktopCaptureMsg>(4).first,
      .viewer_count =
          std::make_shared<runtime::WatchSender<std::uint64_t>>(runtime::make_watch<std::uint64_t>(0).first),
      .audio_frames = runtime::make_broadcast<AudioFrame>(4).first,
      .cursor_updates = runtime::make_broadcast<CursorData>(4).first,
      .cursor_requests = runtime::make_channel<CursorRequest>(1).first,
      .clipboard_updates = runtime::make_broadcast<remote_desktop::v1::ClipboardData>(4).first,
      .clipboard_commands = runtime::make_channel<ClipboardCommand>(4).first,
      .still_latch = nullptr,
  };
}

struct Published {
  std::string subject;
  std::vector<std::uint8_t> payload;
};

// A viewer's connection: publishes requests and reads the host's messages on "session.>" (its own
// requests included, so tests look for the subjects they expect) and the replies on "reply.>".
class Viewer {
 public:
  explicit Viewer(const testing::NatsServer& server) : Viewer(request_testing::connect_to(server)) {}
  // On a connection of the test's own (a user of a server in operator mode).
  explicit Viewer(SharedNatsConnection connection) : connection_(std::move(connection)) {
    EXPECT_EQ(natsConnection_SubscribeSync(&published_, connection_.get(), "session.*.*.>"), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&replies_, connection_.get(), "reply.>"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection_.get()), NATS_OK);
  }
  ~Viewer() {
    natsSubscription_Destroy(published_);
    natsSubscription_Destroy(replies_);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void send(const std::string& subject, const std::vector<std::uint8_t>& payload,
            const std::string& reply = {}) {
    const int size = static_cast<int>(payload.size());
    if (reply.empty()) {
      EXPECT_EQ(natsConnection_Publish(connection_.get(), subject.c_str(), payload.data(), size), NATS_OK);
    } else {
      EXPECT_EQ(natsConnection_PublishRequest(connection_.get(), subject.c_str(), reply.c_str(),
                                              payload.data(), size),
                NATS_OK);
    }
    EXPECT_EQ(natsConnection_Flush(connection_.get()), NATS_OK);
  }

  // The next message the host published (not a request of this viewer: those carry "start", "msg" or
  // "delete" in third place); nothing within `bound`.
  std::optional<Published> next_published(std::chrono::milliseconds bound = kRigWait) {
    for (;;) {
      auto message = next(published_, bound);
      if (!message) return message;
      if (!is_request(message->subject)) return message;
    }
  }
  // The next reply, passing over the answers to readiness probes ("reply.probe").
  std::optional<Published> next_reply(std::chrono::milliseconds bound = kRigWait) {
    for (;;) {
      auto message = next(replies_, bound);
      if (!message || message->subject != kProbeReply) return message;
    }
  }
  // Asks until a request on `subject` is answered: the host's subscription has reached the server.
  bool wait_until_served(const std::string& subject, const std::vector<std::uint8_t>& payload) {
    return testing::eventually([&] {
      send(subject, payload, std::string(kProbeReply));
      return next(replies_, std::chrono::milliseconds(200)).has_value();
    });
  }
  static constexpr std::string_view kProbeReply = "reply.probe";

  natsConnection* connection() const { return connection_.get(); }

 private:
  static bool is_request(std::string_view subject) {
    return subject.find(".start.") != std::string_view::npos ||
           subject.find(".msg.") != std::string_view::npos ||
           subject.find(".delete.") != std::string_view::npos;
  }
  static std::optional<Published> next(natsSubscription* subscription, std::chrono::milliseconds bound) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, subscription, bound.count()) != NATS_OK) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    Published out{natsMsg_GetSubject(msg),
                  std::vector<std::uint8_t>(data, data + natsMsg_GetDataLength(msg))};
    natsMsg_Destroy(msg);
    return out;
  }

  SharedNatsConnection connection_;
  natsSubscription* published_ = nullptr;
  natsSubscription* replies_ = nullptr;
};

inline session::v1::SessionEnded decode_ended(const Published& published) {
  session::v1::SessionEnded ended;
  EXPECT_TRUE(ended.ParseFromArray(published.payload.data(), static_cast<int>(published.payload.size())));
  return ended;
}

// How a fake connection task behaves when told to stop.
enum class FakeTaskEnd { kOnCancel, kIgnoresCancel, kThrowsOnCancel };

class SessionRig {
 public:
  SessionRig() {
    auto started = testing::NatsServer::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    host = request_testing::connect_to(*server);
    auto [sink, receiver] = runtime::make_channel<SessionLifecycleEvent>(1024);
    events.emplace(std::move(receiver));
    hub = std::make_shared<SessionHub>(SessionHubParts{
        .shutdown = shutdown,
        .capture = rig_capture_handles(),
        .publisher = SignalingPublisher{host, std::string(kRigTarget)},
        .clock = clock,
    });
    sink_sender.emplace(std::move(sink));
    viewer.emplace(*server);
  }
  ~SessionRig() {
    shutdown.cancel();
    viewer.reset();
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  void install_sink() { hub->set_lifecycle_sink(*sink_sender); }

  // Runs `task` on a strand of the runtime and waits for its end.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = capture_test::start_on_strand(runtime.executor(), std::move(task));
    if (done.wait_for(kRigWait) != std::future_status::ready) throw std::runtime_error("task hung");
    return done.get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return capture_test::start_on_strand(runtime.executor(), std::move(task));
  }

  // A connection task that ends as `end` says once `cancel` fires.
  runtime::JoinHandle<void> fake_task(runtime::CancellationToken cancel, FakeTaskEnd end) {
    auto body = [](runtime::CancellationToken token, FakeTaskEnd how) -> boost::asio::awaitable<void> {
      co_await token.cancelled();
      if (how == FakeTaskEnd::kThrowsOnCancel) throw std::runtime_error("connection blew up");
      if (how == FakeTaskEnd::kIgnoresCancel) co_await runtime::CancellationToken().cancelled();
    };
    return runtime::spawn(runtime.executor(), body(std::move(cancel), end));
  }

  ConnectionHandle fake_connection(const runtime::CancellationToken& session,
                                   FakeTaskEnd end = FakeTaskEnd::kOnCancel) {
    runtime::CancellationToken cancel = session.child_token();
    return ConnectionHandle{
        .cancel = cancel,
        .signals = runtime::make_channel<ClientSignal>(kClientSignalCapacity).first,
        .task = fake_task(cancel, end),
        .encoder_notices = runtime::make_channel<QualityReset>(kQualityResetCapacity).first,
    };
  }

  SessionEntry entry(const std::string& id, std::optional<std::string> viewer_name = std::nullopt) {
    const auto now = clock->now();
    return SessionEntry{
        .session_id = id,
        .pending_ice = {},
        .ice_servers = {},
        .viewer_name = std::move(viewer_name),
        .identity = nullptr,
        .created_at = now,
        .disconnected_at = now,
        .cancel = shutdown.child_token(),
        .connection = std::nullopt,
    };
  }

  // Puts a session in the hub's map, with a fake connection when asked.
  runtime::CancellationToken add_session(const std::string& id,
                                         std::optional<std::string> viewer_name = std::nullopt,
                                         std::optional<FakeTaskEnd> connection = std::nullopt) {
    SessionEntry added = entry(id, std::move(viewer_name));
    if (connection) added.connection.emplace(fake_connection(added.cancel, *connection));
    runtime::CancellationToken cancel = added.cancel;
    run([](std::shared_ptr<SessionHub> h, SessionEntry e) -> boost::asio::awaitable<void> {
      co_await h->register_session(std::move(e));
    }(hub, std::move(added)));
    return cancel;
  }

  std::vector<std::string> session_ids() {
    return run([](std::shared_ptr<SessionHub> h) -> boost::asio::awaitable<std::vector<std::string>> {
      co_return co_await h->session_ids();
    }(hub));
  }

  // Lifecycle events sent so far.
  std::vector<SessionLifecycleEvent> drain_events() {
    std::vector<SessionLifecycleEvent> out;
    while (auto event = events->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // Advances the manual clock once a task has gone to sleep on it.
  void advance_when_asleep(std::chrono::steady_clock::duration step, std::size_t sleepers = 1) {
    EXPECT_TRUE(testing::eventually([&] { return clock->sleeper_count() >= sleepers; }));
    clock->advance(step);
  }

  common::LogCapture logs;
  runtime::Runtime runtime{2};
  std::unique_ptr<testing::NatsServer> server;
  SharedNatsConnection host;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::CancellationToken shutdown;
  std::shared_ptr<SessionHub> hub;
  std::optional<runtime::Sender<SessionLifecycleEvent>> sink_sender;
  std::optional<runtime::Receiver<SessionLifecycleEvent>> events;
  std::optional<Viewer> viewer;
};

// True when some captured line of `target` contains `part`.
inline bool log_has(const common::LogCapture& logs, std::string_view target, std::string_view part) {
  for (const auto& line : logs.lines()) {
    if (line.target == target && line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velkor::server::session_testing
