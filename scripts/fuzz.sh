#!/usr/bin/env bash
# fuzz.sh [build-dir]: builds the wire-message decoder fuzz targets with clang and libFuzzer and runs
# each for FUZZ_SECONDS (default 15) on a copy of its seed corpus; exits non-zero on any finding.
# Crash inputs are kept in <build-dir>/fuzz-findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-15}
# Large enough for every message shape, small enough to keep each run fast.
max_len=${FUZZ_MAX_LEN:-4096}
# Compile results are shared between checkouts of the project on one machine.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKOR_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velkor_proto_fuzzers

findings="$build/fuzz-findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for corpus in "$root"/proto/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  # libFuzzer adds what it finds to its corpus directory: it works on a copy.
  mkdir -p "$work/$target"
  cp -R "$corpus". "$work/$target/"
  echo "fuzzing $target for ${seconds}s"
  if ! "$build/proto/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/$target" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    failed+=("$target")
  else
    grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
echo "no findings"
