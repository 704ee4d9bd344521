// OcvCpuMediaDrawingService: outlines, filled shapes and text drawn with OpenCV into the
// memory of a locked CPU video frame.
//
// Every drawing operation takes an argument it does not read, then the target frame's value
// set (read while the caller holds the frame locked: MediaVideoFrameKey_FramePacking,
// MediaVideoFrameKey_CpuMemory or, side by side, MediaVideoFrameKey_S3DCpuMemory). Colours are
// RGBA floats in 0..1 that replace the covered samples (alpha is written as a channel, not
// blended); YCbCr formats get them through the colour-space service (BT.601). Side-by-side
// frames get the same drawing in both eyes; any packing other than standard or side by side is
// refused with 0x80500002 "FramePacking-Value", a format without a drawing family with
// 0x80500002 "Media-Format". Only planes whose description has memory are drawn.
//
// Coordinates go to OpenCV in 16.16 fixed point (integers shifted by 16, floats x 65536
// truncated), so they must lie within -32768..32767 (ellipse corners within -16384..16383);
// coordinates, radii, angles, sizes and thicknesses outside that range or not finite are
// refused with 0x80070057 before anything is drawn. Thicknesses above 255 and OpenCV's own
// refusals (a negative radius, a reversed ellipse box) are printed ("ocv-Excption") and answered
// with 0x8000FFFF. A failure in the right eye leaves the left eye drawn. The service never
// locks frames and keeps no drawing state; it may be used from several threads at once.
#pragma once

#include <cstdint>

#include "media/MediaFrame.h"

namespace Orvane::Media {

class IOcvCpuMediaDrawingService : public IObjectProvider {
public:
    virtual HRESULT DrawRectangle32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* lt,
                                     const int32_t* rb, const float* color, int32_t thickness) = 0;
    virtual HRESULT DrawRectangle32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* lt,
                                     const float* rb, const float* color, float thickness) = 0;
    virtual HRESULT FillRectangle32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* lt,
                                     const int32_t* rb, const float* color) = 0;
    virtual HRESULT FillRectangle32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* lt,
                                     const float* rb, const float* color) = 0;
    virtual HRESULT DrawLine32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* p0,
                                const int32_t* p1, const float* color, int32_t thickness) = 0;
    virtual HRESULT DrawLine32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* p0, const float* p1,
                                const float* color, float thickness) = 0;
    virtual HRESULT DrawCircle32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* center,
                                  int32_t radius, const float* color, int32_t thickness) = 0;
    virtual HRESULT DrawCircle32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* center, float radius,
                                  const float* color, float thickness) = 0;
    virtual HRESULT FillCircle32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* center,
                                  int32_t radius, const float* color) = 0;
    virtual HRESULT FillCircle32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* center, float radius,
                                  const float* color) = 0;
    // The ellipse inscribed in the box lt..rb, rotated by angle degrees about its centre.
    virtual HRESULT DrawEllipse32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* lt,
                                   const int32_t* rb, const float* color, float angle, int32_t thickness) = 0;
    virtual HRESULT DrawEllipse32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* lt, const float* rb,
                                   const float* color, float angle, float thickness) = 0;
    virtual HRESULT FillEllipse32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* lt,
                                   const int32_t* rb, const float* color, float angle) = 0;
    virtual HRESULT FillEllipse32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* lt, const float* rb,
                                   const float* color, float angle) = 0;
    // points holds count (x, y) pairs; offset (or null) is added to each. A negative count is
    // refused with 0x80070057 "Alloc".
    virtual HRESULT DrawPolygon32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* points,
                                   int32_t count, bool closed, const int32_t* offset, const float* color,
                                   int32_t thickness) = 0;
    virtual HRESULT DrawPolygon32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* points,
                                   int32_t count, bool closed, const float* offset, const float* color,
                                   float thickness) = 0;
    virtual HRESULT FillPolygon32i(IUnknown* unused, IValueSet* targetFrameSettings, const int32_t* points,
                                   int32_t count, bool convex, const int32_t* offset, const float* color) = 0;
    virtual HRESULT FillPolygon32f(IUnknown* unused, IValueSet* targetFrameSettings, const float* points,
                                   int32_t count, bool convex, const float* offset, const float* color) = 0;
    // Text in FONT_HERSHEY_DUPLEX at fontSize x 3/7, antialiased; (x, y) is the top-left
    // corner of the text box. The thickness is rounded up.
    virtual HRESULT DrawTextCI(IUnknown* unused, IValueSet* pTargetFrameSettings, const char* pText, int32_t x,
                               int32_t y, const float* color, float fontSize, float thickness) = 0;
    virtual HRESULT DrawTextWI(IUnknown* unused, IValueSet* pTargetFrameSettings, const wchar_t* pText, int32_t x,
                               int32_t y, const float* color, float fontSize, float thickness) = 0;
    // pSize = {width, height + thickness + 2} of the text (no baseline); no frame is read.
    virtual HRESULT GetTextSizeCI(int32_t* pSize, IUnknown* unused, const char* pText, float fontSize,
                                  float thickness) = 0;
    virtual HRESULT GetTextSizeWI(int32_t* pSize, IUnknown* unused, const wchar_t* pText, float fontSize,
                                  float thickness) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IOcvCpuMediaDrawingService, "55D5A46C-6DA6-4454-83C5-1B7DFE9A59E5");

inline constexpr GUID CLSID_OcvCpuMediaDrawingService = Tessary::MakeGuid("ADF56EFB-800A-4879-A04B-632B43FFB67D");
inline constexpr GUID CATID_MediaDrawingService = Tessary::MakeGuid("D99B8557-4A54-4591-8981-C95BF355F9A7");

// Keeps the registered class in a static link.
void LinkOcvCpuMediaDrawingService();

}  // namespace Orvane::Media
