#include "server/audio_capture/audio_capture.h"

#include "audio_capture/audio_pipeline.h"
#include "common/log.h"
#include "runtime/select.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace velkor::server {

namespace {

constexpr std::string_view kAudioTarget = "velkor_server::audio_capture";
constexpr std::string_view kDisabledPrefix = "audio capture disabled: ";
// Room for a few faults of one failure (an ERROR and an end of stream) before the task reads them.
constexpr std::size_t kBusFaultCapacity = 4;
// The pause before rebuilding a failed pipeline: short for a first failure, doubling while the
// rebuilt one fails again without a packet, so a sound server that stays away costs little.
constexpr std::chrono::milliseconds kFirstAudioRebuildDelay{500};
constexpr std::chrono::milliseconds kLongestRebuildDelay{30'000};
// How often a playing pipeline's task looks whether anyone still receives its packets: a pipeline
// nobody listens to is paused, so that neither it nor the sound server records for nobody. A paused
// one waits for the first receiver's subscription and plays again at once.
constexpr std::chrono::milliseconds kReceiverCheck{250};

struct MainLoopRef {
  explicit MainLoopRef(_GMainLoop* loop) : loop(loop ? g_main_loop_ref(loop) : nullptr) {}
  ~MainLoopRef() {
    if (loop) g_main_loop_unref(loop);
  }
  MainLoopRef(const MainLoopRef&) = delete;
  MainLoopRef& operator=(const MainLoopRef&) = delete;
  GMainLoop* loop;
};

std::chrono::milliseconds next_rebuild_delay(std::chrono::milliseconds delay) {
  return std::min(delay * 2, kLongestRebuildDelay);
}

// The bus's account of a failed start (the source's own reason), or a plain one.
std::string start_failure_text(runtime::Receiver<AudioBusFault>& faults, std::uint64_t generation) {
  std::string text = "the pipeline refused to change state";
  while (auto fault = faults.try_recv()) {
    if (fault->generation == generation) text = fault->text;
  }
  return text;
}

struct AudioRun {
  runtime::BroadcastSender<AudioFrame>& frames;
  AudioCaptureServices& services;
  runtime::Sender<AudioBusFault>& fault_tx;
  runtime::Receiver<AudioBusFault>& faults;
  std::uint64_t generation = 0;
};

// Builds and starts the next pipeline (steps 1 to 12); the failure text without the prefix.
boost::asio::awaitable<std::expected<AudioPipeline, std::string>> start_pipeline(AudioRun& run) {
  const std::uint64_t generation = ++run.generation;
  auto built = build_audio_pipeline(*run.services.loopback, generation, run.fault_tx);
  if (!built) co_return std::unexpected(std::move(built.error()));
  GstElement* pipeline = built->pipeline();
  auto play = [pipeline] { return gst_element_set_state(pipeline, GST_STATE_PLAYING); };
  // Only an outright failure counts; a live source answers "no preroll", a slow one "async".
  const GstStateChangeReturn played = co_await run.services.blocking.run(play);
  if (played == GST_STATE_CHANGE_FAILURE) {
    auto stop = [pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); };
    co_await run.services.blocking.run(stop);
    co_return std::unexpected("unable to set audio pipeline to Playing: " +
                              start_failure_text(run.faults, generation));
  }
  if (!built->install_sample_callback(run.frames)) {
    auto stop = [pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); };
    co_await run.services.blocking.run(stop);
    co_return std::unexpected(std::string("unable to dynamic_cast the audio sink"));
  }
  co_return std::move(*built);
}

boost::asio::awaitable<void> stop_pipeline(AudioRun& run, std::optional<AudioPipeline>& current) {
  if (!current) co_return;
  GstElement* pipeline = current->pipeline();
  auto stop = [pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); };
  co_await run.services.blocking.run(stop);
  current.reset();
}

// Pauses the playing pipeline when nobody receives its packets and plays the paused one for a
// receiver; `paused` says which it is.
boost::asio::awaitable<void> follow_receivers(AudioRun& run, std::optional<AudioPipeline>& current,
                                              bool& paused) {
  if (!current) co_return;
  const bool wanted = run.frames.receiver_count() > 0;
  if (wanted != paused) co_return;
  GstElement* pipeline = current->pipeline();
  const GstState target = wanted ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  auto change = [pipeline, target] { return gst_element_set_state(pipeline, target); };
  // A failure to play again is the bus's to report, which rebuilds the pipeline.
  if (co_await run.services.blocking.run(change) == GST_STATE_CHANGE_FAILURE) co_return;
  paused = !wanted;
  common::logger(kAudioTarget)
      ->info(wanted ? "audio receiver connected: capture resumed" : "no audio receiver: capture paused");
}

// Waits `delay` unless the token fires first; true when it fired.
boost::asio::awaitable<bool> pause_or_cancelled(runtime::Clock& clock, std::chrono::milliseconds delay,
                                                const runtime::CancellationToken& token) {
  bool cancelled = false;
  auto on_cancel = [&cancelled] { cancelled = true; };
  auto on_time = [] {};
  runtime::Select select;
  select.on(runtime::branch::cancelled(token), on_cancel)
      .on(runtime::branch::deadline(clock, clock.deadline_after(delay)), on_time);
  co_await select.run();
  co_return cancelled;
}

std::pair<runtime::Sender<AudioBusFault>, runtime::Receiver<AudioBusFault>> make_fault_channel() {
  return runtime::make_channel<AudioBusFault>(kBusFaultCapacity);
}

}  // namespace

boost::asio::awaitable<void> start_audio_capture(runtime::BroadcastSender<AudioFrame> frames,
                                                 runtime::Sender<AudioCaptureMsg> commands_tx,
                                                 runtime::Receiver<AudioCaptureMsg> commands,
                                                 _GMainLoop* main_loop, runtime::CancellationToken token,
                                                 AudioCaptureServices services) {
  const MainLoopRef main_loop_ref(main_loop);
  auto log = common::logger(kAudioTarget);
  auto fault_channel = make_fault_channel();
  AudioRun run{frames, services, fault_channel.first, fault_channel.second};

  std::optional<AudioPipeline> current;
  {
    auto first = co_await start_pipeline(run);
    if (!first) {
      log->error("{}{}", kDisabledPrefix, first.error());
      co_return;
    }
    current.emplace(std::move(*first));
  }

  std::chrono::milliseconds delay = kFirstAudioRebuildDelay;
  bool cancelled = false;
  bool paused = false;
  while (!cancelled) {
    std::optional<AudioBusFault> fault;
    bool check = false;
    auto on_cancel = [&cancelled] { cancelled = true; };
    auto on_fault = [&fault](std::optional<AudioBusFault> got) { fault = std::move(got); };
    // No command exists and this task holds a sender, so this branch never fires.
    auto on_command = [](std::optional<AudioCaptureMsg>) {};
    auto on_check = [&check] { check = true; };
    runtime::Select select;
    select.on(runtime::branch::cancelled(token), on_cancel)
        .on(runtime::branch::recv(run.faults), on_fault)
        .on(runtime::branch::recv(commands), on_command);
    if (paused) {
      select.on(runtime::branch::subscribed(run.frames), on_check);
    } else {
      select.on(runtime::branch::deadline(services.clock, services.clock.deadline_after(kReceiverCheck)),
                on_check);
    }
    co_await select.run();
    if (check) co_await follow_receivers(run, current, paused);
    if (cancelled || !fault || fault->generation != run.generation) continue;

    // A pipeline that put out packets failed for a new reason: start over with a short pause.
    if (current && current->produced()) delay = kFirstAudioRebuildDelay;
    log->error("audio pipeline stopped: {}; rebuilding it in {}ms", fault->text, delay.count());
    co_await stop_pipeline(run, current);
    while (!current) {
      if (co_await pause_or_cancelled(services.clock, delay, token)) {
        cancelled = true;
        break;
      }
      auto rebuilt = co_await start_pipeline(run);
      delay = next_rebuild_delay(delay);
      if (rebuilt) {
        current.emplace(std::move(*rebuilt));
        paused = false;
        log->info("audio pipeline rebuilt");
      } else {
        log->warn("audio pipeline rebuild failed: {}; retrying in {}ms", rebuilt.error(), delay.count());
      }
    }
  }
  co_await stop_pipeline(run, current);
  log->info("premature exit from audio capture loop");
  (void)commands_tx;
}

}  // namespace velkor::server
