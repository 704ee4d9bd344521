// The engine's pixel-format codes (QuillaneFormat): one table of what each code is (bytes per
// pixel, row length rule, luma layout, OpenCV element type, channel order), the codes against
// media format GUIDs, the split-screen values, and fill colours in a format's channel order.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "runtime/Guid.h"
#include "runtime/Status.h"
#include "QuillaneBitmap.h"

namespace Orvane::Quillane {

using Tessary::GUID;
using Tessary::HRESULT;

// How the luma of one pixel is read: the mean of three 8-bit channels, one 8-bit channel,
// a grey byte, the mean of three floats, one float, or the high byte of a 16-bit word. The
// offsets count bytes for the 8-bit kinds and floats for the float kinds.
enum class LumaKind : uint8_t { None, Rgb8, Channel8, Gray8, RgbFloat, ChannelFloat, HighWord16 };
struct LumaLayout {
    LumaKind Kind;
    int8_t Offset[3];
};

// The order of the colour channels: B, G, R, 0 / 0, R, G, B / Y, U, V, 0 / V, U, Y, 0 /
// 0, Y, U, V / R, G, B, 0 (also for grey).
enum class ChannelRule : uint8_t { BGR0, ZeroRGB, YUV0, VUY0, ZeroYUV, RGB0 };

struct PixelFormatInfo {
    int32_t Code;            // the QuillaneFormat code; 0 for an unused slot
    int32_t CvType;          // OpenCV element type of plane 0; -1 when the code is never viewed
    int32_t ScanBytes;       // bytes per pixel of plane 0 as the analysis reads it; 0: not analysed
    LumaLayout Luma;         // how the analysis reads luma
    int32_t CopyBytes;       // bytes per pixel of a copied row; 0: not copied
    bool CopyWordRows;       // copied rows are cut down to a multiple of 4 bytes
    ChannelRule Channels;    // channel order of fill colours
};

// Every code 1..24 by its number; any other number has no entry.
inline constexpr int32_t kPixelFormatSlots = 25;
inline constexpr PixelFormatInfo kPixelFormats[kPixelFormatSlots] = {
    // code  cv type    scan  luma                                copy  words  channels
    {0, -1, 0, {LumaKind::None, {0, 0, 0}}, 0, false, ChannelRule::RGB0},
    {1, CV_8UC4, 4, {LumaKind::Rgb8, {0, 1, 2}}, 4, false, ChannelRule::BGR0},
    {2, CV_8UC3, 3, {LumaKind::Rgb8, {0, 1, 2}}, 3, false, ChannelRule::BGR0},
    {3, CV_8UC4, 4, {LumaKind::Rgb8, {1, 2, 3}}, 4, false, ChannelRule::ZeroRGB},
    {4, -1, 2, {LumaKind::Channel8, {1, 0, 0}}, 2, true, ChannelRule::RGB0},
    {5, CV_8UC1, 2, {LumaKind::Channel8, {0, 0, 0}}, 2, true, ChannelRule::YUV0},
    {6, CV_8UC4, 4, {LumaKind::Channel8, {2, 0, 0}}, 4, false, ChannelRule::VUY0},
    {7, CV_8UC4, 4, {LumaKind::Channel8, {1, 0, 0}}, 4, false, ChannelRule::ZeroYUV},
    {8, CV_16UC3, 0, {LumaKind::None, {0, 0, 0}}, 6, false, ChannelRule::BGR0},
    {9, CV_16UC4, 8, {LumaKind::Rgb8, {1, 3, 5}}, 8, false, ChannelRule::BGR0},
    {10, CV_32FC4, 16, {LumaKind::RgbFloat, {0, 1, 2}}, 16, false, ChannelRule::BGR0},
    {11, CV_16UC4, 8, {LumaKind::Rgb8, {3, 5, 7}}, 8, false, ChannelRule::ZeroRGB},
    {12, -1, 16, {LumaKind::RgbFloat, {1, 2, 3}}, 16, false, ChannelRule::RGB0},
    {13, CV_16UC4, 8, {LumaKind::Channel8, {3, 0, 0}}, 8, false, ChannelRule::ZeroYUV},
    {14, CV_32FC4, 16, {LumaKind::ChannelFloat, {1, 0, 0}}, 16, false, ChannelRule::ZeroYUV},
    {15, CV_16UC4, 8, {LumaKind::Channel8, {5, 0, 0}}, 8, false, ChannelRule::VUY0},
    {16, CV_32FC4, 16, {LumaKind::ChannelFloat, {2, 0, 0}}, 16, false, ChannelRule::VUY0},
    {17, CV_8UC1, 1, {LumaKind::Gray8, {0, 0, 0}}, 1, false, ChannelRule::RGB0},
    {18, CV_16UC1, 0, {LumaKind::None, {0, 0, 0}}, 0, false, ChannelRule::RGB0},
    {19, CV_32FC1, 0, {LumaKind::None, {0, 0, 0}}, 0, false, ChannelRule::RGB0},
    {20, CV_8UC3, 0, {LumaKind::None, {0, 0, 0}}, 3, false, ChannelRule::VUY0},
    {21, CV_16UC3, 0, {LumaKind::None, {0, 0, 0}}, 6, false, ChannelRule::VUY0},
    {22, CV_32FC3, 0, {LumaKind::None, {0, 0, 0}}, 12, false, ChannelRule::VUY0},
    // Planar 4:2:0: plane 0 is the 1-byte luma plane.
    {23, CV_8UC1, 1, {LumaKind::Gray8, {0, 0, 0}}, 0, false, ChannelRule::RGB0},
    {24, CV_16UC1, 4, {LumaKind::HighWord16, {0, 0, 0}}, 0, false, ChannelRule::RGB0},
};

// The entry of a code; null for a number that is no code (the one place unknown codes are
// refused).
constexpr const PixelFormatInfo* FindPixelFormat(int32_t code) {
    return (code >= 1 && code < kPixelFormatSlots) ? &kPixelFormats[code] : nullptr;
}

// A code against a media format GUID (the GUID table below); the element type comes from
// kPixelFormats.
struct QuillaneFormatRow {
    int32_t Code;
    GUID Format;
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
