// Still images of a reader's frames, and quarter turns of images.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "QuilAVVideoReader.h"
#include "platform/PixelFormat.h"

using namespace QuilPlatform;

namespace {

// Element size of the formats a still rotation handles; 0 for the others.
int RotationElementSize(uint32_t format) {
    // The result doubles as the channel count of the 8-bit matrix in applyTransform. An unlisted
    // format gives 0, and the buffer is then handed back unturned.
    switch (format) {
    case PixelFormat::Grey8:
        return 1;
    case PixelFormat::ARGB32:
    case PixelFormat::BGRA32:
    case PixelFormat::YUVA4444:
    case PixelFormat::YUVA4444y:
    case PixelFormat::YUVA4444r:
        return 4;
    default:
        return 0;
    }
}

// The size a transform gives a w x h image, rounded to whole pixels.
void TransformedSize(const AffineTransform& t, double w, double h, int* outW, int* outH) {
    *outW = int(std::lround(std::fabs(t.a * w + t.c * h)));
    *outH = int(std::lround(std::fabs(t.b * w + t.d * h)));
}

// Qt runs this once the last QImage sharing the buffer's bytes is gone. It ends the lock taken in
// createCGImageFromCVPixelBuffer and then drops the reference that kept the memory alive.
void ReleaseBufferRef(void* info) {
    auto* ref = static_cast<PixelBufferRef*>(info);
    (*ref)->unlock();
    // This comes after the unlock, because it may free the last reference to the buffer.
    delete ref;
}

}  // namespace

void QuilAVVideoReader::setStillProbe(std::function<void(StillEvent)> probe) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    stillProbe_ = std::move(probe);
}

// Queues a still and returns at once; the handler later runs on the main queue. A dropped request
// never calls the handler, so callers must not wait for it. A frame that was read but has no image
// form still calls it, with a null image.
void QuilAVVideoReader::generateCGImageAsynchronouslyForFrame(int64_t frame, std::function<void(QImage)> handler) {
    DispatchQueue queue;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        queue = imageGenSerializationQueue_;
    }
    if (!queue) queue = DispatchQueue::global(QueuePriority::Low);
    std::weak_ptr<QuilAVVideoReader> weak = weak_from_this();
    // The block holds only a weak reference, so waiting stills do not keep the reader alive.
    queue.async([weak, frame, handler = std::move(handler)] {
        std::shared_ptr<QuilAVVideoReader> self = weak.lock();
        if (!self) return;
        std::function<void(StillEvent)> probe;
        {
            std::lock_guard<std::recursive_mutex> lock(self->stateMutex_);
            probe = self->stillProbe_;
        }
        if (!self->imageGenMutex_.try_lock()) {
            // Another still runs: this request is dropped.
            if (probe) probe(StillEvent::DroppedBusy);
            return;
        }
        // try_lock already took the mutex; adopting it releases it on every early return below.
        std::unique_lock<std::mutex> still(self->imageGenMutex_, std::adopt_lock);
        if (probe) probe(StillEvent::Locked);
        // Read with imageGenMutex_ held. The cancel sets the flag under the same mutex, so no
        // still gets past this check after a cancel has returned.
        if (self->cancelGenerateCGImage_.load()) {
            if (probe) probe(StillEvent::DroppedCancelled);
            return;
        }
        SampleBufferRef sample;
        if (self->getFrame(frame, &sample) != 0 || !sample || !sample->imageBuffer) {
            if (probe) probe(StillEvent::DroppedUnreadable);
            return;
        }
        const PixelBufferRef rotated = self->applyTransform(sample->imageBuffer, self->userTransform());
        const uint32_t wanted = self->pixelFormatType();
        // applyTransform can return the sample's own buffer, so a matching format is copied to
        // keep the image's pixels apart from the reader's. A wanted format of 0 keeps the frame's
        // own format.
        PixelBufferRef copy = (wanted == 0 || rotated->pixelFormatType() == wanted) ? rotated->deepCopy() : convertPixelBuffer(rotated, wanted);
        QImage image = createCGImageFromCVPixelBuffer(copy);
        copy.reset();
        sample.reset();
        if (probe) probe(StillEvent::Done);
        // Released before posting, so the next still need not wait for the main queue.
        still.unlock();
        DispatchQueue::main().async([handler, image] { handler(image); });
    });
}

// Polls until a running still has finished, then raises the flag. A handler already posted to the
// main queue can still arrive afterwards. Do not call this from the still probe, which can run
// with this mutex held.
void QuilAVVideoReader::cancelGenerateCGImage() {
    while (!imageGenMutex_.try_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancelGenerateCGImage_ = true;
    imageGenMutex_.unlock();
}

// The turn comes from userRotationConstant_; the transform only gives the size to expect. Whenever
// no turn is possible the input buffer itself is returned, so the result may share its pixels.
PixelBufferRef QuilAVVideoReader::applyTransform(const PixelBufferRef& buffer, const AffineTransform& transform) {
    if (!buffer || transform.isIdentity()) return buffer;
    const int element = RotationElementSize(buffer->pixelFormatType());
    if (element == 0 || buffer->isPlanar()) return buffer;
    int w = 0, h = 0;
    // With a=0, b=1, c=-1, d=0 a 1920 x 1080 frame gives w = 1080 and h = 1920.
    TransformedSize(transform, buffer->width(), buffer->height(), &w, &h);
    const cv::Mat src(buffer->height(), buffer->width(), CV_8UC(element), buffer->baseAddress(), buffer->bytesPerRow());
    cv::Mat turned;
    RotateQuarterTurns(src, turned, userRotationConstant_, TurnSense::CounterClockwise);
    if (turned.cols != w || turned.rows != h) return buffer;  // the transform does not fit the turn
    PixelBufferRef out = PixelBuffer::create(w, h, buffer->pixelFormatType());
    if (!out) return buffer;
    // Copied row by row, since the two images may pad their rows differently.
    for (int y = 0; y < h; ++y) std::memcpy(out->baseAddress() + size_t(y) * out->bytesPerRow(), turned.ptr(y), size_t(w) * size_t(element));
    return out;
}

QImage QuilAVVideoReader::createCGImageFromCVPixelBuffer(const PixelBufferRef& buffer) {
    if (!buffer || buffer->isPlanar()) return {};
    const uint32_t f = buffer->pixelFormatType();
    if (f == PixelFormat::Grey8 || f == PixelFormat::BGRA32) {
        // The image wraps these bytes without a copy, so the lock lasts as long as the image and
        // ends in ReleaseBufferRef.
        buffer->lock();
        auto* keep = new PixelBufferRef(buffer);
        // "BGRA" in memory is 0xAARRGGBB little-endian: Qt's RGB32 with the alpha byte skipped.
        return QImage(buffer->baseAddress(), buffer->width(), buffer->height(), qsizetype(buffer->bytesPerRow()),
                      f == PixelFormat::Grey8 ? QImage::Format_Grayscale8 : QImage::Format_RGB32, ReleaseBufferRef, keep);
    }
    if (f == PixelFormat::ARGB32) {
        QImage image(buffer->width(), buffer->height(), QImage::Format_RGB32);
        if (image.isNull()) return {};
        const cv::Mat src = buffer->mat();
        cv::Mat dst(image.height(), image.width(), CV_8UC4, image.bits(), size_t(image.bytesPerLine()));
        // The numbers are source and target channel pairs: bytes 255,10,20,30 become 30,20,10,255.
        const int pairs[] = {3, 0, 2, 1, 1, 2, 0, 3};  // A,R,G,B -> B,G,R,A
        cv::mixChannels(&src, 1, &dst, 1, pairs, 4);
        return image;
    }
    return {};
}

// Returns 0 on success, -1 for a missing image, a null out or a failed allocation, and -2 when the
// turned size differs from the transform's. *out is written only on success.
int64_t RotateCGImageQuarterTurns(const QImage& image, QImage* out, uint8_t quarterTurns, const AffineTransform& transform) {
    if (image.isNull() || out == nullptr) return -1;
    int w = 0, h = 0;
    TransformedSize(transform, image.width(), image.height(), &w, &h);
    // Other depths are converted, because the matrix below reads four bytes a pixel.
    const QImage source = image.depth() == 32 ? image : image.convertToFormat(QImage::Format_ARGB32);
    if (source.isNull()) return -1;
    const cv::Mat src(source.height(), source.width(), CV_8UC4, const_cast<uchar*>(source.constBits()), size_t(source.bytesPerLine()));
    cv::Mat turned;
    RotateQuarterTurns(src, turned, quarterTurns, TurnSense::CounterClockwise);
    if (turned.cols != w || turned.rows != h) return -2;
    QImage result(w, h, source.format());
    if (result.isNull()) return -1;
    for (int y = 0; y < h; ++y) std::memcpy(result.scanLine(y), turned.ptr(y), size_t(w) * 4);
    *out = result;
    return 0;
}
