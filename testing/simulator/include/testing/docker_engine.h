#pragma once

// What Docker tests share: the test engine's address (DOCKER_HOST, set by the ctest fixture that
// started it), its CLI for making and checking what the code under test meets, and the images the
// fixture imported. Every test uses its own ids and removes what it made.

#include <chrono>
#include <string>
#include <vector>

namespace velkor::testing {

// Imported by testing/docker/dockerd-fixture.sh from busybox-static: /etc/velkor root-owned 0755,
// group-writable 0775, or a link. Their command sleeps for an hour.
inline constexpr const char* kDeskImageRoot = "velkor-test/desk:root";
inline constexpr const char* kDeskImageGroupWritable = "velkor-test/desk:group";
inline constexpr const char* kDeskImageLink = "velkor-test/desk:link";
// The root variant declaring the volume /var/lib/db.
inline constexpr const char* kDataImage = "velkor-test/data:1";
// Built from the root variant: a health check that always fails; a desk that writes
// /var/lib/velkor/runtime-identity.json at start.
inline constexpr const char* kDeskImageUnhealthy = "velkor-test/desk:unhealthy";
inline constexpr const char* kDeskImageIdentity = "velkor-test/desk:identity";

struct CliResult {
  int exit_code = -1;  // -1: not run, killed or timed out
  std::string output;  // stdout; stderr follows it when the command failed
  bool ok() const { return exit_code == 0; }
};

// DOCKER_HOST as the fixture set it; empty when the test runs outside the fixture.
std::string docker_host();

// Runs /usr/bin/docker (another CLI may come first on PATH) against the test engine, at most
// `timeout`; its output is capped at 1 MiB.
CliResult docker_cli(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds{60'000});

// The output without its final line feed.
std::string trimmed(std::string text);

// A fresh id for the objects of one test (a canonical UUID).
std::string fresh_test_id();

}  // namespace velkor::testing
