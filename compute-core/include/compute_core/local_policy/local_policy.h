#pragma once

// The two switches with which the person at the machine refuses the platform's work without asking
// the platform: serving this desktop to viewers and running workload containers. The policy lives in
// `local-policy.json` in the application data directory, is loaded once by the setup step and is
// held in a watch owned by the supervisor, from which host access, the container executor, the
// daemon and the interface read it. Only the policy commands change it, through `save_local_policy`.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "runtime/watch.h"

namespace velkor::compute_core {

enum class PolicyAllowance {
  kAllowed,  // "allowed"
  kBlocked,  // "blocked"
};

// "allowed" or "blocked", the switch's text in the file and the interface.
std::string_view policy_allowance_text(PolicyAllowance allowance);

// The defaults (used whenever the file is missing or unreadable) block host access and allow
// container execution: a machine serves its desktop only once its person has said so.
struct LocalPolicy {
  PolicyAllowance host_access = PolicyAllowance::kBlocked;
  PolicyAllowance container_execution = PolicyAllowance::kAllowed;

  bool operator==(const LocalPolicy&) const = default;
};

inline constexpr std::string_view kLocalPolicyFileName = "local-policy.json";

// The interface's form (the `local_policy` command's result, the `compute://policy` payload):
// {"host_access":"allowed","container_execution":"blocked"}.
std::string local_policy_interface_json(const LocalPolicy& policy);

// The file's form: the same object, two-space indentation, no newline after the closing brace.
std::string local_policy_file_text(const LocalPolicy& policy);

// Reads the file's form: an object holding both keys exactly once (other keys are ignored), or an
// array of exactly two switches, host access first. Switches are "allowed" or "blocked" in exactly
// How the policy file fails: its text cannot be read as a policy (the detail never quotes the file),
// or the new policy could not be written (the system's reason).
enum class LocalPolicyErrorKind {
  kMalformed,
  kNotSaved,
};
std::string_view kind_text(LocalPolicyErrorKind kind);
using LocalPolicyError = common::Error<LocalPolicyErrorKind>;

// that case; nothing but white space may follow the value.
std::expected<LocalPolicy, LocalPolicyError> parse_local_policy(std::string_view text);

// The policy in the file at `path`, never an error: a missing file gives the defaults silently; a
// file that is there but cannot be read (a link, too large, malformed) gives the defaults and a
// warning. The file is not rewritten. Blocks on the file system.
LocalPolicy load_local_policy(const std::filesystem::path& path);

// The file's path and the writing side of the policy watch. One per process, owned by the
// supervisor; `save_local_policy` may be called from any thread.
class LocalPolicyStore {
 public:
  LocalPolicyStore(std::filesystem::path path, LocalPolicy initial);
  LocalPolicyStore(const LocalPolicyStore&) = delete;
  LocalPolicyStore& operator=(const LocalPolicyStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  LocalPolicy current() const { return sender_.borrow(); }
  // A receiver that has seen the current policy.
  runtime::WatchReceiver<LocalPolicy> subscribe() const { return sender_.subscribe(); }

 private:
  friend std::expected<void, LocalPolicyError> update_local_policy(
      LocalPolicyStore& store, const std::function<LocalPolicy(const LocalPolicy&)>& change);

  std::filesystem::path path_;
  // Held across the publish and the write, so that overlapping saves leave the file holding the
  // value the watch holds.
  std::mutex save_mutex_;
  runtime::WatchSender<LocalPolicy> sender_;
};

// Publishes `policy` to every watcher, then writes the file through its staging file. Watchers see
// the new value whatever happens to the file; a failed write answers the system's reason and leaves
// the file's old content. Blocks on the file system: run it on the blocking pool.
std::expected<void, LocalPolicyError> save_local_policy(LocalPolicyStore& store, const LocalPolicy& policy);

// save_local_policy of `change` applied to the policy in force, read under the same lock: a change of
// one switch never undoes a concurrent change of the other.
std::expected<void, LocalPolicyError> update_local_policy(
    LocalPolicyStore& store, const std::function<LocalPolicy(const LocalPolicy&)>& change);

}  // namespace velkor::compute_core
