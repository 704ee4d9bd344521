// OcvTools: conversions between CPU video frames and OpenCV matrices.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "media/MediaFrame.h"

namespace Orvane::Media {

// Every operation answers a status code and reports its failures.
class IOcvTools : public IUnknown {
public:
    // A new frame holding a copy of mat (plane 0), created with the object's own frame factory
    // and answered as riid, unlocked. format GUID_NULL takes the format of mat's element type
    // (E_FAIL "Autodetect Format" when it has none). The frame must match mat: a width, height
    // or bytes per pixel of plane 0 that differ refuse with E_INVALIDARG, the frame released
    // and nothing written.
    virtual HRESULT FrameFromMat(const GUID& riid, void** ppv, const cv::Mat& mat, const GUID& format,
                                 const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                                 const MediaTime* timeCode, const MediaFrameRate* frameRate) = 0;
    // The same with the caller's factory (null: the own one) and optional frame settings;
    // settings need the caller's factory (E_UNEXPECTED "unsupported else") and must give the
    // matrix's size; the given properties take precedence over the settings.
    virtual HRESULT FrameFromMat2(const GUID& riid, void** ppv, const cv::Mat& mat,
                                  ICommonMediaVideoCpuFrameFactory* factory, IValueSet* settings, const GUID& format,
                                  const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                                  const MediaTime* timeCode, const MediaFrameRate* frameRate) = 0;
    // A deep copy of the frame's plane 0; the frame is locked (mode 17) only within the call.
    virtual HRESULT MatFromFrame(cv::Mat* mat, IMediaVideoFrame* frame) = 0;
    // The format of an OpenCV element type; E_FAIL and GUID_NULL for a type without one.
    virtual HRESULT FormatFromType(GUID* format, int32_t type) = 0;
    // mat becomes a header over plane 0 of a locked frame's memory (no copy; it owns nothing).
    // A format outside the single-plane table: E_NOT_SUPPORTED_BY_INSTANCE; a null plane 0, a
    // size below 1 or a non-zero pitch below the row size: E_INVALIDARG. Pitch 0: packed rows.
    virtual HRESULT MatFromCpuMemory(cv::Mat* mat, const CVideoFrameCpuMemoryProperty& memory) = 0;
    // target views the first picture of a frame-packed source: 0 the whole, 2 the left half,
    // 4 the top half; any other number E_NOT_SUPPORTED_BY_INSTANCE "framePacking".
    virtual HRESULT UnpackMat(cv::Mat* target, const cv::Mat& source, const GUID& framePacking) = 0;
    virtual HRESULT UnpackMat(cv::Mat* target, const cv::Mat& source, int32_t framePacking) = 0;
};
ORVANE_MEDIA_INTERFACE_ID(IOcvTools, "5C8D5208-5320-4679-A0F2-C6EC94BBEB40");

inline constexpr GUID CLSID_OcvTools = Tessary::MakeGuid("3BACB19B-9671-47CC-B585-6A29779D4385");

// Lock mode of the tools' own frame locks.
inline constexpr uint32_t kOcvToolsLockMode = 17;

// The OpenCV element type that views plane 0 of a single-plane format; -1 for none.
int32_t OcvTypeOfFormat(const GUID& format);

void LinkOcvTools();

}  // namespace Orvane::Media
