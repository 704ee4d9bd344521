// Compositions: tracks made of segments of asset tracks placed on one timeline, and a video
// composition that says how every output frame is made (render size, frame duration,
// instructions and a custom compositor). A CompositionReader (CompositionReader.h) pulls the
// frames through the compositor; playback and export both read through it.
//
// The compositor protocol: the reader makes one compositor per reading, hands it the
// composition's render size (setFrameSize) and a render context before the first request,
// and then sends it one request per output frame. Each request must be finished exactly once:
// with a composed frame, as cancelled, or with an error; later finishes are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MediaAsset.h"
#include "MediaTime.h"
#include "PixelBuffer.h"
#include "PixelFormat.h"

namespace QuilPlatform {

// One piece of a composition track: `sourceRange` of an asset track shown over
// `targetRange` of the composition (both of the same duration).
struct CompositionSegment {
    MediaAssetRef asset;
    AssetTrackRef sourceTrack;
    MediaTimeRange sourceRange;
    MediaTimeRange targetRange;
};

class CompositionTrack {
public:
    CompositionTrack(int trackID, MediaType type) : trackID_(trackID), mediaType_(type) {}
    int trackID() const { return trackID_; }
    MediaType mediaType() const { return mediaType_; }

    // Inserts `range` of the asset's track (clamped to the track's time range) at composition
    // time `at` (at most the track's end); later segments move back by the inserted duration.
    // False (nothing changed, *error set) for a track of another media type, a range that is
    // empty after clamping, or a time that is not numeric.
    bool insertTimeRange(MediaTimeRange range, const MediaAssetRef& asset, const AssetTrackRef& track, MediaTime at,
                         std::string* error = nullptr);
    const std::vector<CompositionSegment>& segments() const { return segments_; }
    // The segment covering composition time t, or null.
    const CompositionSegment* segmentForTime(MediaTime t) const;
    // [0, end of the last segment).
    MediaTimeRange timeRange() const;

    AffineTransform preferredTransform;
    Size naturalSize;  // of the first inserted track

private:
    int trackID_;
    MediaType mediaType_;
    std::vector<CompositionSegment> segments_;
};
using CompositionTrackRef = std::shared_ptr<CompositionTrack>;

class Composition {
public:
    // A new track; a preferred id of 0 (or one in use) lets the composition choose the next
    // free id (1, 2, ...).
    CompositionTrackRef addMutableTrack(MediaType type, int preferredTrackID = 0);
    const std::vector<CompositionTrackRef>& tracks() const { return tracks_; }
    std::vector<CompositionTrackRef> tracksWithMediaType(MediaType type) const;
    CompositionTrackRef trackWithID(int trackID) const;
    // The end of the longest track.
    MediaTime duration() const;

    Size naturalSize;

private:
    std::vector<CompositionTrackRef> tracks_;
};

// What a compositor asks of its source frames and render buffers. Only 32-bit ARGB is made.
struct PixelBufferAttributes {
    uint32_t pixelFormat = PixelFormat::ARGB32;
    bool bitmapContextCompatible = false;
    bool openGLCompatible = false;
    bool ioSurfaceProperties = false;  // present (and empty)
    std::optional<double> width;
    std::optional<double> height;
    friend bool operator==(const PixelBufferAttributes&, const PixelBufferAttributes&) = default;
};

class VideoCompositionInstruction {
public:
    virtual ~VideoCompositionInstruction() = default;
    virtual MediaTimeRange timeRange() const = 0;
    // 0: every frame of the range goes to the compositor.
    virtual int32_t passthroughTrackID() const { return 0; }
    // The tracks whose frames each request carries; nothing: every video track.
    virtual std::optional<std::vector<int32_t>> requiredSourceTrackIDs() const = 0;
    virtual bool enablePostProcessing() const { return false; }
    virtual bool containsTweening() const { return false; }
};
using VideoCompositionInstructionRef = std::shared_ptr<VideoCompositionInstruction>;

// The source of a compositor's output buffers: the render size rounded to whole pixels and a
// pool of 32-bit ARGB buffers of that size.
class VideoCompositionRenderContext {
public:
    // Null for a size that rounds to less than one pixel.
    static std::shared_ptr<VideoCompositionRenderContext> create(Size renderSize);
    Size size() const { return size_; }
    int width() const { return pool_->width(); }
    int height() const { return pool_->height(); }
    // A buffer from the pool (contents unspecified); null when memory runs out.
    PixelBufferRef newPixelBuffer() const { return pool_->createPixelBuffer(); }

private:
    Size size_;
    std::shared_ptr<PixelBufferPool> pool_;
};
using RenderContextRef = std::shared_ptr<VideoCompositionRenderContext>;

class AsynchronousVideoCompositionRequest {
public:
    enum class Outcome { Pending, Frame, Cancelled, Error };
    using Completion = std::function<void(Outcome, PixelBufferRef, const std::string&)>;

    AsynchronousVideoCompositionRequest(MediaTime time, RenderContextRef context,
                                        VideoCompositionInstructionRef instruction,
                                        std::vector<std::pair<int32_t, PixelBufferRef>> sources, Completion completion);
    ~AsynchronousVideoCompositionRequest();  // an unfinished request finishes with an error

    MediaTime compositionTime() const { return time_; }
    // The frame's number from its segment's start frame (the frame a clip's analysis starts at)
    // when the composition follows its source's frames; unset when frames are made every frame
    // duration.
    std::optional<int64_t> sourceFrameNumber() const { return sourceFrameNumber_; }
    void setSourceFrameNumber(int64_t number) { sourceFrameNumber_ = number; }
    const RenderContextRef& renderContext() const { return context_; }
    const VideoCompositionInstructionRef& videoCompositionInstruction() const { return instruction_; }
    std::vector<int32_t> sourceTrackIDs() const;
    // The track's frame at its own size in 32-bit ARGB; null for a track without a frame here.
    PixelBufferRef sourceFrameByTrackID(int32_t trackID) const;

    // Each returns false (and does nothing) when the request was finished before.
    bool finishWithComposedVideoFrame(PixelBufferRef frame);
    bool finishCancelledRequest();
    bool finishWithError(const std::string& error = {});
    bool isFinished() const { return finished_.load(); }

private:
    bool finish(Outcome outcome, PixelBufferRef frame, const std::string& error);
    MediaTime time_;
    RenderContextRef context_;
    VideoCompositionInstructionRef instruction_;
    std::vector<std::pair<int32_t, PixelBufferRef>> sources_;
    std::optional<int64_t> sourceFrameNumber_;
    Completion completion_;
    std::atomic<bool> finished_{false};
};
using VideoCompositionRequestRef = std::shared_ptr<AsynchronousVideoCompositionRequest>;

class VideoCompositor {
public:
    virtual ~VideoCompositor() = default;
    virtual PixelBufferAttributes sourcePixelBufferAttributes() const = 0;
    virtual PixelBufferAttributes requiredPixelBufferAttributesForRenderContext() const = 0;
    virtual void renderContextChanged(RenderContextRef context) = 0;
    virtual void startVideoCompositionRequest(VideoCompositionRequestRef request) = 0;
    virtual void cancelAllPendingVideoCompositionRequests() = 0;
    // The render size of the composition this compositor was made for.
    virtual void setFrameSize(Size) {}
};
using VideoCompositorRef = std::shared_ptr<VideoCompositor>;

struct VideoComposition {
    Size renderSize;
    MediaTime frameDuration;
    // Frames at the presentation times of the first video track's source frames (a source at a
    // varying rate keeps each frame's own time) instead of one every frameDuration.
    bool followsSourceFrames = false;
    std::vector<VideoCompositionInstructionRef> instructions;
    std::function<VideoCompositorRef()> customVideoCompositorFactory;

    // The first instruction whose range covers t, or null.
    VideoCompositionInstructionRef instructionForTime(MediaTime t) const;
};

}  // namespace QuilPlatform
