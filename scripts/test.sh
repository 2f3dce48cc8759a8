#!/usr/bin/env bash
# Checks that the architecture map names only existing paths, installs what is missing, checks that
# every C++ source is formatted by the repository's .clang-format, that no include points up the layers
# (docs/ARCHITECTURE.md) and that no public result has a bare string for its error, then builds and runs
# what CI checks, warnings being errors in every build (and, beside the tests, that every public header
# compiles alone and that the lint, scripts/tidy.sh, finds nothing):
#   0. the web interface: its static build and its unit tables (node's test runner);
#   1. every test, built with AddressSanitizer and UndefinedBehaviorSanitizer, the libraries at -O2 (the
#      optimiser is where g++'s coroutine faults show) and the test sources at -O0 (cheapest to compile,
#      and not the code that ships); the benchmarks are left out (they are run from a Release build);
#   2. the run time's tests under ThreadSanitizer, in a small build of their own;
#   3. the fuzz targets of the readers of outside input: each kept corpus replayed, then a fuzzing run
#      of a fixed length from a fixed seed (scripts/fuzz.sh --replay).
# The three builds come first and their time is printed (the compile-time budget, bench/README.md).
# Debug information is line tables only (-g1): the sanitizers' reports keep functions, files and lines,
# for less compiling and linking than full debug information (bench/README.md, "Compile time").
# Arguments go to the ctest run of the first (e.g. -R SignInSlot).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stage() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

# First, as it needs nothing installed and takes a fraction of a second: the architecture map names
# only paths that exist.
stage "architecture map"
"$root/scripts/check-doc-paths.sh"

"$root/scripts/install-deps.sh"

# A test that misses a component it needs (a browser, a GStreamer plug-in, the built interface) fails
# here instead of being skipped: install-deps.sh has installed every one of them.
export VELKOR_REQUIRE_TEST_COMPONENTS=1

# Many tests run end to end on real servers, links and displays, and CI machines are shared: a test
# that fails is run once more before it counts as failed. Its first output stays in the log, and every
# test that failed once is named at the end, so that a flaky test is seen rather than hidden.
# As many tests at once as there are processors, in the order they are defined: with twice as many, or
# with the long encoding tests first, side by side, a test that reads stamps from a viewer's pictures
# failed (bench/README.md, "Toward 40 minutes").
run_ctest() {
  local dir=$1 log status=0
  shift
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2 "$@" 2>&1 |
    tee "$log" || status=$?
  local once
  once=$(sed -n 's/^ *[0-9/]* *Test *#[0-9]*: \([^ ]*\) .*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p' "$log" |
    sort -u)
  if [ -n "$once" ]; then
    printf '\nfailed at least once (run again before counting):\n'
    printf '  %s\n' $once
  fi
  rm -f "$log"
  return "$status"
}

# The ThreadSanitizer build of the run time and the fuzz build are small, and start first, beside the
# formatting check, the web interface and the sanitizer build, at the lowest priority: they take the
# processors those leave idle (configure steps, links, the end of the sanitizer build where one batch
# compiles alone) instead of adding their own time after them. Their output follows the sanitizer build's.
built_from=$SECONDS
small_builds_log=$(mktemp)
# A process group of their own (job control), to be stopped with the script; not a session of their own,
# which would be a scheduling group of its own too, with an equal share whatever its priority.
set -m
bash -c '
  set -e
  stage() { printf "\n== %s (%s)\n" "$1" "$(date +%T)"; }
  stage "ThreadSanitizer build of the run time (beside the others, at the lowest priority)"
  nice -n 19 "$1/scripts/build.sh" "$1/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DVELKOR_TSAN=ON -DVELKOR_WERROR=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  stage "fuzz build (beside the others, at the lowest priority)"
  nice -n 19 "$1/scripts/fuzz.sh" --build "$1/build-fuzz"
  printf "\n(done at %s)\n" "$(date +%T)"
' small-builds "$root" >"$small_builds_log" 2>&1 &
small_builds=$!
set +m
headers=
headers_log=$(mktemp)
trap 'kill -- -$small_builds 2>/dev/null || true; [ -z "$headers" ] || kill -- -$headers 2>/dev/null || true
  rm -f "$small_builds_log" "$headers_log"' EXIT

stage "formatting"
"$root/scripts/check-format.sh"

stage "layers"
"$root/scripts/check-layers.py"

stage "error shapes"
"$root/scripts/check-error-shape.py"

stage "web interface"
(cd "$root/ui" && npm run --silent build && npm test)

stage "sanitizer build"
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON -DVELKOR_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O2 -g1" -DVELKOR_TEST_CXX_FLAGS=-O0 -DVELKOR_BUILD_BENCH=OFF
sanitizer_built=$((SECONDS - built_from))
small_status=0
wait "$small_builds" || small_status=$?
cat "$small_builds_log"
((small_status == 0)) || exit "$small_status"
built=$((SECONDS - built_from))
printf '\nthe three builds took %dm%02ds (the sanitizer build done at %dm%02ds)\n' $((built / 60)) $((built % 60)) \
  $((sanitizer_built / 60)) $((sanitizer_built % 60))

# The check that every public header compiles alone (some 5 minutes of one processor) and the lint
# (some 4.5) need nothing the tests use: they run beside them, at the lowest priority, in the fifth of the
# processors' time the tests leave idle (they wait on servers, links and displays), and their outcome
# is told after the tests'.
set -m
bash -c '
  set -e
  printf "\n== public headers alone (beside the tests, at the lowest priority; %s)\n" "$(date +%T)"
  # Only configured, for the compile commands: each header is syntax-checked by itself, without the
  # sanitizers, the precompiled header or unity batches, which would hide an include it lacks.
  CCACHE_BASEDIR="$1" CCACHE_NOHASHDIR=true nice -n 19 cmake -S "$1" -B "$1/build-headers" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DVELKOR_WERROR=ON -DVELKOR_PCH=OFF \
    -DVELKOR_UNITY_BUILD=OFF -DVELKOR_BUILD_BENCH=OFF >/dev/null
  nice -n 19 "$1/scripts/check-headers.py" "$1/build-headers" -j "$(nproc)"
  printf "\n== lint (beside the tests, at the lowest priority; %s)\n" "$(date +%T)"
  # Its "N warnings generated" lines count what the configuration leaves out.
  nice -n 19 "$1/scripts/tidy.sh" -j "$(nproc)" "$1/build-tidy" 2> >(grep -v "warnings\? generated\.$" >&2)
  printf "\n(done at %s)\n" "$(date +%T)"
' public-headers "$root" >"$headers_log" 2>&1 &
headers=$!
set +m

stage "deterministic fuzzing"
"$root/scripts/fuzz.sh" --replay "$root/build-fuzz"

stage "run time tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/testing/tsan.supp" \
  run_ctest "$root/build-tsan"

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The slow unwinder for allocations: the fast one stops at the first library built without frame
# pointers (GLib, GStreamer), and the leak suppressions name frames further out.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$root/testing/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/testing/ubsan.supp"
tests_status=0
run_ctest "$root/build-test" "$@" || tests_status=$?

headers_status=0
wait "$headers" || headers_status=$?
headers=
cat "$headers_log"
((tests_status == 0)) || exit "$tests_status"
exit "$headers_status"
