#!/usr/bin/env bash
# The test audio server, shared by every desktop test of one build through a ctest fixture.
#   pulse-fixture.sh start DIR   starts PulseAudio with a null sink S (48 kHz stereo) on DIR/pa.sock,
#                                S being the default sink (so @DEFAULT_MONITOR@ is S.monitor)
#   pulse-fixture.sh stop DIR    stops it by pid and deletes DIR
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?the fixture directory}

stop_server() {
  if [[ -f "$dir/pulse.pid" ]]; then
    local pid
    pid=$(cat "$dir/pulse.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" || true
    fi
  fi
  rm -rf "$dir"
}

case $cmd in
  start)
    stop_server
    mkdir -p "$dir/runtime" "$dir/home"
    # Its own runtime and home folders: nothing of a desktop session's server is touched or reused.
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" pulseaudio --daemonize=no --exit-idle-time=-1 \
      --use-pid-file=no --system=false -n --disallow-exit \
      -L "module-null-sink sink_name=S rate=48000 channels=2" \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/pa.sock" \
      -L "module-always-sink" >"$dir/pulse.log" 2>&1 &
    echo $! >"$dir/pulse.pid"
    for _ in $(seq 200); do
      PULSE_SERVER="unix:$dir/pa.sock" pactl info >/dev/null 2>&1 && break
      kill -0 "$(cat "$dir/pulse.pid")" 2>/dev/null || { cat "$dir/pulse.log" >&2; exit 1; }
      sleep 0.05
    done
    PULSE_SERVER="unix:$dir/pa.sock" pactl set-default-sink S
    ;;
  stop) stop_server ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
