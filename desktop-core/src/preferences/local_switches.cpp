/*
 * Saves one local switch at a time, either in the compute policy or in the app preferences. Each
 * setter packs its file work into a job that owns what it needs, runs it on the blocking pool and
 * awaits the result. Errors of either store come back as kNotSaved with the store's own text.
 */
#include "desktop_core/local_switches.h"

#include <utility>

#include "supervisor/fatal_blocking_job.h"

namespace velkor::desktop_core {

namespace {

// Works on its own copy and changes one field, so turning host access off leaves container
// execution as it was. Every value other than kHostAccess lands in the else branch, so a new
// switch needs its own case.
compute_core::LocalPolicy with_switch(compute_core::LocalPolicy policy, LocalSwitch which, bool allowed) {
  const auto allowance =
      allowed ? compute_core::PolicyAllowance::kAllowed : compute_core::PolicyAllowance::kBlocked;
  if (which == LocalSwitch::kHostAccess) {
    policy.host_access = allowance;
  } else {
    policy.container_execution = allowance;
  }
  return policy;
}

// The policy's error is its own text (compute-core's), the preferences' a PreferencesError.
std::unexpected<LocalSwitchError> not_saved(std::string detail) {
  return common::fail(LocalSwitchErrorKind::kNotSaved, std::move(detail));
}

}  // namespace

std::string_view kind_text(LocalSwitchErrorKind) {
  return "";
}

boost::asio::awaitable<std::expected<void, LocalSwitchError>> set_local_switch(
    runtime::BlockingPool& blocking, std::shared_ptr<compute_core::LocalPolicyStore> policy,
    LocalSwitch which, bool allowed) {
  // Named before the co_await: GCC 12 mishandles closures built inside one.
  auto job = [policy = std::move(policy), which, allowed]() -> std::expected<void, LocalSwitchError> {
    // The change is a function of the policy in force, which the store supplies, so the other
    // switch is not overwritten from a stale copy held by the caller.
    auto saved = compute_core::update_local_policy(
        *policy, [which, allowed](const compute_core::LocalPolicy& in_force) {
          return with_switch(in_force, which, allowed);
        });
    if (!saved) return not_saved(saved.error().text());
    return {};
  };
  co_return co_await run_blocking_or_abort(blocking, std::move(job), "policy persist panicked");
}

boost::asio::awaitable<std::expected<void, LocalSwitchError>> set_launch_at_login(
    runtime::BlockingPool& blocking, std::shared_ptr<PreferencesHandle> preferences, bool enabled) {
  // The job shares ownership of the handle, so its mutex and watch outlive the save.
  auto job = [preferences = std::move(preferences), enabled]() -> std::expected<void, LocalSwitchError> {
    // Launch at login is the only preference, so a whole new value can be built without reading
    // the current one; with a second member this line would reset it.
    auto saved = save_app_preferences(*preferences, AppPreferences{enabled});
    if (!saved) return not_saved(saved.error().text());
    return {};
  };
  co_return co_await run_blocking_or_abort(blocking, std::move(job), "preferences persist panicked");
}

}  // namespace velkor::desktop_core
