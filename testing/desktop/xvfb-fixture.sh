#!/usr/bin/env bash
# The test X server, shared by every desktop test of one build through a ctest fixture.
#   xvfb-fixture.sh start DIR DISPLAY_NUMBER   starts Xvfb :N with a 3840x1080 screen split into two
#                                              RandR monitors, LEFT (primary) and RIGHT, 1920x1080 each
#   xvfb-fixture.sh stop DIR                   stops it by pid and deletes DIR
# -noreset keeps the monitors when the last client leaves.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?the fixture directory}

stop_server() {
  if [[ -f "$dir/xvfb.pid" ]]; then
    local pid
    pid=$(cat "$dir/xvfb.pid")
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
    number=${3:?the display number}
    stop_server
    mkdir -p "$dir"
    # A server left behind by an interrupted run of this build holds the number: stop it.
    if [[ -f "/tmp/.X$number-lock" ]]; then
      old=$(tr -d ' ' <"/tmp/.X$number-lock")
      [[ -n "$old" ]] && kill -TERM "$old" 2>/dev/null || true
      for _ in $(seq 100); do [[ -e "/tmp/.X$number-lock" ]] || break; sleep 0.05; done
      rm -f "/tmp/.X$number-lock" "/tmp/.X11-unix/X$number"
    fi
    Xvfb ":$number" -screen 0 3840x1080x24 -noreset -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    for _ in $(seq 200); do
      DISPLAY=":$number" xrandr --query >/dev/null 2>&1 && break
      kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
      sleep 0.05
    done
    DISPLAY=":$number" xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen
    DISPLAY=":$number" xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none
    DISPLAY=":$number" xsetroot -cursor_name left_ptr
    ;;
  stop) stop_server ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
