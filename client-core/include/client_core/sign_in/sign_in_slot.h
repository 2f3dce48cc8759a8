// The one place where the current device-code sign-in lives, and the operations through which the
// interface's sign-in and enrolment commands reach it.
//
// The supervisor holds exactly one `SignInSlot` for the life of the process. The slot keeps at most
// one `SignInSession`; `generation` is raised whenever a session is started, cancelled, or dropped
// after a failed completion, which is how a completion that waited learns that its session was
// replaced or cancelled meanwhile. Each session has one sign-in task: it polls the issuer, loads the
// directory and hands its single outcome to every completion waiting for it.
//
// All members may be called from any thread or task. The slot guards itself with a lock that is
// held only for short, non-blocking steps, never across a network wait, so callers need no lock of
// their own. Nothing of a sign-in is written to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/sign_in/sign_in_outcome.h"
#include "client_core/sign_in_slot_error.h"
#include "platform/opener.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"

namespace velkor::client_core {

// What the sign-in needs from the process around it.
struct SignInServices {
  // Where the sign-in tasks run.
  boost::asio::any_io_executor executor;
  // Measures the pauses between token requests and the device code's deadline.
  std::shared_ptr<runtime::Clock> clock;
  // Opens the verification page in the browser.
  std::shared_ptr<platform::Opener> opener;
  // The machine's name as the interface proposes it after the sign-in.
  std::function<std::string()> host_name = client_core::host_name;
};

// A finished sign-in: the person's access token and the directory for the interface.
struct SignedIn {
  std::string access_token;
  SignInOutcome outcome;

  bool operator==(const SignedIn&) const = default;
};

// The one outcome of a sign-in task; every completion gets its own copy.
using SignInResult = std::expected<SignedIn, SignInSlotError>;

// What enrolment and restore take from a completed sign-in.
struct SignedInCredential {
  // The origin in use and the HTTP client of the sign-in.
  ApiClient platform;
  std::string access_token;
};

// One started sign-in.
struct SignInSession {
  // The origin in use (resolved and cleaned) with the HTTP client that the sign-in task and a later
  // enrolment in a workspace share.
  ApiClient platform;
  std::string user_code;
  // The page shown and opened: the complete verification URI when the issuer gave one.
  std::string page_uri;
  // Absent while pending; the access token once a completion has succeeded.
  std::optional<std::string> signed_in_token;
  // The task's outcome once it has sent one; the channel closes without one when the task is
  // aborted.
  runtime::WatchReceiver<std::optional<SignInResult>> result;
  runtime::JoinHandle<void> task;

  SignInPrompt prompt() const { return {user_code, page_uri}; }
};

class SignInSlot {
 public:
  explicit SignInSlot(SignInServices services);
  // Aborts the task of a session still held.
  ~SignInSlot();
  SignInSlot(const SignInSlot&) = delete;
  SignInSlot& operator=(const SignInSlot&) = delete;

  // Starts a sign-in against `api_origin` (blank or absent: the environment's or the built-in
  // origin): resolves and checks the origin, starts the device authorization, spawns the sign-in
  // task, puts the new session in place of any earlier one (whose task is aborted) and opens the
  // verification page in the browser (a failure to open it is logged and does not fail the start).
  // A failed start leaves the slot as it was.
  boost::asio::awaitable<std::expected<SignInPrompt, SignInSlotError>> begin(
      std::optional<std::string> api_origin);

  // The prompt of the session while it is pending; nothing when the slot is empty or signed in.
  std::optional<SignInPrompt> prompt() const;

  // Raises `generation`, takes the session out and aborts its task. Never fails; with an empty slot
  // it only raises `generation`. Also how the slot is emptied after an enrolment or restore.
  void cancel();

  // Waits for the session's outcome without holding the lock. On success, if the session is still
  // the same, stores the access token in it and answers the directory; a session replaced or
  // cancelled meanwhile answers `NoSignIn`. On failure the session (if still the same) is dropped
  // and the error answered. May be called any number of times; every call waits for the same outcome.
  boost::asio::awaitable<std::expected<SignInOutcome, SignInSlotError>> complete();

  // Copies of the origin, the HTTP client and the access token of a completed sign-in; `NoSignIn`
  // when the slot is empty or its session has not completed. The session stays in place.
  std::expected<SignedInCredential, SignInSlotError> signed_in_credential() const;

  std::uint64_t generation() const;

 private:
  SignInServices services_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::optional<SignInSession> session_;
};

}  // namespace velkor::client_core
