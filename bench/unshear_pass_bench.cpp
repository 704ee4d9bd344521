// The rolling-shutter pass's stages on the real camera clip and a generated 1080p clip (or the
// files given on the command line): frames per second of detection (shutter-speed estimate),
// correction (rendering corrected frames) and ProRes 422 encoding of the proxy, and the reader
// pool's frame supply to 1, 2 and 4 requesting threads beside a plain FFmpeg decode of the
// same file in the same run (each the median of three runs). Prints, asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PlainDecode.h"
#include "Quillane.h"
#include "bridge/Quil40UnShear.h"
#include "bridge/QuilAVVideoReader.h"
#include "platform/Dispatch.h"
#include "platform/MediaAsset.h"
#include "platform/MovieWriter.h"
#include "platform/PixelFormat.h"

using namespace QuilPlatform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kPassFrames = 60;  // frames of the detection, correction and encode runs

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The median of three runs (by frames per second for supplies): a clip decodes in a second or
// two, so one run is at the mercy of whatever else the machine does.
template <typename T, typename Key>
T MedianOf3(const std::function<T()>& run, Key key) {
    T r[3] = {run(), run(), run()};
    std::sort(r, r + 3, [&](const T& a, const T& b) { return key(a) < key(b); });
    return r[1];
}

struct Source {
    Size size{};
    float rate = 0;
    float par = 1;
    int64_t frames = 0;
};

Source Describe(const std::string& path) {
    Source s;
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    if (!reader || reader->open() != 0) return s;
    s.size = reader->frameSize();
    s.rate = float(reader->frameRate());
    s.par = float(reader->pixelAspectRatio());
    s.frames = reader->frameCount();
    reader->close();
    return s;
}

int32_t NoPush(T_Unshear*, void* handle, int64_t, const T_UnshearFrameImage* image) {
    // Touch the frame as the engine's push does (one pass over its bytes is the engine's cost,
    // not the supply's): only count it.
    if (image->Image.Plane[0].Data == nullptr) return -1;
    ++*static_cast<std::atomic<int64_t>*>(handle);
    return 0;
}

struct Supply {
    double fps = 0;
    double startMs = 0;  // mean wait of a requesting thread for its first frame (a new slot)
};

// Frames per second that `threads` requesting threads get from the pool, each asking for its
// own consecutive share of the movie in B,G,R,A at full size.
Supply PoolSupply(const std::string& path, const Source& s, int threads, int64_t frames, int decoderThreads) {
    auto unshear = Quil40UnShear::createQuilUnShear();
    if (decoderThreads >= 0) {
        unshear->setReaderFactory([decoderThreads](const std::string& p) {
            auto r = QuilAVVideoReader::createVideoReaderWithURL(p);
            if (r) r->setDecoderThreads(decoderThreads);
            return r;
        });
    }
    unshear->setSourceMetrics(s.size, 0, s.par, s.rate);
    unshear->prepareCMOSCorrection(path);
    std::atomic<int64_t> served{0};
    std::atomic<int> failures{0};
    std::vector<double> startSeconds(size_t(threads), 0.0);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const int64_t first = frames * t / threads, end = frames * (t + 1) / threads;
            for (int64_t f = first; f < end; ++f) {
                if (f == first + 1) startSeconds[size_t(t)] = Seconds(t0);
                T_UnshearFrameArguments args{};
                args.Width = int32_t(s.size.width);
                args.Height = int32_t(s.size.height);
                args.Format = 1;
                args.FrameNumber = f;
                if (unshear->doFrameCallback(nullptr, &args, &NoPush, &served) != 0) ++failures;
            }
        });
    }
    for (auto& t : pool) t.join();
    const double seconds = Seconds(t0);
    unshear->unprepareCMOSCorrection();
    unshear->close();
    if (failures > 0) std::printf("    (%d requests failed)\n", failures.load());
    double start = 0;
    for (double v : startSeconds) start += v;
    return {double(served.load()) / seconds, 1000.0 * start / threads};
}

void PassStages(const std::string& path, const Source& s) {
    const int64_t frames = std::min<int64_t>(kPassFrames, s.frames);
    auto unshear = Quil40UnShear::createQuilUnShear();
    unshear->setSourceMetrics(s.size, 0, s.par, s.rate);
    unshear->setUnshearMethodType(2);
    unshear->setStartFrame(0);
    unshear->setEndFrame(frames);
    unshear->prepare(path);
    if (!unshear->hasEngineObject()) {
        std::printf("  detection, correction: the engine's rolling-shutter object is not available\n");
    } else {
        auto t0 = Clock::now();
        const bool detected = unshear->doUnShear();
        const double detect = double(frames) / Seconds(t0);
        MainQueuePump();
        std::printf("  detection (method 2, %lld frames): %s %.1f frames/s, shutter speed %.2f\n", (long long)frames,
                    detected ? "ok" : "FAILED", detect, double(unshear->shutterSpeed()));
        unshear->unprepare();
        unshear->prepareCMOSCorrection(path);
        auto pool = PixelBufferPool::create(int(s.size.width), int(s.size.height), PixelFormat::BGRA32);
        int64_t rendered = 0;
        t0 = Clock::now();
        for (int64_t f = 0; f < frames; ++f) {
            PixelBufferRef buffer = pool->createPixelBuffer();
            if (unshear->renderFrame(f, 0, 1, buffer)) ++rendered;
        }
        std::printf("  correction: %.1f frames/s (%lld of %lld rendered)\n", double(rendered) / Seconds(t0),
                    (long long)rendered, (long long)frames);
        unshear->unprepareCMOSCorrection();
    }
    unshear->close();
    MainQueuePump();

    // Encoding: the source's own frames through the proxy's writer.
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    reader->setPixelFormatType(PixelFormat::BGRA32);
    std::vector<PixelBufferRef> held;
    if (reader->open() == 0) {
        for (int64_t f = 0; f < std::min<int64_t>(frames, 30); ++f) {
            PixelBufferRef b = reader->getFrameBuffer(f);
            if (!b) break;
            auto copy = PixelBuffer::create(b->width(), b->height(), PixelFormat::BGRA32);
            for (int y = 0; y < b->height(); ++y) {
                std::memcpy(copy->baseAddress() + size_t(y) * copy->bytesPerRow(), b->baseAddress() + size_t(y) * b->bytesPerRow(),
                            size_t(b->width()) * 4);
            }
            held.push_back(copy);
        }
        reader->close();
    }
    if (held.empty()) return;
    const std::string out = (std::filesystem::temp_directory_path() / ("quil-unshear-pass-bench-" + std::to_string(::getpid()) + ".mov")).string();
    auto writer = MovieWriter::create(out, MovieFileType::QuickTime);
    VideoSettings settings;
    settings.codec = VideoCodec::ProRes422;
    settings.width = int(s.size.width);
    settings.height = int(s.size.height);
    settings.frameDuration = MediaTime::make(1001, 30000);
    writer->addVideoInput(settings);
    auto adaptor = PixelBufferAdaptor::create(writer, settings.width, settings.height, PixelFormat::BGRA32);
    if (!writer->startWriting()) {
        std::printf("  encode: %s\n", writer->error().c_str());
        return;
    }
    writer->startSession(MediaTime::make(0, 30000));
    const auto t0 = Clock::now();
    for (int64_t f = 0; f < frames; ++f) {
        if (!adaptor->appendPixelBuffer(held[size_t(f) % held.size()], MediaTime::make(f * 1001, 30000))) break;
    }
    const int encoderThreads = writer->videoThreadCount();
    const bool done = writer->finishWritingAndWait();
    std::printf("  encode (ProRes 422, %d encoder threads): %.1f frames/s%s\n", encoderThreads,
                double(frames) / Seconds(t0), done ? "" : " (FAILED)");
    std::error_code ec;
    std::filesystem::remove(out, ec);
}

}  // namespace

int main(int argc, char** argv) {
    QuietMediaLibraries();
    BindMainQueueToCurrentThread();
    if ((QuillaneVersion() >> 32) != QUILLANE_VERSION_MAJOR_MINOR) {
        std::fprintf(stderr, "engine version refused\n");
        return 1;
    }
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) movies.push_back(argv[i]);
    std::filesystem::path dir;
    if (movies.empty()) {
        const char* real = QUILLANE_REAL_CLIP;
        if (std::filesystem::exists(real)) movies.push_back(real);
        dir = std::filesystem::temp_directory_path() / ("quil-unshear-pass-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string clip = (dir / "testsrc2_1080p.mp4").string();
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30000/1001 -t 30 "
                                "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p " + clip;
        if (std::system(cmd.c_str()) == 0) movies.push_back(clip);
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    for (const std::string& path : movies) {
        const Source s = Describe(path);
        std::printf("%s: %.0fx%.0f, %.3f frames/s, %lld frames\n", path.c_str(), s.size.width, s.size.height, double(s.rate),
                    (long long)s.frames);
        if (s.frames <= 0) continue;
        const double plainFps = MedianOf3<double>(
            [&] {
                const BenchDecode::Decoded plain = BenchDecode::DecodeEveryFrame(path);
                return plain.frames > 0 ? double(plain.frames) / plain.seconds : 0.0;
            },
            [](double v) { return v; });
        std::printf("  plain FFmpeg decode: %.1f frames/s\n", plainFps);
        for (int threads : {1, 2, 4}) {
            // The pool as the application makes it, and with readers that decode on one thread
            // per core each.
            for (int dec : {-1, 0}) {
                const Supply supply = MedianOf3<Supply>([&] { return PoolSupply(path, s, threads, s.frames, dec); },
                                                        [](const Supply& v) { return v.fps; });
                std::printf("  reader pool, %d requesting thread%s (B,G,R,A)%s: %.1f frames/s = %.2fx plain decode"
                            " (first frame after %.0f ms)\n",
                            threads, threads == 1 ? "" : "s", dec < 0 ? "" : ", decoders on every core", supply.fps,
                            plainFps > 0 ? supply.fps / plainFps : 0.0, supply.startMs);
            }
        }
        PassStages(path, s);
    }
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
