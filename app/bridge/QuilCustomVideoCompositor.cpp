/*
 * Produces the output frames of a video composition on a serial queue. Each request's instruction
 * names the source tracks: with a foreground frame, a render context and a ready deshaker that is
 * not bypassed, the foreground is turned or scaled, rendered by the deshaker, and then given any
 * split view and watermark. Otherwise the unprocessed frame is used, with only the turn or
 * scaling. The frame size and render context can change while frames are rendered, so both are
 * read and written under mutex_. A request ends in one of three ways: cancelled, with a frame, or
 * with an error.
 */
#include "bridge/QuilCustomVideoCompositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "platform/PixelFormat.h"

using QuilPlatform::AsynchronousVideoCompositionRequest;
using QuilPlatform::PixelBuffer;
using QuilPlatform::PixelBufferAttributes;
using QuilPlatform::PixelBufferRef;
using QuilPlatform::RenderContextRef;
using QuilPlatform::VideoCompositionRequestRef;
namespace PixelFormat = QuilPlatform::PixelFormat;

// ---- instruction -------------------------------------------------------------------------

std::shared_ptr<QuilCustomVideoCompositionInstruction> QuilCustomVideoCompositionInstruction::initPassThroughTrackID(
    int32_t, MediaTimeRange range) {
    std::shared_ptr<QuilCustomVideoCompositionInstruction> instruction(new QuilCustomVideoCompositionInstruction());
    instruction->range_ = range;
    return instruction;
}

// A track ID of 0 means no track. The layer is listed only when both other tracks are set:
// foreground 1, unprocessed 2 and layer 3 give {1, 2, 3}, while foreground 1, no unprocessed track
// and layer 3 give {1}.
std::optional<std::vector<int32_t>> QuilCustomVideoCompositionInstruction::requiredSourceTrackIDs() const {
    const int32_t f = foreground_, u = unprocessed_, l = layer_;
    if (f == 0 && u == 0) return std::nullopt;
    if (f == 0) return std::vector<int32_t>{u};
    if (u == 0) return std::vector<int32_t>{f};
    std::vector<int32_t> ids{f};
    // Both roles may use the same track, which is then requested once.
    if (u != f) ids.push_back(u);
    if (l != 0) ids.push_back(l);
    return ids;
}

void QuilCustomVideoCompositionInstruction::setTransform(const AffineTransform& transform) {
    if (transform == transform_) return;
    transform_ = transform;
    // A rotation constant that is already nonzero is kept, so the angle is worked out only while
    // none is set.
    if (!transform.isIdentity() && rotationConstant_ == 0) {
        // Counts counter-clockwise quarter turns. With a=0 and b=1 the angle is 90, so (360 - 90)
        // / 90 = 3; with b=-1 it is -90, and 450 % 360 = 90 gives 1. The second modulo keeps the
        // result in range for negative values.
        const long degrees = std::lround(std::atan2(float(transform.b), float(transform.a)) * 57.29577951308232);
        rotationConstant_ = uint8_t((((360 - degrees) % 360 + 360) % 360) / 90);
    }
}

// ---- compositor --------------------------------------------------------------------------

namespace {

// Guards the size below, which is handed over to the next compositor constructed.
std::mutex g_classSizeMutex;
QuilPlatform::Size g_classFrameSize;

// Plane 0 of a locked packed buffer as an 8-bit four-channel matrix (no copy).
cv::Mat Mat4(const PixelBufferRef& b) {
    return cv::Mat(b->height(), b->width(), CV_8UC4, b->baseAddress(), b->bytesPerRow());
}

// Keeps a buffer locked for a scope.
struct Locked {
    // Accepts null. Holding its own reference keeps the buffer alive until the unlock.
    explicit Locked(PixelBufferRef b) : buffer(std::move(b)) {
        if (buffer) buffer->lock();
    }
    ~Locked() {
        if (buffer) buffer->unlock();
    }
    PixelBufferRef buffer;
};

// Both buffers hold one plane of four bytes a pixel, as the split views need.
bool BothPacked4(const PixelBufferRef& a, const PixelBufferRef& b) {
    // Reads both buffers without a null check, so callers test them first.
    return !a->isPlanar() && !b->isPlanar() && QuilPlatform::BytesPerPixel(b->pixelFormatType()) == 4 &&
           QuilPlatform::BytesPerPixel(a->pixelFormatType()) == 4;
}

}  // namespace

void QuilCustomVideoCompositor::setClassFrameSize(Size size) {
    std::lock_guard lock(g_classSizeMutex);
    g_classFrameSize = size;
}

QuilPlatform::Size QuilCustomVideoCompositor::classFrameSize() {
    std::lock_guard lock(g_classSizeMutex);
    return g_classFrameSize;
}

std::shared_ptr<QuilCustomVideoCompositor> QuilCustomVideoCompositor::create() {
    return std::shared_ptr<QuilCustomVideoCompositor>(new QuilCustomVideoCompositor());
}

QuilCustomVideoCompositor::QuilCustomVideoCompositor()
    : renderingQueue_(QuilPlatform::DispatchQueue::createSerial("compositor.rendering")),
      renderContextQueue_(QuilPlatform::DispatchQueue::createSerial("compositor.renderContext")) {
    // Taking and clearing the class-wide size under one lock means that one setClassFrameSize call
    // serves a single compositor.
    std::lock_guard lock(g_classSizeMutex);
    frameSize_ = g_classFrameSize;
    g_classFrameSize = {};
}

QuilCustomVideoCompositor::~QuilCustomVideoCompositor() = default;

void QuilCustomVideoCompositor::setFrameSize(Size size) {
    std::lock_guard lock(mutex_);
    frameSize_ = size;
}

QuilPlatform::Size QuilCustomVideoCompositor::frameSize() const {
    std::lock_guard lock(mutex_);
    return frameSize_;
}

PixelBufferAttributes QuilCustomVideoCompositor::sourcePixelBufferAttributes() const {
    const Size size = frameSize();
    PixelBufferAttributes a;
    a.pixelFormat = PixelFormat::ARGB32;
    a.bitmapContextCompatible = true;
    a.ioSurfaceProperties = true;
    // The size is requested only when both sides are known; otherwise the source keeps its own
    // dimensions.
    if (size.width != 0 && size.height != 0) {
        a.width = size.width;
        a.height = size.height;
    }
    return a;
}

PixelBufferAttributes QuilCustomVideoCompositor::requiredPixelBufferAttributesForRenderContext() const {
    const Size size = frameSize();
    if (size.width != 0 && size.height != 0) return sourcePixelBufferAttributes();
    PixelBufferAttributes a;
    a.pixelFormat = PixelFormat::ARGB32;
    a.openGLCompatible = false;
    a.ioSurfaceProperties = true;
    return a;
}

void QuilCustomVideoCompositor::renderContextChanged(RenderContextRef context) {
    // Runs synchronously, so the new context is in place when the call returns. A null context is
    // ignored and the previous one stays in use.
    renderContextQueue_.sync([&] {
        if (!context) return;
        std::lock_guard lock(mutex_);
        renderContext_ = std::move(context);
    });
}

RenderContextRef QuilCustomVideoCompositor::context() const {
    std::lock_guard lock(mutex_);
    // Returned by value, so a frame being rendered keeps its context even if another is set
    // meanwhile.
    return renderContext_;
}

void QuilCustomVideoCompositor::startVideoCompositionRequest(VideoCompositionRequestRef request) {
    // The queued block shares ownership, which keeps the compositor alive until the request is
    // answered.
    auto self = shared_from_this();
    renderingQueue_.async([self, request = std::move(request)] {
        // Checked only as a request begins; one already rendering is completed normally.
        if (self->shouldCancelAllRequests_.load()) {
            request->finishCancelledRequest();
            return;
        }
        PixelBufferRef frame = self->newRenderedPixelBufferForRequest(*request);
        if (frame) {
            request->finishWithComposedVideoFrame(std::move(frame));
        } else {
            request->finishWithError();
        }
    });
}

void QuilCustomVideoCompositor::cancelAllPendingVideoCompositionRequests() {
    // The flag acts at once on requests still waiting, and the barrier block queued behind them
    // clears it. If B waits, a cancel comes and C is then queued, B is cancelled and C is
    // rendered.
    shouldCancelAllRequests_.store(true);
    auto self = shared_from_this();
    renderingQueue_.barrierAsync([self] { self->shouldCancelAllRequests_.store(false); });
}

// Turns a time into a frame number from 0 to maxFrames. A negative or NaN time counts as 0, and a
// negative maxFrames also gives 0.
int64_t QuilCustomVideoCompositor::frameIndex(double seconds, double frameRate, int64_t maxFrames) {
    if (!(seconds > 0) || !std::isfinite(seconds) || !std::isfinite(frameRate)) seconds = 0;
    // The time is cut to steps of 1e-7 s, and rounding to the nearest frame makes up for the loss.
    // At 30 frames a second, 1/30 s becomes 333333 steps, then 0.999999, then frame 1.
    const auto ticks = static_cast<int64_t>(std::floor(seconds * 1e7));
    int64_t index = static_cast<int64_t>(std::round(double(ticks) * 1e-7 * frameRate));
    if (index > maxFrames) index = maxFrames;
    return std::max<int64_t>(index, 0);
}

// Prefers the context's buffers when size and format fit, then makes a separate one. The last
// resort is a context buffer whose size may differ, so callers must check the result's dimensions.
PixelBufferRef QuilCustomVideoCompositor::newBuffer(int width, int height, uint32_t format) const {
    const RenderContextRef ctx = context();
    if (ctx && ctx->width() == width && ctx->height() == height && format == PixelFormat::ARGB32) {
        if (PixelBufferRef b = ctx->newPixelBuffer()) return b;
    }
    if (PixelBufferRef b = PixelBuffer::create(width, height, format)) return b;
    return ctx ? ctx->newPixelBuffer() : nullptr;
}

PixelBufferRef QuilCustomVideoCompositor::newRenderedPixelBufferForRequest(const AsynchronousVideoCompositionRequest& request) {
    const auto* instruction = dynamic_cast<const QuilCustomVideoCompositionInstruction*>(
        request.videoCompositionInstruction().get());
    // An instruction of another type gives no frame, and the request ends with an error.
    if (instruction == nullptr) return nullptr;
    const PixelBufferRef foreground = request.sourceFrameByTrackID(instruction->foregroundTrackID());
    const PixelBufferRef unprocessed = request.sourceFrameByTrackID(instruction->unprocessedTrackID());
    // Built on first use and then kept. While the frame size is unknown it stays empty, so each
    // later request tries again.
    if (!instruction->watermarkImageRef().isNull() && watermark_.empty()) setWatermarkImage(instruction->watermarkImageRef());

    const std::shared_ptr<QuilDeshakeObj> deshaker = instruction->deshaker();
    const RenderContextRef ctx = context();
    if (foreground && deshaker && ctx && deshaker->ready() && !deshaker->bypass()) {
        // Measured from the start of the instruction's range, so the deshaker's frame 0 falls at
        // that start.
        const double t = (request.compositionTime() - instruction->timeRange().start).seconds();
        // A composition that follows its source's frames numbers them itself (frames at a varying
        // rate lie off the rate's grid).
        const std::optional<int64_t> number = request.sourceFrameNumber();
        // The inner max keeps the upper limit from falling below 0, as std::clamp requires.
        const int64_t index = number ? std::clamp<int64_t>(*number, 0, std::max<int64_t>(0, deshaker->maxFrames()))
                                     : frameIndex(std::isfinite(t) ? t : 0.0, deshaker->frameRate(), deshaker->maxFrames());
        const PixelBufferRef g = applyTransform(foreground, instruction);
        // The deshaker is given one base address and one row length, which a planar buffer cannot
        // supply.
        if (!g || g->isPlanar()) return nullptr;
        const float par = float(deshaker->pixelAspectRatio());
        PixelBufferRef output = ctx->newPixelBuffer();
        // For non-square pixels, when both dimensions differ from the context's, the output takes
        // the size of the input. If that allocation fails, the context's buffer stays in use.
        if (par != 1.0f && output && output->width() != g->width() && output->height() != g->height()) {
            if (PixelBufferRef own = PixelBuffer::create(g->width(), g->height(), g->pixelFormatType())) output = own;
        }
        if (!output) return nullptr;
        {
            // The inner block ends both locks once rendering is done; the split and watermark
            // steps take their own.
            Locked lockG(g), lockO(output);
            deshaker->renderImage(g->width(), g->height(), par, index, g->pixelFormatType(), deshaker->field(),
                                  int32_t(g->bytesPerRow()), g->baseAddress(), output->width(), output->height(), par,
                                  int32_t(output->bytesPerRow()), output->baseAddress());
        }
        const int64_t mode = deshaker->displayMode();
        if ((mode == QuilDeshakeObj::DisplayHorizontalSplit || mode == QuilDeshakeObj::DisplayVerticalSplit) &&
            unprocessed) {
            // Gets the same turn or scaling as the foreground, so that the two parts of the split
            // view line up.
            const PixelBufferRef u = applyTransform(unprocessed, instruction);
            if (mode == QuilDeshakeObj::DisplayHorizontalSplit) {
                doHorizSplit(u, output);
            } else {
                doVertSplit(u, output);
            }
        }
        // Added after the split, so the band and the unprocessed part cannot cover it.
        addWaterMark(output);
        return output;
    }
    // Reached when there is nothing to deshake with. This path adds no watermark, and without an
    // unprocessed frame the request fails even if a foreground exists.
    if (unprocessed) return applyTransform(unprocessed, instruction);
    return nullptr;
}

// Either turns or scales, never both. It returns the source itself when neither is possible, so
// the result may share the source's pixels and is null only for a null source.
PixelBufferRef QuilCustomVideoCompositor::applyTransform(const PixelBufferRef& source,
                                                         const QuilCustomVideoCompositionInstruction* instruction) {
    if (!source) return nullptr;
    if (instruction != nullptr && !instruction->transform().isIdentity() && instruction->rotationConstant() != 0 &&
        !source->isPlanar() && QuilPlatform::BytesPerPixel(source->pixelFormatType()) == 4) {
        const auto& t = instruction->transform();
        const double w = source->width(), h = source->height();
        // With a=0, b=1, c=-1, d=0 a 1920 x 1080 source gives rw = 1080 and rh = 1920. The
        // rotation constant is then 3, an odd count, so the swapped sides match.
        const int rw = int(std::round(float(std::fabs(t.c * h + t.a * w))));
        const int rh = int(std::round(float(std::fabs(t.d * h + t.b * w))));
        const bool quarter = instruction->rotationConstant() % 2 == 1;
        // The turned picture must fill the target exactly.
        if (rw > 0 && rh > 0 && rw == (quarter ? source->height() : source->width()) &&
            rh == (quarter ? source->width() : source->height())) {
            PixelBufferRef target = newBuffer(rw, rh, source->pixelFormatType());
            // newBuffer may fall back to a buffer of another size, which must not be used here.
            if (target && target->width() == rw && target->height() == rh) {
                Locked ls(source), lt(target);
                cv::Mat dst = Mat4(target);
                QuilPlatform::RotateQuarterTurns(Mat4(source), dst, instruction->rotationConstant(),
                                                 QuilPlatform::TurnSense::CounterClockwise);
                // OpenCV writes into an output matrix that already has the right size and type. An
                // unchanged data pointer shows that the pixels went straight into the target.
                if (dst.data == target->baseAddress()) return target;
                // The rotation made its own matrix: copy it in.
                if (dst.cols == rw && dst.rows == rh && dst.type() == CV_8UC4) {
                    cv::Mat view = Mat4(target);
                    dst.copyTo(view);
                    return target;
                }
            }
        }
        return source;
    }
    // Null means that the source already has the frame size.
    if (PixelBufferRef scaled = applyScale(source)) return scaled;
    return source;
}

// Scales to the context's size, while the frame size only decides whether scaling is needed. Null
// means no scaling is needed; the source itself comes back when scaling is impossible or the
// context has the same size.
PixelBufferRef QuilCustomVideoCompositor::applyScale(const PixelBufferRef& source) {
    const Size size = frameSize();
    if (size.width == double(source->width()) && size.height == double(source->height())) return nullptr;
    const RenderContextRef ctx = context();
    if (!ctx || source->isPlanar() || QuilPlatform::BytesPerPixel(source->pixelFormatType()) != 4) return source;
    if (ctx->width() == source->width() && ctx->height() == source->height()) return source;
    PixelBufferRef target = ctx->newPixelBuffer();
    if (!target) return source;
    Locked ls(source), lt(target);
    cv::Mat dst = Mat4(target);
    // Area averaging is chosen only when both sides shrink, as from 1920 x 1080 to 1280 x 720. If
    // either side stays or grows, linear interpolation is used.
    const bool shrinking = target->width() < source->width() && target->height() < source->height();
    cv::resize(Mat4(source), dst, dst.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return target;
}

// Overwrites the left part of the processed output with unprocessed pixels and draws an
// eight-pixel zero band at the middle. Without a context, or with unsuitable buffers, the output
// stays as it was.
void QuilCustomVideoCompositor::doHorizSplit(const PixelBufferRef& unprocessed, const PixelBufferRef& output) {
    if (!unprocessed || !output || !context()) return;
    if (!BothPacked4(unprocessed, output)) return;
    Locked lu(unprocessed), lo(output);
    const int width = output->width();
    // At width 1920 the band starts at 956: pixels 0 to 955 are unprocessed, 956 to 963 are the
    // band, and the rest stay processed.
    const int bandStart = width / 2 - 4;
    // The clamp covers narrow pictures: width 6 gives a band start of -1, so nothing is copied.
    const int copyPixels = std::clamp(std::min(bandStart, unprocessed->width()), 0, width);
    const int copyRows = std::min(output->height(), unprocessed->height());
    for (int r = 0; r < copyRows; ++r) {
        std::memcpy(output->baseAddress() + output->bytesPerRow() * size_t(r),
                    unprocessed->baseAddress() + unprocessed->bytesPerRow() * size_t(r), size_t(copyPixels) * 4);
    }
    // Below eight pixels the band would not fit, and its start would be negative.
    if (width < 8) return;
    for (int r = 0; r < output->height(); ++r) {
        // 32 bytes are eight pixels of four bytes. The band covers the full output height, even
        // where the unprocessed picture is shorter.
        std::memset(output->baseAddress() + output->bytesPerRow() * size_t(r) + size_t(bandStart) * 4, 0, 32);
    }
}

// Makes the same kind of split as doHorizSplit, but with matrix regions in place of row copies.
void QuilCustomVideoCompositor::doHorizSplitA(const PixelBufferRef& unprocessed, const PixelBufferRef& output) {
    if (!unprocessed || !output || !context()) return;
    if (!BothPacked4(unprocessed, output)) return;
    Locked lu(unprocessed), lo(output);
    const int width = output->width();
    cv::Mat o = Mat4(output);
    const int copyPixels = std::clamp(std::min(width / 2 - 4, unprocessed->width()), 0, width);
    const int copyRows = std::min(output->height(), unprocessed->height());
    if (copyPixels > 0 && copyRows > 0) {
        const cv::Rect region(0, 0, copyPixels, copyRows);
        Mat4(unprocessed)(region).copyTo(o(region));
    }
    if (width < 8) return;
    // The band's place comes from the row length in bytes. For 1920 pixels without padding, 7680 /
    // 2 - 16 = 3824, and 3824 / 4 = 956, where the copied pixels end. The clamp keeps all eight
    // columns inside the picture.
    const int64_t bandByte = int64_t(output->bytesPerRow()) / 2 - 16;
    const int bandStart = int(std::clamp<int64_t>(bandByte / 4, 0, width - 8));
    o(cv::Rect(bandStart, 0, 8, output->height())).setTo(cv::Scalar::all(0));
}

// The top part becomes unprocessed, with a band of eight zero rows below it. At height 1080, rows
// 0 to 535 are copied, 536 to 543 are the band, and the rows from 544 on stay processed.
void QuilCustomVideoCompositor::doVertSplit(const PixelBufferRef& unprocessed, const PixelBufferRef& output) {
    if (!unprocessed || !output || !context()) return;
    if (!BothPacked4(unprocessed, output)) return;
    Locked lu(unprocessed), lo(output);
    const int height = output->height();
    const int bandStart = height / 2 - 4;
    const int copyRows = std::clamp(std::min(bandStart, unprocessed->height()), 0, height);
    // The narrower picture sets the length, so no row is read or written past its end.
    const size_t rowBytes = size_t(std::min(output->width(), unprocessed->width())) * 4;
    for (int r = 0; r < copyRows; ++r) {
        std::memcpy(output->baseAddress() + output->bytesPerRow() * size_t(r),
                    unprocessed->baseAddress() + unprocessed->bytesPerRow() * size_t(r), rowBytes);
    }
    if (height < 8) return;
    for (int r = bandStart; r < bandStart + 8; ++r) {
        std::memset(output->baseAddress() + output->bytesPerRow() * size_t(r), 0, size_t(output->width()) * 4);
    }
}

void QuilCustomVideoCompositor::setWatermarkImage(const QImage& image) {
    // Released first, so a null image or an unknown frame size leaves no watermark.
    watermark_.release();
    const Size size = frameSize();
    if (image.isNull() || size.width <= 0 || size.height <= 0) return;
    // Premultiplied ARGB words are the bytes B,G,R,A in memory on this (little-endian) machine;
    // the frames hold A,R,G,B.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const cv::Mat bgra(argb.height(), argb.width(), CV_8UC4, const_cast<uchar*>(argb.constBits()),
                       size_t(argb.bytesPerLine()));
    cv::Mat logo(bgra.size(), CV_8UC4, cv::Scalar::all(0));
    // The pairs reverse the byte order: 30,20,10,255 becomes 255,10,20,30.
    const int fromTo[] = {0, 3, 1, 2, 2, 1, 3, 0};
    cv::mixChannels(&bgra, 1, &logo, 1, fromTo, 4);
    // The mark is a square sized from the longer side: 192 pixels for 1920 x 1080 and 240 for 1080
    // x 1920. The logo is stretched to it, whatever its own shape.
    const int side = size.width >= size.height ? int(0.1 * size.width) : int(0.125 * size.height);
    if (side <= 0) return;
    cv::resize(logo, watermark_, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
}

void QuilCustomVideoCompositor::addWaterMark(const PixelBufferRef& buffer) {
    if (watermark_.empty() || !buffer || buffer->isPlanar() || QuilPlatform::BytesPerPixel(buffer->pixelFormatType()) != 4) {
        return;
    }
    // Places the mark 16 pixels from the right and bottom edges. A 192-pixel mark on 1920 x 1080
    // starts at 1712, 872; a picture too small for mark and margin gets none.
    const int left = buffer->width() - watermark_.cols - 16;
    const int top = buffer->height() - watermark_.rows - 16;
    if (left < 0 || top < 0) return;
    Locked lb(buffer);
    cv::Mat region = Mat4(buffer)(cv::Rect(left, top, watermark_.cols, watermark_.rows));
    // Adds 60 percent of the mark to the frame, in place through the region. 100 and 200 give 220,
    // while 200 and 200 give 320, which is capped at 255. Fully transparent logo pixels are zero
    // after premultiplying and leave the frame unchanged.
    cv::addWeighted(region, 1.0, watermark_, 0.6, 0.0, region);
}
