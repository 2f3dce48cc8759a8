#!/usr/bin/env bash
# The application's start-up and idle cost, against the platform simulator on a private Xvfb:
#   1. exec to `main` mapped, and exec to the interface painted (the Continue button's accent colour
#      at its place), polled with one screen read after another (the poll's own time is printed as the
#      resolution of both);
#   2. enrolled by clicks, then idle for IDLE_SECONDS (default 600) with nobody viewing: the CPU share
#      of one core and the PSS of the whole application, WebKit's web and network processes included.
# Usage: bench/app_startup.sh BUILD_DIR [IDLE_SECONDS]   (a Release build, see bench/README.md)
set -euo pipefail
build=$(cd "${1:?usage: app_startup.sh BUILD_DIR [IDLE_SECONDS]}" && pwd)
idle=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/velkor-app-bench.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

"$build/testing/simulator/velkor-platform-sim" --print-origin >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/sim.out" ]] && break; sleep 0.1; done
origin=$(head -n 1 "$work/sim.out")

unset DBUS_SESSION_BUS_ADDRESS
eval "$("$root/scripts/demo-keyring.sh" "$work/keyring")"
for pid in ${DEMO_KEYRING_PIDS:-}; do pids+=("$pid"); done
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# One pixel of the screen as RRGGBB.
pixel() { import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | sed -n 's/.*#\([0-9A-F]\{6\}\).*/\1/p'; }
accent() {
  local p
  p=$(pixel "$1" "$2")
  [[ -n "$p" ]] || return 1
  local r=$((16#${p:0:2})) g=$((16#${p:2:2})) b=$((16#${p:4:2}))
  ((b > r + 60 && g > r + 40))
}

poll_start=$(now_ms)
pixel 0 0 >/dev/null
poll_ms=$(($(now_ms) - poll_start))

started=$(now_ms)
VELKOR_API_ORIGIN="$origin" VELKOR_UPDATER_ENDPOINT="https://127.0.0.1:9/client/updater/{{target}}/latest.json" \
  "$build/app/velkor-desktop" >"$work/app.log" 2>&1 &
app=$!
pids+=("$app")
mapped=""
for _ in $(seq 1 3000); do
  if [[ -z "$mapped" ]] && xdotool search --onlyvisible --name '^Velkor$' >/dev/null 2>&1; then mapped=$(now_ms); fi
  if [[ -n "$mapped" ]] && accent 120 249; then break; fi
done
painted=$(now_ms)
echo "exec to main mapped: $((mapped - started)) ms"
echo "exec to the interface painted: $((painted - started)) ms (one screen read: ${poll_ms} ms)"

# Enrol by clicks: Continue, then Join once the simulator has approved.
xdotool mousemove 279 249 click 1
for _ in $(seq 1 600); do accent 120 387 && break; sleep 0.1; done
xdotool mousemove 279 387 click 1
for _ in $(seq 1 600); do grep -q "connection epoch established" "$work/app.log" && break; sleep 0.1; done
grep -q "connection epoch established" "$work/app.log" || { echo "the machine did not enrol; see $work/app.log" >&2; exit 1; }
sleep 10

# The application and its children (WebKit's processes).
family() { echo "$app" $(pgrep -P "$app" || true); }
ticks() {
  local total=0 pid
  for pid in $(family); do
    [[ -r /proc/$pid/stat ]] || continue
    read -r -a f < <(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
pss_kb() {
  local total=0 pid
  for pid in $(family); do
    [[ -r /proc/$pid/smaps_rollup ]] || continue
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
t0=$(ticks)
s0=$(now_ms)
sleep "$idle"
t1=$(ticks)
s1=$(now_ms)
elapsed=$((s1 - s0))
echo "idle, enrolled, nobody viewing, ${idle} s: cpu $(awk -v t=$((t1 - t0)) -v hz="$hz" -v ms="$elapsed" \
  'BEGIN { printf "%.2f", 100 * t / hz / (ms / 1000) }') % of one core, pss $(($(pss_kb) / 1024)) MiB" \
  "($(family | wc -w) processes)"
