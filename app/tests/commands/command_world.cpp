/*
 * Builds the world the command tests run in: a supervisor over scratch files, an update checker
 * the tests script, and a context that points at both. A call goes through bridge_invoke, which
 * hands its outcome to a callback that fills a RecordedCall. The test thread blocks on that record
 * while the runtime's threads may still be working, so the record has its own lock and condition
 * variable.
 */
#include "command_world.h"

#include "compute_core/local_policy/local_policy.h"
#include "runtime/select.h"

namespace velkor::app::test {

boost::asio::awaitable<void> StandInUpdateChecker::check() {
  {
    // The flag and the counter change under one lock, so an overlapping check returns without
    // being counted. The block ends before the first co_await, since a coroutine must not suspend
    // while it holds a std::mutex.
    std::lock_guard lock(mu_);
    if (checking_) co_return;
    checking_ = true;
    ++checks_started_;
  }
  auto held = held_.subscribe();
  // Reading also marks the value as seen, so changed() waits for a later send. If a hold is set
  // again before the loop looks, the check keeps waiting.
  while (held.borrow_and_update()) {
    if (!co_await held.changed()) break;
  }
  std::lock_guard lock(mu_);
  checking_ = false;
}

void StandInUpdateChecker::hold_checks(bool hold) {
  held_.send(hold);
}

boost::asio::awaitable<std::expected<void, client_core::CommandError>> StandInUpdateChecker::install() {
  std::lock_guard lock(mu_);
  co_return install_result_;
}

CommandWorld::CommandWorld() {
  const auto policy_path = settings_dir() / compute_core::kLocalPolicyFileName;
  desktop_core::SupervisorOptions options{
      rt_.executor(),
      &rt_.blocking(),
      std::make_shared<compute_core::ComputeStateStore>(data_dir() / "compute-state.json",
                                                        std::make_shared<MemorySeedStore>()),
      std::make_shared<runtime::SystemClock>(),
      opener_,
      "https://api.invalid",
      policy_path,
      compute_core::LocalPolicy{}};
  options.preferences = std::make_shared<desktop_core::PreferencesHandle>(
      settings_dir() / desktop_core::kAppPreferencesFileName, desktop_core::AppPreferences{});
  supervisor_ = std::make_shared<desktop_core::ComputeSupervisor>(std::move(options));
  context_.app.executor = rt_.executor();
  context_.app.opener = opener_;
  context_.app.log_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
    return data_dir() / "logs";
  };
  context_.app.show_main_window = [this] { ++show_main_calls_; };
  context_.app.request_quit = [this] { ++quit_calls_; };
  context_.supervisor = supervisor_;
  context_.checker = checker_;
}

CommandWorld::~CommandWorld() {
  // The callbacks in context_ capture this, so the threads are stopped and joined while the
  // members they touch still exist.
  rt_.stop();
  rt_.join();
}

std::shared_ptr<RecordedCall> start_call(const CommandContext& context, std::string_view name,
                                         nlohmann::json args) {
  auto record = std::make_shared<RecordedCall>();
  bridge_invoke(context, name, std::move(args), CommandAnswer([record](CommandOutcome outcome) {
                  {
                    std::lock_guard lock(record->mu);
                    record->answers.push_back(std::move(outcome));
                  }
                  record->cv.notify_all();
                }));
  return record;
}

CommandOutcome answer_of(std::string_view name, RecordedCall& record) {
  auto answer = record.wait();
  // Reached once kCommandWait has passed without an answer. Throwing fails the test, where a
  // return value would need an invented outcome.
  if (!answer) throw std::runtime_error("the command did not answer");
  EXPECT_EQ(record.count(), 1u) << name;
  return *answer;
}

std::shared_ptr<RecordedCall> CommandWorld::start(std::string_view name, nlohmann::json args) {
  return start_call(context_, name, std::move(args));
}

CommandOutcome CommandWorld::call(std::string_view name, nlohmann::json args) {
  return answer_of(name, *start(name, std::move(args)));
}

nlohmann::ordered_json command_error_value(client_core::ErrorCode code, std::string detail) {
  return client_core::command_error_to_value(client_core::CommandError{code, std::move(detail)});
}

}  // namespace velkor::app::test
