#pragma once

// Stands in for the browser opener: records every address it is asked to open, or refuses with a
// set error text (a desktop without a handler for web pages).

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.h"

namespace velkor::testing {

class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, platform::OpenerError> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (refusal_) return common::fail(platform::OpenerErrorKind::kHandlerFailed, *refusal_);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Later calls fail with `text` (still recorded).
  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> refusal_;
};

}  // namespace velkor::testing
