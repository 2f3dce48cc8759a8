// Host capture against the shared test X server and sound server: the five tasks answer on their
// channels, video frames flow once a viewer counts, a stop ends every task and the main loop's
// thread, a new start builds new channels, and a start without a display starts nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "host_access/capture_main_loop.h"
#include "host_access/host_capture.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"
#include "testing/pulse_tone.h"

namespace velkor::desktop_core {
namespace {

// Bounds each wait on its own: a task's result in run_host and the clipboard's acknowledgement. A
// hang becomes a failed test.
constexpr auto kHostCaptureWait = std::chrono::seconds(60);
// These are compared with the kernel's comm text, which holds at most 15 bytes of a thread name.
// Both names have 12, so they appear there uncut.
constexpr const char* kHostInputThread = "velkor-input";
constexpr const char* kHostClipboardThread = "clipboard-io";

// Each entry of /proc/self/task is one live thread of this process, so the count includes the
// test's own thread and those of the fixture's runtime. It has meaning only as a before and after
// comparison.
std::size_t host_capture_thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

bool host_capture_thread_named(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    // getline drops the newline that ends comm, so whole names can be compared. If a thread ends
    // between the listing and the open, the read fails and that entry is skipped.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Carries the result into a promise inside the coroutine, so what co_spawn sees is an awaitable
// without a value. T then needs to be movable but not default constructible.
template <class T>
boost::asio::awaitable<void> deliver_host_result(boost::asio::awaitable<T> task, std::promise<T>* done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done->set_value();
  } else {
    done->set_value(co_await std::move(task));
  }
}

class HostCaptureDesktop : public ::testing::Test {
 protected:
  // Runs `task` on the runtime and answers its result (one that needs no default value).
  template <class T>
  T run_host(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    // The handler also runs on a normal end, with a null error. By then deliver_host_result has
    // filled the promise, so it must be left alone in that case.
    auto on_exception = [&done](std::exception_ptr error) {
      if (error) done.set_exception(error);
    };
    boost::asio::co_spawn(rt_.executor(), deliver_host_result(std::move(task), &done), on_exception);
    // The calling thread blocks here while the runtime's threads run the task, so this is for the
    // test thread and not for code running on the executor.
    if (future.wait_for(kHostCaptureWait) != std::future_status::ready)
      throw std::runtime_error("task did not end");
    // An exception thrown by the task is rethrown here, in the test's own thread.
    return future.get();
  }

  // Without a query the probe reads the same monitor source that the capture receives. A given
  // query replaces the probe's answer and leaves the monitor source real.
  HostCaptureServices services(std::optional<MonitorQuery> query = std::nullopt) {
    std::shared_ptr<platform::MonitorSource> monitors = platform::MonitorSource::create();
    return HostCaptureServices{rt_.executor(), &rt_.blocking(), std::make_shared<runtime::SystemClock>(),
                               query ? std::move(*query) : first_monitor_query(monitors), monitors};
  }

  HostCapture start() {
    auto started = run_host(start_host_capture(services()));
    // A failed start becomes an exception with its error text, so a test that needs a running
    // capture stops here instead of reading an empty result.
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  // Raises the viewer count and answers whether encoded frames arrive.
  static bool video_flows(const server::CaptureHandles& handles) {
    // Subscribing comes before the viewer count rises, so the first frames after the rise already
    // have a receiver.
    auto frames = handles.video_frames.subscribe();
    handles.viewer_count->send(1);
    int received = 0;
    testing::eventually([&] {
      // Drains what is queued on each poll. A lag error means that frames were missed, not that
      // the channel is at its end, so the loop reads on; another error ends this poll. The error
      // is looked at only when there is no frame.
      for (auto frame = frames.try_recv(); frame || std::holds_alternative<runtime::Lagged>(frame.error());
           frame = frames.try_recv()) {
        if (frame && frame->data && !frame->data->empty()) ++received;
      }
      return received >= 3;
    });
    // The count goes back to zero whether or not frames came, so the checks that follow run
    // without a viewer.
    handles.viewer_count->send(0);
    return received >= 3;
  }

  // The capture records only while something plays into the default sink.
  bool audio_flows(const server::CaptureHandles& handles) {
    // The tone is a named object, so it lives until the polling has ended. A temporary would be
    // destroyed before the subscription.
    testing::Tone tone;
    auto packets = handles.audio_frames.subscribe();
    return testing::eventually([&] {
      // One read per poll is enough: an empty queue or a lag counts as a miss, and the next poll
      // reads again.
      auto packet = packets.try_recv();
      return packet && packet->data && !packet->data->empty();
    });
  }

  bool cursor_answers(const server::CaptureHandles& handles) {
    // Each poll sends a fresh request, so a reply without a cursor is not final until the polling
    // gives up.
    return testing::eventually(
        [&] { return run_host(server::request_latest_cursor(handles.cursor_requests)).has_value(); });
  }

  // Stages a text through the clipboard task and reads it back.
  std::optional<std::string> clipboard_round_trip(server::CaptureHandles handles, const std::string& text) {
    // The acknowledgement's sender travels inside the command, and the receiver stays here. The
    // read below waits for it, because a read sent earlier could return what the clipboard held
    // before.
    auto [ack_tx, ack_rx] = server::make_stage_text_ack();
    server::ClipboardCommand stage{server::ClipboardCommand::StageText{text, std::move(ack_tx)}};
    if (!handles.clipboard_commands.try_send(std::move(stage))) return std::nullopt;
    // Despite its name, recv_for is given a point in time, not a duration.
    auto acked = ack_rx.recv_for(std::chrono::steady_clock::now() + kHostCaptureWait);
    if (!acked || *acked != server::StageTextAck::kWritten) return std::nullopt;
    auto [answer_tx, answer_rx] = runtime::make_oneshot<server::ClipboardReadAnswer>();
    server::ClipboardCommand read{server::ClipboardCommand::Read{std::move(answer_tx)}};
    if (!handles.clipboard_commands.try_send(std::move(read))) return std::nullopt;
    auto answer = run_host(answer_rx.recv());
    // Other kinds of answer end as no value, as a failed send or a missing acknowledgement does.
    // The caller's comparison with the text then fails.
    if (!answer || answer->kind != server::ClipboardReadAnswer::Kind::kText) return std::nullopt;
    return answer->text;
  }

  bool pointer_answers(server::CaptureHandles handles) {
    auto [reply_tx, reply_rx] = runtime::make_oneshot<server::PointerAnswer>();
    server::InputCommand query{server::InputCommand::PointerPosition{std::move(reply_tx)}};
    if (!handles.input_commands.try_send(std::move(query))) return false;
    auto answer = run_host(reply_rx.recv());
    // Two layers must hold: the task replied on the oneshot, and the reply itself contains a
    // position.
    return answer && answer->has_value();
  }

  // One open channel is enough for false. Callers poll this after a stop, so the channels may
  // close a little later than the stop returns.
  static bool command_channels_closed(const server::CaptureHandles& handles) {
    return handles.input_commands.is_closed() && handles.desktop_commands.is_closed() &&
           handles.cursor_requests.is_closed() && handles.clipboard_commands.is_closed();
  }

  // Members are destroyed in reverse order, so the log capture ends before the runtime does. Each
  // test gets its own pair.
  runtime::Runtime rt_{3, 4};
  common::LogCapture logs_;
};

TEST_F(HostCaptureDesktop, EveryTaskServesUntilTheStopEndsThemAndTheLoopThread) {
  HostCapture capture = start();
  EXPECT_TRUE(logs_.contains("host capture pipelines started", kCaptureLogTarget));
  ASSERT_EQ(capture.tasks.size(), 5u);
  // The stop below consumes the capture, so the loop and the handles are copied out first. They
  // are what the checks after the stop look at.
  const std::shared_ptr<CaptureMainLoop> main_loop = capture.main_loop;
  ASSERT_TRUE(main_loop);
  EXPECT_TRUE(main_loop->thread_alive());
  // The geometry is the first monitor's, LEFT of the shared screen.
  EXPECT_EQ(capture.geometry->snapshot().geometry.capture_width, 1920);
  EXPECT_EQ(capture.geometry->snapshot().geometry.monitor_left, 0);
  EXPECT_EQ(capture.handles.still_latch, nullptr);

  const server::CaptureHandles handles = capture.handles;
  EXPECT_TRUE(video_flows(handles));
  EXPECT_TRUE(audio_flows(handles));
  EXPECT_TRUE(cursor_answers(handles));
  EXPECT_TRUE(pointer_answers(handles));
  EXPECT_EQ(clipboard_round_trip(handles, "host capture clipboard"), "host capture clipboard");
  EXPECT_TRUE(host_capture_thread_named(kHostInputThread));
  EXPECT_TRUE(host_capture_thread_named(kHostClipboardThread));

  run_host(stop_capture(std::move(capture)));
  EXPECT_TRUE(logs_.contains("host capture pipelines stopped", kCaptureLogTarget));
  // This is checked at once, without polling: the loop's thread must have ended by the time the
  // stop completes. The channels and the two named threads are given time.
  EXPECT_FALSE(main_loop->thread_alive());
  EXPECT_TRUE(testing::eventually([&] { return command_channels_closed(handles); }));
  EXPECT_TRUE(testing::eventually([] {
    return !host_capture_thread_named(kHostInputThread) && !host_capture_thread_named(kHostClipboardThread);
  }));
}

TEST_F(HostCaptureDesktop, AStartAfterTheStopBuildsNewChannels) {
  HostCapture first = start();
  const server::CaptureHandles old_handles = first.handles;
  const std::shared_ptr<CaptureMainLoop> old_loop = first.main_loop;
  run_host(stop_capture(std::move(first)));

  HostCapture second = start();
  // old_loop still owns the first loop, so its address cannot be used again and the two pointers
  // can be compared reliably.
  EXPECT_NE(second.main_loop, old_loop);
  EXPECT_TRUE(second.main_loop->thread_alive());
  EXPECT_FALSE(old_loop->thread_alive());
  EXPECT_TRUE(testing::eventually([&] { return command_channels_closed(old_handles); }));
  EXPECT_FALSE(second.handles.input_commands.is_closed());
  // A count of zero shows that the first capture left no video subscription behind on the old
  // channel.
  EXPECT_EQ(old_handles.video_frames.receiver_count(), 0u);
  EXPECT_TRUE(video_flows(second.handles));
  EXPECT_TRUE(pointer_answers(second.handles));
  run_host(stop_capture(std::move(second)));
}

TEST_F(HostCaptureDesktop, AStartWithoutADisplayStartsNothing) {
  // Taken after the fixture has built its runtime, so those threads are in both counts and a
  // difference would come from the failed start.
  const std::size_t threads_before = host_capture_thread_count();
  MonitorQuery no_monitor = [] {
    return std::expected<desktop::CaptureGeometry, std::string>(std::unexpected("no monitors found"));
  };
  auto started = run_host(start_host_capture(services(std::move(no_monitor))));
  ASSERT_FALSE(started);
  // The error is a fixed prefix followed by the query's own text.
  EXPECT_EQ(started.error(), "no servable display: no monitors found");
  EXPECT_EQ(host_capture_thread_count(), threads_before);
  EXPECT_FALSE(logs_.contains("host capture pipelines started", kCaptureLogTarget));
}

}  // namespace
}  // namespace velkor::desktop_core
