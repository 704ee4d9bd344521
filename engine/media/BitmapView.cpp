// Matrix headers over caller pictures, bitmaps over matrices, and the bitmap row copy.
#include "media/BitmapView.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "runtime/Exception.h"
#include "media/PixelFormats.h"

namespace Orvane::Quillane {

using Tessary::E_FAIL;
using Tessary::E_INVALIDARG;
using Tessary::E_NOT_SUPPORTED_BY_INSTANCE;
using Tessary::E_POINTER;
using Tessary::S_OK;

namespace {

// The caller's plane 0 as the header builders see it.
struct PlaneSource {
    int32_t Width;
    int32_t Height;
    void* Data;
    int32_t Pitch;
};

// Validates the plane for a view of field 0, 1 or 2 and builds the header into out.
HRESULT BuildPlaneHeader(cv::Mat* out, int32_t cvType, const PlaneSource& plane, int32_t field) {
    if (plane.Width <= 0 || plane.Height <= 0) return E_INVALIDARG;
    if (!plane.Data) return E_POINTER;
    // Widened before multiplying, because width times element size can pass 32 bits. A CV_8UC3 row
    // of 1920 pixels gives 5760.
    const int64_t rowBytes = int64_t{plane.Width} * static_cast<int64_t>(CV_ELEM_SIZE(cvType));
    // Halving drops an odd last row: 5 rows give 2 for either field. A one-row picture gives 0,
    // which the next test refuses.
    const int32_t rows = field == 0 ? plane.Height : plane.Height / 2;
    if (rows <= 0) return E_INVALIDARG;

    // The distance between two rows of the picture; packed when the pitch is 0 or when a
    // whole-picture view has a single row (its pitch is never used).
    int64_t pitch = rowBytes;
    if (plane.Pitch != 0 && !(field == 0 && plane.Height == 1)) {
        if (plane.Pitch < 0 || plane.Pitch < rowBytes) return E_INVALIDARG;
        // OpenCV raises an exception for a step that is no multiple of the channel size, so such a
        // pitch becomes a status code before the matrix is built.
        if (plane.Pitch % CV_ELEM_SIZE1(cvType) != 0) return E_INVALIDARG;
        pitch = plane.Pitch;
    }
    uint8_t* data = static_cast<uint8_t*>(plane.Data);
    int64_t step = pitch;
    // A field is an ordinary matrix whose step skips every other row. With a pitch of 5760 the
    // step becomes 11520, and field 2 starts 5760 bytes in, on row 1.
    if (field != 0) {
        step = 2 * pitch;
        if (field == 2) data += pitch;
    }
    *out = cv::Mat(rows, plane.Width, cvType, data, static_cast<size_t>(step));
    return S_OK;
}

HRESULT CvTypeOfCode(int32_t code, int32_t* cvType) {
    return QuillaneFormat2Cv(code, cvType) < 0 ? E_NOT_SUPPORTED_BY_INSTANCE : S_OK;
}

// field must already be 0, 1 or 2, since BuildPlaneHeader would treat a 3 like field 1. Only plane
// 0 is read.
HRESULT BitmapHeader(cv::Mat* out, const T_Bitmap* bitmap, int32_t field) {
    if (!out || !bitmap) return E_POINTER;
    int32_t cvType = 0;
    const HRESULT hr = CvTypeOfCode(bitmap->Format, &cvType);
    if (hr < 0) return hr;
    const PlaneSource plane{bitmap->Width, bitmap->Height, bitmap->Plane[0].Data, bitmap->Plane[0].Pitch};
    return BuildPlaneHeader(out, cvType, plane, field);
}

}  // namespace

HRESULT CreateMatFromBitmap(cv::Mat* out, const T_Bitmap* bitmap) {
    return BitmapHeader(out, bitmap, 0);
}

HRESULT CreateMatFromBitmapField(cv::Mat* out, const T_Bitmap* bitmap, int32_t field) {
    if (!out || !bitmap) return E_POINTER;
    // Masking turns 5 into 1 and 6 into 2, so once 3 is refused the builder gets only values it
    // handles.
    const int32_t which = field & 3;
    if (which == 3) return E_FAIL;
    return BitmapHeader(out, bitmap, which);
}

HRESULT CreateMatFromCpuMemory(cv::Mat* out, const Media::CVideoFrameCpuMemoryProperty* memory) {
    if (!out || !memory) return E_POINTER;
    int32_t code = 0;
    if (MediaGuid2QuillaneFormat(memory->Format, &code) < 0) return E_NOT_SUPPORTED_BY_INSTANCE;
    int32_t cvType = 0;
    const HRESULT hr = CvTypeOfCode(code, &cvType);
    if (hr < 0) return hr;
    const PlaneSource plane{memory->Width, memory->Height, memory->Planes[0].Data, memory->Planes[0].Pitch};
    return BuildPlaneHeader(out, cvType, plane, 0);
}

HRESULT BuildBitmapFromMat(T_Bitmap* out, const cv::Mat& mat, int32_t code) {
    if (!out || !mat.data) return E_POINTER;
    int32_t cvType = 0;
    const HRESULT hr = CvTypeOfCode(code, &cvType);
    if (hr < 0) return hr;
    if (mat.type() != cvType || mat.dims != 2) return E_INVALIDARG;
    // The step is tested before it is narrowed to the 32-bit Pitch. All tests precede the first
    // write, so a refused call leaves out as it was.
    if (mat.step[0] > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return E_INVALIDARG;
    out->Format = code;
    out->Width = mat.cols;
    out->Height = mat.rows;
    out->PixelAspect = 1.0f;
    out->Plane[0].Pitch = static_cast<int32_t>(mat.step[0]);
    // The bitmap takes no reference to the matrix, so the pixel memory must be kept alive for as
    // long as the bitmap is used.
    out->Plane[0].Data = mat.data;
    return S_OK;
}

void CopyBitmap(const T_Bitmap* src, const T_Bitmap* tar) {
    TESSARY_CHECK_POINTER(src);
    TESSARY_CHECK_POINTER(tar);
    if (src->Format != tar->Format || src->Width != tar->Width || src->Height != tar->Height) {
        TESSARY_THROW(E_INVALIDARG, "src and tar must the same format/size");
    }
    if (src->Width < 0) TESSARY_THROW(E_INVALIDARG, "Width");
    const int64_t rowBytes = QuillaneFormatRowBytes(src->Format, src->Width);
    if (rowBytes < 0) TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "Format");

    const T_BitmapPlane& from = src->Plane[0];
    const T_BitmapPlane& to = tar->Plane[0];
    const auto magnitude = [](int32_t pitch) { return pitch < 0 ? -int64_t{pitch} : int64_t{pitch}; };
    // A pitch of 0 fails here for any row that has bytes; the packed meaning it has for the matrix
    // builders does not apply to copies.
    if (magnitude(to.Pitch) < rowBytes || magnitude(from.Pitch) < rowBytes) {
        TESSARY_THROW(E_INVALIDARG, "tar.Plane[p].Pitch or src.Plane[p].Pitch");
    }
    if (!to.Data || !from.Data) TESSARY_THROW(E_INVALIDARG, "tar.Plane[p].Data or src.Plane[p].Data");
    if ((to.Data == from.Data && to.Pitch == from.Pitch) || src->Height <= 0) return;

    const uint8_t* source = static_cast<const uint8_t*>(from.Data);
    uint8_t* target = static_cast<uint8_t*>(to.Data);
    for (int32_t y = 0; y < src->Height; ++y) {
        // Data is taken as the address of row 0 whatever the pitch's sign: with -400, row 2 lies
        // at Data - 800. A bottom-up source thus keeps its row order in a top-down target. Only
        // rowBytes are moved, so padding in the target rows is untouched.
        std::memmove(target + static_cast<ptrdiff_t>(y) * to.Pitch, source + static_cast<ptrdiff_t>(y) * from.Pitch,
                     static_cast<size_t>(rowBytes));
    }
}

}  // namespace Orvane::Quillane
