#!/usr/bin/env bash
# Runs one clip through this engine (quillane_stab_bench) and through FFmpeg's own
# stabilisers - vid.stab's two passes (vidstabdetect, vidstabtransform) and deshake - then
# measures every output with the same figures (quillane_stab_bench --measure) and prints one
# table side by side, with the engine's figures as ratios to vid.stab's. The engine and
# vid.stab run at two matching interpolations: the renderer's default (cubic) beside
# vid.stab's interpol=bicubic, and RemapMode 2 (bilinear) beside vid.stab's interpol=bilinear,
# vid.stab's default.
#
#   bench/compare_stabilisers.sh [options] [movie]
#
# Without a movie a shaky clip is generated (default 1920x1080, 300 frames).
set -euo pipefail

usage() {
    cat <<'EOF'
usage: compare_stabilisers.sh [options] [movie]
  --bench PATH       quillane_stab_bench to use (default: $QUILLANE_STAB_BENCH, else the newest
                     build*/bench/quillane_stab_bench of this repository)
  --work DIR         keep every file in DIR (default: a temporary folder, removed at the end)
  --preset N         engine preset (default: the bench's), used as written
  --shutter          add rolling-shutter compensation to the preset
  --max-frames N     use at most N frames of the movie
  --size WxH         generated clip size (default 1920x1080)
  --frames N         generated clip length (default 300)
  --jitter PX        generated clip jitter (default 6)
  --seed N           generated clip seed (default 1)
  --crf N            libx264 quality of every output (default 0: lossless, so that the figures
                     measure the stabilisers and not the encoder)
EOF
    exit 2
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bench="${QUILLANE_STAB_BENCH:-}"
work=""
preset=""
shutter=()
max_frames=""
size="1920x1080"
frames="300"
jitter="6"
seed="1"
crf="0"
movie=""
while [ $# -gt 0 ]; do
    case "$1" in
        --bench) bench="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --preset) preset="$2"; shift 2 ;;
        --shutter) shutter=(--shutter); shift ;;
        --max-frames) max_frames="$2"; shift 2 ;;
        --size) size="$2"; shift 2 ;;
        --frames) frames="$2"; shift 2 ;;
        --jitter) jitter="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        --crf) crf="$2"; shift 2 ;;
        -h|--help) usage ;;
        -*) echo "compare_stabilisers: unknown option $1" >&2; usage ;;
        *) [ -z "$movie" ] || usage; movie="$1"; shift ;;
    esac
done

. "$here/stab_tools.sh"
find_stab_tools compare_stabilisers "$repo"

if [ -z "$work" ]; then
    work="$(mktemp -d "${TMPDIR:-/tmp}/compare_stabilisers.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
else
    mkdir -p "$work"
fi

# ---- helpers ------------------------------------------------------------------------------

now() { date +%s.%N; }

# run_timed NAME command...: runs the command with its output in NAME.log, the seconds in
# NAME.sec and (when /usr/bin/time exists) the peak RSS in KiB in NAME.rss.
run_timed() {
    local name="$1"; shift
    local start end rc=0
    start="$(now)"
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f "%M" -o "$work/$name.rss" "$@" >"$work/$name.log" 2>&1 || rc=$?
    else
        "$@" >"$work/$name.log" 2>&1 || rc=$?
    fi
    end="$(now)"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >"$work/$name.sec"
    if [ "$rc" -ne 0 ]; then
        echo "compare_stabilisers: $name failed (exit $rc); last lines of $work/$name.log:" >&2
        tail -n 5 "$work/$name.log" >&2
    fi
    return "$rc"
}

# get FILE KEY: the value of KEY in a key=value file, empty when absent.
get() { [ -f "$1" ] && awk -F= -v k="$2" '$1 == k { sub(/^[^=]*=/, ""); print; exit }' "$1" || true; }
seconds() { cat "$work/$1.sec" 2>/dev/null || true; }
rss_mib() { [ -s "$work/$1.rss" ] && awk '{ printf "%.1f", $1 / 1024 }' "$work/$1.rss" || true; }

# ---- input --------------------------------------------------------------------------------

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -z "$movie" ]; then
    movie="$work/input.mp4"
    "$bench" --generate "$movie" --size "$size" --frames "$frames" --jitter "$jitter" --seed "$seed"
fi
[ -f "$movie" ] || { echo "compare_stabilisers: no such movie: $movie" >&2; exit 1; }

limit_bench=()
limit_ffmpeg=()
if [ -n "$max_frames" ]; then
    limit_bench=(--max-frames "$max_frames")
    limit_ffmpeg=(-frames:v "$max_frames")
fi
ff=(ffmpeg -hide_banner -nostdin -y -loglevel error)
x264=(-c:v libx264 -crf "$crf" -preset veryfast -pix_fmt yuv420p)
video_only=(-map 0:v:0 -an -sn -dn)

echo "input: $movie"
"$bench" --measure "$movie" --report "$work/input.fig" "${limit_bench[@]}" >/dev/null
n_frames="$(get "$work/input.fig" frames)"

# ---- runs ---------------------------------------------------------------------------------

echo "running: decode and encode baselines"
run_timed decode "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" -f null -
run_timed transcode "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" "${x264[@]}" "$work/plain.mp4"

# vid.stab: one detection; each transform runs into the null muxer (its render time, no
# encoder) and into the encoder (the movie measured).
echo "running: vid.stab (vidstabdetect, vidstabtransform bicubic and bilinear)"
run_timed vsdetect "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" \
    -vf "vidstabdetect=result=$work/transforms.trf" -f null -
for interpol in bicubic bilinear; do
    name="vidstab_$interpol"
    run_timed "$name.render" "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" \
        -vf "vidstabtransform=input=$work/transforms.trf:interpol=$interpol" -f null -
    run_timed "$name" "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" \
        -vf "vidstabtransform=input=$work/transforms.trf:interpol=$interpol" "${x264[@]}" "$work/$name.mp4"
done

echo "running: deshake"
run_timed deshake.render "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" -vf deshake -f null -
run_timed deshake "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" -vf deshake "${x264[@]}" \
    "$work/deshake.mp4"

echo "running: quillane_stab_bench (renderer default, cubic; and bilinear)"
preset_args=()
[ -n "$preset" ] && preset_args=(--preset "$preset")
declare -A quillane_ok
for remap in cubic bilinear; do
    name="quillane_$remap"
    run_timed "$name" "$bench" "$movie" --output "$work/$name.mp4" --crf "$crf" --no-quality --remap "$remap" \
        --report "$work/$name.run" "${preset_args[@]}" "${shutter[@]}" "${limit_bench[@]}" || true
    quillane_ok[$remap]=0
    [ -n "$(get "$work/$name.run" output)" ] && [ -s "$work/$name.mp4" ] && quillane_ok[$remap]=1
done

echo "measuring the outputs"
for name in vidstab_bicubic vidstab_bilinear deshake quillane_cubic quillane_bilinear; do
    [ -s "$work/$name.mp4" ] || continue
    "$bench" --measure "$work/$name.mp4" --reference "$movie" --report "$work/$name.fig" >/dev/null
done

# ---- table --------------------------------------------------------------------------------

sum_keys() { # FILE KEY...: sum of the keys that are present; empty when none is
    local file="$1"; shift
    local v total="" k
    for k in "$@"; do
        v="$(get "$file" "$k")"
        [ -n "$v" ] && total="$(awk -v a="${total:-0}" -v b="$v" 'BEGIN { print a + b }')"
    done
    echo "$total"
}
fps() { # FRAMES SECONDS
    [ -n "$1" ] && [ -n "$2" ] && awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.2f", n / s }' || true
}
# minus A B: A - B, empty when the difference is within 5 % of B (below the noise of a run).
minus() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d > 0.05 * b) printf "%.3f", d }' || true; }

# The engine: analysis = its whole pass of decode, scan, finish and stream, net of a decode
# alone (the analyser works in the background of the decode calls); render = decode of
# colour frames + render, in a pass without encoder (vid.stab's and deshake's into the null
# muxer likewise); render + encode = the engine's encode pass and FFmpeg's run into libx264.
declare -A analysis analysis_net render render_net render_enc rss
for remap in cubic bilinear; do
    q="$work/quillane_$remap.run"
    k="q_$remap"
    analysis[$k]="$(get "$q" analysis_pass.seconds)"
    analysis_net[$k]="$(get "$q" analysis_net.seconds)"
    render[$k]="$(sum_keys "$q" decode_colour.seconds render.seconds)"
    render_net[$k]="$(get "$q" render.seconds)"
    render_enc[$k]="$(get "$q" encode_pass.seconds)"
    if [ -z "$(get "$q" scan.seconds)" ]; then analysis[$k]=""; analysis_net[$k]=""; fi
    [ -z "${render_net[$k]}" ] && render[$k]=""
    rss[$k]=""
    v="$(get "$q" peak_rss_kib)"
    [ -n "$v" ] && rss[$k]="$(awk -v v="$v" 'BEGIN { printf "%.1f", v / 1024 }')"
done
vs_analysis="$(seconds vsdetect)"
vs_analysis_net="$(minus "$vs_analysis" "$(seconds decode)")"
for interpol in bicubic bilinear; do
    k="vs_$interpol"
    analysis[$k]="$vs_analysis"
    analysis_net[$k]="$vs_analysis_net"
    render[$k]="$(seconds "vidstab_$interpol.render")"
    render_net[$k]="$(minus "${render[$k]}" "$(seconds decode)")"
    render_enc[$k]="$(seconds "vidstab_$interpol")"
    rss[$k]="$(awk -v a="$(rss_mib vsdetect)" -v b="$(rss_mib "vidstab_$interpol")" \
        'BEGIN { if (a != "" && b != "") print (a > b ? a : b) }')"
done
ds_render="$(seconds deshake.render)"
ds_render_net="$(minus "$ds_render" "$(seconds decode)")"

fmt() { # VALUE [DECIMALS]
    [ -n "$1" ] && awk -v v="$1" -v d="${2:-3}" 'BEGIN { printf "%.*f", d, v }' || echo "-"
}
ratio() { # A B
    [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 1e-3 || b < -1e-3) printf "%.2fx", a / b; else printf "-" }' || echo "-"
}
# row LABEL DECIMALS INPUT QUILLANE_CUBIC VIDSTAB_BICUBIC QUILLANE_BILINEAR VIDSTAB_BILINEAR DESHAKE
row() {
    printf "%-36s %9s %9s %9s %9s %9s %9s %9s %9s\n" "$1" "$(fmt "$3" "$2")" "$(fmt "$4" "$2")" "$(fmt "$5" "$2")" \
        "$(fmt "$6" "$2")" "$(fmt "$7" "$2")" "$(fmt "$8" "$2")" "$(ratio "$4" "$5")" "$(ratio "$6" "$7")"
}
fig() { get "$work/$1.fig" "$2"; }
# figrow LABEL KEY DECIMALS [noinput]
figrow() {
    local in=""
    [ "${4:-}" = noinput ] || in="$(fig input "$2")"
    row "$1" "$3" "$in" "$(fig quillane_cubic "$2")" "$(fig vidstab_bicubic "$2")" "$(fig quillane_bilinear "$2")" \
        "$(fig vidstab_bilinear "$2")" "$(fig deshake "$2")"
}
# speedrow LABEL ARRAY [DESHAKE_SECONDS]: frames per second from the seconds in ARRAY
speedrow() {
    local -n a="$2"
    row "$1" 2 "" "$(fps "$n_frames" "${a[q_cubic]}")" "$(fps "$n_frames" "${a[vs_bicubic]}")" \
        "$(fps "$n_frames" "${a[q_bilinear]}")" "$(fps "$n_frames" "${a[vs_bilinear]}")" "$(fps "$n_frames" "${3:-}")"
}

echo
echo "clip: $movie ($(fig input width)x$(fig input height), $n_frames frames); work folder $work"
printf "%-36s %9s %9s %9s %9s %9s %9s %9s %9s\n" "" input "q cubic" "vs bicub" "q bilin" "vs bilin" deshake \
    "q/vs cub" "q/vs bil"
figrow "ITF, dB (higher is steadier)" itf 3
figrow "stability, 0..1 (higher is steadier)" stability 4
figrow "jitter, px (lower is steadier)" jitter 3
figrow "jitter without the last pair, px" jitter_trimmed 3
figrow "roll jitter, deg" roll_jitter 4
figrow "residual shake x, px" shake_x 3
figrow "residual shake y, px" shake_y 3
figrow "residual shake roll, deg" shake_roll 4
figrow "mean speed, px/frame" speed 3
figrow "zoom, mean" zoom_mean 4 noinput
figrow "zoom, worst" zoom_worst 4 noinput
figrow "kept area at the mean zoom" kept_area 4 noinput
figrow "crop of the area at worst zoom" crop_worst 4 noinput
speedrow "analysis fps (decode + analyse)" analysis
speedrow "analysis fps, decode excluded" analysis_net
speedrow "render fps (decode + render)" render "$ds_render"
speedrow "render fps, decode excluded" render_net "$ds_render_net"
speedrow "render + encode fps (whole pass)" render_enc "$(seconds deshake)"
printf "%-36s %9s %9s %9s %9s %9s %9s\n" "peak RSS, MiB" "-" "$(fmt "${rss[q_cubic]}" 1)" "$(fmt "${rss[vs_bicubic]}" 1)" \
    "$(fmt "${rss[q_bilinear]}" 1)" "$(fmt "${rss[vs_bilinear]}" 1)" "$(fmt "$(rss_mib deshake)" 1)"
echo
echo "q: this engine (renderer default cubic, and RemapMode 2 bilinear); vs: vid.stab's vidstabtransform at"
echo "interpol=bicubic and interpol=bilinear (its default) over one vidstabdetect. Ratios are quillane / vid.stab"
echo "at the same interpolation. deshake works in one pass (its time is under render). Render runs without"
echo "an encoder (the engine's own render pass; FFmpeg into the null muxer). \"decode excluded\" subtracts"
echo "FFmpeg's own decode of the clip ($(seconds decode) s in this run) from FFmpeg's passes, and the engine's decode"
echo "alone from its analysis pass (its render: the stage clock); \"-\" there: the difference was within 5 % of"
echo "the decode, too small to measure. Kept area: 1 / zoom^2 at the mean zoom measured between input and"
echo "output frames; residual shake: RMS of the output's"
echo "own camera path minus its 5-frame Gaussian low-pass, 5 frames cut at each end."
for remap in cubic bilinear; do
    if [ "${quillane_ok[$remap]}" -eq 0 ]; then
        echo "quillane $remap: no stabilised output; the engine stages that did not run:"
        grep '\.skipped=' "$work/quillane_$remap.run" 2>/dev/null | sed 's/^/  /' || echo "  (see $work/quillane_$remap.log)"
    fi
done
