/*
 * Builds a tray icon through an AppIndicator and keeps a GtkStatusIcon fallback in step with it.
 * The public calls may come from another thread: they copy their arguments into closures that run
 * on the default GLib main context, where the GTK state in one shared TrayCore is touched.
 * Creation checks the menu on the calling thread, then waits for the main loop to build the core;
 * later changes find the widgets through that core. Icons reach the desktop as PNG files in a
 * private directory, so teardown releases the indicator, the fallback and the menu before it
 * deletes the files.
 */
#include "tray_icon_appindicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace velkor::platform {
namespace {

// A main loop that has not run a posted change within this is not running (the application is
// ending): the caller goes on instead of hanging, and the change is dropped or lands later.
constexpr auto kMainThreadWait = std::chrono::seconds(5);
// Where the tray finds its state from inside the indicator's fallback callbacks.
constexpr const char* kTrayKey = "velkor-tray";
constexpr const char* kIconPrefix = "velkor-tray-";

// Asks who owns the default context, not which thread started the program. A thread therefore
// counts as main while it is running that context's loop; before the loop starts, even the thread
// that will run it is sent through the queue.
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// One queued call. GLib carries it as a raw pointer, and drop_posted, the source's destroy notify,
// frees it.
struct Posted {
  std::function<void()> run;
  // Called when the source goes, run or not (the loop's context destroyed with it pending).
  std::function<void()> dropped;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->run();
  // Removing the source after one run is also what makes GLib call drop_posted, so a posted
  // function runs at most once.
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->dropped) posted->dropped();
  delete posted;
}

// Queues `run` on the default main context; never runs it on the calling thread.
void post_to_main(std::function<void()> run, std::function<void()> dropped = {}) {
  auto* posted = new Posted{std::move(run), std::move(dropped)};
  GSource* source = g_idle_source_new();
  // An idle source starts at a lower priority, where busy event handling could hold it back.
  // Sources of equal priority are dispatched in the order they were attached, so changes posted by
  // one thread are applied in the order it made them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, posted, drop_posted);
  g_source_attach(source, g_main_context_default());
  // The context took its own reference on attach; this gives up ours, and the source then lives
  // until it has run or the context goes.
  g_source_unref(source);
}

// Runs `fn` on the main thread, in place when already there, and gives its result; nothing when the
// loop did not run it in time.
template <class T>
std::optional<T> call_on_main(std::function<T()> fn) {
  // Waiting here would deadlock: the loop that should run the function is the one that would be
  // blocked.
  if (on_main_thread()) return fn();
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::optional<T> value;
  };
  // Shared by both closures and the caller, because a caller that gives up after the timeout
  // returns while the source may still be pending.
  auto shared = std::make_shared<Shared>();
  post_to_main(
      [shared, fn = std::move(fn)] {
        // Runs without the lock, so a slow function cannot keep a timed-out caller from taking the
        // mutex again and leaving.
        T value = fn();
        std::lock_guard lock(shared->mu);
        shared->value = std::move(value);
      },
      [shared] {
        {
          std::lock_guard lock(shared->mu);
          // Set when the source goes, not when the function returns. A source destroyed unrun thus
          // wakes the caller at once with an empty value, instead of leaving it to wait out the
          // five seconds.
          shared->finished = true;
        }
        shared->cv.notify_all();
      });
  std::unique_lock lock(shared->mu);
  // The predicate covers spurious wakeups and a source that finished before the wait began.
  shared->cv.wait_for(lock, kMainThreadWait, [&] { return shared->finished; });
  return std::move(shared->value);
}

// Does not wait when called from another thread, so the caller can't tell when, or whether, the
// change was applied. A call on the main thread takes effect at once and can overtake changes
// still queued by other threads.
void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

// Tries a full decode in memory, so that bytes that are no PNG never become an icon file. The
// pixbuf belongs to the loader and is only tested for presence before the loader is released.
bool png_decodes(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr) != FALSE;
  // Kept apart from the write result so that the loader is closed after a failed write too;
  // closing is also where truncated data shows up.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  const bool decoded = written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  return decoded;
}

std::expected<std::filesystem::path, std::string> make_icon_dir() {
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no directory instead of throwing;
  // the system's temporary directory then takes its place.
  std::filesystem::path base = runtime_dir != nullptr && std::filesystem::is_directory(runtime_dir, ec)
                                   ? runtime_dir
                                   : g_get_tmp_dir();
  // mkdtemp replaces the six X's in this string itself, so it must be writable and holds the final
  // name afterwards: /run/user/1000 gives something like /run/user/1000/velkor-tray-a1B2c3.
  std::string pattern = (base / "velkor-tray-XXXXXX").string();
  // mkdtemp makes it 0700: the icons are ours alone.
  if (mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot make the tray's icon directory in " + base.string());
  return std::filesystem::path(pattern);
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Written beside the target and renamed over it, so a host that opens the final name finds the
  // whole image, never a half-written one. The same directory keeps the rename within one
  // filesystem.
  const auto tmp = std::filesystem::path(path.string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Brings buffered write errors out before the stream is tested; the block then closes the file
    // ahead of the rename.
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

// The tray's widgets and what it last applied. Main thread only, but for its construction.
struct TrayCore {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Borrowed pointers: the menu owns the item widgets, so these are valid only as long as the menu
  // is. Separators have no entry.
  std::map<std::string, GtkWidget*, std::less<>> items;
  // Set only while the indicator is in fallback mode, between make_fallback and drop_fallback.
  GtkStatusIcon* fallback = nullptr;
  std::string tooltip;
  std::filesystem::path icon_dir;
  // The icon shown now and the one before: a host may still be reading the older file.
  std::filesystem::path icon_file;
  std::filesystem::path previous_icon_file;
  unsigned icon_serial = 0;
  std::function<void(std::string_view)> on_click;
};

// Handler data for one menu item, owned by its signal connection. The core pointer is plain:
// teardown destroys the menu while its closure still holds the core.
struct ItemClick {
  TrayCore* core;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<ItemClick*>(data);
  if (click->core->on_click) click->core->on_click(click->id);
}

void free_item_click(gpointer data, GClosure*) {
  delete static_cast<ItemClick*>(data);
}

void popup_menu(TrayCore& core) {
  if (core.menu == nullptr) return;
  // Returns a copy that must be freed, or null when no event is being handled.
  GdkEvent* event = gtk_get_current_event();
  gtk_menu_popup_at_pointer(GTK_MENU(core.menu), event);
  if (event != nullptr) gdk_event_free(event);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The XEmbed icon stands in while no StatusNotifierWatcher serves the bus: it is the one tray GTK 3
// still has for that case.
void show_in_fallback(TrayCore& core) {
  // Not an error: the icon and tooltip stay in the core, and make_fallback shows them when a
  // fallback appears later.
  if (core.fallback == nullptr) return;
  if (core.icon_file.empty()) {
    gtk_status_icon_set_from_pixbuf(core.fallback, nullptr);
  } else {
    gtk_status_icon_set_from_file(core.fallback, core.icon_file.c_str());
  }
  gtk_status_icon_set_tooltip_text(core.fallback, core.tooltip.empty() ? nullptr : core.tooltip.c_str());
}

void on_fallback_activate(GtkStatusIcon*, gpointer data) {
  popup_menu(*static_cast<TrayCore*>(data));
}

void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  popup_menu(*static_cast<TrayCore*>(data));
}

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  auto* core = static_cast<TrayCore*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (core == nullptr) return nullptr;
  GtkStatusIcon* icon = gtk_status_icon_new();
  // Must come before show_in_fallback, which does nothing while this field is null.
  core->fallback = icon;
  show_in_fallback(*core);
  g_signal_connect(icon, "activate", G_CALLBACK(on_fallback_activate), core);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_fallback_popup), core);
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* core = static_cast<TrayCore*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  // Cleared before the icon is released, so later tooltip and icon changes do not reach a dead
  // widget.
  if (core != nullptr && core->fallback == icon) core->fallback = nullptr;
  if (icon == nullptr) return;
  g_signal_handlers_disconnect_by_data(icon, core);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void apply_tooltip(TrayCore& core, std::string text) {
  core.tooltip = std::move(text);
  if (core.indicator != nullptr) app_indicator_set_title(core.indicator, core.tooltip.c_str());
  show_in_fallback(core);
}

// Empty or undecodable bytes leave the file name empty, which clears the icon rather than keeping
// the old one.
void apply_icon(TrayCore& core, const std::string& png) {
  std::filesystem::path file;
  if (!png.empty() && png_decodes(png)) {
    // A new name for every image: hosts cache icons by name.
    file = core.icon_dir / (kIconPrefix + std::to_string(++core.icon_serial) + ".png");
    if (!write_file(file, png)) file.clear();
  }
  std::error_code ec;
  // Each change deletes the file from two icons back. With images 1 and 2 applied, the third call
  // removes velkor-tray-1.png, keeps velkor-tray-2.png as the previous one and shows
  // velkor-tray-3.png.
  if (!core.previous_icon_file.empty()) std::filesystem::remove(core.previous_icon_file, ec);
  core.previous_icon_file = std::exchange(core.icon_file, file);
  if (core.indicator != nullptr) {
    // The indicator looks icons up by name in its theme path, so it gets velkor-tray-3 without the
    // directory or extension; the fallback loads the full path instead.
    const std::string name = file.empty() ? std::string() : file.stem().string();
    app_indicator_set_icon_full(core.indicator, name.c_str(), name.c_str());
  }
  show_in_fallback(core);
}

void teardown(TrayCore& core) {
  if (core.indicator != nullptr) {
    // Its dispose hands a fallback icon back through drop_fallback.
    g_object_unref(core.indicator);
    core.indicator = nullptr;
  }
  // Reached with a fallback only if the indicator did not hand it back, for instance because
  // someone else still holds a reference to the indicator.
  if (core.fallback != nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_signal_handlers_disconnect_by_data(core.fallback, &core);
    g_object_unref(core.fallback);
    G_GNUC_END_IGNORE_DEPRECATIONS
    core.fallback = nullptr;
  }
  if (core.menu != nullptr) {
    // Destroying the menu destroys its items, which disconnects their handlers and frees each
    // ItemClick; the unref then gives up the reference taken in build_tray.
    gtk_widget_destroy(core.menu);
    g_object_unref(core.menu);
    core.menu = nullptr;
  }
  core.items.clear();
  std::error_code ec;
  // Last, since the indicator and the fallback took their icons from this directory.
  std::filesystem::remove_all(core.icon_dir, ec);
}

class AppIndicatorTray final : public TrayIcon {
 public:
  explicit AppIndicatorTray(std::shared_ptr<TrayCore> core) : core_(std::move(core)) {}
  ~AppIndicatorTray() override {
    // The closure holds its own reference, so the core outlives this object until the main loop
    // has taken the widgets down. Changes this thread posted earlier still run first.
    run_on_main([core = core_] { teardown(*core); });
  }

  void set_tooltip(std::string text) override {
    run_on_main([core = core_, text = std::move(text)]() mutable { apply_tooltip(*core, std::move(text)); });
  }
  void set_icon(std::string png) override {
    run_on_main([core = core_, png = std::move(png)] { apply_icon(*core, png); });
  }
  void set_item_text(std::string_view id, std::string text) override {
    run_on_main([core = core_, id = std::string(id), text = std::move(text)] {
      const auto item = core->items.find(id);
      // An unknown id is ignored.
      if (item != core->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text.c_str());
    });
  }
  void set_item_enabled(std::string_view id, bool enabled) override {
    (void)call_on_main<bool>([core = core_, id = std::string(id), enabled] {
      const auto item = core->items.find(id);
      if (item == core->items.end()) return false;
      gtk_widget_set_sensitive(item->second, enabled ? TRUE : FALSE);
      return true;
    });
  }

  // Gives direct access without a hop to the main thread, so callers must already be there.
  TrayCore& core() { return *core_; }

 private:
  std::shared_ptr<TrayCore> core_;
};

// Returns the first fault found, or nothing for a usable configuration. It touches no GTK state,
// so create can call it on any thread.
std::optional<std::string> menu_fault(const TrayIconConfig& config) {
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (config.id.empty() || !std::all_of(config.id.begin(), config.id.end(), name_char)) {
    return "the tray id \"" + config.id + "\" is not a plain name";
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : config.menu) {
    if (entry.separator()) {
      if (!entry.text.empty()) return "a tray separator has text";
    } else if (!seen.insert(entry.id).second) {
      // Ids are the keys of TrayCore::items, where a second item of the same id would be
      // unreachable for later changes. Separators skip this check and may repeat.
      return "the tray item \"" + entry.id + "\" is listed twice";
    }
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<TrayCore>, std::string> build_tray(const TrayIconConfig& config) {
  // Comes before the icon directory is made, so a missing display leaves nothing on disk.
  if (gtk_init_check(nullptr, nullptr) == FALSE)
    return std::unexpected("cannot open the display for the tray");
  auto dir = make_icon_dir();
  if (!dir) return std::unexpected(dir.error());
  auto core = std::make_shared<TrayCore>();
  core->icon_dir = std::move(*dir);
  core->on_click = config.on_click;

  core->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes the core an owner, matched by the unref
  // in teardown.
  g_object_ref_sink(core->menu);
  for (const auto& entry : config.menu) {
    GtkWidget* item = nullptr;
    if (entry.separator()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                            new ItemClick{core.get(), entry.id}, free_item_click, GConnectFlags{});
      core->items.emplace(entry.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(core->menu), item);
  }
  gtk_widget_show_all(core->menu);

  // The fallback is ours (the XEmbed icon with a real tooltip); the class is the indicator's own, and
  // this process makes one indicator.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  // Replaced before the indicator is created, so it has no chance to use the library's own
  // fallback.
  klass->fallback = make_fallback;
  klass->unfallback = drop_fallback;
  g_type_class_unref(klass);

  core->indicator = app_indicator_new(config.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // make_fallback gives up without this pointer, so it is attached as soon as the indicator
  // exists.
  g_object_set_data(G_OBJECT(core->indicator), kTrayKey, core.get());
  // Set ahead of apply_icon, whose icon names can only be found in this directory.
  app_indicator_set_icon_theme_path(core->indicator, core->icon_dir.c_str());
  apply_icon(*core, config.icon_png);
  app_indicator_set_menu(core->indicator, GTK_MENU(core->menu));
  // Activated last, when the icon and menu are already in place for the host to show.
  app_indicator_set_status(core->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return core;
}

}  // namespace

std::string_view kind_text(TrayIconErrorKind) {
  return "";
}

std::expected<std::shared_ptr<TrayIcon>, TrayIconError> TrayIcon::create(TrayIconConfig config) {
  if (auto fault = menu_fault(config))
    return common::fail(TrayIconErrorKind::kMalformedMenu, std::move(*fault));
  using Built = std::expected<std::shared_ptr<TrayCore>, std::string>;
  // Two layers of result: the outer one is empty when the loop did not run the build, the inner
  // one holds the core or the reason the build failed.
  auto built = call_on_main<Built>([config = std::move(config)] { return build_tray(config); });
  if (!built)
    return common::fail(TrayIconErrorKind::kNotBuilt, "the main loop did not build the tray in time");
  if (!*built) return common::fail(TrayIconErrorKind::kNotBuilt, std::move(built->error()));
  return std::make_shared<AppIndicatorTray>(std::move(**built));
}

std::optional<TrayFallbackView> tray_fallback_view(TrayIcon& tray) {
  auto* ours = dynamic_cast<AppIndicatorTray*>(&tray);
  // Another TrayIcon implementation gives a null cast and is answered like a tray that has no
  // fallback showing.
  if (ours == nullptr || ours->core().fallback == nullptr) return std::nullopt;
  TrayFallbackView view;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gchar* text = gtk_status_icon_get_tooltip_text(ours->core().fallback)) {
    // The getter returns a fresh copy, or null without a tooltip, in which case the view's string
    // stays empty.
    view.tooltip = text;
    g_free(text);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  view.icon_file = ours->core().icon_file.string();
  return view;
}

}  // namespace velkor::platform
