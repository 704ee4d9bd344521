/*
 * Derives the scan and path configuration from one frame's settings and gives a motion path a
 * place to keep copies. SetConf writes defaults first and then overlays what the settings choose,
 * so nothing from an earlier frame survives in either record. GetGmpConfRecords allocates the
 * copies on first request and returns the same block afterwards; filling them is left to its
 * caller.
 */
#include "sdk/analysis/ScanConf.h"

#include "runtime/DebugOutput.h"
#include "sdk/EngineBase.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

void SetConf(const T_SettingsB* settings, MScanConf* scan, MPathConf* path) {
    *scan = MScanConf{};
    *path = MPathConf{};
    scan->Version = 1;
    scan->StretchLuma = 1;
    scan->ApplyFieldOffset = 1;
    scan->UseOpenCvCorners = 1;
    path->Version = 1;
    path->FitEnabled = 1;
    path->TransFactor = path->XRotationFactor = path->YRotationFactor = path->ZRotationFactor = path->ZoomFactor = 0.2f;
    path->FrameRate = 25.0f;
    // Without settings the defaults stand: AnalysisAlgo stays 0, which ScanMapB0 refuses.
    if (!settings) return;

    path->Comp = CompKindFromSettings(settings->CompKnd, "SetConf");
    path->AnalysisAlgo = AnalysisAlgoFromSettings(settings->ScanAlgo, "SetConf");
    const bool analyserB = path->AnalysisAlgo == 1;
    // Corner finder, mode and filter flags count only for analyser B; otherwise their defaults
    // remain, while ShutterCompensation below reads ScanFlags either way.
    if (analyserB) {
        scan->UseOpenCvCorners = (settings->ScanFlags & QUILLANE_SCANFLAG_OPENCV_CORNERS) ? 1 : 0;
        scan->DefaultMode = (settings->ScanFlags & QUILLANE_SCANFLAG_NO_DEFAULT_MODE) ? 0 : 1;
        path->TwoPassFilter = (settings->ScanFlags & QUILLANE_SCANFLAG_TWO_PASS_FILTER) ? 1 : 0;
    } else {
        // Once for the algorithm, once for the filter that depends on it.
        ReportAt(DebugLevel_Error, "pathB", __LINE__, __func__, "Unknown MPathConf.AnalysisAlgo\n");
        ReportAt(DebugLevel_Error, "pathB", __LINE__, __func__, "Unknown MPathConf.AnalysisAlgo\n");
    }
    path->DynamicCamera = (settings->ViewFlags & QUILLANE_VIEWFLAG_DYNAMIC_CAMERA) ? 1 : 0;
    path->ShutterCompensation = (settings->ScanFlags & QUILLANE_SCANFLAG_SHUTTER_COMPENSATION) ? 1 : 0;
    path->BorderViewScale = settings->BorderParam == 6 ? SettingsFactor(settings->ViewScale) : 0.0f;
}

// The records live in the analysed-motion array's spare attachment slot, which is freed with
// the path and never shifted.
GmpConfRecords* GetGmpConfRecords(T_GlobalMotionPath* gmp) {
    if (!gmp || !gmp->AnalysedMotionOwner) return nullptr;
    FrameRecordArray* array = gmp->AnalysedMotionOwner;
    // Index Count lies one past the counted records, so no record's own attachment is overwritten.
    // A failed allocation leaves the slot null and the next call tries again.
    void*& slot = array->Attachments[array->Count];
    if (!slot) slot = EngineAlloc(sizeof(GmpConfRecords), EngineAlloc_Zero);
    return static_cast<GmpConfRecords*>(slot);
}

}  // namespace Orvane::Quillane
