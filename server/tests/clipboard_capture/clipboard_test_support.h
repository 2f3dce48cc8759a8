#pragma once

// Helpers of the clipboard tests: PNG files of any layout, a scripted clipboard, log lookups.

#include "platform/clipboard.h"

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace velkor::server::clipboard_test {

// A PNG of `width` × `height` in one of libpng's simplified formats (PNG_FORMAT_RGB,
// PNG_FORMAT_LINEAR_Y_ALPHA, ...), made from `samples` (or zeros when empty).
inline std::string png_file(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                            std::vector<std::uint8_t> samples = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.format = format;
  image.width = width;
  image.height = height;
  if (samples.empty()) samples.assign(PNG_IMAGE_SIZE(image), 0);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr)) return {};
  std::string file(size, '\0');
  if (!png_image_write_to_memory(&image, file.data(), &size, 0, samples.data(), 0, nullptr)) return {};
  file.resize(size);
  return file;
}

// RGBA pixels with a pattern that differs from pixel to pixel.
inline std::vector<std::uint8_t> pattern_rgba(std::uint32_t width, std::uint32_t height,
                                              std::uint8_t seed = 0) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return pixels;
}

// True when some captured line of `target` contains `part`.
inline bool log_has(const common::LogCapture& logs, std::string_view part,
                    std::string_view target = "velkor_server::clipboard_capture") {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const common::CapturedLogLine& line) {
    return line.target == target && line.text.find(part) != std::string::npos;
  });
}

// What a scripted clipboard holds and how it fails; shared with the test, which may change it.
struct FakeClipboardState {
  std::mutex mutex;
  std::optional<std::string> text;
  std::string html;
  std::optional<std::string> png;
  bool refuse_html = false;
  bool refuse_all = false;
};

// A clipboard without a display, scripted by a FakeClipboardState.
class FakeClipboard final : public platform::Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<FakeClipboardState> state) : state_(std::move(state)) {}

  int wait_fd() const override { return -1; }
  std::optional<std::chrono::milliseconds> poll_timeout() const override { return std::nullopt; }
  void serve() override {}
  bool lost() const override { return false; }

  std::expected<std::optional<std::string>, platform::ClipboardError> read_text() override {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }
  std::expected<std::optional<std::string>, platform::ClipboardError> read_png() override {
    std::lock_guard lock(state_->mutex);
    return state_->png;
  }
  std::expected<void, platform::ClipboardError> write_text(std::string plain, std::string html) override {
    std::lock_guard lock(state_->mutex);
    if (state_->refuse_all)
      return common::fail(platform::ClipboardErrorKind::kTransferFailed, "the fake refuses");
    if (!html.empty() && state_->refuse_html)
      return common::fail(platform::ClipboardErrorKind::kTransferFailed, "the fake refuses HTML");
    state_->text = std::move(plain);
    state_->html = std::move(html);
    state_->png.reset();
    return {};
  }
  std::expected<void, platform::ClipboardError> write_png(std::string png) override {
    std::lock_guard lock(state_->mutex);
    if (state_->refuse_all)
      return common::fail(platform::ClipboardErrorKind::kTransferFailed, "the fake refuses");
    state_->text.reset();
    state_->html.clear();
    state_->png = std::move(png);
    return {};
  }

 private:
  std::shared_ptr<FakeClipboardState> state_;
};

}  // namespace velkor::server::clipboard_test
