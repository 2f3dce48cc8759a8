// The request plane over a nats-server on loopback, against a private Xvfb (3840x1080, monitors LEFT
// and RIGHT painted in two colours): an ximagesrc capture of LEFT at 30 frames per second feeds the
// still latch, the real input thread and clipboard capture task serve the queues, and a requester
// asks on "request.{target}" with "request-reply." subjects. Round trips, publish to reply: a
// screenshot (1080p to JPEG 1280x720), the frame size (it waits for the next frame) and a one-click
// ActRequest. Then the clipboard poll with 5 MiB of text that xclip owns: the wall time of one read
// through the clipboard task, and the process CPU per poll beside an empty clipboard. Baseline in the
// same run: a request-reply round trip to a plain subscriber that answers with an empty reply.
//
//   velkor-request-bench [--iterations 200]

#include <gst/gst.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "desktop_bench.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "server/clipboard_capture/clipboard_capture.h"
#include "server/request_plane/request_listener.h"
#include "server/request_plane/request_plane.h"
#include "server/still_capture/still_latch.h"
#include "testing/nats_server.h"
#include "testing/scratch_dir.h"
#include "testing/x_colour_windows.h"
#include "testing/xclip.h"
#include "testing/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
namespace pb = velkor::remote_desktop::v1;
using velkor::server::SharedNatsConnection;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "compute-1.instance-1";
constexpr auto kReplyWait = 10s;
// The capture rate of the desktop capture's H.264 default.
constexpr int kCaptureRate = 30;
constexpr std::size_t kClipboardTextBytes = 5 * 1024 * 1024;

template <class T>
std::future<T> on_strand(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task), boost::asio::use_future);
}

std::optional<SharedNatsConnection> connect_to(const std::string& url) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return std::nullopt;
  return SharedNatsConnection(connection, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

// Publishes on a subject with a "request-reply." subject and waits for the reply there.
class Requester {
 public:
  explicit Requester(SharedNatsConnection connection) : connection_(std::move(connection)) {
    natsConnection_SubscribeSync(&replies_, connection_.get(), "request-reply.>");
    natsConnection_Flush(connection_.get());
  }
  ~Requester() { natsSubscription_Destroy(replies_); }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // The reply's bytes, or nothing within kReplyWait.
  std::optional<std::vector<std::uint8_t>> ask(const std::string& subject,
                                               const std::vector<std::uint8_t>& payload) {
    if (natsConnection_PublishRequest(connection_.get(), subject.c_str(), "request-reply.bench",
                                      payload.data(), static_cast<int>(payload.size())) != NATS_OK)
      return std::nullopt;
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, replies_, std::chrono::milliseconds(kReplyWait).count()) != NATS_OK)
      return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    std::vector<std::uint8_t> bytes(data, data + natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    return bytes;
  }

 private:
  SharedNatsConnection connection_;
  natsSubscription* replies_ = nullptr;
};

pb::RequestEnvelope envelope() {
  pb::RequestEnvelope e;
  e.set_protocol_version(velkor::server::kRequestPlaneProtocol);
  e.set_request_id("bench");
  e.set_request_session_id("bench");
  return e;
}

struct Figures {
  std::string name;
  std::vector<double> ms;
  int failures = 0;
};

// Times `iterations` round trips of `payload`; `accepted` checks each reply. With `random_phase`, an
// untimed pause of up to one frame period comes before each request: back to back, a request that
// waits for the next frame arrives just after the frame that answered the one before and waits a
// whole period, which clients asking at their own pace do not.
Figures round_trips(std::string name, int iterations, Requester& requester, const std::string& subject,
                    const std::vector<std::uint8_t>& payload,
                    const std::function<bool(const std::vector<std::uint8_t>&)>& accepted,
                    bool random_phase = false) {
  Figures f{std::move(name), {}, 0};
  std::mt19937 random(12);
  std::uniform_int_distribution<int> pause_us(0, 1'000'000 / kCaptureRate - 1);
  for (int i = 0; i < iterations; ++i) {
    if (random_phase) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    const auto start = Clock::now();
    const auto reply = requester.ask(subject, payload);
    const double ms = velkor::bench::ms_since(start);
    if (!reply || !accepted(*reply)) {
      ++f.failures;
      continue;
    }
    f.ms.push_back(ms);
  }
  return f;
}

void print(const Figures& f, std::optional<double> target_ms = std::nullopt) {
  const double p50 = velkor::bench::percentile(f.ms, 0.5);
  std::printf("%-36s p50 %8.3f ms  p95 %8.3f ms  (%zu samples, %d failed)", f.name.c_str(), p50,
              velkor::bench::percentile(f.ms, 0.95), f.ms.size(), f.failures);
  if (target_ms) std::printf("  target p50 < %.0f ms: %s", *target_ms, p50 < *target_ms ? "met" : "MISSED");
  std::printf("\n");
}

std::optional<pb::RequestReply> decoded(const std::vector<std::uint8_t>& bytes) {
  auto reply = velkor::proto::decode_request_reply(bytes);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

bool has_case(const std::vector<std::uint8_t>& bytes, pb::RequestReply::ResultCase wanted) {
  const auto reply = decoded(bytes);
  if (reply && reply->result_case() == wanted) return true;
  if (reply && reply->result_case() == pb::RequestReply::kError)
    std::fprintf(stderr, "error reply: %s: %s\n", reply->error().code().c_str(),
                 reply->error().message().c_str());
  return false;
}

// ximagesrc over LEFT, with the still latch on its output pad, playing until destroyed.
class LatchedCapture {
 public:
  LatchedCapture(const std::shared_ptr<velkor::server::StillLatch>& latch, const std::string& display) {
    const std::string line =
        "ximagesrc name=latched_src use-damage=false show-pointer=false display-name=" + display +
        " startx=0 starty=0 endx=1919 endy=1079 ! video/x-raw,framerate=" + std::to_string(kCaptureRate) +
        "/1 ! fakesink sync=false";
    pipeline_ = gst_parse_launch(line.c_str(), nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "latched_src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    velkor::server::install_still_latch(latch, pad);
    gst_object_unref(pad);
    gst_object_unref(src);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~LatchedCapture() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  LatchedCapture(const LatchedCapture&) = delete;
  LatchedCapture& operator=(const LatchedCapture&) = delete;

 private:
  GstElement* pipeline_ = nullptr;
};

// Polls `done` every millisecond until it holds or `bound` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A plain subscriber answering every message with an empty reply, on the nats library's own thread.
void answer_empty(natsConnection* connection, natsSubscription*, natsMsg* msg, void*) {
  if (natsMsg_GetReply(msg) != nullptr) natsConnection_Publish(connection, natsMsg_GetReply(msg), nullptr, 0);
  natsMsg_Destroy(msg);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--iterations") iterations = std::atoi(argv[i + 1]);
  }
  gst_init(nullptr, nullptr);

  const auto xvfb = velkor::bench::start_two_monitor_xvfb();
  if (!xvfb) return 1;
  const std::string display = xvfb->display();
  auto colours = velkor::testing::XColourWindows::open(
      display, {{0, 0, 1920, 1080, 0xD02010}, {1920, 0, 1920, 1080, 0x1040E0}});
  if (!colours) {
    std::fprintf(stderr, "windows: %s\n", colours.error().c_str());
    return 1;
  }
  auto nats = velkor::testing::NatsServer::start();
  if (!nats) {
    std::fprintf(stderr, "nats-server: %s\n", nats.error().c_str());
    return 1;
  }
  auto listener_connection = connect_to((*nats)->url());
  auto requester_connection = connect_to((*nats)->url());
  auto echo_connection = connect_to((*nats)->url());
  if (!listener_connection || !requester_connection || !echo_connection) {
    std::fprintf(stderr, "cannot connect to %s\n", (*nats)->url().c_str());
    return 1;
  }
  std::printf("velkor-request-bench: %s, %d iterations, Xvfb 3840x1080 on %s, nats-server %s\n",
              velkor::bench::machine_model().c_str(), iterations, display.c_str(), (*nats)->url().c_str());

  // The served side: LEFT captured at its own size, the input thread, the clipboard task, the listener.
  velkor::desktop::CaptureGeometry left;
  left.capture_width = 1920;
  left.capture_height = 1080;
  left.monitor_width = 1920;
  left.monitor_height = 1080;
  velkor::runtime::Runtime runtime(2, 2);
  auto latch = std::make_shared<velkor::server::StillLatch>();
  std::optional<velkor::bench::InputThread> input(std::in_place, display, left);
  auto [clipboard_tx, clipboard_rx] = velkor::runtime::make_channel<velkor::server::ClipboardCommand>(8);
  auto [broadcast_tx, broadcast_rx] = velkor::runtime::make_broadcast<pb::ClipboardData>(4);
  velkor::server::ClipboardCaptureOptions clipboard_options;
  clipboard_options.clock = std::make_shared<velkor::runtime::SystemClock>();
  clipboard_options.clipboard.display = display;
  velkor::runtime::CancellationToken stop;
  auto clipboard_task = on_strand(
      runtime.executor(),
      velkor::server::run_clipboard_capture(std::move(broadcast_tx), clipboard_tx, std::move(clipboard_rx),
                                            input->sender(), stop, std::move(clipboard_options)));
  auto geometry = velkor::runtime::make_watch(left);
  auto context = velkor::server::make_request_plane_context(latch, input->sender(), clipboard_tx,
                                                            geometry.second, runtime.blocking());
  std::optional<LatchedCapture> capture(std::in_place, latch, display);
  if (!wait_until([&] { return latch->source_pad_size().has_value(); }, 10s)) {
    std::fprintf(stderr, "the capture gave no frame\n");
    return 1;
  }
  auto listener = on_strand(
      runtime.executor(),
      velkor::server::run_request_listener(*listener_connection, std::string(kTarget), stop, context));
  Requester requester(*requester_connection);
  const std::string subject = velkor::server::request_subject(kTarget);
  // Until the listener has subscribed, requests go unanswered: wait for a first frame-size answer.
  auto size_request = envelope();
  size_request.mutable_display_size();
  const auto size_payload = velkor::proto::encode(size_request);
  if (!wait_until([&] { return requester.ask(subject, size_payload).has_value(); }, 30s)) {
    std::fprintf(stderr, "the request plane never answered\n");
    return 1;
  }

  natsSubscription* echo = nullptr;
  natsConnection_Subscribe(&echo, echo_connection->get(), "bench.echo", answer_empty, nullptr);
  natsConnection_Flush(echo_connection->get());
  print(round_trips("baseline empty reply", iterations, requester, "bench.echo", {1, 2, 3},
                    [](const auto& reply) { return reply.empty(); }));

  auto shot = envelope();
  shot.mutable_screenshot()->set_viewport_width(1280);
  shot.mutable_screenshot()->set_viewport_height(720);
  shot.mutable_screenshot()->set_format(pb::SCREENSHOT_FORMAT_JPEG);
  shot.mutable_screenshot()->set_quality(80);
  shot.mutable_screenshot()->set_min_quality(20);
  shot.mutable_screenshot()->set_max_bytes(10'000'000);
  std::size_t shot_bytes = 0;
  const auto screenshot_reply = [&](const std::vector<std::uint8_t>& bytes) {
    shot_bytes = bytes.size();
    return has_case(bytes, pb::RequestReply::kScreenshot);
  };
  const auto size_reply = [](const std::vector<std::uint8_t>& bytes) {
    return has_case(bytes, pb::RequestReply::kDisplaySize);
  };
  const auto shot_payload = velkor::proto::encode(shot);
  for (const bool random_phase : {false, true}) {
    const std::string how = random_phase ? " (random phase)" : " (back to back)";
    print(round_trips("screenshot JPEG 720p" + how, iterations, requester, subject, shot_payload,
                      screenshot_reply, random_phase),
          40);
    print(round_trips("frame size" + how, iterations, requester, subject, size_payload, size_reply,
                      random_phase),
          25);
  }
  std::printf("%-36s %zu bytes a screenshot reply\n", "", shot_bytes);

  auto act = envelope();
  act.mutable_act()->set_viewport_width(1920);
  act.mutable_act()->set_viewport_height(1080);
  act.mutable_act()->set_pinned_display_width(1920);
  act.mutable_act()->set_pinned_display_height(1080);
  auto& click = *act.mutable_act()->add_actions()->mutable_click();
  click.set_button(pb::MOUSE_BUTTON_LEFT);
  click.mutable_coordinate()->set_x(960);
  click.mutable_coordinate()->set_y(540);
  print(round_trips("one click", iterations, requester, subject, velkor::proto::encode(act),
                    [](const auto& bytes) {
                      const auto reply = decoded(bytes);
                      return reply && reply->result_case() == pb::RequestReply::kAct &&
                             reply->act().results_size() == 1 &&
                             reply->act().results(0).status() == pb::ACTION_STATUS_DONE;
                    }),
        5);

  // The clipboard poll: a subscriber makes the task poll every kClipboardPollPeriod.
  const auto poll_cpu_ms = [&](std::chrono::seconds window) {
    const double cpu = velkor::bench::process_cpu_seconds();
    std::this_thread::sleep_for(window);
    const double polls = std::chrono::duration<double>(window) / velkor::server::kClipboardPollPeriod;
    return (velkor::bench::process_cpu_seconds() - cpu) * 1000 / polls;
  };
  constexpr auto kPollWindow = 5s;
  const double empty_cpu = poll_cpu_ms(kPollWindow);

  velkor::testing::ScratchDir scratch;
  const auto file = scratch.path() / "clipboard.txt";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string line(1023, 'x');
    for (std::size_t written = 0; written < kClipboardTextBytes; written += 1024) out << line << '\n';
  }
  auto xclip = velkor::testing::xclip_offer(display, "UTF8_STRING", file);
  if (!xclip) {
    std::fprintf(stderr, "xclip: %s\n", xclip.error().c_str());
    return 1;
  }
  // Polled once the task has published xclip's text.
  const bool published = wait_until(
      [&] {
        auto data = broadcast_rx.try_recv();
        return data && data->text().plain().size() == kClipboardTextBytes;
      },
      30s);
  const double full_cpu = poll_cpu_ms(kPollWindow);

  Figures reads{"clipboard read 5 MiB", {}, 0};
  for (int i = 0; i < 10; ++i) {
    auto [answer_tx, answer_rx] = velkor::runtime::make_oneshot<velkor::server::ClipboardReadAnswer>();
    const auto start = Clock::now();
    velkor::server::ClipboardCommand read{velkor::server::ClipboardCommand::Read{std::move(answer_tx)}};
    if (!clipboard_tx.try_send(std::move(read))) {
      ++reads.failures;
      continue;
    }
    std::optional<velkor::server::ClipboardReadAnswer> answer;
    wait_until(
        [&] {
          auto got = answer_rx.try_recv();
          if (got) answer.emplace(std::move(*got));
          return got.has_value() || got.error() == velkor::runtime::OneshotTryError::kSenderDropped;
        },
        10s);
    if (answer && answer->text.size() == kClipboardTextBytes) {
      reads.ms.push_back(velkor::bench::ms_since(start));
    } else {
      ++reads.failures;
    }
  }
  print(reads);
  std::printf(
      "clipboard poll CPU      %.3f ms a poll with 5 MiB of text, %.3f ms with an empty clipboard: %.3f ms "
      "a poll for the text%s\n",
      full_cpu, empty_cpu, full_cpu - empty_cpu, published ? "" : " (xclip's text was never published)");

  xclip->stop();
  stop.cancel();
  if (clipboard_task.wait_for(30s) != std::future_status::ready)
    std::fprintf(stderr, "the clipboard task hung\n");
  if (listener.wait_for(30s) != std::future_status::ready) std::fprintf(stderr, "the listener hung\n");
  natsSubscription_Destroy(echo);
  capture.reset();
  input.reset();
  runtime.stop();
  runtime.join();
  return 0;
}
