/*
 * Tests the tray without a desktop: the pure functions that choose texts and icons, the building
 * of the menu, its click handler, the functions that apply state to the icon, and quitting. The
 * table tests call the pure functions directly, while the others change the fixture's sessions,
 * update state or context, call one tray function and compare the lines the fakes recorded.
 * Applied status is remembered in the context, so the steps within one test depend on those before
 * them. Quitting runs on the runtime, so those tests wait for its effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/eventually.h"
#include "tray/quit.h"
#include "tray/tray_menu.h"
#include "tray/tray_status.h"
#include "tray/update_item.h"
#include "tray_world.h"

namespace velkor::app::test {
namespace {

using compute_core::ComputeStatus;
using compute_core::Reachability;
using Lines = std::vector<std::string>;

// Live sessions win over an unreachable platform for the icon, while the tooltip reports both: one
// session with no connection gives the viewed icon and a tooltip naming the viewer count and the
// lost connection.
TEST(TrayTables, TooltipAndIconFollowSessionsAndReachability) {
  const struct {
    std::size_t sessions;
    bool unreachable;
    const char* tooltip;
    TrayStatusIcon icon;
  } rows[] = {
      {0, false, "Velkor", TrayStatusIcon::kDefault},
      {0, true, "Velkor: cannot reach the platform", TrayStatusIcon::kUnreachable},
      {2, false, "Velkor: being viewed (2)", TrayStatusIcon::kViewed},
      {1, true, "Velkor: being viewed (1), cannot reach the platform", TrayStatusIcon::kViewed},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tray_tooltip(row.sessions, row.unreachable), row.tooltip);
    EXPECT_EQ(tray_status_icon(row.sessions, row.unreachable), row.icon) << row.tooltip;
  }
}

// The rows fix the precedence. A standing offer decides the text ahead of a running check, one
// live session turns that offer into a disabled wait, and without an offer a running check hides
// the failure of the previous one. Only an offer with no session and no install under way enables
// the item.
TEST(TrayTables, UpdateItemFollowsTheOfferThePhaseAndTheSessions) {
  using Phase = UpdateState::Phase;
  const client_core::CommandError failure{client_core::ErrorCode::offline, "no route"};
  const struct {
    UpdateState state;
    std::size_t sessions;
    UpdateItemView view;
  } rows[] = {
      {{Phase::kIdle, {}, {}, {}, {}}, 0, {"Checking for updates", false}},
      {{Phase::kChecking, {}, {}, 5, failure}, 0, {"Checking for updates", false}},
      {{Phase::kIdle, {}, {}, 5, failure}, 0, {"Could not check for updates", false}},
      {{Phase::kIdle, {}, {}, 5, {}}, 0, {"Up to date", false}},
      {{Phase::kInstalling, "1.2.0", {}, 5, {}}, 0, {"Installing 1.2.0", false}},
      {{Phase::kIdle, "1.2.0", {}, 5, {}}, 1, {"Update waits until the session ends", false}},
      {{Phase::kIdle, "1.2.0", {}, 5, {}}, 0, {"Update to 1.2.0 and restart", true}},
      // A check running while an offer stands keeps the offer.
      {{Phase::kChecking, "1.2.0", {}, 5, {}}, 0, {"Update to 1.2.0 and restart", true}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(update_item_view(row.state, row.sessions), row.view) << row.view.text;
  }
}

TEST_F(TrayWorld, TheTrayIsBuiltWithItsMenuAndItsClicksReachTheMenuHandler) {
  platform::TrayIconConfig given;
  auto built = build_tray(context_, [&](platform::TrayIconConfig config) {
    // Kept beyond the build so that the test can inspect the menu and later call the click handler
    // itself, as a real icon would on a click.
    given = std::move(config);
    return std::expected<std::shared_ptr<platform::TrayIcon>, platform::TrayIconError>(tray_);
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(given.id, "velkor");
  EXPECT_EQ(given.icon_png, app_icon_png());
  // The empty entries are the separators. Settings and the update item start disabled and are
  // enabled later by the functions that apply state.
  const std::vector<platform::TrayMenuEntry> menu{{"show", "Open Velkor", true},
                                                  {"settings", "Settings", false},
                                                  {},
                                                  {"update", "Checking for updates", false},
                                                  {},
                                                  {"quit", "Quit", true}};
  EXPECT_EQ(given.menu, menu);
  ASSERT_TRUE(context_->items);
  context_->items->update.set_text("Up to date");
  // One line is the whole log, so building the tray made no recorded calls on the icon itself: its
  // starting state is carried by the config.
  EXPECT_EQ(tray_->log.take(), Lines{"text update Up to date"});

  given.on_click("settings");
  EXPECT_EQ(shell_.log.take(),
            (Lines{"show main", "unminimize main", "focus main", "emit compute://navigate \"/settings\""}));
}

// A failure of the icon factory comes back with its message unchanged. With the default icon
// emptied the same refusing factory is passed, yet the error is about the icon, so the missing
// icon takes precedence over the factory's answer.
TEST_F(TrayWorld, TheTrayIsNotBuiltWithoutADefaultIconOrWhenTheShellRefuses) {
  const auto refuse = [](platform::TrayIconConfig) {
    return std::expected<std::shared_ptr<platform::TrayIcon>, platform::TrayIconError>(
        common::fail(platform::TrayIconErrorKind::kNotBuilt, "no tray"));
  };
  auto refused = build_tray(context_, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no tray");
  context_->default_icon_png.clear();
  auto without_icon = build_tray(context_, refuse);
  ASSERT_FALSE(without_icon);
  EXPECT_EQ(without_icon.error(), "there is no default window icon");
}

// An id the handler does not know, such as "elsewhere", leaves both the shell and the install
// count untouched. Settings does what show does and then navigates, so the window is up before the
// page changes.
TEST_F(TrayWorld, MenuClicksShowNavigateOrInstall) {
  const struct {
    const char* id;
    Lines shell;
    int installs;
  } rows[] = {
      {"show", {"show main", "unminimize main", "focus main"}, 0},
      {"settings",
       {"show main", "unminimize main", "focus main", "emit compute://navigate \"/settings\""},
       0},
      {"update", {}, 1},
      {"elsewhere", {}, 0},
  };
  for (const auto& row : rows) {
    // The count is kept by the fixture across rows, so it is cleared for each to be compared on
    // its own.
    installs_ = 0;
    on_menu_event(context_, row.id);
    EXPECT_EQ(shell_.log.take(), row.shell) << row.id;
    EXPECT_EQ(installs_, row.installs) << row.id;
  }
}

// The last two rows both disable the item and both write a line, so this function applies its
// value on each call and does not skip a repeated one as the status and update functions do.
TEST_F(TrayWorld, TheSettingsItemIsEnabledOnlyWhileTheComputeRuns) {
  const struct {
    ComputeStatus status;
    const char* line;
  } rows[] = {
      {ComputeStatus::running({"cmp-1", "org-1", "ws-1", "NKEY", "https://api.invalid"}),
       "enabled settings 1"},
      {ComputeStatus::not_enrolled(), "enabled settings 0"},
      {ComputeStatus::failed({client_core::ErrorCode::stateUnreadable, "bad"}, false), "enabled settings 0"},
  };
  for (const auto& row : rows) {
    apply_settings_item(*context_, row.status);
    EXPECT_EQ(tray_->log.take(), Lines{row.line});
  }
}

// Each step is compared with what the steps before it left. Unknown and reachable give the same
// tooltip and icon, so step two writes nothing. Going from one viewer to two changes just the
// tooltip, yet both lines are written again, because the pair is applied as a whole.
TEST_F(TrayWorld, TheTrayStatusIsAppliedOnlyWhenItDiffers) {
  const struct {
    std::size_t sessions;
    Reachability reachability;
    Lines applied;
  } steps[] = {
      {0, Reachability::kUnknown, {"tooltip Velkor", "icon default"}},
      {0, Reachability::kReachable, {}},
      {1,
       Reachability::kUnreachable,
       {"tooltip Velkor: being viewed (1), cannot reach the platform", "icon viewed"}},
      {2,
       Reachability::kUnreachable,
       {"tooltip Velkor: being viewed (2), cannot reach the platform", "icon viewed"}},
      {2, Reachability::kUnreachable, {}},
      {0, Reachability::kUnreachable, {"tooltip Velkor: cannot reach the platform", "icon unreachable"}},
      {0, Reachability::kUnknown, {"tooltip Velkor", "icon default"}},
  };
  for (const auto& step : steps) {
    update_tray_status(*context_, step.sessions, step.reachability);
    EXPECT_EQ(tray_->log.take(), step.applied) << step.sessions;
  }
}

// The first call has no icon to write to. Had it remembered its values anyway, the second call
// would find nothing changed and the restored icon would stay without a tooltip.
TEST_F(TrayWorld, WithoutATrayIconTheStatusCacheIsLeftAlone) {
  context_->icon.reset();
  update_tray_status(*context_, 0, Reachability::kUnknown);
  context_->icon = tray_;
  update_tray_status(*context_, 0, Reachability::kUnknown);
  EXPECT_EQ(tray_->log.take(), (Lines{"tooltip Velkor", "icon default"}));
}

TEST_F(TrayWorld, AStatusIconThatDoesNotDecodeShowsTheDefaultIcon) {
  // Begins with the PNG signature but holds no image, so a check of the leading bytes alone would
  // accept it; it takes an actual decode to reject it.
  const std::string broken = "\x89PNG\r\n\x1a\n not an image";
  context_->viewed_icon_png = broken;
  update_tray_status(*context_, 1, Reachability::kReachable);
  // The tooltip still reports the viewer; only the image falls back.
  EXPECT_EQ(tray_->log.take(), (Lines{"tooltip Velkor: being viewed (1)", "icon default"}));
  EXPECT_TRUE(png_decodes(viewed_icon_png()));
  EXPECT_TRUE(png_decodes(unreachable_icon_png()));
  EXPECT_FALSE(png_decodes(broken));
}

TEST_F(TrayWorld, TheUpdateItemIsAppliedOnlyWhenItDiffers) {
  update_tray_update_item(*context_);
  EXPECT_EQ(tray_->log.take(), (Lines{"text update Checking for updates", "enabled update 0"}));
  update_tray_update_item(*context_);
  // The state has not changed since the call above, so text and enabled flag are both left alone.
  EXPECT_EQ(tray_->log.take(), Lines{});

  checker_->publish({UpdateState::Phase::kIdle, "1.2.0", "notes", 5, {}});
  update_tray_update_item(*context_);
  EXPECT_EQ(tray_->log.take(), (Lines{"text update Update to 1.2.0 and restart", "enabled update 1"}));
  // The offer stays published throughout. The live session alone disables the item, and clearing
  // the list brings the same offer back.
  set_sessions(1);
  update_tray_update_item(*context_);
  EXPECT_EQ(tray_->log.take(),
            (Lines{"text update Update waits until the session ends", "enabled update 0"}));
  set_sessions(0);
  update_tray_update_item(*context_);
  EXPECT_EQ(tray_->log.take(), (Lines{"text update Update to 1.2.0 and restart", "enabled update 1"}));

  context_->items.reset();
  // The empty state would change the text from the offer back to checking, so the silence below
  // comes from the missing items and not from an unchanged value.
  checker_->publish({});
  update_tray_update_item(*context_);
  EXPECT_EQ(tray_->log.take(), Lines{});
}

// Six threads call both functions while this thread keeps changing the published offer, so that
// the applied values differ often and calls really compete.
TEST_F(TrayWorld, ConcurrentCallersApplyOneAfterTheOther) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 40;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Cycles through 0, 1 and 2 sessions, shifted by thread: at i = 0, threads 0, 1 and 2 ask
        // for 0, 1 and 2, so callers in the same round disagree about the status.
        update_tray_status(*context_, static_cast<std::size_t>((t + i) % 3),
                           i % 2 == 0 ? Reachability::kUnreachable : Reachability::kReachable);
        update_tray_update_item(*context_);
      }
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    // Even rounds offer 1.2.0 and odd rounds withdraw it. No session is set in the supervisor, so
    // the item moves between an enabled offer and a disabled text.
    checker_->publish({UpdateState::Phase::kIdle,
                       i % 2 == 0 ? std::optional<std::string>("1.2.0") : std::nullopt,
                       {},
                       5,
                       {}});
  }
  // The log is read after the join, when no caller can add to it any more.
  for (auto& caller : callers) caller.join();

  // Each application is a pair (tooltip then icon; text then enabled) that matches within itself:
  // two callers of one function interleaving would break a pair apart. The two functions have
  // locks of their own, so their pairs are checked apart.
  Lines status;
  Lines item;
  for (const auto& line : tray_->log.lines()) {
    (line.starts_with("tooltip ") || line.starts_with("icon ") ? status : item).push_back(line);
  }
  // Without lines the loops below would pass without checking anything.
  ASSERT_FALSE(status.empty());
  ASSERT_FALSE(item.empty());
  // An even count also keeps the i + 1 reads below within the vector.
  ASSERT_EQ(status.size() % 2, 0u);
  ASSERT_EQ(item.size() % 2, 0u);
  for (std::size_t i = 0; i < status.size(); i += 2) {
    ASSERT_TRUE(status[i].starts_with("tooltip ")) << status[i];
    const bool viewed = status[i].find("being viewed") != std::string::npos;
    const bool unreachable = status[i].find("cannot reach") != std::string::npos;
    EXPECT_EQ(status[i + 1], viewed        ? "icon viewed"
                             : unreachable ? "icon unreachable"
                                           : "icon default")
        << status[i];
  }
  for (std::size_t i = 0; i < item.size(); i += 2) {
    ASSERT_TRUE(item[i].starts_with("text update ")) << item[i];
    EXPECT_EQ(item[i + 1], item[i].ends_with("and restart") ? "enabled update 1" : "enabled update 0")
        << item[i];
  }
}

TEST_F(TrayWorld, QuitWithoutADaemonExitsWithZeroAtOnce) {
  request_quit(context_);
  EXPECT_TRUE(velkor::testing::eventually([&] { return shell_.log.lines() == Lines{"exit 0"}; }));
}

// Plays the daemon: it ends only once its token is cancelled, and then records that. The token is
// a copy held by the coroutine, but the flag is a reference and must outlive it.
boost::asio::awaitable<void> run_until_cancelled(runtime::CancellationToken token, std::atomic<bool>& ended) {
  co_await token.cancelled();
  ended = true;
}

// Holds the daemon slot as a start in progress would, asks to quit, and checks that nothing
// happens until the slot is free. Quit must then cancel the daemon, wait for it to end and only
// after that exit.
TEST_F(TrayWorld, QuitWaitsForTheDaemonSlotThenStopsTheDaemonBeforeExiting) {
  // The supervisor's start holds the slot and leaves the daemon it launched in it.
  auto slot = supervisor_->daemon_slot().try_lock();
  ASSERT_TRUE(slot);
  runtime::CancellationToken token;
  std::atomic<bool> daemon_ended{false};
  **slot = desktop_core::DaemonHandle(
      token, runtime::spawn(rt_.executor(), run_until_cancelled(token, daemon_ended)));

  request_quit(context_);
  // Gives a quit that ignored the lock time to show itself. The two checks after it would
  // otherwise pass merely because the quit task had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shell_.log.lines(), Lines{});
  EXPECT_FALSE(token.is_cancelled());

  // Drops the lock but leaves the daemon handle in the slot for quit to find.
  slot.reset();
  ASSERT_TRUE(velkor::testing::eventually([&] { return shell_.log.lines() == Lines{"exit 0"}; }));
  // The exit line is already in the log here, so a set flag shows that the daemon ended before the
  // exit.
  EXPECT_TRUE(daemon_ended);
  auto after = supervisor_->daemon_slot().try_lock();
  ASSERT_TRUE(after);
  // The handle was taken out and the lock given back, so no stopped daemon is left in the slot.
  EXPECT_FALSE((*after)->has_value());
}

}  // namespace
}  // namespace velkor::app::test
