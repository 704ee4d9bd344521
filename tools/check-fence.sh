#!/usr/bin/env bash
# The engine's fence: its shared library exports one include folder holding the two public
# headers, and nothing outside engine/ (and the engine's own tests) includes anything else
# of the engine. Prints every offending line; exits 1 when there is one.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
status=0

public=$(cd engine/sdk/include && ls | sort | tr '\n' ' ')
if [ "$public" != "Quillane.h QuillaneBitmap.h " ]; then
  echo "engine/sdk/include holds: $public(expected Quillane.h QuillaneBitmap.h)"
  status=1
fi

# Private engine headers are named by their engine folder: "runtime/...", "sdk/...".
pattern='#[[:space:]]*include[[:space:]]*[<"](\.\./)*(engine/)?(runtime|values|serialization|media|vision|sdk|rollingshutter|gpu)/'
dirs=()
for d in app bench tests/sdk/public; do
  [ -d "$d" ] && dirs+=("$d")
done
if [ ${#dirs[@]} -gt 0 ]; then
  if grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' "$pattern" "${dirs[@]}"; then
    echo "private engine headers included outside engine/ (above)"
    status=1
  fi
fi
exit $status
