// Image sources: the abstract picture source through which flow and tracking code reads a
// clip's frames by media time (in a wanted format and, optionally, size), the free readers
// that every caller uses, and two small sources: one over an ImageDictionary and one that
// reads by frame number.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaMat.h"
#include "media/MediaTime.h"
#include "runtime/Guid.h"
#include "runtime/Status.h"

namespace Orvane::Quillane {
class ImageDictionary;
}

namespace Orvane::Media {

using Tessary::GUID;
using Tessary::HRESULT;

class IOcvImageSource {
public:
    virtual ~IOcvImageSource() = default;
    // Fills out with the picture at time in format; size is {width, height}, or null for the
    // source's natural size. On success out may view a locked frame. Answers a status; a
    // negative one leaves out's content unspecified.
    virtual HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) = 0;
};

// out emptied, then filled by source. Throws IException: E_POINTER "pSource" for a null
// source; the source's negative status with the text "ReadMat".
void ReadMat(BulletMediaMat& out, IOcvImageSource* source, const MediaTime* time, const GUID* format,
             const cv::Size* size);

// Appends count matrices to mats: for i = 0 .. count - 1 the picture at times[first + i] +
// offset (AddMediaTimeExact), each an independent matrix that owns its pixels (a frame view
// is joined, so no frame stays locked; a shared matrix is copied). A count of 0 or less
// appends nothing. Throws IException: E_POINTER "pSource" / "pMats"; E_INVALIDARG "times"
// for a negative first or a first + count beyond times (nothing read); a source's failure
// with "ReadMat", a failed join with "Join". Matrices appended before a failure stay.
void ReadMats(IOcvImageSource* source, std::vector<cv::Mat>* mats, const std::vector<MediaTime>& times,
              int32_t first, int32_t count, const MediaTime& offset, const GUID* format, const cv::Size* size);

// Reads from an ImageDictionary (not owned; it must outlive the source): the matrix stored at
// the time is shared into out. E_FILE_NOT_FOUND (0x80070002) for an absent time, E_POINTER
// for a null time. Format and size are not looked at.
class CImageDictionarySource final : public IOcvImageSource {
public:
    explicit CImageDictionarySource(Quillane::ImageDictionary* dictionary) : dictionary_(dictionary) {}
    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) override;

private:
    Quillane::ImageDictionary* dictionary_;
};

// Wraps a source (not owned) and a frame grid: frame n is read at {n x ticksPerFrame,
// ticksPerFrame, ticksPerSecond}; reads by media time pass straight through.
class CFrameIndexImageSource final : public IOcvImageSource {
public:
    CFrameIndexImageSource(IOcvImageSource* source, int64_t ticksPerFrame, int64_t ticksPerSecond)
        : source_(source), ticksPerFrame_(ticksPerFrame), ticksPerSecond_(ticksPerSecond) {}

    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) override;
    // E_POINTER without a wrapped source; the wrapped source's answer otherwise.
    HRESULT ReadFrame(BulletMediaMat& out, int64_t frame, const GUID* format, const cv::Size* size);
    MediaTime FrameTime(int64_t frame) const { return {frame * ticksPerFrame_, ticksPerFrame_, ticksPerSecond_}; }

private:
    IOcvImageSource* source_;
    int64_t ticksPerFrame_;
    int64_t ticksPerSecond_;
};

}  // namespace Orvane::Media
