// velkor-desktop: the agent. Starts the compute supervisor, enrols this machine when it is not enrolled
// yet, and runs until SIGINT or SIGTERM, when it stops the compute daemon and exits.
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_run.h"
#include "client_core/api_origin.h"
#include "common/log.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "compute_core/local_policy/local_policy.h"
#include "desktop_core/app_preferences.h"
#include "desktop_core/compute_supervisor.h"
#include "desktop_core/desktop_host_access.h"
#include "platform/app_dirs.h"
#include "platform/opener.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "velkor_desktop::app";
constexpr std::string_view kStateFileName = "compute-state.json";

}  // namespace

int main() {
  namespace common = velkor::common;
  namespace platform = velkor::platform;

  common::LogOptions log_options;
  if (auto log_dir = platform::app_log_dir()) log_options.log_dir = *log_dir;
  if (auto logging = common::init_logging(log_options); !logging) {
    common::logger(kLogTarget)
        ->warn(common::log_fields("log file unavailable; logging to standard output only",
                                  {{"error", logging.error()}}));
  }
  const auto data_dir = platform::app_data_dir();
  if (!data_dir) {
    common::logger(kLogTarget)
        ->error(
            common::log_fields("no application data directory; cannot start", {{"error", data_dir.error()}}));
    return 1;
  }

  // Read once at start: an edit of the file by hand takes effect at the next start.
  const auto policy_path = *data_dir / velkor::compute_core::kLocalPolicyFileName;
  const auto policy = velkor::compute_core::load_local_policy(policy_path);
  const auto preferences_path = *data_dir / velkor::desktop_core::kAppPreferencesFileName;

  velkor::runtime::Runtime runtime;
  int code = 1;
  {
    auto store = std::make_shared<velkor::compute_core::ComputeStateStore>(
        *data_dir / kStateFileName, std::make_shared<velkor::compute_core::KeyringSeedStore>());
    auto clock = std::make_shared<velkor::runtime::SystemClock>();
    velkor::desktop_core::SupervisorOptions options{
        runtime.executor(), &runtime.blocking(), std::move(store), clock, platform::Opener::create(),
        velkor::client_core::resolve_api_origin(std::nullopt), policy_path, policy, VELKOR_VERSION};
    options.preferences = std::make_shared<velkor::desktop_core::PreferencesHandle>(
        preferences_path, velkor::desktop_core::load_app_preferences(preferences_path));
    options.host_access = velkor::desktop_core::desktop_host_access(runtime.executor(), runtime.blocking(), clock);
    auto supervisor = std::make_shared<velkor::desktop_core::ComputeSupervisor>(std::move(options));
    // The stop signals cancel the run's token; a signal that arrives before the run starts stops it
    // at once.
    velkor::runtime::CancellationToken stop;
    asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([stop](const boost::system::error_code& error, int) {
      if (!error) stop.cancel();
    });
    auto finished = asio::co_spawn(runtime.executor(), velkor::app::run_until_stopped(*supervisor, stop),
                                   asio::use_future);
    code = finished.get();
  }
  runtime.stop();
  runtime.join();
  return code;
}
