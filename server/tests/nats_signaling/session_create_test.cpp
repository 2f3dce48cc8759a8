// Session create against a real nats-server, with the real grant authenticator over the platform
// simulator's key set and grants minted with the simulator's signing key: refusals with their exact
// bytes, an accepted grant and its registered session, the re-admission of a session id, the
// encoder-change wait, shutdown during a consent prompt, and logs that never carry a credential.

#include "server/nats_signaling/session_create.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "auth/grant_auth_fixture.h"
#include "connection/connection_setup.h"
#include "nats_signaling/session_create_rig.h"
#include "proto/session_create.h"
#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {
namespace {

namespace ct = create_testing;
namespace st = session_testing;
using google::protobuf::util::MessageDifferencer;

// Joins the grant fixture's clock, signer and authenticator to a running CreateRig. The grant
// helpers are public because the refusal table's lambdas call them through a SessionCreate
// reference, which a test's derived class could not do with protected members.
class SessionCreate : public auth_test::GrantAuthFixture {
 public:
  // Returns only once the handler has answered an empty probe request, so whatever a test sends
  // next finds the subscription in place. That probe is refused before the consent gate, so it
  // does not add to the questions the tests count.
  std::unique_ptr<ct::CreateRig> serving_rig() {
    auto rig = std::make_unique<ct::CreateRig>(clock_, make_authenticator());
    rig->serve_create();
    return rig;
  }

  // A grant the platform would issue for the served Instance now, edited by `edit`.
  std::string grant(const std::function<void(testing::SessionGrantFields&)>& edit = {}) const {
    // The edit runs before minting, so the signature covers the changed fields and a refusal comes
    // from their values, not from a broken signature. The default edit is an empty std::function,
    // which would throw if called, hence the check.
    testing::SessionGrantFields fields = grant_fields();
    if (edit) edit(fields);
    return signer_->mint(fields);
  }

  // Takes the `kid` out of the header before signing, so the token is still properly signed over
  // the header it carries. mint() takes only the claim fields, so the header has to be built and
  // signed here.
  std::string grant_without_kid() const {
    nlohmann::ordered_json header = signer_->grant_header();
    header.erase("kid");
    return signer_->sign(header, testing::SessionGrantSigner::grant_claims(grant_fields()));
  }

  static std::vector<std::uint8_t> grant_request(const std::string& token,
                                                 const std::string& username = "grace") {
    session::v1::SessionCreateRequest request;
    request.set_username(username);
    request.set_session_grant(token);
    return proto::encode(request);
  }
};

// A request of the user "grace" with the credentials `credentials` puts in.
std::vector<std::uint8_t> create_test_request(
    const std::function<void(session::v1::SessionCreateRequest&)>& credentials) {
  session::v1::SessionCreateRequest request;
  request.set_username("grace");
  // A callback that sets nothing leaves a request with a name and no credentials, which is the "no
  // credentials" case.
  credentials(request);
  return proto::encode(request);
}

// One ICE server as a grant's `ice` carries it.
nlohmann::ordered_json create_test_ice() {
  nlohmann::ordered_json server;
  // Both URLs belong to one server entry, so the reply is expected to hold one ICE server with two
  // URLs, not two servers.
  server["urls"] =
      nlohmann::ordered_json::array({"turn:turn.test:3478?transport=udp", "stun:stun.test:3478"});
  server["username"] = "viewer";
  server["credential"] = "";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(server);
  return list;
}

// One row of the refusal table. The rows are filled by position, so the order of the fields
// matters.
struct RefusalCase {
  const char* name;
  // A function of the fixture instead of ready bytes, so the grant is minted when its case runs.
  std::function<std::vector<std::uint8_t>(SessionCreate&)> request;
  testing::SimJwksMode key_set = testing::SimJwksMode::kValid;
  ConsentDecision consent = ConsentDecision::kAllowed;
  // What the viewer is told and the code beside it; `logged` is what the host's log says about the
  // same refusal, often in more detail.
  std::string_view text;
  std::uint8_t code;
  std::string logged;
};

// Runs each way a create can fail, from missing credentials to an unanswered prompt, and checks
// the reply's bytes, the log and that no session was left behind.
TEST_F(SessionCreate, RefusalsCarryTheirTextAndCodeAlone) {
  auto username_only = [](SessionCreate&) {
    return create_test_request([](session::v1::SessionCreateRequest&) {});
  };
  auto access_code = [](SessionCreate&) {
    return create_test_request([](session::v1::SessionCreateRequest& r) { r.set_access_code("4711"); });
  };
  auto bearer_token = [](SessionCreate&) {
    return create_test_request([](session::v1::SessionCreateRequest& r) { r.set_bearer_token("opaque"); });
  };
  auto without_kid = [](SessionCreate& test) { return grant_request(test.grant_without_kid()); };
  auto other_instance = [](SessionCreate& test) {
    return grant_request(test.grant([](testing::SessionGrantFields& f) { f.instance_id = "inst-2"; }));
  };
  auto valid = [](SessionCreate& test) { return grant_request(test.grant()); };

  // The viewer may learn less than the log: a grant for inst-2 is answered with just "invalid
  // credentials", while the log names the different instance. Code 1 stands for rejected
  // credentials, 2 for a key set that can't be had, 3 for a host that declined and 4 for one that
  // did not respond.
  const std::vector<RefusalCase> cases{
      {"no credentials", username_only, testing::SimJwksMode::kValid, ConsentDecision::kAllowed,
       "no credentials provided", 1,
       "Authentication failed: unsupported or missing credentials from user 'grace'"},
      {"access code", access_code, testing::SimJwksMode::kValid, ConsentDecision::kAllowed,
       "bad request: expected session grant credentials", 1,
       "Authentication failed for user 'grace': malformed request: expected session grant credentials"},
      {"bearer token", bearer_token, testing::SimJwksMode::kValid, ConsentDecision::kAllowed,
       "bad request: expected session grant credentials", 1,
       "Authentication failed for user 'grace': malformed request: expected session grant credentials"},
      {"grant without kid", without_kid, testing::SimJwksMode::kValid, ConsentDecision::kAllowed,
       "bad request: grant missing kid", 1,
       "Authentication failed for user 'grace': malformed request: grant missing kid"},
      {"grant of another instance", other_instance, testing::SimJwksMode::kValid, ConsentDecision::kAllowed,
       "invalid credentials", 1,
       "Authentication failed for user 'grace': invalid credentials: grant is for a different instance"},
      {"key set unavailable", valid, testing::SimJwksMode::kServerError, ConsentDecision::kAllowed,
       "authentication service unavailable", 2, "Authentication failed for user 'grace': internal error: "},
      {"denied", valid, testing::SimJwksMode::kValid, ConsentDecision::kDenied,
       "the host declined the session", 3,
       "session sess-1 for 'Some(\"Grace Hopper\")' refused: the host declined the session"},
      {"no answer", valid, testing::SimJwksMode::kValid, ConsentDecision::kTimedOut,
       "the host did not respond", 4,
       "session sess-1 for 'Some(\"Grace Hopper\")' refused: the host did not respond"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before serving_rig() makes the authenticator, so any key set it fetches comes under this
    // case's mode. Each case has a rig of its own, so logs, consent answers and sessions don't
    // carry over.
    set_mode(c.key_set);
    auto rig = serving_rig();
    rig->consent->answer_every(c.consent);
    const auto reply = rig->request(c.request(*this));
    ASSERT_TRUE(reply);
    // Comparing the whole payload shows that no other field travels with a refusal. For "no
    // credentials provided", 23 bytes long, that is 4a 17, the text, then 50 01.
    EXPECT_EQ(*reply, ct::refusal_bytes(c.text, c.code));
    const auto decoded = ct::decode_create_reply(*reply);
    EXPECT_FALSE(decoded.accepted());
    EXPECT_FALSE(decoded.has_screen());
    EXPECT_TRUE(st::log_has(rig->logs, kNatsSignalingLogTarget, c.logged));
    EXPECT_TRUE(rig->session_ids().empty());
    set_mode(testing::SimJwksMode::kValid);
  }
}

// Spells the bytes out by hand, so the wire format is checked without relying on refusal_bytes(),
// which the table uses.
TEST_F(SessionCreate, TheNoAnswerRefusalIsTheTextUnderFieldNineAndCodeFourUnderFieldTen) {
  auto rig = serving_rig();
  rig->consent->answer_every(ConsentDecision::kTimedOut);
  const auto reply = rig->request(grant_request(grant()));
  ASSERT_TRUE(reply);
  // A protobuf tag is the field number times 8 plus the wire type: 9 * 8 + 2 = 0x4a for a
  // length-delimited field, and 0x18 is the text's length of 24 bytes.
  std::vector<std::uint8_t> expected{0x4a, 0x18};
  for (const char c : std::string_view("the host did not respond"))
    expected.push_back(static_cast<std::uint8_t>(c));
  // 10 * 8 + 0 = 0x50, the tag of field 10 as a varint, followed by the code in a single byte.
  expected.push_back(0x50);
  expected.push_back(0x04);
  EXPECT_EQ(*reply, expected);
}

// Follows one accepted grant through the reply, the hub's session record, the consent question and
// the log, which must agree on the session, the user and the ICE servers.
TEST_F(SessionCreate, AcceptsAValidGrantAndRegistersItsSessionWithTheGrantsIceServers) {
  auto rig = serving_rig();
  const std::string token = grant([](testing::SessionGrantFields& f) {
    f.caps = {"input"};
    f.ice = create_test_ice();
  });
  const auto payload = rig->request(grant_request(token));
  ASSERT_TRUE(payload);
  const auto reply = ct::decode_create_reply(*payload);
  EXPECT_TRUE(reply.accepted());
  EXPECT_EQ(reply.platform(), "linux");
  EXPECT_EQ(reply.session_id(), "sess-1");
  EXPECT_EQ(reply.error(), "");
  EXPECT_EQ(reply.error_code(), session::v1::SESSION_CREATE_ERROR_NONE);
  // No viewer chose a rate: the default is answered and kept.
  ASSERT_TRUE(reply.has_screen());
  EXPECT_EQ(reply.screen().index(), 0u);
  EXPECT_EQ(reply.screen().rate(), ct::CreateRig::kRigDefaultRate);
  EXPECT_EQ(rig->screen_state().rate, ct::CreateRig::kRigDefaultRate);
  ASSERT_EQ(reply.displays_size(), 2);
  // The iteration order of a protobuf map is unspecified. It does not matter here, as both
  // displays are expected to have the same modes, and the index only labels a failure.
  for (const auto& [index, modes] : reply.displays()) {
    EXPECT_TRUE(MessageDifferencer::Equals(modes, proto::display_modes(1920, 1080))) << index;
  }
  const std::vector<EncoderConf> encoders = encoder_candidates();
  ASSERT_EQ(reply.encoders_size(), static_cast<int>(encoders.size()));
  // Compared position by position, so the order of the candidates counts as well as their content.
  // The size check above keeps the indexing in range.
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(reply.encoders(static_cast<int>(i)), encoders[i]));
  }
  ASSERT_EQ(reply.ice_servers_size(), 1);
  const auto& ice = reply.ice_servers(0);
  EXPECT_EQ(std::vector<std::string>(ice.urls().begin(), ice.urls().end()),
            (std::vector<std::string>{"turn:turn.test:3478?transport=udp", "stun:stun.test:3478"}));
  EXPECT_EQ(ice.username(), "viewer");
  EXPECT_TRUE(ice.has_credential()) << "a present but empty credential stays present";

  // A copy of the record taken inside the hub's visit, so it can be read here without holding
  // anything of the hub.
  const auto entry = rig->session("sess-1");
  ASSERT_TRUE(entry);
  // The name comes from the grant; the request itself said "grace".
  EXPECT_EQ(entry->viewer_name, "Grace Hopper");
  ASSERT_TRUE(entry->identity);
  EXPECT_EQ(entry->identity->user_id, "user-2");
  ASSERT_EQ(entry->ice_servers.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(entry->ice_servers[0], ice));
  EXPECT_FALSE(entry->cancel.is_cancelled());
  // A session that has not connected yet starts with both times equal.
  EXPECT_EQ(entry->created_at, entry->disconnected_at);
  EXPECT_FALSE(entry->connection);

  const auto asked = rig->consent->asked();
  // Exactly one question for one create, asked with the grant's identity.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].session_id, "sess-1");
  EXPECT_EQ(asked[0].identity->user_id, "user-2");
  EXPECT_TRUE(rig->logs.contains("authenticated 'Grace Hopper' via SessionGrant (id: user-2)",
                                 kNatsSignalingLogTarget));
}

TEST_F(SessionCreate, AnswersTheScreenSelectionAsItStandsAndFallsBackToStunWithoutGrantIce) {
  auto rig = serving_rig();
  // The selection sits behind an awaitable lock, so it is changed from a coroutine. The pointer is
  // passed as a parameter because parameters are copied into the coroutine's frame, whereas a
  // capture would live in the lambda object.
  rig->run([](std::shared_ptr<ScreenSelection> screen) -> boost::asio::awaitable<void> {
    auto locked = co_await screen->lock();
    locked->index = 1;
    // Differs from the default of 60, so a reply that ignored the stored rate would fail.
    locked->rate = 24;
    locked->encoder_index = 2;
    locked->monitor = 1;
  }(rig->screen));
  const auto payload = rig->request(grant_request(grant()));
  ASSERT_TRUE(payload);
  const auto reply = ct::decode_create_reply(*payload);
  ASSERT_TRUE(reply.accepted());
  EXPECT_EQ(reply.screen().index(), 1u);
  EXPECT_EQ(reply.screen().rate(), 24u);
  EXPECT_EQ(reply.encoder_index(), 2u);
  EXPECT_EQ(reply.monitor(), 1u);

  // The grant carries no ICE servers here, so the same default list must reach both the viewer and
  // the session record; the two ends would otherwise set up their connection from different
  // servers.
  const std::vector<IceServer> fallback = default_ice_servers();
  ASSERT_EQ(reply.ice_servers_size(), static_cast<int>(fallback.size()));
  const auto entry = rig->session("sess-1");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->ice_servers.size(), fallback.size());
  for (std::size_t i = 0; i < fallback.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(reply.ice_servers(static_cast<int>(i)), fallback[i]));
    EXPECT_TRUE(MessageDifferencer::Equals(entry->ice_servers[i], fallback[i]));
  }
}

TEST_F(SessionCreate, ARequestWithoutReplySubjectRegistersTheSessionWithoutIceServers) {
  auto rig = serving_rig();
  // Published without a reply subject, so there is no answer to wait for and the test polls the
  // hub until the session appears.
  rig->viewer->send(ct::create_subject(), grant_request(grant()));
  ASSERT_TRUE(testing::eventually([&] { return rig->session("sess-1").has_value(); }));
  // Not even the default list is stored, although the same grant sent as a request with a reply
  // subject would store it.
  EXPECT_TRUE(rig->session("sess-1")->ice_servers.empty());
}

// A second grant for sess-1, whose first holder is user-2 with "input"; `asks` tells whether the
// host must be asked again.
struct RepeatCase {
  const char* name;
  std::string user_id;
  std::vector<std::string> caps;
  bool asks;
};

// Admits a first session, then repeats its id with consent set to deny. A repeat that needs
// consent is therefore refused, and one that succeeds must have skipped the prompt.
TEST_F(SessionCreate, ARepeatedSessionIdSkipsConsentOnlyForTheSameUserWithinItsCapabilities) {
  const std::vector<RepeatCase> cases{
      {"another user", "user-3", {"input"}, true},
      {"the same user with wider capabilities", "user-2", {"input", "clipboard"}, true},
      {"the same user with the same capabilities", "user-2", {"input"}, false},
      {"the same user with fewer capabilities", "user-2", {}, false},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = serving_rig();
    ASSERT_TRUE(
        rig->request(grant_request(grant([](testing::SessionGrantFields& f) { f.caps = {"input"}; }))));
    // The copied record shares its cancellation state with the live session, so first->cancel
    // shows later whether that session was ended.
    const auto first = rig->session("sess-1");
    ASSERT_TRUE(first);

    // Refused whenever the person at the machine is asked.
    rig->consent->answer_every(ConsentDecision::kDenied);
    const auto again = grant_request(grant([&c](testing::SessionGrantFields& f) {
      f.user_id = c.user_id;
      f.caps = c.caps;
    }));
    const auto payload = rig->request(again);
    ASSERT_TRUE(payload);
    const auto reply = ct::decode_create_reply(*payload);
    // The first create accounts for one question, so a total of two means the repeat asked again.
    ASSERT_EQ(rig->consent->asked().size(), c.asks ? 2u : 1u);
    const auto now = rig->session("sess-1");
    ASSERT_TRUE(now);
    if (c.asks) {
      EXPECT_EQ(reply.error_code(), session::v1::SESSION_CREATE_ERROR_DECLINED);
      EXPECT_EQ(rig->consent->asked()[1].identity->user_id, c.user_id);
      // Compares shared pointers, so the record must still hold the very same identity object, not
      // just an equal one.
      EXPECT_EQ(now->identity, first->identity) << "a refusal keeps the first session";
      EXPECT_FALSE(first->cancel.is_cancelled());

      // Approved, the new viewer replaces the first session.
      rig->consent->answer_every(ConsentDecision::kAllowed);
      // Sends the same grant again: a declined grant is not used up and is admitted once the host
      // agrees.
      ASSERT_TRUE(rig->request(again));
    } else {
      EXPECT_TRUE(reply.accepted());
    }
    // Both branches end with the old session replaced, whether the host approved it or was not
    // asked.
    EXPECT_TRUE(first->cancel.is_cancelled());
    const auto replaced = rig->session("sess-1");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->identity->user_id, c.user_id);
    // The new grant's capabilities take over entirely: a repeat with none leaves the session with
    // none, instead of keeping "input".
    EXPECT_EQ(replaced->identity->grant->capabilities, c.caps);
    EXPECT_FALSE(replaced->cancel.is_cancelled());
    EXPECT_EQ(rig->session_ids(), std::vector<std::string>{"sess-1"});
  }
}

// Sessions are told apart by their id and not by their user, so a second id neither replaces nor
// cancels the first.
TEST_F(SessionCreate, TwoGrantsOfOneUserGiveTwoSessions) {
  auto rig = serving_rig();
  ASSERT_TRUE(rig->request(grant_request(grant())));
  ASSERT_TRUE(
      rig->request(grant_request(grant([](testing::SessionGrantFields& f) { f.session_id = "sess-2"; }))));
  EXPECT_EQ(rig->session_ids(), (std::vector<std::string>{"sess-1", "sess-2"}));
  EXPECT_FALSE(rig->session("sess-1")->cancel.is_cancelled());
}

TEST_F(SessionCreate, WaitsForARunningEncoderChangeAndRefusesWhenItOutlastsTheBound) {
  auto rig = serving_rig();
  {
    // The change ends while the create waits: the session is admitted.
    auto change = rig->hub->try_begin_encoder_change();
    ASSERT_TRUE(change);
    // Asked on another thread, because request() blocks until the reply and this thread still has
    // to end the encoder change.
    auto pending = rig->request_async(grant_request(grant()));
    // A sleeper on the manual clock shows that the create has reached its wait. Releasing the
    // change earlier could let the create pass without waiting at all.
    ASSERT_TRUE(testing::eventually([&] { return rig->clock->sleeper_count() >= 1; }));
    // The clock is not advanced in this block, so it is the release that lets the create through,
    // not the passing of time.
    change->release();
    const auto payload = pending.get();
    ASSERT_TRUE(payload);
    EXPECT_TRUE(ct::decode_create_reply(*payload).accepted());
  }
  {
    // Succeeds only if the first change has really ended. This one is held until the reply has
    // been checked.
    auto change = rig->hub->try_begin_encoder_change();
    ASSERT_TRUE(change);
    auto pending = rig->request_async(
        grant_request(grant([](testing::SessionGrantFields& f) { f.session_id = "sess-2"; })));
    // Moves the manual clock by the full bound once the create sleeps, so the timeout is reached
    // without waiting in real time.
    rig->advance_when_asleep(kEncoderChangeIdleWait);
    const auto payload = pending.get();
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, ct::refusal_bytes("an encoder change has not finished; try again", 2));
    EXPECT_TRUE(rig->logs.contains("session sess-2 not created: an encoder change has not finished",
                                   kNatsSignalingLogTarget));
    EXPECT_EQ(rig->session_ids(), std::vector<std::string>{"sess-1"});
  }
}

TEST_F(SessionCreate, ShutdownDuringAConsentPromptWithdrawsItAndAnswersNothing) {
  auto rig = serving_rig();
  // With no standing answer the gate suspends on its channel, which keeps the prompt open.
  rig->consent->answer_every(std::nullopt);
  // Published with a reply subject of its own instead of a blocking request, so the test can
  // cancel meanwhile and then listen for an answer.
  rig->viewer->send(ct::create_subject(), grant_request(grant()), "reply.held");
  // Cancelling before the question is recorded would stop the handler without a prompt to
  // withdraw.
  ASSERT_TRUE(testing::eventually([&] { return rig->consent->asked().size() == 1; }));
  rig->handler_cancel.cancel();
  // The bounded wait makes a handler that ignores cancellation fail the test instead of blocking
  // it in get().
  ASSERT_EQ(rig->handler.wait_for(st::kRigWait), std::future_status::ready);
  EXPECT_TRUE(rig->handler.get().has_value());
  // Cancellation destroys the suspended consent coroutine, and its guard counts a withdrawal
  // because no answer had arrived.
  EXPECT_EQ(rig->consent->withdrawn(), 1u);
  EXPECT_FALSE(rig->viewer->next_reply(std::chrono::milliseconds(300)))
      << "no answer once the handler has gone";
  EXPECT_TRUE(rig->session_ids().empty());
}

TEST_F(SessionCreate, NoLogLineCarriesTheCredential) {
  // Lowered to debug before any request is sent, so the more detailed lines are searched too.
  for (const char* target : {"velkor_server::nats_signaling", "velkor_server::session_hub"}) {
    common::logger(target)->set_level(spdlog::level::debug);
  }
  auto rig = serving_rig();
  const std::string accepted = grant();
  const std::string refused = grant([](testing::SessionGrantFields& f) { f.instance_id = "inst-2"; });
  ASSERT_TRUE(rig->request(grant_request(accepted)));
  // A viewer that puts its grant where its name goes too.
  ASSERT_TRUE(rig->request(grant_request(refused, refused)));
  session::v1::SessionCreateRequest bearer;
  // The secret is only part of the name here, so redaction has to catch a credential inside a
  // longer text, not just a name equal to it.
  bearer.set_username("the token is secret-bearer");
  bearer.set_bearer_token("secret-bearer");
  ASSERT_TRUE(rig->request(proto::encode(bearer)));

  EXPECT_TRUE(st::log_has(rig->logs, kNatsSignalingLogTarget, "Authentication failed for user '<redacted>'"));
  for (const auto& line : rig->logs.lines()) {
    for (const std::string& secret : {accepted, refused, std::string("secret-bearer")}) {
      // A line that holds a whole grant also holds its signature, the part after the last dot, so
      // searching for that is enough. "secret-bearer" has no dot: rfind gives npos, adding 1 wraps
      // to 0, and the whole string is searched for.
      const std::string signature = secret.substr(secret.rfind('.') + 1);
      EXPECT_EQ(line.text.find(signature), std::string::npos) << line.text;
    }
  }
}

}  // namespace
}  // namespace velkor::server
