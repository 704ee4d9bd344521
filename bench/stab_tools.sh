# Shared by the comparison scripts (sourced): finds quillane_stab_bench and checks that
# Debian's ffmpeg has the stabilisers to compare with. Sets $bench; exits naming the caller.
find_stab_tools() {
    local caller="$1" repo="$2"
    if [ -z "$bench" ]; then
        bench="$(ls -t "$repo"/build*/bench/quillane_stab_bench 2>/dev/null | head -n 1 || true)"
    fi
    if [ -z "$bench" ] || [ ! -x "$bench" ]; then
        echo "$caller: quillane_stab_bench not found; build it or pass --bench" >&2
        exit 1
    fi
    command -v ffmpeg >/dev/null || { echo "$caller: ffmpeg is not installed" >&2; exit 1; }
    local filters f
    filters="$(ffmpeg -hide_banner -filters 2>/dev/null)"
    for f in vidstabdetect vidstabtransform deshake; do
        grep -qE "^ ... $f " <<<"$filters" || { echo "$caller: this ffmpeg has no $f filter" >&2; exit 1; }
    done
}
