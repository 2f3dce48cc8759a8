// What the benches of the served desktop share: a screen whose whole picture moves every frame, and
// the plain capture-and-encode pipeline (gst-launch-1.0, a child process) that the product's
// pipelines are weighed against, with the process figures both are measured by.
#pragma once

#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/desktop_capture/encoder_elements.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"

namespace velkor::bench {

// Full-screen motion that every frame changes: the SMPTE bars scrolling sideways.
inline constexpr int kPaintSpeed = 4;

// The moving picture on `display`, `width` x `height` at 30 frames/s, until the process goes.
inline std::expected<testing::ChildProcess, std::string> start_moving_picture(
    const std::string& display, int width, int height, const testing::ScratchDir& dir) {
  const std::string size =
      "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=30/1";
  return testing::ChildProcess::start(
      {.argv = {"gst-launch-1.0", "videotestsrc", "is-live=true", "pattern=smpte",
                "horizontal-speed=" + std::to_string(kPaintSpeed), "!", size, "!", "ximagesink"},
       .env = {{"DISPLAY", display}},
       .log_file = dir / "painter.log"});
}

// The properties the preset sets away from the element's defaults, as gst-launch arguments; at
// `kbps` in place of the preset's own rate, and with the peak pinned at `peak_kbps` when given, as
// desktop capture pins it.
inline std::vector<std::string> preset_properties(const server::EncoderConf& conf, std::uint32_t kbps,
                                                  std::uint32_t peak_kbps = 0) {
  auto element = server::make_encoder_element(conf, kbps);
  std::vector<std::string> arguments;
  if (!element) return arguments;
  if (peak_kbps > 0 && g_object_class_find_property(G_OBJECT_GET_CLASS(element->get()), "max-bitrate"))
    g_object_set(element->get(), "max-bitrate", guint{server::kbps_to_bps_saturating(peak_kbps)}, nullptr);
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element->get()), &count);
  for (guint i = 0; i < count; ++i) {
    const GParamSpec* spec = specs[i];
    if ((spec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE || std::string_view(spec->name) == "name")
      continue;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(element->get()), spec->name, &value);
    if (!g_param_value_defaults(const_cast<GParamSpec*>(spec), &value)) {
      if (gchar* text = gst_value_serialize(&value)) {
        arguments.push_back(std::string(spec->name) + "=" + text);
        g_free(text);
      }
    }
    g_value_unset(&value);
  }
  g_free(specs);
  return arguments;
}

inline std::vector<std::string> preset_properties(const server::EncoderConf& conf) {
  return preset_properties(conf, conf.bitrate());
}

// utime + stime of a process, in seconds.
inline double process_cpu_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::strtod(field.c_str(), nullptr);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::size_t count_lines_with(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

inline double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double one_minute = 0;
  loadavg >> one_minute;
  return one_minute;
}

struct BaselineFigures {
  double fps = 0;
  double cpu_ms_per_frame = 0;
  double cpu_share = 0;  // CPU seconds per second of the window
  std::string command;
};

// gst-launch-1.0 capturing and encoding the whole screen with the preset's settings for `window`
// after `warmup`; fakesink prints a line per buffer, which counts the frames.
inline BaselineFigures run_baseline(const std::string& display,
                                    const std::vector<std::string>& encoder_properties,
                                    std::chrono::seconds warmup, std::chrono::seconds window,
                                    const testing::ScratchDir& dir) {
  std::vector<std::string> argv{"gst-launch-1.0",
                                "-v",
                                "ximagesrc",
                                "use-damage=false",
                                "show-pointer=false",
                                "!",
                                "video/x-raw,framerate=30/1",
                                "!",
                                "videoconvert",
                                "n-threads=4",
                                "!",
                                "video/x-raw,format=I420",
                                "!",
                                "queue",
                                "max-size-buffers=2",
                                "leaky=downstream",
                                "!",
                                "openh264enc"};
  argv.insert(argv.end(), encoder_properties.begin(), encoder_properties.end());
  argv.insert(argv.end(), {"!", "fakesink", "silent=false"});
  BaselineFigures figures;
  for (const auto& argument : argv) figures.command += (figures.command.empty() ? "" : " ") + argument;

  auto process = testing::ChildProcess::start(
      {.argv = argv, .env = {{"DISPLAY", display}}, .log_file = dir / "baseline.log"});
  if (!process) {
    std::fprintf(stderr, "baseline did not start: %s\n", process.error().c_str());
    return figures;
  }
  std::this_thread::sleep_for(warmup);
  const std::size_t frames_before = count_lines_with(process->read_log(), "chain ");
  const double cpu_before = process_cpu_of(process->pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double cpu = process_cpu_of(process->pid()) - cpu_before;
  const std::size_t frames = count_lines_with(process->read_log(), "chain ") - frames_before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  process->stop();
  figures.fps = static_cast<double>(frames) / seconds;
  figures.cpu_ms_per_frame = frames ? cpu * 1000 / static_cast<double>(frames) : 0;
  figures.cpu_share = cpu / seconds;
  return figures;
}

}  // namespace velkor::bench
