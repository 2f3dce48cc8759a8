#pragma once
// The session-message handler against a real nats-server: a hub with a capture geometry, a screen
// state and a display state over displays the test chooses, desktop capture's command channel held
// by the test (which answers each configuration as capture would), sessions with or without a grant
// and with connections whose channels the test reads.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/encode.h"
#include "server/auth/session_auth.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_messages.h"
#include "session_hub/session_rig.h"
#include "support/capture_test_support.h"

namespace velkor::server::messages_testing {

namespace st = session_testing;

inline std::string msg_subject(const std::string& session_id) {
  return "session." + session_id + ".msg." + std::string(st::kRigTarget);
}

inline std::vector<std::uint8_t> ice_message(const std::string& session_id,
                                             std::optional<std::string> candidate) {
  session::v1::SessionMessage message;
  message.mutable_ice()->set_session_id(session_id);
  if (candidate) message.mutable_ice()->set_ice(*candidate);
  return proto::encode(message);
}

inline std::vector<std::uint8_t> viewport_message(const std::string& session_id, std::uint32_t width,
                                                  std::uint32_t height) {
  session::v1::SessionMessage message;
  auto* viewport = message.mutable_set_viewport();
  viewport->set_session_id(session_id);
  viewport->set_width(width);
  viewport->set_height(height);
  return proto::encode(message);
}

inline std::vector<std::uint8_t> configure_message(const session::v1::ConfigureScreen& request) {
  session::v1::SessionMessage message;
  *message.mutable_configure_screen() = request;
  return proto::encode(message);
}

inline session::v1::ConfigureScreen screen_conf(const std::string& session_id, std::uint32_t index,
                                                std::uint32_t rate) {
  session::v1::ConfigureScreen request;
  request.set_session_id(session_id);
  request.mutable_screen_conf()->set_index(index);
  request.mutable_screen_conf()->set_rate(rate);
  return request;
}

inline session::v1::ConfigureScreen change_monitor(const std::string& session_id, std::int32_t index) {
  session::v1::ConfigureScreen request;
  request.set_session_id(session_id);
  request.set_change_monitor(static_cast<std::uint32_t>(index));
  return request;
}

inline session::v1::ConfigureScreen set_framerate(const std::string& session_id, std::int32_t rate) {
  session::v1::ConfigureScreen request;
  request.set_session_id(session_id);
  request.set_set_framerate(static_cast<std::uint32_t>(rate));
  return request;
}

inline session::v1::ConfigureScreen encoder_change(const std::string& session_id, const EncoderConf& conf) {
  session::v1::ConfigureScreen request;
  request.set_session_id(session_id);
  *request.mutable_encoder_conf() = conf;
  return request;
}

inline session::v1::ConfigureScreenReply decode_configure_reply(const st::Published& reply) {
  session::v1::ConfigureScreenReply decoded;
  EXPECT_TRUE(decoded.ParseFromArray(reply.payload.data(), static_cast<int>(reply.payload.size())));
  return decoded;
}

inline desktop::DisplayInfo display_of(std::int32_t width, std::int32_t height) {
  return desktop::DisplayInfo{.width = width, .height = height, .rates = {{0, 30}, {1, 60}}};
}

// The left and right monitors of the shared test screen.
inline desktop::DisplayMap side_by_side_displays() {
  return {{0, display_of(1920, 1080)}, {1, display_of(1920, 1080)}};
}

inline desktop::CaptureGeometry full_hd_geometry(std::int32_t left, std::uint32_t index) {
  return desktop::CaptureGeometry{.scale = 1.0,
                                  .capture_width = 1920,
                                  .capture_height = 1080,
                                  .monitor_width = 1920,
                                  .monitor_height = 1080,
                                  .monitor_left = left,
                                  .monitor_top = 0,
                                  .monitor_index = index};
}

// A connection whose client-signal and encoder-notice channels the test reads.
struct ReadableConnection {
  std::optional<runtime::Receiver<ClientSignal>> signals;
  std::optional<runtime::Receiver<QualityReset>> notices;
};

class MessagesRig : public st::SessionRig {
 public:
  // `lister` stands in for the display list; empty: the X display's.
  explicit MessagesRig(DisplayLister lister = [] { return side_by_side_displays(); }) {
    // Encoder changes read the catalogue of this machine's GStreamer elements.
    capture_test::ensure_gstreamer();
    auto [commands_tx, commands_rx] =
        runtime::make_channel<DesktopCaptureMsg>(kDesktopCaptureCommandCapacity);
    capture_commands.emplace(std::move(commands_rx));
    CaptureHandles handles = st::rig_capture_handles();
    handles.desktop_commands = std::move(commands_tx);
    geometry = std::make_shared<CaptureGeometryRecord>(0, full_hd_geometry(0, 0));
    screen = std::make_shared<ScreenSelection>(ScreenState{});
    display = std::make_shared<DisplayStateShared>();
    display->geometry = geometry;
    display->screen = screen;
    // The X display's monitors (those of DISPLAY) for the viewers' monitor changes and create replies.
    display->monitors = platform::MonitorSource::create();
    if (lister) display->list_displays = std::move(lister);
    display->default_frame_rate = [] { return std::uint32_t{60}; };
    hub = std::make_shared<SessionHub>(SessionHubParts{
        .shutdown = shutdown,
        .capture = std::move(handles),
        .geometry = geometry,
        .screen_state = screen,
        .display_state = display,
        .publisher = SignalingPublisher{host, std::string(st::kRigTarget)},
        .clock = clock,
    });
  }
  ~MessagesRig() {
    handler_cancel.cancel();
    if (handler.valid()) {
      EXPECT_EQ(handler.wait_for(st::kRigWait), std::future_status::ready);
    }
  }

  // Starts the handler and waits until its subscription has reached the server.
  void serve() {
    handler = start(handle_session_messages(hub, handler_cancel));
    EXPECT_TRUE(viewer->wait_until_served(msg_subject("probe"), ice_message("probe", "probe")));
  }

  // Sends a message that the handler acknowledges and answers whether the first reply since is that
  // acknowledgement: the handler takes one message at a time, so nothing sent before it was answered.
  bool nothing_answered_before_probe() {
    viewer->send(msg_subject("probe"), ice_message("probe", "probe"), "reply.last");
    const auto reply = viewer->next_reply();
    return reply && reply->subject == "reply.last";
  }

  void put(SessionEntry entry) {
    run([](std::shared_ptr<SessionHub> h, SessionEntry e) -> boost::asio::awaitable<void> {
      co_await h->register_session(std::move(e));
    }(hub, std::move(entry)));
  }

  // A session whose grant names `capabilities`; without them, a session without grant details.
  void add_viewer(const std::string& id, std::optional<std::vector<std::string>> capabilities) {
    SessionEntry added = entry(id, "Ann");
    if (capabilities) added.identity = identity_with(*capabilities);
    put(std::move(added));
  }

  // A session of a viewer with the input capability and a connection the test reads.
  ReadableConnection add_connected(const std::string& id) {
    SessionEntry added = entry(id, "Ann");
    added.identity = identity_with({"input"});
    auto [signals_tx, signals_rx] = runtime::make_channel<ClientSignal>(kClientSignalCapacity);
    auto [notices_tx, notices_rx] = runtime::make_channel<QualityReset>(kQualityResetCapacity);
    runtime::CancellationToken cancel = added.cancel.child_token();
    added.connection.emplace(ConnectionHandle{
        .cancel = cancel,
        .signals = std::move(signals_tx),
        .task = fake_task(cancel, st::FakeTaskEnd::kOnCancel),
        .encoder_notices = std::move(notices_tx),
    });
    put(std::move(added));
    ReadableConnection readable;
    readable.signals.emplace(std::move(signals_rx));
    readable.notices.emplace(std::move(notices_rx));
    return readable;
  }

  std::vector<std::optional<std::string>> pending_ice(const std::string& id) {
    return run([](std::shared_ptr<SessionHub> h,
                  std::string key) -> boost::asio::awaitable<std::vector<std::optional<std::string>>> {
      auto pending =
          co_await h->visit_session(key, [](const SessionEntry& entry) { return entry.pending_ice; });
      EXPECT_TRUE(pending.has_value());
      co_return pending.value_or(std::vector<std::optional<std::string>>{});
    }(hub, id));
  }

  ScreenState screen_state() {
    return run([](std::shared_ptr<ScreenSelection> s) -> boost::asio::awaitable<ScreenState> {
      auto locked = co_await s->lock();
      co_return *locked;
    }(screen));
  }

  void set_screen_state(ScreenState state) {
    run([](std::shared_ptr<ScreenSelection> s, ScreenState value) -> boost::asio::awaitable<void> {
      auto locked = co_await s->lock();
      *locked = value;
    }(screen, state));
  }

  // The next configuration sent to desktop capture; nothing within `bound`, or for another command.
  std::optional<desktop_capture_msg::Configure> next_configure(
      std::chrono::milliseconds bound = st::kRigWait) {
    auto command = capture_commands->recv_for(std::chrono::steady_clock::now() + bound);
    if (!command) return std::nullopt;
    auto* configure = std::get_if<desktop_capture_msg::Configure>(&*command);
    if (configure == nullptr) return std::nullopt;
    return std::move(*configure);
  }
  bool capture_idle() { return !capture_commands->try_recv().has_value(); }

  static std::shared_ptr<const ViewerIdentity> identity_with(std::vector<std::string> capabilities) {
    auto identity = std::make_shared<ViewerIdentity>();
    identity->user_id = "user-1";
    identity->display_name = "Ann";
    identity->grant.emplace();
    identity->grant->session_id = "granted";
    identity->grant->capabilities = std::move(capabilities);
    return identity;
  }

  std::optional<runtime::Receiver<DesktopCaptureMsg>> capture_commands;
  std::shared_ptr<CaptureGeometryRecord> geometry;
  std::shared_ptr<ScreenSelection> screen;
  std::shared_ptr<DisplayStateShared> display;
  runtime::CancellationToken handler_cancel;
  std::future<SignalingHandlerResult> handler;
};

}  // namespace velkor::server::messages_testing
