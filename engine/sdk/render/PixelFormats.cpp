// Pixel-format code table and the look-ups over it.
#include "sdk/render/PixelFormats.h"

#include <iterator>

#include "media/MediaGuids.h"

namespace Orvane::Quillane {

using Tessary::E_NOT_FOUND;
using Tessary::E_POINTER;
using Tessary::S_OK;
namespace M = Orvane::Media;

namespace {

// Code 23 is planar 4:2:0; its plane 0 is the 1-byte luma plane, so it is viewed as CV_8UC1.
const QuillaneFormatRow kFormatRows[kQuillaneFormatRowCount] = {
    {QuillaneFormat_ARGB_8, M::MediaFormat_ARGB_UNIT8, CV_8UC4},
    {QuillaneFormat_ARGB_16, M::MediaFormat_ARGB_UNIT16, CV_16UC4},
    {QuillaneFormat_AYUV_8, M::MediaFormat_VUYA444, CV_8UC4},
    {QuillaneFormat_AYUV_16, M::MediaFormat_VUYA444_INT16, CV_16UC4},
    {QuillaneFormat_AYUV_F32, M::MediaFormat_VUYA444_FLOAT32, CV_32FC4},
    {QuillaneFormat_YUYV422_8, M::MediaFormat_YUYV422, CV_8UC1},
    {QuillaneFormat_YUYV422_10, M::MediaFormat_YUYV422_INT10, CV_16UC1},
    {QuillaneFormat_BGR_8, M::MediaFormat_BGR_UNIT8, CV_8UC3},
    {QuillaneFormat_Gray_8, M::MediaFormat_Gray_UNIT8, CV_8UC1},
    {QuillaneFormat_BGRX_8, M::MediaFormat_BGRA_UNIT8, CV_8UC4},
    {QuillaneFormat_BGRX_8, M::MediaFormat_BGRX_UNIT8, CV_8UC4},
    {QuillaneFormat_VUYA_8, M::MediaFormat_VUYA444, CV_8UC4},
    {QuillaneFormat_VUY_8, M::MediaFormat_VUY444, CV_8UC3},
    {QuillaneFormat_Gray_16, M::MediaFormat_Gray_UNIT16, CV_16UC1},
    {QuillaneFormat_BGR_16, M::MediaFormat_BGR_UNIT16, CV_16UC3},
    {QuillaneFormat_BGRA_16, M::MediaFormat_BGRA_UNIT16, CV_16UC4},
    {QuillaneFormat_VUYA_16, M::MediaFormat_VUYA444_INT16, CV_16UC4},
    {QuillaneFormat_VUY_16, M::MediaFormat_VUY444_INT16, CV_16UC3},
    {QuillaneFormat_VUYA_F32, M::MediaFormat_VUYA444_FLOAT32, CV_32FC4},
    {QuillaneFormat_BGRA_F32, M::MediaFormat_BGRA_FLOAT32, CV_32FC4},
    {QuillaneFormat_Gray_F32, M::MediaFormat_Gray_FLOAT32, CV_32FC1},
    {QuillaneFormat_VUY_F32, M::MediaFormat_VUY444_FLOAT32, CV_32FC3},
    {QuillaneFormat_YUV420P, M::MediaFormat_YUV420P, CV_8UC1},
};

// A hit points into the static table and stays valid for the whole run. Code QuillaneFormat_BGRX_8
// sits at indexes 9 and 10; the downward walk meets 10 first, so its GUID is
// MediaFormat_BGRX_UNIT8.
const QuillaneFormatRow* FindCode(int32_t code) {
    for (int32_t i = kQuillaneFormatRowCount - 1; i >= 0; --i) {
        if (kFormatRows[i].Code == code) return &kFormatRows[i];
    }
    return nullptr;
}

struct SplitscreenRow {
    int32_t View;
    GUID Value;
};

// View 0 is a real row: its null GUID comes back with S_OK, so a caller must tell an unknown view
// by the status and not by the GUID.
const SplitscreenRow kSplitscreenRows[] = {
    {-1, M::MediaSplitscreenValue_OnlySource},
    {0, Tessary::GUID_Null},
    {1, M::MediaSplitscreenValue_LeftToRightSplit},
    {2, M::MediaSplitscreenValue_TopToBottomSplit},
};

// Where the three colour components go in the four Scalar entries, and whether they are converted
// to YUV first. BGR0 and VUY0 place them alike, as do ZeroRGB and ZeroYUV; only the conversion
// differs.
enum class ChannelRule { BGR0, ZeroRGB, YUV0, VUY0, ZeroYUV, RGB0 };

// A code without a case falls to RGB0, even one that has no table row, so
// QuillaneFormatColor2Scalar looks the code up with FindCode before it trusts the rule.
ChannelRule RuleOf(int32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 8:
        case 9:
        case 10:
            return ChannelRule::BGR0;
        case 3:
        case 11:
            return ChannelRule::ZeroRGB;
        case 5:
            return ChannelRule::YUV0;
        case 6:
        case 15:
        case 16:
        case 20:
        case 21:
        case 22:
            return ChannelRule::VUY0;
        case 7:
        case 13:
        case 14:
            return ChannelRule::ZeroYUV;
        default:
            return ChannelRule::RGB0;  // 17, 18, 19, 23, 24
    }
}

}  // namespace

const QuillaneFormatRow& GetQuillaneFormatRow(int32_t row) {
    return kFormatRows[row < 0 ? 0 : row >= kQuillaneFormatRowCount ? kQuillaneFormatRowCount - 1 : row];
}

HRESULT QuillaneFormat2MediaGuid(int32_t code, GUID* format) {
    if (!format) return E_POINTER;
    const QuillaneFormatRow* row = FindCode(code);
    if (!row) return E_NOT_FOUND;
    *format = row->Format;
    return S_OK;
}

// Not a full inverse of QuillaneFormat2MediaGuid, because some GUIDs stand in two rows.
// MediaFormat_VUYA444 is at indexes 2 and 11, so QuillaneFormat_AYUV_8 turned into a GUID and back
// comes out as QuillaneFormat_VUYA_8.
HRESULT MediaGuid2QuillaneFormat(const GUID& format, int32_t* code) {
    if (!code) return E_POINTER;
    for (int32_t i = kQuillaneFormatRowCount - 1; i >= 0; --i) {
        if (kFormatRows[i].Format == format) {
            *code = kFormatRows[i].Code;
            return S_OK;
        }
    }
    return E_NOT_FOUND;
}

HRESULT QuillaneFormat2Cv(int32_t code, int32_t* cvType) {
    if (!cvType) return E_POINTER;
    const QuillaneFormatRow* row = FindCode(code);
    if (!row) return E_NOT_FOUND;
    *cvType = row->CvType;
    return S_OK;
}

HRESULT SplitscreenView2MediaGuid(int32_t view, GUID* value) {
    if (!value) return E_POINTER;
    for (int32_t i = static_cast<int32_t>(std::size(kSplitscreenRows)) - 1; i >= 0; --i) {
        if (kSplitscreenRows[i].View == view) {
            *value = kSplitscreenRows[i].Value;
            return S_OK;
        }
    }
    return E_NOT_FOUND;
}

HRESULT QuillaneFormatColor2Scalar(int32_t code, cv::Scalar* out, float r, float g, float b) {
    if (!out) return E_POINTER;
    const QuillaneFormatRow* row = FindCode(code);
    if (!row) return E_NOT_FOUND;
    const int depth = CV_MAT_DEPTH(row->CvType);
    // The scale comes from the depth of the row's OpenCV type, so a new row gets the right one
    // from its CvType alone.
    const double s = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
    const double R = r, G = g, B = b;

    const ChannelRule rule = RuleOf(code);
    double c0 = 0, c1 = 0, c2 = 0;  // R, G, B or Y, U, V
    if (rule == ChannelRule::YUV0 || rule == ChannelRule::VUY0 || rule == ChannelRule::ZeroYUV) {
        double y = 0.299 * R + 0.587 * G + 0.114 * B;
        double u = -0.168736 * R - 0.331264 * G + 0.5 * B;
        double v = 0.5 * R - 0.418688 * G - 0.081312 * B;
        // Only the integer depths have s above 1. The factor 0.49 keeps chroma between 0.255 and
        // 0.745 of the scale for inputs in 0..1. Red in 8 bits gives y = 0.299 * 255 = 76.2, u =
        // (0.49 * -0.168736 + 0.5) * 255 = 106.4 and v = 0.745 * 255 = 190.0. Black gives 0,
        // 127.5, 127.5, so it is not an all-zero pixel.
        if (s > 1.0) {
            u = 0.49 * u + 0.5;
            v = 0.49 * v + 0.5;
            y *= s;
            u *= s;
            v *= s;
        }
        c0 = y, c1 = u, c2 = v;
    } else {
        c0 = R * s, c1 = G * s, c2 = B * s;
    }

    // The entry that belongs to no colour component is 0, so a fill leaves a fourth channel at 0.
    // OpenCV reads only as many leading entries as the picture has channels.
    switch (rule) {
        case ChannelRule::BGR0:
            *out = cv::Scalar(c2, c1, c0, 0);
            break;
        case ChannelRule::ZeroRGB:
            *out = cv::Scalar(0, c0, c1, c2);
            break;
        case ChannelRule::YUV0:
            *out = cv::Scalar(c0, c1, c2, 0);
            break;
        case ChannelRule::VUY0:
            *out = cv::Scalar(c2, c1, c0, 0);
            break;
        case ChannelRule::ZeroYUV:
            *out = cv::Scalar(0, c0, c1, c2);
            break;
        case ChannelRule::RGB0:
            *out = cv::Scalar(c0, c1, c2, 0);
            break;
    }
    return S_OK;
}

// The sizes are listed here apart from kFormatRows, so a code added to the table also needs a case
// here, and one in RuleOf unless RGB order fits it. The width is widened first so that 16 * w
// cannot overflow 32 bits.
int64_t QuillaneFormatRowBytes(int32_t code, int32_t width) {
    const int64_t w = width;
    switch (code) {
        case 1:
        case 3:
        case 6:
        case 7:
            return 4 * w;
        case 2:
        case 20:
            return 3 * w;
        case 4:
        case 5:
            // Rounds down to whole 4-byte groups, each holding two pixels: width 6 gives 12 bytes,
            // width 5 gives 10 and then 8, which leaves out the odd last pixel.
            return (2 * w) & ~int64_t{3};
        case 8:
        case 21:
            return 6 * w;
        case 9:
        case 11:
        case 13:
        case 15:
            return 8 * w;
        case 10:
        case 12:
        case 14:
        case 16:
            return 16 * w;
        case 17:
            return w;
        case 22:
            return 12 * w;
        default:
            return -1;
    }
}

}  // namespace Orvane::Quillane
