// The stabilising video compositor and its instruction. One instruction covers one clip
// segment of a composition; the compositor renders each request's frame stabilised through
// the segment's deshake object (full, or beside the unprocessed frame in the comparison
// display modes, with the logo when the instruction carries one), or passes the unprocessed
// frame on when the clip is not ready or in bypass. All frames are 32-bit ARGB.
//
// Requests are rendered one at a time, in order, on the compositor's serial rendering queue;
// the platform calls the protocol from its own threads. A cancel finishes as cancelled exactly
// the requests queued before it.
//
// The frame index of a request counts from the start of its instruction's time range, so each
// clip of a storyboard renders from its own frame 0: round(floor(t x 10^7) x 10^-7 x frame
// rate) for t the request time less the range start in seconds, at most the deshake object's
// maxFrames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QImage>
#include <opencv2/core.hpp>

#include "bridge/QuilDeshakeObj.h"
#include "platform/Composition.h"
#include "platform/Dispatch.h"
#include "platform/ImageOps.h"

class QuilCustomVideoCompositionInstruction : public QuilPlatform::VideoCompositionInstruction {
public:
    using AffineTransform = QuilPlatform::AffineTransform;
    using MediaTimeRange = QuilPlatform::MediaTimeRange;

    // An instruction over `range`; the track id is not kept (nothing is passed through). Track
    // ids 0, identity transform, rotation 0, no deshaker, no logo, flags off.
    static std::shared_ptr<QuilCustomVideoCompositionInstruction> initPassThroughTrackID(int32_t trackID,
                                                                                          MediaTimeRange range);

    MediaTimeRange timeRange() const override { return range_; }
    int32_t passthroughTrackID() const override { return 0; }
    // [F, U, L] without zeros and without U when it equals F; nothing when F and U are 0.
    std::optional<std::vector<int32_t>> requiredSourceTrackIDs() const override;
    bool enablePostProcessing() const override { return enablePostProcessing_; }
    bool containsTweening() const override { return false; }

    int32_t foregroundTrackID() const { return foreground_; }
    void setForegroundTrackID(int32_t id) { foreground_ = id; }
    int32_t unprocessedTrackID() const { return unprocessed_; }
    void setUnprocessedTrackID(int32_t id) { unprocessed_ = id; }
    int32_t layerTrackID() const { return layer_; }
    void setLayerTrackID(int32_t id) { layer_ = id; }

    std::shared_ptr<QuilDeshakeObj> deshaker() const { return deshaker_.lock(); }
    void setDeshaker(const std::shared_ptr<QuilDeshakeObj>& deshaker) { deshaker_ = deshaker; }

    // An equal transform changes nothing; the first non-identity transform fixes the rotation
    // constant ((360 - round(atan2(b, a) in degrees)) mod 360) / 90: +90 degrees gives 3.
    void setTransform(const AffineTransform& transform);
    const AffineTransform& transform() const { return transform_; }
    uint8_t rotationConstant() const { return rotationConstant_; }

    void setWatermarkImageRef(const QImage& image) { watermark_ = image; }
    const QImage& watermarkImageRef() const { return watermark_; }

    // Sets both enableAnimation and enablePostProcessing.
    void setEnableAnimation(bool on) { enableAnimation_ = enablePostProcessing_ = on; }
    bool enableAnimation() const { return enableAnimation_; }
    void setEnablePostProcessing(bool on) { enablePostProcessing_ = on; }

private:
    QuilCustomVideoCompositionInstruction() = default;
    MediaTimeRange range_;
    int32_t foreground_ = 0;
    int32_t unprocessed_ = 0;
    int32_t layer_ = 0;
    std::weak_ptr<QuilDeshakeObj> deshaker_;
    AffineTransform transform_;
    uint8_t rotationConstant_ = 0;
    QImage watermark_;
    bool enableAnimation_ = false;
    bool enablePostProcessing_ = false;
};

class QuilCustomVideoCompositor : public QuilPlatform::VideoCompositor,
                                  public std::enable_shared_from_this<QuilCustomVideoCompositor> {
public:
    using PixelBufferRef = QuilPlatform::PixelBufferRef;
    using Size = QuilPlatform::Size;

    // The process-wide size slot for compositions that do not hand their render size to the
    // compositor; the next compositor made takes it and clears it.
    static void setClassFrameSize(Size size);
    static Size classFrameSize();

    // A new compositor: both queues, the class slot's size (the slot is cleared), no logo.
    static std::shared_ptr<QuilCustomVideoCompositor> create();
    ~QuilCustomVideoCompositor() override;

    void setFrameSize(Size size) override;
    Size frameSize() const;

    QuilPlatform::PixelBufferAttributes sourcePixelBufferAttributes() const override;
    QuilPlatform::PixelBufferAttributes requiredPixelBufferAttributesForRenderContext() const override;
    void renderContextChanged(QuilPlatform::RenderContextRef context) override;
    void startVideoCompositionRequest(QuilPlatform::VideoCompositionRequestRef request) override;
    void cancelAllPendingVideoCompositionRequests() override;

    // The parts of a render, public for their tests; they run on the rendering queue.
    PixelBufferRef newRenderedPixelBufferForRequest(const QuilPlatform::AsynchronousVideoCompositionRequest& request);
    PixelBufferRef applyTransform(const PixelBufferRef& source, const QuilCustomVideoCompositionInstruction* instruction);
    // Null when the frame size equals the source's size.
    PixelBufferRef applyScale(const PixelBufferRef& source);
    // Left/right and top/bottom comparison of the unprocessed frame U with the output O:
    // U's pixels left of (above) an 8-pixel (8-row) black band at O's centre. Only pixels
    // inside both buffers are copied; outputs narrower (lower) than 8 get no band.
    void doHorizSplit(const PixelBufferRef& unprocessed, const PixelBufferRef& output);
    void doVertSplit(const PixelBufferRef& unprocessed, const PixelBufferRef& output);
    // The left/right comparison as whole-region copy and fill: the first (width / 2 - 4)
    // pixels of U's rows over O's, and the 8-pixel band from byte (O's row bytes / 2 - 16) of
    // each row, moved inside O's pixels when padding would put it past them. The same picture
    // as doHorizSplit for rows without padding.
    void doHorizSplitA(const PixelBufferRef& unprocessed, const PixelBufferRef& output);
    void setWatermarkImage(const QImage& image);
    void addWaterMark(const PixelBufferRef& buffer);
    const cv::Mat& watermarkMat() const { return watermark_; }
    // The frame index of a request time for a deshake object (see the header comment).
    static int64_t frameIndex(double seconds, double frameRate, int64_t maxFrames);

private:
    QuilCustomVideoCompositor();
    QuilPlatform::RenderContextRef context() const;
    PixelBufferRef newBuffer(int width, int height, uint32_t format) const;

    QuilPlatform::DispatchQueue renderingQueue_;
    QuilPlatform::DispatchQueue renderContextQueue_;
    mutable std::mutex mutex_;  // frame size and render context
    Size frameSize_;
    QuilPlatform::RenderContextRef renderContext_;
    std::atomic<bool> shouldCancelAllRequests_{false};
    cv::Mat watermark_;  // rendering queue only
};
