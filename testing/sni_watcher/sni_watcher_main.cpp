// A StatusNotifierWatcher for the tray tests: owns org.kde.StatusNotifierWatcher on the session bus,
// takes the registration of items and lets the test read an item and work its menu, one command a
// line on stdin, one answer a line on stdout (a menu layout: one line an entry, then "end").
//
//   (start)          -> "ready" once the name is owned
//   wait-item        -> "item <bus name> <object path>" as soon as an item has registered
//   get <Property>   -> "value <text>" (strings and paths as they are) | "error <message>"
//   layout           -> "entry <id> <standard|separator> <enabled 0|1> <label>"..., "end" | "error ..."
//   click <label>    -> "clicked <id>" after sending Event(id, "clicked") | "error ..."
//   quit             -> ends the program
//
// Each call to the item has its own time limit, so a stuck item gives an error line, not a hang.

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// layout makes two calls to the item and click makes four, so a slow item can hold up one click
// for nearly 20 seconds.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// A line longer than this is not a command of the tests.
constexpr std::size_t kMaxLine = 4096;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Item {
  std::string service;
  std::string path;
};

// State shared by the callbacks, which get it as their data pointer. They run on the one main
// loop, so no lock is needed, and main's object must outlive that loop.
struct Watcher {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  // A new registration replaces the earlier one, so commands address the item that registered
  // last.
  std::optional<Item> item;
  // Set by wait-item and cleared by the answer, so one command gets one item line even if items
  // register again.
  bool waiting_for_item = false;
  std::string input;
};

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // stdout to a pipe is fully buffered, so without the flush the test would wait for a line still
  // held here.
  std::fflush(stdout);
}

std::string text_of(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  // Other types come out in GVariant text form, so a boolean reads true and an int32 reads 5;
  // FALSE leaves out type prefixes.
  gchar* printed = g_variant_print(value, FALSE);
  std::string text = printed;
  g_free(printed);
  return text;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

void tell_item(Watcher& w) {
  // Called from both sides, on registration and on wait-item; whichever comes second finds both
  // conditions met and prints.
  if (!w.waiting_for_item || !w.item) return;
  w.waiting_for_item = false;
  answer("item " + w.item->service + " " + w.item->path);
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Items give either their object path (the sender is the bus name) or a bus name.
    if (service[0] == '/') {
      w.item = Item{sender, service};
    } else {
      // A bare bus name says nothing of the path, so the conventional /StatusNotifierItem is used.
      w.item = Item{service, "/StatusNotifierItem"};
    }
    // The signal carries bus name and path joined, as in ":1.42/Tray/Item", the same form
    // on_get_property lists.
    g_dbus_connection_emit_signal(w.bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (w.item->service + w.item->path).c_str()), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    tell_item(w);
  } else if (name == "RegisterStatusNotifierHost") {
    // Hosts are accepted but not recorded, since IsStatusNotifierHostRegistered reads true from
    // the start.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  const std::string name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (w.item) g_variant_builder_add(&items, "s", (w.item->service + w.item->path).c_str());
    return g_variant_builder_end(&items);
  }
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// The call blocks the main loop, so new registrations and input wait until it returns or times
// out. w.item must be set, which run_command checks first; parameters is a floating GVariant that
// the call consumes. The caller unrefs a non-null reply, and null means error has been filled in.
GVariant* call_item(Watcher& w, const std::string& path, const char* interface, const char* method,
                    GVariant* parameters, std::string& error) {
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(w.bus, w.item->service.c_str(), path.c_str(), interface, method, parameters,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
  if (reply == nullptr) error = take_error(failure);
  return reply;
}

std::optional<std::string> item_property(Watcher& w, const std::string& property, std::string& error) {
  GVariant* reply = call_item(w, w.item->path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, property.c_str()), error);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  // Get wraps its result in a variant; "(v)" unpacks it and hands over a reference, hence the two
  // unrefs.
  g_variant_get(reply, "(v)", &value);
  std::string text = text_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The defaults stand in for properties the menu leaves out, as dbusmenu allows for those at their
// default value.
struct Entry {
  int id = 0;
  std::string type = "standard";
  bool enabled = true;
  std::string label;
};

std::optional<std::vector<Entry>> menu_entries(Watcher& w, std::string& error) {
  auto menu_path = item_property(w, "Menu", error);
  if (!menu_path) return std::nullopt;
  const char* no_names[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for all levels and the empty name list for all properties.
  GVariant* reply =
      call_item(w, *menu_path, kMenuInterface, "GetLayout", g_variant_new("(ii^as)", 0, -1, no_names), error);
  if (reply == nullptr) return std::nullopt;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<Entry> entries;
  // Only the root's direct children are listed. Each is boxed in a variant of id, properties and
  // children, and nested children are unpacked but not read.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry entry;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    // The "b" format writes a gboolean, which is an int, so the bool in entry cannot be passed
    // directly.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
    entries.push_back(std::move(entry));
    g_variant_unref(grandchildren);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

void run_command(Watcher& w, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::string rest;
  // std::ws drops the blanks after the command and getline keeps those inside the rest, so "click
  // Quit the app" looks for "Quit the app".
  std::getline(words >> std::ws, rest);
  if (command == "quit") {
    g_main_loop_quit(w.loop);
    return;
  }
  if (command == "wait-item") {
    w.waiting_for_item = true;
    tell_item(w);
    return;
  }
  // quit and wait-item are handled above because they work without an item; the item commands
  // below read w.item, which must hold a value.
  if (!w.item) {
    answer("error no item has registered");
    return;
  }
  std::string error;
  if (command == "get") {
    auto value = item_property(w, rest, error);
    answer(value ? "value " + *value : "error " + error);
  } else if (command == "layout") {
    auto entries = menu_entries(w, error);
    if (!entries) {
      answer("error " + error);
      return;
    }
    for (const auto& e : *entries) {
      answer("entry " + std::to_string(e.id) + " " + e.type + " " + (e.enabled ? "1" : "0") + " " + e.label);
    }
    answer("end");
  } else if (command == "click") {
    // The layout is read anew for each click, so the id comes from the current menu and not from
    // an earlier layout answer.
    auto entries = menu_entries(w, error);
    if (!entries) {
      answer("error " + error);
      return;
    }
    for (const auto& e : *entries) {
      // The first entry with exactly this label is clicked; a disabled one is not skipped.
      if (e.label != rest) continue;
      auto menu_path = item_property(w, "Menu", error);
      GVariant* reply =
          menu_path ? call_item(w, *menu_path, kMenuInterface, "Event",
                                g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), error)
                    : nullptr;
      if (reply == nullptr) {
        answer("error " + error);
        return;
      }
      g_variant_unref(reply);
      answer("clicked " + std::to_string(e.id));
      return;
    }
    answer("error no entry is labelled " + rest);
  } else {
    answer("error unknown command " + command);
  }
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  char buffer[1024];
  // read is called directly and not through the channel, whose buffer could hold back lines that
  // no later wakeup announces. A result of 0 is end of input, so the program ends when the test
  // closes the pipe.
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    g_main_loop_quit(w.loop);
    return G_SOURCE_REMOVE;
  }
  w.input.append(buffer, static_cast<std::size_t>(n));
  // One read may bring several lines or part of one: "layout", a newline and "cli" runs layout and
  // keeps "cli" for the next read.
  for (auto end = w.input.find('\n'); end != std::string::npos; end = w.input.find('\n')) {
    const std::string line = w.input.substr(0, end);
    w.input.erase(0, end + 1);
    run_command(w, line);
  }
  if (w.input.size() > kMaxLine) {
    answer("error line too long");
    w.input.clear();
  }
  return G_SOURCE_CONTINUE;
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  answer("ready");
}

// Runs both when the name cannot be had at the start and when it is lost later, so "ready" may or
// may not have come before.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  answer("error cannot own the watcher's name");
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

}  // namespace

int main() {
  Watcher w;
  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (w.bus == nullptr) {
    answer("error " + take_error(error));
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
  // The object is exported before the name is requested, so an item that sees the name appear can
  // register at once.
  if (g_dbus_connection_register_object(w.bus, kWatcherPath, node->interfaces[0], &vtable, &w, nullptr,
                                        &error) == 0) {
    answer("error " + take_error(error));
    return 1;
  }
  w.loop = g_main_loop_new(nullptr, FALSE);
  const guint owner = g_bus_own_name_on_connection(w.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   on_name_acquired, on_name_lost, &w, nullptr);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // HUP and ERR are watched too, so a closed pipe wakes on_input, where read reports the end.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &w);
  g_main_loop_run(w.loop);
  g_bus_unown_name(owner);
  g_io_channel_unref(input);
  g_main_loop_unref(w.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(w.bus);
  return 0;
}
