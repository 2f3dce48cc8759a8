/*
 * Lets a test feed commands through a queue to run_input_injection on a thread of its own and read
 * back, as words such as "press button Left", what the thread asked of its injector. The test, the
 * options' factory and the injectors it makes share one journal, so the record outlives an
 * injector. An answered batch or drain() marks a point where earlier commands are finished; stop()
 * comes last because it cancels the token. The same harness runs real injectors when given
 * display_injection_options(), and the builders at the end make the viewer events to send.
 */
#pragma once

// A recording keyboard and mouse injector and a harness that runs the input thread on it, for the
// thread's bookkeeping, batches and failure paths without an X server.

#include "server/input_capture/input_injection.h"

#include "testing/eventually.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::server::input_testing {

// What the fake injectors did, in order, and what they are told to fail.
struct InjectorJournal {
  // Not recursive: code that holds it must not call snapshot() or fail(), which lock it
  // themselves.
  std::mutex mu;
  // Filled before the outcome is decided, so an operation that is scripted to fail is listed too.
  std::vector<std::string> ops;
  // Matched on the whole text, arguments included: "move 2 2" fails that move and no other. An
  // entry stays until it is removed, so later matches fail as well.
  std::map<std::string, std::string> failures;    // operation -> the injector's error text
  std::function<void(const std::string&)> on_op;  // runs on the input thread after each operation
  // Counts attempts, including those that creation_fails turns down.
  int creations = 0;
  bool creation_fails = false;
  platform::PointerPosition pointer{};

  // Hands out a copy made under the lock, so the caller can compare it while the input thread goes
  // on adding.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return ops;
  }
  void fail(const std::string& op, std::string text) {
    std::lock_guard lock(mu);
    failures[op] = std::move(text);
  }
};

inline std::string stroke_word(platform::Stroke stroke) {
  switch (stroke) {
    case platform::Stroke::kPress:
      return "press";
    case platform::Stroke::kRelease:
      return "release";
    case platform::Stroke::kClick:
      break;
  }
  return "click";
}

// Each override turns its call into one line of text and lets record() decide the result. Tests
// compare these texts and also pass them to fail(), so a changed format has to be changed there
// too.
class FakeInputInjector final : public platform::InputInjector {
 public:
  explicit FakeInputInjector(std::shared_ptr<InjectorJournal> journal) : journal_(std::move(journal)) {}

  std::expected<void, platform::InputInjectorError> key(const InjectionKey& key,
                                                        platform::Stroke stroke) override {
    return record(stroke_word(stroke) + " " + platform::key_name(key));
  }
  std::expected<void, platform::InputInjectorError> button(MouseButton button,
                                                           platform::Stroke stroke) override {
    return record(fmt::format("{} button {}", stroke_word(stroke), platform::button_name(button)));
  }
  std::expected<void, platform::InputInjectorError> move_to(std::int32_t x, std::int32_t y) override {
    return record(fmt::format("move {} {}", x, y));
  }
  std::expected<void, platform::InputInjectorError> scroll(platform::ScrollAxis axis,
                                                           std::int32_t steps) override {
    return record(fmt::format("scroll {} {}",
                              axis == platform::ScrollAxis::kVertical ? "vertical" : "horizontal", steps));
  }
  std::expected<void, platform::InputInjectorError> type_text(std::string_view text) override {
    return record(fmt::format("type {}", text));
  }
  // Recorded like the other operations, so "pointer" can be scripted to fail. record() has let go
  // of the lock before it is taken again here.
  std::expected<platform::PointerPosition, platform::InputInjectorError> pointer_position() override {
    if (auto r = record("pointer"); !r) return std::unexpected(r.error());
    std::lock_guard lock(journal_->mu);
    return journal_->pointer;
  }

 private:
  // Notes the operation and copies the hook and any scripted failure in one locked step, then acts
  // on the copies with the lock released.
  std::expected<void, platform::InputInjectorError> record(const std::string& op) {
    std::function<void(const std::string&)> hook;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(journal_->mu);
      journal_->ops.push_back(op);
      hook = journal_->on_op;
      if (auto it = journal_->failures.find(op); it != journal_->failures.end()) failure = it->second;
    }
    // Outside the lock, so a hook may use the journal's own methods. The failure was looked up
    // earlier: one scripted by the hook affects the next matching operation, not this one.
    if (hook) hook(op);
    // A scripted failure's text is the whole text the injector gives.
    if (failure) return common::fail(platform::InputInjectorErrorKind::kUnavailable, *failure);
    return {};
  }

  std::shared_ptr<InjectorJournal> journal_;
};

// The input thread run on a thread of the test with a geometry watch; stopped and joined by stop()
// or the destructor.
class InputThreadHarness {
 public:
  explicit InputThreadHarness(InputInjectionOptions options, desktop::CaptureGeometry geometry = {})
      : geometry_(runtime::make_watch(geometry)) {
    auto [tx, rx] = runtime::make_channel<InputCommand>(kInputQueueCapacity);
    sender.emplace(std::move(tx));
    // The closure owns the command receiver and options and has its own copies of the token and
    // the watch's receiver, so the thread does not reach into the harness.
    thread_ = std::thread(
        [rx = std::move(rx), g = geometry_.second, token = token, options = std::move(options)]() mutable {
          run_input_injection(std::move(rx), std::move(g), std::move(token), std::move(options));
        });
  }
  InputThreadHarness(const InputThreadHarness&) = delete;
  InputThreadHarness& operator=(const InputThreadHarness&) = delete;
  // A std::thread destroyed while joinable terminates the process, hence the join here.
  ~InputThreadHarness() { stop(); }

  // Goes round the command queue, so it has no fixed order against commands still waiting. Call
  // drain() first when an earlier move must see the old geometry.
  void set_geometry(desktop::CaptureGeometry geometry) { geometry_.first.send(geometry); }

  // A failed ASSERT leaves this function but not the test, which is marked as failed and carries
  // on.
  void send(InputCommand command) { ASSERT_TRUE(sender->try_send(std::move(command))); }

  // Cancels the token and wakes the thread as the start task does, then joins it.
  void stop() {
    // Lets the destructor follow an explicit stop() without doing anything.
    if (!thread_.joinable()) return;
    // Cancelled before the event is sent, so the thread finds the token set when the event wakes
    // it. In the other order it could take the event and go back to waiting.
    token.cancel();
    remote_desktop::v1::InputEvent release;
    release.set_release_all(true);
    (void)sender->try_send(InputCommand{InputCommand::Viewer{std::move(release)}});
    thread_.join();
  }

  // Sends a batch and waits for its answer.
  std::vector<ActionOutcome> run_batch(std::vector<InjectionAction> actions,
                                       runtime::Sender<ClipboardCommand> clipboard) {
    // The reply end travels inside the command. If the thread drops the command, that end goes
    // with it and the wait finishes without an answer.
    auto [reply, answer] = runtime::make_oneshot<std::vector<ActionOutcome>>();
    send(InputCommand{InputCommand::Batch{std::move(actions), std::move(clipboard), std::move(reply)}});
    return answered(wait_answer(answer));
  }

  // Waits until every command sent so far has run (commands run in queue order; an empty batch
  // injects nothing).
  void drain() {
    auto [reply, answer] = runtime::make_oneshot<std::vector<ActionOutcome>>();
    send(InputCommand{
        InputCommand::Batch{{}, runtime::make_channel<ClipboardCommand>(1).first, std::move(reply)}});
    (void)wait_answer(answer);  // none once the token is cancelled: the thread drops the batch
  }

  PointerAnswer query_pointer() {
    auto [reply, answer] = runtime::make_oneshot<PointerAnswer>();
    send(InputCommand{InputCommand::PointerPosition{std::move(reply)}});
    return answered(wait_answer(answer));
  }

  runtime::CancellationToken token;
  // Optional because the channel is made in the constructor's body, where its two ends part ways.
  std::optional<runtime::Sender<InputCommand>> sender;

 private:
  // The answer, or nothing once the thread dropped the command.
  template <class T>
  static std::optional<T> wait_answer(runtime::OneshotReceiver<T>& answer) {
    // Polls each millisecond for up to 30 seconds of real time, whatever clock the thread uses. A
    // value or a dropped sender ends the wait; running out of time records a failure and also
    // returns nothing.
    std::optional<T> got;
    EXPECT_TRUE(velkor::testing::eventually(
        [&] {
          auto r = answer.try_recv();
          if (r) got.emplace(std::move(*r));
          return r.has_value() || r.error() == runtime::OneshotTryError::kSenderDropped;
        },
        std::chrono::milliseconds(30'000), std::chrono::milliseconds(1)));
    return got;
  }

  // Throws on a missing answer, so the test ends there instead of reading an empty optional.
  template <class T>
  static T answered(std::optional<T> answer) {
    if (!answer) throw std::runtime_error("the input thread gave no answer");
    return std::move(*answer);
  }

  std::pair<runtime::WatchSender<desktop::CaptureGeometry>, runtime::WatchReceiver<desktop::CaptureGeometry>>
      geometry_;
  std::thread thread_;
};

inline InputInjectionOptions fake_injection_options(std::shared_ptr<InjectorJournal> journal,
                                                    std::shared_ptr<runtime::Clock> clock) {
  return {[journal]() -> std::expected<std::unique_ptr<platform::InputInjector>, InputError> {
            std::lock_guard lock(journal->mu);
            // Raised before the failure check, so a refused attempt counts.
            ++journal->creations;
            if (journal->creation_fails)
              return common::fail(InputErrorKind::kInjectorFailed, "no display here");
            return std::make_unique<FakeInputInjector>(journal);
          },
          std::move(clock)};
}

// Real injectors on `display`, with the system clock.
inline InputInjectionOptions display_injection_options(std::string display) {
  return {[display =
               std::move(display)]() -> std::expected<std::unique_ptr<platform::InputInjector>, InputError> {
            auto made = platform::InputInjector::create(display);
            if (!made) return common::fail(InputErrorKind::kInjectorFailed, made.error().text());
            return std::move(*made);
          },
          std::make_shared<runtime::SystemClock>()};
}

// The input thread on recording injectors and a manual clock.
class FakeInputThread : public InputThreadHarness {
 public:
  // Delegates because the base needs the journal and clock for its options, while the members, set
  // after the base, must point at the same two objects.
  explicit FakeInputThread(desktop::CaptureGeometry geometry = {})
      : FakeInputThread(std::make_shared<InjectorJournal>(), std::make_shared<runtime::ManualClock>(),
                        geometry) {}

  std::shared_ptr<InjectorJournal> journal;
  std::shared_ptr<runtime::ManualClock> clock;

 private:
  // The base starts the thread before the two members are set, and they are destroyed before the
  // base joins it. Both are harmless to the thread, since the options hold shared pointers of
  // their own.
  FakeInputThread(std::shared_ptr<InjectorJournal> j, std::shared_ptr<runtime::ManualClock> c,
                  desktop::CaptureGeometry geometry)
      : InputThreadHarness(fake_injection_options(j, c), geometry),
        journal(std::move(j)),
        clock(std::move(c)) {}
};

inline remote_desktop::v1::InputEvent key_event(std::string type, std::string code, std::string key,
                                                bool repeat = false) {
  remote_desktop::v1::InputEvent e;
  auto* k = e.mutable_keyboard();
  k->set_event_type(std::move(type));
  k->set_code(std::move(code));
  k->set_key(std::move(key));
  k->set_repeat(repeat);
  return e;
}

// Button numbers follow the browser: 0 left, 1 middle, 2 right. Direction 1 is down and 2 is up;
// it is an int so that a test can also send 0, no direction.
inline remote_desktop::v1::InputEvent button_event(std::uint32_t key, int direction) {
  remote_desktop::v1::InputEvent e;
  e.mutable_mouse_key()->set_key(key);
  e.mutable_mouse_key()->set_event_type(static_cast<remote_desktop::v1::ButtonDirection>(direction));
  return e;
}

inline remote_desktop::v1::InputEvent move_event(std::int32_t x, std::int32_t y) {
  remote_desktop::v1::InputEvent e;
  e.mutable_mouse_move()->set_x(x);
  e.mutable_mouse_move()->set_y(y);
  return e;
}

// Positive y scrolls down and positive x scrolls right.
inline remote_desktop::v1::InputEvent scroll_event(std::int32_t x, std::int32_t y) {
  remote_desktop::v1::InputEvent e;
  e.mutable_mouse_scroll()->set_x(x);
  e.mutable_mouse_scroll()->set_y(y);
  return e;
}

inline remote_desktop::v1::InputEvent release_all_event() {
  remote_desktop::v1::InputEvent e;
  e.set_release_all(false);  // any value releases
  return e;
}

inline InputCommand viewer(remote_desktop::v1::InputEvent e) {
  return InputCommand{InputCommand::Viewer{std::move(e)}};
}

}  // namespace velkor::server::input_testing
