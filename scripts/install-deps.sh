#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing, and says which, then the npm
# packages of the web interface (ui) and of the Chromium test viewer (testing/chromium), each with
# `npm ci` when missing or older than its package-lock.json. Idempotent; needs root or sudo when a
# Debian package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# npm packages pinned by each project's package-lock.json (npm keeps its own copy in node_modules).
install_npm_modules() {
  local dir
  for dir in "$here/../ui" "$here/../testing/chromium"; do
    [[ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]] && continue
    echo "install-deps: installing the npm packages of ${dir#"$here/../"}"
    (cd "$dir" && npm ci --no-audit --no-fund)
  done
}

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#wanted[@]} packages of scripts/packages.txt are installed"
  install_npm_modules
  exit 0
fi

echo "install-deps: installing ${#missing[@]} missing Debian package(s): ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || {
    echo "install-deps: run as root or install sudo; missing: ${missing[*]}" >&2
    exit 1
  }
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
install_npm_modules
