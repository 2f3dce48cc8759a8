// Runs a program with "--version" and collects what it printed, bounded in time and size.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace velkor::compute_core {

// Output kept per stream; a program that prints more is read to the end, the rest dropped.
inline constexpr std::size_t kMaxProbeOutput = 64 * 1024;

struct ProbeResult {
  bool succeeded = false;  // exited normally with code 0
  std::string status;      // "exit code 3", "signal 9"
  std::string standard_output;
};

// Starts `program` with the single argument "--version" (standard input from /dev/null, no other
// descriptor inherited), reads its standard output and error to their ends concurrently and waits for
// it. A program still running at `timeout` is killed. The error says why it could not be started or
// waited for.
std::expected<ProbeResult, std::string> run_version_probe(const std::filesystem::path& program,
                                                          std::chrono::milliseconds timeout);

}  // namespace velkor::compute_core
