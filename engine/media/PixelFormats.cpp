// Pixel-format code table and the look-ups over it.
#include "media/PixelFormats.h"

#include <iterator>

#include "media/MediaGuids.h"

namespace Orvane::Quillane {

using Tessary::E_NOT_FOUND;
using Tessary::E_POINTER;
using Tessary::S_OK;
namespace M = Orvane::Media;

namespace {

// Row order decides the answers, and a round trip need not return its start: QuillaneFormat_AYUV_8
// gives VUYA444, which maps back to QuillaneFormat_VUYA_8. Keep kQuillaneFormatRowCount in step
// with the rows: too small does not compile, too large leaves empty rows at the end, where the
// look-ups begin.
const QuillaneFormatRow kFormatRows[kQuillaneFormatRowCount] = {
    {QuillaneFormat_ARGB_8, M::MediaFormat_ARGB_UNIT8},
    {QuillaneFormat_ARGB_16, M::MediaFormat_ARGB_UNIT16},
    {QuillaneFormat_AYUV_8, M::MediaFormat_VUYA444},
    {QuillaneFormat_AYUV_16, M::MediaFormat_VUYA444_INT16},
    {QuillaneFormat_AYUV_F32, M::MediaFormat_VUYA444_FLOAT32},
    {QuillaneFormat_YUYV422_8, M::MediaFormat_YUYV422},
    {QuillaneFormat_YUYV422_10, M::MediaFormat_YUYV422_INT10},
    {QuillaneFormat_BGR_8, M::MediaFormat_BGR_UNIT8},
    {QuillaneFormat_Gray_8, M::MediaFormat_Gray_UNIT8},
    {QuillaneFormat_BGRX_8, M::MediaFormat_BGRA_UNIT8},
    {QuillaneFormat_BGRX_8, M::MediaFormat_BGRX_UNIT8},
    {QuillaneFormat_VUYA_8, M::MediaFormat_VUYA444},
    {QuillaneFormat_VUY_8, M::MediaFormat_VUY444},
    {QuillaneFormat_Gray_16, M::MediaFormat_Gray_UNIT16},
    {QuillaneFormat_BGR_16, M::MediaFormat_BGR_UNIT16},
    {QuillaneFormat_BGRA_16, M::MediaFormat_BGRA_UNIT16},
    {QuillaneFormat_VUYA_16, M::MediaFormat_VUYA444_INT16},
    {QuillaneFormat_VUY_16, M::MediaFormat_VUY444_INT16},
    {QuillaneFormat_VUYA_F32, M::MediaFormat_VUYA444_FLOAT32},
    {QuillaneFormat_BGRA_F32, M::MediaFormat_BGRA_FLOAT32},
    {QuillaneFormat_Gray_F32, M::MediaFormat_Gray_FLOAT32},
    {QuillaneFormat_VUY_F32, M::MediaFormat_VUY444_FLOAT32},
    {QuillaneFormat_YUV420P, M::MediaFormat_YUV420P},
};

// The entry of a code that has an element type; null otherwise.
const PixelFormatInfo* FindViewable(int32_t code) {
    const PixelFormatInfo* info = FindPixelFormat(code);
    // The test must include 0, because CV_8UC1 is 0; codes 5, 17 and 23 would otherwise be
    // refused. Codes 4 and 12 hold -1 and are.
    return (info && info->CvType >= 0) ? info : nullptr;
}

struct SplitscreenRow {
    int32_t View;
    GUID Value;
};

// View 0 succeeds with the null GUID, so callers must tell a miss by the HRESULT and not by the
// value.
const SplitscreenRow kSplitscreenRows[] = {
    {-1, M::MediaSplitscreenValue_OnlySource},
    {0, Tessary::GUID_Null},
    {1, M::MediaSplitscreenValue_LeftToRightSplit},
    {2, M::MediaSplitscreenValue_TopToBottomSplit},
};

}  // namespace

const QuillaneFormatRow& GetQuillaneFormatRow(int32_t row) {
    // Row -5 reads row 0 and row 40 reads row 22, so a loop must stop by the count, as no index
    // signals the end.
    return kFormatRows[row < 0 ? 0 : row >= kQuillaneFormatRowCount ? kQuillaneFormatRowCount - 1 : row];
}

HRESULT QuillaneFormat2MediaGuid(int32_t code, GUID* format) {
    if (!format) return E_POINTER;
    // A code without an element type is refused here even if the table has a row for it. The
    // reverse look-up makes no such check.
    if (!FindViewable(code)) return E_NOT_FOUND;
    for (int32_t i = kQuillaneFormatRowCount - 1; i >= 0; --i) {
        if (kFormatRows[i].Code == code) {
            *format = kFormatRows[i].Format;
            return S_OK;
        }
    }
    return E_NOT_FOUND;
}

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
    const PixelFormatInfo* info = FindViewable(code);
    if (!info) return E_NOT_FOUND;
    *cvType = info->CvType;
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
    const PixelFormatInfo* info = FindViewable(code);
    if (!info) return E_NOT_FOUND;
    const int depth = CV_MAT_DEPTH(info->CvType);
    // Float depths keep a scale of 1, which also selects the unshifted chroma below.
    const double s = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
    const double R = r, G = g, B = b;

    const ChannelRule rule = info->Channels;
    double c0 = 0, c1 = 0, c2 = 0;  // R, G, B or Y, U, V
    if (rule == ChannelRule::YUV0 || rule == ChannelRule::VUY0 || rule == ChannelRule::ZeroYUV) {
        double y = 0.299 * R + 0.587 * G + 0.114 * B;
        double u = -0.168736 * R - 0.331264 * G + 0.5 * B;
        double v = 0.5 * R - 0.418688 * G - 0.081312 * B;
        // Integer formats cannot hold negative chroma, so -0.5..0.5 is squeezed to 0.01..0.99
        // before scaling. The 0.5 shift is in unscaled terms and must come before the
        // multiplication. Pure blue in 8 bits gives y = 0.114 * 255 = 29.07 and u = (0.49 * 0.5 +
        // 0.5) * 255 = 189.975. Nothing is clamped or rounded here.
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

    // Only the order is left to settle: 8-bit blue becomes (255, 0, 0, 0) for BGR0 and (0, 0, 0,
    // 255) for ZeroRGB. There is no default, so a new ChannelRule without a case would return S_OK
    // with the output unwritten; a YUV one must also join the test above.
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

int64_t QuillaneFormatRowBytes(int32_t code, int32_t width) {
    // Uses the plain look-up because copying needs no element type: code 4 has none, yet its rows
    // can be copied.
    const PixelFormatInfo* info = FindPixelFormat(code);
    if (!info || info->CopyBytes == 0) return -1;
    // Widened before multiplying, so a large width does not overflow 32 bits.
    const int64_t bytes = int64_t{info->CopyBytes} * width;
    // Clearing the low two bits rounds down to whole 4-byte groups: code 5 with width 5 has 10
    // bytes and gives 8, leaving out the odd last pixel.
    return info->CopyWordRows ? (bytes & ~int64_t{3}) : bytes;
}

}  // namespace Orvane::Quillane
