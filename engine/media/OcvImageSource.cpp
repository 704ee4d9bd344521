// The free image readers and the dictionary and frame-number sources.
#include "media/OcvImageSource.h"

#include "media/MediaTimeDictionary.h"
#include "runtime/Exception.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

// Reads pictures by media time through a caller's source and supplies two small sources of its
// own. The free readers turn a source's negative status into an exception, whereas the two sources
// hand statuses back. ReadMats also detaches every picture from its source, so the results outlive
// a locked frame or a shared matrix. The frame-number source converts its number to a media time
// and forwards the read.
void ReadMat(BulletMediaMat& out, IOcvImageSource* source, const MediaTime* time, const GUID* format,
             const cv::Size* size) {
    if (!source) TESSARY_THROW(E_POINTER, "pSource");
    out = BulletMediaMat();
    TESSARY_CHECK_HR(source->ReadMat(out, time, format, size), "ReadMat");
}

void ReadMats(IOcvImageSource* source, std::vector<cv::Mat>* mats, const std::vector<MediaTime>& times,
              int32_t first, int32_t count, const MediaTime& offset, const GUID* format, const cv::Size* size) {
    if (!source) TESSARY_THROW(E_POINTER, "pSource");
    if (!mats) TESSARY_THROW(E_POINTER, "pMats");
    if (count <= 0) return;
    // Widened to 64 bits so the sum cannot overflow: first 2147483647 with count 1 gives
    // 2147483648, which is then compared properly with the size.
    if (first < 0 || static_cast<int64_t>(first) + count > static_cast<int64_t>(times.size())) {
        TESSARY_THROW(E_INVALIDARG, "times");
    }
    for (int32_t i = 0; i < count; ++i) {
        MediaTime time{};
        AddMediaTimeExact(&time, &times[static_cast<size_t>(first + i)], &offset);
        BulletMediaMat view;
        TESSARY_CHECK_HR(source->ReadMat(view, &time, format, size), "ReadMat");
        // A holder means the view still depends on a frame; Join has to come before the push, so
        // that the stored matrix owns its pixels.
        if (view.holder) {
            TESSARY_CHECK_HR(view.Join(), "Join");
            mats->push_back(view.mat);
        } else {
            // A shared matrix (a cache entry, a dictionary's image) is not the caller's to keep.
            mats->push_back(view.mat.clone());
        }
    }
}

HRESULT CImageDictionarySource::ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID*, const cv::Size*) {
    if (!dictionary_ || !time) return E_POINTER;
    cv::Mat found;
    bool present = false;
    {
        // The dictionary itself is the lockable, held for the look-up only; out is assigned after
        // it is let go.
        std::lock_guard<Quillane::ImageDictionary> guard(*dictionary_);
        present = dictionary_->TryGet(*time, found);
    }
    if (!present) return E_FILE_NOT_FOUND;
    out.Assign(found);
    return S_OK;
}

HRESULT CFrameIndexImageSource::ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format,
                                        const cv::Size* size) {
    if (!source_) return E_POINTER;
    return source_->ReadMat(out, time, format, size);
}

HRESULT CFrameIndexImageSource::ReadFrame(BulletMediaMat& out, int64_t frame, const GUID* format,
                                          const cv::Size* size) {
    if (!source_) return E_POINTER;
    // With 1001 ticks per frame and 30000 per second, frame 3 is read at {3003, 1001, 30000}.
    const MediaTime time = FrameTime(frame);
    return source_->ReadMat(out, &time, format, size);
}

}  // namespace Orvane::Media
