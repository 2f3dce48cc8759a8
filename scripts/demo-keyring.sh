#!/usr/bin/env bash
# Usage: eval "$(scripts/demo-keyring.sh DIR)"
#
# The agent keeps its machine key in the desktop's secret service. When the session bus offers none
# (a headless machine, a container), this starts a private session bus and gnome-keyring's secrets
# component with a keyring under DIR, unlocked with a throw-away password, and prints the shell lines
# that point the agent at them:
#   export DBUS_SESSION_BUS_ADDRESS=...
#   DEMO_KEYRING_PIDS="<keyring pid> <bus pid>"   (stop both, by these ids, when done)
# It prints nothing when a secret service is already there, and fails when it cannot start one.
set -euo pipefail

dir=${1:?usage: demo-keyring.sh DIR}

# Running now, or started by the bus on first use.
secrets_known() {
  local owned activatable
  owned=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null || true)
  activatable=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListActivatableNames 2>/dev/null || true)
  [[ "$owned" == *true* || "$activatable" == *"'org.freedesktop.secrets'"* ]]
}
if [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && secrets_known; then
  exit 0
fi

for tool in dbus-daemon gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "demo-keyring: $tool is not installed" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"

# The tests' private bus (testing/dbus/session-bus.conf): it knows no activatable services, so nothing
# but the keyring below answers for secrets. Its socket goes under DIR.
config="$(cd "$(dirname "$0")/.." && pwd)/testing/dbus/session-bus.conf"
dbus-daemon --config-file="$config" --address="unix:dir=$dir" --fork --print-address=1 --print-pid=1 \
  >"$dir/dbus.out" 2>"$dir/dbus.log"
address=$(sed -n 1p "$dir/dbus.out")
bus_pid=$(sed -n 2p "$dir/dbus.out")
[[ -n "$address" && "$bus_pid" =~ ^[0-9]+$ ]] || { echo "demo-keyring: dbus-daemon did not start" >&2; exit 1; }

# --unlock reads the login keyring's password from stdin; it guards only this demo keyring.
printf '%s' "velkor-demo-keyring" |
  env DBUS_SESSION_BUS_ADDRESS="$address" HOME="$dir/home" XDG_DATA_HOME="$dir/data" \
    XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/gnome-keyring.log" 2>&1 &
keyring_pid=$!

# Ready once the unlocked login keyring is the default collection (at most about 15 s).
ready=
for _ in $(seq 1 150); do
  collection=$(DBUS_SESSION_BUS_ADDRESS="$address" gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default \
    2>/dev/null || true)
  if [[ "$collection" == */collection/* ]]; then
    ready=1
    break
  fi
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$ready" ]]; then
  kill "$keyring_pid" "$bus_pid" 2>/dev/null || true
  echo "demo-keyring: the secret service did not start; see $dir/gnome-keyring.log" >&2
  exit 1
fi

printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$address"
printf 'DEMO_KEYRING_PIDS=%q\n' "$keyring_pid $bus_pid"
