#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds the project with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
# Compile results are shared between checkouts of the project on one machine (CI clones elsewhere).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
# A unity batch compiles in up to 1.5 GB: the job count is the processor count, or fewer where the
# available memory would not hold that many batches at once (two builds on one machine used it all).
jobs=$(nproc)
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
if [[ -n "$avail_kib" ]]; then
  by_memory=$((avail_kib / (1536 * 1024)))
  if ((by_memory < 1)); then by_memory=1; fi
  if ((by_memory < jobs)); then jobs=$by_memory; fi
fi
cmake --build "$dir" -j "$jobs"
