#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a fixed number of iterations, the
# readers seeded with the golden images of the serialization tests, the stream renderer with
# streams the engine builds (written by the target itself). Any finding fails the script.
#   tools/run-fuzz.sh [build|run]   only build the targets, or only run the built ones
#   FUZZ_RUNS       iterations per target (default 20000)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
set -euo pipefail

cd "$(dirname "$0")/.."
stage="${1:-all}"
runs="${FUZZ_RUNS:-20000}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"

if [ "$stage" != run ]; then
  cmake -S tests/fuzz -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build_dir" -j "$(nproc)"
fi
[ "$stage" = build ] && exit 0

work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
# The targets are independent single-threaded processes: they run side by side, each with its
# own log, shown in order once all have ended.
targets=(bin_reader_fuzz sds_reader_fuzz stream_render_fuzz)
for target in "${targets[@]}"; do
  (
    # libFuzzer adds new inputs to its first corpus directory: a copy, never the seeds.
    corpus="$work/$target"
    mkdir -p "$corpus"
    if [ "$target" = stream_render_fuzz ]; then
      QUILLANE_FUZZ_WRITE_SEEDS="$corpus" "$build_dir/$target"
    else
      cp tests/serialization/golden/*.bin "$corpus/"
    fi
    echo "run-fuzz: $target, $runs runs"
    "$build_dir/$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus"
  ) >"$work/$target.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
done
pids=()
for target in "${targets[@]}"; do cat "$work/$target.log"; done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "run-fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
