// The desktop capture task: starts the first catalogue encoder that runs, then obeys its commands,
// gates encoding on the viewer count and rebuilds the pipeline when its bus reports a failure.
#include "server/desktop_capture/desktop_capture.h"

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "desktop_capture/encoder_control.h"
#include "desktop_capture/pipeline_state.h"
#include "desktop_capture/video_pipeline.h"
#include "desktop_capture/viewer_rates.h"
#include "runtime/select.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server_log.h"

namespace velkor::server {
namespace {

using runtime::Clock;

// After a failure the pipeline is rebuilt after this delay, doubled at each failure that follows
// up to kLastRebuildDelay; a pipeline that ran kStableRun without failing starts the count again.
constexpr std::chrono::milliseconds kFirstPipelineRebuildDelay{500};
// Reached at the seventh failure in a row: 500, 1000, 2000, 4000, 8000 and 16000 ms come first,
// and the next doubling to 32000 is cut to this.
constexpr std::chrono::milliseconds kLastRebuildDelay{30'000};
// Counted from the end of a successful build to the moment the failure is handled.
constexpr std::chrono::seconds kStableRun{60};
// Bus failures waiting for the task; one is enough to rebuild.
constexpr std::size_t kFaultCapacity = 4;

// A codec without a name here prints as its number, so the log line still tells which one it was.
std::string codec_name(Codec codec) {
  switch (codec) {
    case 0:
      return "Unspecified";
    case kCodecH264:
      return "H264";
    case kCodecAv1:
      return "Av1";
    case kCodecVp9:
      return "Vp9";
    default:
      return std::to_string(static_cast<int>(codec));
  }
}

// The log lines of a rate change, which differ between ScreenConf and SetFramerate.
struct RateChangeTexts {
  // Already formatted, whereas the two failure texts are formats with one placeholder for the
  // reason. The views must refer to literals, since this struct outlives the function that fills
  // it.
  std::string applying;
  std::string_view pause_failed;
  std::string_view resume_failed;
  std::string_view resumed;
};

// The index reaches only the log line; the change itself works from the rate alone.
RateChangeTexts screen_conf_texts(std::uint32_t index, std::uint32_t rate) {
  return RateChangeTexts{fmt::format("applying screen config: index={}, rate={}Hz", index, rate),
                         "failed to pause pipeline for screen config change: {}",
                         "failed to resume pipeline after resolution change: {}",
                         "pipeline resumed after screen config change"};
}

RateChangeTexts set_framerate_texts(std::uint32_t rate) {
  return RateChangeTexts{fmt::format("applying framerate change: {}Hz", rate),
                         "failed to pause pipeline for framerate change: {}",
                         "failed to resume pipeline after framerate change: {}",
                         "pipeline resumed after framerate change"};
}

// Logs the text and returns the same text as the error, so the log and the requester agree.
// `format` is known only at run time and must hold a single placeholder.
ConfigureAck failed(std::string_view format, const std::string& reason) {
  std::string text = fmt::format(fmt::runtime(format), reason);
  desktop_capture_log()->error("{}", text);
  return common::fail(CaptureErrorKind::kFailed, std::move(text));
}

// Stops the pipeline, writes the rate into both capsfilters and starts it again.
ConfigureAck apply_frame_rate(GstElement* pipeline, std::uint32_t rate, const RateChangeTexts& texts) {
  desktop_capture_log()->info("{}", texts.applying);
  // If the pipeline cannot be stopped the caps are not touched, and the requester gets the error.
  if (auto stopped = change_state(pipeline, GST_STATE_NULL); !stopped)
    return failed(texts.pause_failed, stopped.error());
  (void)wait_state(pipeline, kPipelineStateWait);
  auto written = set_capture_framerate(pipeline, rate);
  // No return here: the pipeline is stopped at this point, and leaving now would keep video off
  // because of a failed caps write. The error is handed back after the restart.
  if (!written) (void)failed("failed to update capsfilter framerate: {}", written.error());
  // A failed restart outweighs a failed caps write, so its error is the one returned when both
  // happen.
  if (auto playing = change_state(pipeline, GST_STATE_PLAYING); !playing) {
    return failed(texts.resume_failed, playing.error());
  }
  (void)wait_state(pipeline, kPipelineStateWait);
  desktop_capture_log()->info("{}", texts.resumed);
  // The pipeline plays again but the new rate was not fully written, so the requester must not be
  // told that it was applied.
  if (!written)
    return common::fail(CaptureErrorKind::kFailed,
                        fmt::format("failed to update capsfilter framerate: {}", written.error()));
  return ConfigureApplied{.frame_rate = rate};
}

// The frame rate of the raw caps, else the running encoder's default, else the catalogue's first.
std::uint32_t monitor_change_rate(const GstStructure* old_raw) {
  if (auto rate = reduced_rate(old_raw, "framerate")) return *rate;
  // A rate of 0 means that no active encoder has one to give, and the catalogue is asked instead;
  // with an empty catalogue the result is 30.
  if (const std::uint32_t active = active_encoder().frame_rate(); active != 0) return active;
  const auto catalogue = encoder_candidates();
  return catalogue.empty() ? 30 : default_frame_rate(catalogue.front());
}

// The source and the raw caps are changed between one stop and one resume, so no frame is captured
// with the new area under the old size. `index` serves only the log.
std::expected<void, std::string> point_at_monitor(GstElement* pipeline, platform::ScreenSource& screen,
                                                  std::uint32_t index,
                                                  const desktop::CaptureGeometry& geometry) {
  desktop_capture_log()->info("pausing pipeline for monitor change");
  if (auto paused = stop_for_reconfiguration(pipeline); !paused) return std::unexpected(paused.error());

  const ElementPtr source = find_element(pipeline, kSourceName);
  if (!source) return std::unexpected(std::string("could not find video_source element"));
  if (auto aimed = screen.point_at(source.get(), capture_rect(geometry)); !aimed)
    return std::unexpected(aimed.error().text());

  // Unlike the source, a missing capsfilter or one without caps is no failure; the size is then
  // simply not rewritten.
  if (const ElementPtr filter = find_element(pipeline, kRawCapsfilterName)) {
    GstCaps* old_caps = nullptr;
    g_object_get(filter.get(), "caps", &old_caps, nullptr);
    // g_object_get hands out a new reference, which this owner releases. `structure` and `format`
    // below point into these caps, so they must live until the fresh caps are made.
    const CapsPtr old(old_caps);
    if (old && gst_caps_get_size(old.get()) > 0) {
      const GstStructure* structure = gst_caps_get_structure(old.get(), 0);
      const char* format = gst_structure_get_string(structure, "format");
      // Only the geometry changes; the pixel format and, where readable, the frame rate are
      // carried over from the old caps.
      const CapsPtr fresh =
          make_build_raw_caps(format ? format : "I420", monitor_change_rate(structure), geometry);
      g_object_set(filter.get(), "caps", fresh.get(), nullptr);
      desktop_capture_log()->info("updated capsfilter for monitor {}: {}x{} (scale={:.2})", index,
                                  geometry.capture_width, geometry.capture_height, geometry.scale);
    }
  }

  if (auto resumed = resume_after_reconfiguration(pipeline); !resumed)
    return std::unexpected(resumed.error());
  desktop_capture_log()->info("successfully changed monitor");
  return {};
}

// The viewer gate: encoding runs only while someone receives video. A viewer arriving gets a
// keyframe first, so that its decoder can start at once.
void run_viewer_gate(GstElement* pipeline, std::uint64_t old_count, std::uint64_t new_count) {
  // Only the edges to and from zero matter: 0 to 2 opens the gate and 1 to 0 closes it, while 1 to
  // 3 or 3 to 1 does nothing.
  const bool pause = old_count > 0 && new_count == 0;
  const bool resume = old_count == 0 && new_count > 0;
  if (!pause && !resume) return;
  const ElementPtr gate = find_element(pipeline, kGateName);
  if (!gate) {
    desktop_capture_log()->warn("could not find {} element; encoding is not gated", kGateName);
    return;
  }
  if (pause) {
    // Only a property changes and the pipeline's state is left alone, so opening the gate again
    // needs no restart.
    g_object_set(gate.get(), "drop", TRUE, nullptr);
    desktop_capture_log()->info("no desktop video viewer: encoding paused");
    return;
  }
  force_keyframe(pipeline);
  g_object_set(gate.get(), "drop", FALSE, nullptr);
  desktop_capture_log()->info("desktop video viewer connected: encoding resumed");
}

// One coroutine owns all of this state. GStreamer work that may block goes to `setup_.blocking`,
// and each job is awaited before its handler continues, so the raw element pointers and references
// that jobs capture stay valid. A handler that starts a job without awaiting it would break that.
class DesktopCapture {
 public:
  explicit DesktopCapture(DesktopCaptureSetup setup)
      : setup_(std::move(setup)), faults_(runtime::make_channel<PipelineFault>(kFaultCapacity)) {}

  boost::asio::awaitable<std::expected<void, CaptureError>> run() {
    auto catalogue = encoder_candidates();
    if (catalogue.empty()) {
      desktop_capture_log()->error("No video encoder available! Install GStreamer plugins.");
      co_return common::fail(CaptureErrorKind::kNoEncoderAvailable);
    }
    viewers_.emplace(setup_.viewer_count->subscribe());
    // Read before the first build, which takes the gate's starting position from it: with no
    // viewer yet, the pipeline starts with the gate closed.
    viewer_count_ = viewers_->borrow_and_update();
    // The task only listens; the writers own the count.
    setup_.viewer_count.reset();

    for (const EncoderConf& entry : catalogue) {
      // Candidates are tried in catalogue order and the first that starts is kept.
      auto started = co_await build(entry, default_frame_rate(entry));
      if (started) break;
      desktop_capture_log()->warn("pipeline start failed with {}: {}", encoder_name(entry), started.error());
    }
    // A failed build leaves `pipeline_` empty, so it is set here only if some candidate started.
    if (!pipeline_) {
      desktop_capture_log()->error("all encoders failed to start video pipeline");
      co_return common::fail(CaptureErrorKind::kNoEncoderStarted);
    }
    desktop_capture_log()->info("{} encoder enabled at {}fps", encoder_name(conf_),
                                default_frame_rate(conf_));
    // With nothing remembered, apply_bitrate does nothing, and the first Bitrate command counts
    // its peak as changed.
    bitrate_.reset();

    co_await command_loop();

    // The last pipeline is destroyed in a blocking job because stopping it can take time. After a
    // lost display `pipeline_` is already empty and the job does nothing.
    auto last = std::move(pipeline_);
    auto release = [last = std::move(last)]() mutable { last.reset(); };
    co_await setup_.blocking->run(std::move(release));
    desktop_capture_log()->info("premature exit from desktop capture loop");
    // Once a pipeline has started, each way out of the loop counts as success; the errors above
    // are for startup only.
    co_return std::expected<void, CaptureError>{};
  }

 private:
  boost::asio::awaitable<std::expected<void, std::string>> build(const EncoderConf& conf,
                                                                 std::uint32_t rate) {
    VideoPipelineSpec spec;
    spec.conf = conf;
    spec.frame_rate = rate;
    spec.geometry = setup_.geometry.borrow();
    spec.gate_closed = viewer_count_ == 0;
    spec.latch = setup_.latch;
    spec.queue_pad_hook = setup_.queue_pad_hook;
    // These are plain pointers into this object, which therefore has to outlive the pipeline and
    // keep its address.
    spec.screen = setup_.screen.get();
    spec.frames = &setup_.frames;
    spec.faults = &faults_.first;
    // Raised for each attempt, failed ones included, so a fault still queued from an earlier
    // pipeline can be told from one of the pipeline now running.
    spec.generation = ++generation_;
    // From here until a successful start there is no pipeline, and commands that need one are
    // refused or ignored.
    auto previous = std::move(pipeline_);
    // The old pipeline is destroyed before the new one starts, so the two never run side by side.
    // `spec` may be captured by reference because this coroutine waits for the job.
    auto job = [previous = std::move(previous), &spec]() mutable {
      previous.reset();
      return start_video_pipeline(spec);
    };
    auto started = co_await setup_.blocking->run(std::move(job));
    // `conf_` and `rate_` keep their values on failure, so the next rebuild tries the same encoder
    // and rate again.
    if (!started) co_return std::unexpected(started.error());
    pipeline_ = std::move(*started);
    conf_ = conf;
    rate_ = rate;
    built_at_ = setup_.clock->now();
    co_return std::expected<void, std::string>{};
  }

  // The set of branches is built anew each turn because two of them come and go: viewer changes
  // end with their writers, and the deadline exists only while a rebuild is pending.
  boost::asio::awaitable<void> command_loop() {
    bool done = false;
    while (!done) {
      runtime::Select select;
      select.on(runtime::branch::cancelled(setup_.token), [&] { done = true; });
      if (viewers_) {
        select.on(runtime::branch::changed(*viewers_), [&](bool changed) -> boost::asio::awaitable<void> {
          // The writers are gone. The receiver is dropped so that a closed channel does not wake
          // the loop again and again; the gate stays as it was.
          if (!changed) {
            viewers_.reset();
            co_return;
          }
          co_await gate(viewers_->borrow_and_update());
        });
      }
      select.on(runtime::branch::recv(setup_.commands),
                [&](std::optional<DesktopCaptureMsg> command) -> boost::asio::awaitable<void> {
                  // A closed command channel ends the task just as cancellation does.
                  if (!command) {
                    done = true;
                    co_return;
                  }
                  co_await handle(std::move(*command));
                });
      select.on(runtime::branch::recv(faults_.second),
                [&](std::optional<PipelineFault> fault) -> boost::asio::awaitable<void> {
                  // A fault of an earlier pipeline is ignored: one of generation 3, read after a
                  // rebuild made 4, must not tear down the new pipeline.
                  if (!fault || fault->generation != generation_) co_return;
                  if (fault->display_gone) {
                    co_await let_go_of_lost_display(*fault);
                  } else {
                    schedule_rebuild(*fault);
                  }
                });
      if (rebuild_at_) {
        select.on(runtime::branch::deadline(*setup_.clock, *rebuild_at_),
                  [&]() -> boost::asio::awaitable<void> { co_await rebuild(); });
      }
      co_await select.run();
    }
  }

  boost::asio::awaitable<void> gate(std::uint64_t count) {
    // Stored even when no pipeline exists, so that the next build starts with the gate in the
    // right position.
    const std::uint64_t old_count = std::exchange(viewer_count_, count);
    if (!pipeline_) co_return;
    GstElement* pipeline = pipeline_->get();
    auto job = [pipeline, old_count, count] { run_viewer_gate(pipeline, old_count, count); };
    co_await setup_.blocking->run(job);
  }

  boost::asio::awaitable<void> handle(DesktopCaptureMsg command) {
    if (auto* configure = std::get_if<desktop_capture_msg::Configure>(&command)) {
      co_await handle_configure(std::move(*configure));
    } else if (const auto* bitrate = std::get_if<desktop_capture_msg::Bitrate>(&command)) {
      // The peak is rewritten only when it differs: after target 4000 and peak 6000, a command
      // with 3000 and 6000 changes the target alone.
      const bool update_peak = !bitrate_ || bitrate_->peak_kbps != bitrate->peak_kbps;
      // Remembered before it is applied, so a rate that arrives while no pipeline runs takes
      // effect after the next rebuild.
      bitrate_ = *bitrate;
      co_await apply_bitrate(update_peak);
    } else if (std::holds_alternative<desktop_capture_msg::Keyframe>(command)) {
      // A keyframe request without a pipeline is dropped, not kept for later.
      if (!pipeline_) co_return;
      GstElement* pipeline = pipeline_->get();
      auto job = [pipeline] { force_keyframe(pipeline); };
      co_await setup_.blocking->run(job);
    } else if (const auto* codec = std::get_if<desktop_capture_msg::SetCodec>(&command)) {
      co_await handle_set_codec(codec->codec);
    }
  }

  boost::asio::awaitable<void> apply_bitrate(bool update_peak) {
    // Callers need not check first: without a pipeline or a remembered rate this does nothing.
    if (!pipeline_ || !bitrate_) co_return;
    GstElement* pipeline = pipeline_->get();
    const desktop_capture_msg::Bitrate rate = *bitrate_;
    auto job = [pipeline, rate, update_peak] {
      set_encoder_bitrate(pipeline, rate.target_kbps, rate.peak_kbps, update_peak);
    };
    co_await setup_.blocking->run(job);
  }

  // Each case leaves its result in `ack`, which is sent once at the end, so a new case must break
  // and not return if its requester is to get an answer.
  boost::asio::awaitable<void> handle_configure(desktop_capture_msg::Configure configure) {
    using Config = session::v1::ConfigureScreen;
    const Config& request = *configure.request;
    ConfigureAck ack = common::fail(CaptureErrorKind::kNoPipeline);
    switch (request.config_case()) {
      case Config::CONFIG_NOT_SET:
        // The requester learns from the closed channel that nothing was asked.
        co_return;
      case Config::kScreenConf: {
        auto rate = screen_conf_rate(request.screen_conf().rate());
        if (!rate) {
          desktop_capture_log()->error("{}", rate.error());
          ack = common::fail(CaptureErrorKind::kFailed, rate.error());
          break;
        }
        ack = co_await change_rate(*rate, screen_conf_texts(request.screen_conf().index(), *rate));
        break;
      }
      case Config::kSetFramerate: {
        auto rate = set_framerate_rate(request.set_framerate());
        if (!rate) {
          desktop_capture_log()->error("{}", rate.error());
          ack = common::fail(CaptureErrorKind::kFailed, rate.error());
          break;
        }
        ack = co_await change_rate(*rate, set_framerate_texts(*rate));
        break;
      }
      case Config::kChangeMonitor:
        ack = co_await change_monitor(request.change_monitor());
        break;
      case Config::kEncoderConf:
        // The claim is taken right before the swap. If that fails the running encoder is left
        // alone; a request without a claim goes straight on.
        if (configure.claim && !configure.claim->try_apply()) {
          desktop_capture_log()->info("skipping an encoder change its requester gave up on");
          ack = common::fail(CaptureErrorKind::kFailed, "the requester gave up on the encoder change");
          break;
        }
        ack = co_await change_encoder(request.encoder_conf());
        break;
    }
    (void)configure.ack.send(std::move(ack));
  }

  boost::asio::awaitable<ConfigureAck> change_rate(std::uint32_t rate, RateChangeTexts texts) {
    if (!pipeline_) co_return common::fail(CaptureErrorKind::kNoPipeline);
    GstElement* pipeline = pipeline_->get();
    auto job = [pipeline, rate, &texts] { return apply_frame_rate(pipeline, rate, texts); };
    ConfigureAck ack = co_await setup_.blocking->run(job);
    // Kept only after success, so a rebuild uses the last rate that was really applied.
    if (ack) rate_ = rate;
    co_return ack;
  }

  boost::asio::awaitable<ConfigureAck> change_monitor(std::uint32_t index) {
    if (!pipeline_) co_return common::fail(CaptureErrorKind::kNoPipeline);
    GstElement* pipeline = pipeline_->get();
    // The new area comes from the geometry channel and not from `index`, so the geometry must
    // already describe the new monitor when this command is handled.
    const desktop::CaptureGeometry geometry = setup_.geometry.borrow();
    platform::ScreenSource* screen = setup_.screen.get();
    auto job = [pipeline, screen, index, geometry] {
      return point_at_monitor(pipeline, *screen, index, geometry);
    };
    auto changed = co_await setup_.blocking->run(job);
    if (!changed) {
      desktop_capture_log()->error("failed to change monitor: {}", changed.error());
      co_return common::fail(CaptureErrorKind::kFailed, std::move(changed.error()));
    }
    // No frame rate is reported, since a monitor change does not set one.
    co_return ConfigureApplied{};
  }

  // Swaps to `conf` and re-applies the remembered bit rate, whatever the swap gave.
  boost::asio::awaitable<std::expected<std::uint32_t, CaptureError>> swap_to(const EncoderConf& conf) {
    if (!pipeline_) co_return common::fail(CaptureErrorKind::kNoPipeline);
    GstElement* pipeline = pipeline_->get();
    auto job = [pipeline, &conf] { return swap_encoder(conf, pipeline, encoder_candidates()); };
    auto swapped = co_await setup_.blocking->run(job);
    if (swapped) {
      // Recorded only after a successful swap; after a failed one, a rebuild goes back to the
      // encoder that ran before.
      conf_ = conf;
      rate_ = *swapped;
    }
    // The peak is written too, because a fresh encoder element knows nothing of the one set on its
    // predecessor.
    co_await apply_bitrate(true);
    if (!swapped) co_return common::fail(CaptureErrorKind::kFailed, std::move(swapped.error()));
    co_return *swapped;
  }

  // `conf` points into the request that handle_configure holds until this returns.
  boost::asio::awaitable<ConfigureAck> change_encoder(const EncoderConf& conf) {
    auto swapped = co_await swap_to(conf);
    if (!swapped) {
      desktop_capture_log()->error("failed to update encoder settings: {}", swapped.error().text());
      co_return std::unexpected(std::move(swapped.error()));
    }
    desktop_capture_log()->info("successfully updated encoder settings");
    co_return ConfigureApplied{.frame_rate = *swapped};
  }

  boost::asio::awaitable<void> handle_set_codec(Codec codec) {
    desktop_capture_log()->info("received SetCodec({}) — selecting best encoder", codec_name(codec));
    auto lookup = [] { return encoder_candidates(); };
    const auto catalogue = co_await setup_.blocking->run(lookup);
    // The first entry of the codec in catalogue order is taken. If there is none, the current
    // encoder keeps running and only the log tells, as this command has no reply.
    const auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                                    [codec](const EncoderConf& c) { return c.codec() == codec; });
    if (entry == catalogue.end()) {
      desktop_capture_log()->warn("no available encoder for {} codec", codec_name(codec));
      co_return;
    }
    auto swapped = co_await swap_to(*entry);
    if (!swapped) {
      desktop_capture_log()->error("failed to switch codec: {}", swapped.error().text());
    } else {
      desktop_capture_log()->info("successfully switched to {} codec", codec_name(codec));
    }
  }

  // No build can capture a display that is gone, and the pipeline's streaming thread has stopped
  // on it: the pipeline goes, and its owner, told, stops this task.
  boost::asio::awaitable<void> let_go_of_lost_display(const PipelineFault& fault) {
    // Further reports of the same loss do nothing. The flag is never cleared, which also keeps
    // schedule_rebuild from starting anything.
    if (std::exchange(display_gone_, true)) co_return;
    rebuild_at_.reset();
    desktop_capture_log()->warn("the display is gone ({}); the video pipeline stops and is not rebuilt",
                                fault.text);
    // The pipeline is released before the owner is told, so nothing of it still uses the display
    // then. The loop goes on until the token is cancelled, answering pipeline requests with
    // kNoPipeline.
    auto last = std::move(pipeline_);
    auto release = [last = std::move(last)]() mutable { last.reset(); };
    co_await setup_.blocking->run(std::move(release));
    setup_.display_lost.cancel();
  }

  void schedule_rebuild(const PipelineFault& fault) {
    // One failure can raise several faults. While a rebuild is pending the others neither move its
    // deadline nor double the delay again.
    if (rebuild_at_ || display_gone_) return;
    const Clock::time_point now = setup_.clock->now();
    // A failure 70 seconds after the build waits 500 ms again; one after 10 seconds waits the
    // delay grown so far.
    if (now - built_at_ >= kStableRun) delay_ = kFirstPipelineRebuildDelay;
    rebuild_at_ = now + delay_;
    desktop_capture_log()->warn("rebuilding the video pipeline with {} in {} ms after: {}",
                                encoder_name(conf_), delay_.count(), fault.text);
    // Doubled after use, so this wait and its log line show the old value and the next failure
    // gets the longer one.
    delay_ = std::min(delay_ * 2, kLastRebuildDelay);
  }

  // A new pipeline with the encoder, settings, frame rate and bit rate that ran before.
  boost::asio::awaitable<void> rebuild() {
    // Cleared first, or the deadline that has just passed would fire again on the next turn.
    rebuild_at_.reset();
    // A copy, because build takes its settings by reference and assigns `conf_` itself.
    const EncoderConf conf = conf_;
    auto rebuilt = co_await build(conf, rate_);
    if (!rebuilt) {
      const Clock::time_point now = setup_.clock->now();
      // Scheduled here directly, since the failed attempt left no running pipeline to report a
      // fault. The stable-run reset is not applied, so the delay keeps growing.
      rebuild_at_ = now + delay_;
      desktop_capture_log()->error("video pipeline rebuild with {} failed: {}; trying again in {} ms",
                                   encoder_name(conf), rebuilt.error(), delay_.count());
      delay_ = std::min(delay_ * 2, kLastRebuildDelay);
      co_return;
    }
    desktop_capture_log()->info("video pipeline rebuilt with {} at {}fps", encoder_name(conf), rate_);
    // The build spec carries no remembered bit rate, so it is written once the new pipeline
    // exists.
    co_await apply_bitrate(true);
  }

  DesktopCaptureSetup setup_;
  // Created once and shared by successive pipelines: builds pass on the sender, and the loop reads
  // the receiver.
  std::pair<runtime::Sender<PipelineFault>, runtime::Receiver<PipelineFault>> faults_;
  std::optional<runtime::WatchReceiver<std::uint64_t>> viewers_;
  std::uint64_t viewer_count_ = 0;
  // Empty before the first start, after a failed build and once the display is lost.
  std::unique_ptr<VideoPipeline> pipeline_;
  std::uint64_t generation_ = 0;
  // What runs: the encoder settings and the frame rate applied.
  EncoderConf conf_;
  std::uint32_t rate_ = 0;
  std::optional<desktop_capture_msg::Bitrate> bitrate_;
  Clock::time_point built_at_{};
  // Set exactly while a rebuild is waiting for its time.
  std::optional<Clock::time_point> rebuild_at_;
  std::chrono::milliseconds delay_ = kFirstPipelineRebuildDelay;
  bool display_gone_ = false;
};

}  // namespace

// kFailed has no fixed sentence, since each such error brings its own text; the view is then
// empty.
std::string_view kind_text(CaptureErrorKind kind) {
  switch (kind) {
    case CaptureErrorKind::kNoPipeline:
      return "no video pipeline is running";
    case CaptureErrorKind::kNoEncoderAvailable:
      return "No video encoder available! Install GStreamer plugins.";
    case CaptureErrorKind::kNoEncoderStarted:
      return "No video encoder could start the pipeline";
    case CaptureErrorKind::kFailed:
      return {};
  }
  return {};
}

// The setup is moved in before run() takes pointers to its members, and the heap object keeps its
// address until run() has finished.
boost::asio::awaitable<std::expected<void, CaptureError>> run_desktop_capture(DesktopCaptureSetup setup) {
  auto capture = std::make_unique<DesktopCapture>(std::move(setup));
  co_return co_await capture->run();
}

}  // namespace velkor::server
