// Starts the build named by its first argument the way the updater's restart does, handing on the
// rest as that build's argv. Exits 3 with the reason when exec fails.
#include <cstdio>
#include <string>
#include <vector>

#include "updater/build_swap.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  const std::string reason = velkor::app::updater::exec_build(argv[1], arguments);
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 3;
}
