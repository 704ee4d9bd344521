#!/usr/bin/env bash
# Runs quillane_road.py in a fresh virtual X screen (1920x1080) with a window manager and a
# private session bus carrying the accessibility bus, as a desktop session would have them.
#   road.sh [--script quillane_road_movies.py] --executable build/app/quillane-lx --bench build/bench/quillane_stab_bench
#           --artefacts DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ -z "${QUIL_ROAD_SESSION:-}" ]; then
  export QUIL_ROAD_SESSION=1
  exec bash "$here/../support/own-x-server.sh" 1920x1080x24 dbus-run-session -- bash "$0" "$@"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -f "${wm_log:-}"; }
trap cleanup EXIT
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
wm_log="$(mktemp)"
openbox --config-file "$here/openbox-road.xml" >"$wm_log" 2>&1 &
wm=$!
pids+=($wm)
# The window manager and the accessibility bus are up when they answer; two minutes guard a
# hang, however busy the machine.
deadline=$((SECONDS + 120))
until [[ "$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null)" == *"window id"* ]] &&
      dbus-send --session --print-reply --reply-timeout=10000 --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; do
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "road.sh: the window manager ended at its start:" >&2
    cat "$wm_log" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "road.sh: no window manager or accessibility bus after two minutes" >&2
    exit 1
  fi
  sleep 0.1
done
# Keys typed from outside go down and up at their own pace on a loaded machine: a key held
# past the repeat delay must not type twice.
xset r off
if ! xset q | grep -q "auto repeat:  off"; then
  echo "road.sh: key auto-repeat stays on in the road's display" >&2
  exit 1
fi
# --script NAME runs another road of this folder (the same arguments follow).
script="quillane_road.py"
if [ "${1:-}" = "--script" ]; then
  script="$2"
  shift 2
fi
/usr/bin/python3 "$here/$script" "$@"
