// The program's run raced against its stop signals, in process: a stop requested before the run
// starts must end it at once and cleanly.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_run.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "desktop_core/compute_supervisor.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace velkor::app {
namespace {

using namespace std::chrono_literals;

// A loopback port that takes connections but never answers: a sign-in against it waits until it is
// cancelled, so the stop is the only way the run can end.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The agent's run and the stop are the two sides of an `||` race, each a spawned coroutine; with
// Boost 1.81 a side cancelled before its body runs would throw out of its thread and end the process.
// Many rounds, since which side runs first is up to the scheduler.
TEST(RunUntilStopped, AStopRequestedBeforeTheStartEndsTheRunCleanly) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkor-app-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  SilentListener silent;
  runtime::Runtime rt{2, 4};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // No state file: the seed store is never asked.
    auto store = std::make_shared<compute_core::ComputeStateStore>(
        dir / "compute-state.json", std::make_shared<compute_core::KeyringSeedStore>());
    desktop_core::ComputeSupervisor supervisor(
        desktop_core::SupervisorOptions{rt.executor(), &rt.blocking(), store,
                                        std::make_shared<runtime::SystemClock>(), nullptr, silent.origin()});
    runtime::CancellationToken stop;
    stop.cancel();
    auto finished =
        boost::asio::co_spawn(rt.executor(), run_until_stopped(supervisor, stop), boost::asio::use_future);
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::app
