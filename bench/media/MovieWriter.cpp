/*
 * Encodes cv::Mat frames into an H.264 movie, one movie at a time. Open checks the size and rate
 * and starts the platform writer, Write wraps each matrix in a pixel buffer and derives its time
 * from the frame count, and Close finishes the movie. A failure is remembered in Impl and leaves
 * no writer, so Write and Close return false until the next Open.
 */
#include "bench/media/MovieWriter.h"

#include "platform/MovieWriter.h"
#include "platform/PixelFormat.h"

namespace QuillaneBench {

using namespace QuilPlatform;

struct MovieWriter::Impl {
    std::shared_ptr<QuilPlatform::MovieWriter> writer;
    uint32_t format = PixelFormat::BGRA32;
    int width = 0;
    int height = 0;
    int rateNum = 30;
    int rateDen = 1;
    int64_t frames = 0;
    bool failed = false;
    std::string error;

    // Keeps the first error, since later ones tend to follow from it, and returns false so that
    // callers can return its result.
    bool Fail(const std::string& text) {
        if (error.empty()) error = text;
        failed = true;
        return false;
    }
    // Takes the writer's error (when there is one) and drops the movie.
    bool FailWriter(const std::string& fallback) {
        // Read before Drop, which lets go of the writer holding the text.
        const std::string text = writer ? writer->error() : std::string();
        Drop();
        return Fail(text.empty() ? fallback : text);
    }
    // Leaves the failed flag alone: abandoning a movie is not a failure.
    void Drop() {
        if (writer) writer->cancelWriting();
        writer.reset();
    }
};

MovieWriter::MovieWriter() : impl_(std::make_unique<Impl>()) {}

MovieWriter::~MovieWriter() { Abandon(); }

void MovieWriter::Abandon() { impl_->Drop(); }

bool MovieWriter::Open(const std::string& path, int width, int height, const MovieWriterOptions& options) {
    Impl& m = *impl_;
    m.Drop();
    m.error.clear();
    m.failed = false;
    m.frames = 0;
    m.width = width;
    m.height = height;
    m.rateNum = options.RateNum;
    m.rateDen = options.RateDen;
    m.format = options.Layout == ColourLayout::BGRA ? PixelFormat::BGRA32 : PixelFormat::ARGB32;
    // The OR is odd when either side is odd, as with 1920 and 1081. 4:2:0 halves the colour planes
    // both ways, hence the even sizes.
    if (width <= 0 || height <= 0 || (width | height) & 1) return m.Fail("frame size must be positive and even");
    if (options.RateNum <= 0 || options.RateDen <= 0) return m.Fail("frame rate must be positive");

    std::string error;
    m.writer = QuilPlatform::MovieWriter::create(path, std::nullopt, &error);
    if (!m.writer) return m.Fail(error);
    VideoSettings video;
    video.codec = VideoCodec::H264;
    video.width = width;
    video.height = height;
    // One frame lasts the inverse of the rate: 30000/1001 gives 1001/30000 s.
    video.frameDuration = MediaTime::make(options.RateDen, options.RateNum);
    video.h264Crf = options.Crf;
    video.h264Preset = options.Preset;
    video.encoderThreads = options.Threads;
    if (!m.writer->addVideoInput(video)) return m.FailWriter("no video input for " + path);
    if (!m.writer->startWriting()) return m.FailWriter("cannot start " + path);
    m.writer->startSession(MediaTime::zero());
    return true;
}

bool MovieWriter::Write(const cv::Mat& image) {
    Impl& m = *impl_;
    if (m.failed) return false;
    if (!m.writer) return m.Fail("not open");
    // Checked before wrapping, because the buffer takes the opened size and would run past the end
    // of a smaller matrix.
    if (image.type() != CV_8UC4 || image.cols != m.width || image.rows != m.height) {
        m.Drop();
        return m.Fail("frames must be CV_8UC4 of the opened size");
    }
    // The writer converts the frame before the append returns: a buffer over the matrix's own
    // memory (kept alive with it) is enough.
    cv::Mat keep = image;
    // The row step is passed along, so rows of a view into a wider matrix are found correctly.
    const PixelBufferRef buffer = PixelBuffer::createWithBytes(m.width, m.height, m.format, keep.data, keep.step[0],
                                                               [keep]() mutable { keep.release(); });
    if (!buffer) {
        m.Drop();
        return m.Fail("frames must be CV_8UC4 of the opened size");
    }
    // Whole numbers keep the times from drifting: at 30000/1001, frame 30 starts at 30030/30000 =
    // 1.001 s.
    if (!m.writer->appendPixelBuffer(buffer, MediaTime::make(m.frames * m.rateDen, m.rateNum))) {
        return m.FailWriter("encoding failed");
    }
    ++m.frames;
    return true;
}

bool MovieWriter::Close() {
    Impl& m = *impl_;
    // With no movie under way the result is true unless a failure was recorded, so a second Close
    // after a good one succeeds too.
    if (!m.writer) return !m.failed;
    if (m.failed || !m.writer->finishWritingAndWait()) return m.FailWriter("cannot finish the movie");
    // Reset directly, not through Drop, which would call cancelWriting on the finished movie.
    m.writer.reset();
    return true;
}

int64_t MovieWriter::FramesWritten() const { return impl_->frames; }

const std::string& MovieWriter::Error() const { return impl_->error; }

}  // namespace QuillaneBench
