// Frames per second through a composition with the stabilising compositor, in bypass,
// stabilised and split-with-logo modes, each beside two baselines measured right before it in
// the same run: a plain FFmpeg decode of the same file, and a decode (converted to 32-bit
// ARGB) plus a direct QuillaneStreamRenderFrame per frame, one after the other. Movies: a
// generated shaky 1080p H.264 clip and the real camera clip (or the files given on the command
// line). Each movie is first analysed through the engine's exports. Every figure is the best
// of three rounds. Prints, asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <QImage>
#include <QPainter>
#include <opencv2/imgproc.hpp>

#include "PlainDecode.h"
#include "Quillane.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "kit/ShakyClip.h"
#include "platform/AssetReader.h"
#include "platform/CompositionReader.h"
#include "platform/MovieWriter.h"
#include "platform/PixelFormat.h"

using namespace QuilPlatform;
using Clock = std::chrono::steady_clock;

// Each extra round costs three more passes over the movie for each mode (two baselines and the
// mode itself): four modes at 3 rounds make 36 passes per movie.
constexpr int kRounds = 3;

namespace {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Demuxes and decodes every video frame (decoder threads: auto); with a stream, also converts
// each frame to 32-bit ARGB and renders it through the engine's export. Frames per second (0
// when the movie cannot be decoded).
double DecodeAndRender(const std::string& path, const std::vector<uint8_t>* stream, int64_t* frames) {
    // Starts null so that the first frame creates the context; the later ones reuse it, and it is
    // freed once after the decode. Freeing null is harmless, as in the run without a stream.
    SwsContext* sws = nullptr;
    std::vector<uint8_t> src, dst;
    // The same callback serves both baselines: without a stream it returns at once, leaving the
    // decode alone to be measured.
    const BenchDecode::Decoded decoded = BenchDecode::DecodeEveryFrame(path, [&](AVFrame* frame, int64_t n) {
        if (stream == nullptr) return;
        const int w = frame->width, h = frame->height;
        // Hands back the same context while size and pixel format stay the same, and replaces it
        // when a frame arrives with different ones.
        sws = sws_getCachedContext(sws, w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_ARGB, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
        // Four bytes per pixel with no row padding, so 1920x1080 takes 8,294,400 bytes. The
        // buffers live outside the callback, so frames of equal size reuse the allocation.
        src.resize(size_t(w) * h * 4);
        dst.resize(src.size());
        uint8_t* planes[4] = {src.data(), nullptr, nullptr, nullptr};
        const int pitches[4] = {w * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, h, planes, pitches);
        T_StreamRenderParam p;
        // Clears every field first, since only the two images are set below.
        std::memset(&p, 0, sizeof p);
        // Source and target share the frame's size and a stride of w * 4, which must match the
        // pitch given to sws_scale above.
        p.Src = {w, h, 1.0f, QuillaneFormat_ARGB_8, {{w * 4, 0, src.data()}, {}, {}, {}}};
        p.Tar = {w, h, 1.0f, QuillaneFormat_ARGB_8, {{w * 4, 0, dst.data()}, {}, {}, {}}};
        QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream->data()), n, &p);
    });
    sws_freeContext(sws);
    *frames = std::max<int64_t>(0, decoded.frames);
    // A failed decode gives 0, which the caller's maximum ignores and its ratio columns check for
    // before dividing.
    return decoded.frames > 0 && decoded.seconds > 0 ? double(decoded.frames) / decoded.seconds : 0.0;
}

// Analyses the movie's grey frames through the exports under preset 45 and builds its stream
// (settings area filled). Empty on failure.
std::vector<uint8_t> Analyse(const MediaAssetRef& asset, double* seconds) {
    // The clock covers decoding to grey as well as scanning, finishing and building the stream.
    // The result reaches *seconds only on success.
    const auto t0 = Clock::now();
    std::vector<uint8_t> none;
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).at(0);
    auto reader = AssetReader::create(asset);
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::Grey8;
    auto output = AssetReaderTrackOutput::create(track, settings);
    if (!reader || !reader->addOutput(output) || !reader->startReading()) return none;
    const double rate = track->nominalFrameRate;
    // Rounds to the nearest frame and adds a spare slot: 5 s at 30 frames/s gives int(150.5) + 1 =
    // 151. The path is created with this capacity before the true number of frames is known.
    const auto frameCount = int64_t(track->timeRange.duration.seconds() * rate + 0.5) + 1;
    T_SettingsB requested{};
    QuillaneApplyProfile(45, &requested);
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, frameCount, 0) != QUILLANE_S_OK) return none;
    int32_t i = 0;
    while (SampleBufferRef sample = output->copyNextSampleBuffer()) {
        const PixelBufferRef& b = sample->imageBuffer;
        // Frames beyond the path's capacity are left out, so i stays a valid slot number. Slots
        // are filled in order from 0.
        if (i >= frameCount) break;
        T_ScanImageParam scan{};
        // The stride comes from the buffer, not from the width, because rows may be padded. The
        // sample keeps the pixels alive during the call.
        scan.Image = {b->width(), b->height(), 1.0f, QuillaneFormat_Gray_8,
                      {{int32_t(b->bytesPerRow()), 0, b->baseAddress()}, {}, {}, {}}};
        scan.FrameRate = float(rate);
        scan.Settings = requested;
        QuillaneGmpScanImage(gmp, i++, &scan);
    }
    T_SettingsB applied{};
    // Has to follow the last scan and precede the stream calls, because it finishes the path they
    // read. The applied settings are kept for the settings area written at the end.
    QuillaneGmpApplySettings(gmp, 0, &requested, &applied);
    // SettingsB must stay last: its contents are written below at the end of the stream, counted
    // back by the size of the area. Adding a tag after it would make that copy overwrite the wrong
    // item.
    T_QuillaneStreamTag tags[4] = {{QuillaneStreamKey_MediaInfo, 0, nullptr},
                                   {QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_CameraIntrinsic, 0, nullptr},
                                   {QuillaneStreamKey_SettingsB, 0, nullptr}};
    uint64_t size = 0;
    // The tags are filled in place first, then sized, and the same array goes to the build, so the
    // buffer and the layout agree.
    if (QuillaneGetDataStreamTag(gmp, tags, tags, 4) != QUILLANE_S_OK ||
        QuillaneCalcDataStreamSize(&size, tags, 4) != QUILLANE_S_OK) {
        QuillaneDeleteGmp(gmp);
        return none;
    }
    std::vector<uint8_t> stream(size);
    const int32_t rc =
        QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 4);
    // Released before the result is checked, so that success and failure both free the path; the
    // stream is already in its own buffer.
    QuillaneDeleteGmp(gmp);
    if (rc != QUILLANE_S_OK) return none;
    // The settings area: requested at 0, applied at 52 (the last item).
    T_QuillaneStreamSettingsB area{};
    area.Requested = requested;
    area.Applied = applied;
    std::memcpy(stream.data() + stream.size() - sizeof area, &area, sizeof area);
    *seconds = Since(t0);
    return stream;
}

// A generated shaky 1080p clip written with the platform writer.
bool MakeShakyClip(const std::string& path, int frames) {
    QuillaneKit::ShakyClipParams params;
    params.Frames = frames;
    const QuillaneKit::ShakyClip clip(params);
    auto writer = MovieWriter::create(path);
    VideoSettings video;
    video.width = params.Width;
    video.height = params.Height;
    // Matches the timestamps i/30 given below: 150 frames run from 0 to 149/30 s and last 5 s.
    video.frameDuration = MediaTime::make(1, 30);
    if (!writer || !writer->addVideoInput(video) || !writer->startWriting()) return false;
    cv::Mat frame;
    for (int i = 0; i < frames; ++i) {
        clip.RenderFrame(i, &frame);
        PixelBufferRef b = PixelBuffer::create(params.Width, params.Height, PixelFormat::BGRA32);
        // A view onto the buffer's own pixels. The copy and the conversion below must produce
        // exactly its size and type, or OpenCV would allocate new memory and leave the buffer
        // unfilled.
        cv::Mat view = b->mat();
        if (frame.channels() == 4) {
            frame.copyTo(view);
        } else {
            cv::cvtColor(frame, view, cv::COLOR_GRAY2BGRA);
        }
        if (!writer->appendPixelBuffer(b, MediaTime::make(i, 30))) return false;
    }
    return writer->finishWritingAndWait();
}

// Reader skips the composition and goes to ReaderOnly. ThroughComposition tests for Bypass and
// SplitWithLogo; Stabilised is what remains when neither applies.
enum class Mode { Reader, Bypass, Stabilised, SplitWithLogo };

// Frames per second of the platform's asset reader alone, delivering 32-bit ARGB: the ceiling
// of any composition of the movie.
double ReaderOnly(const MediaAssetRef& asset, int64_t* frames) {
    // Opening the reader counts towards the time here, whereas ThroughComposition starts its clock
    // after creating its reader.
    const auto t0 = Clock::now();
    auto reader = AssetReader::create(asset);
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::ARGB32;
    auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(MediaType::Video).at(0), settings);
    if (!reader || !reader->addOutput(output) || !reader->startReading()) return 0;
    int64_t n = 0;
    while (output->copyNextSampleBuffer()) ++n;
    *frames = n;
    return n / Since(t0);
}

// Frames per second of pulling every frame through a composition of the movie.
double ThroughComposition(const MediaAssetRef& asset, const std::vector<uint8_t>& streamBytes, Mode mode,
                          int64_t* frames) {
    const AssetTrackRef source = asset->tracksWithMediaType(MediaType::Video).at(0);
    auto composition = std::make_shared<Composition>();
    auto track = composition->addMutableTrack(MediaType::Video);
    track->insertTimeRange(source->timeRange, asset, source, MediaTime::zero());
    auto deshaker = QuilDeshakeObj::createQuilDeshake();
    // The deshaker gets its own copy, so it does not depend on the caller's vector. The custom
    // deleter is needed because the bytes were allocated as a uint8_t array and must be freed as
    // one.
    auto* copy = new uint8_t[streamBytes.size()];
    std::memcpy(copy, streamBytes.data(), streamBytes.size());
    deshaker->setDataStream({std::shared_ptr<const T_QuillaneDataStream>(
                                 reinterpret_cast<const T_QuillaneDataStream*>(copy),
                                 [copy](const T_QuillaneDataStream*) { delete[] copy; }),
                             streamBytes.size()});
    deshaker->setFrameRate(source->nominalFrameRate);
    // Truncates, where Analyse rounds and adds one: 5.01 s at 30 frames/s gives 150 here and 151
    // there.
    deshaker->setMaxFrames(int64_t(source->timeRange.duration.seconds() * source->nominalFrameRate));
    deshaker->setBypass(mode == Mode::Bypass);
    deshaker->setDisplayMode(mode == Mode::SplitWithLogo ? QuilDeshakeObj::DisplayHorizontalSplit
                                                         : QuilDeshakeObj::DisplayFull);
    // The pass-through, foreground and unprocessed roles all name the composition's single track.
    auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(track->trackID(), track->timeRange());
    instruction->setForegroundTrackID(track->trackID());
    instruction->setUnprocessedTrackID(track->trackID());
    instruction->setDeshaker(deshaker);
    if (mode == Mode::SplitWithLogo) {
        QImage logo(256, 256, QImage::Format_ARGB32);
        // A new QImage holds uninitialised pixels, so it is cleared before drawing. The 224-pixel
        // circle leaves a 16-pixel margin on each side, and its alpha of 200 makes the logo partly
        // transparent.
        logo.fill(Qt::transparent);
        QPainter painter(&logo);
        painter.setBrush(QColor(240, 200, 40, 200));
        painter.drawEllipse(16, 16, 224, 224);
        // Ends painting before the image is handed to the instruction.
        painter.end();
        instruction->setWatermarkImageRef(logo);
        instruction->setEnableAnimation(true);
    }
    auto video = std::make_shared<VideoComposition>();
    video->renderSize = source->naturalSize;
    video->frameDuration = source->minFrameDuration;
    video->instructions = {instruction};
    video->customVideoCompositorFactory = [] { return QuilCustomVideoCompositor::create(); };
    auto reader = CompositionReader::create(composition, video);
    const auto t0 = Clock::now();
    if (!reader || !reader->startReading()) return 0;
    int64_t n = 0;
    // Only End stops the loop; a result that is neither End nor Frame is passed over without being
    // counted.
    for (ComposedFrame f = reader->copyNextFrame(); f.status != ComposedFrame::Status::End; f = reader->copyNextFrame()) {
        if (f.status == ComposedFrame::Status::Frame) ++n;
    }
    const double seconds = Since(t0);
    *frames = n;
    return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QuietMediaLibraries();
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::fprintf(stderr, "the engine library did not start\n");
        return 1;
    }
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) movies.push_back(argv[i]);
    std::filesystem::path dir;
    if (movies.empty()) {
        // The process id keeps runs side by side from sharing, or deleting, each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("quil-compositor-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string clip = (dir / "shaky_1080p.mp4").string();
        const auto t0 = Clock::now();
        if (MakeShakyClip(clip, 150)) movies.push_back(clip);
        std::printf("generated %s in %.1f s\n", clip.c_str(), Since(t0));
        const char* real = QUILLANE_REAL_CLIP;
        if (std::filesystem::exists(real)) movies.push_back(real);
    }
    std::printf("%-24s %-13s %6s %9s %9s %8s %11s %8s\n", "movie", "mode", "frames", "frames/s", "decode/s", "ratio",
                "dec+rend/s", "ratio");
    for (const std::string& movie : movies) {
        const std::string name = std::filesystem::path(movie).filename().string();
        auto asset = MediaAsset::createWithPath(movie);
        // Also guards the functions below, which take the first video track with at(0) and would
        // throw if there were none.
        if (!asset->load() || asset->tracksWithMediaType(MediaType::Video).empty()) {
            std::printf("%-24s cannot be read: %s\n", name.c_str(), asset->error().c_str());
            continue;
        }
        double analysis = 0;
        const std::vector<uint8_t> stream = Analyse(asset, &analysis);
        if (stream.empty()) {
            std::printf("%-24s the analysis failed\n", name.c_str());
            continue;
        }
        std::printf("%-24s analysed in %.1f s\n", name.c_str(), analysis);
        struct Named {
            Mode mode;
            const char* name;
        };
        for (const Named& m : {Named{Mode::Reader, "reader ARGB"}, Named{Mode::Bypass, "bypass"}, Named{Mode::Stabilised, "stabilised"},
                               Named{Mode::SplitWithLogo, "split+logo"}}) {
            // The baselines right before each run, so all three see the same machine load; the
            // best of kRounds rounds of each, against the noise of a shared machine.
            int64_t plainFrames = 0, renderFrames = 0, frames = 0;
            // Starting from 0 lets a failed round, which returns 0, lose to any good one. The
            // frame counts are not maxima: they hold what the latest successful round wrote.
            double plain = 0, direct = 0, fps = 0;
            for (int round = 0; round < kRounds; ++round) {
                plain = std::max(plain, DecodeAndRender(movie, nullptr, &plainFrames));
                direct = std::max(direct, DecodeAndRender(movie, &stream, &renderFrames));
                fps = std::max(fps, m.mode == Mode::Reader ? ReaderOnly(asset, &frames)
                                                           : ThroughComposition(asset, stream, m.mode, &frames));
            }
            // Ratios are the mode's rate over the baseline's: 240 frames/s beside a 300 frames/s
            // decode prints 0.80x. A baseline of 0 prints 0.00x.
            std::printf("%-24s %-13s %6lld %9.1f %9.1f %7.2fx %11.1f %7.2fx\n", name.c_str(), m.name, (long long)frames,
                        fps, plain, plain > 0 ? fps / plain : 0.0, direct, direct > 0 ? fps / direct : 0.0);
        }
    }
    std::printf("goals: bypass >= 0.5x the plain decode; stabilised >= 0.85x decode plus direct render\n");
    // The path is empty when movies came from the command line, so only the directory made above
    // is deleted.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return 0;
}
