/*
 * Finds out whether there is a display to capture and runs the capture of this machine as five
 * tasks: input, video, audio, cursor and clipboard. A start probes the display, initialises
 * GStreamer, starts the main loop and spawns the tasks, whose channel ends are gathered in one
 * HostCapture for the code that serves viewers. Each task runs under a child of a single token, so
 * a stop fires that token, joins the tasks and only then quits the main loop. HostAccess reaches
 * all this through the functions that real_host_capture_ops binds to a copy of the services.
 */
#include "host_access/host_capture.h"

#include <gst/gst.h>

#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "desktop/monitors.h"
#include "host_access/capture_main_loop.h"
#include "platform/loopback_audio.h"
#include "platform/screen_source.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "server/clipboard_capture/clipboard_capture.h"
#include "server/still_capture/still_latch.h"

namespace velkor::desktop_core {

namespace {

// The same text as kHostAccessLogTarget: the missing-display warning appears among the host access
// lines, while the other lines logged here use kCaptureLogTarget.
constexpr std::string_view kServableDisplayLogTarget = "velkor_desktop_core::host_access";
// Capacities in messages, not bytes. The video, input and cursor channels take theirs from the
// server constants instead.
constexpr std::size_t kHostAudioFrameCapacity = 8;
constexpr std::size_t kHostAudioCommandCapacity = 4;
constexpr std::size_t kHostClipboardUpdateCapacity = 4;
constexpr std::size_t kHostClipboardCommandCapacity = 8;

// Runs a capture task that answers with a failure as one that answers nothing, so that every task
// handle of host capture has one type; the failure is logged here. `main_loop` is held while the
// task runs.
template <class Error>
boost::asio::awaitable<void> run_reported_capture_task(
    std::string_view task_name, boost::asio::awaitable<std::expected<void, Error>> task,
    std::shared_ptr<CaptureMainLoop> main_loop) {
  auto ended = co_await std::move(task);
  // The failure stops here: whoever joins the task sees it end normally, and no token is fired, so
  // the other capture tasks run on.
  if (!ended) {
    common::logger(kCaptureLogTarget)
        ->error("{} capture ended with an error: {}", task_name, ended.error().text());
  }
  // Held across the await above, the reference is given up only when the capture can no longer use
  // the loop. The clipboard task passes null, for which this does nothing.
  main_loop.reset();
}

server::AudioCaptureServices host_audio_services(runtime::BlockingPool& blocking, runtime::Clock& clock) {
  return server::AudioCaptureServices{blocking, clock, platform::LoopbackAudio::create()};
}

// The audio task with the PulseAudio default monitor ("@DEFAULT_MONITOR@", the loopback source),
// keeping the clock it pauses on alive while it runs.
boost::asio::awaitable<void> run_host_audio_capture(runtime::BroadcastSender<server::AudioFrame> frames,
                                                    runtime::Sender<server::AudioCaptureMsg> commands_tx,
                                                    runtime::Receiver<server::AudioCaptureMsg> commands,
                                                    std::shared_ptr<CaptureMainLoop> main_loop,
                                                    runtime::CancellationToken token,
                                                    runtime::BlockingPool* blocking,
                                                    std::shared_ptr<runtime::Clock> clock) {
  // Both pointers are dereferenced and must not be null. The clock is kept by the shared_ptr in
  // this coroutine's frame until the body ends, but the pool is a bare pointer and has to outlive
  // the task on its own.
  auto services = host_audio_services(*blocking, *clock);
  // A borrowed pointer: it is valid as long as `main_loop`, which this frame holds until the audio
  // capture has returned.
  _GMainLoop* loop = main_loop->loop();
  co_await server::start_audio_capture(std::move(frames), std::move(commands_tx), std::move(commands), loop,
                                       std::move(token), std::move(services));
}

// The input task and the sender of its commands (the clipboard task injects through it too).
struct InputTask {
  runtime::JoinHandle<void> task;
  runtime::Sender<server::InputCommand> commands;
};

// The input task ends through the child token, not through its senders. It follows the capture
// geometry by a subscription, as the video and cursor tasks do.
InputTask spawn_input_task(const HostCaptureServices& services, server::CaptureGeometryRecord& geometry,
                           runtime::CancellationToken& token) {
  auto [input_tx, input_rx] = runtime::make_channel<server::InputCommand>(server::kInputQueueCapacity);
  auto input_options = server::default_input_injection_options();
  input_options.clock = services.clock;
  // `input_tx` is passed here without a move because the return below still needs it; moved in
  // this call, it would leave the caller with a moved-from sender.
  auto input_task = runtime::spawn(
      services.executor, server::start_input_injection(std::move(input_rx), input_tx, geometry.subscribe(),
                                                       token.child_token(), std::move(input_options)));
  return InputTask{.task = std::move(input_task), .commands = std::move(input_tx)};
}

struct VideoTask {
  runtime::JoinHandle<void> task;
  runtime::BroadcastSender<server::EncodedFrame> frames;
  runtime::Sender<server::DesktopCaptureMsg> commands;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count;
};

// `display_lost` goes in as it is, not as a child token, and no other task receives it. When it
// fires, reconcile_instance sees the same signal in HostCapture::display_lost and stops all
// serving.
VideoTask spawn_video_task(const HostCaptureServices& services, server::CaptureGeometryRecord& geometry,
                           runtime::CancellationToken& token, const runtime::CancellationToken& display_lost,
                           const std::shared_ptr<CaptureMainLoop>& main_loop) {
  // Only the sender is kept; the receiver made with it is dropped at the end of this statement, so
  // the capture starts without a reader of its own.
  auto video_tx = runtime::make_broadcast<server::EncodedFrame>(server::kEncodedFrameCapacity).first;
  auto [desktop_tx, desktop_rx] =
      runtime::make_channel<server::DesktopCaptureMsg>(server::kDesktopCaptureCommandCapacity);
  // Starts at 0 viewers. The task's setup and the returned struct share this one sender, so a
  // count set through the capture handles is the one the video task has.
  auto viewer_count =
      std::make_shared<runtime::WatchSender<std::uint64_t>>(runtime::make_watch<std::uint64_t>(0).first);
  // `video_tx` and `viewer_count` are copied into the setup because the return below moves the
  // originals out. The receiving end of the commands has a single owner and is moved.
  server::DesktopCaptureSetup video_setup{
      .token = token.child_token(),
      .frames = video_tx,
      .commands = std::move(desktop_rx),
      // The video task's own state; host capture hands it to no one else.
      .latch = std::make_shared<server::StillLatch>(),
      .viewer_count = viewer_count,
      .geometry = geometry.subscribe(),
      .blocking = services.blocking,
      .screen = platform::ScreenSource::create(),
      .clock = services.clock,
      .queue_pad_hook = {},
      .display_lost = display_lost,
  };
  // The wrapper gets its own reference to the main loop, so the loop object lasts until the video
  // capture has returned.
  auto video_task =
      runtime::spawn(services.executor,
                     run_reported_capture_task(
                         "desktop video", server::run_desktop_capture(std::move(video_setup)), main_loop));
  return VideoTask{.task = std::move(video_task),
                   .frames = std::move(video_tx),
                   .commands = std::move(desktop_tx),
                   .viewer_count = std::move(viewer_count)};
}

// Has no command sender, unlike the other task structs: the audio commands stay inside the audio
// task.
struct AudioTask {
  runtime::JoinHandle<void> task;
  runtime::BroadcastSender<server::AudioFrame> frames;
};

AudioTask spawn_audio_task(const HostCaptureServices& services, runtime::CancellationToken& token,
                           const std::shared_ptr<CaptureMainLoop>& main_loop) {
  auto audio_frames = runtime::make_broadcast<server::AudioFrame>(kHostAudioFrameCapacity).first;
  // Both ends move into the task below, so nothing outside it can send an audio command.
  auto [audio_tx, audio_rx] = runtime::make_channel<server::AudioCaptureMsg>(kHostAudioCommandCapacity);
  auto audio_task =
      runtime::spawn(services.executor,
                     run_host_audio_capture(audio_frames, std::move(audio_tx), std::move(audio_rx), main_loop,
                                            token.child_token(), services.blocking, services.clock));
  return AudioTask{.task = std::move(audio_task), .frames = std::move(audio_frames)};
}

struct CursorTask {
  runtime::JoinHandle<void> task;
  runtime::BroadcastSender<server::CursorData> updates;
  runtime::Sender<server::CursorRequest> requests;
};

CursorTask spawn_cursor_task(const HostCaptureServices& services, server::CaptureGeometryRecord& geometry,
                             runtime::CancellationToken& token) {
  auto cursor_updates = runtime::make_broadcast<server::CursorData>(server::kCursorBroadcastCapacity).first;
  auto [cursor_tx, cursor_rx] = runtime::make_channel<server::CursorRequest>(server::kCursorRequestCapacity);
  // Spawned without run_reported_capture_task, as the input and audio tasks are: there is no error
  // result to log.
  auto cursor_task =
      runtime::spawn(services.executor,
                     server::run_cursor_capture(cursor_updates, cursor_tx, std::move(cursor_rx),
                                                geometry.subscribe(), token.child_token(), services.clock));
  return CursorTask{
      .task = std::move(cursor_task), .updates = std::move(cursor_updates), .requests = std::move(cursor_tx)};
}

struct ClipboardTask {
  runtime::JoinHandle<void> task;
  runtime::BroadcastSender<remote_desktop::v1::ClipboardData> updates;
  runtime::Sender<server::ClipboardCommand> commands;
};

// Takes the input sender by const reference and leaves the caller's intact, since
// spawn_host_capture later moves that one into the capture handles.
ClipboardTask spawn_clipboard_task(const HostCaptureServices& services,
                                   const runtime::Sender<server::InputCommand>& input_commands,
                                   runtime::CancellationToken& token) {
  auto clipboard_updates =
      runtime::make_broadcast<remote_desktop::v1::ClipboardData>(kHostClipboardUpdateCapacity).first;
  auto [clipboard_tx, clipboard_rx] =
      runtime::make_channel<server::ClipboardCommand>(kHostClipboardCommandCapacity);
  server::ClipboardCaptureOptions clipboard_options;
  clipboard_options.clock = services.clock;
  // The null main loop tells the wrapper that it has nothing to keep alive: clipboard capture is
  // given no GLib loop.
  auto clipboard_task = runtime::spawn(
      services.executor,
      run_reported_capture_task(
          "clipboard",
          server::run_clipboard_capture(clipboard_updates, clipboard_tx, std::move(clipboard_rx),
                                        input_commands, token.child_token(), std::move(clipboard_options)),
          nullptr));
  return ClipboardTask{.task = std::move(clipboard_task),
                       .updates = std::move(clipboard_updates),
                       .commands = std::move(clipboard_tx)};
}

// Steps after GStreamer and the main loop: the geometry, the token, the channels and the five tasks.
HostCapture spawn_host_capture(const HostCaptureServices& services, const desktop::CaptureGeometry& probed,
                               std::shared_ptr<CaptureMainLoop> main_loop) {
  // Seeded with the geometry the probe found, so the tasks that subscribe have a size before any
  // change is recorded. The record itself travels with the HostCapture; the tasks hold only
  // subscriptions.
  auto geometry = std::make_shared<server::CaptureGeometryRecord>(probed.monitor_index, probed);
  // The parent of every task's token; firing it is how stop_capture ends all five.
  runtime::CancellationToken token;
  // Separate from `token`: a lost display is only signalled by it and stops no task here. Ending
  // the capture is left to host access.
  runtime::CancellationToken display_lost;

  // Has to come before the clipboard task, which injects through this task's command sender.
  auto input = spawn_input_task(services, *geometry, token);
  auto video = spawn_video_task(services, *geometry, token, display_lost, main_loop);
  auto audio = spawn_audio_task(services, token, main_loop);
  auto cursor = spawn_cursor_task(services, *geometry, token);
  auto clipboard = spawn_clipboard_task(services, input.commands, token);

  // This is the order in which stop_capture waits for the tasks. It does not decide which stops
  // first, because the token reaches all of them before the first join.
  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.push_back(std::move(input.task));
  tasks.push_back(std::move(video.task));
  tasks.push_back(std::move(cursor.task));
  tasks.push_back(std::move(clipboard.task));
  tasks.push_back(std::move(audio.task));
  // The task handles have already been moved out of the structs; what moves here are their other
  // members. `input.commands` can go only now that the clipboard task has been given its sender.
  return HostCapture{
      .tasks = std::move(tasks),
      .handles =
          server::CaptureHandles{
              .input_commands = std::move(input.commands),
              .video_frames = std::move(video.frames),
              .desktop_commands = std::move(video.commands),
              .viewer_count = std::move(video.viewer_count),
              .audio_frames = std::move(audio.frames),
              .cursor_updates = std::move(cursor.updates),
              .cursor_requests = std::move(cursor.requests),
              .clipboard_updates = std::move(clipboard.updates),
              .clipboard_commands = std::move(clipboard.commands),
              .still_latch = nullptr,
          },
      .geometry = std::move(geometry),
      .token = std::move(token),
      .display_lost = std::move(display_lost),
      .main_loop = std::move(main_loop),
      .monitors = services.monitors,
  };
}

// GStreamer's own initialisation, process-wide and without arguments; its error text on failure.
std::expected<void, std::string> init_gstreamer_for_capture() {
  GError* error = nullptr;
  // GStreamer returns at once when it is initialised already, so each start of a capture can come
  // through here.
  if (gst_init_check(nullptr, nullptr, &error)) return {};
  // The text is copied before the GError is freed, which is up to the caller. A failure that sets
  // no error, or one without a message, becomes "unknown error".
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

// Takes the services by value on purpose: probe_display holds references to the query and the
// clock across its pauses, and this coroutine's frame keeps both alive until it has finished.
boost::asio::awaitable<std::expected<desktop::CaptureGeometry, std::string>> probe_with_services(
    HostCaptureServices services) {
  co_return co_await probe_display(services.monitor_query, *services.clock);
}

// By value for the same reason as probe_with_services: the callee keeps references while it waits.
boost::asio::awaitable<std::vector<compute_core::Capability>> capabilities_with_services(
    HostCaptureServices services) {
  co_return co_await servable_display_capabilities(services.monitor_query, *services.clock);
}

std::vector<compute_core::Capability> desktop_capture_capability() {
  return {compute_core::Capability{"desktop_capture", std::string(kDesktopCaptureVersion)}};
}

}  // namespace

// The returned function shares ownership of the monitor source and enumerates afresh on each call,
// so a retry sees the monitors as they are then and not the result of the failed attempt.
MonitorQuery first_monitor_query(std::shared_ptr<platform::MonitorSource> monitors) {
  return [monitors = std::move(monitors)]() -> std::expected<desktop::CaptureGeometry, std::string> {
    auto first = desktop::first_monitor_capture_size(monitors->enumerate());
    if (!first) return std::unexpected(first.error().text());
    return *first;
  };
}

// Queries once at once, then up to kDisplayProbeAttempts in total with a pause before each retry.
// With a limit of 3, `next` takes 2 and 3: at most three queries and two pauses. With a limit of 1
// there is no retry. The caller must keep `query` and `clock` alive until the coroutine ends.
boost::asio::awaitable<std::expected<desktop::CaptureGeometry, std::string>> probe_display(
    const MonitorQuery& query, runtime::Clock& clock) {
  auto attempt = query();
  if (attempt) co_return attempt;
  std::string failure = std::move(attempt.error());
  for (int next = 2; next <= kDisplayProbeAttempts; ++next) {
    co_await clock.sleep_for(kDisplayProbePause);
    auto retried = query();
    if (retried) {
      // Reached only after a failure. `failure` is the latest one: if attempts 1 and 2 fail and 3
      // succeeds, the line quotes the error of attempt 2 and names attempt 3.
      common::logger(kCaptureLogTarget)
          ->warn(
              "the display probe failed with \"{}\" then succeeded on attempt {}; treating it as transient",
              failure, next);
      co_return retried;
    }
    failure = std::move(retried.error());
  }
  // Only the error of the last attempt is reported; the earlier ones have been overwritten.
  co_return std::unexpected(std::move(failure));
}

boost::asio::awaitable<std::expected<HostCapture, std::string>> start_host_capture(
    HostCaptureServices services) {
  // The steps that can return an error come first, before the main loop and the tasks exist, so
  // such a failure leaves nothing to stop.
  auto probed = co_await probe_display(services.monitor_query, *services.clock);
  if (!probed) co_return std::unexpected(fmt::format("no servable display: {}", probed.error()));
  auto initialised = init_gstreamer_for_capture();
  if (!initialised)
    co_return std::unexpected(fmt::format("cannot initialize GStreamer: {}", initialised.error()));
  // Comes before the spawning because the video and audio tasks are handed the loop. No error is
  // returned from here on.
  auto main_loop = CaptureMainLoop::start();
  auto capture = spawn_host_capture(services, *probed, std::move(main_loop));
  common::logger(kCaptureLogTarget)->info("host capture pipelines started");
  co_return std::move(capture);
}

// Takes the capture by value and so owns it to the end: its channel ends and geometry record are
// released only after the tasks have been joined.
boost::asio::awaitable<void> stop_capture(HostCapture capture) {
  capture.token.cancel();
  // Each result is dropped, so a task that ended badly does not keep the remaining ones from being
  // joined.
  for (auto& task : capture.tasks) (void)co_await task.join();
  // Last, because the video and audio tasks may use the loop until they have ended. A capture may
  // carry no main loop, hence the check.
  if (capture.main_loop) capture.main_loop->quit();
  common::logger(kCaptureLogTarget)->info("host capture pipelines stopped");
}

// Has no error to return: a display that stays unservable through all probe attempts yields an
// empty list, and the reason goes only into the log. A failing answer therefore takes as long as
// the full series of pauses.
boost::asio::awaitable<std::vector<compute_core::Capability>> servable_display_capabilities(
    const MonitorQuery& query, runtime::Clock& clock) {
  auto probed = co_await probe_display(query, clock);
  if (probed) co_return desktop_capture_capability();
  common::logger(kServableDisplayLogTarget)
      ->warn("no servable display session (detected: {}): {}; not reporting desktop_capture",
             kDesktopCaptureVersion, probed.error());
  co_return std::vector<compute_core::Capability>();
}

// Each function but stop keeps its own copy of the services and passes another by value into the
// coroutine it calls. The lambdas are not coroutines themselves, so a running operation does not
// depend on the captures of an ops object that may be gone by then. Stop captures nothing, since
// the HostCapture brings all it needs.
HostCaptureOps real_host_capture_ops(HostCaptureServices services) {
  HostCaptureOps ops;
  ops.start = [services] { return start_host_capture(services); };
  ops.stop = [](HostCapture capture) { return stop_capture(std::move(capture)); };
  ops.probe = [services] { return probe_with_services(services); };
  ops.capabilities = [services] { return capabilities_with_services(services); };
  return ops;
}

}  // namespace velkor::desktop_core
