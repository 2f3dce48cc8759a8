// The credential store over the freedesktop Secret Service (gnome-keyring, KWallet) through libsecret.
//
// Each operation drives libsecret's asynchronous calls on a private GMainContext until they finish or the
// deadline passes; then it cancels them. The synchronous libsecret calls cannot be bounded: a locked
// collection makes them wait on an unlock prompt that may never come.

#include "platform/credential_store.h"
#include "platform/glib_ptr.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velkor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Once cancelled, an operation still needs a moment to unwind (libsecret dismisses an open prompt);
// past this it is abandoned so the caller is never held longer than the deadline plus this.
constexpr std::chrono::milliseconds kCancelGrace{1000};
// Bound on the callbacks run while tidying a finished operation's context.
constexpr int kMaxDrainIterations = 1000;

// The generic schema keeps the entries findable with the desktop's own tools (service + account).
const SecretSchema* secret_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

CredentialStoreError error_of(CredentialStoreError::Kind kind, std::string message) {
  return CredentialStoreError{kind, std::move(message)};
}

// No bus, no secret service on it, or a bus that cannot start one: the store is not there at all.
bool means_unavailable(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// The client's text without GDBus's "GDBus.Error:<name>: " prefix.
std::string client_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  return error->message != nullptr ? error->message : "unknown error";
}

// One credential-store operation: a private main context, pushed as this thread's default so that every
// callback of the operation is dispatched here, a cancellable and the deadline.
class Operation {
 public:
  explicit Operation(std::chrono::milliseconds deadline)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(Clock::now() + deadline),
        budget_(deadline) {
    g_main_context_push_thread_default(context_);
  }

  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  ~Operation() {
    // Objects released by the operation hand their last notifications to this context: run them so
    // nothing of the operation outlives it. An abandoned operation may still run callbacks into
    // freed state, so its context is left alone.
    if (!abandoned_) {
      for (int i = 0; i < kMaxDrainIterations && g_main_context_iteration(context_, FALSE); ++i) {
      }
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  // Starts one asynchronous call and runs this context until its callback arrives. Gives the call's
  // result (to pass to its _finish function), or null when the deadline passed.
  GObjectPtr<GAsyncResult> await(
      const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start) {
    if (timed_out_) return nullptr;
    // On the heap: an abandoned call may still complete into it later.
    auto* slot = new GAsyncResult*(nullptr);
    start(cancellable_, &Operation::on_ready, slot);
    if (!run_until(slot, deadline_)) {
      timed_out_ = true;
      g_cancellable_cancel(cancellable_);
      if (!run_until(slot, Clock::now() + kCancelGrace)) {
        abandoned_ = true;
        return nullptr;  // `slot` is left to the callback that may still come
      }
      // The call finished after the cancel; whatever it says, the deadline has passed.
      g_object_unref(*slot);
      delete slot;
      return nullptr;
    }
    GObjectPtr<GAsyncResult> result(*slot);
    delete slot;
    return result;
  }

  CredentialStoreError timeout_error(CredentialStoreError::Kind kind) const {
    const double seconds = std::chrono::duration<double>(budget_).count();
    return error_of(kind, fmt::format("the secret service did not answer within {:g} s", seconds));
  }

 private:
  static void on_ready(GObject*, GAsyncResult* result, gpointer user_data) {
    *static_cast<GAsyncResult**>(user_data) = G_ASYNC_RESULT(g_object_ref(result));
  }

  bool run_until(GAsyncResult** slot, Clock::time_point until) {
    const auto now = Clock::now();
    if (*slot == nullptr && now < until) {
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      bool fired = false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(remaining.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &fired, nullptr);
      g_source_attach(timer, context_);
      while (*slot == nullptr && !fired) g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return *slot != nullptr;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  Clock::time_point deadline_;
  std::chrono::milliseconds budget_;
  bool timed_out_ = false;
  bool abandoned_ = false;
};

// A Secret Service proxy of its own for each operation (not libsecret's cached default), so nothing of
// an operation outlives it: the session bus connection is released with the last operation and a later
// call finds the bus that is current then.
std::expected<GObjectPtr<SecretService>, CredentialStoreError> open_service(Operation& op) {
  using Kind = CredentialStoreError::Kind;
  auto opened = op.await([](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, done, data);
  });
  if (!opened) return std::unexpected(op.timeout_error(Kind::kUnavailable));
  GError* raw_error = nullptr;
  GObjectPtr<SecretService> service(secret_service_open_finish(opened.get(), &raw_error));
  if (!service) {
    GErrorPtr error(raw_error);
    return std::unexpected(error_of(Kind::kUnavailable, client_text(error.get())));
  }
  return service;
}

GHashTablePtr entry_attributes(const std::string& service, const std::string& account) {
  // The table borrows the strings; they outlive every call that uses it.
  GHashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

CredentialStoreError operation_error(GError* raw_error) {
  GErrorPtr error(raw_error);
  const auto kind = means_unavailable(error.get()) ? CredentialStoreError::Kind::kUnavailable
                                                   : CredentialStoreError::Kind::kFailed;
  return error_of(kind, client_text(error.get()));
}

constexpr const char* kLockedText = "the keyring holding the entry is locked";

// Every entry for (service, account) in every collection, unlocked ones first. Never unlocks: that
// would open a prompt.
std::expected<std::vector<GObjectPtr<SecretItem>>, CredentialStoreError> find_items(
    Operation& op, SecretService* proxy, const std::string& service, const std::string& account,
    SecretSearchFlags extra_flags) {
  auto attributes = entry_attributes(service, account);
  GHashTable* table = attributes.get();
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra_flags);
  auto done =
      op.await([proxy, table, flags](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_search(proxy, secret_schema(), table, flags, cancellable, callback, data);
      });
  if (!done) return std::unexpected(op.timeout_error(CredentialStoreError::Kind::kFailed));
  GError* raw_error = nullptr;
  GList* found = secret_service_search_finish(proxy, done.get(), &raw_error);
  if (raw_error != nullptr) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(operation_error(raw_error));
  }
  std::vector<GObjectPtr<SecretItem>> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    items.emplace_back(SECRET_ITEM(node->data));
  }
  g_list_free(found);
  return items;
}

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  std::expected<std::optional<std::string>, CredentialStoreError> read_secret(
      std::string_view service, std::string_view account) override {
    Operation op(deadline_);
    auto service_proxy = open_service(op);
    if (!service_proxy) return std::unexpected(std::move(service_proxy.error()));
    const std::string service_name(service);
    const std::string account_name(account);
    auto items = find_items(op, service_proxy->get(), service_name, account_name, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(std::move(items.error()));
    bool locked = false;
    for (const auto& item : *items) {
      if (secret_item_get_locked(item.get())) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item.get());
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::optional<std::string> secret(std::in_place, bytes, length);
      // The value's own buffer is wiped by libsecret when released.
      secret_value_unref(value);
      return secret;
    }
    // A locked entry is there but unreadable: reporting it as absent would pass for a lost secret.
    if (locked) return std::unexpected(error_of(CredentialStoreError::Kind::kFailed, kLockedText));
    if (!items->empty()) {
      return std::unexpected(error_of(CredentialStoreError::Kind::kFailed,
                                      "the secret service did not hand out the stored secret"));
    }
    return std::optional<std::string>{};
  }

  std::expected<void, CredentialStoreError> write_secret(std::string_view service, std::string_view account,
                                                         std::string_view secret) override {
    Operation op(deadline_);
    auto service_proxy = open_service(op);
    if (!service_proxy) return std::unexpected(std::move(service_proxy.error()));
    const std::string service_name(service);
    const std::string account_name(account);
    const std::string label = fmt::format("{} {}", service_name, account_name);
    auto attributes = entry_attributes(service_name, account_name);
    // libsecret copies the secret into its own non-swappable memory and wipes it on release.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretService* proxy = service_proxy->get();
    GHashTable* table = attributes.get();
    auto done = op.await([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_service_store(proxy, secret_schema(), table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                           cancellable, callback, data);
    });
    secret_value_unref(value);
    if (!done) return std::unexpected(op.timeout_error(CredentialStoreError::Kind::kFailed));
    GError* raw_error = nullptr;
    if (!secret_service_store_finish(proxy, done.get(), &raw_error)) {
      return std::unexpected(operation_error(raw_error));
    }
    return {};
  }

  std::expected<void, CredentialStoreError> delete_secret(std::string_view service,
                                                          std::string_view account) override {
    Operation op(deadline_);
    auto service_proxy = open_service(op);
    if (!service_proxy) return std::unexpected(std::move(service_proxy.error()));
    const std::string service_name(service);
    const std::string account_name(account);
    auto items = find_items(op, service_proxy->get(), service_name, account_name, SECRET_SEARCH_NONE);
    if (!items) return std::unexpected(std::move(items.error()));
    // A locked entry cannot be removed; success would leave it behind unnoticed.
    for (const auto& item : *items) {
      if (secret_item_get_locked(item.get())) {
        return std::unexpected(error_of(CredentialStoreError::Kind::kFailed, kLockedText));
      }
    }
    for (const auto& item : *items) {
      SecretItem* entry = item.get();
      auto done = op.await([entry](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_item_delete(entry, cancellable, callback, data);
      });
      if (!done) return std::unexpected(op.timeout_error(CredentialStoreError::Kind::kFailed));
      GError* raw_error = nullptr;
      if (!secret_item_delete_finish(entry, done.get(), &raw_error)) {
        return std::unexpected(operation_error(raw_error));
      }
    }
    return {};
  }

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace

std::shared_ptr<CredentialStore> CredentialStore::create(std::chrono::milliseconds deadline) {
  return std::make_shared<SecretServiceCredentialStore>(deadline);
}

}  // namespace velkor::platform
