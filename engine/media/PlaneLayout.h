// Memory planes of the video and audio formats, the memory description of a locked CPU
// frame, stereo (S3D) views of a frame, and the frame-packing and camera-type numbers.
// All functions are thread-safe; none allocates.
#pragma once

#include <cstdint>

#include "media/MediaGuids.h"
#include "runtime/Status.h"

namespace Orvane::Media {

using Tessary::HRESULT;

inline constexpr int32_t kMaxMediaPlanes = 4;
inline constexpr int32_t kMediaPlaneAlignment = 16;

struct CVideoFramePlane {
    uint8_t* Data;  // first byte of the top row
    int32_t Pitch;  // bytes from one row to the next
    int32_t Reserved;
};

// The memory description of a locked frame (96 bytes).
struct CVideoFrameCpuMemoryProperty {
    GUID Format;
    int32_t Width;
    int32_t Height;
    int32_t Extra[2];  // copied unchanged between descriptions; 0 for a frame that owns its memory
    CVideoFramePlane Planes[kMaxMediaPlanes];
};
static_assert(sizeof(CVideoFramePlane) == 16);
static_assert(sizeof(CVideoFrameCpuMemoryProperty) == 96);

// Both eyes of a stereo frame, the left eye first (192 bytes).
struct CVideoS3DFrameCpuMemoryProperty {
    CVideoFrameCpuMemoryProperty Left;
    CVideoFrameCpuMemoryProperty Right;
};
static_assert(sizeof(CVideoS3DFrameCpuMemoryProperty) == 192);

// Frame-packing numbers; each odd number is the packing below it with the eyes exchanged
// (the right eye in the left or top half).
inline constexpr int32_t kFramePacking_Standard = 0;
inline constexpr int32_t kFramePacking_StandardSwapped = 1;
inline constexpr int32_t kFramePacking_SideBySide = 2;
inline constexpr int32_t kFramePacking_SideBySideSwapped = 3;
inline constexpr int32_t kFramePacking_TopBottom = 4;
inline constexpr int32_t kFramePacking_TopBottomSwapped = 5;

inline constexpr int32_t kCameraType_Standard = 0;
inline constexpr int32_t kCameraType_Spherical = 1;

struct MediaVideoSize {
    int32_t Width;
    int32_t Height;
};

struct MediaRatio {
    int64_t Numerator;
    int64_t Denominator;
};

// Plane layout of a video format at a size: returns the plane count (1..4), or -1 for an
// unsupported format, a negative size or a row too long for a 32-bit pitch (a warning), or a
// maxPlanes below the plane count (an error). maxPlanes 0 returns the count and writes
// nothing. Each array may be null; the given ones receive one value per plane, and only on
// success: row alignment (16), pitch (the row's bytes rounded up to 16), plane bytes
// (pitch x rows), bits per pixel, rows (height / vertical divisor).
int32_t GetFormatVideoPlaneLayout(const GUID& format, int32_t width, int32_t height, int32_t maxPlanes,
                                  int32_t* alignments, int32_t* pitches, int64_t* planeSizes, int32_t* bitsPerPixel,
                                  int32_t* rows);

// Plane layout of an audio format for a sample count: returns the plane count, or -1 for an
// unsupported format or a negative count (a warning) or a maxPlanes below the plane count (an
// error). Per plane: alignment 16, bytes per sample, plane bytes (rounded up to 16), bits per
// sample. channels (may be null) receives the total channel count.
int32_t GetFormatAudioPlaneLayout(const GUID& format, int32_t samples, int32_t maxPlanes, int32_t* alignments,
                                  int32_t* bytesPerSample, int64_t* planeSizes, int32_t* bitsPerSample,
                                  int32_t* channels);

// Splits a frame's memory description into two eye views by frame-packing number. The output
// is zeroed first. Returns 0 for a split, 1 for the standard packings (both views are the
// whole frame), E_POINTER for a null output or input, E_FAIL for a format without planes and
// E_NOT_SUPPORTED_BY_INSTANCE for an unknown packing number.
HRESULT BuildVideoS3DFrameCpuMemoryFrom(CVideoS3DFrameCpuMemoryProperty* s3d,
                                        const CVideoFrameCpuMemoryProperty* memory, int32_t packing);
// The same with a frame-packing GUID; when it does not convert the output is zeroed and the
// conversion's status returned.
HRESULT BuildVideoS3DFrameCpuMemoryFrom(CVideoS3DFrameCpuMemoryProperty* s3d,
                                        const CVideoFrameCpuMemoryProperty* memory, const GUID& packing);

// Frame-packing GUID to number (0, 2 or 4; the null GUID is 0). The number is set to 0 first;
// an unknown GUID warns and gives E_NOT_SUPPORTED_BY_INSTANCE.
HRESULT VideoFramePackingFromGuid(int32_t* number, const GUID& packing);
// Camera-type GUID to number (0 or 1; the null GUID is 0); the same rules.
HRESULT VideoCameraTypeFromGuid(int32_t* number, const GUID& cameraType);

// The size of one eye's view: side by side halves the width, top and bottom the height.
HRESULT GetVideoS3DFrameSize(MediaVideoSize* out, const MediaVideoSize& size, int32_t packing);
HRESULT GetVideoS3DFrameSize(MediaVideoSize* out, const MediaVideoSize& size, const GUID& packing);

// The pixel aspect ratio of one eye's view: side by side doubles the numerator, top and
// bottom the denominator.
HRESULT GetVideoS3DFramePixelAspectRatio(MediaRatio* out, const MediaRatio& ratio, int32_t packing);
HRESULT GetVideoS3DFramePixelAspectRatio(MediaRatio* out, const MediaRatio& ratio, const GUID& packing);

// The pixel aspect ratio a view is rendered with: side by side doubles the numerator; top
// and bottom doubles the denominator unless mode is 1; standard doubles the denominator only
// when mode is 1.
HRESULT GetRenderPixelAspectRatio(MediaRatio* out, const MediaRatio& ratio, int32_t packing, int32_t mode);
// The same for a float ratio (through a fraction over 600000000); 0 when either part is 0.
HRESULT GetRenderPixelAspectRatio(float* out, float ratio, int32_t packing, int32_t mode);

}  // namespace Orvane::Media
