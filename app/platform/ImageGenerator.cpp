/*
 * Makes still images from a source's frames, on the caller's thread or as jobs on a serial queue.
 * Both ways share one render path: pass the source a size limit, read a frame, turn it, shrink it
 * and copy it into a QImage. Each request works on a snapshot of the settings. One lock serialises
 * the source and another guards settings and cancellation, so cancelling does not wait for a
 * decode. Queued blocks share ownership of the state and may outlive the generator.
 */
#include "ImageGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <set>

#include <opencv2/imgproc.hpp>

#include "AssetReader.h"
#include "PixelFormat.h"

namespace QuilPlatform {

namespace {

// A frame starting at most this much after the requested time still counts as shown at it.
constexpr double kStartTolerance = 1e-4;

// Keeps one seeker between requests, opened on demand and dropped on a failure, a new limit or the
// end of a batch. It has no lock of its own, so callers must make one call at a time.
class AssetImageSource : public ImageSource {
public:
    explicit AssetImageSource(MediaAssetRef asset) : asset_(std::move(asset)) {}

    AffineTransform preferredTransform() const override {
        const AssetTrackRef track = videoTrack();
        return track ? track->preferredTransform : AffineTransform::identity();
    }

    // Small images are decoded small: the frame is converted straight to the final size. A
    // new limit starts a new decoder.
    void setDecodeSizeLimit(Size limit) override {
        // The limit is passed before every frame, so an unchanged one must keep the seeker, or
        // each image would open a new decoder.
        if (limit.width == limit_.width && limit.height == limit_.height) return;
        limit_ = limit;
        seeker_.reset();
    }

    // A batch's file and decoder (and its decoding threads) do not outlive the batch.
    void endOfBatch() override { seeker_.reset(); }

    PixelBufferRef copyFrameAtTime(const MediaTime& time, MediaTime* actual, std::string* error) override {
        if (!time.isNumeric()) return fail(error, "the time is not a number");
        if (!seeker_ && !open(error)) return nullptr;
        std::string cause;
        const SampleBufferRef sample = seeker_->copyFrameAtTime(time, kStartTolerance, &cause);
        if (!sample || !sample->imageBuffer) {
            seeker_.reset();
            return fail(error, cause.empty() ? "no frame at that time" : cause);
        }
        // The last frame before a failure of the movie's data comes with the failure.
        if (error && !cause.empty()) *error = cause;
        if (actual) *actual = sample->presentationTime;
        return sample->imageBuffer;
    }

private:
    AssetTrackRef videoTrack() const {
        if (!asset_ || !asset_->load()) return nullptr;
        const auto tracks = asset_->tracksWithMediaType(MediaType::Video);
        return tracks.empty() ? nullptr : tracks.front();
    }

    PixelBufferRef fail(std::string* error, const std::string& text) {
        if (error) *error = text;
        return nullptr;
    }

    bool open(std::string* error) {
        const AssetTrackRef track = videoTrack();
        if (!track) {
            if (error) *error = asset_ && !asset_->error().empty() ? asset_->error() : "the movie has no video track";
            return false;
        }
        OutputSettings settings;
        settings.pixelFormat = PixelFormat::BGRA32;
        const double w = track->naturalSize.width, h = track->naturalSize.height;
        if (w > 0 && h > 0 && (limit_.width > 0 || limit_.height > 0)) {
            double scale = 1.0;
            if (limit_.width > 0) scale = std::min(scale, limit_.width / w);
            if (limit_.height > 0) scale = std::min(scale, limit_.height / h);
            if (scale < 1.0) {
                settings.hasSize = true;
                // Rounding up keeps the decoded frame from falling below the fitted size: 640 x
                // 360 with a limit 100 wide has scale 0.15625 and gives 100 x 57 (from 56.25).
                settings.width = std::max(2, int(std::ceil(w * scale)));
                settings.height = std::max(2, int(std::ceil(h * scale)));
            }
        }
        seeker_ = AssetFrameSeeker::create(asset_, track, settings, error);
        return seeker_ != nullptr;
    }

    MediaAssetRef asset_;
    Size limit_;
    std::unique_ptr<AssetFrameSeeker> seeker_;
};

struct Settings {
    bool applies = false;
    int turns = 0;
    Size maximum;
};

}  // namespace

int QuarterTurnsOfTransform(const AffineTransform& t) {
    if (t.isIdentity()) return 0;
    // The angle lies in -180..180 degrees and folds into counter-clockwise quarters: (a, b) = (0,
    // 1) is 90, so (360 - 90) / 90 = 3; (0, -1) is -90, so 1; both 180 and -180 give 2.
    const long r = std::lround(std::atan2(t.b, t.a) * 57.29577951308232);
    return int((r < 0 ? -r : (360 - r) % 360) / 90) % 4;
}

std::shared_ptr<ImageSource> CreateAssetImageSource(MediaAssetRef asset) { return std::make_shared<AssetImageSource>(std::move(asset)); }

struct ImageGenerator::State {
    std::shared_ptr<ImageSource> source;
    std::mutex sourceMutex;  // one source call at a time
    mutable std::mutex mutex;
    Settings settings;
    std::set<uint64_t> cancelled;
    uint64_t cancelledThrough = 0;  // every job up to this id is cancelled
    uint64_t nextJob = 1;
    DispatchQueue queue;

    bool isCancelled(uint64_t job) const {
        std::lock_guard<std::mutex> lock(mutex);
        return job <= cancelledThrough || cancelled.count(job) != 0;
    }

    Settings current() const {
        std::lock_guard<std::mutex> lock(mutex);
        return settings;
    }

    // A failure of the image work (also OpenCV's, which throws once its state is gone while the
    // process exits under a running job) fails this image, never the process.
    QImage render(const MediaTime& time, const Settings& s, MediaTime* actual, std::string* error) {
        try {
            return renderImage(time, s, actual, error);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return {};
        }
    }

    QImage renderImage(const MediaTime& time, const Settings& s, MediaTime* actual, std::string* error) {
        std::lock_guard<std::mutex> lock(sourceMutex);
        std::string cause;
        // The limit in the source's orientation: the turns still to come swap its sides.
        const int pending = ((s.applies ? QuarterTurnsOfTransform(source->preferredTransform()) : 0) + s.turns) & 3;
        // An odd number of turns swaps the sides: for a maximum of 100 x 200 and one turn, the
        // source is asked to cover 200 x 100.
        source->setDecodeSizeLimit(pending % 2 ? Size{s.maximum.height, s.maximum.width} : s.maximum);
        const PixelBufferRef frame = source->copyFrameAtTime(time, actual, &cause);
        // The row copy below takes four packed bytes a pixel, so other layouts are refused.
        if (!frame || frame->isPlanar() || frame->pixelFormatType() != PixelFormat::BGRA32) {
            if (error) *error = cause.empty() ? "the source gave no BGRA frame" : cause;
            return {};
        }
        // A success may carry text too, so callers must tell failure by the null image, not by the
        // error.
        if (error) *error = cause;
        const cv::Mat src = frame->mat();
        const int turns = ((s.applies ? QuarterTurnsOfTransform(source->preferredTransform()) : 0) + s.turns) & 3;
        cv::Mat turned;
        RotateQuarterTurns(src, turned, turns, TurnSense::CounterClockwise);
        double scale = 1.0;
        if (s.maximum.width > 0) scale = std::min(scale, s.maximum.width / turned.cols);
        if (s.maximum.height > 0) scale = std::min(scale, s.maximum.height / turned.rows);
        cv::Mat fitted = turned;
        if (scale < 1.0) {
            // The floor of 1 keeps a thin picture valid: 4000 x 1 shrunk to 100 wide has scale
            // 0.025, and its height would round to 0, which cv::resize refuses.
            const int w = std::max(1, int(std::lround(turned.cols * scale)));
            const int h = std::max(1, int(std::lround(turned.rows * scale)));
            cv::resize(turned, fitted, cv::Size(w, h), 0, 0, cv::INTER_AREA);
        }
        QImage image(fitted.cols, fitted.rows, QImage::Format_RGB32);
        if (image.isNull()) {
            if (error) *error = "out of memory";
            return {};
        }
        // Copied row by row, since the row strides of the matrix and the image may differ. BGRA
        // bytes match Format_RGB32 on little-endian machines, and Qt ignores the fourth byte.
        for (int y = 0; y < fitted.rows; ++y) std::memcpy(image.scanLine(y), fitted.ptr(y), size_t(fitted.cols) * 4);
        return image;
    }
};

ImageGenerator::ImageGenerator(std::shared_ptr<ImageSource> source) : s_(std::make_shared<State>()) {
    s_->source = std::move(source);
    s_->queue = DispatchQueue::createSerial("ImageGenerator image queue");
}

ImageGenerator::~ImageGenerator() { cancelAllImageGeneration(); }

std::shared_ptr<ImageGenerator> ImageGenerator::createWithAsset(MediaAssetRef asset) {
    if (!asset) return nullptr;
    return createWithSource(CreateAssetImageSource(std::move(asset)));
}

std::shared_ptr<ImageGenerator> ImageGenerator::createWithSource(std::shared_ptr<ImageSource> source) {
    if (!source) return nullptr;
    return std::shared_ptr<ImageGenerator>(new ImageGenerator(std::move(source)));
}

void ImageGenerator::setAppliesPreferredTrackTransform(bool applies) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->settings.applies = applies;
}

bool ImageGenerator::appliesPreferredTrackTransform() const { return s_->current().applies; }

void ImageGenerator::setQuarterTurns(int counterClockwise) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // The second modulo brings negative counts into 0..3: -1 gives 3, 5 gives 1.
    s_->settings.turns = ((counterClockwise % 4) + 4) % 4;
}

int ImageGenerator::quarterTurns() const { return s_->current().turns; }

void ImageGenerator::setMaximumSize(Size size) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->settings.maximum = size;
}

Size ImageGenerator::maximumSize() const { return s_->current().maximum; }

// May wait while a queued job reads a frame from the same source. It does not end a batch, so the
// source can keep its decoder for the next call.
QImage ImageGenerator::copyImageAtTime(const MediaTime& time, MediaTime* actual, std::string* error) {
    return s_->render(time, s_->current(), actual, error);
}

// Each time leads to one block on the main queue, cancelled or not; an empty list gives an id and
// no handler call. The handler must be callable.
uint64_t ImageGenerator::generateImagesAsynchronously(std::vector<MediaTime> times, Handler handler) {
    uint64_t job = 0;
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        job = s_->nextJob++;
    }
    const Settings settings = s_->current();
    // One handler object serves all the job's calls, so state it holds carries over between them.
    // The last block to go frees it, on a worker or the main thread.
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::shared_ptr<State> state = s_;
    s_->queue.async([state, job, settings, shared, times = std::move(times)] {
        for (const MediaTime& time : times) {
            QImage image;
            MediaTime actual = MediaTime::invalid();
            std::string error;
            ImageGeneratorResult result = ImageGeneratorResult::Cancelled;
            if (!state->isCancelled(job)) {
                image = state->render(time, settings, &actual, &error);
                result = image.isNull() ? ImageGeneratorResult::Failed : ImageGeneratorResult::Succeeded;
            }
            DispatchQueue::main().async([state, job, shared, time, image, actual, result, error] {
                // Asked again because a cancel may arrive after the render; one made on the main
                // thread before this block runs is seen here. A failure keeps its own result.
                if (result == ImageGeneratorResult::Succeeded && state->isCancelled(job)) {
                    (*shared)(time, QImage(), MediaTime::invalid(), ImageGeneratorResult::Cancelled, std::string());
                    return;
                }
                (*shared)(time, image, actual, result, error);
            });
        }
        // A synchronous copy may be using the source now, and endOfBatch may drop its decoder.
        // Cancelled and empty jobs get here as well.
        std::lock_guard<std::mutex> lock(state->sourceMutex);
        state->source->endOfBatch();
    });
    return job;
}

void ImageGenerator::cancelJob(uint64_t job) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->cancelled.insert(job);
}

void ImageGenerator::cancelAllImageGeneration() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Ids rise by one, so a single mark covers all jobs so far: with 4 as the next id, jobs up to
    // 3 are cancelled and job 4 runs.
    s_->cancelledThrough = s_->nextJob - 1;
    s_->cancelled.clear();
}

}  // namespace QuilPlatform
