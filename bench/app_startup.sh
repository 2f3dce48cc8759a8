#!/usr/bin/env bash
# The application's start-up and idle cost, against the platform simulator on a private Xvfb, beside a
# minimal WebKitGTK window with a trivial page (velkor-webview-baseline) measured in the same run:
#   1. exec to the window mapped, and exec to its page painted (for the application, the Continue
#      button's accent colour at its place), polled with one screen read after another (the poll's own
#      time is printed as the resolution of both); the baseline first, then the application;
#   2. the application enrolled by clicks, then both idle side by side for IDLE_SECONDS (default 600)
#      with nobody viewing: the CPU share of one core of each process tree (the program and WebKit's
#      web and network processes) and the PSS of each of its processes.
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
echo "machine: nproc $(nproc --all) ($(nproc) for this run), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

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

# Starts a program and waits for its window TITLE mapped and the accent colour at X,Y; prints both
# times from the exec and leaves the program's pid in `launched`.
launch() {
  local label=$1 title=$2 x=$3 y=$4 log=$5 started mapped="" painted=""
  shift 5
  started=$(now_ms)
  "$@" >"$log" 2>&1 &
  launched=$!
  pids+=("$launched")
  for _ in $(seq 1 3000); do
    if [[ -z "$mapped" ]] && xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; then mapped=$(now_ms); fi
    if [[ -n "$mapped" ]] && accent "$x" "$y"; then
      painted=$(now_ms)
      break
    fi
  done
  [[ -n "$painted" ]] || { echo "$label: its window was not painted; see $log" >&2; exit 1; }
  echo "$label: exec to the window mapped $((mapped - started)) ms, to its page painted $((painted - started)) ms" \
    "(one screen read: ${poll_ms} ms)"
}

# A process and all its descendants (WebKit's processes, and whatever they start).
tree() {
  local pid
  for pid in "$@"; do
    echo "$pid"
    tree $(pgrep -P "$pid" || true)
  done
}
cpu_ticks() {
  local total=0 pid f
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    read -r -a f < <(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
program_of() { basename "$(tr '\0' '\n' <"/proc/$1/cmdline" | head -n 1)"; }
# A tree's memory, in total and a process: its PSS, split into anonymous memory, mapped files and
# shared memory, and its resident pages as if no process outside the tree shared one (PSS splits a
# page among all the machine's processes that map it, so it falls while other programs have the same
# libraries loaded; bench/resident_alone.cpp). Arguments: LABEL CPU_FIGURE PID...
memory_lines() {
  local label=$1 cpu=$2 pid alone
  shift 2
  alone=$("$build/bench/velkor-resident-alone" "$@")
  for pid in "$@"; do
    awk -v name="$(program_of "$pid")" -v pid="$pid" -v alone="$(awk -v p="$pid" '$1 == p { print $2 }' <<<"$alone")" '
      /^Pss:/ { pss = $2 } /^Pss_Anon:/ { anon = $2 } /^Pss_File:/ { file = $2 } /^Pss_Shmem:/ { shmem = $2 }
      END { printf "%s %s %.1f %.1f %.1f %.1f %.1f\n", name, pid, pss * 1.024e-3, anon * 1.024e-3, file * 1.024e-3,
                   shmem * 1.024e-3, alone * 1.024e-3 }' "/proc/$pid/smaps_rollup"
  done | awk -v label="$label" -v cpu="$cpu" -v alone="$(awk '$1 == "total" { print $2 * 1.024e-3 }' <<<"$alone")" '
    { lines[NR] = sprintf("    %s (pid %s): pss %.1f MB (anonymous %.1f, files %.1f, shared memory %.1f), alone %.1f MB",
                          $1, $2, $3, $4, $5, $6, $7); pss += $3 }
    END { printf "  %s: cpu %s %% of one core, pss %.1f MB, resident alone %.1f MB (%d processes)\n",
                 label, cpu, pss, alone, NR
          for (i = 1; i <= NR; i++) print lines[i] }'
}

# Measures process trees side by side while they idle for SECONDS, after 10 s to settle: each tree's
# CPU share of one core, then its memory at the end.
# Arguments: SECONDS DESCRIPTION LABEL=PID...
idle_phase() {
  local seconds=$1 description=$2 group label pid s0 elapsed hz
  shift 2
  sleep 10
  local -A members=() ticks=()
  for group in "$@"; do
    members[$group]=$(tree "${group#*=}" | xargs)
    ticks[$group]=$(cpu_ticks ${members[$group]})
  done
  s0=$(now_ms)
  sleep "$seconds"
  elapsed=$(($(now_ms) - s0))
  hz=$(getconf CLK_TCK)
  echo "$description, ${seconds} s (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  for group in "$@"; do
    label=${group%%=*}
    if [[ "$(tree "${group#*=}" | xargs)" != "${members[$group]}" ]]; then
      echo "  $label: its processes changed during the phase, from ${members[$group]} to" \
        "$(tree "${group#*=}" | xargs): no figures" >&2
      exit 1
    fi
    memory_lines "$label" "$(awk -v t=$(($(cpu_ticks ${members[$group]}) - ticks[$group])) -v hz="$hz" \
      -v ms="$elapsed" 'BEGIN { printf "%.2f", 100 * t / hz / (ms / 1000) }')" ${members[$group]}
  done
}

# Stops a program and waits (bounded) for its processes to be gone, so that none of its pages is
# shared with, and counted in the PSS of, what is measured next.
stop_tree() {
  local members
  members=$(tree "$1" | xargs)
  kill $members 2>/dev/null || true
  for _ in $(seq 1 100); do
    ps -p "${members// /,}" >/dev/null || return 0
    sleep 0.1
  done
  echo "the processes $members did not stop" >&2
  exit 1
}

# The baseline alone first, then the application alone.
launch baseline Baseline 120 249 "$work/baseline.log" "$build/bench/velkor-webview-baseline"
idle_phase "$idle" "idle" "baseline=$launched"
stop_tree "$launched"

launch application Velkor 120 249 "$work/app.log" \
  env VELKOR_API_ORIGIN="$origin" VELKOR_UPDATER_ENDPOINT="https://127.0.0.1:9/client/updater/{{target}}/latest.json" \
  "$build/app/velkor-desktop"
app=$launched

# Enrol by clicks: Continue, then Join once the simulator has approved.
xdotool mousemove 279 249 click 1
for _ in $(seq 1 600); do accent 120 387 && break; sleep 0.1; done
xdotool mousemove 279 387 click 1
for _ in $(seq 1 600); do grep -q "connection epoch established" "$work/app.log" && break; sleep 0.1; done
grep -q "connection epoch established" "$work/app.log" || { echo "the machine did not enrol; see $work/app.log" >&2; exit 1; }

idle_phase "$idle" "idle, enrolled, nobody viewing" "application=$app"
