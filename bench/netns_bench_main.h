// The main of a benchmark that runs as a googletest in a network namespace of its own, with a
// --seconds N argument.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/netns.h"

namespace velkor::bench {

// Reads --seconds into `seconds` (at least `minimum`), then runs the tests; refuses outside a namespace.
inline int run_in_netns(int argc, char** argv, int& seconds, int minimum) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds") seconds = std::max(minimum, std::atoi(argv[i + 1]));
  }
  if (velkor::testing::netns_addresses().size() < 2) {
    std::fprintf(stderr, "run this in a network namespace: testing/netns/in-netns.sh %s\n", argv[0]);
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace velkor::bench
