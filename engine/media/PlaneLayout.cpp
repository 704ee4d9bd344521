// Plane layouts of the media formats, stereo views of a frame's memory, frame-packing and
// camera-type numbers, and the sizes and pixel aspect ratios of stereo views.
#include "media/PlaneLayout.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "media/MediaGuidNames.h"
#include "runtime/DebugOutput.h"

namespace Orvane::Media {

using Tessary::DebugLevel_Error;
using Tessary::DebugLevel_Warning;
using Tessary::E_FAIL;
using Tessary::E_INVALIDARG;
using Tessary::E_NOT_SUPPORTED_BY_INSTANCE;
using Tessary::E_POINTER;
using Tessary::S_OK;

namespace {

// Two constant tables keyed by format GUID turn a format and a size or sample count into pitches,
// row counts and plane bytes. The stereo splitter feeds a frame through the video layout to learn
// each plane's bits and rows, then describes both eyes as pointers into the same memory without
// copying pixels. Size and aspect-ratio functions apply the matching halving or doubling.
// Overloads taking a packing GUID first convert it with VideoFramePackingFromGuid and then forward
// to the overload taking a number. No mutable state is shared, so calls may come in any order.
constexpr size_t kNameBufferSize = 40;

// Bits counts bits per pixel of the full frame width, so horizontal subsampling shows up as fewer
// bits, while Divisor covers only the vertical direction. For YUV420P at 1920x1080, a chroma plane
// has 4 * 1920 / 8 = 960 bytes per row and 1080 / 2 = 540 rows.
struct VideoLayout {
    const GUID* Format;
    int32_t PlaneCount;
    uint8_t Bits[kMaxMediaPlanes];
    uint8_t Divisor[kMaxMediaPlanes];
};

// Slots past PlaneCount are zero, including Divisor, so loops must stop at PlaneCount or they
// would divide by zero. Packed 4:2:2 entries give the average per pixel, since two pixels share
// one pair of chroma samples.
const VideoLayout kVideoLayouts[] = {
    {&MediaFormat_Gray_UNIT8, 1, {8}, {1}},
    {&MediaFormat_Alpha_UNIT8, 1, {8}, {1}},
    {&MediaFormat_Gray_UNIT16, 1, {16}, {1}},
    {&MediaFormat_Alpha_UNIT16, 1, {16}, {1}},
    {&MediaFormat_UYVY422, 1, {16}, {1}},
    {&MediaFormat_YUYV422, 1, {16}, {1}},
    {&MediaFormat_BGR_UNIT8, 1, {24}, {1}},
    {&MediaFormat_VUY444, 1, {24}, {1}},
    {&MediaFormat_BGRA_UNIT8, 1, {32}, {1}},
    {&MediaFormat_ARGB_UNIT8, 1, {32}, {1}},
    {&MediaFormat_BGRX_UNIT8, 1, {32}, {1}},
    {&MediaFormat_Gray_FLOAT32, 1, {32}, {1}},
    {&MediaFormat_Alpha_FLOAT32, 1, {32}, {1}},
    {&MediaFormat_VUYA444, 1, {32}, {1}},
    {&MediaFormat_YUYV422_INT10, 1, {32}, {1}},
    {&MediaFormat_UV_SINT16, 1, {32}, {1}},
    {&MediaFormat_RGB_UNIT16, 1, {48}, {1}},
    {&MediaFormat_BGR_UNIT16, 1, {48}, {1}},
    {&MediaFormat_VUY444_INT16, 1, {48}, {1}},
    {&MediaFormat_BGRA_UNIT16, 1, {64}, {1}},
    {&MediaFormat_ARGB_UNIT16, 1, {64}, {1}},
    {&MediaFormat_VUYA444_INT16, 1, {64}, {1}},
    {&MediaFormat_UV_FLOAT32, 1, {64}, {1}},
    {&MediaFormat_VUY444_FLOAT32, 1, {96}, {1}},
    {&MediaFormat_BGRA_FLOAT32, 1, {128}, {1}},
    {&MediaFormat_VUYA444_FLOAT32, 1, {128}, {1}},
    {&MediaFormat_YUV420P, 3, {8, 4, 4}, {1, 2, 2}},
    {&MediaFormat_YUV444P, 3, {8, 8, 8}, {1, 1, 1}},
    {&MediaFormat_YUV444P_INT16, 3, {16, 16, 16}, {1, 1, 1}},
    {&MediaFormat_YUVA444P_INT16, 4, {16, 16, 16, 16}, {1, 1, 1, 1}},
    {&MediaFormat_YUYV422P2, 2, {8, 8}, {1, 1}},
    {&MediaFormat_YUYV422P2_INT16, 2, {16, 16}, {1, 1}},
};

// The search is linear and compares GUIDs by value. The result points into the constant table, so
// it stays valid and must not be freed; null means the format has no entry.
const VideoLayout* FindVideoLayout(const GUID& format) {
    for (const VideoLayout& layout : kVideoLayouts) {
        if (*layout.Format == format) return &layout;
    }
    return nullptr;
}

// Planes times ChannelsPerPlane is the total channel count; Bits is the size of one channel's
// sample, not of a whole sample group.
struct AudioLayout {
    int32_t Planes;
    int32_t ChannelsPerPlane;
    int32_t Bits;
};

// Interleaved formats are one plane of n channels, planar formats n planes of one channel.
bool FindAudioLayout(const GUID& format, AudioLayout* out) {
    // Index n - 1 holds the format with n channels. The planar arrays further down begin at two
    // channels, so their index is n - 2.
    static const GUID* const kInterleaved16[8] = {
        &MediaFormat_C1_SINT16, &MediaFormat_C2_SINT16, &MediaFormat_C3_SINT16, &MediaFormat_C4_SINT16,
        &MediaFormat_C5_SINT16, &MediaFormat_C6_SINT16, &MediaFormat_C7_SINT16, &MediaFormat_C8_SINT16};
    static const GUID* const kInterleaved32[8] = {
        &MediaFormat_C1_SINT32, &MediaFormat_C2_SINT32, &MediaFormat_C3_SINT32, &MediaFormat_C4_SINT32,
        &MediaFormat_C5_SINT32, &MediaFormat_C6_SINT32, &MediaFormat_C7_SINT32, &MediaFormat_C8_SINT32};
    static const GUID* const kInterleavedFloat[8] = {
        &MediaFormat_C1_FLOAT32, &MediaFormat_C2_FLOAT32, &MediaFormat_C3_FLOAT32, &MediaFormat_C4_FLOAT32,
        &MediaFormat_C5_FLOAT32, &MediaFormat_C6_FLOAT32, &MediaFormat_C7_FLOAT32, &MediaFormat_C8_FLOAT32};
    static const GUID* const kPlanar16[7] = {&MediaFormat_P2_SINT16, &MediaFormat_P3_SINT16, &MediaFormat_P4_SINT16,
                                             &MediaFormat_P5_SINT16, &MediaFormat_P6_SINT16, &MediaFormat_P7_SINT16,
                                             &MediaFormat_P8_SINT16};
    static const GUID* const kPlanarFloat[7] = {
        &MediaFormat_P2_FLOAT32, &MediaFormat_P3_FLOAT32, &MediaFormat_P4_FLOAT32, &MediaFormat_P5_FLOAT32,
        &MediaFormat_P6_FLOAT32, &MediaFormat_P7_FLOAT32, &MediaFormat_P8_FLOAT32};
    // The n >= 2 tests must stay ahead of the planar lookups: for n = 1 the index would be -1.
    // When nothing matches, out is left as the caller set it.
    for (int32_t n = 1; n <= 8; ++n) {
        if (format == *kInterleaved16[n - 1])
            *out = {1, n, 16};
        else if (format == *kInterleaved32[n - 1])
            *out = {1, n, 32};
        else if (format == *kInterleavedFloat[n - 1])
            *out = {1, n, 32};
        else if (n >= 2 && format == *kPlanar16[n - 2])
            *out = {n, 1, 16};
        else if (n >= 2 && format == *kPlanarFloat[n - 2])
            *out = {n, 1, 32};
        else
            continue;
        return true;
    }
    return false;
}

// Greatest common divisor of the absolute values; 1 when either is 0.
int64_t RatioDivisor(int64_t a, int64_t b) {
    // Without this, two zeros would give a divisor of 0 for the caller to divide by. A single zero
    // leaves the fraction unreduced, as in 0/600000000.
    if (a == 0 || b == 0) return 1;
    // Negating in unsigned arithmetic avoids signed overflow for the smallest int64_t, whose
    // absolute value is 2^63.
    const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    const uint64_t g = std::gcd(ua, ub);
    // A divisor of 2^63 arises only when both inputs are the smallest int64_t; it does not fit the
    // return type, so the fraction is left unreduced.
    return g > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 1 : static_cast<int64_t>(g);
}

// Returns true when the doubled value fits. On overflow the builtin still stores the wrapped
// value, so callers double a local copy and drop it on failure.
bool DoubleInto(int64_t* value) {
    return !__builtin_mul_overflow(*value, int64_t{2}, value);
}

// The swapped and unswapped numbers share the same geometry and differ only in which eye comes
// first, so size and ratio rules treat them alike.
bool IsSideBySide(int32_t packing) {
    return packing == kFramePacking_SideBySide || packing == kFramePacking_SideBySideSwapped;
}
bool IsTopBottom(int32_t packing) {
    return packing == kFramePacking_TopBottom || packing == kFramePacking_TopBottomSwapped;
}
bool IsStandard(int32_t packing) {
    return packing == kFramePacking_Standard || packing == kFramePacking_StandardSwapped;
}

HRESULT UnsupportedS3DType(int32_t packing) {
    TESSARY_TRACE(DebugLevel_Warning, "Unsupported S3D type: %d\n", packing);
    return E_NOT_SUPPORTED_BY_INSTANCE;
}

// The render rule on a ratio in place; the ratio is kept on failure.
HRESULT ApplyRenderPacking(MediaRatio* ratio, int32_t packing, int32_t mode) {
    // Work on a copy, because a failed doubling leaves a wrapped number behind.
    MediaRatio r = *ratio;
    bool ok = true;
    // A view with half the columns fills the same width only if its pixels are twice as wide: 1:1
    // becomes 2:1.
    if (IsSideBySide(packing)) {
        ok = DoubleInto(&r.Numerator);
    } else if (IsTopBottom(packing)) {
        // Mode 1 keeps the ratio as it is; with other modes 1:1 becomes 1:2.
        if (mode != 1) ok = DoubleInto(&r.Denominator);
    } else if (IsStandard(packing)) {
        // The mode works the opposite way here: mode 1 turns 1:1 into 1:2 and other modes change
        // nothing.
        if (mode == 1) ok = DoubleInto(&r.Denominator);
    } else {
        TESSARY_TRACE(DebugLevel_Warning, "Unsupported framePacking: %d\n", packing);
        return E_NOT_SUPPORTED_BY_INSTANCE;
    }
    if (!ok) return E_INVALIDARG;
    *ratio = r;
    return S_OK;
}

}  // namespace

// Everything that can fail is checked before the first array write, so a caller's arrays are
// untouched whenever -1 comes back.
int32_t GetFormatVideoPlaneLayout(const GUID& format, int32_t width, int32_t height, int32_t maxPlanes,
                                  int32_t* alignments, int32_t* pitches, int64_t* planeSizes, int32_t* bitsPerPixel,
                                  int32_t* rows) {
    const VideoLayout* layout = FindVideoLayout(format);
    if (!layout) {
        char name[kNameBufferSize];
        TESSARY_TRACE(DebugLevel_Warning, "Unsupported Video Format: %s\n",
                      GetMediaGuidName(format, name, sizeof name));
        return -1;
    }
    // The count query comes before the size check, so it works even with a meaningless width and
    // height.
    if (maxPlanes == 0) return layout->PlaneCount;
    // A negative maxPlanes also ends here, since it is below every plane count.
    if (maxPlanes < layout->PlaneCount) {
        TESSARY_TRACE(DebugLevel_Error, "Planes-Count %d out of Range %d\n", layout->PlaneCount, maxPlanes);
        return -1;
    }
    if (width < 0 || height < 0) {
        TESSARY_TRACE(DebugLevel_Warning, "Invalid Video Size: %d:%d\n", width, height);
        return -1;
    }
    // Pitches are worked out in 64 bits in a pass of their own, so that a later plane that is too
    // long cannot leave earlier planes already written.
    int64_t planePitch[kMaxMediaPlanes] = {};
    for (int32_t i = 0; i < layout->PlaneCount; ++i) {
        // Partial bytes round up: 5 pixels at 4 bits are 20 bits, and (20 + 7) / 8 gives 3 bytes.
        const int64_t rowBytes = (int64_t{layout->Bits[i]} * width + 7) / 8;
        // Round up to a multiple of 16: 1918 bytes become 1920, 1920 stays, and a zero width gives
        // pitch 0.
        planePitch[i] = (kMediaPlaneAlignment + rowBytes - 1) / kMediaPlaneAlignment * kMediaPlaneAlignment;
        // At 128 bits per pixel, a width of 134217728 gives a pitch of 2^31, one more than int32_t
        // can hold.
        if (planePitch[i] > std::numeric_limits<int32_t>::max()) {
            TESSARY_TRACE(DebugLevel_Warning, "Invalid Video Size: %d:%d\n", width, height);
            return -1;
        }
    }
    for (int32_t i = 0; i < layout->PlaneCount; ++i) {
        // Integer division drops an odd row: height 5 with divisor 2 gives 2 rows.
        const int32_t planeRows = height / layout->Divisor[i];
        if (alignments) alignments[i] = kMediaPlaneAlignment;
        if (pitches) pitches[i] = static_cast<int32_t>(planePitch[i]);
        // The product is taken before the division, so an odd height counts half a row that rows
        // leaves out: pitch 16, height 5 and divisor 2 give 40 bytes but 2 rows. Pitch and height
        // each fit in 31 bits, so the product cannot overflow.
        if (planeSizes) planeSizes[i] = planePitch[i] * height / layout->Divisor[i];
        if (bitsPerPixel) bitsPerPixel[i] = layout->Bits[i];
        if (rows) rows[i] = planeRows;
    }
    return layout->PlaneCount;
}

int32_t GetFormatAudioPlaneLayout(const GUID& format, int32_t samples, int32_t maxPlanes, int32_t* alignments,
                                  int32_t* bytesPerSample, int64_t* planeSizes, int32_t* bitsPerSample,
                                  int32_t* channels) {
    AudioLayout layout{};
    if (!FindAudioLayout(format, &layout)) {
        char name[kNameBufferSize];
        TESSARY_TRACE(DebugLevel_Warning, "Unsupported Audio Format: %s\n",
                      GetMediaGuidName(format, name, sizeof name));
        return -1;
    }
    // Unlike the video function, a maxPlanes of 0 is not a count query: it fails here, because
    // each layout has at least one plane.
    if (maxPlanes < layout.Planes) {
        TESSARY_TRACE(DebugLevel_Error, "Planes-Count %d out of Range %d\n", layout.Planes, maxPlanes);
        return -1;
    }
    if (samples < 0) {
        TESSARY_TRACE(DebugLevel_Warning, "Invalid Audio Sample-Count: %d\n", samples);
        return -1;
    }
    // This covers one sample of each channel in the plane: C6_FLOAT32 gives 6 * 32 / 8 = 24 bytes
    // in its single plane, P6_FLOAT32 gives 4 bytes in each of six.
    const int32_t sampleBytes = layout.ChannelsPerPlane * layout.Bits / 8;
    // For 1001 samples of 4 bytes, 4004 bytes round up to 4016. The multiplication is done in 64
    // bits because large sample counts would overflow 32.
    const int64_t planeBytes = (int64_t{samples} * sampleBytes + 15) / 16 * 16;
    for (int32_t i = 0; i < layout.Planes; ++i) {
        if (alignments) alignments[i] = kMediaPlaneAlignment;
        if (bytesPerSample) bytesPerSample[i] = sampleBytes;
        if (planeSizes) planeSizes[i] = planeBytes;
        if (bitsPerSample) bitsPerSample[i] = layout.Bits;
    }
    if (channels) *channels = layout.Planes * layout.ChannelsPerPlane;
    return layout.Planes;
}

HRESULT BuildVideoS3DFrameCpuMemoryFrom(CVideoS3DFrameCpuMemoryProperty* s3d,
                                        const CVideoFrameCpuMemoryProperty* memory, int32_t packing) {
    if (!s3d) return E_POINTER;
    // Clearing comes before the remaining checks so that later failures leave two empty views. The
    // source description must therefore not lie inside s3d, or it would be wiped before it is
    // read.
    std::memset(s3d, 0, sizeof *s3d);
    if (!memory) return E_POINTER;

    int32_t bits[kMaxMediaPlanes] = {};
    int32_t rows[kMaxMediaPlanes] = {};
    // Only bits and rows are requested. The pitches come from the frame itself, as its memory need
    // not be packed the way the layout computes.
    const int32_t planeCount = GetFormatVideoPlaneLayout(memory->Format, memory->Width, memory->Height, kMaxMediaPlanes,
                                                         nullptr, nullptr, nullptr, bits, rows);
    // Besides an unknown format, this catches a negative size and a row too long for a 32-bit
    // pitch.
    if (planeCount <= 0) return E_FAIL;

    // Both eyes see the whole frame, so the swapped number has the same result as the plain one.
    // The status 1 is not negative and so passes an hr < 0 test as success.
    if (IsStandard(packing)) {
        s3d->Left = *memory;
        s3d->Right = *memory;
        return 1;
    }
    if (!IsSideBySide(packing) && !IsTopBottom(packing)) return UnsupportedS3DType(packing);

    // The first view is the left or top half: the left eye for even numbers, the right eye for odd.
    CVideoFrameCpuMemoryProperty& first = (packing & 1) ? s3d->Right : s3d->Left;
    // References let the code below think in memory order while the eyes land in the right member:
    // for packing 3, first is Right and second is Left.
    CVideoFrameCpuMemoryProperty& second = (packing & 1) ? s3d->Left : s3d->Right;
    for (CVideoFrameCpuMemoryProperty* view : {&first, &second}) {
        view->Format = memory->Format;
        view->Extra[0] = memory->Extra[0];
        view->Extra[1] = memory->Extra[1];
    }

    if (IsSideBySide(packing)) {
        // An odd width loses its last column: 1921 gives two views of 960, and column 1920 belongs
        // to neither.
        first.Width = second.Width = memory->Width / 2;
        first.Height = second.Height = memory->Height;
        for (int32_t i = 0; i < planeCount; ++i) {
            const CVideoFramePlane& in = memory->Planes[i];
            first.Planes[i] = in;
            second.Planes[i] = in;
            // Halve the width first so the offset matches the view width. For 1920 pixels,
            // BGRA_UNIT8 starts the second view 960 * 4 = 3840 bytes in, and a YUV420P chroma
            // plane 480 bytes in. The pitch stays that of the full frame, because each step to the
            // next row must still pass both halves.
            const int64_t offset = (int64_t{memory->Width / 2} * bits[i] + 7) / 8;
            // A null plane stays null; adding the offset would turn it into a pointer that looks
            // usable.
            if (in.Data) second.Planes[i].Data = in.Data + offset;
        }
        return S_OK;
    }

    // An odd height is only reported. The split goes ahead, and the last row of a full-height
    // plane is in neither view.
    if (memory->Height % 2 != 0) {
        TESSARY_TRACE(DebugLevel_Warning, "FramePacking_S3D_TopBottom with odd Height: %d:%d\n", memory->Width,
                      memory->Height);
    }
    first.Width = second.Width = memory->Width;
    first.Height = second.Height = memory->Height / 2;
    // rows already reflects the vertical divisor, so each plane is cut at its own middle: at
    // height 1080, YUV420P luma moves by 540 pitches and chroma by 270.
    for (int32_t i = 0; i < planeCount; ++i) {
        const CVideoFramePlane& in = memory->Planes[i];
        first.Planes[i] = in;
        second.Planes[i] = in;
        // Rows are counted in the plane's own pitch, which may exceed the packed layout's.
        const int64_t offset = int64_t{in.Pitch} * (rows[i] / 2);
        if (in.Data) second.Planes[i].Data = in.Data + offset;
    }
    return S_OK;
}

HRESULT BuildVideoS3DFrameCpuMemoryFrom(CVideoS3DFrameCpuMemoryProperty* s3d,
                                        const CVideoFrameCpuMemoryProperty* memory, const GUID& packing) {
    int32_t number = 0;
    const HRESULT hr = VideoFramePackingFromGuid(&number, packing);
    if (hr < 0) {
        // The overload taking a number does the clearing otherwise, but it is not reached on this
        // path.
        if (s3d) std::memset(s3d, 0, sizeof *s3d);
        return hr;
    }
    return BuildVideoS3DFrameCpuMemoryFrom(s3d, memory, number);
}

// The swapped numbers 1, 3 and 5 are never produced, so exchanged eyes can be requested only
// through the overloads taking a number.
HRESULT VideoFramePackingFromGuid(int32_t* number, const GUID& packing) {
    if (!number) return E_POINTER;
    *number = kFramePacking_Standard;
    if (packing == FramePacking_S3D_SideBySide) {
        *number = kFramePacking_SideBySide;
    } else if (packing == FramePacking_S3D_TopBottom) {
        *number = kFramePacking_TopBottom;
    } else if (packing != FramePacking_Standard && packing != Tessary::GUID_Null) {
        char name[kNameBufferSize];
        TESSARY_TRACE(DebugLevel_Warning, "Unsupported S3D FramePacking: %s\n",
                      GetMediaGuidName(packing, name, sizeof name));
        return E_NOT_SUPPORTED_BY_INSTANCE;
    }
    return S_OK;
}

// The default is stored before the GUID is examined, so an unknown camera type still leaves the
// standard number behind.
HRESULT VideoCameraTypeFromGuid(int32_t* number, const GUID& cameraType) {
    if (!number) return E_POINTER;
    *number = kCameraType_Standard;
    if (cameraType == CameraType_Spherical) {
        *number = kCameraType_Spherical;
    } else if (cameraType != CameraType_Standard && cameraType != Tessary::GUID_Null) {
        char name[kNameBufferSize];
        TESSARY_TRACE(DebugLevel_Warning, "Unsupported cameraType: %s\n",
                      GetMediaGuidName(cameraType, name, sizeof name));
        return E_NOT_SUPPORTED_BY_INSTANCE;
    }
    return S_OK;
}

HRESULT GetVideoS3DFrameSize(MediaVideoSize* out, const MediaVideoSize& size, int32_t packing) {
    if (!out) return E_POINTER;
    // The copy keeps out untouched when the packing is unsupported, and lets out and size be the
    // same object.
    MediaVideoSize r = size;
    if (IsSideBySide(packing)) {
        r.Width /= 2;
    } else if (IsTopBottom(packing)) {
        r.Height /= 2;
    } else if (!IsStandard(packing)) {
        return UnsupportedS3DType(packing);
    }
    *out = r;
    return S_OK;
}

HRESULT GetVideoS3DFrameSize(MediaVideoSize* out, const MediaVideoSize& size, const GUID& packing) {
    if (!out) return E_POINTER;
    int32_t number = 0;
    const HRESULT hr = VideoFramePackingFromGuid(&number, packing);
    // On an unknown GUID the full size is handed back with the error, whereas an unknown number
    // leaves out unwritten.
    if (hr < 0) {
        *out = size;
        return hr;
    }
    return GetVideoS3DFrameSize(out, size, number);
}

// There is no mode here: top and bottom packing doubles the denominator in every case, and the
// standard packings pass the ratio through.
HRESULT GetVideoS3DFramePixelAspectRatio(MediaRatio* out, const MediaRatio& ratio, int32_t packing) {
    if (!out) return E_POINTER;
    MediaRatio r = ratio;
    bool ok = true;
    if (IsSideBySide(packing)) {
        ok = DoubleInto(&r.Numerator);
    } else if (IsTopBottom(packing)) {
        ok = DoubleInto(&r.Denominator);
    } else if (!IsStandard(packing)) {
        return UnsupportedS3DType(packing);
    }
    // Doubling fails once a part reaches 2^62; out then keeps its previous value.
    if (!ok) return E_INVALIDARG;
    *out = r;
    return S_OK;
}

HRESULT GetVideoS3DFramePixelAspectRatio(MediaRatio* out, const MediaRatio& ratio, const GUID& packing) {
    if (!out) return E_POINTER;
    int32_t number = 0;
    const HRESULT hr = VideoFramePackingFromGuid(&number, packing);
    // As with the size, a failed conversion still stores the input ratio.
    if (hr < 0) {
        *out = ratio;
        return hr;
    }
    return GetVideoS3DFramePixelAspectRatio(out, ratio, number);
}

// The input is stored first and adjusted in place, so on an unsupported packing or an overflow out
// holds the unchanged ratio.
HRESULT GetRenderPixelAspectRatio(MediaRatio* out, const MediaRatio& ratio, int32_t packing, int32_t mode) {
    if (!out) return E_POINTER;
    *out = ratio;
    return ApplyRenderPacking(out, packing, mode);
}

HRESULT GetRenderPixelAspectRatio(float* out, float ratio, int32_t packing, int32_t mode) {
    if (!out) return E_POINTER;
    constexpr int64_t kBase = 600000000;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double product = static_cast<double>(ratio) * static_cast<double>(kBase);
    // Converting a double outside the int64_t range is undefined, so such products take the
    // smallest value instead; NaN fails both comparisons and goes the same way. Adding 0.5 makes
    // the truncation round positive products to the nearest integer.
    const int64_t numerator = (product >= -kLimit && product < kLimit) ? static_cast<int64_t>(product + 0.5)
                                                                       : std::numeric_limits<int64_t>::min();
    // Reducing first keeps the parts small before one is doubled. A ratio of 0.5 becomes
    // 300000000/600000000, then 1/2, and side by side makes it 2/2, which returns 1.0.
    const int64_t divisor = RatioDivisor(numerator, kBase);
    MediaRatio r{numerator / divisor, kBase / divisor};
    const HRESULT hr = ApplyRenderPacking(&r, packing, mode);
    // The caller's own float is returned rather than the rounded fraction.
    if (hr < 0) {
        *out = ratio;
        return hr;
    }
    *out = (r.Numerator == 0 || r.Denominator == 0)
               ? 0.0f
               : static_cast<float>(static_cast<double>(r.Numerator) / static_cast<double>(r.Denominator));
    return S_OK;
}

}  // namespace Orvane::Media
