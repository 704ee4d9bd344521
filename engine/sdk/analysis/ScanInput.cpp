/*
 * Checks a caller's image and passes it to the path's analyser as one scan, or as two when a
 * field-mode path receives a woven image. ScanMapB0 drives the sequence: validation, the size and
 * analyser checks, the update of the path's media description, creation of the analyser if needed,
 * then StartScanNew for each scan. StartScanNew must begin an index before it configures and
 * submits the frame. The path carries the state shared between calls: the analyser, the media
 * description and the frame size that later frames have to match.
 */
#include "sdk/analysis/ScanInput.h"

#include <algorithm>
#include <cstring>


#include "runtime/DebugOutput.h"
#include "sdk/EngineBase.h"
#include "sdk/analysis/MotionAnalyser.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

#define PATHB_ERROR(...) ReportAt(DebugLevel_Error, "pathB", __LINE__, __func__, __VA_ARGS__)
#define SCAN_ERROR(...) ReportAt(DebugLevel_Error, "scan", __LINE__, __func__, __VA_ARGS__)

constexpr int32_t kFieldBits = 3;
// Largest pitch magnitude: the field readers double it.
constexpr int64_t kMaxPitch = 0x3FFFFFFF;

// Describes the caller's image without copying pixels: Data and SourceData both point into its
// first plane, so two scans of a woven image read the same memory. FieldOffset starts at zero and
// is set later by StartScanNew.
T_ScanFrame ScanFrameOf(const T_ScanImageParam* param, int32_t field) {
    const T_Bitmap& image = param->Image;
    T_ScanFrame scan{};
    scan.Format = image.Format;
    scan.Field = field;
    scan.Width = image.Width;
    scan.Height = image.Height;
    scan.Pitch = image.Plane[0].Pitch;
    scan.Data = static_cast<const uint8_t*>(image.Plane[0].Data);
    scan.PixelAspect = image.PixelAspect;
    scan.SourceWidth = image.Width;
    scan.SourceHeight = image.Height;
    scan.SourcePitch = image.Plane[0].Pitch;
    scan.SourceData = scan.Data;
    return scan;
}

}  // namespace

// ---- Scan ---------------------------------------------------------------------------------------------

HRESULT ValidateScanImage(const T_ScanImageParam* param, int32_t frame, bool fieldMode) {
    if (!param) return E_POINTER;
    const T_Bitmap& image = param->Image;
    // The format is settled first because the pitch check below needs its bytes per pixel.
    const int32_t bytes = ScanBytesPerPixel(image.Format);
    if (bytes == 0) {
        SCAN_ERROR("Unsupported Format: %d\n", image.Format);
        return E_NOT_SUPPORTED_BY_INSTANCE;
    }
    // The map must keep at least one pixel: a field halves the width, a woven image also the
    // height.
    const bool field = (param->Field & kFieldBits) != 0 || (param->Field & FLD_Weaved) != 0;
    const bool woven = (param->Field & FLD_Weaved) != 0;
    if (image.Width < (field ? 2 : 1) || image.Height < (woven ? 2 : 1)) {
        PATHB_ERROR("Invalid Image.Width/Height\n");
        return E_INVALIDARG;
    }
    // Widened to 64 bits so that negating the smallest 32-bit pitch cannot overflow. A negative
    // pitch is accepted and judged by its magnitude: at 4 bytes per pixel, a width of 1920 needs
    // at least 7680 either way.
    const int64_t pitch = image.Plane[0].Pitch;
    const int64_t magnitude = pitch < 0 ? -pitch : pitch;
    if (magnitude < int64_t(image.Width) * bytes || magnitude > kMaxPitch) {
        PATHB_ERROR("Invalid Image.Plane[0].Pitch\n");
        return E_INVALIDARG;
    }
    if (!image.Plane[0].Data) {
        PATHB_ERROR("Invalid Image.Plane[0].Data\n");
        return E_INVALIDARG;
    }
    const bool pair = fieldMode && woven;
    // A pair occupies indices 2 * frame and 2 * frame + 1. Frame 1073741823 is the last to pass,
    // as its second index is exactly INT32_MAX.
    if (frame < 0 || (pair && int64_t(frame) * 2 + 1 > INT32_MAX)) {
        PATHB_ERROR("Invalid frame: %d\n", frame);
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT StartScanNew(T_GlobalMotionPath* path, const T_ScanImageParam* param, T_ScanFrame* scan, int32_t index) {
    CAnalyserB* analyser = GetAnalyserB(path);
    if (!AnalyserBegin(analyser, index)) {
        PATHB_ERROR("Begin failed\n");
        return E_FAIL;
    }
    MScanConf* scanConf = AnalyserScanConf(analyser);
    MPathConf* pathConf = AnalyserPathConf(analyser);
    SetConf(&param->Settings, scanConf, pathConf);
    // SetConf has just reset the offset to 0, so a frame without field bits keeps 0. Field bits 1
    // give -0.5 and 2 give +0.5, stored in both the configuration and the scan.
    if (scanConf->ApplyFieldOffset && (scan->Field & kFieldBits)) {
        scanConf->FieldOffset = (scan->Field & 1) ? -0.5f : 0.5f;
        scan->FieldOffset = scanConf->FieldOffset;
    }
    // Has to follow SetConf, which clears KeepPointSets, and precede the copy below so that the
    // kept record shows it.
    if (path->Media.Flags & GmpFlag_SecondMode) scanConf->KeepPointSets = 1;
    // The second scan of a pair overwrites the copies of the first. If no record block is
    // available, the scan goes on without them.
    if (GmpConfRecords* kept = GetGmpConfRecords(path)) {
        kept->Scan = *scanConf;
        kept->Path = *pathConf;
    }
    const HRESULT hr = AnalyserScan(analyser, *scan);
    if (hr < 0) PATHB_ERROR("Scan failed: frame %d\n", index);
    return hr;
}

HRESULT ScanMapB0(T_GlobalMotionPath* path, int32_t frame, const T_ScanImageParam* param) {
    if (!path || !param) return E_POINTER;
    const bool fieldMode = (path->Media.Flags & GmpFlag_Fields) != 0;
    const HRESULT valid = ValidateScanImage(param, frame, fieldMode);
    if (valid < 0) return valid;

    const T_Bitmap& image = param->Image;
    const int32_t field = param->Field;
    const bool singleField = (field & kFieldBits) && !(field & FLD_Weaved);
    // A single field counts as half a frame: 1920x540 is compared and stored as 1920x1080, so it
    // matches a woven 1920x1080 image.
    const int32_t frameHeight = singleField ? image.Height * 2 : image.Height;
    if (path->ScanFrameWidth != 0 && (image.Width != path->ScanFrameWidth || frameHeight != path->ScanFrameHeight)) {
        SCAN_ERROR("Frame %d is %dx%d, the analysis started with frames of %dx%d\n", frame, image.Width, frameHeight,
                   path->ScanFrameWidth, path->ScanFrameHeight);
        return E_INVALIDARG;
    }
    // Every frame's settings must name the analyser, not only those of the frame that makes it.
    {
        // Local records keep this trial derivation away from the analyser's live configuration,
        // which a refused frame must not change.
        MScanConf scanConf;
        MPathConf pathConf;
        SetConf(&param->Settings, &scanConf, &pathConf);
        if (pathConf.AnalysisAlgo != 1) {
            PATHB_ERROR("Invalid Analyser\n");
            return E_POINTER;
        }
    }
    // Written only after every refusal above, so a rejected frame leaves the media description as
    // it was.
    path->Media.FieldOrder = field;
    path->Media.Width = image.Width;
    path->Media.Height = frameHeight;
    path->Media.PixelAspect = singleField ? image.PixelAspect * 2.0f : image.PixelAspect;
    // A rate of 1 or less keeps the rate the path already has.
    if (param->FrameRate > 1.0f) path->Media.FrameRate = param->FrameRate;

    T_ScanFrame first = ScanFrameOf(param, field);
    // Flipping both field bits turns 1 into 2 and 2 into 1 and leaves the higher bits, such as the
    // woven flag, alone. This scan is submitted only for a pair.
    T_ScanFrame second = ScanFrameOf(param, field != 0 ? field ^ kFieldBits : field);
    const bool pair = fieldMode && (field & FLD_Weaved);
    // On a field-mode path woven frame 7 becomes scans 14 and 15; in other cases the frame number
    // is the index.
    const int32_t index = pair ? frame * 2 : frame;

    if (!path->Analyser && !NewAnalyserB(path)) {
        PATHB_ERROR("NewAnalyserB failed\n");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = StartScanNew(path, param, &first, index);
    if (pair && hr >= 0) hr = StartScanNew(path, param, &second, index + 1);
    // The size is fixed by the first frame whose scans all succeed, so a failed first frame does
    // not bind later ones to its dimensions.
    if (hr >= 0 && path->ScanFrameWidth == 0) {
        path->ScanFrameWidth = image.Width;
        path->ScanFrameHeight = frameHeight;
    }
    return hr;
}

}  // namespace Orvane::Quillane
