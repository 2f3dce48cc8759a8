#!/usr/bin/env bash
# Installs what is missing, builds, starts the local platform simulator and runs the agent against it.
# Ctrl+C stops the agent and then the simulator.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# The window's interface is built first: the program carries its files.
(cd "$root/ui" && npm run --silent build)
build="$root/build-run"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_BUILD_TESTS=OFF

state="$root/.run"
mkdir -p "$state"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator prints its origin on its first line.
"$build/testing/simulator/velkor-platform-sim" --print-origin >"$state/simulator.out" 2>"$state/simulator.log" &
pids+=($!)
for _ in $(seq 1 100); do
  origin=$(head -n 1 "$state/simulator.out" 2>/dev/null || true)
  [[ -n "$origin" ]] && break
  sleep 0.1
done
[[ -n "${origin:-}" ]] || { echo "the platform simulator did not start; see $state/simulator.log" >&2; exit 1; }
echo "platform simulator at $origin"
# What the platform records (heartbeats, accepted inventories, runtime reports) follows in the terminal.
tail --pid="${pids[0]}" -n +2 -f "$state/simulator.out" | sed -u 's/^/platform: /' &
pids+=($!)

# The demo keeps its files under .run/, never in the real profile, and its machine key in a private
# keyring when the desktop offers no secret service.
eval "$("$root/scripts/demo-keyring.sh" "$state/keyring")"
for pid in ${DEMO_KEYRING_PIDS:-}; do pids+=("$pid"); done
export HOME="$state/home" XDG_DATA_HOME="$state/data" XDG_STATE_HOME="$state/state" XDG_CONFIG_HOME="$state/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"

# The window needs an X display; on a machine without one a private Xvfb holds it (the window can be
# looked at with `DISPLAY=<shown display> import -window root shot.png`).
if [[ -z "${DISPLAY:-}" ]]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset 3>"$state/xvfb.display" 2>"$state/xvfb.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    display=$(head -n 1 "$state/xvfb.display" 2>/dev/null || true)
    [[ -n "$display" ]] && break
    sleep 0.1
  done
  [[ -n "${display:-}" ]] || { echo "Xvfb did not start; see $state/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$display"
  echo "no display was set: the window is on Xvfb at $DISPLAY"
fi

export VELKOR_API_ORIGIN="${VELKOR_API_ORIGIN:-$origin}"
"$build/app/velkor-desktop" "$@" &
pids+=($!)
wait "${pids[-1]}"
