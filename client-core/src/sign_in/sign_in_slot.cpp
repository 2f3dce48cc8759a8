/*
 * Holds at most one device sign-in and carries it from the prompt to a usable credential. begin
 * obtains the code, spawns a task that polls for the token and loads the directory, and stores the
 * session; complete waits for the task's result over a watch channel and puts the token into the
 * session, from where signed_in_credential hands it out. The mutex guards the session and the
 * generation counter and is never held across a wait. The counter lets complete notice that its
 * session was replaced or cancelled meanwhile.
 */
#include "client_core/sign_in/sign_in_slot.h"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "client_core/sign_in/device_authorization.h"
#include "client_core/sign_in/sign_in_directory.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velkor::client_core {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "velkor_client_core::sign_in";

auto log() {
  return common::logger(kLogTarget);
}

// White space cut at both ends, then every trailing '/'.
std::string clean_origin(std::string_view origin) {
  // Decoded first because a Unicode white space character can take several bytes, which a
  // byte-wise trim would miss.
  const std::vector<char32_t> scalars = common::decode_utf8_lossy(origin);
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && common::is_unicode_white_space(scalars[first])) ++first;
  while (last > first && common::is_unicode_white_space(scalars[last - 1])) --last;
  // Slashes go after the white space, so "x// " becomes "x".
  std::string cleaned;
  for (std::size_t i = first; i < last; ++i) common::append_utf8(cleaned, scalars[i]);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// Polls for the token, then loads the directory with it. The token is returned only if both
// succeed, so a failed directory load fails the whole sign-in.
asio::awaitable<SignInResult> sign_in_result(DeviceAuthorization authorization, ApiClient platform,
                                             std::shared_ptr<runtime::Clock> clock,
                                             std::function<std::string()> host_name) {
  auto token = co_await poll_device_token(platform.http, std::move(authorization), std::move(clock));
  if (!token) co_return std::unexpected(SignInSlotError(std::move(token.error())));
  auto directory = co_await load_sign_in_directory(platform, *token);
  if (!directory) {
    // The token was issued a moment ago: a 401 means this server does not take it at all.
    if (directory.error().is<PlatformRequestError::SessionExpired>())
      co_return std::unexpected(SignInSlotError(SignInSlotError::NotAccepted{}));
    co_return std::unexpected(SignInSlotError(std::move(directory.error())));
  }
  SignInOutcome outcome{std::move(directory->display_name), std::move(directory->email),
                        std::move(directory->workspaces), directory->more_workspaces_exist, host_name()};
  co_return SignedIn{std::move(*token), std::move(outcome)};
}

// The sign-in task: sends its one outcome and ends. An aborted task sends nothing; the closed
// channel then tells the waiters that the sign-in is gone.
asio::awaitable<void> run_sign_in(DeviceAuthorization authorization, ApiClient platform,
                                  std::shared_ptr<runtime::Clock> clock,
                                  std::function<std::string()> host_name,
                                  runtime::WatchSender<std::optional<SignInResult>> sender) {
  auto result = co_await sign_in_result(std::move(authorization), std::move(platform), std::move(clock),
                                        std::move(host_name));
  // An abort may arrive when the result is already there; this check keeps such a result from
  // being logged or sent.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (result) {
    log()->info("device sign-in approved and the directory loaded");
  } else {
    log()->warn(common::log_fields("device sign-in failed", {{"error", result.error().text()}}));
  }
  sender.send(std::move(result));
}

// The task's outcome; `NoSignIn` when the task ended without one.
asio::awaitable<SignInResult> wait_for_result(runtime::WatchReceiver<std::optional<SignInResult>> result) {
  // The value is written once, so at most two passes.
  for (;;) {
    // Reading also marks the current state as seen, so changed() below waits for a later write.
    // Usually the first pass finds nothing and the second finds the result.
    if (auto value = result.borrow_and_update()) co_return std::move(*value);
    // False means the sender is gone. The value is looked at once more, so a result sent just
    // before the channel closed is not lost.
    if (!co_await result.changed()) {
      if (auto value = result.borrow()) co_return std::move(*value);
      co_return std::unexpected(SignInSlotError(SignInSlotError::NoSignIn{}));
    }
  }
}

}  // namespace

SignInSlot::SignInSlot(SignInServices services) : services_(std::move(services)) {}

// Aborting is enough: the task owns its arguments and holds no reference to the slot.
SignInSlot::~SignInSlot() {
  std::lock_guard lock(mutex_);
  if (session_) session_->task.abort();
}

// The stored session is not touched until the device authorization has succeeded, so a begin that
// fails leaves an earlier sign-in running.
asio::awaitable<std::expected<SignInPrompt, SignInSlotError>> SignInSlot::begin(
    std::optional<std::string> api_origin) {
  const std::string origin = clean_origin(resolve_api_origin(api_origin));
  if (auto usable = normalize_api_origin(origin); !usable)
    co_return std::unexpected(SignInSlotError(usable.error()));

  // This client serves only the steps up to the device authorization. Polling, the directory and
  // later calls with the credential use the second one, created below.
  auto steps_http = HttpClient::create();
  if (!steps_http)
    co_return std::unexpected(SignInSlotError(SignInError::Transport{steps_http.error().text()}));
  auto authorization = co_await begin_device_authorization(*steps_http, origin);
  if (!authorization) co_return std::unexpected(SignInSlotError(std::move(authorization.error())));

  auto platform_http = HttpClient::create();
  if (!platform_http) {
    co_return std::unexpected(SignInSlotError(PlatformRequestError::Transport{platform_http.error().text()}));
  }
  ApiClient platform{origin, std::move(*platform_http)};
  // Taken before the authorization is moved into the task.
  const SignInPrompt prompt{authorization->user_code, authorization->page_uri()};

  auto [sender, receiver] = runtime::make_watch<std::optional<SignInResult>>(std::nullopt);
  auto task =
      runtime::spawn(services_.executor, run_sign_in(std::move(*authorization), platform, services_.clock,
                                                     services_.host_name, std::move(sender)));
  {
    // The new task is already running when it replaces the old one. If two calls to begin overlap,
    // the one that gets here last aborts the other's task and keeps the slot.
    std::lock_guard lock(mutex_);
    ++generation_;
    if (session_) session_->task.abort();
    session_.emplace(SignInSession{std::move(platform), prompt.user_code, prompt.verification_uri,
                                   std::nullopt, std::move(receiver), std::move(task)});
  }
  log()->info("device sign-in started; waiting for approval in the browser");

  // A browser that does not open is only logged: the caller still receives the prompt and can show
  // the address.
  if (services_.opener) {
    if (auto opened = services_.opener->open_url(prompt.verification_uri); !opened) {
      log()->warn("could not open the sign-in page: {}", opened.error().text());
    }
  }
  co_return prompt;
}

// Empty once complete has stored a token. A task that has finished but was not collected yet still
// shows its prompt.
std::optional<SignInPrompt> SignInSlot::prompt() const {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->signed_in_token) return std::nullopt;
  return session_->prompt();
}

// The generation moves even without a session, and a complete that is still waiting then ends with
// an error instead of storing a token.
void SignInSlot::cancel() {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (session_) {
    session_->task.abort();
    session_.reset();
  }
}

// Copies the receiver and notes the generation under one lock, so the two belong to the same
// session; the wait itself runs unlocked.
asio::awaitable<std::expected<SignInOutcome, SignInSlotError>> SignInSlot::complete() {
  std::optional<runtime::WatchReceiver<std::optional<SignInResult>>> result;
  std::uint64_t noted = 0;
  {
    std::lock_guard lock(mutex_);
    if (session_) {
      noted = generation_;
      result.emplace(session_->result);
    }
  }
  if (!result) co_return std::unexpected(SignInSlotError(SignInSlotError::NoSignIn{}));

  SignInResult outcome = co_await wait_for_result(std::move(*result));

  std::lock_guard lock(mutex_);
  // If complete noted generation 3 and a new begin has made it 4, a success of the old task is
  // answered with NoSignIn, and its token never enters the new session.
  const bool same_session = generation_ == noted && session_.has_value();
  if (outcome) {
    if (!same_session) co_return std::unexpected(SignInSlotError(SignInSlotError::NoSignIn{}));
    session_->signed_in_token = std::move(outcome->access_token);
    co_return std::move(outcome->outcome);
  }
  // Only the session that failed is dropped. When two callers wait on generation 3, the first
  // moves it to 4; the second then just returns the error and cannot remove a sign-in begun since.
  if (generation_ == noted) {
    ++generation_;
    if (session_) {
      session_->task.abort();
      session_.reset();
    }
  }
  co_return std::unexpected(std::move(outcome.error()));
}

// Requires a successful complete before it. The session keeps its own token, so the credential can
// be fetched repeatedly until the session is cancelled or replaced.
std::expected<SignedInCredential, SignInSlotError> SignInSlot::signed_in_credential() const {
  std::lock_guard lock(mutex_);
  if (!session_ || !session_->signed_in_token)
    return std::unexpected(SignInSlotError(SignInSlotError::NoSignIn{}));
  return SignedInCredential{session_->platform, *session_->signed_in_token};
}

// Moves on begin, on cancel and when complete drops a failed session, but not when a sign-in
// succeeds.
std::uint64_t SignInSlot::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace velkor::client_core
