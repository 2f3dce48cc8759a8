// Screenshot cost: encode_still from a 1080p BGRx frame to JPEG 1280x720 and to a full-size PNG,
// beside a plain TurboJPEG compress of the same frame (no conversion, no resampling) measured in
// the same run. Time per call and the peak memory a call adds to the process.
// Run it pinned and on a quiet machine: page faults on fresh memory weigh heavily in a VM.
//
//   velkor-still-bench [--runs 30]

#include "bench_support.h"
#include "server/still_capture/still_encoding.h"

#include <gst/video/video.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velkor::server::StillFrame;

constexpr std::uint32_t kFrameWidth = 1920;
constexpr std::uint32_t kFrameHeight = 1080;
constexpr int kWarmups = 3;
// Quality and budget of a typical screenshot request: the first attempt fits.
constexpr std::uint8_t kQuality = 80;
constexpr std::uint8_t kMinQuality = 10;
constexpr std::uint64_t kBudget = 64 * 1024 * 1024;

// A desktop-like frame: a soft gradient, flat windows, and rows of fine "text" detail.
StillFrame desktop_frame() {
  StillFrame frame;
  frame.format = GST_VIDEO_FORMAT_BGRx;
  frame.width = kFrameWidth;
  frame.height = kFrameHeight;
  frame.stride = kFrameWidth * 4;
  frame.data.resize(frame.stride * kFrameHeight);
  std::uint32_t noise = 1;
  for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
    for (std::uint32_t x = 0; x < kFrameWidth; ++x) {
      auto* p = frame.data.data() + y * frame.stride + x * 4;
      const bool window = x > 200 && x < 1400 && y > 100 && y < 900;
      const bool text = window && (y / 14) % 2 == 0 && (x / 7) % 9 != 0;
      noise = noise * 1664525 + 1013904223;
      const std::uint8_t glyph = text && (noise >> 28) > 6 ? 30 : 245;
      p[0] = window ? glyph : static_cast<std::uint8_t>(80 + y / 8);
      p[1] = window ? glyph : static_cast<std::uint8_t>(60 + x / 16);
      p[2] = window ? glyph : 90;
      p[3] = 0;
    }
  }
  return frame;
}

long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// The most resident memory `call` adds over what the process held before it, measured in a forked
// child: its high-water mark starts at what it holds after the fork.
long peak_added_kib(const std::function<void()>& call) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const long before = status_kib("VmRSS:");
    call();
    const long added = status_kib("VmHWM:") - before;
    (void)!write(fds[1], &added, sizeof added);
    _exit(0);
  }
  close(fds[1]);
  long added = -1;
  if (child < 0 || read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return added;
}

struct Figures {
  double median_ms;
  double p95_ms;
  long peak_kib;
  std::size_t bytes;
};

Figures measure(int runs, long peak, const std::function<std::size_t()>& call) {
  for (int i = 0; i < kWarmups; ++i) call();
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bytes = call();
    times.push_back(velkor::bench::ms_since(start));
  }
  std::ranges::sort(times);
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 95 / 100)], peak, bytes};
}

void print(const char* name, const Figures& f) {
  std::printf("| %s | %.1f ms | %.1f ms | %.1f MiB | %zu KiB |\n", name, f.median_ms, f.p95_ms,
              f.peak_kib / 1024.0, f.bytes / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const StillFrame frame = desktop_frame();
  std::printf("machine: %s; %d runs after %d warm-ups\n\n", velkor::bench::machine_model().c_str(), runs,
              kWarmups);
  std::printf("| call | median | p95 | peak memory added | output |\n|---|---|---|---|---|\n");

  const std::function<std::size_t()> baseline = [&] {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, frame.data.data(), kFrameWidth, static_cast<int>(frame.stride), kFrameHeight,
                TJPF_BGRX, &out, &size, TJSAMP_420, kQuality, 0);
    tjFree(out);
    tjDestroy(handle);
    return static_cast<std::size_t>(size);
  };
  const std::function<std::size_t()> jpeg = [&] {
    auto still = velkor::server::encode_still(frame, 1280, 720, false, kQuality, kBudget, kMinQuality);
    return still ? still->data.size() : 0;
  };
  const std::function<std::size_t()> png = [&] {
    auto still = velkor::server::encode_still(frame, kFrameWidth, kFrameHeight, true, 0, kBudget, 0);
    return still ? still->data.size() : 0;
  };
  // Peak memory first, each in a child forked before any call ran in the process (memory that
  // earlier calls left with the allocator would hide it); then the times.
  const long baseline_peak = peak_added_kib([&] { baseline(); });
  const long jpeg_peak = peak_added_kib([&] { jpeg(); });
  const long png_peak = peak_added_kib([&] { png(); });
  print("baseline: TurboJPEG 1920x1080 BGRx, no resampling", measure(runs, baseline_peak, baseline));
  print("encode_still JPEG 1280x720", measure(runs, jpeg_peak, jpeg));
  print("encode_still PNG 1920x1080", measure(std::max(1, runs / 3), png_peak, png));
  return 0;
}
