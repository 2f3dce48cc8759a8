#pragma once

// The person's local changes: the two switches of the local policy and the launch-at-login
// preference. Each change runs as one job on the blocking pool that publishes the whole new value to
// its watch and then writes its file; the file's lock is held across both, so the file always ends
// with the value published last. A failed write leaves the new value in force until the next start
// and answers the write's error text. A job that throws ends the process: the watch and the file can
// no longer be trusted to agree.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "compute_core/local_policy/local_policy.h"
#include "desktop_core/app_preferences.h"
#include "runtime/blocking_pool.h"

namespace velkor::desktop_core {

enum class LocalSwitch {
  kHostAccess,
  kContainerExecution,
};

// A change fails in one way: its file could not be written (the detail is the write's text).
enum class LocalSwitchErrorKind { kNotSaved };
std::string_view kind_text(LocalSwitchErrorKind kind);
using LocalSwitchError = common::Error<LocalSwitchErrorKind>;

// Sets one switch to "allowed" or "blocked", keeping the other as it is in force at that moment.
boost::asio::awaitable<std::expected<void, LocalSwitchError>> set_local_switch(
    runtime::BlockingPool& blocking, std::shared_ptr<compute_core::LocalPolicyStore> policy,
    LocalSwitch which, bool allowed);

// Sets whether the application starts at login.
boost::asio::awaitable<std::expected<void, LocalSwitchError>> set_launch_at_login(
    runtime::BlockingPool& blocking, std::shared_ptr<PreferencesHandle> preferences, bool enabled);

}  // namespace velkor::desktop_core
