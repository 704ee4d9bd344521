#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing its windows (QUIL_WINDOW_MANAGER=1),
# optionally with a panel of the given height along the screen's bottom edge, which the window
# manager keeps free (as a desktop's task bar).
#   with-window-manager.sh [--panel HEIGHT] COMMAND [ARGUMENTS...]
set -uo pipefail
panel=0
if [ "${1:-}" = "--panel" ]; then
  panel="$2"
  shift 2
fi
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
openbox >/dev/null 2>&1 &
pids+=($!)
# Each wait below ends at its event; two minutes guard a hang.
deadline=$((SECONDS + 120))
until [[ "$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null)" == *"window id"* ]]; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "with-window-manager.sh: no window manager" >&2; exit 1; }
  sleep 0.1
done
if [ "$panel" -gt 0 ]; then
  read -r width height < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
  xmessage -name quilpanel -geometry "${width}x${panel}+0+$((height - panel))" " " >/dev/null 2>&1 &
  pids+=($!)
  deadline=$((SECONDS + 120))
  id=""
  until [ -n "$id" ] || [ "$SECONDS" -ge "$deadline" ]; do
    id=$(xdotool search --onlyvisible --classname quilpanel 2>/dev/null | head -1)
    [ -n "$id" ] || sleep 0.1
  done
  [ -n "$id" ] || { echo "with-window-manager.sh: no panel window" >&2; exit 1; }
  xprop -id "$id" -f _NET_WM_STRUT_PARTIAL 32c -set _NET_WM_STRUT_PARTIAL "0,0,0,$panel,0,0,0,0,0,0,0,$((width - 1))"
  xprop -id "$id" -f _NET_WM_STRUT 32c -set _NET_WM_STRUT "0,0,0,$panel"
  deadline=$((SECONDS + 120))
  until xprop -root _NET_WORKAREA 2>/dev/null | grep -q "${width}, $((height - panel))" || [ "$SECONDS" -ge "$deadline" ]; do
    sleep 0.1
  done
  xprop -root _NET_WORKAREA 2>/dev/null | grep -q "${width}, $((height - panel))" ||
    { echo "with-window-manager.sh: the panel's strut is not in the work area" >&2; exit 1; }
fi
QUIL_WINDOW_MANAGER=1 "$@"
