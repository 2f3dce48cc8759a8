// The image pull of a start on the test engine, from a token-mode registry whose tokens the platform
// simulator mints: progress and digest of a pull that succeeds, and the classes of the refusals.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "compute_core/container/container_executor.h"
#include "compute_core/platform_access/instance_platform_access.h"
#include "container/executor/executor_ops.h"
#include "runtime/runtime.h"
#include "testing/current_test.h"
#include "testing/docker_engine.h"
#include "testing/platform_simulator.h"
#include "testing/scratch_dir.h"
#include "testing/sim_platform.h"
#include "testing/token_registry.h"

namespace velkor::compute_core::container {
namespace {

constexpr const char* kCompute = "cmp-1";
// Registered with the simulated compute in SetUp and presented by `token_for` when it asks for a
// pull token.
constexpr const char* kPullApiToken = "token-1";

// Joins a platform simulator, a registry that accepts the simulator's tokens, and an executor on
// the real test engine. The start order matters: the registry needs the simulator's origin for its
// token realm, and the platform state then needs the registry's token issuer.
class PullFromRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::docker_host().empty()) << "run through ctest: the Docker fixture sets DOCKER_HOST";
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    testing::register_instance_grant_routes(*sim_, platform_);
    auto registry = testing::TokenRegistry::start(
        {.realm = sim_->origin() + testing::kRegistryRealmPath,
         .seeds = {{.source = testing::kDataImage, .repository = "velkor/desk", .tag = "1"}},
         .keep_files_when = testing::current_test_failed});
    ASSERT_TRUE(registry) << registry.error();
    registry_ = std::move(*registry);
    // The simulator's routes were registered on this same state, so it is changed under its mutex.
    std::lock_guard lock(platform_.mutex);
    platform_.computes[kCompute] =
        testing::SimCompute{kCompute, "org-1", "ws-1", "UKEY1", "ses-1", "", 1, 0, kPullApiToken};
    platform_.registry_tokens = registry_->token_issuer();
    executor_ = build_executor();
  }

  void TearDown() override {
    // The engine lives on after the test, so images must be removed by hand. The result is
    // ignored, because a refused pull leaves nothing to remove.
    for (const auto& reference : pulled_) testing::docker_cli({"rmi", reference});
  }

  // Fresh ids keep this executor apart from other tests on the same engine. It gets plain pointers
  // to the fixture's runtime and clock, so both must outlive it.
  std::shared_ptr<ContainerExecutor> build_executor() {
    ContainerExecutorBuild build;
    build.inputs.compute_id = "c-" + testing::fresh_test_id();
    build.inputs.workspace_id = "w-" + testing::fresh_test_id();
    build.inputs.api_origin = sim_->origin();
    build.inputs.state_file = dir_ / "compute-state.json";
    build.settings.docker.docker_host = testing::docker_host();
    build.device_root = dir_ / "dev";
    build.blocking = &rt_.blocking();
    build.clock = &clock_;
    return run(build_container_executor(std::move(build)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Runs the task on the runtime's threads while the test thread waits, so it must not be called
    // from one of those threads. An exception in the task comes out of `get`; one that takes over
    // 120 seconds fails the test instead of hanging it.
    auto done = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("task hung");
    return done.get();
  }

  // The platform's pull token for an Instance whose grants name `repository`, asked for as a start does.
  std::optional<RegistryPullToken> token_for(const std::string& instance_id, const std::string& repository) {
    {
      // The inner block releases the mutex before the request below, which the simulator answers
      // from this state.
      std::lock_guard lock(platform_.mutex);
      platform_.instance_grants[instance_id] = {
          kCompute, registry_->host(), repository, std::nullopt, {}, {}, {}, false};
    }
    auto api = client_core::build_api_client(sim_->origin());
    EXPECT_TRUE(api) << api.error().text();
    InstancePlatformAccess access{*api, kPullApiToken, instance_id, registry_->reference(repository),
                                  registry_->host()};
    auto answer = run(access.request_registry_pull_token());
    // The answer has two levels: an error, or success that may still hold no token. Either is
    // recorded as a failure here, but the helper returns an empty optional, so callers that need
    // the token assert it again.
    EXPECT_TRUE(answer && *answer) << (answer ? "no token" : answer.error().detail);
    return answer ? *answer : std::nullopt;
  }

  std::expected<std::optional<std::string>, PullError> pull(const std::string& reference,
                                                            std::optional<RegistryPullToken> token,
                                                            const std::string& instance_id) {
    // Noted before the pull runs, so an image is also cleaned up if the pull fails half-way.
    pulled_.push_back(reference);
    return run(pull_for_instance(*executor_, reference, std::move(token), instance_id));
  }

  // An empty result means that no progress was ever recorded for the instance, which the tests use
  // to tell a pull refused at the outset from one that broke off.
  std::optional<StartProgress> progress_of(const std::string& instance_id) {
    return executor_->shared_state()->with_starts(
        [&](const StartProgressMap& starts) -> std::optional<StartProgress> {
          const auto found = starts.find(instance_id);
          if (found == starts.end()) return std::nullopt;
          return found->second;
        });
  }

  // Members are destroyed in reverse order, so the fixture lets go of the executor before the
  // clock and runtime it points to.
  testing::ScratchDir dir_{"pull"};
  runtime::Runtime rt_{2, 2};
  runtime::SystemClock clock_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  std::unique_ptr<testing::TokenRegistry> registry_;
  std::shared_ptr<ContainerExecutor> executor_;
  std::vector<std::string> pulled_;
};

TEST_F(PullFromRegistry, AMintedTokenPullsWithProgressAndTheImagesDigest) {
  const std::string reference = registry_->reference("velkor/desk");
  auto token = token_for("inst-1", "velkor/desk");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->registry, registry_->host());
  EXPECT_EQ(token->repository, "velkor/desk");

  auto pulled = pull(reference, token, "inst-1");
  ASSERT_TRUE(pulled) << pulled.error().text();
  // The outer check is for an error; this one is for a pull that succeeded without naming a
  // digest.
  ASSERT_TRUE(*pulled) << "the stream names the digest";
  EXPECT_TRUE(is_image_digest(**pulled)) << **pulled;
  const auto repo_digests = nlohmann::json::parse(
      testing::docker_cli({"image", "inspect", "--format", "{{json .RepoDigests}}", reference}).output);
  // The digest read from the pull stream is checked against the engine's own record of the image,
  // so the two sources must agree.
  EXPECT_EQ(repo_digest_for(reference, repo_digests.get<std::vector<std::string>>()), **pulled);

  // The seed's own layer was downloaded; the layers under it were already held. The engine passes on
  // only the latest of a layer's download messages, so how many bytes were seen depends on timing.
  const auto progress = progress_of("inst-1");
  ASSERT_TRUE(progress) << "the pull recorded its progress";
  EXPECT_EQ(progress->stage, StartStage::kPulling);
  ASSERT_TRUE(progress->layers);
  EXPECT_GE(*progress->layers, 2U);
  EXPECT_EQ(progress->layers_done, progress->layers) << "every layer is done at the end";
  ASSERT_TRUE(progress->bytes);
  // The total is optional, so it is compared only when a download message gave one.
  if (progress->total_bytes) {
    EXPECT_LE(*progress->bytes, *progress->total_bytes);
  }
}

TEST_F(PullFromRegistry, RefusalsAndMissingImagesAreClassified) {
  // In the first two rows the image exists, so only the token can be at fault. In the last two the
  // token grants the very repository asked for, so access is in order and the pull must be classed
  // as not on the registry instead of refused.
  const struct {
    std::string name;
    std::string reference;                 // repository:tag on the registry
    std::optional<std::string> token_for;  // the repository the token grants; none: no token
    PullErrorClass kind;
  } cases[] = {
      {"token for another repository", "velkor/desk:1", "velkor/other", PullErrorClass::kRefused},
      {"no token", "velkor/desk:1", std::nullopt, PullErrorClass::kRefused},
      {"missing repository", "velkor/absent:1", "velkor/absent", PullErrorClass::kNotOnRegistry},
      {"missing tag", "velkor/desk:2", "velkor/desk", PullErrorClass::kNotOnRegistry},
  };
  int instance = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own instance id, so progress recorded by one row could not be taken for
    // that of the next.
    const std::string id = "inst-" + std::to_string(++instance);
    std::optional<RegistryPullToken> token;
    if (c.token_for) {
      token = token_for(id, *c.token_for);
      ASSERT_TRUE(token);
    }
    auto pulled = pull(registry_->host() + "/" + c.reference, token, id);
    ASSERT_FALSE(pulled) << "pulled " << c.reference;
    EXPECT_EQ(pulled.error().kind, c.kind) << pulled.error().text();
    // A refusal comes before the stream starts, so not even an empty progress entry may appear.
    EXPECT_EQ(progress_of(id), std::nullopt) << "nothing was pulled";
  }
  // Nothing of the refused repository reached the engine.
  EXPECT_FALSE(testing::docker_cli({"image", "inspect", registry_->reference("velkor/desk")}).ok());
}

TEST_F(PullFromRegistry, AnErrorInsideTheStreamEndsThePull) {
  // The token and repository stay valid, so the pull gets past the refusals above and breaks only
  // when the layer's content is checked.
  ASSERT_TRUE(registry_->damage_top_layer("velkor/desk"));
  auto pulled = pull(registry_->reference("velkor/desk"), token_for("inst-1", "velkor/desk"), "inst-1");
  ASSERT_FALSE(pulled);
  // An error reported within the stream is a failed pull, neither a refusal nor a missing image.
  EXPECT_EQ(pulled.error().kind, PullErrorClass::kFailed) << pulled.error().text();
  EXPECT_NE(pulled.error().message.find("verification failed"), std::string::npos) << pulled.error().message;
  const auto progress = progress_of("inst-1");
  ASSERT_TRUE(progress) << "the stream had begun";
  // The last progress stays readable after the failure, with fewer layers done than known.
  EXPECT_LT(progress->layers_done, progress->layers) << "the damaged layer never completed";
}

}  // namespace
}  // namespace velkor::compute_core::container
