// The tray against a real session bus: as a StatusNotifierItem read and clicked through the watcher
// stand-in (testing/sni_watcher), and as the XEmbed fallback when no watcher (or no bus) is there.

#include "platform/tray_icon.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/dbus_session.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"
#include "testing/sni_watcher.h"
#include "tray_icon_appindicator.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// The colour is packed as 0xRRGGBBAA, so 0x2060c0ff is an opaque blue. The string is built with an
// explicit size because PNG data contains zero bytes, and it copies the buffer before GLib's
// allocation is freed.
std::string small_png(guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

bool pump_until(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = velkor::testing::kMainContextWait) {
  return velkor::testing::pump_main_context_until(done, limit);
}

class TrayIconTest : public ::testing::Test {
 protected:
  void start_bus() {
    auto bus = velkor::testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
  }
  void start_gtk() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    main_context_.emplace();
    ASSERT_TRUE(main_context_->owned());
  }
  // The tray goes first, while the bus and the main context still exist. The condition is never
  // true, so the loop then runs for the whole 50 ms and can dispatch whatever the release left
  // queued.
  void TearDown() override {
    tray_.reset();
    pump_until([] { return false; }, 50ms);
  }

  std::expected<std::shared_ptr<TrayIcon>, TrayIconError> make_tray() {
    // The entry with an empty id and text is the separator, and "later" starts disabled so that a
    // test can enable it. The callback holds a bare pointer to the fixture, so the tray must be
    // gone before the fixture is.
    return TrayIcon::create(
        {.id = "velkor-test",
         .icon_png = small_png(0x2060c0ff),
         .menu = {{"open", "Open", true}, {"", "", true}, {"later", "Later", false}, {"end", "End", true}},
         .on_click = [this](std::string_view id) { clicks_.emplace_back(id); }});
  }

  velkor::testing::ScratchDir dir_{"tray"};
  std::unique_ptr<velkor::testing::DbusSession> bus_;
  std::optional<velkor::testing::MainContextOwner> main_context_;
  std::shared_ptr<TrayIcon> tray_;
  // Members are destroyed in reverse order, so this would go before tray_, whose callback writes
  // to it; the reset in TearDown rules that out.
  std::vector<std::string> clicks_;
};

TEST_F(TrayIconTest, AsAStatusNotifierItemItShowsItsStateAndReportsClicks) {
  start_bus();
  start_gtk();
  auto started = velkor::testing::SniWatcher::start(dir_.path() / "watcher.log");
  ASSERT_TRUE(started) << started.error();
  auto& watcher = **started;
  auto tray = make_tray();
  ASSERT_TRUE(tray) << tray.error().text();
  tray_ = *tray;
  tray_->set_tooltip("Velkor: being viewed (1)");
  auto item = watcher.ask("wait-item");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  ASSERT_TRUE(item && item->rfind("item ", 0) == 0) << item.value_or("no answer");

  // The tooltip set above is read back as the item's Title.
  EXPECT_TRUE(watcher.ask_until("get Title", "value Velkor: being viewed (1)"));
  EXPECT_EQ(watcher.ask("get Status"), "value Active");
  auto icon_name = watcher.ask("get IconName");
  auto theme_path = watcher.ask("get IconThemePath");
  ASSERT_TRUE(icon_name && theme_path);
  // Six characters are the length of "value ", so "value velkor-tray-x" becomes "velkor-tray-x";
  // the path below is cut the same way.
  const std::string name = icon_name->substr(6);
  const std::filesystem::path icons = theme_path->substr(6);
  EXPECT_EQ(name.rfind("velkor-tray-", 0), 0u) << name;
  EXPECT_TRUE(std::filesystem::is_regular_file(icons / (name + ".png"))) << icons;
  struct stat st {};
  ASSERT_EQ(::stat(icons.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the icon directory is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each line is the entry's type, its enabled flag and its label. The separator has no label, so
  // its line ends in a space.
  EXPECT_EQ(watcher.layout(), (std::vector<std::string>{"standard 1 Open", "separator 1 ", "standard 0 Later",
                                                        "standard 1 End"}));

  // A new icon gets a new name in the same directory; the enabled change is made from a worker
  // thread, which waits while this thread's loop applies it.
  tray_->set_icon(small_png(0xc02020ff));
  // Asked again on each turn, since the old name may still be served at first; the new name counts
  // only once its file exists too.
  EXPECT_TRUE(pump_until([&] {
    auto now = watcher.ask("get IconName");
    return now && now->substr(6) != name &&
           std::filesystem::is_regular_file(icons / (now->substr(6) + ".png"));
  }));
  // Atomic because the worker writes it while this thread reads it.
  std::atomic<bool> applied{false};
  std::thread worker([&] {
    tray_->set_item_enabled("later", true);
    applied = true;
  });
  EXPECT_TRUE(pump_until([&] { return applied.load(); }));
  // Joined only after the loop has applied the change: joining first would stop the loop the
  // worker is waiting for, and neither thread would go on.
  worker.join();
  tray_->set_item_text("open", "Open now");
  tray_->set_item_enabled("end", false);
  const std::vector<std::string> changed{"standard 1 Open now", "separator 1 ", "standard 1 Later",
                                         "standard 0 End"};
  EXPECT_TRUE(pump_until([&] { return watcher.layout() == changed; }));

  // The watcher clicks by label, while the callback must receive the id "later". The entry can be
  // clicked because the worker enabled it above.
  EXPECT_EQ(watcher.ask("click Later").value_or("").rfind("clicked ", 0), 0u);
  EXPECT_TRUE(pump_until([&] { return !clicks_.empty(); }));
  EXPECT_EQ(clicks_, std::vector<std::string>{"later"});
  EXPECT_FALSE(tray_fallback_view(*tray_));
}

struct FallbackCase {
  const char* name;
  bool with_bus;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FallbackCase& c, std::ostream* out) {
  *out << c.name;
}

class TrayFallbackTest : public TrayIconTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(TrayFallbackTest, WithoutAWatcherTheXEmbedIconCarriesTheTooltip) {
  // Declared outside the branch so that the override still holds when GTK starts and the tray is
  // created.
  std::optional<velkor::testing::ScopedEnv> dead_bus;
  if (GetParam().with_bus) {
    start_bus();
  } else {
    // Unset, GLib would start a bus of its own.
    dead_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  }
  start_gtk();
  const auto started = std::chrono::steady_clock::now();
  auto tray = make_tray();
  ASSERT_TRUE(tray) << tray.error().text();
  tray_ = *tray;
  // Both changes come before this test first pumps the loop, so the view checked below must carry
  // a tooltip set that early.
  tray_->set_tooltip("Velkor: cannot reach the platform");
  tray_->set_item_enabled("later", true);
  // Well below the 25 s a blocking bus call would wait for an answer, and generous for a loaded
  // machine running the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // Fatal on failure, because the next line dereferences the optional.
  ASSERT_TRUE(pump_until([&] { return tray_fallback_view(*tray_).has_value(); }));
  const auto view = *tray_fallback_view(*tray_);
  EXPECT_EQ(view.tooltip, "Velkor: cannot reach the platform");
  EXPECT_TRUE(std::filesystem::is_regular_file(view.icon_file)) << view.icon_file;
  tray_->set_tooltip("Velkor");
  // Read back without pumping, so a change made on this thread must show at once.
  EXPECT_EQ(tray_fallback_view(*tray_)->tooltip, "Velkor");
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Buses, TrayFallbackTest,
                         ::testing::Values(FallbackCase{"private_bus_without_watcher", true},
                                           FallbackCase{"no_bus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// No fixture, so neither a bus nor GTK is started here. Each row breaks one rule; the last has a
// valid menu and a bad id, yet reports the same error kind.
TEST(TrayIconConfigTest, AMalformedMenuIsRefusedBeforeAnythingIsBuilt) {
  const struct {
    std::vector<TrayMenuEntry> menu;
    std::string id;
    std::string error;
  } cases[] = {
      {{{"a", "A", true}, {"a", "B", true}}, "velkor", "the tray item \"a\" is listed twice"},
      {{{"", "text", true}}, "velkor", "a tray separator has text"},
      {{{"a", "A", true}}, "velkor tray", "the tray id \"velkor tray\" is not a plain name"},
  };
  for (const auto& c : cases) {
    auto tray = TrayIcon::create({.id = c.id, .icon_png = {}, .menu = c.menu, .on_click = {}});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error().kind, TrayIconErrorKind::kMalformedMenu);
    EXPECT_EQ(tray.error().text(), c.error);
  }
}

}  // namespace
}  // namespace velkor::platform
