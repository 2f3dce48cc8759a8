#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build-test"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/testing/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The decoders of outside input get a short fuzzing run of their own (a clang build).
FUZZ_SECONDS=${FUZZ_SECONDS:-10} "$root/scripts/fuzz.sh" "$root/build-fuzz"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
