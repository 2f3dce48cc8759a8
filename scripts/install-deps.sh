#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing, and says which, then the
# Chromium test viewer's npm packages (testing/chromium, `npm ci`) when they are missing. Idempotent;
# needs root or sudo when a Debian package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# The Chromium test viewer's npm packages, pinned by its package-lock.json.
install_viewer_modules() {
  local viewer="$here/../testing/chromium"
  [[ -d "$viewer/node_modules" ]] && return 0
  echo "install-deps: installing the Chromium test viewer's npm packages"
  (cd "$viewer" && npm ci --no-audit --no-fund)
}

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#wanted[@]} packages of scripts/packages.txt are installed"
  install_viewer_modules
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
install_viewer_modules
