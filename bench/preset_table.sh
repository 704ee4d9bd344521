#!/usr/bin/env bash
# Every built-in preset of the engine beside FFmpeg's stabilisers on generated clips, in one
# table: residual shake, jitter, kept area and speed per row. The clips are the test kit's
# camera clips (strong, walking, drift: motion blur, rolling shutter, parallax, a moving
# object, noise and H.264, 640x360, 300 frames) or its shaky clips (shaky, steady, handheld);
# the peers are vid.stab with its defaults, vid.stab with smoothing=30 and optzoom=2, and
# deshake. Every output is measured the same way, from its pictures alone
# (quillane_stab_bench --measure), and the engine renders with the interpolation vid.stab uses
# (bilinear, RemapMode 2). For every clip a second table splits each preset's residual shake
# into its sources (motion estimation, path, render; quillane_stab_bench --truth).
#
#   bench/preset_table.sh [options]
#
# About 8 to 12 minutes for the three camera clips on 8 cores.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: preset_table.sh [options]
  --bench PATH       quillane_stab_bench to use (default: $QUILLANE_STAB_BENCH, else the newest
                     build*/bench/quillane_stab_bench of this repository)
  --work DIR         keep every file in DIR (default: a temporary folder, removed at the end)
  --clips "A B"      clip parameter sets (default: "strong walking drift"; also shaky, steady,
                     handheld)
  --presets "N ..."  engine presets (default: every built-in preset, --list-presets)
  --size WxH         clip size (default: the clip's own, 640x360 or 854x480)
  --frames N         clip length (default: the clip's own, 300 or 240)
  --remap MODE       engine interpolation: nearest, bilinear, cubic (default bilinear, as vid.stab's)
  --shutter          add rolling-shutter compensation (ScanFlags 0x10) to every preset
  --crf N            libx264 quality of every output (default 0: lossless, so that the figures
                     measure the stabilisers and not the encoder)
  --table-only       print the table again from the files of an earlier run in --work DIR
EOF
    exit 2
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bench="${QUILLANE_STAB_BENCH:-}"
work=""
clips="strong walking drift"
presets=""
size=""
frames=""
remap="bilinear"
shutter=()
crf="0"
table_only=0
while [ $# -gt 0 ]; do
    case "$1" in
        --bench) bench="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --clips) clips="$2"; shift 2 ;;
        --presets) presets="$2"; shift 2 ;;
        --size) size="$2"; shift 2 ;;
        --frames) frames="$2"; shift 2 ;;
        --remap) remap="$2"; shift 2 ;;
        --shutter) shutter=(--shutter); shift ;;
        --crf) crf="$2"; shift 2 ;;
        --table-only) table_only=1; shift ;;
        -h|--help) usage ;;
        *) echo "preset_table: unknown argument $1" >&2; usage ;;
    esac
done

. "$here/stab_tools.sh"
find_stab_tools preset_table "$repo"
if [ -z "$presets" ]; then
    presets="$("$bench" --list-presets | cut -d' ' -f1 | tr '\n' ' ')"
fi
[ -n "$presets" ] || { echo "preset_table: the engine lists no presets" >&2; exit 1; }

if [ "$table_only" -eq 1 ] && [ -z "$work" ]; then
    echo "preset_table: --table-only needs --work" >&2
    exit 2
fi
if [ -z "$work" ]; then
    work="$(mktemp -d "${TMPDIR:-/tmp}/preset_table.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
else
    mkdir -p "$work"
fi

# ---- helpers ------------------------------------------------------------------------------

now() { date +%s.%N; }
# timed NAME command...: runs the command, its output in NAME.log and its seconds in NAME.sec.
timed() {
    local name="$1"; shift
    local start rc=0
    start="$(now)"
    "$@" >"$work/$name.log" 2>&1 || rc=$?
    awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.4f\n", b - a }' >"$work/$name.sec"
    if [ "$rc" -ne 0 ]; then
        echo "preset_table: $name failed (exit $rc); last lines of $work/$name.log:" >&2
        tail -n 5 "$work/$name.log" >&2
    fi
    return "$rc"
}
# get FILE KEY: the value of KEY in a key=value file, empty when absent.
get() { [ -f "$1" ] && awk -F= -v k="$2" '$1 == k { sub(/^[^=]*=/, ""); print; exit }' "$1" || true; }
sec() { cat "$work/$1.sec" 2>/dev/null || true; }
# fps FRAMES SECONDS [BASELINE]: frames per second of SECONDS - BASELINE; "-" when that is
# within 5 % of the baseline (too small to measure) or a value is missing.
fps() {
    awk -v n="$1" -v s="$2" -v b="${3:-0}" 'BEGIN {
        d = s - b
        if (n == "" || s == "" || d <= 0 || (b > 0 && d < 0.05 * b)) print "-"; else printf "%.0f", n / d }'
}
measure() { # NAME MOVIE REFERENCE: the figures of MOVIE into NAME.fig
    "$bench" --measure "$2" --reference "$3" --report "$work/$1.fig" >"$work/$1.measure.log" 2>&1 ||
        echo "preset_table: measuring $1 failed" >&2
}

ff=(ffmpeg -hide_banner -nostdin -y -loglevel error)
x264=(-c:v libx264 -crf "$crf" -preset veryfast -pix_fmt yuv420p)
vs_default="interpol=bilinear"
vs_smooth="smoothing=30:optzoom=2:interpol=bilinear"

# ---- runs ---------------------------------------------------------------------------------

wall_start="$(now)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); bench $bench"
echo "presets: $presets; engine RemapMode $remap${shutter:+, shutter compensation added}; work folder $work"
for clip in $clips; do
    [ "$table_only" -eq 1 ] && break
    movie="$work/$clip.mp4"
    echo "clip $clip: generating, measuring the input, running the peers"
    shape=()
    [ -n "$size" ] && shape+=(--size "$size")
    [ -n "$frames" ] && shape+=(--frames "$frames")
    "$bench" --generate "$movie" --clip "$clip" "${shape[@]}" >"$work/$clip.generate.log"
    "$bench" --measure "$movie" --report "$work/$clip.input.fig" >/dev/null
    timed "$clip.decode" "${ff[@]}" -i "$movie" -an -f null -

    # vid.stab: one detection, two transforms. The transforms are timed into the null muxer,
    # then run again into the encoder for the movie that is measured.
    timed "$clip.vsdetect" "${ff[@]}" -i "$movie" -an -vf "vidstabdetect=result=$work/$clip.trf" -f null -
    for v in vs_default vs_smooth; do
        opts="${!v}"
        timed "$clip.$v.render" "${ff[@]}" -i "$movie" -an -vf "vidstabtransform=input=$work/$clip.trf:$opts" -f null -
        "${ff[@]}" -i "$movie" -an -vf "vidstabtransform=input=$work/$clip.trf:$opts" "${x264[@]}" "$work/$clip.$v.mp4"
        measure "$clip.$v" "$work/$clip.$v.mp4" "$movie"
    done
    timed "$clip.deshake.render" "${ff[@]}" -i "$movie" -an -vf deshake -f null -
    "${ff[@]}" -i "$movie" -an -vf deshake "${x264[@]}" "$work/$clip.deshake.mp4"
    measure "$clip.deshake" "$work/$clip.deshake.mp4" "$movie"

    echo "clip $clip: running the engine's presets"
    for p in $presets; do
        # The engine's own quality figures (its second process) carry the split; the table's
        # figures come from the same measure as the peers'.
        timed "$clip.q$p.run" "$bench" "$movie" --preset "$p" --remap "$remap" "${shutter[@]}" --crf "$crf" \
            --truth "$movie.truth.csv" --report "$work/$clip.q$p.run" --output "$work/$clip.q$p.mp4" || continue
        [ -n "$(get "$work/$clip.q$p.run" output)" ] && measure "$clip.q$p" "$work/$clip.q$p.mp4" "$movie"
    done
done

# ---- table --------------------------------------------------------------------------------

fmt() { # VALUE DECIMALS [SCALE]
    [ -n "$1" ] && awk -v v="$1" -v d="$2" -v s="${3:-1}" 'BEGIN { printf "%.*f", d, v * s }' || echo "-"
}
# xy shake of FILE against the input's: sqrt(x^2 + y^2) / sqrt(xin^2 + yin^2).
xy_ratio() {
    local x y ix iy
    x="$(get "$1" shake_x)"; y="$(get "$1" shake_y)"; ix="$(get "$2" shake_x)"; iy="$(get "$2" shake_y)"
    [ -n "$x" ] && [ -n "$ix" ] && awk -v x="$x" -v y="$y" -v a="$ix" -v b="$iy" \
        'BEGIN { d = sqrt(a * a + b * b); if (d > 0) printf "%.2f", sqrt(x * x + y * y) / d; else print "-" }' || echo "-"
}
# triple FILE PREFIX: "x y roll" of the split figures PREFIX.x, .y, .roll.
triple() {
    printf "%6s %6s %8s" "$(fmt "$(get "$1" "$2.x")" 2)" "$(fmt "$(get "$1" "$2.y")" 2)" "$(fmt "$(get "$1" "$2.roll")" 4)"
}
header() {
    printf "%-18s %8s %8s %9s %8s %8s %7s %6s %9s %9s\n" "" "shake x" "shake y" "roll" "jitter" "jitter-1" "kept" \
        "xy/in" "analysis" "render"
    printf "%-18s %8s %8s %9s %8s %8s %7s %6s %9s %9s\n" "" "px" "px" "deg" "px" "px" "%" "" "fps" "fps"
}
row() { # LABEL FIGFILE INPUTFIG ANALYSIS_FPS RENDER_FPS
    local kept="-"
    [ -n "$(get "$2" kept_area)" ] && kept="$(fmt "$(get "$2" kept_area)" 1 100)"
    printf "%-18s %8s %8s %9s %8s %8s %7s %6s %9s %9s\n" "$1" "$(fmt "$(get "$2" shake_x)" 3)" \
        "$(fmt "$(get "$2" shake_y)" 3)" "$(fmt "$(get "$2" shake_roll)" 4)" "$(fmt "$(get "$2" jitter)" 3)" \
        "$(fmt "$(get "$2" jitter_trimmed)" 3)" "$kept" "$(xy_ratio "$2" "$3")" "$4" "$5"
}

echo
echo "Residual shake: RMS of the output's own camera path (measured inter-frame motion, summed up) minus"
echo "its Gaussian low-pass of 5 frames, 5 frames cut at each end. jitter: high-frequency RMS of the"
echo "inter-frame translation; jitter-1: the same without the last frame pair. kept: 1 / zoom^2 at the mean"
echo "zoom measured between input and output frames (uncovered or filled borders count as kept; above 100 %:"
echo "the picture is shrunk, zoom below 1). xy/in: xy shake"
echo "against the input's. fps: decode excluded (each pass's time minus a plain decode of the clip, the engine's"
echo "and FFmpeg's alike; the engine's render: its own stage clock); render without encoder. Engine RemapMode"
echo "$remap, vid.stab bilinear."
for clip in $clips; do
    in="$work/$clip.input.fig"
    n="$(get "$in" frames)"
    echo
    echo "clip $clip: $(get "$in" width)x$(get "$in" height), $n frames, $(head -n 1 "$work/$clip.generate.log" | sed 's/^.* fps, //; s/, seed.*//')"
    header
    row "input" "$in" "$in" "" ""
    decode="$(sec "$clip.decode")"
    vs_analysis="$(fps "$n" "$(sec "$clip.vsdetect")" "$decode")"
    row "vid.stab default" "$work/$clip.vs_default.fig" "$in" "$vs_analysis" \
        "$(fps "$n" "$(sec "$clip.vs_default.render")" "$decode")"
    row "vid.stab smooth30" "$work/$clip.vs_smooth.fig" "$in" "$vs_analysis" \
        "$(fps "$n" "$(sec "$clip.vs_smooth.render")" "$decode")"
    # vid.stab leaves out fields below its contrast threshold; a frame without any has no motion.
    empty="$(grep -c '^Frame [0-9]* (List 0 \[\])' "$work/$clip.trf" 2>/dev/null || true)"
    [ "${empty:-0}" -gt 0 ] && printf "%-18s %s\n" "" "(vid.stab found no motion in ${empty} of $n frames)"
    row "deshake" "$work/$clip.deshake.fig" "$in" "-" "$(fps "$n" "$(sec "$clip.deshake.render")" "$decode")"
    for p in $presets; do
        r="$work/$clip.q$p.run"
        analysis="$(get "$r" analysis_net.seconds)"
        flags="$(get "$r" scan_flags)"
        label="preset $p"
        [ -n "$flags" ] && label="$(printf "preset %s (0x%X)" "$p" "$flags")"
        row "$label" "$work/$clip.q$p.fig" "$in" "$(fps "$n" "$analysis")" "$(fps "$n" "$(get "$r" render.seconds)")"
    done
    [ -n "$(get "$work/$clip.q$(set -- $presets; echo "$1").run" split.output.x)" ] || continue
    echo
    echo "clip $clip: the residual shake by source (x px, y px, roll deg), as the engine's own run splits it"
    printf "%-18s %22s %22s %22s %22s\n" "" "estimation" "path" "render" "output"
    printf "%-18s %22s %22s %22s %22s\n" "true input" "" "" "" \
        "$(triple "$work/$clip.q$(set -- $presets; echo "$1").run" split.true_input)"
    for p in $presets; do
        r="$work/$clip.q$p.run"
        printf "%-18s %22s %22s %22s %22s\n" "preset $p" "$(triple "$r" split.estimation)" "$(triple "$r" split.path)" \
            "$(triple "$r" split.render)" "$(triple "$r" split.output)"
    done
done
echo
echo "vid.stab default: vidstabtransform $vs_default (smoothing 15, optzoom 1); smooth30: $vs_smooth."
echo "Split: estimation = the engine's motion estimate against the truth, as its correction carries it into the"
echo "output; path = its smoothed path against a 15-frame Gaussian low-pass of the true path; render = the output's"
echo "measured motion against the truth through the planned correction (the meter's own error included);"
echo "output = ideal path + path - estimation + render, series by series (quillane_stab_bench --help)."
echo "preset N (0x..): the preset's ScanFlags as run. FFmpeg decodes the clip in $(fmt "$(sec "$(set -- $clips; echo "$1").decode")" 2)"
echo "s (first clip). Wall time $(awk -v a="$wall_start" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }') s; load average now $(cut -d' ' -f1-3 /proc/loadavg)."
