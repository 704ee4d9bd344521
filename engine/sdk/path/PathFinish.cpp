/*
 * Converts 16.16 settings into smoothing factors, runs the smoothing and, on request, searches for
 * settings whose correction needs little zoom. A finishing goes from the configuration through the
 * settling of the analyser to SmoothCameraPath and the corner extents. ApplySettings repeats it on
 * the same path object and judges a trial by ZoomSummary[2], the mean frame zoom which the
 * smoothing leaves there. The smoothing starts again from the real path, so trials replace one
 * another instead of adding up. The path therefore holds the result of the last finishing, and the
 * settings handed back must be the ones used for it.
 */
#include "sdk/path/PathFinish.h"

#include <algorithm>
#include <cmath>

#include "runtime/DebugOutput.h"
#include "sdk/EngineBase.h"
#include "sdk/analysis/MotionAnalyser.h"
#include "sdk/path/PathSmoothing.h"
#include "sdk/SettingsB.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr int32_t kViewFlagDynamicCamera = QUILLANE_VIEWFLAG_DYNAMIC_CAMERA;
constexpr int32_t kScanFlagShutter = QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;

// Ends or keeps the analysis as the finishing flags say.
void SettleAnalyser(T_GlobalMotionPath* gmp, int32_t finishFlags) {
    // With both flags set, the as-is flag decides the kind of synchronisation.
    if (finishFlags & (FinishFlag_KeepAnalyser | FinishFlag_KeepAnalyserAsIs)) {
        // Keeping the analyser without waiting still stops its workers: they hold engine
        // pool 0, which the pooled finishing steps on this thread need.
        SyncGmpAnalyser(gmp, (finishFlags & FinishFlag_KeepAnalyserAsIs) ? kSyncStopWorkers : kSyncFull);
        return;
    }
    // ApplySettings can come through here several times for one path, so each pointer is cleared
    // once its object is given up; a later finishing then finds no analyser to release.
    if (gmp->Analyser) {
        SyncGmpAnalyser(gmp, kSyncFull);
        gmp->Analyser->Release();
        gmp->Analyser = nullptr;
    }
    EngineFree(gmp->CurrentAttachment);
    gmp->CurrentAttachment = nullptr;
    FreePointerList(gmp->AttachmentList);
    gmp->AttachmentList = nullptr;
}

}  // namespace

float FrameRateFactor(float frameRate, bool fields) {
    float r = frameRate;
    // The negated comparison also catches NaN. The substitute is set before the doubling, so an
    // invalid rate on a field-based path counts as 60. A rate of 30 gives 0.65, and 60 gives about
    // 0.92.
    if (!(r >= 1.0f) || r > 10000.0f) r = 30.0f;
    if (fields) r *= 2.0f;
    return std::sqrt(r / 30.0f) * 0.65f;
}

float PathFactor(int32_t fixed, float g) {
    float f = SettingsFactor(fixed);
    // A full factor is exempt because the smoothing makes no kernel above 0.99 and so keeps the
    // whole correction. Scaled to 0.65 at 30 frames per second, it would let the picture follow a
    // moving average instead.
    if (f < 0.999f) f *= g;
    // From about 71 frames per second g is above 1, so a scaled factor can pass 1 without the
    // clamp.
    return std::clamp(f, 0.0f, 1.0f);
}

bool MakeFinishPathConf(const T_GlobalMotionPath* gmp, const T_FinishPathInf& info, const T_SettingsB* settings,
                        MPathConf* conf) {
    // SmoothCameraPath stores its configuration here when it finishes, so whatever neither info
    // nor settings set, such as the shutter switch when settings is null, carries over from the
    // previous smoothing.
    GmpConfRecords* kept = GetGmpConfRecords(const_cast<T_GlobalMotionPath*>(gmp));
    *conf = kept ? kept->Path : MPathConf{};
    conf->DynamicCamera = 0;

    int32_t transFac = info.TransFac, zoomFac = info.ZoomFac, zRotationFac = info.ZRotationFac;
    int32_t xRotationFac = info.XRotationFac, yRotationFac = info.YRotationFac, dynScaleFac = info.DynScaleFac;
    int32_t dynamicCamera = info.DynamicCamera, viewScale = info.ViewScale;
    if (settings) {
        transFac = settings->TransFac;
        zoomFac = settings->ZoomFac;
        zRotationFac = settings->ZRotationFac;
        xRotationFac = settings->XRotationFac;
        yRotationFac = settings->YRotationFac;
        dynScaleFac = settings->DynScaleFac;
        dynamicCamera = (settings->ViewFlags & kViewFlagDynamicCamera) ? 1 : 0;
        // In other border modes the info's view scale stands. ApplySettings passes 0 there, which
        // makes the border margins 0 and skips the border limit.
        if (settings->BorderParam == 6) viewScale = settings->ViewScale;
        conf->XRotationCompensation = (settings->ViewFlags & QUILLANE_VIEWFLAG_X_ROTATION) ? 1 : 0;
        conf->YRotationCompensation = (settings->ViewFlags & QUILLANE_VIEWFLAG_Y_ROTATION) ? 1 : 0;
        conf->ShutterCompensation = (settings->ScanFlags & kScanFlagShutter) ? 1 : 0;
        conf->Comp = CompKindFromSettings(settings->CompKnd, "FinishPathB0");
    }
    if (info.Version != kFinishPathInfVersion) return false;

    conf->DynamicCamera = dynamicCamera == 1 ? 1 : 0;
    conf->BorderViewScale = SettingsFactor(viewScale);
    const float rate = gmp->Media.FrameRate;
    const float g = FrameRateFactor(rate, (gmp->Media.Flags & GmpFlag_Fields) != 0);
    conf->TransFactor = PathFactor(transFac, g);
    conf->XRotationFactor = PathFactor(xRotationFac, g);
    conf->YRotationFactor = PathFactor(yRotationFac, g);
    conf->ZRotationFactor = PathFactor(zRotationFac, g);
    conf->ZoomFactor = PathFactor(zoomFac, g);
    // Not scaled by g, since the window of the zoom curve takes the frame rate itself.
    conf->DynScaleFactor = std::clamp(SettingsFactor(dynScaleFac), 0.0f, 1.0f);
    conf->FrameRate = rate >= 1.0f ? rate : 25.0f;
    return true;
}

HRESULT FinishPathB0(T_GlobalMotionPath* gmp, const T_FinishPathInf* info, const T_SettingsB* settings) {
    if (!gmp) return E_POINTER;
    const T_FinishPathInf none{kFinishPathInfVersion, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const T_FinishPathInf& inf = info ? *info : none;
    MPathConf conf;
    // Checked before the analyser is settled, so a refused version does not end the analysis.
    if (!MakeFinishPathConf(gmp, inf, settings, &conf)) {
        ExportError("FinishPathB0", __LINE__, "Unsupported T_FinishPathInf Version\n");
        return E_INVALIDARG;
    }
    SettleAnalyser(gmp, inf.FinishFlags);

    // A smoothing that could not start leaves the camera path, and so its extent, as it was.
    const HRESULT hr = SmoothCameraPath(conf, gmp);
    float low[2], high[2];
    const int32_t n = AnalysedFrameCount(gmp);
    CornerExtents(low, high, gmp->CameraPath->Records, n, 0, n);
    // Both low values come first, then both high values.
    gmp->PathExtent[0] = low[0];
    gmp->PathExtent[1] = low[1];
    gmp->PathExtent[2] = high[0];
    gmp->PathExtent[3] = high[1];
    return hr;
}

namespace {

// One step of the adaptive series: the five fields it sets and the zoom it accepts.
struct AdaptiveStep {
    // The factors are 16.16 values: 0x10000 is 1.0 and 0x6666 about 0.4.
    int32_t DynScaleFac;
    int32_t TransFac;
    int32_t ZRotationFac;
    int32_t ViewScale;
    int32_t BorderParam;
    float Limit;  // accepted when the mean zoom is at most this; 0: always
};

// Translation falls from 1.0 through 0.98 to 0.7. The first two steps use no border limit, as
// their mode is not 6.
constexpr AdaptiveStep kPhase1[] = {
    {0, 0x10000, 0xFAE1, 0, 1, 1.12f},
    {0x6666, 0xFAE1, 0xF333, 0, 1, 1.12f},
    {0x7FFF, 0xB333, 0xD99A, 0x999A, 6, 1.12f},
};
constexpr AdaptiveStep kStep4 = {0x9999, 0x6666, 0x8000, 0x6666, 6, 1.12f};
constexpr AdaptiveStep kStep5 = {0xBFFF, 0x4CCD, 0x8000, 0x4CCD, 6, 1.12f};
// The last limit of 0 accepts any zoom, so this series ends with an accepted step unless a
// finishing fails.
constexpr AdaptiveStep kSteps6To8[] = {
    {0xBFFF, 0x4000, 0x599A, 0x3852, 6, 1.14f},
    {0xCCCC, 0x4000, 0x599A, 0x2E14, 6, 1.14f},
    {0xD998, 0x3D71, 0x599A, 0x1EB8, 6, 0.0f},
};

void SetStep(T_SettingsB* L, const AdaptiveStep& step) {
    L->DynScaleFac = step.DynScaleFac;
    L->TransFac = step.TransFac;
    L->ZRotationFac = step.ZRotationFac;
    L->ViewScale = step.ViewScale;
    L->BorderParam = step.BorderParam;
}

// Reads what the latest finishing left, so it must follow that step's apply directly.
bool Accepted(const T_GlobalMotionPath* gmp, const AdaptiveStep& step) {
    return step.Limit == 0.0f || gmp->ZoomSummary[2] <= step.Limit;
}

}  // namespace

HRESULT ApplySettings(T_GlobalMotionPath* gmp, int32_t flags, const T_SettingsB& S, T_SettingsB* outSettings,
                      const FinishStep& finish) {
    const T_FinishPathInf info{kFinishPathInfVersion, -1, 0, flags, 0, 0, 0, 0, 0, 0, 0};
    T_SettingsB L = S;
    const auto apply = [&](const T_SettingsB& settings) {
        return finish ? finish(gmp, info, settings) : FinishPathB0(gmp, &info, &settings);
    };
    const auto done = [&](const T_SettingsB& settings) {
        if (outSettings) *outSettings = settings;
        return S_OK;
    };
    const auto zoom = [&] { return gmp->ZoomSummary[2]; };
    HRESULT hr;

    if (!(flags & FinishFlag_Adaptive) || !(S.ScanFlags & QUILLANE_SCANFLAG_ADAPTIVE)) {
        if ((hr = apply(S)) < 0) return hr;
        if ((S.BorderParam == 2 || S.BorderParam == 6) && zoom() >= 1.9f) {
            // One retry, kept whatever its zoom. A factor of 0x10000 becomes 43690, about 0.667,
            // and so loses the exemption in PathFactor: at 30 frames per second it ends at about
            // 0.433.
            L.TransFac = 2 * S.TransFac / 3;
            L.ZRotationFac = 2 * S.ZRotationFac / 3;
            if (S.BorderParam == 6) L.ViewScale = 2 * S.ViewScale / 3;
            if ((hr = apply(L)) < 0) return hr;
        }
        return done(L);
    }

    // Phase 1: without the dynamic camera and the shutter compensation. An accepted step is
    // delivered with the full view scale and the caller's shutter compensation, which change
    // the path: the delivered path must meet the step's limit too, else the next step runs.
    const int32_t shutterBit = S.ScanFlags & QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
    for (const AdaptiveStep& step : kPhase1) {
        L = S;
        L.ScanFlags &= ~QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
        L.ViewFlags &= ~QUILLANE_VIEWFLAG_DYNAMIC_CAMERA;
        SetStep(&L, step);
        if ((hr = apply(L)) < 0) return hr;
        if (!Accepted(gmp, step)) continue;
        L.ViewScale = 0x10000;
        // The view scale is read only in mode 6, so the mode has to change along with it.
        L.BorderParam = 6;
        L.ScanFlags |= shutterBit;
        if ((hr = apply(L)) < 0) return hr;
        if (Accepted(gmp, step)) return done(L);
    }

    // Phase 2: with the dynamic camera, each step from the caller's settings.
    const auto tryStep = [&](const AdaptiveStep& step, bool* accepted) {
        // L belongs to the enclosing function: after a successful trial it holds the settings just
        // applied, which done(L) hands out.
        L = S;
        L.ViewFlags |= QUILLANE_VIEWFLAG_DYNAMIC_CAMERA;
        L.ScanFlags &= ~QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
        SetStep(&L, step);
        const HRESULT result = apply(L);
        *accepted = result >= 0 && Accepted(gmp, step);
        return result;
    };
    // An accepted step is delivered with the caller's shutter compensation; when that changes
    // the path, the delivered path must meet the step's limit too.
    const auto tryDelivered = [&](const AdaptiveStep& step, bool* accepted) {
        HRESULT result = tryStep(step, accepted);
        // Without the shutter bit the trial already is the delivered path, and a second finishing
        // would repeat it.
        if (result < 0 || !*accepted || !shutterBit) return result;
        L.ScanFlags |= shutterBit;
        result = apply(L);
        *accepted = result >= 0 && Accepted(gmp, step);
        return result;
    };
    bool accepted = false;
    if ((hr = tryDelivered(kStep4, &accepted)) < 0) return hr;
    // Further steps need a caller's view scale of about 0.3 and a translation of about 0.4. Step 5
    // also needs a view scale of about 0.4, so a caller at 0.35 goes from step 4 straight to step
    // 6.
    if (!accepted && S.ViewScale >= 0x4CCC && S.TransFac >= 0x6666) {
        if (S.ViewScale >= 0x6666 && (hr = tryDelivered(kStep5, &accepted)) < 0) return hr;
        for (const AdaptiveStep& step : kSteps6To8) {
            if (accepted) break;
            if ((hr = tryDelivered(step, &accepted)) < 0) return hr;
        }
    }
    if (accepted) return done(L);

    // Fallback: the caller's own settings.
    if ((hr = apply(S)) < 0) return hr;
    // Reached only when step 4 missed its limit and the caller's values ruled out the later steps.
    // The mean zoom is not tested here.
    return done(S);
}

}  // namespace Orvane::Quillane
