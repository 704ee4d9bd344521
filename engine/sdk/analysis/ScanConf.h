// The two configuration records of an analysis, derived from a frame's T_SettingsB: the scan
// configuration (how maps are read and corners found) and the path configuration (what the
// analyser and the path finishing do with the motion).
#pragma once

#include <cstdint>

#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/SettingsB.h"

namespace Orvane::Quillane {

struct MScanConf {
    int32_t Version;           // 1
    uint8_t UseOpenCvCorners;  // 1: the library corner finder, 0: the own detector
    uint8_t StretchLuma;       // stretch the map's contrast before selection
    uint8_t DefaultMode;       // 0 allows the analyser's alternate mode
    uint8_t KeepPointSets;     // keep every fitted frame's point list in the path
    uint8_t ApplyFieldOffset;
    float FieldOffset;  // -0.5 for the field of rows 0, 2, 4, ..., +0.5 for the other, else 0
};

struct MPathConf {
    int32_t Version;       // 1
    int32_t AnalysisAlgo;  // 1: analyser B; 0: none
    uint8_t DynamicCamera;
    uint8_t XRotationCompensation;
    uint8_t YRotationCompensation;
    CompKind Comp;
    uint8_t FitEnabled;     // the motion fit writes nothing when 0
    uint8_t TwoPassFilter;  // the second consistency pass feeds the fit
    int32_t ShutterCompensation;
    float BorderViewScale;
    float DynScaleFactor;
    float TransFactor;
    float XRotationFactor;
    float YRotationFactor;
    float ZRotationFactor;
    float ZoomFactor;
    float FrameRate;
};

// Resets both records to their defaults and derives them from the settings. Unsupported
// CompKnd and ScanAlgo values print warnings; a ScanAlgo other than 9 leaves AnalysisAlgo 0
// and prints "Unknown MPathConf.AnalysisAlgo" twice.
void SetConf(const T_SettingsB* settings, MScanConf* scan, MPathConf* path);

// The path's copies of the records of the last scanned frame (the path configuration is
// later rewritten by the finishing). Zero until the first scan. Null only when the path has
// no analysed-motion array or memory runs out.
struct GmpConfRecords {
    MScanConf Scan;
    MPathConf Path;
};
GmpConfRecords* GetGmpConfRecords(T_GlobalMotionPath* gmp);

}  // namespace Orvane::Quillane
