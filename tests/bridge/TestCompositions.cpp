/*
 * Makes test footage, stores it as movies, joins movies into one composition and decodes movies
 * back into pictures. The functions share no state and meet through files and picture lists: the
 * output of ShakyFrames suits WriteMovie, and a written movie can be loaded as an asset for
 * Storyboard or read by ReadFrames. Failures come back as an empty or short result or as false, so
 * callers have to check what they get.
 */
#include "TestCompositions.h"

#include <opencv2/imgproc.hpp>

#include "kit/ShakyClip.h"
#include "platform/AssetReader.h"
#include "platform/MovieWriter.h"

using namespace QuilPlatform;

namespace TestCompositions {

Built Storyboard(const std::vector<Clip>& clips) {
    Built b;
    b.composition = std::make_shared<Composition>();
    b.video = std::make_shared<VideoComposition>();
    const CompositionTrackRef track = b.composition->addMutableTrack(MediaType::Video);
    MediaTime at = MediaTime::zero();
    for (const Clip& clip : clips) {
        if (!clip.asset || !clip.asset->load()) return {};
        const auto tracks = clip.asset->tracksWithMediaType(MediaType::Video);
        if (tracks.empty()) return {};
        const AssetTrackRef source = tracks[0];
        if (!track->insertTimeRange(source->timeRange, clip.asset, source, at)) return {};
        // The instruction covers exactly the span just inserted, so spans abut without gap or
        // overlap: clips of 2 s and 3 s get ranges starting at 0 and 2 s.
        auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(
            track->trackID(), {at, source->timeRange.duration});
        instruction->setForegroundTrackID(track->trackID());
        instruction->setUnprocessedTrackID(track->trackID());
        instruction->setDeshaker(clip.deshaker);
        instruction->setTransform(source->preferredTransform);
        b.instructions.push_back(instruction);
        b.video->instructions.push_back(instruction);
        // A zero value means no clip has set the format yet; once it is set, later clips of
        // another size or rate leave it alone.
        if (b.video->frameDuration.value == 0) {
            b.video->frameDuration = source->minFrameDuration;
            b.video->renderSize = source->naturalSize;
            b.composition->naturalSize = source->naturalSize;
        }
        at = at + source->timeRange.duration;
    }
    b.video->customVideoCompositorFactory = [] { return QuilCustomVideoCompositor::create(); };
    b.clips = clips;
    return b;
}

// A stream that stops early yields the frames decoded so far, so compare the count as well as
// testing for empty.
std::vector<cv::Mat> ReadFrames(const std::string& path, uint32_t format) {
    std::vector<cv::Mat> frames;
    auto asset = MediaAsset::createWithPath(path);
    auto reader = AssetReader::create(asset);
    if (!reader || asset->tracksWithMediaType(MediaType::Video).empty()) return frames;
    OutputSettings settings;
    settings.pixelFormat = format;
    auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(MediaType::Video)[0], settings);
    if (!reader->addOutput(output) || !reader->startReading()) return frames;
    while (SampleBufferRef sample = output->copyNextSampleBuffer()) {
        const PixelBufferRef& b = sample->imageBuffer;
        if (!b) break;
        // The matrix is a view of the pixel buffer's memory, so the clone lets the picture outlive
        // the sample.
        frames.push_back(b->mat().clone());
    }
    return frames;
}

bool WriteMovie(const std::string& path, const std::vector<cv::Mat>& bgra) {
    if (bgra.empty()) return false;
    auto writer = MovieWriter::create(path);
    VideoSettings video;
    video.width = bgra[0].cols;
    video.height = bgra[0].rows;
    video.frameDuration = MediaTime::make(1, 30);
    video.h264Crf = 16;
    if (!writer || !writer->addVideoInput(video) || !writer->startWriting()) return false;
    for (size_t i = 0; i < bgra.size(); ++i) {
        PixelBufferRef b = PixelBuffer::create(video.width, video.height, PixelFormat::BGRA32);
        cv::Mat view = b->mat();
        // copyTo fills the buffer only if size and type match; otherwise OpenCV gives the view new
        // memory, so all pictures must share the first one's size.
        bgra[i].copyTo(view);
        if (!writer->appendPixelBuffer(b, MediaTime::make(int64_t(i), 30))) return false;
    }
    return writer->finishWritingAndWait();
}

std::vector<cv::Mat> ShakyFrames(int frames) {
    // A repeatable jitter in -4 .. 4 pixels.
    auto jitter = [](int32_t i, uint32_t seed) {
        uint32_t h = static_cast<uint32_t>(i) * 2654435761u ^ (seed * 40503u);
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        // The low 16 bits map 0 to -4 and 65535 to +4.
        return 4.0 * (static_cast<double>(h & 0xFFFF) / 32767.5 - 1.0);
    };
    auto position = [&](int32_t i) { return cv::Point2d(1.0 * i + jitter(i, 1), 0.3 * i + jitter(i, 2)); };
    const QuillaneKit::ShakyClip clip(cv::Size(640, 360), frames, [&](int32_t j) {
        // Steps are differences of positions, so their sum telescopes and the jitter never
        // accumulates into drift.
        const cv::Point2d d = position(j) - position(j - 1);
        QuillaneKit::CameraStep step;
        step.Dx = d.x;
        step.Dy = d.y;
        return step;
    });
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) out.push_back(clip.FrameBgra(i));
    return out;
}

}  // namespace TestCompositions
