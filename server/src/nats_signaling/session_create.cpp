// The session create handler: authentication, consent, registration and the answer.
//
// A create naming a session id that is already live (the same grant sent again) replaces that
// session. It skips the consent prompt only when the same user asks again for no more than the
// capabilities the live session holds; anyone else, or wider capabilities, is asked for like a new
// viewer, and the live session is closed only once the person at the machine has approved, so a
// refusal leaves it as it was.
//
// Credentials never reach a log line: every text logged here that could carry them is masked.

#include "server/nats_signaling/session_create.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/uuid.h"
#include "nats_signaling/session_create_reply.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "proto/session_create.h"
#include "runtime/select.h"
#include "server/auth/session_auth.h"
#include "server/display_state/display_state_shared.h"
#include "server/request_plane/request_listener.h"
#include "server/session_hub/session_hub.h"

namespace velkor::server {

namespace {

using session::v1::SessionCreateError;
using session::v1::SessionCreateRequest;

constexpr std::string_view kMaskedCredential = "<redacted>";

std::shared_ptr<spdlog::logger> create_log() {
  return common::logger(kNatsSignalingLogTarget);
}

// `text` with every occurrence of the request's credential value replaced.
std::string mask_create_credentials(std::string text, const SessionCreateRequest& request) {
  // A view into `request`, so no second copy of the credential is made; the request has to outlive
  // this function's loop.
  std::string_view secret;
  switch (request.credentials_case()) {
    case SessionCreateRequest::kAccessCode:
      secret = request.access_code();
      break;
    case SessionCreateRequest::kBearerToken:
      secret = request.bearer_token();
      break;
    case SessionCreateRequest::kSessionGrant:
      secret = request.session_grant();
      break;
    case SessionCreateRequest::CREDENTIALS_NOT_SET:
      break;
  }
  // Needed for the loop to end: an empty search text is found at any position, so each pass would
  // insert another placeholder and move on to the new end without ever finishing.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMaskedCredential);
    // Steps over the placeholder just written. For the text "code abc" and the credential "abc",
    // the match at 5 is replaced and the search goes on at 15, the new end. Without the step, a
    // credential such as "red" would be found inside the placeholder again and again.
    at += kMaskedCredential.size();
  }
  return text;
}

// Of the three kinds, the access code is the one passed on together with the username. The unset
// case shares the grant path, but create_session refuses such a request before it gets here.
SessionCredentials create_credentials(const SessionCreateRequest& request) {
  switch (request.credentials_case()) {
    case SessionCreateRequest::kAccessCode:
      return SessionCredentials{SessionCredentials::AccessCode{request.username(), request.access_code()}};
    case SessionCreateRequest::kBearerToken:
      return SessionCredentials{SessionCredentials::BearerToken{request.bearer_token()}};
    case SessionCreateRequest::kSessionGrant:
    case SessionCreateRequest::CREDENTIALS_NOT_SET:
      break;
  }
  return SessionCredentials{SessionCredentials::SessionGrant{request.session_grant()}};
}

struct CreateRefusal {
  SessionCreateError code = session::v1::SESSION_CREATE_ERROR_NONE;
  std::string text;
};

// Splits failures into two codes: a wrong or malformed request is REJECTED, while an internal
// failure is UNAVAILABLE. Internal errors get a fixed text, so their detail goes to the log and
// not to the viewer.
CreateRefusal auth_refusal(const SessionAuthError& error) {
  switch (error.kind) {
    case SessionAuthError::Kind::InvalidCredentials:
      return {session::v1::SESSION_CREATE_ERROR_REJECTED, std::string(proto::kInvalidCredentialsText)};
    case SessionAuthError::Kind::MalformedRequest:
      return {session::v1::SESSION_CREATE_ERROR_REJECTED, proto::bad_request_text(error.text)};
    case SessionAuthError::Kind::Internal:
      break;
  }
  return {session::v1::SESSION_CREATE_ERROR_UNAVAILABLE, std::string(proto::kAuthenticationUnavailableText)};
}

CreateRefusal no_credentials_refusal() {
  return {session::v1::SESSION_CREATE_ERROR_REJECTED, std::string(kNoCredentialsText)};
}

CreateRefusal encoder_change_pending_refusal() {
  return {session::v1::SESSION_CREATE_ERROR_UNAVAILABLE, std::string(proto::kEncoderChangePendingText)};
}

// The outcome create_session starts from. With no authenticator on the hub it stays in place, so
// the create is refused as an internal failure instead of being let through.
std::expected<ViewerIdentity, SessionAuthError> no_authenticator_outcome() {
  return std::unexpected(SessionAuthError{SessionAuthError::Kind::Internal, "no session authenticator"});
}

// Expects a decision other than kAllowed. An explicit denial becomes DECLINED; whatever else
// arrives, a timeout included, counts as no response.
CreateRefusal consent_refusal(ConsentDecision decision) {
  if (decision == ConsentDecision::kDenied) {
    return {session::v1::SESSION_CREATE_ERROR_DECLINED, std::string(proto::kHostDeclinedText)};
  }
  return {session::v1::SESSION_CREATE_ERROR_NO_RESPONSE, std::string(proto::kHostDidNotRespondText)};
}

// The single way out for both acceptances and refusals; a request sent without a reply subject
// gets neither.
void answer_create(const SharedNatsConnection& client, const std::optional<std::string>& reply_subject,
                   const session::v1::SessionCreateResponse& response) {
  if (!reply_subject) return;
  publish_signaling_reply(client, *reply_subject, proto::encode(response), "session create reply");
}

void refuse_create(const SharedNatsConnection& client, const std::optional<std::string>& reply_subject,
                   const CreateRefusal& refusal) {
  answer_create(client, reply_subject, proto::refusal(refusal.code, refusal.text));
}

// Returns a reference, either into `identity` or to a static empty list, so the identity must
// outlive its use. Access codes and bearer tokens that yield no grant count as holding no
// capabilities.
const std::vector<std::string>& granted_capabilities(const ViewerIdentity& identity) {
  static const std::vector<std::string> kNoCapabilities;
  return identity.grant ? identity.grant->capabilities : kNoCapabilities;
}

// The same user asking again for no more than the live session holds needs no new consent.
bool readmits_without_consent(const SessionEntry& live, const ViewerIdentity& asking) {
  // A live entry without an identity matches nobody, so it leads to the consent prompt.
  if (!live.identity || live.identity->user_id != asking.user_id) return false;
  const std::vector<std::string>& held = granted_capabilities(*live.identity);
  const std::vector<std::string>& asked = granted_capabilities(asking);
  // A subset test: with "input" and "audio" held, asking for "input" passes, but "input" and
  // "clipboard" does not. Asking for nothing passes too, since all_of is true for an empty list.
  return std::ranges::all_of(
      asked, [&held](const std::string& name) { return std::ranges::find(held, name) != held.end(); });
}

// A grant brings its own session id, and without one a new UUID is made, so it is grants that can
// meet a live session. The identity and viewer name stay empty until create_session fills them in
// after consent. The cancel token is a child of the hub's, so hub shutdown also cancels the
// session.
SessionEntry new_create_entry(const SessionHub& hub, const ViewerIdentity& identity,
                              runtime::Clock::time_point authenticated_at) {
  std::string session_id = identity.grant ? identity.grant->session_id : common::uuid_v4();
  return SessionEntry{
      .session_id = std::move(session_id),
      .pending_ice = {},
      .ice_servers = {},
      .viewer_name = std::nullopt,
      .identity = nullptr,
      .created_at = authenticated_at,
      .disconnected_at = authenticated_at,
      .cancel = hub.shutdown.child_token(),
      .connection = std::nullopt,
  };
}

// The display state's default wins when there is one; otherwise the rate is worked out from the
// active encoder and the candidates.
std::uint32_t create_default_frame_rate(const SessionHub& hub) {
  if (hub.display_state) return hub.display_state->default_frame_rate();
  return default_screen_frame_rate(active_encoder(), encoder_candidates());
}

// The consent outcome, or nothing when `cancel` fired first (the question is then withdrawn).
boost::asio::awaitable<std::optional<ConsentDecision>> ask_create_consent(
    const SessionHub& hub, const runtime::CancellationToken& cancel, std::string session_id,
    std::shared_ptr<const ViewerIdentity> identity) {
  // With no consent gate there is nobody to ask, and this counts as a timeout. A create that needs
  // consent is then refused, not admitted.
  if (!hub.consent) co_return ConsentDecision::kTimedOut;
  std::optional<ConsentDecision> decision;
  std::shared_ptr<ConsentGate> gate = hub.consent;
  auto ask = [gate, session_id, identity] { return gate->request(session_id, identity); };
  auto on_decided = [&decision](ConsentDecision decided) { decision = decided; };
  // Does nothing on purpose: `decision` stays empty, and that is how the caller recognises a
  // cancelled wait.
  auto on_shutdown = [] {};
  runtime::Select select;
  select.on(runtime::branch::cancelled(cancel), on_shutdown).on(runtime::branch::completes(ask), on_decided);
  co_await select.run();
  co_return decision;
}

// Takes the live session `session_id` out of the map, if there is one.
boost::asio::awaitable<std::optional<SessionEntry>> take_live_session(SessionHub& hub,
                                                                      const std::string& session_id) {
  // Removes the entry and hands it over; the connection is still open, and closing it is up to the
  // caller.
  co_return co_await hub.remove_session(session_id);
}

// How a create meets a live session of the same id.
enum class LiveSessionMatch { kNone, kSameViewer, kOther };

boost::asio::awaitable<LiveSessionMatch> match_live_session(SessionHub& hub, const std::string& session_id,
                                                            const ViewerIdentity& identity) {
  // The result has three states: empty when no session has this id, true when it may be replaced
  // without asking, false when consent is needed.
  auto readmitted = co_await hub.visit_session(session_id, [&identity](const SessionEntry& entry) {
    return readmits_without_consent(entry, identity);
  });
  if (!readmitted) co_return LiveSessionMatch::kNone;
  co_return *readmitted ? LiveSessionMatch::kSameViewer : LiveSessionMatch::kOther;
}

// Registers `entry` and reads the screen selection, both while no encoder change runs; nothing
// when one is still running after the bounded wait.
boost::asio::awaitable<std::optional<CreateScreenSelection>> register_created_session(SessionHub& hub,
                                                                                      SessionEntry entry) {
  // The guard is held through registration and the reads of the screen state, so no encoder change
  // can slip in between and leave the selection out of step with the session.
  std::optional<runtime::AsyncRwLock::Guard> idle = co_await hub.wait_encoder_change_idle();
  if (!idle) co_return std::nullopt;
  std::optional<SessionEntry> displaced = co_await hub.register_session(std::move(entry));
  // Another create for the same id may have registered while this one was waiting, even after
  // create_session removed the live one. The displaced entry is out of the map by now, so its
  // connection is closed here.
  if (displaced) co_await hub.close_session_connection(*displaced);
  const std::optional<std::uint32_t> streamed =
      hub.display_state ? negotiated_capture_size(*hub.display_state) : std::nullopt;
  ScreenState state;
  if (hub.screen_state) {
    auto screen = co_await hub.screen_state->lock();
    // A rate of 0 stands for not chosen yet. The default is written to the shared state as well as
    // returned, so later readers see the same rate this viewer is told.
    if (screen->rate == 0) screen->rate = create_default_frame_rate(hub);
    state = *screen;
  } else {
    state.rate = create_default_frame_rate(hub);
  }
  // Released as soon as the values are copied; what follows works on local data and need not hold
  // up an encoder change.
  idle.reset();
  CreateScreenSelection selection;
  // The negotiated capture size takes precedence over the recorded index: with 2 recorded and 4
  // negotiated the viewer is told 4, and with nothing negotiated it is told 2.
  selection.index = streamed.value_or(state.index);
  selection.rate = state.rate;
  selection.encoder_index = state.encoder_index;
  selection.monitor = state.monitor;
  co_return selection;
}

// Runs one create from start to end: decode, authenticate, match against a live session, ask for
// consent if needed, replace, register, answer. The order matters, because nothing of a live
// session is touched before authentication and consent have both succeeded.
boost::asio::awaitable<void> create_session(std::shared_ptr<SessionHub> hub, SharedNatsConnection client,
                                            runtime::CancellationToken cancel, SignalingMessage message) {
  auto decoded = proto::decode_session_create_request(message.payload);
  if (!decoded) {
    create_log()->error("Failed to decode session create request: {}", decoded.error().text());
    co_return;
  }
  const SessionCreateRequest& request = *decoded;
  // The name is masked too, since a credential may have been put in the username field. Later log
  // lines use this copy instead of request.username().
  const std::string username = mask_create_credentials(request.username(), request);
  if (request.credentials_case() == SessionCreateRequest::CREDENTIALS_NOT_SET) {
    create_log()->info("Authentication failed: unsupported or missing credentials from user '{}'", username);
    refuse_create(client, message.reply_subject, no_credentials_refusal());
    co_return;
  }

  const std::shared_ptr<SessionAuthenticator> authenticator = hub->authenticator();
  std::expected<ViewerIdentity, SessionAuthError> authenticated = no_authenticator_outcome();
  if (authenticator) authenticated = co_await authenticator->authenticate(create_credentials(request));
  if (!authenticated) {
    // The log gets the masked detail, while the viewer gets the text that auth_refusal picks.
    create_log()->error("Authentication failed for user '{}': {}", username,
                        mask_create_credentials(authenticated.error().to_string(), request));
    refuse_create(client, message.reply_subject, auth_refusal(authenticated.error()));
    co_return;
  }
  // Shared and const, because the consent question and the session entry both keep it.
  // `authenticated` has been moved from and must not be read after this.
  auto identity = std::make_shared<const ViewerIdentity>(std::move(*authenticated));
  create_log()->info("authenticated '{}' via {} (id: {})", identity->display_name,
                     to_string(identity->credential_kind), identity->user_id);
  SessionEntry entry = new_create_entry(*hub, *identity, hub->clock->now());
  // Copied because `entry` is moved into registration while the id is still needed for the log and
  // the reply.
  const std::string session_id = entry.session_id;

  const LiveSessionMatch live = co_await match_live_session(*hub, session_id, *identity);
  if (live != LiveSessionMatch::kSameViewer) {
    const std::optional<ConsentDecision> decision =
        co_await ask_create_consent(*hub, cancel, session_id, identity);
    // Cancelled while waiting for the person at the machine: the create ends with no answer and
    // nothing registered.
    if (!decision) co_return;
    if (*decision != ConsentDecision::kAllowed) {
      const CreateRefusal refusal = consent_refusal(*decision);
      create_log()->info("session {} for 'Some(\"{}\")' refused: {}", session_id, identity->display_name,
                         refusal.text);
      refuse_create(client, message.reply_subject, refusal);
      co_return;
    }
  }
  if (live != LiveSessionMatch::kNone) {
    std::optional<SessionEntry> replaced = co_await take_live_session(*hub, session_id);
    // Empty when the live session ended on its own during the prompt. Otherwise it has already
    // left the map, so lookups no longer find it while its connection closes.
    if (replaced) co_await hub->close_session_connection(*replaced);
  }

  entry.viewer_name = identity->display_name;
  entry.identity = identity;
  std::optional<CreateScreenSelection> selection = co_await register_created_session(*hub, std::move(entry));
  if (!selection) {
    create_log()->warn("session {} not created: an encoder change has not finished", session_id);
    refuse_create(client, message.reply_subject, encoder_change_pending_refusal());
    co_return;
  }
  // Without a reply subject the session stays registered, with no ICE servers.
  if (!message.reply_subject) co_return;
  const session::v1::SessionCreateResponse reply =
      co_await accepted_create_reply(*hub, request, *identity, session_id, *selection);
  answer_create(client, message.reply_subject, reply);
}

}  // namespace

boost::asio::awaitable<SignalingHandlerResult> handle_session_create(std::shared_ptr<SessionHub> hub,
                                                                     runtime::CancellationToken cancel) {
  // Taken once, so the subscription and its replies use the same client and target for as long as
  // this handler runs.
  const SignalingPublisher publisher = hub->publisher_snapshot();
  SharedNatsConnection client = publisher.client;
  // Holds its own copies of the hub, client and token, so moving `cancel` into the serve call
  // below does not affect it. create_session takes them by value in turn, so a running create does
  // not depend on this lambda's captures.
  auto step = [hub, client, cancel](SignalingMessage message) {
    return create_session(hub, client, cancel, std::move(message));
  };
  co_return co_await serve_signaling_subject(client, fmt::format("session.create.{}", publisher.target),
                                             "session.create", std::move(cancel), step);
}

}  // namespace velkor::server
