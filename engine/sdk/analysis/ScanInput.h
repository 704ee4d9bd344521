// The entry of the analysis: a caller's frame (or woven pair of fields) becomes one or two
// scans of the path's analyser, each with the 8-bit luma map read from the caller's bitmap
// at full resolution, half resolution or one field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/analysis/ScanConf.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// The 8-bit single-channel map a reader fills.
struct MapDescription {
    int32_t Width;
    int32_t Height;
    int32_t Pitch;
    int32_t Reserved;  // 0
    int32_t Channels;  // 1
    uint8_t* Data;
};

struct T_ScanFrame;
using MapReader = void (*)(const T_ScanFrame* scan, const MapDescription* map);

// One scan of a frame or field. Width, Height, Pitch, Data and PixelAspect describe the map
// to produce once SelectMapReader has run; the Source fields keep the bitmap's own values.
struct T_ScanFrame {
    int32_t Format;
    int32_t Field;  // field bits of this scan
    int32_t Width;
    int32_t Height;
    int32_t Pitch;  // source row step per map row
    const uint8_t* Data;  // first source row the reader uses
    float PixelAspect;
    MapReader Reader;
    float FieldOffset;
    int32_t SourceWidth;
    int32_t SourceHeight;
    int32_t SourcePitch;
    const uint8_t* SourceData;
};

// Bytes per pixel of plane 0 as the readers read it; 0 for a format no reader supports.
int32_t ScanBytesPerPixel(int32_t format);

// Refuses a scan before anything is submitted: E_NOT_SUPPORTED_BY_INSTANCE for a format no
// reader supports; E_INVALIDARG for a size of 0 or less, a pitch shorter than a row (or one
// whose doubling would overflow), null data, a negative frame, or a field-mode frame whose
// second field index would overflow.
HRESULT ValidateScanImage(const T_ScanImageParam* param, int32_t frame, bool fieldMode);

// Chooses the reader and rewrites the scan's map geometry: woven fields and single fields
// read one field at half width, large progressive frames (700 x 450 and more, when allowed)
// at half resolution, the rest at full resolution. Stores the map size in the path (when
// given).
void SelectMapReader(T_GlobalMotionPath* path, T_ScanFrame* scan, bool halfResAllowed);

// The readers. They check the map against the scan's size and never read outside the
// source rows and columns the scan names.
void ReadMapB(const T_ScanFrame* scan, const MapDescription* map);
void ReadMapB_HalfRes(const T_ScanFrame* scan, const MapDescription* map);
void ReadMapB_HalfRes_Lace(const T_ScanFrame* scan, const MapDescription* map);

// Hands the frame to the path's analyser (created on first use): one scan, or two for a
// woven frame of a field-mode path (indices 2 frame and 2 frame + 1).
HRESULT ScanMapB0(T_GlobalMotionPath* path, int32_t frame, const T_ScanImageParam* param);
// Begins the scan at index, derives the live configuration from the frame's settings and
// submits the frame; E_FAIL when the index is refused, E_OUTOFMEMORY when the frame could
// not be submitted whole.
HRESULT StartScanNew(T_GlobalMotionPath* path, const T_ScanImageParam* param, T_ScanFrame* scan, int32_t index);

}  // namespace Orvane::Quillane
