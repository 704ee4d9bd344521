// Reference colours (black and white) in the sample bytes of a pixel format, and the colour
// sample and component-description records of the eight formats that have them.
#pragma once

#include <cstdint>

#include "media/MediaGuids.h"
#include "runtime/Status.h"

namespace Orvane::Media {

using Tessary::HRESULT;

// Component ids of a colour sample.
inline constexpr int32_t kColorComponent_R = 1;
inline constexpr int32_t kColorComponent_G = 2;
inline constexpr int32_t kColorComponent_B = 3;
inline constexpr int32_t kColorComponent_Alpha = 4;  // also the filler byte X
inline constexpr int32_t kColorComponent_Y = 5;
inline constexpr int32_t kColorComponent_U = 6;  // Cb
inline constexpr int32_t kColorComponent_V = 7;  // Cr

// Sample encodings.
inline constexpr int32_t kColorEncoding_UInt8 = 1;
inline constexpr int32_t kColorEncoding_UInt16 = 2;
inline constexpr int32_t kColorEncoding_Float32 = 3;

// Format families.
inline constexpr int32_t kColorFamily_RGB = 1;
inline constexpr int32_t kColorFamily_YUV = 2;

struct MediaColorSample {
    int32_t Component;
    int32_t Encoding;
    union {
        uint8_t U8;  // first byte
        uint16_t U16;
        float F32;
        uint8_t Bytes[4];
    } Value;
};

struct MediaColorPlaneSamples {
    int32_t SampleCount;  // at most 4
    MediaColorSample Samples[4];
};

// The samples of one pixel (or sample group) in up to four planes (212 bytes).
struct MediaColorComponentDescription {
    int32_t PlaneCount;  // at most 4
    MediaColorPlaneSamples Planes[4];
};
static_assert(sizeof(MediaColorSample) == 12);
static_assert(sizeof(MediaColorComponentDescription) == 212);

// The formats of the reference-colour table, by index 0..7: BGRX, BGRA, ARGB, BGR (8-bit),
// VUY444, VUYA444, VUY444_INT16, VUYA444_INT16.
inline constexpr int32_t kRefColorFormatCount = 8;

// The index of a format in the reference-colour table, or -1.
int32_t FindRefColorFormat(const GUID& format);

// The bytes of black or white (MediaRefColor_Black / MediaRefColor_White) in a format of the
// reference-colour table: one plane of one pixel. Throws IException: E_POINTER for a null
// usedPlaneCount ("pUsedPlaneCount") or sizes ("pSize"); E_NOT_FOUND for another colour
// ("refColor") or format ("format"); E_INVALIDARG for maxPlaneCount below 1 or a given
// buffer smaller than the sample. Without values (or a null values[i]) sizes[i] only receives
// the sample's byte size. usedPlaneCount receives 1, groupWidth (optional) 1. Returns S_OK.
HRESULT GetFormatRefColor(const GUID& format, const GUID& refColor, int32_t maxPlaneCount, int32_t* usedPlaneCount,
                          int32_t* sizes, uint8_t* const* values, int32_t* groupWidth);

// Family code (kColorFamily_*) and component description (all values 0) of table index
// 0..7. E_POINTER for a null output, E_INVALIDARG for another index.
HRESULT GetRefColorFormatFamily(int32_t index, int32_t* family);
HRESULT GetRefColorFormatLayout(int32_t index, MediaColorComponentDescription* description);

// Byte size of a sample encoding (1, 2 or 4); any other encoding gives 0 and E_UNEXPECTED.
HRESULT ColorEncodingSize(int32_t encoding, int32_t* size);

}  // namespace Orvane::Media
