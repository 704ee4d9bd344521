// Path finishing: a T_SettingsB record becomes the path configuration (factors converted
// by the frame-rate rule), the camera path is smoothed and its border extent measured.
// QuillaneGmpApplySettings runs it once (plain mode) or through the adaptive series of
// gentler settings until the mean zoom of the path stays under a limit.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/analysis/ScanConf.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

inline constexpr int32_t kFinishPathInfVersion = 4;

// FinishFlags (the flags argument of QuillaneGmpApplySettings).
inline constexpr int32_t FinishFlag_KeepAnalyser = 0x4;      // keep the analyser, full synchronisation
inline constexpr int32_t FinishFlag_KeepAnalyserAsIs = 0x8;  // keep the analyser without waiting for it
inline constexpr int32_t FinishFlag_Adaptive = 0x10;

struct T_FinishPathInf {
    int32_t Version;  // kFinishPathInfVersion
    int32_t Reserved;  // -1 from the settings export; not read
    int32_t TransFac;
    int32_t FinishFlags;
    int32_t ZoomFac;
    int32_t ZRotationFac;
    int32_t XRotationFac;
    int32_t YRotationFac;
    int32_t DynamicCamera;  // 0 or 1
    int32_t ViewScale;
    int32_t DynScaleFac;
};
static_assert(sizeof(T_FinishPathInf) == 44);

// g of the frame-rate rule: sqrt(r / 30) * 0.65, with r = 30 for a rate outside 1..10000 and
// r doubled for a field-based path.
float FrameRateFactor(float frameRate, bool fields);
// A 16.16 path factor: scaled by g below 0.999, clamped to 0..1.
float PathFactor(int32_t fixed, float g);

// Fills conf (starting from the path's kept configuration) from the finishing info and the
// settings as the finishing does, without running anything. False for an unsupported info
// version (conf is then the kept configuration with DynamicCamera cleared and the
// settings' switches).
bool MakeFinishPathConf(const T_GlobalMotionPath* gmp, const T_FinishPathInf& info, const T_SettingsB* settings,
                        MPathConf* conf);

// Finishes the path: info null means version 4 with every field 0; settings null leaves the
// info's values. Ends the analysis unless the info's FinishFlags keep the analyser, then
// smooths the camera path and measures its extent. E_INVALIDARG (path untouched) for an
// unsupported version; the smoothing's failures are returned.
HRESULT FinishPathB0(T_GlobalMotionPath* gmp, const T_FinishPathInf* info, const T_SettingsB* settings);

// One finishing of the settings application; it leaves the mean zoom of the path in the
// path's zoom summary. FinishPathB0 unless a test gives another.
using FinishStep = std::function<HRESULT(T_GlobalMotionPath* gmp, const T_FinishPathInf& info,
                                         const T_SettingsB& settings)>;

// The settings application of QuillaneGmpApplySettings, for a valid path and settings:
// plain mode (one finishing, repeated with two thirds of the translation and roll factors
// when a zoom border mode needs a zoom of 1.9 or more) or the adaptive series. The first
// failing finishing ends it with its code, outSettings unwritten.
HRESULT ApplySettings(T_GlobalMotionPath* gmp, int32_t flags, const T_SettingsB& settings, T_SettingsB* outSettings,
                      const FinishStep& finish = {});

}  // namespace Orvane::Quillane
