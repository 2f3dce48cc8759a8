#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds the project with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
# Compile results are shared between checkouts of the project on one machine (CI clones elsewhere).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
jobs=$(nproc)
cmake --build "$dir" -j "$jobs"
