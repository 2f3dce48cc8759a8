#include "compute_core/nats/nats_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/base64.h"
#include "nats/nats_event.h"

namespace velkor::compute_core {

namespace {

// What libnats' callbacks need. Shared between the client and the libnats closure; the closure's
// reference is dropped in the closed callback, which libnats delivers after every other callback.
struct CallbackState {
  std::string user_jwt;
  NatsNonceSigner sign_nonce;
  std::string link;
  std::optional<runtime::CancellationToken> connection_ended;
  NatsReconnectPolicy reconnect;
  std::atomic<bool> close_requested{false};
  // The attempt count of the reconnect in progress; 0 while connected.
  std::atomic<int> reconnect_attempts{0};
  // The last signature handed to libnats began with a zero byte (see connect_nats).
  std::atomic<bool> signature_dropped{false};
};

char* copy_for_libnats(std::string_view text) {
  // libnats frees what its callbacks hand over with free().
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

natsStatus on_user_jwt(char** user_jwt, char** custom_error, void* closure) {
  const auto* state = static_cast<CallbackState*>(closure);
  *user_jwt = copy_for_libnats(state->user_jwt);
  if (*user_jwt == nullptr) {
    *custom_error = copy_for_libnats("out of memory");
    return NATS_NO_MEMORY;
  }
  return NATS_OK;
}

natsStatus on_sign_nonce(char** custom_error, unsigned char** signature, int* signature_length,
                         const char* nonce, void* closure) {
  auto* state = static_cast<CallbackState*>(closure);
  auto signed_text = state->sign_nonce(nonce == nullptr ? std::string_view() : std::string_view(nonce));
  if (!signed_text) {
    *custom_error = copy_for_libnats(signed_text.error().text());
    return NATS_ERR;
  }
  // The signer answers the protocol's text form; libnats wants the raw bytes and encodes them itself.
  auto raw = common::decode_base64url(*signed_text);
  if (!raw) {
    *custom_error = copy_for_libnats("the nonce signature is not unpadded base64url");
    return NATS_ERR;
  }
  auto* out = static_cast<unsigned char*>(std::malloc(raw->empty() ? 1 : raw->size()));
  if (out == nullptr) {
    *custom_error = copy_for_libnats("out of memory");
    return NATS_NO_MEMORY;
  }
  std::memcpy(out, raw->data(), raw->size());
  state->signature_dropped.store(!raw->empty() && raw->front() == 0);
  *signature = out;
  *signature_length = static_cast<int>(raw->size());
  return NATS_OK;
}

int64_t on_reconnect_delay(natsConnection*, int attempts, void* closure) {
  auto* state = static_cast<CallbackState*>(closure);
  state->reconnect_attempts.store(attempts);
  const auto delay =
      state->reconnect.delay ? state->reconnect.delay(attempts) : nats_reconnect_delay(attempts);
  return delay.count();
}

std::string last_error_text(natsConnection* nc) {
  const char* text = nullptr;
  const natsStatus status = natsConnection_GetLastError(nc, &text);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(status);
}

void on_reconnected(natsConnection*, void* closure) {
  static_cast<CallbackState*>(closure)->reconnect_attempts.store(0);
}

void on_async_error(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
  const auto* state = static_cast<CallbackState*>(closure);
  // Errors the server sent on a live connection; slow consumers and the like are the client's own.
  const bool from_server = status == NATS_NOT_PERMITTED || status == NATS_CONNECTION_AUTH_FAILED;
  NatsClientEvent event{from_server ? NatsClientEvent::Kind::kServerError : NatsClientEvent::Kind::kOther,
                        from_server ? last_error_text(nc) : std::string()};
  handle_nats_event(state->link, state->connection_ended, event);
}

void on_closed(natsConnection* nc, void* closure) {
  // The last callback of this connection: take over the closure's reference and drop it at the end.
  std::unique_ptr<std::shared_ptr<CallbackState>> holder(
      static_cast<std::shared_ptr<CallbackState>*>(closure));
  const CallbackState& state = **holder;
  const char* text = nullptr;
  // An unknown server error closes the connection at once, without an error callback.
  if (natsConnection_GetLastError(nc, &text) == NATS_ERR && text != nullptr && *text != '\0') {
    handle_nats_event(state.link, state.connection_ended, {NatsClientEvent::Kind::kServerError, text});
  }
  const bool gave_up =
      !state.close_requested.load() && state.reconnect_attempts.load() >= state.reconnect.max_reconnects;
  handle_nats_event(
      state.link, state.connection_ended,
      {gave_up ? NatsClientEvent::Kind::kReconnectBudgetExhausted : NatsClientEvent::Kind::kClosed, {}});
}

// Connection attempts while libnats keeps dropping the signature; two in a row happen once in 65,536.
constexpr int kDroppedSignatureAttempts = 3;

struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};

}  // namespace

std::string_view kind_text(NatsErrorKind) {
  return {};
}

std::string nats_error_text(natsStatus status) {
  // The thread's last error carries the detail (the server's or the signer's text) when there is one;
  // libnats puts its own source position in front, "(conn.c:979): ", which says nothing to a reader.
  const char* raw = nats_GetLastError(nullptr);
  std::string_view text = raw == nullptr ? std::string_view() : std::string_view(raw);
  if (text.starts_with('(')) {
    if (const auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  if (!text.empty()) return std::string(text);
  return natsStatus_GetText(status);
}

struct NatsClient::Shared {
  natsConnection* nc = nullptr;
  std::shared_ptr<CallbackState> state;

  ~Shared() {
    state->close_requested.store(true);
    // Closes (posting the closed callback if it has not come yet) and releases our reference; libnats
    // keeps the connection alive for callbacks still queued.
    natsConnection_Destroy(nc);
  }
};

natsConnection* NatsClient::native() const {
  return shared_->nc;
}

std::shared_ptr<natsConnection> NatsClient::shared_native() const {
  return std::shared_ptr<natsConnection>(shared_, shared_->nc);
}

void NatsClient::close() const {
  shared_->state->close_requested.store(true);
  natsConnection_Close(shared_->nc);
}

bool NatsClient::is_closed() const {
  return natsConnection_IsClosed(shared_->nc);
}

std::expected<NatsClient, NatsError> connect_nats(NatsConnectSettings settings) {
  auto state = std::make_shared<CallbackState>();
  state->user_jwt = std::move(settings.user_jwt);
  state->sign_nonce = std::move(settings.sign_nonce);
  state->link = std::move(settings.link);
  state->connection_ended = std::move(settings.connection_ended);
  state->reconnect = std::move(settings.reconnect);

  natsOptions* raw_options = nullptr;
  if (natsStatus s = natsOptions_Create(&raw_options); s != NATS_OK)
    return common::fail(NatsErrorKind::kConnectFailed, nats_error_text(s));
  std::unique_ptr<natsOptions, OptionsDeleter> options(raw_options);

  std::vector<const char*> servers;
  for (const auto& server : settings.servers) servers.push_back(server.c_str());
  // The closed callback owns one reference to the state from the moment libnats may call it.
  auto closure = std::make_unique<std::shared_ptr<CallbackState>>(state);
  CallbackState* raw_state = state.get();

  natsStatus s = natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size()));
  // No client name: the connection announces none.
  if (s == NATS_OK)
    s = natsOptions_SetUserCredentialsCallbacks(options.get(), on_user_jwt, raw_state, on_sign_nonce,
                                                raw_state);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options.get(), kNatsConnectTimeout.count());
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options.get(), kNatsPingInterval.count());
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(options.get(), kNatsSubscriptionCapacity);
  if (s == NATS_OK) s = natsOptions_SetIOBufSize(options.get(), kNatsReadBufferBytes);
  if (s == NATS_OK)
    s = natsOptions_SetCustomInboxPrefix(options.get(), std::string(kNatsInboxPrefix).c_str());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options.get(), true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.get(), state->reconnect.max_reconnects);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(options.get(), on_reconnect_delay, raw_state);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options.get(), on_reconnected, raw_state);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(options.get(), on_async_error, raw_state);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options.get(), on_closed, closure.get());
  if (s != NATS_OK) return common::fail(NatsErrorKind::kConnectFailed, nats_error_text(s));

  // libnats 3.4 takes a raw signature whose first byte is zero for an empty one and sends no
  // signature at all, so the server refuses one connection in 256. A new connection brings a new
  // nonce and with it a new signature; only that case is tried again.
  natsConnection* nc = nullptr;
  for (int attempt = 1;; ++attempt) {
    raw_state->signature_dropped.store(false);
    s = natsConnection_Connect(&nc, options.get());
    if (s == NATS_OK || !raw_state->signature_dropped.load() || attempt == kDroppedSignatureAttempts) break;
  }
  if (s != NATS_OK) {
    // A failed first connection hands out no connection and so calls no callback: the state is ours.
    return common::fail(NatsErrorKind::kConnectFailed, nats_error_text(s));
  }
  closure.release();  // now the closed callback's
  auto shared = std::make_shared<NatsClient::Shared>();
  shared->nc = nc;
  shared->state = std::move(state);
  return NatsClient(std::move(shared));
}

}  // namespace velkor::compute_core
