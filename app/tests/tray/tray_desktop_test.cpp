// The application's tray on the real AppIndicator, read and clicked through the StatusNotifierWatcher
// stand-in on a private bus: the menu as built, its state as the tray functions set it, and clicks
// reaching the menu handler, Quit included.

#include <gtest/gtest.h>

#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/sni_watcher.h"
#include "tray/tray_menu.h"
#include "tray/tray_status.h"
#include "tray/update_item.h"
#include "tray_world.h"

namespace velkor::app::test {
namespace {

using Lines = std::vector<std::string>;

// Replaces the fixture's fake icon with a real one, then drives the tray from both ends: the tray
// functions change it and the watcher reads the result off the bus, and the watcher clicks an
// entry and the recording shell or the install counter shows what the handler did. Bus traffic is
// handled on the main context, so results are polled while it is pumped.
TEST_F(TrayWorld, TheBuiltTrayShowsItsMenuAndStateOnTheBusAndItsClicksAreHandled) {
  auto bus = velkor::testing::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  velkor::testing::MainContextOwner main_thread;
  ASSERT_TRUE(main_thread.owned());
  auto started = velkor::testing::SniWatcher::start(dir_.path() / "watcher.log");
  ASSERT_TRUE(started) << started.error();
  auto& watcher = **started;

  // The fixture has already filled both with its fake, so they are emptied first to leave
  // build_tray as the source of the icon and items used below.
  context_->icon.reset();
  context_->items.reset();
  auto built = build_tray(context_);
  ASSERT_TRUE(built) << built.error();
  // A failed ask becomes an empty string, which fails the prefix check instead of reading a
  // missing value.
  ASSERT_TRUE(watcher.ask("wait-item").value_or("").starts_with("item "));
  EXPECT_EQ(watcher.layout(), (Lines{"standard 1 Open Velkor", "standard 0 Settings", "separator 1 ",
                                     "standard 0 Checking for updates", "separator 1 ", "standard 1 Quit"}));

  apply_settings_item(*context_,
                      compute_core::ComputeStatus::running({"cmp-1", "org-1", "ws-1", "NKEY", "https://x"}));
  checker_->publish({UpdateState::Phase::kIdle, "1.2.0", {}, 5, {}});
  update_tray_update_item(*context_);
  update_tray_status(*context_, 1, compute_core::Reachability::kUnreachable);
  EXPECT_TRUE(watcher.ask_until("get Title", "value Velkor: being viewed (1), cannot reach the platform"));
  const Lines changed{"standard 1 Open Velkor", "standard 1 Settings",
                      "separator 1 ",           "standard 1 Update to 1.2.0 and restart",
                      "separator 1 ",           "standard 1 Quit"};
  EXPECT_TRUE(velkor::testing::pump_main_context_until([&] { return watcher.layout() == changed; }));

  ASSERT_TRUE(watcher.ask("click Settings").value_or("").starts_with("clicked "));
  const Lines settings{"show main", "unminimize main", "focus main", "emit compute://navigate \"/settings\""};
  EXPECT_TRUE(velkor::testing::pump_main_context_until([&] { return shell_.log.lines() == settings; }));
  // Emptied here because the Quit check below compares the whole log with the single exit line.
  shell_.log.take();
  ASSERT_TRUE(watcher.ask("click Update to 1.2.0 and restart").value_or("").starts_with("clicked "));
  EXPECT_TRUE(velkor::testing::pump_main_context_until([&] { return installs_ == 1; }));

  ASSERT_TRUE(watcher.ask("click Quit").value_or("").starts_with("clicked "));
  EXPECT_TRUE(
      velkor::testing::pump_main_context_until([&] { return shell_.log.lines() == Lines{"exit 0"}; }));

  // The items and the icon go while the bus, the watcher and the main context still exist. The
  // condition is never true, so the pump runs for its full 50 ms and lets work left by the removal
  // be handled.
  context_->items.reset();
  context_->icon.reset();
  velkor::testing::pump_main_context_until([] { return false; }, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace velkor::app::test
