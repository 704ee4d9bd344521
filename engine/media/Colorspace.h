// Colour conversions: the shared colour-space service (RGB <-> YCbCr on four-float pixels),
// the service slots through which clients keep it, and colour values (samples in 8-bit,
// 16-bit and float encodings, and colours in the layout of a reference-colour format).
#pragma once

#include <atomic>
#include <cstdint>

#include "media/MediaFrame.h"
#include "media/RefColor.h"

namespace Orvane::Media {

// Converts arrays of four-float pixels. RGB side {R, G, B, A} in 0..1; YCbCr side {Y, Cb, Cr,
// A} with Y in 0..1 and Cb, Cr in -0.5..0.5 (full-range BT.601, no offset); A is carried.
// GetObject hands out a new empty IValueSet for conversion settings (the key MediaColorimetry
// selects the matrix; none means BT.601) and answers 0x80500002 for any other IID, ppv
// untouched. The conversions refuse a null array (0x80004003 "pSource" / "pTarget"), a count
// outside 0..999999 (0x80070057 "count") and any colorimetry but BT.601 (0x80500002
// "Colorimetry"; BT.709 is recognised, not converted; an unknown value gives
// "MediaColorimetry-Value"). Source and target may be the same array. The service has no
// state; one instance is shared by the process.
class IMediaColorspaceService : public IObjectProvider {
public:
    virtual HRESULT RgbToYuv32f(IValueSet* settings, const float* pSource, float* pTarget, int32_t count) = 0;
    virtual HRESULT YuvToRgb32f(IValueSet* settings, const float* pSource, float* pTarget, int32_t count) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IMediaColorspaceService, "CEC04018-8A0B-4F3F-87E1-7FCC89173BA8");

inline constexpr GUID CLSID_MediaColorspaceService = Tessary::MakeGuid("5515CE22-BF30-42A8-8CB3-7250DF097FF6");

void LinkMediaColorspaceService();

// A client's hold on the service: the service and one settings set, each created on first
// use. The owner zero-initialises it and calls ReleaseService when it ends. Creation and
// SetColorimetry run under the slot's spin lock; both pointers are published atomically, so
// RgbToYuv and YuvToRgb read them without the lock once the service exists.
struct MediaColorspaceServiceSlot {
    std::atomic<int32_t> Lock{0};
    std::atomic<IMediaColorspaceService*> Service{nullptr};
    std::atomic<IValueSet*> Settings{nullptr};
};

namespace BulletColorspaceService {

// Creates or fetches the process-wide service of clsid (another class id than
// CLSID_MediaColorspaceService is first redirected when the registry knows a replacement).
// Prints "Could not create MediaColorspaceService\n" at the error level on failure; never
// throws.
HRESULT CreateService(const GUID& clsid, IMediaColorspaceService** service);

// Make sure the slot holds a service (and a settings set). The Unsafe forms are for callers
// that already serialise access to the slot. Return 0; failures throw IException
// ("CreateService", "Service->GetObject(,IID_IValueSet,)").
HRESULT UnsafeObtainService(MediaColorspaceServiceSlot* slot);
HRESULT ObtainService(MediaColorspaceServiceSlot* slot);
HRESULT UnsafeObtainSettings(MediaColorspaceServiceSlot* slot);
HRESULT ObtainSettings(MediaColorspaceServiceSlot* slot);

// Stores the colorimetry GUID in the slot's settings (made on first use); the store's status.
HRESULT SetColorimetry(MediaColorspaceServiceSlot* slot, const GUID& colorimetry);

// The service's conversion with the slot's settings (null when never made).
HRESULT RgbToYuv(MediaColorspaceServiceSlot* slot, const float* pSource, float* pTarget, int32_t count);
HRESULT YuvToRgb(MediaColorspaceServiceSlot* slot, const float* pSource, float* pTarget, int32_t count);

// Clears and releases the service, then the settings.
void ReleaseService(MediaColorspaceServiceSlot* slot);

}  // namespace BulletColorspaceService

// ---- Colour values. None throws; null pointers give 0x80004003, an encoding outside 1..3
// 0x80070057. ----

// Re-encodes source's value in target's encoding (target's component id untouched):
// 8 -> 16 bit x 257, 16 -> 8 bit >> 8, integer -> float / 255 or / 65535, float -> integer
// min(v x max + 0.5, max), 0 when not positive, truncated.
HRESULT ConvertColorSample(const MediaColorSample* source, MediaColorSample* target);
// Mode 2 (YCbCr components) between float and another encoding: a float source gets the
// offset of its component (U, V + 0.5; Y + 16/255) before encoding; an integer source into
// float gives 0x8000FFFF. Other modes and encoding pairs: ConvertColorSample.
HRESULT ConvertColorComponent(const MediaColorSample* source, int32_t mode, MediaColorSample* target);
// ConvertColorComponent with mode 1 for R, G, B, 2 for Y, U, V, 0 otherwise.
HRESULT ConvertColorSampleAuto(const MediaColorSample* source, MediaColorSample* target);
// Fills every target sample from the last source sample of the same component. A missing
// component gives 0x80500001 and skips the rest of its plane, as does a failed conversion;
// the result is the status of the last sample handled. More than 15 source samples, or plane
// or sample counts outside 0..4, give 0x80070057.
HRESULT ConvertColorDescription(const MediaColorComponentDescription* source,
                                MediaColorComponentDescription* target);
// One plane of four float samples: family 1 {R, G, B, A}, family 2 {Y, U, V, A} with the
// full-range matrix of colorimetry 0 or 1 (BT.601) or 2 (BT.709). Others: 0x80070057.
HRESULT ColorDescriptionFromRgba(const float* rgba, MediaColorComponentDescription* out, int32_t family,
                                 int32_t colorimetry);
// The colour in the layout of reference-colour format index 0..7 (0x80070057 otherwise).
HRESULT FormatColorFromRgba(const float* rgba, MediaColorComponentDescription* out, int32_t formatIndex,
                            int32_t colorimetry);
// The channel values of that layout in memory order as floats (integer scales kept), alpha
// appended when the format has none, 0 for missing channels.
HRESULT FormatColorChannels(const float* rgba, float* out, int32_t formatIndex, int32_t colorimetry);

}  // namespace Orvane::Media
