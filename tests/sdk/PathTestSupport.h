// Synthetic camera paths for the path tests: a motion path whose analysed records are filled
// directly (no analyser), with the geometry of a scanned 1920 x 1080 clip analysed at half
// resolution.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "sdk/EnginePool.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"

namespace PathTesting {

using namespace Orvane::Quillane;

// The motion of one frame relative to the previous one, in analysis-map units.
struct FrameStep {
    float dx = 0.0f;
    float dy = 0.0f;
    float roll = 0.0f;  // radians
    float zoom = 0.0f;
    int32_t pointCount = 200;
};

// The camera position (accumulated motion) at frame i of a clip of steps.
inline float Accumulated(const std::vector<FrameStep>& steps, size_t i, float FrameStep::*field) {
    float sum = 0.0f;
    for (size_t k = 1; k <= i; ++k) sum += steps[k].*field;
    return sum;
}

// A constant pan of (dx, dy) per frame plus a per-frame jitter of the position; frame 0 is
// the reference without data.
inline std::vector<FrameStep> PanWithJitter(int32_t n, float dx, float dy, const std::function<float(int32_t)>& jitterX,
                                            const std::function<float(int32_t)>& jitterY = nullptr) {
    std::vector<FrameStep> steps(static_cast<size_t>(n));
    const auto jx = [&](int32_t i) { return jitterX ? jitterX(i) : 0.0f; };
    const auto jy = [&](int32_t i) { return jitterY ? jitterY(i) : 0.0f; };
    for (int32_t i = 1; i < n; ++i) {
        steps[i].dx = dx + jx(i) - jx(i - 1);
        steps[i].dy = dy + jy(i) - jy(i - 1);
    }
    steps[0].pointCount = 0;
    return steps;
}

// A repeatable jitter in -amplitude .. amplitude.
inline float Jitter(int32_t i, float amplitude, uint32_t seed = 1) {
    uint32_t h = static_cast<uint32_t>(i) * 2654435761u ^ (seed * 40503u);
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return amplitude * (static_cast<float>(h & 0xFFFF) / 32767.5f - 1.0f);
}

// Writes the steps into the analysed records of gmp as the analyser would (record 0 left
// empty, the others fitted), and sets the scan geometry.
inline void FillPath(T_GlobalMotionPath* gmp, const std::vector<FrameStep>& steps, float frameRate = 30.0f) {
    gmp->Media.Width = 1920;
    gmp->Media.Height = 1080;
    gmp->Media.PixelAspect = 1.0f;
    gmp->Media.FrameRate = frameRate;
    gmp->MapWidth = 960;
    gmp->MapHeight = 540;
    T_FrameMotion* A = gmp->AnalysedMotion->Records;
    for (size_t i = 0; i < steps.size(); ++i) {
        T_FrameMotion& r = A[i];
        std::memset(static_cast<void*>(&r), 0, sizeof r);
        if (i == 0 && steps[i].pointCount == 0) continue;
        SetNeutralMotion(&r);
        r.X = steps[i].dx;
        r.Y = steps[i].dy;
        r.SinZ = std::sin(steps[i].roll);
        r.CosZ = std::cos(steps[i].roll);
        r.Zoom = steps[i].zoom;
        r.PointCount = steps[i].pointCount;
        r.Measured = 1;
        SetIdentity4x4(r.Matrix);
    }
    gmp->LastAnalysedFrame = static_cast<int32_t>(steps.size()) - 1;
}

// A fresh path of n frames (the library started).
class PathTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    }
    void TearDown() override {
        for (T_GlobalMotionPath* gmp : paths_) EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
        paths_.clear();
        SetMultiThreaded(true);
        SetProcessorCountOverride(0);
        TessaryTest::TearDown();
    }

    T_GlobalMotionPath* NewPath(int64_t frames, uint32_t flags = 0) {
        T_GlobalMotionPath* gmp = nullptr;
        EXPECT_EQ(QuillaneCreateGmp(&gmp, frames, flags), QUILLANE_S_OK);
        if (gmp) paths_.push_back(gmp);
        return gmp;
    }

    T_GlobalMotionPath* NewPath(const std::vector<FrameStep>& steps, float frameRate = 30.0f) {
        T_GlobalMotionPath* gmp = NewPath(static_cast<int64_t>(steps.size()));
        if (gmp) FillPath(gmp, steps, frameRate);
        return gmp;
    }

    std::vector<T_GlobalMotionPath*> paths_;
};


// True when the first n records of two arrays are equal byte for byte.
inline bool SameRecords(const T_FrameMotion* a, const T_FrameMotion* b, int32_t n) {
    return std::memcmp(a, b, sizeof(T_FrameMotion) * static_cast<size_t>(n)) == 0;
}

// A settings record: every factor as given, translation and roll, analyser B.
inline T_SettingsB Settings(int32_t factor, int32_t borderParam = 1, int32_t viewScale = 0) {
    T_SettingsB s{};
    s.ViewScale = viewScale;
    s.CompKnd = QUILLANE_COMPKND_TRANSLATION_ROLL;
    s.ScanFlags = QUILLANE_SCANFLAG_PRESET;
    s.ScanAlgo = QUILLANE_SCANALGO_B;
    s.TransFac = factor;
    s.BorderParam = borderParam;
    s.ZoomFac = factor;
    s.ZRotationFac = factor;
    s.XRotationFac = factor;
    s.YRotationFac = factor;
    return s;
}

}  // namespace PathTesting
