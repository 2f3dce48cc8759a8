#pragma once

// xclip as the second X client of clipboard tests: it owns the CLIPBOARD selection with a file's
// content under one target, or reads one target of it. Stopped by pid.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/process.h"

namespace velkor::testing {

// Starts `xclip -selection clipboard -t <target> -i <file>` in the foreground on `display`; it owns
// the selection until another client takes it or it is stopped.
std::expected<ChildProcess, std::string> xclip_offer(const std::string& display, const std::string& target,
                                                     const std::filesystem::path& file);

// Runs `xclip -selection clipboard -t <target> -o` on `display` and answers what it printed. While
// it runs, `meanwhile` is called over and over (a test that owns the selection serves it there);
// it must not block for long. Fails when xclip fails or outlives `bound`.
std::expected<std::string, std::string> xclip_read(
    const std::string& display, const std::string& target, const std::function<void()>& meanwhile,
    std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace velkor::testing
