#!/usr/bin/env bash
# The engine's floors: a file includes headers of its own floor and of lower floors only.
# From the ground up:
#   0  runtime, values, serialization   the component framework, one library; its three
#                                       folders include one another both ways (the runtime's
#                                       environment and collector hold value sets, values
#                                       write themselves through the serializers), so they
#                                       stand as one floor
#   1  media                            frames, pixel formats, time codes, parallel jobs
#   2  vision                           flow, tracking, lens model, inpainting
#   3  gpu                              the GPU flow and features behind vision's interfaces
#   4  rollingshutter                   the rolling-shutter correction (uses the GPU features)
#   5  sdk                              the stabilisation engine and the library's exports
#   6  app                              sees only sdk/include (tools/check-fence.sh)
# The public headers in engine/sdk/include are the library's C contract: plain declarations
# that include no engine header, seen by every floor. engine/bench (benchmarks) stands above
# all floors. Prints every offending line; exits 1 when there is one.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
status=0

# Floor of a folder named by an include ("media/..."), of the engine or the application.
app_dirs=$(cd app 2>/dev/null && ls -d */ 2>/dev/null | tr -d / | tr '\n' ' ' || true)

# The public headers include only system headers and one another.
for hit in $(grep -ohE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' engine/sdk/include/*.h | sed -E 's/.*"(.*)"/\1/'); do
    if [ ! -f "engine/sdk/include/$hit" ]; then
        echo "engine/sdk/include: a public header includes $hit"
        status=1
    fi
done

dirs=()
for d in runtime values serialization media vision gpu rollingshutter sdk; do
    [ -d "engine/$d" ] && dirs+=("engine/$d")
done
grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --exclude-dir=include \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^/">]+/' "${dirs[@]}" |
    awk -v app_dirs="$app_dirs" '
        BEGIN {
            n = split("runtime 0 values 0 serialization 0 media 1 vision 2 gpu 3 rollingshutter 4 sdk 5", f, " ")
            for (i = 1; i < n; i += 2) floor[f[i]] = f[i + 1]
            n = split(app_dirs, a, " ")
            for (i = 1; i <= n; ++i) floor[a[i]] = 6
        }
        {
            split($0, path, "/"); own = path[2]
            included = $0; sub(/^[^:]*:[0-9]+:[^<"]*[<"]/, "", included); sub(/\/.*/, "", included)
            if ((included in floor) && floor[included] > floor[own]) {
                printf "%s: %s (floor %d) includes %s (floor %d)\n", $0, own, floor[own], included, floor[included]
                bad = 1
            }
        }
        END { exit bad }' || status=1

if [ $status -ne 0 ]; then
    echo "a lower floor includes a header of a higher one (above); move the shared piece down"
fi
exit $status
