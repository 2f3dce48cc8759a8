#!/usr/bin/env bash
# Runs clang-tidy 16 with the repository's .clang-tidy over the product's sources (every library and
# the application; not tests, test tooling or benchmarks) and fails on any finding. It needs a compile
# database without precompiled headers or unity batches, made in its own build directory (default
# build-tidy; only the generated protobuf headers are built there).
#   scripts/tidy.sh [-j JOBS] [BUILD_DIR] [FILE...]   (files: a subset, paths from the repository root)
# Not a CI stage: each source costs about 12 s of CPU (Asio and coroutine headers); the ~300 sources
# took 47 minutes with two jobs on a shared machine (58 minutes of CPU), beyond what CI's budget leaves.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=2
if [ "${1:-}" = -j ]; then
  jobs=$2
  shift 2
fi
build=${1:-$root/build-tidy}
[ $# -gt 0 ] && shift
tidy=clang-tidy-16
command -v "$tidy" >/dev/null || { echo "tidy: $tidy is not installed (apt-get install clang-tidy-16)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_PCH=OFF -DVELKOR_UNITY_BUILD=OFF \
  -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t generated < <(ninja -C "$build" -t targets all | sed -n 's|^\(proto/generated/[^:]*\.pb\.h\):.*|\1|p')
ninja -C "$build" "${generated[@]}" >/dev/null

if [ $# -gt 0 ]; then
  files=("${@/#/$root/}")
else
  # Every compiled source of the product: the database's files outside testing/ and the build tree.
  mapfile -t files < <(python3 -c '
import json, sys
root, build = sys.argv[1], sys.argv[2]
for entry in json.load(open(build + "/compile_commands.json")):
    path = entry["file"]
    if path.startswith(root + "/") and not path.startswith(build + "/") and "/testing/" not in path:
        print(path)
' "$root" "$(cd "$build" && pwd)" | sort -u)
fi

# clang 16 takes C++23 as c++2b, and libstdc++ 12 offers std::expected only to a compiler that
# announces C++20 concepts in full (see the top CMakeLists.txt); g++'s own warning flags are unknown.
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-unknown-warning-option
echo "tidy: ${#files[@]} sources are quiet"
