#include "common/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::common {
namespace {

// A checked call from a thread other than the owner's ends the process; detach() hands the checker to
// the next thread that checks, and only to that one.
TEST(ThreadCheckerDeathTest, ACallOffTheOwningThreadEndsTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "the checks are compiled out";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadChecker made_here;
  made_here.check();
  EXPECT_DEATH(std::thread([&] { made_here.check(); }).join(), "");

  ThreadChecker handed_over;
  handed_over.detach();
  std::thread([&] {
    handed_over.check();
    handed_over.check();
  }).join();
  EXPECT_DEATH(handed_over.check(), "");
#endif
}

}  // namespace
}  // namespace velkor::common
