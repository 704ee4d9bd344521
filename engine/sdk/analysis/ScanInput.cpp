#include "sdk/analysis/ScanInput.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <opencv2/core.hpp>

#include "runtime/DebugOutput.h"
#include "sdk/EngineBase.h"
#include "sdk/analysis/MotionAnalyser.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Diagnostic at a level, located in the scan ("pathB") or reader ("scan") module.
void Report(uint32_t level, const char* module, int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void Report(uint32_t level, const char* module, int32_t line, const char* function, const char* format, ...) {
    if (!(GetGlobalObserverLevel() & level)) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const SourceLocation where{module, line, function};
    DebugOutputPrint(level, &where, "%s", text);
}

#define PATHB_ERROR(...) Report(DebugLevel_Error, "pathB", __LINE__, __func__, __VA_ARGS__)
#define SCAN_ERROR(...) Report(DebugLevel_Error, "scan", __LINE__, __func__, __VA_ARGS__)

constexpr int32_t kFieldBits = 3;
constexpr int32_t kHalfResMinWidth = 700;
constexpr int32_t kHalfResMinHeight = 450;
// Largest pitch magnitude: the field readers double it.
constexpr int64_t kMaxPitch = 0x3FFFFFFF;

// ---- Luma of one pixel per format ---------------------------------------------------------------
//
// Full(p): the full-resolution luma. Src(p): the value the filtering readers weight; Half and
// Lace turn the [1 2 1] x [1 2 1] (weights 16) and [1 2 1] (weights 4) sums into luma.

uint8_t ClampByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

float ReadFloat(const uint8_t* p, int32_t index) {
    float v;
    std::memcpy(&v, p + 4 * index, sizeof v);
    return v;
}

// Three 8-bit channels: mean at full resolution, (c0 + 2 c1 + c2) / 4 when filtered.
template <int32_t kBytes, int32_t kO0, int32_t kO1, int32_t kO2>
struct Rgb8 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = kBytes;
    static uint8_t Full(const uint8_t* p) { return static_cast<uint8_t>((p[kO0] + p[kO1] + p[kO2]) / 3); }
    static Acc Src(const uint8_t* p) { return p[kO0] + 2 * p[kO1] + p[kO2]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>(sum / 64); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>(sum / 16); }
};

// One 8-bit luma channel of a multi-byte pixel, rounded when filtered.
template <int32_t kBytes, int32_t kOffset>
struct One8 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = kBytes;
    static uint8_t Full(const uint8_t* p) { return p[kOffset]; }
    static Acc Src(const uint8_t* p) { return p[kOffset]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>((sum + 8) / 16); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>((sum + 2) / 4); }
};

// Grey bytes, truncated when filtered.
struct Gray8 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = 1;
    static uint8_t Full(const uint8_t* p) { return p[0]; }
    static Acc Src(const uint8_t* p) { return p[0]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>(sum / 16); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>(sum / 4); }
};

// Three float channels (0..1), 255 times their mean.
template <int32_t kO0, int32_t kO1, int32_t kO2>
struct Float3 {
    using Acc = float;
    static constexpr int32_t Bytes = 16;
    static Acc Src(const uint8_t* p) { return ReadFloat(p, kO0) + ReadFloat(p, kO1) + ReadFloat(p, kO2); }
    static uint8_t Full(const uint8_t* p) { return ClampByte(85.0f * Src(p)); }
    static uint8_t Half(Acc sum) { return ClampByte(sum * (85.0f / 16.0f)); }
    static uint8_t Lace(Acc sum) { return ClampByte(sum * (85.0f / 4.0f)); }
};

// One float luma channel (0..1).
template <int32_t kOffset>
struct Float1 {
    using Acc = float;
    static constexpr int32_t Bytes = 16;
    static Acc Src(const uint8_t* p) { return ReadFloat(p, kOffset); }
    static uint8_t Full(const uint8_t* p) { return ClampByte(255.0f * Src(p)); }
    static uint8_t Half(Acc sum) { return ClampByte(sum * (255.0f / 16.0f)); }
    static uint8_t Lace(Acc sum) { return ClampByte(sum * (255.0f / 4.0f)); }
};

// The first 16-bit channel of a 4-byte pixel, its significant bits at the top of the word:
// all three readers keep the high byte (the filtered ones rounded).
struct Word16 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = 4;
    static Acc Src(const uint8_t* p) { return p[0] | (p[1] << 8); }
    static uint8_t Full(const uint8_t* p) { return p[1]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>(std::min((sum + 2048) >> 12, 255)); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>(std::min((sum + 512) >> 10, 255)); }
};

const uint8_t* RowAt(const uint8_t* data, int64_t pitch, int64_t row) { return data + row * pitch; }

// ---- Readers over one pixel kind ------------------------------------------------------------------

template <class K>
void ReadFull(const T_ScanFrame* s, const MapDescription* m) {
    for (int32_t y = 0; y < m->Height; ++y) {
        const uint8_t* src = RowAt(s->Data, s->Pitch, y);
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        for (int32_t x = 0; x < m->Width; ++x) dst[x] = K::Full(src + static_cast<int64_t>(x) * K::Bytes);
    }
}

// [1 2 1] over the source columns 2x-1, 2x, 2x+1 of one row, clamped into the source row.
template <class K>
typename K::Acc RowTaps(const uint8_t* row, int32_t x, int32_t sourceWidth) {
    const int32_t c = 2 * x;
    const int32_t c0 = std::clamp(c - 1, 0, sourceWidth - 1);
    const int32_t c1 = std::clamp(c, 0, sourceWidth - 1);
    const int32_t c2 = std::clamp(c + 1, 0, sourceWidth - 1);
    return K::Src(row + int64_t(c0) * K::Bytes) + 2 * K::Src(row + int64_t(c1) * K::Bytes) +
           K::Src(row + int64_t(c2) * K::Bytes);
}

// Half resolution of a map too small for copied borders: every pixel from clamped taps.
template <class K>
void ReadHalfClamped(const T_ScanFrame* s, const MapDescription* m) {
    for (int32_t y = 0; y < m->Height; ++y) {
        const uint8_t* rows[3];
        for (int32_t k = 0; k < 3; ++k) rows[k] = RowAt(s->Data, s->Pitch, std::clamp(y - 1 + k, 0, m->Height - 1));
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        for (int32_t x = 0; x < m->Width; ++x) {
            const typename K::Acc sum = RowTaps<K>(rows[0], x, s->SourceWidth) +
                                        2 * RowTaps<K>(rows[1], x, s->SourceWidth) +
                                        RowTaps<K>(rows[2], x, s->SourceWidth);
            dst[x] = K::Half(sum);
        }
    }
}

template <class K>
void ReadHalf(const T_ScanFrame* s, const MapDescription* m) {
    const int32_t w = m->Width, h = m->Height;
    if (w < 3 || h < 3) {
        ReadHalfClamped<K>(s, m);
        return;
    }
    cv::parallel_for_(cv::Range(1, h - 1), [&](const cv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) {
            const uint8_t* r0 = RowAt(s->Data, s->Pitch, y - 1);
            const uint8_t* r1 = RowAt(s->Data, s->Pitch, y);
            const uint8_t* r2 = RowAt(s->Data, s->Pitch, y + 1);
            uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
            for (int32_t x = 1; x < w - 1; ++x) {
                const int64_t o = (2 * int64_t(x) - 1) * K::Bytes;
                const typename K::Acc top = K::Src(r0 + o) + 2 * K::Src(r0 + o + K::Bytes) + K::Src(r0 + o + 2 * K::Bytes);
                const typename K::Acc mid = K::Src(r1 + o) + 2 * K::Src(r1 + o + K::Bytes) + K::Src(r1 + o + 2 * K::Bytes);
                const typename K::Acc bot = K::Src(r2 + o) + 2 * K::Src(r2 + o + K::Bytes) + K::Src(r2 + o + 2 * K::Bytes);
                dst[x] = K::Half(top + 2 * mid + bot);
            }
            dst[0] = dst[1];
            dst[w - 1] = dst[w - 2];
        }
    }, std::max(1.0, (double(w) * h) / 65536.0));
    std::memcpy(m->Data, m->Data + m->Pitch, static_cast<size_t>(w));
    std::memcpy(m->Data + static_cast<int64_t>(h - 1) * m->Pitch, m->Data + static_cast<int64_t>(h - 2) * m->Pitch,
                static_cast<size_t>(w));
}

template <class K>
void ReadLace(const T_ScanFrame* s, const MapDescription* m) {
    const int32_t w = m->Width;
    for (int32_t y = 0; y < m->Height; ++y) {
        const uint8_t* row = RowAt(s->Data, s->Pitch, y);
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        if (w < 3) {
            for (int32_t x = 0; x < w; ++x) dst[x] = K::Lace(RowTaps<K>(row, x, s->SourceWidth));
            continue;
        }
        for (int32_t x = 1; x < w - 1; ++x) {
            const int64_t o = (2 * int64_t(x) - 1) * K::Bytes;
            dst[x] = K::Lace(K::Src(row + o) + 2 * K::Src(row + o + K::Bytes) + K::Src(row + o + 2 * K::Bytes));
        }
        dst[0] = dst[1];
        dst[w - 1] = dst[w - 2];
    }
}

enum class ReaderKind { Full, Half, Lace };

template <class K>
void ReadAs(ReaderKind kind, const T_ScanFrame* s, const MapDescription* m) {
    switch (kind) {
        case ReaderKind::Full:
            ReadFull<K>(s, m);
            break;
        case ReaderKind::Half:
            ReadHalf<K>(s, m);
            break;
        case ReaderKind::Lace:
            ReadLace<K>(s, m);
            break;
    }
}

// False for a format no reader supports.
bool Dispatch(ReaderKind kind, const T_ScanFrame* s, const MapDescription* m) {
    switch (s->Format) {
        case 1: ReadAs<Rgb8<4, 0, 1, 2>>(kind, s, m); return true;
        case 2: ReadAs<Rgb8<3, 0, 1, 2>>(kind, s, m); return true;
        case 3: ReadAs<Rgb8<4, 1, 2, 3>>(kind, s, m); return true;
        case 4: ReadAs<One8<2, 1>>(kind, s, m); return true;
        case 5: ReadAs<One8<2, 0>>(kind, s, m); return true;
        case 6: ReadAs<One8<4, 2>>(kind, s, m); return true;
        case 7: ReadAs<One8<4, 1>>(kind, s, m); return true;
        case 9: ReadAs<Rgb8<8, 1, 3, 5>>(kind, s, m); return true;
        case 10: ReadAs<Float3<0, 1, 2>>(kind, s, m); return true;
        case 11: ReadAs<Rgb8<8, 3, 5, 7>>(kind, s, m); return true;
        case 12: ReadAs<Float3<1, 2, 3>>(kind, s, m); return true;
        case 13: ReadAs<One8<8, 3>>(kind, s, m); return true;
        case 14: ReadAs<Float1<1>>(kind, s, m); return true;
        case 15: ReadAs<One8<8, 5>>(kind, s, m); return true;
        case 16: ReadAs<Float1<2>>(kind, s, m); return true;
        case 17:
        case 23: ReadAs<Gray8>(kind, s, m); return true;
        case 24: ReadAs<Word16>(kind, s, m); return true;
        default: return false;
    }
}

void ReadMap(ReaderKind kind, const T_ScanFrame* scan, const MapDescription* map) {
    if (!scan || !map || !map->Data || !scan->Data) {
        SCAN_ERROR("Invalid Pointer\n");
        return;
    }
    if (map->Width != scan->Width || map->Height != scan->Height) {
        SCAN_ERROR("Invalid width/height\n");
        return;
    }
    if (map->Height < 1 || map->Width < 1) return;
    if (!Dispatch(kind, scan, map)) {
        for (int32_t y = 0; y < map->Height; ++y) {
            std::memset(map->Data + static_cast<int64_t>(y) * map->Pitch, 0, static_cast<size_t>(map->Width));
            SCAN_ERROR("Unsupported Format: %d\n", scan->Format);
        }
    }
}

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

// ---- Configuration ----------------------------------------------------------------------------------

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
    if (!settings) return;

    path->Comp = CompKindFromSettings(settings->CompKnd, "SetConf");
    path->AnalysisAlgo = AnalysisAlgoFromSettings(settings->ScanAlgo, "SetConf");
    const bool analyserB = path->AnalysisAlgo == 1;
    if (analyserB) {
        scan->UseOpenCvCorners = (settings->ScanFlags & QUILLANE_SCANFLAG_OPENCV_CORNERS) ? 1 : 0;
        scan->DefaultMode = (settings->ScanFlags & QUILLANE_SCANFLAG_NO_DEFAULT_MODE) ? 0 : 1;
        path->TwoPassFilter = (settings->ScanFlags & QUILLANE_SCANFLAG_TWO_PASS_FILTER) ? 1 : 0;
    } else {
        // Once for the algorithm, once for the filter that depends on it.
        PATHB_ERROR("Unknown MPathConf.AnalysisAlgo\n");
        PATHB_ERROR("Unknown MPathConf.AnalysisAlgo\n");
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
    void*& slot = array->Attachments[array->Count];
    if (!slot) slot = EngineAlloc(sizeof(GmpConfRecords), EngineAlloc_Zero);
    return static_cast<GmpConfRecords*>(slot);
}

// ---- Readers ------------------------------------------------------------------------------------------

int32_t ScanBytesPerPixel(int32_t format) {
    switch (format) {
        case 17:
        case 23:
            return 1;
        case 4:
        case 5:
            return 2;
        case 2:
            return 3;
        case 1:
        case 3:
        case 6:
        case 7:
        case 24:
            return 4;
        case 9:
        case 11:
        case 13:
        case 15:
            return 8;
        case 10:
        case 12:
        case 14:
        case 16:
            return 16;
        default:
            return 0;
    }
}

void ReadMapB(const T_ScanFrame* scan, const MapDescription* map) { ReadMap(ReaderKind::Full, scan, map); }
void ReadMapB_HalfRes(const T_ScanFrame* scan, const MapDescription* map) { ReadMap(ReaderKind::Half, scan, map); }
void ReadMapB_HalfRes_Lace(const T_ScanFrame* scan, const MapDescription* map) {
    ReadMap(ReaderKind::Lace, scan, map);
}

void SelectMapReader(T_GlobalMotionPath* path, T_ScanFrame* scan, bool halfResAllowed) {
    const int32_t w = scan->SourceWidth, h = scan->SourceHeight;
    scan->Pitch = scan->SourcePitch;
    scan->Data = scan->SourceData;
    if (scan->Field & FLD_Weaved) {
        scan->Width = w / 2;
        scan->Height = h / 2;
        if (scan->Field & 2) scan->Data += scan->Pitch;
        scan->Pitch *= 2;
        scan->Reader = ReadMapB_HalfRes_Lace;
    } else if (scan->Field & kFieldBits) {
        scan->Width = w / 2;
        scan->Height = h;
        scan->PixelAspect *= 2.0f;
        scan->Reader = ReadMapB_HalfRes_Lace;
    } else if (halfResAllowed && w >= kHalfResMinWidth && h >= kHalfResMinHeight) {
        scan->Width = w / 2;
        scan->Height = h / 2;
        scan->Pitch *= 2;
        scan->Reader = ReadMapB_HalfRes;
    } else {
        scan->Width = w;
        scan->Height = h;
        scan->Reader = ReadMapB;
    }
    if (path) {
        path->MapWidth = scan->Width;
        path->MapHeight = scan->Height;
    }
}

// ---- Scan ---------------------------------------------------------------------------------------------

HRESULT ValidateScanImage(const T_ScanImageParam* param, int32_t frame, bool fieldMode) {
    if (!param) return E_POINTER;
    const T_Bitmap& image = param->Image;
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
    if (scanConf->ApplyFieldOffset && (scan->Field & kFieldBits)) {
        scanConf->FieldOffset = (scan->Field & 1) ? -0.5f : 0.5f;
        scan->FieldOffset = scanConf->FieldOffset;
    }
    if (path->Media.Flags & GmpFlag_SecondMode) scanConf->KeepPointSets = 1;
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
    path->Media.FieldOrder = field;
    path->Media.Width = image.Width;
    path->Media.Height = singleField ? image.Height * 2 : image.Height;
    path->Media.PixelAspect = singleField ? image.PixelAspect * 2.0f : image.PixelAspect;
    if (param->FrameRate > 1.0f) path->Media.FrameRate = param->FrameRate;

    T_ScanFrame first = ScanFrameOf(param, field);
    T_ScanFrame second = ScanFrameOf(param, field != 0 ? field ^ kFieldBits : field);
    const bool pair = fieldMode && (field & FLD_Weaved);
    const int32_t index = pair ? frame * 2 : frame;

    if (!path->Analyser) {
        MScanConf scanConf;
        MPathConf pathConf;
        SetConf(&param->Settings, &scanConf, &pathConf);
        if (pathConf.AnalysisAlgo != 1) {
            PATHB_ERROR("Invalid Analyser\n");
            return E_POINTER;
        }
        if (!NewAnalyserB(path)) {
            PATHB_ERROR("NewAnalyserB failed\n");
            return E_OUTOFMEMORY;
        }
    }
    HRESULT hr = StartScanNew(path, param, &first, index);
    if (pair && hr >= 0) hr = StartScanNew(path, param, &second, index + 1);
    return hr;
}

}  // namespace Orvane::Quillane

using namespace Orvane::Quillane;

extern "C" QUILLANE_API int32_t QuillaneGmpScanImage(T_GlobalMotionPath* pGMP, int32_t frame,
                                                     const T_ScanImageParam* pParam) {
    try {
        if (!pGMP || !pParam) {
            ExportError(__func__, __LINE__, "Invalid pointer\n");
            return Orvane::Tessary::E_POINTER;
        }
        return ScanMapB0(pGMP, frame, pParam);
    }
    QUILLANE_EXPORT_CATCH
}
