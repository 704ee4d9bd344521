// Reference colours of the eight single-plane formats that the split-screen borders use.
#include "media/RefColor.h"

#include <cstring>

#include "runtime/Exception.h"

namespace Orvane::Media {

using Tessary::E_INVALIDARG;
using Tessary::E_NOT_FOUND;
using Tessary::E_POINTER;
using Tessary::E_UNEXPECTED;
using Tessary::S_OK;

namespace {

// Each table row stores black and white in the order the format keeps its components in memory, so
// producing a colour is a lookup followed by packing one pixel into bytes. FindRefColorFormat maps
// a GUID to a row index, and the family and layout functions accept that index. GetFormatRefColor
// reports failures through TESSARY_THROW, while the functions taking an index or encoding return a
// status. The table is constant, so calls do not affect one another.
struct RefColorFormat {
    const GUID* Format;
    int32_t Family;
    int32_t Encoding;
    int32_t SampleCount;
    int32_t Components[4];
    uint16_t Black[4];
    uint16_t White[4];
};

// A row's position is the index callers pass around, so reordering rows changes what a stored
// index means. The row count must match kRefColorFormatCount, because a missing row would leave a
// null Format that the search dereferences. In the YUV rows both colours keep U and V at the
// midpoint, 0x80 or 0x8000, and differ only in Y. Alpha is at its maximum in both colours.
const RefColorFormat kRefColorFormats[kRefColorFormatCount] = {
    {&MediaFormat_BGRX_UNIT8,
     kColorFamily_RGB,
     kColorEncoding_UInt8,
     4,
     {kColorComponent_B, kColorComponent_G, kColorComponent_R, kColorComponent_Alpha},
     {0x00, 0x00, 0x00, 0xFF},
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {&MediaFormat_BGRA_UNIT8,
     kColorFamily_RGB,
     kColorEncoding_UInt8,
     4,
     {kColorComponent_B, kColorComponent_G, kColorComponent_R, kColorComponent_Alpha},
     {0x00, 0x00, 0x00, 0xFF},
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {&MediaFormat_ARGB_UNIT8,
     kColorFamily_RGB,
     kColorEncoding_UInt8,
     4,
     {kColorComponent_Alpha, kColorComponent_R, kColorComponent_G, kColorComponent_B},
     {0xFF, 0x00, 0x00, 0x00},
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {&MediaFormat_BGR_UNIT8,
     kColorFamily_RGB,
     kColorEncoding_UInt8,
     3,
     {kColorComponent_B, kColorComponent_G, kColorComponent_R, 0},
     {0x00, 0x00, 0x00, 0},
     {0xFF, 0xFF, 0xFF, 0}},
    {&MediaFormat_VUY444,
     kColorFamily_YUV,
     kColorEncoding_UInt8,
     3,
     {kColorComponent_V, kColorComponent_U, kColorComponent_Y, 0},
     {0x80, 0x80, 0x00, 0},
     {0x80, 0x80, 0xFF, 0}},
    {&MediaFormat_VUYA444,
     kColorFamily_YUV,
     kColorEncoding_UInt8,
     4,
     {kColorComponent_V, kColorComponent_U, kColorComponent_Y, kColorComponent_Alpha},
     {0x80, 0x80, 0x00, 0xFF},
     {0x80, 0x80, 0xFF, 0xFF}},
    {&MediaFormat_VUY444_INT16,
     kColorFamily_YUV,
     kColorEncoding_UInt16,
     3,
     {kColorComponent_V, kColorComponent_U, kColorComponent_Y, 0},
     {0x8000, 0x8000, 0x0000, 0},
     {0x8000, 0x8000, 0xFFFF, 0}},
    {&MediaFormat_VUYA444_INT16,
     kColorFamily_YUV,
     kColorEncoding_UInt16,
     4,
     {kColorComponent_V, kColorComponent_U, kColorComponent_Y, kColorComponent_Alpha},
     {0x8000, 0x8000, 0x0000, 0xFFFF},
     {0x8000, 0x8000, 0xFFFF, 0xFFFF}},
};

// Zero marks an unknown encoding; ColorEncodingSize turns it into an error.
int32_t EncodingBytes(int32_t encoding) {
    switch (encoding) {
        case kColorEncoding_UInt8:
            return 1;
        case kColorEncoding_UInt16:
            return 2;
        case kColorEncoding_Float32:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

// Returns the row index, or -1 when the format has no reference colours.
int32_t FindRefColorFormat(const GUID& format) {
    for (int32_t i = 0; i < kRefColorFormatCount; ++i) {
        if (*kRefColorFormats[i].Format == format) return i;
    }
    return -1;
}

// sizes works both ways: it holds each buffer's capacity on entry when values are supplied, and
// receives the bytes needed. Calling with null values first gives the size to allocate.
HRESULT GetFormatRefColor(const GUID& format, const GUID& refColor, int32_t maxPlaneCount, int32_t* usedPlaneCount,
                          int32_t* sizes, uint8_t* const* values, int32_t* groupWidth) {
    if (!usedPlaneCount) TESSARY_THROW(E_POINTER, "pUsedPlaneCount");
    if (!sizes) TESSARY_THROW(E_POINTER, "pSize");
    const bool white = refColor == MediaRefColor_White;
    if (!white && refColor != MediaRefColor_Black) TESSARY_THROW(E_NOT_FOUND, "refColor");
    const int32_t index = FindRefColorFormat(format);
    if (index < 0) TESSARY_THROW(E_NOT_FOUND, "format");
    const RefColorFormat& row = kRefColorFormats[index];

    // One plane holding one sample group of one pixel.
    uint8_t bytes[16] = {};
    // Table rows use only the 8-bit and 16-bit encodings, so this is 1 or 2, and the largest pixel
    // is 4 * 2 = 8 bytes of the 16 available.
    const int32_t componentBytes = EncodingBytes(row.Encoding);
    const uint16_t* components = white ? row.White : row.Black;
    for (int32_t i = 0; i < row.SampleCount; ++i) {
        if (componentBytes == 1) {
            bytes[i] = static_cast<uint8_t>(components[i]);
        } else {
            // Copying the 16-bit value keeps the machine's byte order; component i starts at byte
            // 2 * i.
            std::memcpy(bytes + 2 * i, &components[i], sizeof(uint16_t));
        }
    }
    // VUY444_INT16 needs 3 * 2 = 6 bytes, BGRA_UNIT8 needs 4 * 1 = 4.
    const int32_t sampleBytes = row.SampleCount * componentBytes;
    constexpr int32_t kPlaneCount = 1;

    if (maxPlaneCount < 1) TESSARY_THROW(E_INVALIDARG, "maxPlaneCount too small");
    for (int32_t p = 0; p < kPlaneCount; ++p) {
        // A null array and a null entry are both treated as a size query for that plane.
        if (values && values[p]) {
            // The capacity is tested before anything is written, so a buffer that is too small and
            // its size stay unchanged.
            if (sizes[p] < sampleBytes) TESSARY_THROW(E_INVALIDARG, "pSize[i] too small");
            sizes[p] = sampleBytes;
            std::memcpy(values[p], bytes, static_cast<size_t>(sampleBytes));
        } else {
            sizes[p] = sampleBytes;
        }
    }
    *usedPlaneCount = kPlaneCount;
    if (groupWidth) *groupWidth = 1;
    return S_OK;
}

HRESULT GetRefColorFormatFamily(int32_t index, int32_t* family) {
    if (!family) return E_POINTER;
    // Both ends are checked, so the -1 of a failed search can be passed in and yields
    // E_INVALIDARG.
    if (index < 0 || index >= kRefColorFormatCount) return E_INVALIDARG;
    *family = kRefColorFormats[index].Family;
    return S_OK;
}

HRESULT GetRefColorFormatLayout(int32_t index, MediaColorComponentDescription* description) {
    if (!description) return E_POINTER;
    if (index < 0 || index >= kRefColorFormatCount) return E_INVALIDARG;
    const RefColorFormat& row = kRefColorFormats[index];
    MediaColorComponentDescription d;
    // Planes and samples the format does not use must read as zero. The description is built
    // locally and copied out only when complete.
    std::memset(&d, 0, sizeof d);
    d.PlaneCount = 1;
    d.Planes[0].SampleCount = row.SampleCount;
    // All components of a row share one encoding, and SampleCount keeps the unused fourth slot of
    // three-component formats out.
    for (int32_t i = 0; i < row.SampleCount; ++i) {
        d.Planes[0].Samples[i].Component = row.Components[i];
        d.Planes[0].Samples[i].Encoding = row.Encoding;
    }
    *description = d;
    return S_OK;
}

HRESULT ColorEncodingSize(int32_t encoding, int32_t* size) {
    if (!size) return E_POINTER;
    *size = EncodingBytes(encoding);
    // An unknown encoding still stores 0 in size before the error is returned.
    return *size != 0 ? S_OK : E_UNEXPECTED;
}

}  // namespace Orvane::Media
