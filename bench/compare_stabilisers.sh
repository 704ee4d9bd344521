#!/usr/bin/env bash
# Runs one clip through this engine (quillane_stab_bench) and through FFmpeg's own
# stabilisers - vid.stab's two passes (vidstabdetect, vidstabtransform) and deshake - then
# measures every output with the same figures (quillane_stab_bench --measure) and prints one
# table side by side, with the engine's figures as ratios to each peer's.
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
  --preset N         engine preset (default: the bench's)
  --max-frames N     use at most N frames of the movie
  --size WxH         generated clip size (default 1920x1080)
  --frames N         generated clip length (default 300)
  --jitter PX        generated clip jitter (default 6)
  --seed N           generated clip seed (default 1)
  --crf N            libx264 quality of every output (default 18)
EOF
    exit 2
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bench="${QUILLANE_STAB_BENCH:-}"
work=""
preset=""
max_frames=""
size="1920x1080"
frames="300"
jitter="6"
seed="1"
crf="18"
movie=""
while [ $# -gt 0 ]; do
    case "$1" in
        --bench) bench="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --preset) preset="$2"; shift 2 ;;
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

if [ -z "$bench" ]; then
    bench="$(ls -t "$repo"/build*/bench/quillane_stab_bench 2>/dev/null | head -n 1 || true)"
fi
if [ -z "$bench" ] || [ ! -x "$bench" ]; then
    echo "compare_stabilisers: quillane_stab_bench not found; build it or pass --bench" >&2
    exit 1
fi
command -v ffmpeg >/dev/null || { echo "compare_stabilisers: ffmpeg is not installed" >&2; exit 1; }
filters="$(ffmpeg -hide_banner -filters 2>/dev/null)"
for f in vidstabdetect vidstabtransform deshake; do
    if ! grep -qE "^ ... $f " <<<"$filters"; then
        echo "compare_stabilisers: this ffmpeg has no $f filter" >&2
        exit 1
    fi
done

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

echo "running: vid.stab (vidstabdetect, vidstabtransform)"
run_timed vsdetect "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" \
    -vf "vidstabdetect=result=$work/transforms.trf" -f null -
run_timed vstransform "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" \
    -vf "vidstabtransform=input=$work/transforms.trf" "${x264[@]}" "$work/vidstab.mp4"

echo "running: deshake"
run_timed deshake "${ff[@]}" -i "$movie" "${video_only[@]}" "${limit_ffmpeg[@]}" -vf deshake "${x264[@]}" \
    "$work/deshake.mp4"

echo "running: quillane_stab_bench"
preset_args=()
[ -n "$preset" ] && preset_args=(--preset "$preset")
run_timed quillane "$bench" "$movie" --output "$work/quillane.mp4" --crf "$crf" --no-quality \
    --report "$work/quillane.run" "${preset_args[@]}" "${limit_bench[@]}" || true
quillane_ok=0
[ -n "$(get "$work/quillane.run" output)" ] && [ -s "$work/quillane.mp4" ] && quillane_ok=1

echo "measuring the outputs"
for name in vidstab deshake quillane; do
    [ "$name" = quillane ] && [ "$quillane_ok" -eq 0 ] && continue
    "$bench" --measure "$work/$name.mp4" --reference "$movie" --report "$work/$name.fig" >/dev/null
done

# ---- table --------------------------------------------------------------------------------

q="$work/quillane.run"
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

# The engine: analysis = decode of grey frames + scan + finish + stream; render = decode of
# colour frames + render + encode (what vid.stab's two passes each include).
q_analysis_net="$(sum_keys "$q" scan.seconds finish.seconds stream.seconds)"
q_analysis="$(sum_keys "$q" decode_grey.seconds scan.seconds finish.seconds stream.seconds)"
q_render_net="$(get "$q" render.seconds)"
q_render="$(sum_keys "$q" decode_colour.seconds render.seconds encode.seconds)"
[ -z "$(get "$q" scan.seconds)" ] && q_analysis="" && q_analysis_net=""
[ -z "$q_render_net" ] && q_render=""
q_rss=""
q_rss_kib="$(get "$q" peak_rss_kib)"
[ -n "$q_rss_kib" ] && q_rss="$(awk -v v="$q_rss_kib" 'BEGIN { printf "%.1f", v / 1024 }')"

vs_analysis="$(seconds vsdetect)"
vs_render="$(seconds vstransform)"
vs_analysis_net="$(minus "$vs_analysis" "$(seconds decode)")"
vs_render_net="$(minus "$vs_render" "$(seconds transcode)")"
ds_total="$(seconds deshake)"
ds_net="$(minus "$ds_total" "$(seconds transcode)")"

fmt() { # VALUE [DECIMALS]
    [ -n "$1" ] && awk -v v="$1" -v d="${2:-3}" 'BEGIN { printf "%.*f", d, v }' || echo "-"
}
ratio() { # A B
    [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 1e-3 || b < -1e-3) printf "%.2fx", a / b; else printf "-" }' || echo "-"
}
row() { # LABEL INPUT QUILLANE VIDSTAB DESHAKE DECIMALS
    printf "%-36s %10s %10s %10s %10s %12s %12s\n" "$1" "$(fmt "$2" "$6")" "$(fmt "$3" "$6")" "$(fmt "$4" "$6")" \
        "$(fmt "$5" "$6")" "$(ratio "$3" "$4")" "$(ratio "$3" "$5")"
}
fig() { get "$work/$1.fig" "$2"; }
qfig() { [ "$quillane_ok" -eq 1 ] && fig quillane "$1" || true; }

echo
echo "clip: $movie ($(fig input width)x$(fig input height), $n_frames frames); work folder $work"
printf "%-36s %10s %10s %10s %10s %12s %12s\n" "" input quillane vid.stab deshake "q/vid.stab" "q/deshake"
row "ITF, dB (higher is steadier)" "$(fig input itf)" "$(qfig itf)" "$(fig vidstab itf)" "$(fig deshake itf)" 3
row "stability, 0..1 (higher is steadier)" "$(fig input stability)" "$(qfig stability)" "$(fig vidstab stability)" \
    "$(fig deshake stability)" 4
row "jitter, px (lower is steadier)" "$(fig input jitter)" "$(qfig jitter)" "$(fig vidstab jitter)" \
    "$(fig deshake jitter)" 3
row "roll jitter, deg" "$(fig input roll_jitter)" "$(qfig roll_jitter)" "$(fig vidstab roll_jitter)" \
    "$(fig deshake roll_jitter)" 4
row "mean speed, px/frame" "$(fig input speed)" "$(qfig speed)" "$(fig vidstab speed)" "$(fig deshake speed)" 3
row "zoom, mean" "" "$(qfig zoom_mean)" "$(fig vidstab zoom_mean)" "$(fig deshake zoom_mean)" 4
row "zoom, worst" "" "$(qfig zoom_worst)" "$(fig vidstab zoom_worst)" "$(fig deshake zoom_worst)" 4
row "crop of the area at worst zoom" "" "$(qfig crop_worst)" "$(fig vidstab crop_worst)" "$(fig deshake crop_worst)" 4
row "analysis fps (decode + analyse)" "" "$(fps "$n_frames" "$q_analysis")" "$(fps "$n_frames" "$vs_analysis")" "" 2
row "analysis fps, decode excluded" "" "$(fps "$n_frames" "$q_analysis_net")" "$(fps "$n_frames" "$vs_analysis_net")" "" 2
row "render fps (decode + render + encode)" "" "$(fps "$n_frames" "$q_render")" "$(fps "$n_frames" "$vs_render")" \
    "$(fps "$n_frames" "$ds_total")" 2
row "render fps, decode and encode excl." "" "$(fps "$n_frames" "$q_render_net")" "$(fps "$n_frames" "$vs_render_net")" \
    "$(fps "$n_frames" "$ds_net")" 2
row "wall seconds, all passes" "" "$(seconds quillane)" \
    "$(awk -v a="$vs_analysis" -v b="$vs_render" 'BEGIN { print a + b }')" "$ds_total" 2
row "peak RSS, MiB" "" "$q_rss" "$(awk -v a="$(rss_mib vsdetect)" -v b="$(rss_mib vstransform)" \
    'BEGIN { if (a != "" && b != "") print (a > b ? a : b) }')" "$(rss_mib deshake)" 1
echo
echo "Ratios are quillane / peer. deshake works in one pass (its time is under render)."
echo "\"decode excluded\" subtracts FFmpeg's own decode (analysis) or decode + libx264 encode (render) of"
echo "the same clip: $(seconds decode) s and $(seconds transcode) s in this run; \"-\" there: the difference"
echo "was within 5 % of that baseline, too small to measure."
if [ "$quillane_ok" -eq 0 ]; then
    echo "quillane: no stabilised output; the engine stages that did not run:"
    grep '\.skipped=' "$q" 2>/dev/null | sed 's/^/  /' || echo "  (see $work/quillane.log)"
fi
