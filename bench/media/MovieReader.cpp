/*
 * Pulls decoded frames from the platform reader and copies them into cv::Mat. Open finds the
 * track, builds a reader and an output on it and starts reading; Read then takes one sample at a
 * time from that output and checks it against the size and format kept from Open. Both share one
 * Impl, whose reader and output are dropped together while the error text and the movie info stay
 * readable. CountFrames uses none of that state and builds a reader of its own.
 */
#include "bench/media/MovieReader.h"

#include <cmath>

#include "platform/AssetReader.h"
#include "platform/MediaAsset.h"
#include "platform/PixelFormat.h"

namespace QuillaneBench {

using namespace QuilPlatform;

void QuietMovieLibraries() { QuietMediaLibraries(); }

std::string AvErrorText(int code) { return QuilPlatform::AvErrorText(code); }

namespace {

// The first video track of the asset, or null with *error naming the file and the cause.
AssetTrackRef FirstVideoTrack(const MediaAssetRef& asset, std::string* error) {
    if (!asset->load()) {
        *error = asset->error();
        return nullptr;
    }
    const auto tracks = asset->tracksWithMediaType(MediaType::Video);
    if (tracks.empty()) {
        *error = asset->path() + ": no video track";
        return nullptr;
    }
    return tracks.front();
}

// The frame rate as a fraction: NTSC rates as n * 1000 / 1001, whole rates over 1, others
// to 1/1000.
void RateFraction(double rate, int* num, int* den) {
    *num = *den = 0;
    // Leaves 0/0, which MovieInfo::FrameRate turns into 0.0 instead of dividing.
    if (!std::isfinite(rate) || rate <= 0) return;
    // A rate is NTSC when 1.001 times it is nearly whole: 29.97 gives 29.99997, so 30000/1001. The
    // second test keeps whole rates out, since 1000 times 1.001 is whole as well. 25 gives 25.025
    // and becomes 25/1; 12.5 fits neither case and becomes 12500/1000.
    const double ntsc = rate * 1001.0 / 1000.0;
    if (std::abs(ntsc - std::round(ntsc)) < 1e-3 && std::abs(rate - std::round(rate)) > 1e-3) {
        *num = int(std::lround(ntsc)) * 1000;
        *den = 1001;
    } else if (std::abs(rate - std::round(rate)) < 1e-4) {
        *num = int(std::lround(rate));
        *den = 1;
    } else {
        *num = int(std::lround(rate * 1000.0));
        *den = 1000;
    }
}

uint32_t PlatformFormat(FrameFormat format) {
    switch (format) {
    case FrameFormat::Grey: return PixelFormat::Grey8;
    case FrameFormat::BGRA: return PixelFormat::BGRA32;
    case FrameFormat::ARGB: return PixelFormat::ARGB32;
    }
    return 0;
}

}  // namespace

struct MovieReader::Impl {
    std::shared_ptr<AssetReader> reader;
    std::shared_ptr<AssetReaderTrackOutput> output;
    FrameFormat format = FrameFormat::Grey;
    int64_t framesRead = 0;
    MovieInfo info;
    std::string error;

    // Also runs when nothing is open. The frame count goes back to 0, so a caller must take
    // FramesRead before Close; error and info are left alone.
    void Release() {
        if (reader) reader->cancelReading();
        output.reset();
        reader.reset();
        framesRead = 0;
    }
};

MovieReader::MovieReader() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MovieReader::~MovieReader() { Close(); }

bool MovieReader::Open(const std::string& path, FrameFormat format, int decoderThreads) {
    Impl& m = *impl_;
    // The former movie is let go first, so even an Open that fails ends it.
    m.Release();
    m.error.clear();
    m.info = MovieInfo{};
    m.format = format;
    const MediaAssetRef asset = MediaAsset::createWithPath(path);
    const AssetTrackRef track = FirstVideoTrack(asset, &m.error);
    if (!track) return false;
    m.reader = AssetReader::create(asset, &m.error);
    if (!m.reader) return false;
    OutputSettings settings;
    settings.pixelFormat = PlatformFormat(format);
    settings.decoderThreads = decoderThreads;
    m.output = AssetReaderTrackOutput::create(track, settings);
    if (!m.output || !m.reader->addOutput(m.output) || !m.reader->startReading()) {
        // The text must be taken before Release, which drops the reader that holds it.
        m.error = m.reader->error().empty() ? path + ": the video track cannot be read" : m.reader->error();
        m.Release();
        return false;
    }
    MovieInfo& info = m.info;
    info.Width = int(track->naturalSize.width);
    info.Height = int(track->naturalSize.height);
    RateFraction(track->nominalFrameRate, &info.RateNum, &info.RateDen);
    if (!track->formatDescriptions.empty()) {
        const FormatDescription& fd = *track->formatDescriptions.front();
        // A spacing of 4 to 3 gives 1.333; missing or non-positive values keep the default of 1.0.
        if (fd.hasPixelAspectRatio && fd.horizontalSpacing > 0 && fd.verticalSpacing > 0) {
            info.PixelAspect = double(fd.horizontalSpacing) / fd.verticalSpacing;
        }
        info.Codec = fd.formatName;
    }
    return true;
}

void MovieReader::Close() { impl_->Release(); }

// Stays true at the end of the track, where Read keeps the reader; a frame of the wrong size or
// type closes it.
bool MovieReader::IsOpen() const { return impl_->reader != nullptr; }

const MovieInfo& MovieReader::Info() const { return impl_->info; }

bool MovieReader::Read(cv::Mat* frame) {
    Impl& m = *impl_;
    if (!m.output) {
        // An earlier cause is kept, so Read after a failed Open still tells why Open failed.
        if (m.error.empty()) m.error = "not open";
        return false;
    }
    const SampleBufferRef sample = m.output->copyNextSampleBuffer();
    if (!sample) {
        // No sample means the end or a failure; when Error() stays empty, it was a plain end.
        if (m.reader->status() == AssetReaderStatus::Failed && m.error.empty()) m.error = m.reader->error();
        // A movie cut short ends quietly at its last frame whose data is there; the bench says so.
        const AssetTrackRef& track = m.output->track();
        if (m.error.empty() && m.reader->status() == AssetReaderStatus::Completed && track && track->dataCut) {
            m.error = m.reader->asset()->path() + ": the movie data ends early (file cut short); stopped at frame " +
                      std::to_string(m.framesRead) + " (" + std::to_string(m.framesRead) + " frames decoded)";
        }
        return false;
    }
    const PixelBufferRef& buffer = sample->imageBuffer;
    // A sample without an image becomes an empty matrix, which the check below reports as 0x0.
    const cv::Mat view = buffer ? buffer->mat() : cv::Mat();
    if (view.cols != m.info.Width || view.rows != m.info.Height || view.type() != (m.format == FrameFormat::Grey ? CV_8UC1 : CV_8UC4)) {
        // Built before Release, which resets both the reader and the frame count used here.
        m.error = m.reader->asset()->path() + ": frame " + std::to_string(m.framesRead) + " came as " + std::to_string(view.cols) + "x" +
                  std::to_string(view.rows) + ", not at the track's size";
        m.Release();
        return false;
    }
    // With a null frame the picture is counted but not copied.
    if (frame != nullptr) view.copyTo(*frame);
    ++m.framesRead;
    return true;
}

int64_t MovieReader::FramesRead() const { return impl_->framesRead; }

const std::string& MovieReader::Error() const { return impl_->error; }

int64_t MovieReader::CountFrames(const std::string& path, std::string* error) {
    std::string text;
    const MediaAssetRef asset = MediaAsset::createWithPath(path);
    const AssetTrackRef track = FirstVideoTrack(asset, &text);
    std::shared_ptr<AssetReader> reader = track ? AssetReader::create(asset, &text) : nullptr;
    const auto output = track ? AssetReaderTrackOutput::create(track, std::nullopt) : nullptr;
    if (!reader || !output || !reader->addOutput(output) || !reader->startReading()) {
        // A cause from loading, the track search or the reader's creation comes first, then the
        // reader's own error.
        if (error != nullptr) *error = !text.empty() ? text : reader ? reader->error() : path + ": cannot be read";
        return -1;
    }
    // The frame table counts the pictures that decode; without one, the packets are counted.
    int64_t count = track->hasFrameTable() ? int64_t(track->frameTicks.size()) : 0;
    while (count == 0 && output->copyNextSampleBuffer()) ++count;
    // Data that ends in a read error still counts up to there: the decoding reports the cut.
    if (count == 0) {
        if (error != nullptr) *error = reader->status() == AssetReaderStatus::Failed ? reader->error() : path + ": no video frames";
        return -1;
    }
    return count;
}

}  // namespace QuillaneBench
