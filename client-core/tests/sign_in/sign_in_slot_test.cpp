// The sign-in slot's generation rules: what a completion answers when its session was replaced,
// cancelled or already finished, and what the slot holds afterwards.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "client_core/sign_in/sign_in_slot.h"
#include "sign_in/sign_in_fixture.h"

namespace velkor::client_core::test {
namespace {

using testing::SimAnswer;
using testing::SimResponse;

const SignInSlotError kNoSignIn{SignInSlotError::NoSignIn{}};

class SignInSlotTest : public SignInFixture {
 protected:
  // Waits (bounded) until the sign-in task sleeps between polls.
  void wait_until_polling() {
    ASSERT_TRUE(testing::eventually([&] { return clock_->sleeper_count() != 0; }, kBoundedWait, 1ms));
    ASSERT_EQ(clock_->sleeper_count(), 1u);
  }

  template <class T>
  T settle(std::future<T>& future) {
    if (future.wait_for(kBoundedWait) != std::future_status::ready)
      throw std::runtime_error("did not settle");
    return future.get();
  }
};

TEST_F(SignInSlotTest, AnEmptySlotHasNoPromptOutcomeOrCredential) {
  SignInSlot slot(services());
  EXPECT_EQ(slot.prompt(), std::nullopt);
  EXPECT_EQ(await(slot.complete()), std::unexpected(kNoSignIn));
  EXPECT_EQ(slot.signed_in_credential(), std::unexpected(kNoSignIn));
  // Cancelling an empty slot still moves the generation on.
  slot.cancel();
  EXPECT_EQ(slot.generation(), 1u);
  EXPECT_EQ(command_error_of(kNoSignIn), (CommandError{ErrorCode::signInLost, "no sign-in is in progress"}));
}

TEST_F(SignInSlotTest, CancelWhileACompletionWaitsAnswersNoSignInAndStopsPolling) {
  SignInSlot slot(services());
  ASSERT_TRUE(await(slot.begin(sim_->origin())));
  auto waiting = start(slot.complete());
  wait_until_polling();

  slot.cancel();
  EXPECT_EQ(settle(waiting), std::unexpected(kNoSignIn));
  EXPECT_EQ(slot.prompt(), std::nullopt);
  EXPECT_EQ(slot.generation(), 2u);
  EXPECT_EQ(await(slot.complete()), std::unexpected(kNoSignIn));
  // The aborted task no longer sleeps on the clock and sends nothing when time passes.
  EXPECT_TRUE(testing::eventually([&] { return clock_->sleeper_count() == 0; }, kBoundedWait, 1ms));
  clock_->advance(std::chrono::minutes(1));
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SignInSlotTest, ANewStartWhileACompletionWaitsAnswersNoSignInToTheOldWaiter) {
  SignInSlot slot(services());
  const auto first = await(slot.begin(sim_->origin()));
  ASSERT_TRUE(first);
  auto old_waiter = start(slot.complete());
  wait_until_polling();

  const auto second = await(slot.begin(sim_->origin()));
  ASSERT_TRUE(second);
  EXPECT_NE(second->user_code, first->user_code);
  EXPECT_EQ(settle(old_waiter), std::unexpected(kNoSignIn));
  EXPECT_EQ(slot.prompt(), *second);
  EXPECT_EQ(slot.generation(), 2u);

  auto new_waiter = start(slot.complete());
  const auto outcome = drive(new_waiter);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(SignInSlotTest, AnOutcomeSentAfterItsSessionWasReplacedIsNotStoredInTheNewOne) {
  // The task is held just before it sends its outcome, while the test starts another sign-in; the
  // abort of the old task reaches it only after it has sent.
  auto reached = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto held_services = services();
  held_services.host_name = [reached, released, first = std::make_shared<std::atomic<bool>>(true)] {
    if (first->exchange(false)) {
      reached->set_value();
      released.wait_for(kBoundedWait);
    }
    return std::string("test-box");
  };
  SignInSlot slot(held_services);
  ASSERT_TRUE(await(slot.begin(sim_->origin())));
  auto old_waiter = start(slot.complete());
  wait_until_polling();
  clock_->advance(std::chrono::seconds(5));
  ASSERT_EQ(reached->get_future().wait_for(kBoundedWait), std::future_status::ready);

  const auto second = await(slot.begin(sim_->origin()));
  ASSERT_TRUE(second);
  release->set_value();
  EXPECT_EQ(settle(old_waiter), std::unexpected(kNoSignIn));
  EXPECT_EQ(slot.prompt(), *second);
  EXPECT_EQ(slot.signed_in_credential(), std::unexpected(kNoSignIn));
}

TEST_F(SignInSlotTest, EveryCompletionGetsTheOneOutcomeAndTheSessionKeepsTheToken) {
  SignInSlot slot(services());
  ASSERT_TRUE(await(slot.begin(sim_->origin())));
  // Pending: no credential for enrolment yet.
  EXPECT_EQ(slot.signed_in_credential(), std::unexpected(kNoSignIn));

  auto first = start(slot.complete());
  auto second = start(slot.complete());
  const auto first_outcome = drive(first);
  const auto second_outcome = settle(second);
  ASSERT_TRUE(first_outcome) << first_outcome.error().text();
  EXPECT_EQ(second_outcome, first_outcome);
  // Collected again later: the same outcome, without another sign-in.
  EXPECT_EQ(await(slot.complete()), first_outcome);
  EXPECT_EQ(token_requests(), 1u);

  EXPECT_EQ(slot.prompt(), std::nullopt);
  EXPECT_EQ(slot.generation(), 1u);
  const auto credential = slot.signed_in_credential();
  ASSERT_TRUE(credential);
  EXPECT_EQ(state_.access_tokens.count(credential->access_token), 1u);
  // Taking the credential leaves the session in place; a cancel (as after enrolment) empties it.
  EXPECT_TRUE(slot.signed_in_credential());
  slot.cancel();
  EXPECT_EQ(slot.signed_in_credential(), std::unexpected(kNoSignIn));
}

TEST_F(SignInSlotTest, AFailureReachesEveryWaiterAndThenEmptiesTheSlotOnce) {
  SignInSlot slot(services());
  ASSERT_TRUE(await(slot.begin(sim_->origin())));
  sim_->script("POST", "/oauth/token",
               {SimAnswer::respond(SimResponse::json(400, {{"error", "access_denied"}}))});
  // Both must have taken their copy of the result before the task fails. They start on one strand,
  // in order, and each runs until it parks on the outcome; a marker posted behind them on that strand
  // runs only once both are parked.
  auto strand = boost::asio::make_strand(runtime_.executor());
  auto first = boost::asio::co_spawn(strand, slot.complete(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(strand, slot.complete(), boost::asio::use_future);
  std::promise<void> both_waiting;
  boost::asio::post(strand, [&both_waiting] { both_waiting.set_value(); });
  ASSERT_EQ(both_waiting.get_future().wait_for(kBoundedWait), std::future_status::ready);
  const SignInSlotError denied{SignInError{SignInError::Denied{}}};
  EXPECT_EQ(drive(first), std::unexpected(denied));
  EXPECT_EQ(settle(second), std::unexpected(denied));
  // Raised once, by whichever waiter came back first; the session is gone.
  EXPECT_EQ(slot.generation(), 2u);
  EXPECT_EQ(slot.prompt(), std::nullopt);
  EXPECT_EQ(await(slot.complete()), std::unexpected(kNoSignIn));
}

TEST(SignInForms, InterfaceValuesKeepKeyOrderAndWriteAMissingEmailAsNull) {
  const SignInOutcome outcome{"Ada", std::nullopt, {{"o1", "Org", "w1", "Work"}}, true, "box"};
  EXPECT_EQ(
      sign_in_outcome_to_value(outcome).dump(),
      R"({"display_name":"Ada","email":null,"workspaces":[{"org_id":"o1","org_name":"Org","workspace_id":"w1",)"
      R"("workspace_name":"Work"}],"more_workspaces_exist":true,"default_machine_name":"box"})");
  EXPECT_EQ(sign_in_prompt_to_value({"WDJB-MJHT", "https://login.velkor.io/device"}).dump(),
            R"({"user_code":"WDJB-MJHT","verification_uri":"https://login.velkor.io/device"})");
}

TEST(HostName, IsTrimmedAndUnknownWhenBlankOrUnreadable) {
  EXPECT_EQ(normalize_host_name(" box-1 \n"), "box-1");
  EXPECT_EQ(normalize_host_name(" \t"), "unknown");
  EXPECT_EQ(normalize_host_name(""), "unknown");
  EXPECT_EQ(normalize_host_name(std::nullopt), "unknown");
  // Bytes that are not UTF-8 (a host name is any bytes to the kernel) are as good as unreadable.
  EXPECT_EQ(normalize_host_name(std::string("box-\xff")), "unknown");
  EXPECT_EQ(normalize_host_name(std::string(" b\xc3\xb6x ")), "b\xc3\xb6x");
  EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace velkor::client_core::test
