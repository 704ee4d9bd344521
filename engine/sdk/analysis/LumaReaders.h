// The luma map readers: the 8-bit luma map of one scan, read from the caller's bitmap at full
// resolution, half resolution or one field, for every pixel format with a luma layout in the
// pixel-format table.
#pragma once

#include <cstdint>

#include "Quillane.h"
#include "sdk/path/MotionPath.h"

namespace Orvane::Quillane {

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

}  // namespace Orvane::Quillane
