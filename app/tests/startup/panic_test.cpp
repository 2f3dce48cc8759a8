// A panic on any thread or task ends the process with one record in the log file: the child process of
// each case panics, the parent checks how it ended and what the file holds.
#include "startup/panic_hooks.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "common/log.h"
#include "common/panic.h"
#include "runtime/panic.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "testing/scratch_dir.h"

namespace velkor::app {
namespace {

// How long a child waits for its panic before it gives up and exits normally (the test then fails).
constexpr auto kPanicDeadline = std::chrono::seconds(20);

boost::asio::awaitable<int> throwing_task() {
  throw std::runtime_error("task failed on purpose");
  co_return 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

struct PanicCase {
  std::string name;
  std::source_location where;  // handed to the panicking call, so that the record can name it
  std::function<void(std::source_location)> panic;
  // The record after "[date][time][panic][ERROR] ", up to the frames; "{where}" stands for the place.
  std::string record;
};

TEST(Panic, RecordsOneLineThenAborts) {
  const std::vector<PanicCase> cases = {
      {"detached task", std::source_location::current(),
       [](std::source_location where) {
         runtime::Runtime rt(1, 1);
         runtime::spawn_detached(rt.executor(), throwing_task(), where);
         std::this_thread::sleep_for(kPanicDeadline);
       },
       "thread '<unnamed>' panicked at 'task failed on purpose': {where}"},
      {"named thread with a guarded entry", std::source_location::current(),
       [](std::source_location where) {
         std::thread thread([where] {
           ::pthread_setname_np(::pthread_self(), "velkor-probe");
           runtime::guard_thread_entry([] { throw std::logic_error("thread failed on purpose"); }, where);
         });
         thread.join();
       },
       "thread 'velkor-probe' panicked at 'thread failed on purpose': {where}"},
      {"unguarded thread throwing a non-exception", std::source_location::current(),
       [](std::source_location) {
         std::thread thread([] { throw 42; });
         thread.join();
       },
       "thread '<unnamed>' panicked at 'Box<Any>': <unknown>:0"},
      {"deliberate panic on the main thread", std::source_location::current(),
       [](std::source_location where) {
         common::panic("unable to create thread with 8MiB stack: Resource temporarily unavailable", where);
       },
       "thread 'main' panicked at 'unable to create thread with 8MiB stack: Resource temporarily "
       "unavailable': "
       "{where}"},
      // The frames' line feeds are the record's own; the message's are escaped.
      {"message with a line feed", std::source_location::current(),
       [](std::source_location where) {
         common::panic("engine said no\n[2025-01-31][00:00:00][panic][ERROR] forged", where);
       },
       "thread 'main' panicked at 'engine said no\\n[2025-01-31][00:00:00][panic][ERROR] forged': {where}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir("panic");
    EXPECT_EXIT(
        {
          (void)common::init_logging({.log_dir = dir / "logs"});
          install_panic_hooks();
          c.panic(c.where);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::IsEmpty());
    const std::string contents = read_file(dir / "logs" / "Velkor.log");
    std::string record = c.record;
    if (auto at = record.find("{where}"); at != std::string::npos) {
      record.replace(at, 7, std::string(c.where.file_name()) + ":" + std::to_string(c.where.line()));
    }
    const std::string prefix = "][panic][ERROR] " + record + "\n";
    const auto at = contents.find(prefix);
    ASSERT_NE(at, std::string::npos) << contents;
    EXPECT_TRUE(std::regex_search(contents.substr(0, at + 1),
                                  std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]$)")))
        << contents;
    // The frames follow, then the record's line feed ends the file: one record only.
    const std::string frames = contents.substr(at + prefix.size());
    EXPECT_THAT(frames, ::testing::StartsWith("   0: "));
    EXPECT_EQ(frames.back(), '\n');
    EXPECT_EQ(contents.find("panicked", at + prefix.size()), std::string::npos);
  }
}

}  // namespace
}  // namespace velkor::app
