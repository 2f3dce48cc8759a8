#!/usr/bin/env bash
# check-format.sh: fails, naming the places, when a C++ source of the repository is not as the
# repository's .clang-format writes it. Format a file with `clang-format -i FILE`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} sources are formatted"
