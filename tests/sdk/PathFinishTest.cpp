/*
 * Tests how settings are applied to a motion path and how the path is then finished. The series
 * tests hand ApplySettings a replacement finishing step that records each settings record and
 * answers with a scripted zoom, so the order of attempts is checked without any smoothing. A
 * second group checks how settings and finishing info become a path configuration. The others run
 * the real finishing, on made-up motion or on rendered clips that are scanned frame by frame
 * first. Results are read from the path itself, mainly ZoomSummary[2], the zoom on which the
 * series decides.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PathTestSupport.h"
#include "kit/ShakyClip.h"
#include "runtime/DebugOutput.h"
#include "sdk/EnginePool.h"
#include "sdk/analysis/MotionAnalyser.h"
#include "sdk/path/PathFinish.h"
#include "sdk/path/PathSmoothing.h"
#include "QuillaneBitmap.h"

using namespace Orvane::Quillane;
using namespace PathTesting;

namespace {

// Compares the records byte by byte, so a difference in any field fails a test, even in one that
// no step is meant to touch.
bool SameSettings(const T_SettingsB& a, const T_SettingsB& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Leaves out fields such as ZoomFac and CompKnd: two records can print the same text here and
// still fail SameSettings.
std::string Describe(const T_SettingsB& s) {
    char text[200];
    std::snprintf(text, sizeof text, "{Dyn %X Trans %X ZRot %X View %X Border %d Scan %X ViewFlags %X}", s.DynScaleFac,
                  s.TransFac, s.ZRotationFac, s.ViewScale, s.BorderParam, s.ScanFlags, s.ViewFlags);
    return text;
}

// The five fields the adaptive series sets.
T_SettingsB WithStep(T_SettingsB s, int32_t dyn, int32_t trans, int32_t zrot, int32_t viewScale, int32_t border) {
    s.DynScaleFac = dyn;
    s.TransFac = trans;
    s.ZRotationFac = zrot;
    s.ViewScale = viewScale;
    s.BorderParam = border;
    return s;
}

constexpr int32_t kShutter = QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
constexpr int32_t kDynamic = QUILLANE_VIEWFLAG_DYNAMIC_CAMERA;

// The caller's settings of the series tests: adaptive, shutter compensation, dynamic camera.
T_SettingsB Caller(int32_t viewScale = 0x8000, int32_t transFac = 0x8000, bool shutter = true) {
    T_SettingsB s = Settings(0x6666, 1, viewScale);
    s.TransFac = transFac;
    s.ScanFlags = QUILLANE_SCANFLAG_PRESET | QUILLANE_SCANFLAG_ADAPTIVE | (shutter ? kShutter : 0);
    s.ViewFlags = kDynamic | QUILLANE_VIEWFLAG_FILL_BORDERS;
    s.DynScaleFac = 0x1234;
    return s;
}

// Clears both bits whatever the caller asked for: the first three steps are tried without shutter
// compensation and without the dynamic camera.
T_SettingsB Phase1(const T_SettingsB& S) {
    T_SettingsB s = S;
    s.ScanFlags &= ~kShutter;
    s.ViewFlags &= ~kDynamic;
    return s;
}

// Sets the dynamic camera bit even when the caller had it clear, while shutter compensation stays
// off until a step is accepted.
T_SettingsB Phase2(const T_SettingsB& S) {
    T_SettingsB s = S;
    s.ScanFlags &= ~kShutter;
    s.ViewFlags |= kDynamic;
    return s;
}

// The factors are fixed point with 0x10000 as 1.0. Over the eight steps the translation factor
// goes from 1.0 down to 0.24 (0x3D71) and the dynamic zoom factor from 0 up to 0.85 (0xD998), so
// later steps correct less and need less zoom.
T_SettingsB Step1(const T_SettingsB& S) { return WithStep(Phase1(S), 0, 0x10000, 0xFAE1, 0, 1); }
T_SettingsB Step2(const T_SettingsB& S) { return WithStep(Phase1(S), 0x6666, 0xFAE1, 0xF333, 0, 1); }
T_SettingsB Step3(const T_SettingsB& S) { return WithStep(Phase1(S), 0x7FFF, 0xB333, 0xD99A, 0x999A, 6); }
// From here on the steps use Phase2, and the view scale shrinks from 0.4 (0x6666) to 0.12 (0x1EB8)
// in step 8. Border mode 6 was already set by step 3.
T_SettingsB Step4(const T_SettingsB& S) { return WithStep(Phase2(S), 0x9999, 0x6666, 0x8000, 0x6666, 6); }
T_SettingsB Step5(const T_SettingsB& S) { return WithStep(Phase2(S), 0xBFFF, 0x4CCD, 0x8000, 0x4CCD, 6); }
T_SettingsB Step6(const T_SettingsB& S) { return WithStep(Phase2(S), 0xBFFF, 0x4000, 0x599A, 0x3852, 6); }
T_SettingsB Step7(const T_SettingsB& S) { return WithStep(Phase2(S), 0xCCCC, 0x4000, 0x599A, 0x2E14, 6); }
T_SettingsB Step8(const T_SettingsB& S) { return WithStep(Phase2(S), 0xD998, 0x3D71, 0x599A, 0x1EB8, 6); }

// Phase 1's accepted step, applied once more: view scale 1, border mode 6, the caller's
// shutter bit back.
T_SettingsB Accept1(const T_SettingsB& step, const T_SettingsB& S) {
    // The dynamic camera bit stays clear, so a caller who asked for it gets a phase 1 result
    // without it.
    T_SettingsB s = step;
    s.ViewScale = 0x10000;
    s.BorderParam = 6;
    s.ScanFlags |= S.ScanFlags & kShutter;
    return s;
}

// The delivered form of a phase 2 step: view scale and border mode stay as the step set them. If
// the caller has no shutter bit the result equals the step, and the series then needs no second
// finishing.
T_SettingsB WithShutterOf(T_SettingsB s, const T_SettingsB& S) {
    s.ScanFlags |= S.ScanFlags & kShutter;
    return s;
}

class PathFinishTest : public PathTest {
protected:
    // Runs the settings application with a finishing that records each settings record and
    // leaves the next scripted mean zoom.
    HRESULT RunSeries(int32_t flags, const T_SettingsB& S, const std::vector<float>& zooms,
                      std::vector<T_SettingsB>* applied, T_SettingsB* out, int32_t failAt = -1) {
        // Four frames are enough, because the replacement finishing reads no motion and writes
        // nothing but ZoomSummary[2].
        T_GlobalMotionPath* gmp = NewPath(4);
        size_t call = 0;
        const FinishStep fake = [&](T_GlobalMotionPath* path, const T_FinishPathInf& info, const T_SettingsB& s) {
            EXPECT_EQ(info.Version, 4);
            EXPECT_EQ(info.Reserved, -1);
            EXPECT_EQ(info.FinishFlags, flags);
            EXPECT_EQ(info.TransFac, 0);
            // Recorded before the failure check, so the failing call is in the list too: failAt 2
            // leaves three records.
            applied->push_back(s);
            // The default of -1 matches no call, so the finishing then succeeds throughout.
            if (static_cast<int32_t>(call) == failAt) return QUILLANE_E_OUTOFMEMORY;
            // Once the script runs out the zoom is 99, far over every limit. Cases whose script is
            // one short of their applied list show that the last finishing is kept whatever its
            // zoom.
            path->ZoomSummary[2] = call < zooms.size() ? zooms[call] : 99.0f;
            ++call;
            return QUILLANE_S_OK;
        };
        return ApplySettings(gmp, flags, S, out, fake);
    }
};

// The limits are inclusive. Step 1 passes at 1.12 and fails at 1.13; step 6 passes at 1.14, and
// step 7 fails when its delivered form needs 1.15. Step 8 is taken even at a zoom of 9.
TEST_F(PathFinishTest, AdaptiveSeriesTriesTheGentlerSettingsInOrder) {
    const T_SettingsB S = Caller();
    const T_SettingsB noShutter = Caller(0x8000, 0x8000, false);
    const T_SettingsB narrowView = Caller(0x6000);       // skips step 5
    const T_SettingsB smallView = Caller(0x4000);        // no steps after 4
    // A translation factor of 0x6000 (0.375) also ends the series after step 4. As with smallView,
    // the caller's own record is then applied unchanged, with its shutter and dynamic camera bits.
    const T_SettingsB gentleTrans = Caller(0x8000, 0x6000);
    // The zooms: one per finishing, the delivered form of an accepted step included.
    const struct {
        const char* name;
        T_SettingsB caller;
        // zooms[k] answers the finishing with applied[k]. In "step 1 delivered too wide", 1.1
        // accepts step 1, its delivered form then measures 1.15, over 1.12, so step 2 follows with
        // 1.0 and is delivered at 1.05.
        std::vector<float> zooms;
        std::vector<T_SettingsB> applied;  // the last is written out
    } cases[] = {
        {"step 1", S, {1.12f, 1.12f}, {Step1(S), Accept1(Step1(S), S)}},
        {"step 2", S, {1.13f, 1.0f, 1.0f}, {Step1(S), Step2(S), Accept1(Step2(S), S)}},
        {"step 3", S, {2.0f, 1.5f, 1.1f, 1.1f}, {Step1(S), Step2(S), Step3(S), Accept1(Step3(S), S)}},
        {"step 4", S, {2, 2, 2, 1.12f, 1.12f}, {Step1(S), Step2(S), Step3(S), Step4(S), WithShutterOf(Step4(S), S)}},
        {"step 4 without shutter", noShutter, {2, 2, 2, 1.0f},
         {Step1(noShutter), Step2(noShutter), Step3(noShutter), Step4(noShutter)}},
        {"step 5", S, {2, 2, 2, 1.13f, 1.12f, 1.12f},
         {Step1(S), Step2(S), Step3(S), Step4(S), Step5(S), WithShutterOf(Step5(S), S)}},
        {"step 6 at 1.14", narrowView, {2, 2, 2, 1.5f, 1.14f, 1.14f},
         {Step1(narrowView), Step2(narrowView), Step3(narrowView), Step4(narrowView), Step6(narrowView),
          WithShutterOf(Step6(narrowView), narrowView)}},
        // An accepted step whose delivered form (full view scale, the caller's shutter
        // compensation) needs more zoom than the limit gives way to the next step.
        {"step 1 delivered too wide", S, {1.1f, 1.15f, 1.0f, 1.05f},
         {Step1(S), Accept1(Step1(S), S), Step2(S), Accept1(Step2(S), S)}},
        {"phase 1 delivered too wide", S, {1.1f, 1.13f, 1.1f, 1.13f, 1.1f, 1.13f, 1.1f, 1.1f},
         {Step1(S), Accept1(Step1(S), S), Step2(S), Accept1(Step2(S), S), Step3(S), Accept1(Step3(S), S), Step4(S),
          WithShutterOf(Step4(S), S)}},
        {"step 4 delivered too wide", S, {2, 2, 2, 1.1f, 1.3f, 1.12f, 1.1f},
         {Step1(S), Step2(S), Step3(S), Step4(S), WithShutterOf(Step4(S), S), Step5(S), WithShutterOf(Step5(S), S)}},
        {"step 7 delivered too wide", S, {2, 2, 2, 2, 2, 2, 1.14f, 1.15f, 9},
         {Step1(S), Step2(S), Step3(S), Step4(S), Step5(S), Step6(S), Step7(S), WithShutterOf(Step7(S), S), Step8(S),
          WithShutterOf(Step8(S), S)}},
        {"step 8 always", S, {2, 2, 2, 2, 2, 2, 2, 9},
         {Step1(S), Step2(S), Step3(S), Step4(S), Step5(S), Step6(S), Step7(S), Step8(S), WithShutterOf(Step8(S), S)}},
        {"small view scale falls back", smallView, {2, 2, 2, 2},
         {Step1(smallView), Step2(smallView), Step3(smallView), Step4(smallView), smallView}},
        {"gentle translation falls back", gentleTrans, {2, 2, 2, 2},
         {Step1(gentleTrans), Step2(gentleTrans), Step3(gentleTrans), Step4(gentleTrans), gentleTrans}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T_SettingsB> applied;
        T_SettingsB out{};
        ASSERT_EQ(RunSeries(FinishFlag_Adaptive, c.caller, c.zooms, &applied, &out), 0);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same k.
        // It also catches a finishing too many or too few.
        ASSERT_EQ(applied.size(), c.applied.size());
        for (size_t k = 0; k < applied.size(); ++k) {
            EXPECT_TRUE(SameSettings(applied[k], c.applied[k]))
                << k << ": " << Describe(applied[k]) << " expected " << Describe(c.applied[k]);
        }
        EXPECT_TRUE(SameSettings(out, c.applied.back())) << Describe(out);
    }
}

// Outside the adaptive series, border modes 2 and 6 get one more finishing with two-thirds of the
// factors when the first needs a zoom of 1.9 or more. Mode 6 reduces the view scale as well, mode
// 2 keeps it.
TEST_F(PathFinishTest, PlainModeRetriesZoomBorderModesWithTwoThirds) {
    T_SettingsB six = Settings(0x8000, 6, 0x9000);
    // An odd value that shows the order of the arithmetic: 2 * 28673 / 3 gives 19115, while
    // dividing first would give 19114.
    six.ZRotationFac = 0x7001;
    T_SettingsB sixRetried = six;
    sixRetried.TransFac = 2 * 0x8000 / 3;
    sixRetried.ZRotationFac = 2 * 0x7001 / 3;
    sixRetried.ViewScale = 2 * 0x9000 / 3;
    T_SettingsB two = six;
    two.BorderParam = 2;
    T_SettingsB twoRetried = sixRetried;
    twoRetried.BorderParam = 2;
    twoRetried.ViewScale = 0x9000;
    T_SettingsB three = six;
    three.BorderParam = 3;
    T_SettingsB adaptiveFlagOnly = six;  // the settings do not allow the series
    // Together with the record above it shows that the series needs both switches, the finishing
    // flag and the bit in ScanFlags. With one of them missing, the caller's record is applied as
    // it is.
    T_SettingsB adaptiveSettings = six;
    adaptiveSettings.ScanFlags |= QUILLANE_SCANFLAG_ADAPTIVE;

    const struct {
        const char* name;
        int32_t flags;
        T_SettingsB caller;
        float zoom;
        std::vector<T_SettingsB> applied;
    } cases[] = {
        {"border 6 at 1.9", 0, six, 1.9f, {six, sixRetried}},
        {"border 6 below 1.9", 0, six, 1.89f, {six}},
        {"border 2 keeps the view scale", 0, two, 3.0f, {two, twoRetried}},
        {"border 3 never retries", 0, three, 1000.0f, {three}},
        {"adaptive flag without the settings' consent", 0x10, adaptiveFlagOnly, 1.0f, {adaptiveFlagOnly}},
        {"settings' consent without the flag", 0x4, adaptiveSettings, 1.0f, {adaptiveSettings}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T_SettingsB> applied;
        T_SettingsB out{};
        // The same zoom answers both finishings, so at 1.9 the retry is still too wide. It is kept
        // all the same: a third finishing would lengthen the applied list.
        ASSERT_EQ(RunSeries(c.flags, c.caller, {c.zoom, c.zoom}, &applied, &out), 0);
        ASSERT_EQ(applied.size(), c.applied.size());
        for (size_t k = 0; k < applied.size(); ++k) EXPECT_TRUE(SameSettings(applied[k], c.applied[k])) << k;
        EXPECT_TRUE(SameSettings(out, c.applied.back())) << Describe(out);
    }
}

TEST_F(PathFinishTest, FailingFinishingEndsTheSeriesAndWritesNothing) {
    // The scripted zooms of 2 reject every step, so these indexes hit steps 1, 3 and 5, that is,
    // the very first finishing and one in each phase.
    for (const int32_t failAt : {0, 2, 4}) {
        std::vector<T_SettingsB> applied;
        T_SettingsB out{};
        // A marker value: it must survive the call, because the output record is written only when
        // the series succeeds.
        out.TransFac = 77;
        EXPECT_EQ(RunSeries(0x10, Caller(), {2, 2, 2, 2, 2, 2}, &applied, &out, failAt), QUILLANE_E_OUTOFMEMORY);
        EXPECT_EQ(applied.size(), static_cast<size_t>(failAt + 1));
        EXPECT_EQ(out.TransFac, 77);
    }
}

TEST_F(PathFinishTest, FrameRateRule) {
    const struct {
        float rate;
        uint32_t flags;
        // The expected factor is sqrt(rate / 30) * 0.65. At 120 frames per second that is 2 * 0.65
        // = 1.3. With the fields flag the rate counts double, so 25 becomes 50. A rate of 20000
        // gets the factor of 30 but is stored unchanged.
        float g;
        float storedRate;
    } cases[] = {
        {30.0f, 0, 0.65f, 30.0f},
        {0.0f, 0, 0.65f, 25.0f},  // below 1: the rule of 30, stored as 25
        {20000.0f, 0, 0.65f, 20000.0f},
        {25.0f, QUILLANE_GMP_FIELDS, std::sqrt(50.0f / 30.0f) * 0.65f, 25.0f},
        {60.0f, 0, std::sqrt(2.0f) * 0.65f, 60.0f},
        {120.0f, 0, 1.3f, 120.0f},
    };
    for (const auto& c : cases) {
        T_GlobalMotionPath* gmp = NewPath(8, c.flags);
        FillPath(gmp, std::vector<FrameStep>(8), c.rate);
        gmp->Media.Flags = static_cast<int32_t>(c.flags);
        MPathConf conf{};
        const T_SettingsB s = Settings(0x8000);
        // The info carries only zero factors here. The configuration still gets the 0.5 of the
        // settings, which shows that settings take precedence over the info when both are given.
        ASSERT_TRUE(MakeFinishPathConf(gmp, {4, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &s, &conf));
        EXPECT_FLOAT_EQ(FrameRateFactor(c.rate, c.flags != 0), c.g) << c.rate;
        EXPECT_FLOAT_EQ(conf.TransFactor, std::min(0.5f * c.g, 1.0f)) << c.rate;
        EXPECT_FLOAT_EQ(conf.ZRotationFactor, conf.TransFactor);
        EXPECT_FLOAT_EQ(conf.ZoomFactor, conf.TransFactor);
        EXPECT_FLOAT_EQ(conf.XRotationFactor, conf.TransFactor);
        EXPECT_FLOAT_EQ(conf.YRotationFactor, conf.TransFactor);
        EXPECT_FLOAT_EQ(conf.FrameRate, c.storedRate) << c.rate;
    }
}

TEST_F(PathFinishTest, FactorConversion) {
    const float g = 0.65f;
    const struct {
        // Scaling by g stops just below 1.0, which makes a jump between neighbouring inputs:
        // 0xFFBF stays at 0.999, while 0xFFBE becomes 0.999 * 0.65, about 0.649. Inputs above 1.0
        // give 1, and negative ones give 0.
        int32_t fixed;
        float factor;
    } cases[] = {
        {0x10000, 1.0f},                          // 1.0 without the rule
        {0xFFBF, 65471.0f / 65536.0f},            // 0.99901: not scaled
        {0xFFBE, 65470.0f / 65536.0f * g},        // 0.99899: scaled
        {0x8000, 0.325f},
        {0, 0.0f},
        {0x30000, 1.0f},                          // clamped
        {-0x8000, 0.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(PathFactor(c.fixed, g), c.factor) << std::hex << c.fixed;

    // Preset 45 at 30 frames per second: a translation factor of 0.325, a kernel of 91 frames
    // on each side.
    T_SettingsB preset{};
    ASSERT_TRUE(QuillaneApplyProfile(45, &preset));
    // The expected factor and kernel below follow from this value (0.5 * 0.65 = 0.325), so the
    // test stops here if the preset holds another one.
    ASSERT_EQ(preset.TransFac, 0x8000);
    T_GlobalMotionPath* gmp = NewPath(std::vector<FrameStep>(8));
    MPathConf conf{};
    ASSERT_TRUE(MakeFinishPathConf(gmp, {4, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &preset, &conf));
    EXPECT_FLOAT_EQ(conf.TransFactor, 0.325f);
    EXPECT_EQ(SmoothKernelHalfWidth(conf.TransFactor), 91);
    // The dynamic zoom factor is converted without the rule.
    EXPECT_FLOAT_EQ(conf.DynScaleFactor, 0xCCCC / 65536.0f);
}

TEST_F(PathFinishTest, SettingsSwitchesReachThePathConfiguration) {
    T_GlobalMotionPath* gmp = NewPath(std::vector<FrameStep>(8));
    T_SettingsB s = Settings(0x8000, 6, 0x4000);
    s.CompKnd = QUILLANE_COMPKND_TRANSLATION_ROLL_ZOOM;
    s.ViewFlags = kDynamic | QUILLANE_VIEWFLAG_X_ROTATION;
    s.ScanFlags |= kShutter;
    // Twice the full factor, to show that the dynamic zoom factor is limited to 1.
    s.DynScaleFac = 0x20000;
    MPathConf conf{};
    ASSERT_TRUE(MakeFinishPathConf(gmp, {4, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &s, &conf));
    EXPECT_EQ(conf.DynamicCamera, 1);
    EXPECT_EQ(conf.XRotationCompensation, 1);
    // Only the X rotation bit is set above, so this checks that the two rotation switches are read
    // separately.
    EXPECT_EQ(conf.YRotationCompensation, 0);
    EXPECT_EQ(conf.ShutterCompensation, 1);
    EXPECT_EQ(conf.Comp.Roll, 1);
    EXPECT_EQ(conf.Comp.Zoom, 1);
    EXPECT_FLOAT_EQ(conf.BorderViewScale, 0.25f);
    EXPECT_FLOAT_EQ(conf.DynScaleFactor, 1.0f);

    // Without border mode 6 the view scale comes from the finishing info (0 from the export);
    // an unsupported compensation kind warns and corrects translation only.
    s.BorderParam = 2;
    s.CompKnd = 7;
    std::string warning;
    {
        const TessaryTesting::DiagnosticLevelScope level(0x10 | 0x40);
        StartCapture();
        // The call still succeeds: an unsupported kind is not an error. The 0x8000 in the info is
        // the view scale, expected as 0.5 below, while the 0x4000 in the settings is now ignored.
        EXPECT_TRUE(MakeFinishPathConf(gmp, {4, -1, 0, 0, 0, 0, 0, 0, 0, 0x8000, 0}, &s, &conf));
        warning = StopCapture();
    }
    EXPECT_NE(warning.find("Unsupported T_SettingsB::CompKnd combination"), std::string::npos) << warning;
    EXPECT_FLOAT_EQ(conf.BorderViewScale, 0.5f);
    // conf still holds the 1 from the first call, so a 0 shows that the second call wrote the
    // field.
    EXPECT_EQ(conf.Comp.Roll, 0);
    EXPECT_EQ(conf.Comp.Zoom, 0);

    // Without settings the info's own factors count.
    ASSERT_TRUE(MakeFinishPathConf(gmp, {4, -1, 0x10000, 0, 0x8000, 0, 0, 0, 1, 0, 0}, nullptr, &conf));
    EXPECT_FLOAT_EQ(conf.TransFactor, 1.0f);
    EXPECT_FLOAT_EQ(conf.ZoomFactor, 0.325f);
    EXPECT_EQ(conf.DynamicCamera, 1);
}

TEST_F(PathFinishTest, UnsupportedInfoVersionLeavesThePath) {
    T_GlobalMotionPath* gmp = NewPath(PanWithJitter(30, 1.0f, 0.0f, nullptr));
    const T_FinishPathInf info{3, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string err;
    {
        const TessaryTesting::DiagnosticLevelScope level(0x40);
        StartCapture();
        EXPECT_EQ(FinishPathB0(gmp, &info, nullptr), QUILLANE_E_INVALIDARG);
        err = StopCapture();
    }
    EXPECT_NE(err.find("Unsupported T_FinishPathInf Version"), std::string::npos) << err;
    // A zero frame count and a zero zoom show that the version is checked before any smoothing, so
    // the same path can be finished normally afterwards.
    EXPECT_EQ(gmp->SmoothedFrameCount, 0);
    EXPECT_EQ(gmp->ZoomSummary[2], 0.0f);

    // A null info is version 4 with every factor 0.
    EXPECT_EQ(FinishPathB0(gmp, nullptr, nullptr), 0);
    EXPECT_EQ(gmp->SmoothedFrameCount, 30);
    EXPECT_EQ(GetGmpConfRecords(gmp)->Path.TransFactor, 0.0f);
}

TEST_F(PathFinishTest, ExportRefusesNullPointersSilently) {
    T_GlobalMotionPath* gmp = NewPath(4);
    const T_SettingsB s = Settings(0x8000);
    StartCapture();
    // The error comes from the missing path, and in the next call from the missing settings. The
    // null output record is allowed: other calls here pass one and succeed.
    EXPECT_EQ(QuillaneGmpApplySettings(nullptr, 0, &s, nullptr), QUILLANE_E_POINTER);
    EXPECT_EQ(QuillaneGmpApplySettings(gmp, 0, nullptr, nullptr), QUILLANE_E_POINTER);
    EXPECT_EQ(StopCapture(), "");
}

TEST_F(PathFinishTest, MildClipIsAcceptedAtTheFirstAdaptiveStep) {
    T_GlobalMotionPath* gmp = NewPath(PanWithJitter(120, 0.0f, 0.0f, [](int32_t i) { return Jitter(i, 0.5f); }));
    T_SettingsB S{};
    ASSERT_TRUE(QuillaneApplyProfile(45, &S));
    S.ScanFlags |= QUILLANE_SCANFLAG_ADAPTIVE;
    T_SettingsB out{};
    ASSERT_EQ(QuillaneGmpApplySettings(gmp, 0x10, &S, &out), QUILLANE_S_OK);
    // The values up to BorderParam are those of step 1 in its delivered form: view scale 1.0 and
    // border mode 6 in place of the step's own 0 and 1.
    EXPECT_EQ(out.TransFac, 0x10000);
    EXPECT_EQ(out.ZRotationFac, 0xFAE1);
    EXPECT_EQ(out.DynScaleFac, 0);
    EXPECT_EQ(out.ViewScale, 0x10000);
    EXPECT_EQ(out.BorderParam, 6);
    EXPECT_EQ(out.ViewFlags, S.ViewFlags & ~kDynamic);
    // Equal to the caller's flags as a whole, so the shutter bit cleared during the trial is back.
    EXPECT_EQ(out.ScanFlags, S.ScanFlags);
    EXPECT_EQ(out.CompKnd, S.CompKnd);
    EXPECT_EQ(out.ZoomFac, S.ZoomFac);
    EXPECT_LE(gmp->ZoomSummary[2], 1.12f);
    EXPECT_EQ(gmp->SmoothedFrameCount, 120);
    // The path's extent covers the camera path's border offsets.
    EXPECT_LE(gmp->PathExtent[0], 0.0f);
    EXPECT_GE(gmp->PathExtent[2], 0.0f);
}

// A pan whose third adaptive step just meets the zoom limit without the shutter
// compensation, while its delivered form (full view scale, shutter compensation on) needs more:
// the delivered path must meet the limit, so the series goes on to the fourth step. The
// compensation shears each frame at most by the camera's motion around it, which on this pan
// needs next to no border: the finishing step adds the border of a steeper shear to every path
// finished with the compensation.
TEST_F(PathFinishTest, DeliveredZoomMeetsTheAcceptedLimit) {
    T_GlobalMotionPath* gmp = NewPath(PanWithJitter(
        150, 3.0f, 0.54f, [](int32_t i) { return Jitter(i, 3.0f); }, [](int32_t i) { return Jitter(i, 3.0f, 5); }));
    // The fits show the shear of rows read one after the other.
    T_FrameMotion* A = gmp->AnalysedMotion->Records;
    // X and Y hold a frame's step from the one before, not its position. The shear is thus 0.4 of
    // the change between two steps: steps of 3 and 5 pixels give 0.8, and an even pan gives none.
    // Starting at 2 leaves out frame 0, which has no step.
    for (int32_t i = 2; i < 150; ++i) {
        A[i].ShutterX = 0.4f * (A[i].X - A[i - 1].X);
        A[i].ShutterY = 0.4f * (A[i].Y - A[i - 1].Y);
    }
    T_SettingsB S{};
    ASSERT_TRUE(QuillaneApplyProfile(42, &S));
    ASSERT_NE(S.ScanFlags & QUILLANE_SCANFLAG_ADAPTIVE, 0);
    S.ScanFlags |= kShutter;
    std::vector<float> zooms;
    // Runs the real finishing and notes the zoom that ApplySettings will see. The addition has to
    // come before the zoom is stored, or the list would differ from what the series decided on.
    const FinishStep recorded = [&](T_GlobalMotionPath* path, const T_FinishPathInf& info, const T_SettingsB& s) {
        const HRESULT hr = FinishPathB0(path, &info, &s);
        if (s.ScanFlags & kShutter) path->ZoomSummary[2] += 0.005f;
        zooms.push_back(path->ZoomSummary[2]);
        return hr;
    };
    T_SettingsB out{};
    ASSERT_EQ(ApplySettings(gmp, FinishFlag_Adaptive, S, &out, recorded), QUILLANE_S_OK);
    // Step 3 alone is accepted; delivered, it is not.
    ASSERT_GE(zooms.size(), 4u);
    EXPECT_GT(zooms[1], 1.12f);
    EXPECT_LE(zooms[2], 1.12f);
    EXPECT_GT(zooms[3], 1.12f);
    // What reaches the stream is step 4, delivered within the limit.
    EXPECT_TRUE(SameSettings(out, WithShutterOf(Step4(S), S))) << Describe(out);
    EXPECT_LE(gmp->ZoomSummary[2], 1.12f);
    // The last finishing is the one that stays in the path; no further attempt runs after the
    // accepted one.
    EXPECT_EQ(zooms.back(), gmp->ZoomSummary[2]);
}

TEST_F(PathFinishTest, AllocationFailureAnswersOutOfMemory) {
    const auto steps = PanWithJitter(80, 1.0f, 0.0f, [](int32_t i) { return Jitter(i, 2.0f); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    T_SettingsB S{};
    ASSERT_TRUE(QuillaneApplyProfile(45, &S));
    S.ScanFlags |= QUILLANE_SCANFLAG_ADAPTIVE;
    // Makes a different work allocation fail each time, on the same path, so every round also
    // starts from what the failed one left behind.
    for (const int32_t nth : {1, 2, 3}) {
        T_SettingsB out{};
        out.TransFac = 77;
        SetPathWorkAllocFault(nth);
        EXPECT_EQ(QuillaneGmpApplySettings(gmp, 0x10, &S, &out), QUILLANE_E_OUTOFMEMORY) << nth;
        // Switched off before the next round and before the final call, which has to get its
        // memory.
        SetPathWorkAllocFault(0);
        EXPECT_EQ(out.TransFac, 77) << nth;
    }
    // Memory back: the same call succeeds.
    T_SettingsB out{};
    EXPECT_EQ(QuillaneGmpApplySettings(gmp, 0x10, &S, &out), QUILLANE_S_OK);
}

TEST_F(PathFinishTest, FinishingWithoutAPoolGivesThePooledResult) {
    const auto steps = PanWithJitter(300, 0.7f, 0.2f, [](int32_t i) { return Jitter(i, 5.0f, 17); });
    T_SettingsB S{};
    ASSERT_TRUE(QuillaneApplyProfile(45, &S));
    S.ScanFlags |= QUILLANE_SCANFLAG_ADAPTIVE;
    // Sets the processor count that the engine works with, so the pooled run does not depend on
    // the machine running the test.
    SetProcessorCountOverride(8);
    T_GlobalMotionPath* pooled = NewPath(steps);
    T_SettingsB pooledOut{};
    ASSERT_EQ(QuillaneGmpApplySettings(pooled, 0x10, &S, &pooledOut), QUILLANE_S_OK);

    // Copies the current table and replaces one entry, so that everything except getting a pool
    // works as before.
    ParallelOps noPool = *GetParallelOps();
    noPool.AcquirePool = [] { return static_cast<EnginePool*>(nullptr); };
    SetParallelOps(&noPool);
    T_GlobalMotionPath* inlined = NewPath(steps);
    T_SettingsB inlinedOut{};
    const int32_t hr = QuillaneGmpApplySettings(inlined, 0x10, &S, &inlinedOut);
    // Restored before the result is checked: a failing ASSERT leaves the function at once, and the
    // local table would stay installed for the tests that follow.
    SetParallelOps(nullptr);
    ASSERT_EQ(hr, QUILLANE_S_OK);
    EXPECT_TRUE(SameSettings(pooledOut, inlinedOut));
    // An exact comparison, not a tolerance: splitting the work among threads must not change a
    // single record.
    EXPECT_TRUE(SameRecords(pooled->CameraPath->Records, inlined->CameraPath->Records, 300));
    EXPECT_EQ(std::memcmp(pooled->PathExtent, inlined->PathExtent, sizeof pooled->PathExtent), 0);
}

// ---- On analysed synthetic clips ----------------------------------------------------------------

using QuillaneKit::CameraStep;
using QuillaneKit::ShakyClip;

// The parameter points at the image's own pixels and copies none, so the image has to outlive
// every use of the result. The pitch is the row step in bytes, which may be larger than the width.
T_ScanImageParam GreyParam(const cv::Mat& image, const T_SettingsB& settings) {
    T_ScanImageParam p{};
    p.Image.Width = image.cols;
    p.Image.Height = image.rows;
    p.Image.PixelAspect = 1.0f;
    p.Image.Format = QuillaneFormat_Gray_8;
    p.Image.Plane[0].Pitch = static_cast<int32_t>(image.step[0]);
    p.Image.Plane[0].Data = image.data;
    p.FrameRate = 30.0f;
    p.Settings = settings;
    return p;
}

// The camera position along x: a slow pan with shake of periods 6.3 and 9.7 frames.
double PanPosition(int32_t j) {
    // At frame 0 this is 1.5 * sin(1), about 1.26, not 0. Positions relative to frame 0 therefore
    // need PanPosition(0) subtracted.
    return 0.6 * j + 2.0 * std::sin(6.2831853 * j / 6.3) + 1.5 * std::sin(6.2831853 * j / 9.7 + 1.0);
}
// There is no pan in this direction. At frame 0 the value is about 0.72, which also has to be
// subtracted.
double ShakeY(int32_t j) { return 1.5 * std::sin(6.2831853 * j / 7.1 + 0.5); }

class AnalysedClipTest : public PathTest {
protected:
    // Scans the frames in order into a new path. A failing ASSERT ends only this helper, and the
    // calling test goes on.
    void Analyse(const ShakyClip& clip, const T_SettingsB& settings) {
        gmp_ = NewPath(clip.Times());
        for (int32_t j = 0; j < clip.Times(); ++j) {
            // Has to be a named variable: the scan parameter refers to its pixels until
            // QuillaneGmpScanImage returns.
            const cv::Mat frame = clip.Frame(j);
            const T_ScanImageParam p = GreyParam(frame, settings);
            ASSERT_EQ(QuillaneGmpScanImage(gmp_, j, &p), QUILLANE_S_OK) << j;
        }
    }
    T_GlobalMotionPath* gmp_ = nullptr;
};

TEST_F(AnalysedClipTest, SmoothedPathRemovesTheShakeAndFollowsThePan) {
    const int32_t n = 150;
    const ShakyClip clip(cv::Size(640, 360), n, [](int32_t j) {
        CameraStep s;
        // The clip takes steps, so each is the difference of two positions; summed up to frame j
        // they give the position relative to frame 0.
        s.Dx = PanPosition(j) - PanPosition(j - 1);
        s.Dy = ShakeY(j) - ShakeY(j - 1);
        return s;
    });
    T_SettingsB settings = Settings(0x4000);
    Analyse(clip, settings);
    ASSERT_EQ(gmp_->MapWidth, 640);
    ASSERT_NE(gmp_->Analyser, nullptr);
    T_SettingsB out{};
    ASSERT_EQ(QuillaneGmpApplySettings(gmp_, 0, &settings, &out), QUILLANE_S_OK);
    EXPECT_TRUE(SameSettings(out, settings));
    // The finishing ended the analysis.
    EXPECT_EQ(gmp_->Analyser, nullptr);
    EXPECT_EQ(gmp_->AttachmentList, nullptr);
    EXPECT_EQ(gmp_->CurrentAttachment, nullptr);

    // The smooth camera is the real camera (relative to frame 0) plus the correction. The
    // low-frequency motion is the pan, offset by frame 0's shake (the path's reference). The
    // residual of the smooth camera against it stays below 10 % of the shake, away from the
    // clip's ends (one kernel half-width; the last record is the analyser's padding).
    const int32_t h = SmoothKernelHalfWidth(0.25f * 0.65f);
    ASSERT_EQ(h, 27);
    const T_FrameMotion* C = gmp_->CameraPath->Records;
    double shake2[2] = {0.0, 0.0}, residual2[2] = {0.0, 0.0};
    int32_t count = 0;
    // Runs from 27 to 121, so the smoothing window of 27 frames on each side stays within records
    // 0 to 148 and does not touch the last one, 149.
    for (int32_t i = h; i < n - 1 - h; ++i) {
        const double camera[2] = {PanPosition(i) - PanPosition(0), ShakeY(i) - ShakeY(0)};
        const double low[2] = {0.6 * i - PanPosition(0), -ShakeY(0)};
        for (int axis = 0; axis < 2; ++axis) {
            // Elements 12 and 13 of the matrix are the x and y translation of the correction.
            const double smooth = camera[axis] + C[i].Matrix[12 + axis];
            shake2[axis] += (camera[axis] - low[axis]) * (camera[axis] - low[axis]);
            residual2[axis] += (smooth - low[axis]) * (smooth - low[axis]);
        }
        ++count;
    }
    for (int axis = 0; axis < 2; ++axis) {
        const double shake = std::sqrt(shake2[axis] / count), residual = std::sqrt(residual2[axis] / count);
        // Makes sure there is shake to remove. The vertical amplitude of 1.5 gives about 1.06 as a
        // root mean square, so a slightly smaller one in ShakeY would fail here.
        EXPECT_GT(shake, 1.0) << axis;
        EXPECT_LT(residual, 0.1 * shake) << "axis " << axis << " shake " << shake << " residual " << residual;
    }
}

TEST_F(AnalysedClipTest, KeepFlagsKeepTheAnalyserForMoreFrames) {
    const ShakyClip clip(cv::Size(320, 240), 12, [](int32_t j) {
        CameraStep s;
        s.Dx = (j % 2) ? 1.5 : -1.0;
        return s;
    });
    const T_SettingsB settings = Settings(0x8000);
    gmp_ = NewPath(12);
    for (int32_t j = 0; j < 8; ++j) {
        const cv::Mat frame = clip.Frame(j);
        const T_ScanImageParam p = GreyParam(frame, settings);
        ASSERT_EQ(QuillaneGmpScanImage(gmp_, j, &p), QUILLANE_S_OK);
    }
    // Either flag alone keeps the analyser. The path is finished twice in the middle of the scan,
    // and frames 8 to 11 must still be accepted afterwards.
    for (const int32_t keep : {0x4, 0x8}) {
        ASSERT_EQ(QuillaneGmpApplySettings(gmp_, keep, &settings, nullptr), QUILLANE_S_OK);
        EXPECT_NE(gmp_->Analyser, nullptr) << keep;
    }
    for (int32_t j = 8; j < 12; ++j) {
        const cv::Mat frame = clip.Frame(j);
        const T_ScanImageParam p = GreyParam(frame, settings);
        ASSERT_EQ(QuillaneGmpScanImage(gmp_, j, &p), QUILLANE_S_OK);
    }
    // Without a keep flag the finishing ends the analysis, and it covers all 12 frames, not just
    // the 8 of the earlier calls.
    ASSERT_EQ(QuillaneGmpApplySettings(gmp_, 0, &settings, nullptr), QUILLANE_S_OK);
    EXPECT_EQ(gmp_->Analyser, nullptr);
    EXPECT_EQ(gmp_->SmoothedFrameCount, 12);
    // Frames 1..10 carry the measured steps.
    for (int32_t j = 1; j <= 10; ++j) EXPECT_NEAR(gmp_->AnalysedMotion->Records[j].X, clip.Step(j).Dx, 0.15) << j;
}

}  // namespace
