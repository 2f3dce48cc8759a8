#include "desktop_core/local_switches.h"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace velkor::desktop_core {

namespace {

constexpr std::string_view kPersistPanicTarget = "panic";

[[noreturn]] void abort_after_persist_panic(std::string_view what, const std::exception_ptr& error) {
  std::string reason = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  common::logger(kPersistPanicTarget)->critical(common::log_fields(what, {{"message", reason}}));
  common::logger(kPersistPanicTarget)->flush();
  std::abort();
}

// Runs one persist job; one that throws is fatal (see the header).
template <class Job>
boost::asio::awaitable<std::expected<void, std::string>> run_persist_job(runtime::BlockingPool& blocking, Job job,
                                                                         std::string_view panic_text) {
  std::exception_ptr thrown;
  try {
    co_return co_await blocking.run(std::move(job));
  } catch (...) {
    thrown = std::current_exception();
  }
  abort_after_persist_panic(panic_text, thrown);
}

compute_core::LocalPolicy with_switch(compute_core::LocalPolicy policy, LocalSwitch which, bool allowed) {
  const auto allowance = allowed ? compute_core::PolicyAllowance::kAllowed : compute_core::PolicyAllowance::kBlocked;
  if (which == LocalSwitch::kHostAccess) {
    policy.host_access = allowance;
  } else {
    policy.container_execution = allowance;
  }
  return policy;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> set_local_switch(
    runtime::BlockingPool& blocking, std::shared_ptr<compute_core::LocalPolicyStore> policy, LocalSwitch which,
    bool allowed) {
  // Named before the co_await: GCC 12 mishandles closures built inside one.
  auto job = [policy = std::move(policy), which, allowed] {
    return compute_core::update_local_policy(
        *policy, [which, allowed](const compute_core::LocalPolicy& in_force) {
          return with_switch(in_force, which, allowed);
        });
  };
  co_return co_await run_persist_job(blocking, std::move(job), "policy persist panicked");
}

boost::asio::awaitable<std::expected<void, std::string>> set_launch_at_login(
    runtime::BlockingPool& blocking, std::shared_ptr<PreferencesHandle> preferences, bool enabled) {
  auto job = [preferences = std::move(preferences), enabled] {
    return save_app_preferences(*preferences, AppPreferences{enabled});
  };
  co_return co_await run_persist_job(blocking, std::move(job), "preferences persist panicked");
}

}  // namespace velkor::desktop_core
