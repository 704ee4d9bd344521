// Still images of a movie (or of any frame source) at given times: synchronously, or as
// cancellable jobs on the worker threads whose results are posted to the main queue. Each
// image is the frame shown at its time (the last frame starting at or before it; times up to
// 0.1 ms before a frame's start count as that frame, so times cut to 100-ns units hit their
// frame), turned by quarter turns and scaled down to fit a maximum size. Times past a point
// where the movie's data fails give the last frame before it, a success whose error text
// names the failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>

#include "Dispatch.h"
#include "ImageOps.h"
#include "MediaAsset.h"
#include "MediaTime.h"
#include "PixelBuffer.h"

namespace QuilPlatform {

// Where a generator takes its frames. Calls come one at a time (a generator serialises
// them), from worker threads.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    // The frame shown at `time` as a packed "BGRA" buffer and its own start time in *actual;
    // null with *error set when there is none. For a time past a point where the movie's data
    // fails, the last frame before it, with *error naming the failure.
    virtual PixelBufferRef copyFrameAtTime(const MediaTime& time, MediaTime* actual, std::string* error) = 0;
    // The transform the source asks its frames to be shown with (identity by default).
    virtual AffineTransform preferredTransform() const { return AffineTransform::identity(); }
    // Frames may come scaled down (keeping their aspect) to just cover `limit`, in the
    // source's own orientation; a side of 0 sets no limit. Ignored by default.
    virtual void setDecodeSizeLimit(Size limit) { (void)limit; }
    // Called when a batch of requests is done: the source may let go of its decoder.
    virtual void endOfBatch() {}
};

// The first video track of an asset, through one AssetFrameSeeker per batch: decodes on from
// the previous request or seeks, whichever decodes less; only the frame shown is converted.
std::shared_ptr<ImageSource> CreateAssetImageSource(MediaAssetRef asset);

// Counter-clockwise quarter turns of a transform's rotation (0..3): the angle r of (a, b) in
// whole degrees gives (r < 0 ? -r : (360 - r) mod 360) / 90.
int QuarterTurnsOfTransform(const AffineTransform& transform);

enum class ImageGeneratorResult { Succeeded, Failed, Cancelled };

class ImageGenerator {
public:
    using Handler = std::function<void(const MediaTime& requested, const QImage& image, const MediaTime& actual,
                                       ImageGeneratorResult result, const std::string& error)>;

    static std::shared_ptr<ImageGenerator> createWithAsset(MediaAssetRef asset);
    static std::shared_ptr<ImageGenerator> createWithSource(std::shared_ptr<ImageSource> source);
    // Cancels every job; jobs still running finish their current frame and report the rest
    // as cancelled (their handlers still run on the main queue).
    ~ImageGenerator();
    ImageGenerator(const ImageGenerator&) = delete;
    ImageGenerator& operator=(const ImageGenerator&) = delete;

    // Settings are taken by each job when it is submitted (and by each synchronous copy).
    // The source's preferred transform is applied as quarter turns (off by default).
    void setAppliesPreferredTrackTransform(bool applies);
    bool appliesPreferredTrackTransform() const;
    // Further counter-clockwise quarter turns, applied after the preferred transform.
    void setQuarterTurns(int counterClockwise);
    int quarterTurns() const;
    // The largest image size; images are only scaled down, keeping their aspect. A side of
    // 0 sets no limit on that side; (0, 0) keeps the full size.
    void setMaximumSize(Size size);
    Size maximumSize() const;

    // The image at `time`, synchronously on the calling thread; a null image with *error set
    // when the source has no frame.
    QImage copyImageAtTime(const MediaTime& time, MediaTime* actual = nullptr, std::string* error = nullptr);
    // Queues one job that makes the images of `times` in order; `handler` runs on the main
    // queue once per time, in order. Returns the job's id (above 0).
    uint64_t generateImagesAsynchronously(std::vector<MediaTime> times, Handler handler);
    // Cancels one job, or every job submitted so far. Called on the main queue, no handler of
    // a cancelled job reports success afterwards.
    void cancelJob(uint64_t job);
    void cancelAllImageGeneration();

    struct State;

private:
    explicit ImageGenerator(std::shared_ptr<ImageSource> source);
    std::shared_ptr<State> s_;
};

}  // namespace QuilPlatform
