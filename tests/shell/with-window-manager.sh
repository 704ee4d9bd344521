#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing its windows (QUIL_WINDOW_MANAGER=1).
#   with-window-manager.sh COMMAND [ARGUMENTS...]
set -uo pipefail
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && break
  sleep 0.1
done
QUIL_WINDOW_MANAGER=1 "$@"
