#!/usr/bin/env bash
# The engine's analysis beside plain FFmpeg decoding on five kinds of footage: the strong
# hand-held camera clip (640x360), a steady drone-like clip (854x480), a phone-sized hand-held
# clip (800x600), the shared action-camera clip (848x480) and a generated 3840x2160 clip. The
# four generated clips are H.264 movies written by quillane_stab_bench --generate.
#
#   bench/analysis_speed.sh [--build DIR] [--work DIR] [analysis_decode_bench options]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build"
work=""
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done
if [ -z "$work" ]; then
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

generate() {
    local name="$1"
    shift
    [ -s "$work/$name.mp4" ] || "$build/bench/quillane_stab_bench" --generate "$work/$name.mp4" "$@" >/dev/null
}
generate strong_640x360 --clip strong
generate steady_854x480 --clip steady
generate phone_800x600 --clip handheld --size 800x600
generate generated_3840x2160 --size 3840x2160 --frames 120

"$build/bench/analysis_decode_bench" "${args[@]}" "$work/strong_640x360.mp4" "$work/steady_854x480.mp4" \
    "$work/phone_800x600.mp4" "$here/../shared/clips/gopro_max-heromode.mp4" "$work/generated_3840x2160.mp4"
