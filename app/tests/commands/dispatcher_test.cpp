/*
 * Checks the path every command shares: finding the name, fetching shared state, reading arguments
 * and giving one answer. Errors found on this path are plain strings, while a command's own
 * rejection is a JSON object, and bridge_text_of keeps the two apart. Most tests go through the
 * bridge with call; the first also calls invoke_handler directly, to see what the dispatcher
 * itself leaves undone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "command_world.h"
#include "commands/dispatcher.h"

namespace velkor::app::test {
namespace {

using client_core::ErrorCode;

class DispatcherTest : public CommandWorld {};

// Returns a marker for a success or for a rejection that is not a string, so a comparison fails
// with readable text instead of an exception from get.
std::string bridge_text_of(const CommandOutcome& outcome) {
  if (outcome || !outcome.error().value.is_string()) return "<not a bridge text>";
  return outcome.error().value.get<std::string>();
}

// The names differ from real ones by case, a trailing space, or one letter too few or too many, so
// a lookup that folds, trims or matches prefixes would be caught.
TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  for (const char* name : {"Compute_Status", "COMPUTE_STATUS", "compute_status ", "compute_statu",
                           "compute_statuss", "", "begin_sign_inn"}) {
    SCOPED_TRACE(name);
    CommandAnswer untouched(
        [](CommandOutcome) { ADD_FAILURE() << "the dispatcher answered an unknown name"; });
    // For an unknown name the dispatcher returns false and leaves the answer unused. The bridge
    // then writes the "not found" text, which the call below sees.
    EXPECT_FALSE(invoke_handler(context_, name, nlohmann::json::object(), untouched));
    EXPECT_FALSE(untouched.answered());
    EXPECT_EQ(bridge_text_of(call(name)), "Command " + std::string(name) + " not found");
  }
  CommandAnswer taken([](CommandOutcome) {});
  EXPECT_TRUE(invoke_handler(context_, "compute_status", nlohmann::json::object(), taken));
  // The answer is there as soon as invoke_handler returns, so this command runs without waiting on
  // the runtime.
  EXPECT_TRUE(taken.answered());
}

// Goes through the whole table, so a new command is covered without a change here. What is
// answered does not matter, as many of these calls lack their arguments; a missing or a second
// answer fails the test.
TEST_F(DispatcherTest, EveryCommandAnswersExactlyOnceWhateverItsArguments) {
  for (const auto& entry : command_table()) {
    // null and an array are not objects, so looking up a key in them must end in an answer and not
    // in an exception. All calls share one world, so effects of earlier commands stay in place for
    // later ones.
    for (const auto& args : {nlohmann::json::object(), nlohmann::json(nullptr), nlohmann::json::array()}) {
      SCOPED_TRACE(std::string(entry.name) + " " + args.dump());
      auto record = start(entry.name, args);
      ASSERT_TRUE(record->wait());
      EXPECT_EQ(record->count(), 1u);
    }
  }
}

TEST_F(DispatcherTest, ArgumentsAreReadStrictly) {
  const std::string decide = "invalid args `requestId` for command `decide_consent`: ";
  // Each case gives the start of the expected text, so a longer explanation after it does not
  // break the test.
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string text_prefix;
  };
  // A missing key and a wrong type have different texts. The number cases show that nothing is
  // converted: -1, 1.5 and "7" are all refused, though the last reads as a number.
  const Case cases[] = {
      {"decide_consent",
       {{"approved", true}},
       decide + "command decide_consent missing required key requestId"},
      {"decide_consent",
       {{"requestId", -1}, {"approved", true}},
       decide + "expected an unsigned 64-bit integer"},
      {"decide_consent",
       {{"requestId", 1.5}, {"approved", true}},
       decide + "expected an unsigned 64-bit integer"},
      {"decide_consent",
       {{"requestId", "7"}, {"approved", true}},
       decide + "expected an unsigned 64-bit integer"},
      {"decide_consent",
       {{"requestId", 7}},
       "invalid args `approved` for command `decide_consent`: command decide_consent missing required key "
       "approved"},
      {"decide_consent",
       {{"requestId", 7}, {"approved", "yes"}},
       "invalid args `approved` for command `decide_consent`: expected a boolean"},
      {"end_session", nlohmann::json::object(),
       "invalid args `sessionId` for command `end_session`: command end_session missing required key "
       "sessionId"},
      {"end_session",
       {{"sessionId", 3}},
       "invalid args `sessionId` for command `end_session`: expected a string"},
      {"set_host_access",
       {{"allowed", nullptr}},
       "invalid args `allowed` for command `set_host_access`: expected a boolean"},
      {"set_launch_at_login",
       {{"allowed", true}},
       "invalid args `enabled` for command `set_launch_at_login`: command set_launch_at_login missing "
       "required key enabled"},
      {"open_plans", {{"url", false}}, "invalid args `url` for command `open_plans`: expected a string"},
      {"open_permission_settings",
       {{"pane", "camera"}},
       "invalid args `pane` for command `open_permission_settings`: `camera` names no pane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_THAT(bridge_text_of(call(c.command, c.args)), ::testing::StartsWith(c.text_prefix));
  }
  // Every whole number from 0 to 2^64 - 1 is an id; one that is not pending decides nothing.
  for (const char* args :
       {R"({"requestId":0,"approved":true})", R"({"requestId":18446744073709551615,"approved":false})"}) {
    // Parsed from text, so the largest id arrives as 18446744073709551615. A reader that went
    // through a signed integer or a double would lose it.
    EXPECT_EQ(call("decide_consent", nlohmann::json::parse(args)), CommandOutcome(nullptr)) << args;
  }
  EXPECT_EQ(call("decide_consent", {{"requestId", 7}, {"approved", true}}), CommandOutcome(nullptr));
  // Nothing was decided, switched or opened by the refused calls.
  EXPECT_TRUE(opener_->opened().empty());
  // These files are created by the first write, so their absence shows that the refused switch
  // calls stopped before saving.
  EXPECT_FALSE(std::filesystem::exists(settings_dir() / "local-policy.json"));
  EXPECT_FALSE(std::filesystem::exists(settings_dir() / "app-preferences.json"));
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  // The approved key has a type that decide_consent refuses. Commands that take no arguments must
  // not even look at it.
  const nlohmann::json extra = {{"requestId", 1}, {"unused", {1, 2}}, {"approved", "not read"}};
  EXPECT_EQ(call("compute_status", extra), call("compute_status"));
  EXPECT_EQ(call("app_version", extra), call("app_version"));
  EXPECT_EQ(call("decide_consent", {{"requestId", 99}, {"approved", false}, {"extra", true}}),
            CommandOutcome(nullptr));
}

// Without a daemon there is no session to end, and the command answers false. That is a normal
// result, so the caller needs no error path for it.
TEST_F(DispatcherTest, EndSessionAnswersABooleanEvenWithoutADaemon) {
  const auto answer = call("end_session", {{"sessionId", "s-1"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nlohmann::ordered_json(false));
  EXPECT_EQ(call("end_session", {{"sessionId", ""}}), CommandOutcome(false));
}

TEST_F(DispatcherTest, MissingSharedStateNamesTheFieldAndTheCommand) {
  // Only the context's pointers are cleared. The fixture keeps its own, so both objects live on
  // and are destroyed as usual.
  context_.supervisor.reset();
  context_.checker.reset();
  struct Case {
    const char* command;
    const char* field;
  };
  for (const Case& c : {Case{"compute_status", "supervisor"}, Case{"decide_consent", "supervisor"},
                        Case{"set_host_access", "supervisor"}, Case{"host_capabilities", "supervisor"},
                        Case{"update_state", "checker"}, Case{"check_for_update", "checker"},
                        Case{"install_update", "checker"}}) {
    SCOPED_TRACE(c.command);
    // The arguments are wrong for these commands too: decide_consent gets a text as its id and
    // set_host_access gets no allowed key. Naming the missing field all the same shows that shared
    // state is fetched before arguments are read.
    const auto text = bridge_text_of(call(c.command, {{"requestId", "bad"}}));
    EXPECT_THAT(text, ::testing::HasSubstr(std::string("`") + c.field + "`"));
    EXPECT_THAT(text, ::testing::HasSubstr(std::string("`") + c.command + "`"));
  }
  // Commands without shared state still run.
  EXPECT_EQ(call("app_version"), CommandOutcome("1.1.0"));
}

}  // namespace
}  // namespace velkor::app::test
