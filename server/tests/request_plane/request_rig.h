#pragma once

// A request-plane context for tests: a manual clock, the input and clipboard queues answered by
// scripted responders on threads of the test, a geometry watch and, when asked, a live videotestsrc
// of a chosen size behind the still latch.

#include "server/request_plane/request_plane.h"
#include "support/capture_test_support.h"

#include "proto/encode.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::server::request_testing {

namespace pb = remote_desktop::v1;

// A pipeline from a gst-launch line whose capture element is named "latched_src", with the latch on
// that element's output pad, playing until destroyed.
class LatchedPipeline {
 public:
  LatchedPipeline(const std::shared_ptr<StillLatch>& latch, const std::string& description) {
    capture_test::ensure_gstreamer();
    pipeline_ = gst_parse_launch(description.c_str(), nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "latched_src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    install_still_latch(latch, pad);
    gst_object_unref(pad);
    gst_object_unref(src);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    EXPECT_TRUE(testing::eventually([&] { return latch->source_pad_size().has_value(); }));
  }
  ~LatchedPipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  LatchedPipeline(const LatchedPipeline&) = delete;
  LatchedPipeline& operator=(const LatchedPipeline&) = delete;

 private:
  GstElement* pipeline_ = nullptr;
};

// A live test source of `width` × `height` BGRx frames in one colour (0xAARRGGBB).
inline std::string test_source_line(std::uint32_t width, std::uint32_t height, std::uint32_t argb) {
  return "videotestsrc name=latched_src is-live=true pattern=solid-color foreground-color=" +
         std::to_string(argb) + " ! video/x-raw,format=BGRx,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=30/1 ! fakesink sync=false";
}

// Serves one queue on a thread of its own with `respond` until the queue is closed or the rig ends.
template <class Command>
class Responder {
 public:
  Responder(runtime::Receiver<Command> receiver, std::function<void(Command)> respond)
      : receiver_(std::move(receiver)) {
    thread_ = std::thread([this, respond = std::move(respond)] {
      while (auto command = receiver_.blocking_recv()) respond(std::move(*command));
    });
  }
  ~Responder() {
    receiver_.close();
    thread_.join();
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  runtime::Receiver<Command> receiver_;
  std::thread thread_;
};

// Commands a responder keeps unanswered (their answer channels stay open) until the rig ends.
template <class Command>
struct Kept {
  std::mutex mu;
  std::vector<Command> commands;
  void keep(Command command) {
    std::lock_guard lock(mu);
    commands.push_back(std::move(command));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return commands.size();
  }
};

class RequestRig {
 public:
  explicit RequestRig(desktop::CaptureGeometry geometry = {})
      : runtime_(2, 2),
        clock(std::make_shared<runtime::ManualClock>()),
        latch(std::make_shared<StillLatch>()),
        input_(runtime::make_channel<InputCommand>(kInputQueueCapacity)),
        clipboard_(runtime::make_channel<ClipboardCommand>(8)),
        geometry_(runtime::make_watch(geometry)) {
    context = make_request_plane_context(latch, input_.first, clipboard_.first, geometry_.second,
                                         runtime_.blocking(), clock);
  }
  ~RequestRig() {
    // Responders first: they hold answer channels that pending requests wait on.
    input_responder_.reset();
    clipboard_responder_.reset();
    kept_input.commands.clear();
    kept_clipboard.commands.clear();
  }

  void show_source(std::uint32_t width, std::uint32_t height, std::uint32_t argb = 0xFF2060A0) {
    source_.emplace(latch, test_source_line(width, height, argb));
  }
  void set_geometry(desktop::CaptureGeometry geometry) { geometry_.first.send(geometry); }

  void on_input(std::function<void(InputCommand)> respond) {
    input_responder_.emplace(std::move(input_.second), std::move(respond));
  }
  void on_clipboard(std::function<void(ClipboardCommand)> respond) {
    clipboard_responder_.emplace(std::move(clipboard_.second), std::move(respond));
  }
  // True when no command waits in either queue that no responder serves.
  bool nothing_queued() {
    const auto empty = [](auto& receiver) {
      auto taken = receiver.try_recv();
      return !taken.has_value();
    };
    return (input_responder_ || empty(input_.second)) && (clipboard_responder_ || empty(clipboard_.second));
  }
  // The queues refuse every send from now on.
  void close_input() { input_.second.close(); }
  void close_clipboard() { clipboard_.second.close(); }
  // Requests stay unanswered.
  void keep_input() {
    on_input([this](InputCommand c) { kept_input.keep(std::move(c)); });
  }
  void keep_clipboard() {
    on_clipboard([this](ClipboardCommand c) { kept_clipboard.keep(std::move(c)); });
  }

  std::future<pb::RequestReply> start(std::vector<std::uint8_t> payload, std::uint64_t max_reply_bytes = 0) {
    return capture_test::start_on_strand(runtime_.executor(),
                                         handle_request(context, std::move(payload), max_reply_bytes));
  }
  pb::RequestReply ask(const pb::RequestEnvelope& envelope, std::uint64_t max_reply_bytes = 0) {
    return answered(start(proto::encode(envelope), max_reply_bytes));
  }
  // The reply of a request that waits on the clock: time moves by `wait` once it sleeps, not before.
  pb::RequestReply ask_after(const pb::RequestEnvelope& envelope, runtime::Clock::duration wait) {
    auto reply = start(proto::encode(envelope));
    EXPECT_TRUE(testing::eventually([&] { return clock->sleeper_count() > 0; }));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock->advance(wait - std::chrono::milliseconds(1));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    return answered(std::move(reply));
  }

  static pb::RequestReply answered(std::future<pb::RequestReply> reply) {
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return reply.get();
  }

  boost::asio::any_io_executor executor() const { return runtime_.executor(); }
  runtime::BlockingPool& blocking() { return runtime_.blocking(); }

 private:
  runtime::Runtime runtime_;

 public:
  std::shared_ptr<runtime::ManualClock> clock;
  std::shared_ptr<StillLatch> latch;
  std::shared_ptr<RequestPlaneContext> context;
  Kept<InputCommand> kept_input;
  Kept<ClipboardCommand> kept_clipboard;

 private:
  std::pair<runtime::Sender<InputCommand>, runtime::Receiver<InputCommand>> input_;
  std::pair<runtime::Sender<ClipboardCommand>, runtime::Receiver<ClipboardCommand>> clipboard_;
  std::pair<runtime::WatchSender<desktop::CaptureGeometry>, runtime::WatchReceiver<desktop::CaptureGeometry>>
      geometry_;
  std::optional<LatchedPipeline> source_;
  std::optional<Responder<InputCommand>> input_responder_;
  std::optional<Responder<ClipboardCommand>> clipboard_responder_;
};

// Envelopes of protocol 2 with id "rq".
inline pb::RequestEnvelope envelope_v2() {
  pb::RequestEnvelope envelope;
  envelope.set_protocol_version(2);
  envelope.set_request_id("rq");
  envelope.set_request_session_id("rs");
  return envelope;
}

inline pb::RequestEnvelope screenshot_request(std::uint32_t width, std::uint32_t height, int format,
                                              std::uint32_t max_bytes = 10'000'000) {
  auto envelope = envelope_v2();
  auto& shot = *envelope.mutable_screenshot();
  shot.set_viewport_width(width);
  shot.set_viewport_height(height);
  shot.set_format(static_cast<pb::ScreenshotFormat>(format));
  shot.set_quality(80);
  shot.set_min_quality(20);
  shot.set_max_bytes(max_bytes);
  return envelope;
}

// An ActRequest on a 1280 × 720 viewport pinned to 1920 × 1080 unless told otherwise.
inline pb::RequestEnvelope act_request(std::uint32_t pinned_width = 1920, std::uint32_t pinned_height = 1080,
                                       std::uint32_t viewport_width = 1280,
                                       std::uint32_t viewport_height = 720) {
  auto envelope = envelope_v2();
  auto& act = *envelope.mutable_act();
  act.set_viewport_width(viewport_width);
  act.set_viewport_height(viewport_height);
  act.set_pinned_display_width(pinned_width);
  act.set_pinned_display_height(pinned_height);
  return envelope;
}

inline pb::Action click_at(std::uint32_t x, std::uint32_t y) {
  pb::Action action;
  auto& click = *action.mutable_click();
  click.set_button(pb::MOUSE_BUTTON_LEFT);
  click.mutable_coordinate()->set_x(x);
  click.mutable_coordinate()->set_y(y);
  return action;
}

inline pb::RequestEnvelope cursor_request(std::uint32_t pinned_width = 1920,
                                          std::uint32_t pinned_height = 1080) {
  auto envelope = envelope_v2();
  auto& cursor = *envelope.mutable_cursor_position();
  cursor.set_viewport_width(1280);
  cursor.set_viewport_height(720);
  cursor.set_pinned_display_width(pinned_width);
  cursor.set_pinned_display_height(pinned_height);
  return envelope;
}

inline pb::RequestEnvelope clipboard_request(std::uint32_t max_bytes) {
  auto envelope = envelope_v2();
  envelope.mutable_clipboard_read()->set_max_bytes(max_bytes);
  return envelope;
}

inline std::string to_hex_of(const google::protobuf::MessageLite& message) {
  std::string text;
  for (const auto byte : proto::encode(message)) text += fmt::format("{:02X}", byte);
  return text;
}

// "code: message" of an error reply, or the result's case number.
inline std::string error_of(const pb::RequestReply& reply) {
  if (reply.result_case() != pb::RequestReply::kError) return "result " + std::to_string(reply.result_case());
  return reply.error().code() + ": " + reply.error().message();
}

}  // namespace velkor::server::request_testing
