#pragma once
// A served Instance's authenticator against the platform simulator's key set, on a clock the test
// moves: the signer's key is published, grants are minted at the clock's wall time.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/clock.h"
#include "server/auth/session_auth.h"
#include "testing/platform_simulator.h"
#include "testing/session_grant_signer.h"
#include "testing/sim_platform.h"

namespace velkor::server::auth_test {

inline constexpr std::string_view kServedInstance = "inst-1";
// Wall time of the tests' clock, in whole seconds.
inline constexpr std::int64_t kNowUnixS = 1'700'000'000;
// Long enough for a loaded machine to answer; short enough that a platform that never answers is given
// up on without holding the test for the real ten seconds.
inline constexpr std::chrono::milliseconds kTestFetchTimeout{2'000};
inline constexpr auto kOutcomeWait = std::chrono::seconds(60);

class GrantAuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    testing::register_platform_jwks_routes(*sim_, state_);
    auto signer = testing::SessionGrantSigner::create("key-1");
    ASSERT_TRUE(signer) << signer.error();
    signer_.emplace(std::move(*signer));
    state_.platform_jwks.keys = {signer_->jwk()};
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    io_thread_.join();
    sim_.reset();
  }

  std::string key_set_url() const { return sim_->origin() + std::string(kPlatformJwksPath); }

  std::shared_ptr<SessionGrantAuthenticator> make_authenticator() {
    SessionGrantAuthenticatorOptions options;
    options.clock = clock_;
    options.http.request_timeout = kTestFetchTimeout;
    auto built = new_session_grant_authenticator(key_set_url(), std::string(kServedInstance), options);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    return built ? *built : nullptr;
  }

  // The grant the platform would issue for this Instance now.
  testing::SessionGrantFields grant_fields() const {
    testing::SessionGrantFields fields;
    fields.issuer = sim_->origin();
    fields.instance_id = std::string(kServedInstance);
    fields.not_before_unix_s = clock_->unix_ms() / 1000;
    return fields;
  }

  static SessionCredentials grant_credentials(std::string token) {
    return SessionCredentials{SessionCredentials::SessionGrant{std::move(token)}};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(kOutcomeWait) != std::future_status::ready)
      throw std::runtime_error("task did not finish");
    return future.get();
  }

  std::expected<ViewerIdentity, SessionAuthError> authenticate(SessionGrantAuthenticator& auth,
                                                               SessionCredentials credentials) {
    return run(auth.authenticate(std::move(credentials)));
  }

  std::size_t fetches() {
    std::lock_guard lock(state_.mutex);
    return state_.platform_jwks.fetches;
  }

  void set_mode(testing::SimJwksMode mode) {
    std::lock_guard lock(state_.mutex);
    state_.platform_jwks.mode = mode;
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>(kNowUnixS * 1000);
  testing::SimPlatformState state_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
  std::optional<testing::SessionGrantSigner> signer_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
};

}  // namespace velkor::server::auth_test
