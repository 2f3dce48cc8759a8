#!/usr/bin/env bash
# fuzz.sh [--replay | --build] [build-dir]: builds the fuzz targets of every reader of outside input
# (clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and runs them all, side by
# side, each on its kept corpus (<component>/fuzz/corpus/<target>/).
#   default    fuzzing for FUZZ_SECONDS (default 300) each: the longer search, by hand or on a schedule
#   --replay   the kept corpus, then FUZZ_RUNS inputs (default 20000) from the seed FUZZ_SEED
#              (default 1), so the same code always meets the same inputs: what CI runs (scripts/test.sh)
#   --build    builds, runs nothing
# Exits non-zero on any finding. A failing input is kept in <build-dir>/fuzz-work/<target>/; the new
# inputs a run found interesting are in <build-dir>/fuzz-work/<target>/new (worth adding to the kept
# corpus when they reach new code).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=timed
case "${1:-}" in
  --replay) mode=replay; shift ;;
  --build) mode=build; shift ;;
esac
build=${1:-$root/build-fuzz}

"$root/scripts/build.sh" "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF -DVELKOR_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"

[[ "$mode" != build ]] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [[ "$mode" == replay ]]; then
  unset FUZZ_SECONDS
  echo "fuzzing: kept corpora, then ${FUZZ_RUNS:-20000} inputs each from seed ${FUZZ_SEED:-1}"
  timeout=600
else
  export FUZZ_SECONDS=${FUZZ_SECONDS:-300}
  echo "fuzzing: ${FUZZ_SECONDS}s each"
  timeout=$((FUZZ_SECONDS + 300))
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout "$timeout"
