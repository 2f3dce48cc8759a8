/*
 * Checks the element registry against the live GStreamer library: which factories it finds and
 * which version it reports.
 */
#include "platform/element_registry.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace velkor::platform {
namespace {

TEST(GstElementRegistry, answers_from_the_running_framework) {
  const std::shared_ptr<const ElementRegistry> registry = ElementRegistry::create();
  // The test does not call gst_init itself, so create() must have seen to it.
  ASSERT_TRUE(gst_is_initialized());
  EXPECT_TRUE(registry->has_factory("queue"));
  EXPECT_TRUE(registry->has_factory("capsfilter"));
  EXPECT_FALSE(registry->has_factory("velkor-no-such-element"));
  EXPECT_FALSE(registry->has_factory(""));

  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  EXPECT_EQ(registry->runtime_version(), (MediaRuntimeVersion{major, minor, micro, nano}));
}

}  // namespace
}  // namespace velkor::platform
