#!/usr/bin/env bash
# One entry point for a fresh machine:
#   tools/build.sh main         install, build, run the engine demonstration
#   tools/build.sh test         install, build, run every test
#   tools/build.sh test address ASan+UBSan build of the tests (or: thread for TSan)
set -euo pipefail

cd "$(dirname "$0")/.."
mode="${1:-test}"
sanitize="${2:-}"

bash tools/install-deps.sh

build_dir="build"
[ -n "$sanitize" ] && build_dir="build-$sanitize"
jobs="$(nproc)"

cmake -S . -B "$build_dir" -G Ninja -DQUILLANE_SANITIZE="$sanitize"
cmake --build "$build_dir" -j "$jobs"

case "$mode" in
  main)
    "$build_dir/tools/quillane-info"
    # Stabilises a generated shaky 1080p clip through the engine's exports and prints speed,
    # memory and quality figures.
    "$build_dir/bench/quillane_stab_bench"
    # Exports the real clip and a generated 1080p clip (H.264 .mp4, ProRes .mov) beside the
    # ffmpeg command-line transcode with the same encoder settings.
    if [ -x "$build_dir/bench/export_bench" ]; then "$build_dir/bench/export_bench"; fi
    # With a display, Quillane Lx itself starts (it ends when its window closes).
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      "$build_dir/app/quillane-lx"
    fi
    ;;
  test)
    export QT_QPA_PLATFORM=offscreen
    # Settings and runtime files (the sound server's client folder among them) of this run only.
    XDG_CONFIG_HOME="$(mktemp -d)"
    XDG_RUNTIME_DIR="$(mktemp -d)"
    export XDG_CONFIG_HOME XDG_RUNTIME_DIR
    trap 'rm -rf "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"' EXIT
    if [ "$sanitize" = "address" ]; then
      export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp"
    fi
    if [ "$sanitize" = "thread" ]; then
      export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"
    fi
    test_jobs="$jobs"
    # Instrumented tests are several times slower and most run threads of their own: half as
    # many side by side keeps each within its time.
    [ -n "$sanitize" ] && test_jobs=$(( (jobs + 1) / 2 ))
    fuzz_build=""
    if [ -z "$sanitize" ]; then
      # The fuzz targets' own build (clang, instrumented) runs beside the tests at the lowest
      # priority: it takes the cores the tests leave idle (a road waiting on the program's
      # windows), not theirs. The fuzzers run after the tests.
      fuzz_log="$(mktemp)"
      setsid nice -n 19 bash tools/run-fuzz.sh build >"$fuzz_log" 2>&1 &
      fuzz_build=$!
      trap 'kill -- -"$fuzz_build" 2>/dev/null || true; rm -rf "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$fuzz_log"' EXIT
    fi
    ctest --test-dir "$build_dir" --output-on-failure -j "$test_jobs"
    if [ -n "$fuzz_build" ]; then
      if ! wait "$fuzz_build"; then
        cat "$fuzz_log" >&2
        echo "build.sh: the fuzz targets did not build" >&2
        exit 1
      fi
      tail -n 1 "$fuzz_log"
      bash tools/run-fuzz.sh run
    fi
    ;;
  *)
    echo "usage: tools/build.sh main|test [address|thread]" >&2
    exit 2
    ;;
esac
