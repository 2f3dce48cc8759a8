/*
 * Checks that `pull_query` passes a reference on unchanged and adds the latest tag only when it
 * has neither tag nor digest.
 */
#include "engine/image_pull.h"

#include <gtest/gtest.h>

namespace velkor::engine {
namespace {

TEST(PullQuery, TheReferenceTravelsUnchangedAndAnUntaggedOneAsksForLatest) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const struct {
    std::string reference;
    bool latest;  // "tag" = "latest" is added
  } cases[] = {
      {"team/app:1.4", false},
      {"127.0.0.1:5000/team/app:1", false},
      {"team/app@" + digest, false},
      {"127.0.0.1:5000/team/app@" + digest, false},
      {"team/app", true},
      {"127.0.0.1:5000/team/app", true},
      {"app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    DockerQuery expected{{"fromImage", c.reference}, {"platform", ""}};
    if (c.latest) expected.emplace_back("tag", "latest");
    EXPECT_EQ(pull_query(c.reference), expected);
  }
}

}  // namespace
}  // namespace velkor::engine
