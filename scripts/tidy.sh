#!/usr/bin/env bash
# Runs clang-tidy 16 with the repository's .clang-tidy over the product's sources (every library and
# the application; not tests, test tooling or benchmarks) and fails on any finding.
#   scripts/tidy.sh [-j JOBS] [BUILD_DIR] [FILE...]   (files: a subset, paths from the repository root)
# It reads the sources in the build's unity batches (a batch includes its 16 sources): most of each
# source's cost is the Asio and coroutine headers, which a batch parses once, so the whole product
# costs about 7 minutes of CPU instead of an hour. Its build directory (default build-tidy) is only
# configured, without precompiled headers; only the generated protobuf headers are built there.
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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_PCH=OFF -DVELKOR_UNITY_BUILD=ON \
  -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
build=$(cd "$build" && pwd)
mapfile -t generated < <(ninja -C "$build" -t targets all | sed -n 's|^\(proto/generated/[^:]*\.pb\.h\):.*|\1|p')
ninja -C "$build" "${generated[@]}" >/dev/null

# The database's translation units of the product: the batches and the sources outside any batch,
# leaving out test tooling and what the build generates.
mapfile -t units < <(python3 -c '
import json, sys
root, build = sys.argv[1], sys.argv[2]
for entry in json.load(open(build + "/compile_commands.json")):
    path = entry["file"]
    if path.startswith(build + "/"):
        inner = path[len(build) + 1:]
        if "/Unity/" in inner and not inner.startswith("testing/"):
            print(path)
    elif path.startswith(root + "/") and "/testing/" not in path:
        print(path)
' "$root" "$build" | sort -u)

if [ $# -gt 0 ]; then
  # The units that hold the files asked for: the file itself, or the batch that includes it.
  wanted=()
  for file in "$@"; do
    for unit in "${units[@]}"; do
      if [ "$unit" = "$root/$file" ] || grep -qF "\"$root/$file\"" "$unit" 2>/dev/null; then wanted+=("$unit"); fi
    done
  done
  [ ${#wanted[@]} -gt 0 ] || { echo "tidy: no product source among $*" >&2; exit 1; }
  mapfile -t units < <(printf '%s\n' "${wanted[@]}" | sort -u)
fi

# The batches live in the build tree, where clang-tidy would find no configuration, hence the explicit
# one; a batch includes sources by design. clang 16 takes C++23 as c++2b, and libstdc++ 12 offers
# std::expected only to a compiler that announces C++20 concepts in full (see the top CMakeLists.txt);
# g++'s own warning flags are unknown to it.
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --config-file="$root/.clang-tidy" \
    --checks=-bugprone-suspicious-include --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-unknown-warning-option
echo "tidy: ${#units[@]} translation units are quiet"
