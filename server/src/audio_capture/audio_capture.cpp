#include "server/audio_capture/audio_capture.h"

#include "audio_capture/audio_pipeline.h"
#include "common/log.h"
#include "runtime/select.h"
#include "runtime/watch.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
// one waits for the first receiver's subscription and plays again at once. The playback watch's
// reports (something starts or stops playing into the default output) are followed at once.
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
  // What the playback watch reports; none without a watch or once it has gone.
  std::optional<runtime::WatchReceiver<platform::OutputActivity>> activity;
};

// Whether the pipeline is paused, and whether for want of a receiver (the pause logged at info).
struct CaptureState {
  bool paused = false;
  bool paused_for_receivers = false;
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

// What plays into the default output as the watch last said; kUnknown without a watch.
platform::OutputActivity latest_activity(const AudioRun& run) {
  return run.activity ? run.activity->borrow() : platform::OutputActivity::kUnknown;
}

// Plays the pipeline while someone receives its packets and something may play into the output it
// records (the watch does not say silent), and pauses it otherwise. Only a pause for want of a receiver
// and its end are worth an info line; silence comes and goes with every song a person plays.
boost::asio::awaitable<void> follow_demand(AudioRun& run, std::optional<AudioPipeline>& current,
                                           CaptureState& state) {
  if (!current) co_return;
  const bool receivers = run.frames.receiver_count() > 0;
  const bool wanted = receivers && latest_activity(run) != platform::OutputActivity::kSilent;
  if (wanted != state.paused) co_return;
  GstElement* pipeline = current->pipeline();
  const GstState target = wanted ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  auto change = [pipeline, target] { return gst_element_set_state(pipeline, target); };
  // A failure to play again is the bus's to report, which rebuilds the pipeline.
  if (co_await run.services.blocking.run(change) == GST_STATE_CHANGE_FAILURE) co_return;
  state.paused = !wanted;
  auto log = common::logger(kAudioTarget);
  if (wanted && state.paused_for_receivers) {
    log->info("audio receiver connected: capture resumed");
  } else if (wanted) {
    log->debug("something plays into the default output: capture resumed");
  } else if (!receivers) {
    log->info("no audio receiver: capture paused");
  } else {
    log->debug("nothing plays into the default output: capture paused");
  }
  state.paused_for_receivers = !wanted && !receivers;
}

// Starts the watch of what plays into the default output, whose reports reach the task through
// `run.activity`; without one the task records whenever someone receives.
std::unique_ptr<platform::PlaybackWatch> start_playback_watch(AudioRun& run) {
  auto [activity_tx, activity_rx] = runtime::make_watch(platform::OutputActivity::kUnknown);
  auto sender = std::make_shared<runtime::WatchSender<platform::OutputActivity>>(std::move(activity_tx));
  auto watch = run.services.loopback->watch_playback([sender](platform::OutputActivity activity) {
    sender->send_if_modified(
        [activity](platform::OutputActivity& value) { return std::exchange(value, activity) != activity; });
  });
  if (watch) {
    run.activity.emplace(std::move(activity_rx));
  } else {
    common::logger(kAudioTarget)->debug("no playback watch: capture follows the receivers alone");
  }
  return watch;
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

  const auto playback_watch = start_playback_watch(run);
  std::chrono::milliseconds delay = kFirstAudioRebuildDelay;
  bool cancelled = false;
  CaptureState state;
  while (!cancelled) {
    std::optional<AudioBusFault> fault;
    bool check = false;
    auto on_cancel = [&cancelled] { cancelled = true; };
    auto on_fault = [&fault](std::optional<AudioBusFault> got) { fault = std::move(got); };
    // No command exists and this task holds a sender, so this branch never fires.
    auto on_command = [](std::optional<AudioCaptureMsg>) {};
    auto on_check = [&check] { check = true; };
    bool watch_gone = false;
    auto on_activity = [&check, &watch_gone](bool changed) {
      watch_gone = !changed;
      check = true;
    };
    {
      runtime::Select select;
      select.on(runtime::branch::cancelled(token), on_cancel)
          .on(runtime::branch::recv(run.faults), on_fault)
          .on(runtime::branch::recv(commands), on_command);
      if (run.activity) select.on(runtime::branch::changed(*run.activity), on_activity);
      if (!state.paused) {
        select.on(runtime::branch::deadline(services.clock, services.clock.deadline_after(kReceiverCheck)),
                  on_check);
      } else if (run.frames.receiver_count() == 0 ||
                 latest_activity(run) != platform::OutputActivity::kSilent) {
        // Ready at once when a receiver came as the pipeline paused.
        select.on(runtime::branch::subscribed(run.frames), on_check);
      }
      // Otherwise paused for silence with a receiver there, which only the watch ends.
      co_await select.run();
    }
    // The watch gone (its branches hold the receiver until here): the task records whenever someone
    // receives, as without one.
    if (watch_gone) run.activity.reset();
    if (check) co_await follow_demand(run, current, state);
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
        state = CaptureState{};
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
