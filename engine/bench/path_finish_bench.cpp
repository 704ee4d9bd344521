// Finishing time of QuillaneGmpApplySettings on synthetic camera paths of 1,000 and 10,000
// frames, plain and adaptive, with preset 45 (and its adaptive variant). Prints, asserts
// nothing.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "sdk/EnginePool.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"

using namespace Orvane::Quillane;

namespace {

// Two sine waves with periods of 6.3 and 9.7 frames, which keep the shake from repeating quickly.
// The result stays within 1.7 times the amplitude, so 3 gives at most 5.1.
float Shake(int32_t i, float amplitude) {
    const float t = static_cast<float>(i);
    return amplitude * (std::sin(6.2831853f * t / 6.3f) + 0.7f * std::sin(6.2831853f * t / 9.7f + 1.0f));
}

// A path of n analysed frames: a slow pan with shake, a little roll.
T_GlobalMotionPath* MakePath(int32_t n) {
    T_GlobalMotionPath* gmp = nullptr;
    // The caller owns the returned path and must free it with QuillaneDeleteGmp; a failed creation
    // gives null.
    if (QuillaneCreateGmp(&gmp, n, 0) != QUILLANE_S_OK) return nullptr;
    gmp->Media = {0, 0, 1920, 1080, 1.0f, 30.0f};
    gmp->MapWidth = 960;
    gmp->MapHeight = 540;
    T_FrameMotion* A = gmp->AnalysedMotion->Records;
    // Motions are relative to the frame before, so record 0 is left as created.
    for (int32_t i = 1; i < n; ++i) {
        T_FrameMotion& r = A[i];
        SetNeutralMotion(&r);
        // Taking differences makes the shake cancel when summed: after i frames X adds up to 0.8 *
        // i + Shake(i) - Shake(0), a steady pan with bounded shake.
        r.X = 0.8f + Shake(i, 3.0f) - Shake(i - 1, 3.0f);
        // Shifted by 3 frames so that the vertical shake is out of step with the horizontal one.
        r.Y = Shake(i + 3, 2.0f) - Shake(i + 2, 2.0f);
        const float roll = 0.002f * (Shake(i, 1.0f) - Shake(i - 1, 1.0f));
        r.SinZ = std::sin(roll);
        r.CosZ = std::cos(roll);
        r.PointCount = 200;
        r.Measured = 1;
        SetIdentity4x4(r.Matrix);
    }
    gmp->LastAnalysedFrame = n - 1;
    return gmp;
}

}  // namespace

int main() {
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::fprintf(stderr, "engine start failed\n");
        return 1;
    }
    T_SettingsB preset{};
    QuillaneApplyProfile(45, &preset);
    T_SettingsB adaptive = preset;
    adaptive.ScanFlags |= QUILLANE_SCANFLAG_ADAPTIVE;

    std::printf("%-10s %-9s %-8s %12s %10s %10s\n", "frames", "mode", "threads", "seconds", "ms/kframe", "zoom");
    for (const int32_t n : {1000, 10000}) {
        for (const bool isAdaptive : {false, true}) {
            for (const bool multi : {false, true}) {
                SetMultiThreaded(multi);
                // Best of three runs, each on a fresh path.
                double best = 0.0;
                float zoom = 0.0f;
                int32_t hr = QUILLANE_S_OK;
                // Stops at the first failure and leaves its code in hr for the check below. A used
                // path would already carry results, hence a new one per run.
                for (int run = 0; run < 3 && hr == QUILLANE_S_OK; ++run) {
                    T_GlobalMotionPath* gmp = MakePath(n);
                    if (!gmp) return 1;
                    T_SettingsB out{};
                    const auto start = std::chrono::steady_clock::now();
                    hr = QuillaneGmpApplySettings(gmp, isAdaptive ? 0x10 : 0, isAdaptive ? &adaptive : &preset, &out);
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    // The test for run 0 is needed because best starts at 0, which no time could
                    // beat.
                    if (run == 0 || seconds < best) best = seconds;
                    // Must be read before the path is deleted.
                    zoom = gmp->ZoomSummary[2];
                    QuillaneDeleteGmp(gmp);
                }
                if (hr != QUILLANE_S_OK) {
                    std::printf("%-10d %-9s failed 0x%08X\n", n, isAdaptive ? "adaptive" : "plain", static_cast<uint32_t>(hr));
                    continue;
                }
                // Milliseconds per 1,000 frames: 0.5 s for 10,000 frames prints as 50.0.
                std::printf("%-10d %-9s %-8d %12.3f %10.1f %10.4f\n", n, isAdaptive ? "adaptive" : "plain",
                            multi ? GetThreadCount() : 1, best, best * 1000.0 * 1000.0 / n, zoom);
            }
        }
    }
    SetMultiThreaded(true);
    return 0;
}
