#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a fixed number of iterations, the
# readers seeded with the golden images of the serialization tests, the stream renderer with
# streams the engine builds (written by the target itself). Any finding fails the script.
#   FUZZ_RUNS       iterations per target (default 20000)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
set -euo pipefail

cd "$(dirname "$0")/.."
runs="${FUZZ_RUNS:-20000}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"

cmake -S tests/fuzz -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in bin_reader_fuzz sds_reader_fuzz stream_render_fuzz; do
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
done
