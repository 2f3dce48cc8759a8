// The application shell on GTK 3 and WebKitGTK 4.1: one GtkApplication per user and identifier (a
// lock file and a socket stand in when there is no session bus), the two windows with their web
// views over the interface served from the app:// scheme, and the bridge to their pages. GTK and
// WebKit are touched on the main thread only; every request from another thread is posted there.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app_shell_gtk_internal.h"
#include "common/log.h"
#include "common/thread_checker.h"
#include "platform/app_shell.h"

namespace velkor::platform {

std::string_view shell_window_label(ShellWindow window) {
  return window == ShellWindow::kMain ? "main" : "indicator";
}

namespace {

constexpr std::string_view kLogTarget = "velkor_platform::app_shell";
constexpr const char* kMessageHandler = "velkor";
constexpr const char* kMainPage = "app://ui/index.html#/";
constexpr const char* kIndicatorPage = "app://ui/index.html#/indicator";
constexpr const char* kIndicatorTitle = "Being viewed";
// The window table's sizes, in logical pixels.
constexpr int kMainWidth = 560, kMainHeight = 700;
constexpr int kMainMinWidth = 520, kMainMinHeight = 580;
constexpr int kMainMaxWidth = 640, kMainMaxHeight = 840;
constexpr int kIndicatorWidth = 340, kIndicatorHeight = 56;
// A monitor query from another thread gives up after this long: the loop is not running (before
// `run` or after `exit`) or is stuck, and an answer of "none" beats a caller that never returns.
constexpr std::chrono::milliseconds kMainThreadQueryTimeout{2000};

constexpr const char* kNoAnswer = R"("the command gave no answer")";
constexpr const char* kMalformedAnswer = R"("the command gave a malformed answer")";

auto shell_log() {
  return common::logger(kLogTarget);
}

std::unexpected<AppShellError> not_started(std::string detail) {
  return common::fail(AppShellErrorKind::kNotStarted, std::move(detail));
}

std::size_t slot_of(ShellWindow window) {
  return window == ShellWindow::kMain ? 0 : 1;
}

const char* start_page(ShellWindow window) {
  return window == ShellWindow::kMain ? kMainPage : kIndicatorPage;
}

void post_to_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One page call's answer: given once, by the first call of its ShellReply or, when every copy of
// that is dropped unanswered, with an error, so that no promise in the page is left waiting. The
// WebKit objects are only touched on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_.exchange(true)) deliver(false, kNoAnswer);
  }

  void answer(bool ok, std::string json) {
    if (!answered_.exchange(true)) deliver(ok, std::move(json));
  }

 private:
  void deliver(bool ok, std::string json) {
    post_to_main([reply = std::exchange(reply_, nullptr), context = std::exchange(context_, nullptr), ok,
                  json = std::move(json)] {
      std::optional<std::string> text = shell::reply_text(ok, json);
      if (!text) text = shell::reply_text(false, kMalformedAnswer);
      JSCValue* value = jsc_value_new_from_json(context, text->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::optional<MonitorWorkArea> work_area_of(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // GDK 3 reports logical pixels with an integer scale, so the window arithmetic above runs at 1.
  return MonitorWorkArea{area.x, area.y, area.width, area.height, 1.0};
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& mime_type,
             std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  // A local scheme's pages fetch module scripts in CORS mode even from their own origin.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", shell::kAppOrigin.data());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

class GtkAppShell final : public AppShell {
 public:
  explicit GtkAppShell(ShellConfig config)
      : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {
    for (std::size_t i = 0; i < bindings_.size(); ++i)
      bindings_[i] = Binding{this, i == 0 ? ShellWindow::kMain : ShellWindow::kIndicator};
  }
  ~GtkAppShell() override { teardown(); }

  std::expected<int, AppShellError> run(std::vector<std::string> arguments) override;

  void exit(int code) override {
    post_guarded([this, code] {
      exit_code_ = code;
      if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
    });
  }

  void post(std::function<void()> task) override { post_to_main(std::move(task)); }

  void emit(std::string_view event, std::string payload_json) override {
    auto script = shell::event_script(event, payload_json);
    if (!script) return;
    post_guarded([this, script = std::move(*script)] {
      for (const auto& slot : windows_) {
        if (slot.view != nullptr && slot.loaded)
          webkit_web_view_evaluate_javascript(slot.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
      }
    });
  }

  void show(ShellWindow window) override {
    on_window(window, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  void hide(ShellWindow window) override {
    on_window(window, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  void unminimize(ShellWindow window) override { on_window(window, gtk_window_deiconify); }
  void focus(ShellWindow window) override { on_window(window, gtk_window_present); }
  void set_size(ShellWindow window, std::int32_t width, std::int32_t height) override {
    if (width < 1 || height < 1) return;
    on_window(window, [width, height](GtkWindow* w) { gtk_window_resize(w, width, height); });
  }
  void move(ShellWindow window, std::int32_t x, std::int32_t y) override {
    on_window(window, [x, y](GtkWindow* w) { gtk_window_move(w, x, y); });
  }

  std::optional<MonitorWorkArea> current_monitor(ShellWindow window) override {
    return on_main_thread([this, window]() -> std::optional<MonitorWorkArea> {
      GtkWidget* widget = windows_[slot_of(window)].window;
      GdkWindow* gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
      if (gdk_window == nullptr) return std::nullopt;
      return work_area_of(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window));
    });
  }

  std::optional<MonitorWorkArea> primary_monitor() override {
    return on_main_thread([]() -> std::optional<MonitorWorkArea> {
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr) return std::nullopt;
      return work_area_of(gdk_display_get_primary_monitor(display));
    });
  }

 private:
  struct Binding {
    GtkAppShell* shell = nullptr;
    ShellWindow window = ShellWindow::kMain;
  };
  struct Slot {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The interface's page has finished loading, so an event reaches its listener.
    bool loaded = false;
    // The page is being loaded again after its web process ended and has not finished since.
    bool reloading = false;
  };

  // Runs `task` on the main thread unless the shell is gone by then. The shell is destroyed on the
  // main thread too, so the check and the destruction never race.
  void post_guarded(std::function<void()> task) {
    post_to_main([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
      if (!alive.expired()) task();
    });
  }

  template <typename Action>
  void on_window(ShellWindow window, Action action) {
    post_guarded([this, window, action] {
      if (GtkWidget* widget = windows_[slot_of(window)].window) action(GTK_WINDOW(widget));
    });
  }

  std::optional<MonitorWorkArea> on_main_thread(std::function<std::optional<MonitorWorkArea>()> query) {
    if (std::this_thread::get_id() == main_thread_) return query();
    auto answer = std::make_shared<std::promise<std::optional<MonitorWorkArea>>>();
    auto future = answer->get_future();
    post_guarded([answer, query = std::move(query)] { answer->set_value(query()); });
    if (future.wait_for(kMainThreadQueryTimeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::expected<int, AppShellError> run_registered(std::vector<std::string>& arguments);
  std::expected<void, std::string> claim_without_bus(const std::vector<std::string>& arguments,
                                                     bool& handed_over);
  void start();
  void build_context();
  void build_window(ShellWindow window);
  void teardown();

  static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);
  static gboolean on_handoff(gint fd, GIOCondition condition, gpointer self);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer binding);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer binding);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer binding);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer binding);
  static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer binding);
  static gboolean on_focus_in(GtkWidget* window, GdkEventFocus* event, gpointer binding);

  ShellConfig config_;
  std::thread::id main_thread_;
  // The main thread is the one that built the shell: run and the handlers belong to it.
  common::ThreadChecker main_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::array<Binding, 2> bindings_{};
  std::array<Slot, 2> windows_{};
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::optional<shell::InstanceOwner> fallback_;
  guint fallback_source_ = 0;
  bool started_ = false;
  int exit_code_ = 0;
  std::optional<AppShellError> failure_;
};

std::expected<int, AppShellError> GtkAppShell::run(std::vector<std::string> arguments) {
  main_.check();
  if (app_ != nullptr) return not_started("the application is already running");
  if (!g_application_id_is_valid(config_.application_id.c_str()))
    return not_started("invalid application identifier: " + config_.application_id);
  if (!gtk_init_check(nullptr, nullptr)) return not_started("cannot open the display");
  auto result = run_registered(arguments);
  teardown();
  return result;
}

std::expected<int, AppShellError> GtkAppShell::run_registered(std::vector<std::string>& arguments) {
  // The remote side of a second launch gets the running instance's answer to its command line.
  app_ = gtk_application_new(config_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  GError* error = nullptr;
  const bool unique = g_application_register(G_APPLICATION(app_), nullptr, &error) != FALSE;
  // Why the bus does not decide; logged only once this launch turns out to be the running instance
  // (a later launch writes nothing).
  std::string no_bus = "no session bus";
  if (!unique) {
    no_bus = std::string("session bus registration failed: ") + (error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_object_unref(app_);
    app_ =
        gtk_application_new(config_.application_id.c_str(),
                            GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      std::string reason = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return not_started("the application could not register: " + reason);
    }
  }
  if (unique && g_application_get_is_remote(G_APPLICATION(app_))) {
    // `g_application_run` hands the command line over and returns the running instance's status.
  } else {
    const bool without_bus = !unique || g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr;
    if (without_bus) {
      bool handed_over = false;
      if (auto claimed = claim_without_bus(arguments, handed_over); !claimed)
        return not_started(std::move(claimed.error()));
      if (handed_over) return 0;
    }
    if (config_.on_running_instance) {
      if (auto running = config_.on_running_instance(); !running) return std::unexpected(running.error());
    }
    if (without_bus)
      shell_log()->info(common::log_fields("single instance by lock file", {{"reason", no_bus}}));
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(arguments.size()), argv.data());
  if (failure_) return std::unexpected(std::move(*failure_));
  return started_ ? exit_code_ : status;
}

std::expected<void, std::string> GtkAppShell::claim_without_bus(const std::vector<std::string>& arguments,
                                                                bool& handed_over) {
  const std::filesystem::path directory =
      std::filesystem::path(g_get_user_runtime_dir()) / config_.application_id;
  auto claimed = shell::claim_instance(directory, arguments);
  if (!claimed) return std::unexpected("single instance: " + claimed.error());
  if (std::holds_alternative<shell::HandedOver>(*claimed)) {
    handed_over = true;
    return {};
  }
  fallback_.emplace(std::move(std::get<shell::InstanceOwner>(*claimed)));
  fallback_source_ = g_unix_fd_add(fallback_->listen_fd(), G_IO_IN, on_handoff, this);
  return {};
}

int GtkAppShell::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto& shell = *static_cast<GtkAppShell*>(self);
  if (!g_application_command_line_get_is_remote(command_line)) {
    shell.start();
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments(argv, argv + argc);
  g_strfreev(argv);
  if (shell.config_.on_second_instance) shell.config_.on_second_instance(std::move(arguments));
  return 0;
}

gboolean GtkAppShell::on_handoff(gint, GIOCondition, gpointer self) {
  auto& shell = *static_cast<GtkAppShell*>(self);
  if (auto arguments = shell.fallback_->accept_handoff(); arguments && shell.config_.on_second_instance)
    shell.config_.on_second_instance(std::move(*arguments));
  return G_SOURCE_CONTINUE;
}

void GtkAppShell::start() {
  if (started_) return;
  started_ = true;
  build_context();
  build_window(ShellWindow::kMain);
  build_window(ShellWindow::kIndicator);
  if (!config_.on_ready) return;
  main_.check();
  if (auto ready = config_.on_ready(); !ready) {
    failure_ = AppShellError{AppShellErrorKind::kHookFailed, "setup failed: " + ready.error().text()};
    g_application_quit(G_APPLICATION(app_));
  }
}

void GtkAppShell::build_context() {
  // Nothing of the interface is kept on disk: no cache, cookies or storage outlive the process.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "app", on_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_local(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // Two small pages need no GPU: painted in software, the web process keeps no GL contexts and
  // compositing buffers, nearly half of what the main page's process held.
  settings_ = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
}

void GtkAppShell::build_window(ShellWindow which) {
  const bool main = which == ShellWindow::kMain;
  Binding* binding = &bindings_[slot_of(which)];
  GtkWidget* widget = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(widget);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velkor", G_CALLBACK(on_script_message),
                   binding);
  // The indicator's page runs in the main page's web process: one process for both, not one each.
  WebKitWebView* related = main ? nullptr : windows_[slot_of(ShellWindow::kMain)].view;
  // A related view takes its web context from the view it is related to, and WebKit refuses both.
  auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                   ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                  settings_, "user-content-manager", content, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                                  settings_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), binding);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), binding);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), binding);
  // Files dropped on the page would be opened by it: the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  if (main) {
    gtk_window_set_title(window, config_.product_name.c_str());
    gtk_window_set_default_size(window, kMainWidth, kMainHeight);
    GdkGeometry hints{};
    hints.min_width = kMainMinWidth;
    hints.min_height = kMainMinHeight;
    hints.max_width = kMainMaxWidth;
    hints.max_height = kMainMaxHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    if (!config_.window_icon_png.empty()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(config_.window_icon_png.data()),
                                  config_.window_icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
        shell_log()->warn("window icon is not a readable image; the window has none");
      }
      g_object_unref(loader);
    }
  } else {
    gtk_window_set_title(window, kIndicatorTitle);
    gtk_window_set_default_size(window, kIndicatorWidth, kIndicatorHeight);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_focus_on_map(window, FALSE);
    // The pill shrinks to a dot: the view must not hold the window at its own minimum size.
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
  }
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), binding);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), binding);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(widget);
  // GDK_FUNC_ALL with other bits set means "all but these".
  const auto functions =
      main ? GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE : GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE | GDK_FUNC_MINIMIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(functions));

  windows_[slot_of(which)] = Slot{widget, view, false, false};
  webkit_web_view_load_uri(view, start_page(which));
}

void GtkAppShell::teardown() {
  if (fallback_source_ != 0) g_source_remove(fallback_source_);
  fallback_source_ = 0;
  fallback_.reset();
  for (auto& slot : windows_) {
    if (slot.window != nullptr) gtk_widget_destroy(slot.window);
    slot = Slot{};
  }
  if (settings_ != nullptr) g_object_unref(settings_);
  settings_ = nullptr;
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
  if (app_ != nullptr) g_object_unref(app_);
  app_ = nullptr;
}

void GtkAppShell::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  const auto& serve = static_cast<GtkAppShell*>(self)->config_.serve;
  const auto path = shell::app_request_path(webkit_uri_scheme_request_get_uri(request));
  std::optional<ShellAsset> asset;
  if (path && serve) asset = serve(*path);
  if (!asset) {
    respond(request, 404, "Not Found", "text/plain", "not found");
    return;
  }
  respond(request, 200, "OK", asset->mime_type, std::move(asset->bytes));
}

gboolean GtkAppShell::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer data) {
  const auto& binding = *static_cast<Binding*>(data);
  GtkAppShell& shell = *binding.shell;
  WebKitWebView* view = shell.windows_[slot_of(binding.window)].view;
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (page == nullptr || !shell::is_app_page(page)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "calls are only taken from the application's own pages");
    return TRUE;
  }
  gchar* text = jsc_value_to_json(message, 0);
  auto call = shell::parse_page_call(text != nullptr ? text : "");
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (!shell.config_.on_command) return TRUE;  // dropping `pending` answers with an error
  shell.main_.check();
  shell.config_.on_command(binding.window, std::move(call->name), std::move(call->args_json),
                           [pending](bool ok, std::string json) { pending->answer(ok, std::move(json)); });
  return TRUE;
}

gboolean GtkAppShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && shell::is_app_page(uri)) return FALSE;
      // Links out of the interface are not followed, neither here nor in a browser.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is downloaded: a response the view cannot show is dropped.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

void GtkAppShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const auto& binding = *static_cast<Binding*>(data);
  Slot& slot = binding.shell->windows_[slot_of(binding.window)];
  if (event == WEBKIT_LOAD_STARTED) slot.loaded = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    slot.loaded = uri != nullptr && shell::is_app_page(uri);
    slot.reloading = false;
  }
}

void GtkAppShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  const auto& binding = *static_cast<Binding*>(data);
  Slot& slot = binding.shell->windows_[slot_of(binding.window)];
  slot.loaded = false;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string_view window = shell_window_label(binding.window);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
  // Without a page the window shows its last picture and answers no click. A page whose process ends
  // again before it has loaded would end it on every load: it is left as it is.
  if (slot.reloading) {
    shell_log()->error(common::log_fields("the page's web process ended again before the page loaded",
                                          {{"window", window}, {"reason", why}}));
    return;
  }
  shell_log()->warn(common::log_fields("the page's web process ended; loading the page again",
                                       {{"window", window}, {"reason", why}}));
  slot.reloading = true;
  // Where the page was, when it had got anywhere; its own first page else.
  const char* current = webkit_web_view_get_uri(view);
  const std::string page =
      current != nullptr && shell::is_app_page(current) ? current : start_page(binding.window);
  webkit_web_view_load_uri(view, page.c_str());
}

gboolean GtkAppShell::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  // Neither window is ever closed: it keeps its page and state and is shown again later.
  gtk_widget_hide(window);
  return TRUE;
}

gboolean GtkAppShell::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  const auto& binding = *static_cast<Binding*>(data);
  binding.shell->main_.check();
  if (binding.shell->config_.on_focus_in) binding.shell->config_.on_focus_in(binding.window);
  return FALSE;
}

}  // namespace

std::string_view kind_text(AppShellErrorKind) {
  return "";
}

std::unique_ptr<AppShell> AppShell::create(ShellConfig config) {
  return std::make_unique<GtkAppShell>(std::move(config));
}

}  // namespace velkor::platform
