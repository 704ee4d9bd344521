#!/usr/bin/env bash
# Runs a command in a virtual X server of its own:
#   own-x-server.sh WIDTHxHEIGHTxDEPTH command [args...]
# The server chooses a free display itself and names it when it accepts connections, so
# servers started side by side never share a display (choosing a number first and starting a
# server on it races with the others). It keeps its state while clients come and go: by
# default a server resets when its last client leaves, dropping settings made by one short
# client (xset) and refusing a client that connects during the reset.
set -euo pipefail
screen="$1"
shift
folder="$(mktemp -d)"
server=""
finish() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$folder"
}
trap finish EXIT
mkfifo "$folder/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$folder/display" 2>"$folder/server.log" &
server=$!
# The server writes its display number once it is ready; an end of file without one means it
# did not start.
number=""
read -r number <"$folder/display" || true
if [ -z "$number" ]; then
  echo "own-x-server.sh: the X server did not start:" >&2
  cat "$folder/server.log" >&2
  exit 1
fi
export DISPLAY=":$number"
"$@"
