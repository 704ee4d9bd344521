// The engine's pixel-format codes (QuillaneFormat) against media format GUIDs and OpenCV
// element types, the split-screen values, and fill colours in a format's channel order.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "runtime/Guid.h"
#include "runtime/Status.h"
#include "QuillaneBitmap.h"

namespace Orvane::Quillane {

using Tessary::GUID;
using Tessary::HRESULT;

struct QuillaneFormatRow {
    int32_t Code;
    GUID Format;
    int32_t CvType;
};

// The format table, 23 rows in their fixed order. Every look-up walks it from the last row to
// the first, so where a code or a GUID occurs twice the later row wins (code 1 is
// BGRX_UNIT8; VUYA444 is code 6, VUYA444_INT16 15, VUYA444_FLOAT32 16).
inline constexpr int32_t kQuillaneFormatRowCount = 23;
// Row 0 .. kQuillaneFormatRowCount - 1 in table order (an index outside is clamped).
const QuillaneFormatRow& GetQuillaneFormatRow(int32_t row);

// Each returns S_OK, E_NOT_FOUND when no row matches (output untouched), or E_POINTER for a
// null output.
HRESULT QuillaneFormat2MediaGuid(int32_t code, GUID* format);
HRESULT MediaGuid2QuillaneFormat(const GUID& format, int32_t* code);
HRESULT QuillaneFormat2Cv(int32_t code, int32_t* cvType);

// Split-screen view value (-1 only source, 0 none, 1 left to right, 2 top to bottom) to its
// GUID (the null GUID for 0); E_NOT_FOUND for any other value.
HRESULT SplitscreenView2MediaGuid(int32_t view, GUID* value);

// The fill value of the colour (r, g, b in 0..1) in the channel order of a format, scaled to
// its depth (255 for 8-bit, 65535 for 16-bit, 1 otherwise); YUV formats get BT.601 values with
// the chroma centred on half the scale (on 0 for float formats). E_NOT_FOUND for a code
// without a row.
HRESULT QuillaneFormatColor2Scalar(int32_t code, cv::Scalar* out, float r, float g, float b);

// Bytes of one picture row that CopyBitmap copies for a code and a width of 0 or more; -1 for
// a code it does not handle (18, 19, 23, 24 among them).
int64_t QuillaneFormatRowBytes(int32_t code, int32_t width);

}  // namespace Orvane::Quillane
