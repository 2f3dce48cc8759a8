/*
 * Opens the NATS link of a connection epoch, feeds incoming commands into a channel and publishes
 * messages. connect_control retries open_control, which checks the bundle, connects, subscribes to
 * the command subject and waits for one round trip before it hands out a connection. Commands then
 * pass from libnats through on_command into CommandFeed's sender, and the epoch loop reads them
 * from commands(). Calls that wait for the server run on the blocking pool through
 * run_abandonable, so a job can outlive its caller and must hold its own copies of bundle, subject
 * and payload.
 */
#include "compute_core/control/control_connection.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "abandonable_job.h"
#include "common/base64.h"
#include "common/log.h"
#include "compute_core_internal.h"
#include "nats/nats_server_url.h"

namespace velkor::compute_core {

namespace {

// The command subscription's side of the stream. libnats calls the message handler and, once the
// subscription has closed and the handler has returned for the last time, the completion handler,
// which drops the sender: the epoch loop then sees the stream end.
struct CommandFeed {
  std::mutex mu;
  std::optional<runtime::Sender<ControlCommand>> sender;

  // Safe to call twice; a message that arrives later finds no sender and is dropped.
  void end() {
    std::lock_guard lock(mu);
    sender.reset();
  }
};

// `closure` points to a shared_ptr on the heap, not to the feed itself. The handler owns `msg` and
// must destroy it; just the payload length is passed on, so that can happen before the lock is
// taken.
void on_command(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& feed = **static_cast<std::shared_ptr<CommandFeed>*>(closure);
  const ControlCommand command{static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg), 0))};
  natsMsg_Destroy(msg);
  std::lock_guard lock(feed.mu);
  // A full backlog already holds a sync request, which is all this message would add.
  if (feed.sender) (void)feed.sender->try_send(command);
}

// Takes back the heap shared_ptr that open_control released and frees it on return. libnats is
// done with the closure by then; freeing it earlier would leave on_command with a dangling
// pointer.
void on_subscription_complete(void* closure) {
  std::unique_ptr<std::shared_ptr<CommandFeed>> holder(static_cast<std::shared_ptr<CommandFeed>*>(closure));
  (*holder)->end();
}

// The unsigned cast matters where char is signed: 0xC3, the first byte of a UTF-8 "é", would read
// as -61 and count as a control character. As 195 it passes.
bool is_subject_breaking(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '.' || c == '*' || c == '>' || byte <= 0x20 || byte == 0x7F;
}

}  // namespace

// Lives on the heap so that a ControlConnection can move although the atomics can't. The
// destructor's body runs before any member goes, so the subscription is destroyed while `client`
// still exists.
struct ControlConnection::Parts {
  NatsClient client;
  ControlIdentity identity;
  runtime::Receiver<ControlCommand> commands;
  natsSubscription* subscription = nullptr;
  std::shared_ptr<CommandFeed> feed;
  // Borrowed: the pool must outlive the connection.
  runtime::BlockingPool* pool = nullptr;
  std::atomic<std::uint64_t> presence_sequence{0};
  std::atomic<std::uint64_t> health_sequence{0};

  ~Parts() {
    // Ends the interest and, through the completion handler, the stream; libnats keeps what a handler
    // still running needs.
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
  }
};

ControlConnection::ControlConnection(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ControlConnection::ControlConnection(ControlConnection&&) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&&) noexcept = default;
ControlConnection::~ControlConnection() = default;

const NatsClient& ControlConnection::client() const {
  return parts_->client;
}

const ControlIdentity& ControlConnection::identity() const {
  return parts_->identity;
}

runtime::Receiver<ControlCommand>& ControlConnection::commands() {
  return parts_->commands;
}

std::uint64_t ControlConnection::next_presence_sequence() {
  // fetch_add returns the value before the addition, so the first number of a connection is 1.
  return parts_->presence_sequence.fetch_add(1) + 1;
}

std::uint64_t ControlConnection::next_health_sequence() {
  return parts_->health_sequence.fetch_add(1) + 1;
}

void ControlConnection::close() {
  parts_->client.close();
}

runtime::BlockingPool& ControlConnection::blocking() const {
  return *parts_->pool;
}

std::string control_command_subject(std::string_view org_id, std::string_view compute_id) {
  return "org." + std::string(org_id) + ".compute." + std::string(compute_id) + ".command";
}

std::string_view kind_text(ControlErrorKind) {
  return {};
}

std::expected<void, ControlError> check_subject_token(std::string_view member, std::string_view value) {
  if (value.empty()) {
    return common::fail(ControlErrorKind::kUnusableSubjectToken,
                        "credential bundle has an empty " + std::string(member));
  }
  // The value becomes one token between dots. A compute id of "*" would subscribe to the commands
  // of every Compute in the org, and "a.b" would add a token and change the subject's shape.
  if (std::ranges::any_of(value, is_subject_breaking)) {
    return common::fail(
        ControlErrorKind::kUnusableSubjectToken,
        "credential bundle's " + std::string(member) +
            " cannot be part of a NATS subject (it holds \".\", \"*\", \">\" or white space)");
  }
  return {};
}

// Copies of the signer share one key through the shared_ptr; connect_control copies the signer for
// each attempt.
NatsNonceSigner control_nonce_signer(std::shared_ptr<const common::NKeyPair> key) {
  return [key = std::move(key)](std::string_view nonce) -> std::expected<std::string, NatsError> {
    auto signature = key->sign(common::as_bytes(nonce));
    if (!signature) return common::fail(NatsErrorKind::kSigningFailed, signature.error().message());
    return common::encode_base64url(*signature);
  };
}

// Blocks while it connects and flushes, so it belongs on a pool thread. The error's flag steers
// connect_control: true for a bundle that no retry can mend, false for a failure that another
// attempt may get past.
std::expected<ControlConnection, ControlAttemptError> open_control(const CredentialBundle& bundle,
                                                                   NatsNonceSigner sign_nonce,
                                                                   runtime::BlockingPool& pool,
                                                                   NatsReconnectPolicy reconnect) {
  auto refuse = [](std::string text) { return std::unexpected(ControlAttemptError{true, std::move(text)}); };
  if (bundle.nats_servers.empty()) return refuse("credential bundle listed no NATS servers");
  for (const auto& server : bundle.nats_servers) {
    if (auto checked = check_nats_server_url(server); !checked)
      return refuse("invalid NATS server URL: " + checked.error());
  }
  if (auto checked = check_subject_token("orgId", bundle.org_id); !checked)
    return refuse(checked.error().text());
  if (auto checked = check_subject_token("computeId", bundle.compute_id); !checked)
    return refuse(checked.error().text());

  NatsConnectSettings settings{bundle.nats_servers,       bundle.nats_user_jwt, std::move(sign_nonce),
                               std::string(kControlLink), std::nullopt,         std::move(reconnect)};
  auto client = connect_nats(std::move(settings));
  if (!client) return std::unexpected(ControlAttemptError{false, client.error().text()});

  auto [sender, receiver] = runtime::make_channel<ControlCommand>(kControlCommandBacklog);
  auto feed = std::make_shared<CommandFeed>();
  feed->sender.emplace(std::move(sender));
  // A C callback carries just a raw pointer, so the shared_ptr itself goes on the heap. Until it
  // is released below, an early return frees it, which is right when subscribing failed and no
  // handler will run.
  auto closure = std::make_unique<std::shared_ptr<CommandFeed>>(feed);
  const std::string subject = control_command_subject(bundle.org_id, bundle.compute_id);
  natsSubscription* subscription = nullptr;
  natsStatus s =
      natsConnection_Subscribe(&subscription, client->native(), subject.c_str(), on_command, closure.get());
  if (s != NATS_OK) return std::unexpected(ControlAttemptError{false, nats_error_text(s)});
  s = natsSubscription_SetOnCompleteCB(subscription, on_subscription_complete, closure.get());
  if (s != NATS_OK) {
    // Closed before the completion handler could be set: the handler may still run once, so its
    // closure stays (a few bytes, on a path that needs the client to die within this very call).
    const std::string text = nats_error_text(s);
    closure.release();
    feed->end();
    natsSubscription_Destroy(subscription);
    return std::unexpected(ControlAttemptError{false, text});
  }
  closure.release();  // the completion handler's now

  // From here `parts` owns the client and the subscription. `client` has been moved from, so later
  // calls must go through parts->client.
  auto parts = std::make_unique<ControlConnection::Parts>(
      std::move(*client),
      ControlIdentity{bundle.org_id, bundle.compute_id, bundle.session_id, bundle.public_nkey,
                      bundle.connection_epoch},
      std::move(receiver), subscription, std::move(feed), &pool);
  // The subscription is in force only once the server has read it; a command sent before then would be
  // lost. One round trip settles it (and a failing one closes everything through `parts`).
  s = natsConnection_FlushTimeout(parts->client.native(), kNatsConnectTimeout.count());
  if (s != NATS_OK) return std::unexpected(ControlAttemptError{false, nats_error_text(s)});
  return ControlConnection(std::move(parts));
}

// The deadline is looked at between attempts: a running attempt isn't cut short, and a first one
// is made even when the deadline has already passed.
boost::asio::awaitable<ControlConnectOutcome> connect_control(runtime::Clock::time_point deadline,
                                                              CredentialBundle bundle,
                                                              NatsNonceSigner sign_nonce,
                                                              ControlConnectSettings settings) {
  runtime::Clock& clock = *settings.clock;
  runtime::Clock::duration backoff = kControlFirstBackoff;
  for (;;) {
    // The job owns copies: a caller that stops waiting takes this frame with it.
    auto job = [bundle, sign_nonce, pool = settings.pool, reconnect = settings.reconnect] {
      return open_control(bundle, sign_nonce, *pool, reconnect);
    };
    // Failure has two layers: the outer one holds the text of what the job threw, the inner one
    // open_control's own error. A throw is retried like a lost connection.
    auto attempt = co_await detail::run_abandonable(*settings.pool, std::move(job));
    std::string failure;
    if (!attempt) {
      failure = std::move(attempt.error());
    } else if (*attempt) {
      if (settings.on_contact) settings.on_contact();
      co_return ControlConnectOutcome(std::move(**attempt));
    } else if ((*attempt).error().refused) {
      co_return ControlRefused{std::move((*attempt).error().text)};
    } else {
      failure = std::move((*attempt).error().text);
    }
    common::logger(kDaemonLogTarget)
        ->warn("{}", common::log_fields("CONTROL connection failed; retrying", {{"error", failure}}));
    // Gives up at once when the wait would reach the deadline: with 3 s left and a backoff of 4 s,
    // no time would remain for another attempt.
    if (clock.deadline_after(backoff) >= deadline) co_return ControlExpired{};
    co_await clock.sleep_for(backoff);
    backoff = std::min<runtime::Clock::duration>(2 * backoff, kControlMaxBackoff);
  }
}

boost::asio::awaitable<std::expected<void, ControlError>> publish_control_message(
    const ControlConnection& connection, std::string subject, std::string payload) {
  // The job owns all it uses, since it may still run after the caller has stopped waiting and this
  // frame is gone.
  auto job = [client = connection.client(), subject = std::move(subject),
              payload = std::move(payload)]() -> std::expected<void, std::string> {
    natsStatus s = natsConnection_Publish(client.native(), subject.c_str(), payload.data(),
                                          static_cast<int>(payload.size()));
    // Publishing may just buffer the message; the flush waits for the server's answer, so success
    // means the server has read it. A failed flush doesn't prove that the message was lost.
    if (s == NATS_OK) s = natsConnection_FlushTimeout(client.native(), kNatsRequestTimeout.count());
    if (s != NATS_OK) return std::unexpected(nats_error_text(s));
    return {};
  };
  auto sent = co_await detail::run_abandonable(connection.blocking(), std::move(job));
  if (!sent) co_return common::fail(ControlErrorKind::kPublishFailed, std::move(sent.error()));
  if (!*sent) co_return common::fail(ControlErrorKind::kPublishFailed, std::move(sent->error()));
  co_return std::expected<void, ControlError>{};
}

}  // namespace velkor::compute_core
