// Screen capture: the desktop capture task on a private Xvfb showing a moving picture, per catalogue
// encoder and screen size: capture-to-encoded latency (the source pad's buffer to the application
// sink that pull_encoded_frame serves, matched by PTS), frames per second held and process CPU per
// frame. openh264enc at 1080p also takes a live Bitrate 8000 -> 2000 and reports what it puts out
// in the 2 s after the change. On the same 1080p screen, in the same run, gst-launch-1.0 runs the
// plain capture-and-encode pipeline with openh264enc's preset, for its CPU per frame.
//
//   velkor-capture-bench [--seconds 10] [--encoder openh264enc]

#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "capture_baseline.h"
#include "common/log.h"
#include "desktop/capture_geometry.h"
#include "runtime/runtime.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/desktop_capture/encoder_elements.h"
#include "server/still_capture/still_latch.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"
#include "testing/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using velkor::server::EncodedFrame;
using velkor::server::EncoderConf;
using Clock = std::chrono::steady_clock;

// Warm-up before a window: the pipeline has started and the encoder's rate control settled.
constexpr auto kWarmup = 3s;
// The capture rate of the baseline pipeline and of the catalogue's H.264 default.
constexpr int kBaselineRate = 30;

using velkor::bench::load_average;
using velkor::bench::percentile;

// Stamps raw buffers where they leave the screen source and matches them by PTS where the encoded
// frame reaches the application sink; counts the encoded frames.
class LatencyProbe {
 public:
  // The queue-pad hook of every build: finds the source and the sink in the same pipeline.
  void install(GstPad* queue_pad) {
    // The pad belongs to the queue and the queue's parent is the pipeline. gst_object_get_parent
    // hands out a reference of its own, dropped at the end of this method; a queue without a
    // parent gets no probes.
    GstObject* pipeline = gst_object_get_parent(GST_OBJECT(GST_PAD_PARENT(queue_pad)));
    if (!pipeline) return;
    add_probe(GST_BIN(pipeline), "video_source", "src", on_source);
    add_probe(GST_BIN(pipeline), "video_sink", "sink", on_encoded);
    gst_object_unref(pipeline);
  }

  // Empties the figures but keeps stamped_, so a frame that left the source just before the window
  // still finds its stamp when it reaches the sink inside it.
  void start_window() {
    std::lock_guard lock(mutex_);
    latencies_ms_.clear();
    encoded_ = 0;
  }

  struct Window {
    std::vector<double> latencies_ms;
    std::uint64_t encoded = 0;
  };
  // Copies the figures and resets nothing, so a caller that wants a fresh window must call
  // start_window first.
  Window take_window() {
    std::lock_guard lock(mutex_);
    return {latencies_ms_, encoded_};
  }
  std::uint64_t encoded() {
    std::lock_guard lock(mutex_);
    return encoded_;
  }

 private:
  // Puts a buffer probe on one pad of a named element. A missing element or pad is passed over
  // without a word; without the sink's probe encoded() stays 0 and main gives up on the encoder
  // after its 60 s wait. Both lookups return references, released here. The probe holds a bare
  // `this`, so this object must outlive the pads.
  void add_probe(GstBin* pipeline, const char* element_name, const char* pad_name,
                 GstPadProbeCallback callback) {
    GstElement* element = gst_bin_get_by_name(pipeline, element_name);
    if (!element) return;
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    if (pad) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, this, nullptr);
      gst_object_unref(pad);
    }
    gst_object_unref(element);
  }

  static GstPadProbeReturn on_source(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<LatencyProbe*>(data);
    const GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // The PTS is the only key that ties a raw buffer to its encoded frame, so a buffer without one
    // could never be matched.
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    std::lock_guard lock(self->mutex_);
    // Frames the leaky queue dropped are never matched: forget them now and then.
    if (self->stamped_.size() > 256) self->stamped_.clear();
    // Read with the lock already held, so that waiting for the mutex does not count as capture
    // latency.
    self->stamped_[GST_BUFFER_PTS(buffer)] = Clock::now();
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<LatencyProbe*>(data);
    const GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Read before the lock is taken: time spent waiting for the mutex would otherwise be added to
    // the frame's latency.
    const auto now = Clock::now();
    std::lock_guard lock(self->mutex_);
    // Counted before the PTS checks, so the frame rate covers every frame that reaches the sink,
    // while the latencies cover only those with a stamp. The matched count can therefore be lower
    // than the encoded one.
    ++self->encoded_;
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    const auto found = self->stamped_.find(GST_BUFFER_PTS(buffer));
    if (found == self->stamped_.end()) return GST_PAD_PROBE_OK;
    self->latencies_ms_.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
    // Each stamp serves one frame. Erasing it keeps the map down to frames in flight and dropped
    // ones, so the clearing in on_source is rarely needed.
    self->stamped_.erase(found);
    return GST_PAD_PROBE_OK;
  }

  // Guards the three fields below, which the probes write from GStreamer's threads while the bench
  // thread reads and resets them.
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Clock::time_point> stamped_;
  std::vector<double> latencies_ms_;
  std::uint64_t encoded_ = 0;
};

// A viewer's track writer, reduced to counting the bytes it receives.
boost::asio::awaitable<void> receive_frames(velkor::runtime::BroadcastReceiver<EncodedFrame> frames,
                                            std::atomic<std::uint64_t>* bytes) {
  // Runs until the broadcast closes. Any other error adds no bytes and the loop goes on to the
  // next frame, so a receiver that missed some keeps counting.
  for (;;) {
    auto frame = co_await frames.recv();
    if (frame) {
      bytes->fetch_add(frame->data->size());
    } else if (std::holds_alternative<velkor::runtime::Closed>(frame.error())) {
      co_return;
    }
  }
}

// The capture task with one viewer, on a runtime of its own; cancelled and joined when the object goes.
class CaptureRun {
 public:
  // Makes the channels the task needs, keeps their sending ends as members so that they stay open
  // for the whole run, then starts the viewer and the task on one strand.
  explicit CaptureRun(const velkor::desktop::CaptureGeometry& geometry) {
    auto [frames, receiver] =
        velkor::runtime::make_broadcast<EncodedFrame>(velkor::server::kEncodedFrameCapacity);
    auto [commands, command_rx] = velkor::runtime::make_channel<velkor::server::DesktopCaptureMsg>(
        velkor::server::kDesktopCaptureCommandCapacity);
    commands_.emplace(std::move(commands));
    // The count starts at 1, standing for the single viewer that receive_frames plays, and is not
    // changed here afterwards.
    auto count = velkor::runtime::make_watch<std::uint64_t>(1);
    viewers_ = std::make_shared<velkor::runtime::WatchSender<std::uint64_t>>(std::move(count.first));
    auto [geometry_tx, geometry_rx] = velkor::runtime::make_watch(geometry);
    geometry_.emplace(std::move(geometry_tx));

    velkor::server::DesktopCaptureSetup setup{.token = token_,
                                              .frames = std::move(frames),
                                              .commands = std::move(command_rx),
                                              .latch = std::make_shared<velkor::server::StillLatch>(),
                                              .viewer_count = viewers_,
                                              .geometry = std::move(geometry_rx),
                                              .blocking = &runtime_.blocking(),
                                              .screen = velkor::platform::ScreenSource::create(),
                                              .clock = std::make_shared<velkor::runtime::SystemClock>(),
                                              .queue_pad_hook = [this](GstPad* pad) { probe_.install(pad); }};
    // The two coroutines share the strand, so they do not run at the same time as each other.
    // bytes_ is still atomic, because the bench thread reads it from outside.
    const auto strand = boost::asio::make_strand(runtime_.executor());
    receiver_ =
        boost::asio::co_spawn(strand, receive_frames(std::move(receiver), &bytes_), boost::asio::use_future);
    task_ = boost::asio::co_spawn(strand, velkor::server::run_desktop_capture(std::move(setup)),
                                  boost::asio::use_future);
  }
  // The queue-pad hook and receive_frames hold pointers into this object, so it must stay at one
  // address. Deleting the copies also rules out moves.
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;
  // The order matters: cancel, give the task up to 30 s to wind down while the runtime still runs
  // its coroutine, then stop the runtime. A task that overruns the wait does not hold up the stop.
  ~CaptureRun() {
    token_.cancel();
    if (task_.valid()) task_.wait_for(30s);
    // The receiver waits for frames that no longer come; it goes with the runtime.
    runtime_.stop();
    // Once joined, no runtime thread can touch probe_ or bytes_, which are destroyed after this
    // body. runtime_ is declared first and so is destroyed last.
    runtime_.join();
  }

  LatencyProbe& probe() { return probe_; }
  std::uint64_t bytes() const { return bytes_.load(); }
  // Does not wait for room in the channel, and the result is dropped: a command that could not be
  // queued goes unreported here.
  void send(velkor::server::DesktopCaptureMsg command) { (void)commands_->try_send(std::move(command)); }

  // Swaps the encoder; the failure text when it did not happen.
  std::optional<std::string> swap_to(const EncoderConf& conf) {
    auto [ack, ack_rx] = velkor::runtime::make_oneshot<velkor::server::ConfigureAck>();
    auto request = std::make_unique<velkor::session::v1::ConfigureScreen>();
    request->set_session_id("bench");
    *request->mutable_encoder_conf() = conf;
    send(velkor::server::desktop_capture_msg::Configure{std::move(request), std::move(ack), nullptr});
    // This text stands if the sender is dropped or the 60 s run out. An answer replaces it, with
    // nullopt for success or with the error's own text.
    std::optional<std::string> failure = "no acknowledgement";
    velkor::testing::eventually(
        [&] {
          // Polled from the bench thread. The outer result says whether an answer has come, the
          // inner one whether the swap worked; polling ends at the first answer or when the sender
          // is gone.
          auto answer = ack_rx.try_recv();
          if (answer) failure = *answer ? std::nullopt : std::optional<std::string>(answer->error().text());
          return answer || answer.error() == velkor::runtime::OneshotTryError::kSenderDropped;
        },
        60s);
    return failure;
  }

 private:
  velkor::runtime::Runtime runtime_;
  velkor::runtime::CancellationToken token_;
  LatencyProbe probe_;
  std::atomic<std::uint64_t> bytes_{0};
  std::optional<velkor::runtime::Sender<velkor::server::DesktopCaptureMsg>> commands_;
  std::shared_ptr<velkor::runtime::WatchSender<std::uint64_t>> viewers_;
  std::optional<velkor::runtime::WatchSender<velkor::desktop::CaptureGeometry>> geometry_;
  std::future<void> receiver_;
  std::future<std::expected<void, velkor::server::CaptureError>> task_;
};

struct Figures {
  double p50_ms = 0;
  double p95_ms = 0;
  double fps = 0;
  double cpu_ms_per_frame = 0;
  std::size_t matched = 0;
};

// Blocks the calling thread for the window while the capture runs on other threads. The caller
// must have let the pipeline warm up, since everything from the first moment counts.
Figures measure_window(CaptureRun& run, std::chrono::seconds window) {
  run.probe().start_window();
  const double cpu_before = velkor::bench::process_cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpu = velkor::bench::process_cpu_seconds() - cpu_before;
  // The time that really passed, not the nominal window, because sleep_for may overrun.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto taken = run.probe().take_window();
  Figures figures;
  figures.p50_ms = percentile(taken.latencies_ms, 0.50);
  figures.p95_ms = percentile(taken.latencies_ms, 0.95);
  figures.fps = static_cast<double>(taken.encoded) / seconds;
  // With 300 frames and 1.5 CPU seconds in a window this gives 1.5 * 1000 / 300 = 5 ms per frame.
  // A window without frames gives 0 instead of a division by zero.
  figures.cpu_ms_per_frame = taken.encoded ? cpu * 1000 / static_cast<double>(taken.encoded) : 0;
  figures.matched = taken.latencies_ms.size();
  return figures;
}

// kbit/s the encoder put out over the 2 s after a live change from 8000 to 2000, and over the second
// of those seconds; the rate before the change for comparison.
struct BitrateStep {
  double before_kbps = 0;
  double first_two_seconds_kbps = 0;
  double second_second_kbps = 0;
};

// Takes the difference of the viewer's running byte count over a sleep: 500000 bytes in 2 s are
// 500000 * 8 / 1000 / 2 = 2000 kbit/s.
double kbps_over(CaptureRun& run, std::chrono::milliseconds span) {
  const std::uint64_t before = run.bytes();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(run.bytes() - before) * 8 / 1000 / seconds;
}

BitrateStep bitrate_step(CaptureRun& run) {
  using velkor::server::desktop_capture_msg::Bitrate;
  // Sets the starting rate explicitly and lets it settle, so that the figure before the change
  // does not depend on the rate the encoder ran at earlier.
  run.send(Bitrate{.target_kbps = 8000, .peak_kbps = 16000});
  std::this_thread::sleep_for(kWarmup);
  BitrateStep step;
  step.before_kbps = kbps_over(run, 2s);
  run.send(Bitrate{.target_kbps = 2000, .peak_kbps = 4000});
  // Measured straight after the command with no pause, so that the encoder's transition is part of
  // the figure.
  const double first = kbps_over(run, 1s);
  step.second_second_kbps = kbps_over(run, 1s);
  // The two spans are about equally long, so their plain mean is the rate over both: 3000 and then
  // 2000 kbit/s give 2500.
  step.first_two_seconds_kbps = (first + step.second_second_kbps) / 2;
  return step;
}

velkor::desktop::CaptureGeometry whole_screen(std::int32_t width, std::int32_t height,
                                              std::int32_t capture_width, std::int32_t capture_height) {
  velkor::desktop::CaptureGeometry geometry;
  // Screen pixels per captured pixel, from the widths alone: 2560 / 1920 is about 1.33, and an
  // unscaled capture gives 1. Both sizes must have the same aspect ratio for it to hold for the
  // height too.
  geometry.scale = static_cast<double>(width) / capture_width;
  geometry.capture_width = capture_width;
  geometry.capture_height = capture_height;
  geometry.monitor_width = width;
  geometry.monitor_height = height;
  return geometry;
}

struct Screen {
  std::int32_t width;
  std::int32_t height;
  std::int32_t capture_width;
  std::int32_t capture_height;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window = 10s;
  std::string only;
  // Stops one short of the end so that argv[i + 1] exists; an option given last without its value
  // is ignored. For --seconds, atoi turns text that is no number into 0, and the lower bound makes
  // that 2.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds")
      window = std::chrono::seconds(std::max(2, std::atoi(argv[i + 1])));
    if (std::string_view(argv[i]) == "--encoder") only = argv[i + 1];
  }
  gst_init(&argc, &argv);
  // The task's warnings stay; its progress lines would bury the table.
  velkor::common::logger(velkor::server::kDesktopCaptureTarget)->set_level(spdlog::level::warn);
  auto dir = velkor::testing::ScratchDir::create("capture-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }

  const std::vector<EncoderConf> catalogue = velkor::server::encoder_candidates();
  // The third screen is captured at the second one's size, so the encoder gets frames equally
  // large from a bigger screen.
  const std::vector<Screen> screens{
      {1280, 720, 1280, 720}, {1920, 1080, 1920, 1080}, {2560, 1440, 1920, 1080}};
  const EncoderConf openh264 = velkor::server::encoder_preset(EncoderConf::kOpenh264);
  std::printf("machine: %s; load average %.1f at the start; %llds windows after %llds warm-ups\n\n",
              velkor::bench::machine_model().c_str(), load_average(), static_cast<long long>(window.count()),
              static_cast<long long>(kWarmup.count()));
  std::printf(
      "| encoder | screen -> encoded | capture-to-encoded p50 / p95 | frames/s | CPU per frame | frames "
      "matched |\n"
      "|---|---|---|---|---|---|\n");

  std::optional<BitrateStep> step;
  std::optional<velkor::bench::BaselineFigures> baseline;
  for (const Screen& screen : screens) {
    auto xvfb = velkor::testing::XvfbServer::start(screen.width, screen.height);
    if (!xvfb) {
      std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
      return 1;
    }
    // Must come before the CaptureRun below, whose constructor creates the screen source; each
    // pass replaces the display of the previous screen.
    setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
    auto painter = velkor::bench::start_moving_picture((*xvfb)->display(), screen.width, screen.height, *dir);
    if (!painter) {
      std::fprintf(stderr, "painter did not start: %s\n", painter.error().c_str());
      return 1;
    }
    const auto geometry =
        whole_screen(screen.width, screen.height, screen.capture_width, screen.capture_height);
    for (const EncoderConf& entry : catalogue) {
      const std::string name(velkor::server::encoder_name(entry));
      if (!only.empty() && name != only) continue;
      // A fresh run for each encoder, destroyed at the end of the pass and on each `continue`, so
      // two capture tasks never compete for the CPU during a window.
      CaptureRun run(geometry);
      // Waits for three frames at the sink as proof that the pipeline runs. A failure leaves out
      // this encoder's row and moves on to the next.
      if (!velkor::testing::eventually([&] { return run.probe().encoded() >= 3; }, 60s)) {
        std::fprintf(stderr, "%s: no frames at %dx%d\n", name.c_str(), screen.width, screen.height);
        continue;
      }
      // The run is taken to start on openh264enc, so only the other entries are swapped in, over
      // the same Configure command a session would send.
      if (entry.encoder_case() != EncoderConf::kOpenh264) {
        if (auto failure = run.swap_to(entry)) {
          std::fprintf(stderr, "%s: swap failed: %s\n", name.c_str(), failure->c_str());
          continue;
        }
      }
      // Comes after the swap, so that the frames around it and the new encoder's start stay out of
      // the window.
      std::this_thread::sleep_for(kWarmup);
      const Figures figures = measure_window(run, window);
      std::printf("| %s | %dx%d -> %dx%d | %.1f / %.1f ms | %.1f | %.1f ms | %zu |\n", name.c_str(),
                  screen.width, screen.height, screen.capture_width, screen.capture_height, figures.p50_ms,
                  figures.p95_ms, figures.fps, figures.cpu_ms_per_frame, figures.matched);
      std::fflush(stdout);
      // Both widths are needed: the capture width alone would also pick the 2560x1440 screen,
      // which is scaled down to 1920.
      const bool plain_1080p = screen.width == 1920 && screen.capture_width == 1920;
      // Runs after the row is measured and printed, because it changes the bitrate of this run for
      // good.
      if (plain_1080p && entry.encoder_case() == EncoderConf::kOpenh264) step = bitrate_step(run);
    }
    // Placed after the encoder loop, when the last CaptureRun is gone, so the baseline has the
    // screen to itself while the same painter keeps the picture moving.
    if (screen.width == 1920 && (only.empty() || only == "openh264enc")) {
      baseline = velkor::bench::run_baseline((*xvfb)->display(), velkor::bench::preset_properties(openh264),
                                             kWarmup, window, *dir);
    }
    // Stopped while its X server is still up; xvfb goes only at the end of this pass.
    painter->stop();
  }

  // Both results below stay empty when --encoder picks something other than openh264enc, and their
  // lines are then left out.
  if (baseline) {
    std::printf("\nbaseline (1920x1080, same screen): %.1f frames/s, %.1f ms CPU per frame\n  %s\n",
                baseline->fps, baseline->cpu_ms_per_frame, baseline->command.c_str());
  }
  if (step) {
    std::printf(
        "\nopenh264enc 1080p Bitrate 8000 -> 2000: %.0f kbit/s before; %.0f kbit/s over the 2 s after "
        "the change, %.0f kbit/s in its second second\n",
        step->before_kbps, step->first_two_seconds_kbps, step->second_second_kbps);
  }
  std::printf("\nload average %.1f at the end\n", load_average());
  return 0;
}
