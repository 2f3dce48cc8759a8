/*
 * Turns heartbeats received on the CONTROL subjects into single text lines for a sink. start()
 * mints a user for itself, connects and subscribes; from then on on_message() copies the subject
 * and payload of each delivery and has describe_control_message() parse them. An empty description
 * means there is nothing to tell, and the sink is not called. The subscription holds the
 * observer's raw address as its closure, so the object has to stay where it is while subscribed.
 */
#include "control_observer.h"

#include <chrono>
#include <vector>

#include "common/nkeys.h"
#include "compute_core/control/control_connection.h"
#include "velkor/control/v1/heartbeat.pb.h"

namespace velkor::testing {

namespace {

namespace wire = velkor::control::v1;

// Empty parts are kept so that positions stay fixed: "org..compute" gives "org", "" and "compute".
// At the last part dot is npos, and substr cuts the oversized count to what is left.
std::vector<std::string> split(const std::string& subject) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = subject.find('.', start);
    parts.push_back(subject.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::string check_text(const wire::HealthCheck& check) {
  std::string kind;
  switch (check.kind()) {
    case wire::HEALTH_CHECK_KIND_DAEMON:
      kind = "daemon";
      break;
    case wire::HEALTH_CHECK_KIND_DISK:
      kind = "disk";
      break;
    // A kind without a name here still shows, by number: kind 2 with code "ok" and no detail reads
    // "kind 2 ok".
    default:
      kind = "kind " + std::to_string(static_cast<int>(check.kind()));
  }
  return kind + " " + check.code() + (check.detail().empty() ? "" : " (" + check.detail() + ")");
}

}  // namespace

std::string describe_control_message(const std::string& subject, const std::string& payload) {
  const auto parts = split(subject);
  // The subscription's ">" matches any number of trailing tokens, so the shape is checked here:
  // org.org-1.compute.cmp-1.health.6 has six parts, with the ids at 1 and 3, the heartbeat's kind
  // at 4 and its epoch at 5.
  if (parts.size() != 6 || parts[0] != "org" || parts[2] != "compute") return {};
  const std::string who = parts[1] + "/" + parts[3];
  if (parts[4] == "presence") {
    wire::PresenceMessage message;
    if (!message.ParseFromString(payload)) return {};
    const bool online = message.state() == wire::PRESENCE_STATE_ONLINE;
    return "presence " + who + " epoch " + parts[5] + " sequence " + std::to_string(message.sequence()) +
           " " + (online ? "online" : "disconnecting");
  }
  if (parts[4] == "health") {
    wire::HealthReport message;
    if (!message.ParseFromString(payload)) return {};
    std::string line =
        "health " + who + " epoch " + parts[5] + " sequence " + std::to_string(message.sequence()) + ":";
    for (int i = 0; i < message.checks_size(); ++i)
      line += (i == 0 ? " " : ", ") + check_text(message.checks(i));
    return line;
  }
  return {};
}

std::expected<std::unique_ptr<ControlObserver>, std::string> ControlObserver::start(const NatsServer& server,
                                                                                    LineSink say) {
  auto key = common::NKeyPair::create_user();
  if (!key) return std::unexpected("cannot make a user key: " + key.error().message());
  auto jwt = server.mint_user_jwt(key->public_key(),
                                  std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
  if (!jwt) return std::unexpected(jwt.error());
  // The signer takes the key over by move, so the public key has to be read for the JWT before
  // this.
  auto client = compute_core::connect_nats(
      {{server.url()},
       *jwt,
       compute_core::control_nonce_signer(std::make_shared<const common::NKeyPair>(std::move(*key))),
       "observer",
       std::nullopt,
       {}});
  if (!client) return std::unexpected(client.error().text());
  std::unique_ptr<ControlObserver> observer(new ControlObserver(std::move(*client), std::move(say)));
  // Messages can arrive on another thread before this call returns, so the observer and its sink
  // are complete by now. On failure subscription_ stays null and the destructor only closes the
  // client.
  if (natsConnection_Subscribe(&observer->subscription_, observer->client_.native(), "org.*.compute.*.>",
                               &ControlObserver::on_message, observer.get()) != NATS_OK) {
    return std::unexpected(std::string("cannot subscribe to the CONTROL subjects"));
  }
  return observer;
}

ControlObserver::~ControlObserver() {
  if (subscription_ != nullptr) {
    natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
  }
  client_.close();
}

void ControlObserver::on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  auto* self = static_cast<ControlObserver*>(closure);
  // The callback owns the message, and its subject and data end with natsMsg_Destroy, so both are
  // copied first. The payload is taken by length because protobuf bytes may contain zeros.
  const std::string subject = natsMsg_GetSubject(message);
  const std::string payload(natsMsg_GetData(message),
                            static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  natsMsg_Destroy(message);
  if (auto line = describe_control_message(subject, payload); !line.empty()) self->say_(line);
}

}  // namespace velkor::testing
