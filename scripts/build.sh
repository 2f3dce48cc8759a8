#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds the project with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
jobs=$(nproc)
cmake --build "$dir" -j "$jobs"
