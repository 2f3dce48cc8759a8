// Input injection: the input thread "velkor-input" on the real injector against a private Xvfb
// (3840x1080, monitors LEFT and RIGHT), with a focused window recording what arrives. Each figure is
// the time from queueing a command to its event at the window: a pointer move, a key (down and up),
// a character on no key (bound to a spare keycode first) and a 100-point drag (to its last motion).
// The baseline, in the same run: a bare XTestFakeMotionEvent + XSync on a connection of the bench's
// own, to the same window's motion event.
//
//   velkor-input-bench [--iterations 200]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/utf8.h"
#include "desktop/capture_geometry.h"
#include "desktop_bench.h"
#include "platform/input_injector.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "server/clipboard_command.h"
#include "server/input_capture/injection_action.h"
#include "server/input_capture/input_injection.h"
#include "testing/x_event_window.h"
#include "testing/x_pointer.h"
#include "testing/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using velkor::server::InjectionAction;
using velkor::server::InputCommand;
using velkor::testing::XEventWindow;
using velkor::testing::XRecordedEvent;
using Clock = std::chrono::steady_clock;
namespace pb = velkor::remote_desktop::v1;

// An event that never comes within this is a failed run, not a slow sample.
constexpr auto kEventWait = 5s;

// The LEFT monitor captured at its own size: viewer points are root points.
velkor::desktop::CaptureGeometry left_monitor_capture() {
  velkor::desktop::CaptureGeometry g;
  g.capture_width = 1920;
  g.capture_height = 1080;
  g.monitor_width = 1920;
  g.monitor_height = 1080;
  return g;
}

pb::InputEvent viewer_move(std::int32_t x, std::int32_t y) {
  pb::InputEvent e;
  e.mutable_mouse_move()->set_x(x);
  e.mutable_mouse_move()->set_y(y);
  return e;
}

pb::InputEvent viewer_key(std::string type, std::string code, std::string key) {
  pb::InputEvent e;
  auto* k = e.mutable_keyboard();
  k->set_event_type(std::move(type));
  k->set_code(std::move(code));
  k->set_key(std::move(key));
  return e;
}

bool motion_at(const std::vector<XRecordedEvent>& events, std::int32_t x, std::int32_t y) {
  for (const auto& e : events) {
    if (e.kind == XRecordedEvent::Kind::kMotion && e.x_root == x && e.y_root == y) return true;
  }
  return false;
}

struct Figures {
  std::string name;
  std::vector<double> ms;
  int failures = 0;
};

// Times `iterations` samples: `inject(i)` queues the input, `arrived(i)` tells when its event is in.
Figures measure(std::string name, int iterations, XEventWindow& window,
                const std::function<bool(int)>& inject, const std::function<bool(int)>& arrived) {
  Figures f{std::move(name), {}, 0};
  for (int i = 0; i < iterations; ++i) {
    window.settle();
    window.clear();
    const auto start = Clock::now();
    if (!inject(i) || !window.wait_for([&](const auto&) { return arrived(i); }, kEventWait)) {
      ++f.failures;
      continue;
    }
    f.ms.push_back(velkor::bench::ms_since(start));
  }
  return f;
}

void print(const Figures& f) {
  std::printf("%-24s p50 %7.3f ms  p95 %7.3f ms  (%zu samples, %d failed)\n", f.name.c_str(),
              velkor::bench::percentile(f.ms, 0.5), velkor::bench::percentile(f.ms, 0.95), f.ms.size(),
              f.failures);
}

// A point for sample i, never the previous one (a move to where the pointer is sends no event).
std::int32_t sample_x(int i) {
  return 100 + (i % 2) * 600 + (i % 7);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--iterations") iterations = std::atoi(argv[i + 1]);
  }

  const auto server = velkor::bench::start_two_monitor_xvfb();
  if (!server) return 1;
  const std::string display = server->display();
  auto opened = XEventWindow::open(display);
  if (!opened) {
    std::fprintf(stderr, "window: %s\n", opened.error().c_str());
    return 1;
  }
  XEventWindow& window = **opened;

  std::printf("velkor-input-bench: %s, %d iterations, Xvfb 3840x1080 on %s\n",
              velkor::bench::machine_model().c_str(), iterations, display.c_str());

  // Baseline: XTest on a connection of the bench's own, flushed with a round trip.
  auto bare = velkor::testing::XPointer::open(display);
  if (!bare) {
    std::fprintf(stderr, "%s\n", bare.error().c_str());
    return 1;
  }
  print(measure(
      "baseline XTest motion", iterations, window,
      [&](int i) {
        (*bare)->move_to(sample_x(i), 300);
        return true;
      },
      [&](int i) { return motion_at(window.events(), sample_x(i), 300); }));
  bare->reset();

  std::optional<velkor::bench::InputThread> input(std::in_place, display, left_monitor_capture());
  print(measure(
      "move", iterations, window, [&](int i) { return input->send_viewer(viewer_move(sample_x(i), 400)); },
      [&](int i) { return motion_at(window.events(), sample_x(i), 400); }));

  print(measure(
      "key", iterations, window,
      [&](int) {
        return input->send_viewer(viewer_key("keydown", "KeyA", "a")) &&
               input->send_viewer(viewer_key("keyup", "KeyA", "a"));
      },
      [&](int) { return window.typed_text() == "a"; }));

  // CJK ideographs, a new one each sample: none is on a key, nor still bound from an earlier sample.
  const auto unmapped = [](int i) {
    std::string text;
    velkor::common::append_utf8(text, static_cast<char32_t>(0x4E00 + i));
    return text;
  };
  print(measure(
      "unmapped character", iterations, window,
      [&](int i) {
        return input->send_viewer(viewer_key("keydown", "KeyQ", unmapped(i))) &&
               input->send_viewer(viewer_key("keyup", "KeyQ", unmapped(i)));
      },
      [&](int i) { return window.typed_text() == unmapped(i); }));

  constexpr int kDragPoints = 100;
  const auto drag_end = [](int i) { return velkor::server::InjectionPoint{sample_x(i) + kDragPoints, 600}; };
  // The drag paces its steps (kDragStepPause between points): 99 pauses are its floor, not overhead.
  print(measure(
      "100-point drag", iterations, window,
      [&](int i) {
        InjectionAction::Drag drag;
        for (int p = 1; p <= kDragPoints; ++p) drag.path.push_back({sample_x(i) + p, 600});
        return input->send_batch({InjectionAction{std::move(drag)}});
      },
      [&](int i) { return motion_at(window.events(), drag_end(i).x, drag_end(i).y); }));

  std::printf("(the drag's paced floor: %d x 3 ms = %d ms)\n", kDragPoints - 1, (kDragPoints - 1) * 3);
  input.reset();
  return 0;
}
