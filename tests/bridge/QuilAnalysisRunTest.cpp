// Runs of a clip's analysis through the facade, on the real engine and generated H.264
// movies: progress and completion on the main queue, steadier rendered frames, cancel,
// reader failure, refused starts, settings edited during a scan and after it (patch,
// rebuild, new analysis), a back end that cannot be made, and the watchdog.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "kit/TestMeter.h"
#include "TestCompositions.h"
#include "bridge/Analysis40Internal.h"
#include "bridge/QuilAnalysis.h"
#include "bridge/QuilDataStreamHelpers.h"
#include "bridge/Quil40AnalysisShared.h"
#include "bridge/QuilStreamView.h"
#include "kit/ShakyClip.h"
#include "platform/AssetReader.h"
#include "platform/CompositionValidation.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace std::chrono_literals;
using QuilPlatform::Observable;
using QuilPlatform::ObservedChange;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 90;

// A shaky 640x360 H.264 movie (fast start), made once per build tree.
std::string ShakyMovie() {
    const fs::path path = fs::path(QUIL_TEST_MOVIE_DIR) / "shaky640.mp4";
    std::error_code ec;
    if (fs::exists(path, ec)) return path.string();
    fs::create_directories(path.parent_path(), ec);
    QuillaneKit::ShakyClipParams params;
    params.Width = kWidth;
    params.Height = kHeight;
    params.Frames = kFrames;
    params.JitterPx = 5.0;
    params.PanPx = 20.0;
    params.Seed = 3;
    QuillaneKit::ShakyClip clip(params);
    const fs::path temp = path.parent_path() / ("." + std::to_string(::getpid()) + ".shaky640.mp4");
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + " -r 30 -i - -c:v libx264 -preset veryfast -crf 16 " +
                                "-pix_fmt yuv420p -movflags +faststart " + temp.string();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return {};
    bool ok = true;
    for (int i = 0; i < kFrames && ok; ++i) {
        cv::Mat frame = clip.FrameBgra(i);
        ok = std::fwrite(frame.data, frame.total() * frame.elemSize(), 1, pipe) == 1;
    }
    ok = ::pclose(pipe) == 0 && ok;
    if (!ok) return {};
    fs::rename(temp, path, ec);
    return path.string();
}

// The shaky movie cut to its first half: the index promises frames the file no longer has.
std::string TruncatedMovie() {
    const fs::path path = fs::path(QUIL_TEST_MOVIE_DIR) / "shaky640_cut.mp4";
    std::error_code ec;
    if (fs::exists(path, ec)) return path.string();
    const std::string source = ShakyMovie();
    std::ifstream in(source, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path temp = path.parent_path() / ("." + std::to_string(::getpid()) + ".cut.mp4");
    {
        std::ofstream out(temp, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size() / 2));
    }
    fs::rename(temp, path, ec);
    return path.string();
}

// The shaky movie with a stretch of its picture data zeroed in the middle: frames from there
// on do not decode, although every packet is in place.
std::string DamagedMovie() {
    const fs::path path = fs::path(QUIL_TEST_MOVIE_DIR) / "shaky640_damaged.mp4";
    std::error_code ec;
    if (fs::exists(path, ec)) return path.string();
    const std::string source = ShakyMovie();
    std::ifstream in(source, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fill(bytes.begin() + std::ptrdiff_t(bytes.size() / 2), bytes.begin() + std::ptrdiff_t(bytes.size() * 3 / 4), '\0');
    const fs::path temp = path.parent_path() / ("." + std::to_string(::getpid()) + ".damaged.mp4");
    {
        std::ofstream out(temp, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    fs::rename(temp, path, ec);
    return path.string();
}

// Notices per key on the thread they arrive on.
class Recorder : public QuilPlatform::IObserver {
public:
    void observeValueForKey(const std::string& key, Observable* object, const ObservedChange& change, const void*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++counts[key];
        values[key].push_back(change.newValue);
        if (!QuilPlatform::IsMainThread()) offMain = true;
        if (hook) hook(key, object);
    }
    void watch(Observable& o, const std::vector<std::string>& keys) {
        for (const auto& k : keys) o.addObserver(this, k, QuilPlatform::ObserveNew, this);
        watched.push_back({&o, keys});
    }
    ~Recorder() override {
        for (auto& [o, keys] : watched) {
            for (const auto& k : keys) o->removeObserver(this, k, this);
        }
    }
    int count(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex);
        return counts[key];
    }
    std::mutex mutex;
    std::map<std::string, int> counts;
    std::map<std::string, std::vector<QVariant>> values;
    bool offMain = false;
    std::function<void(const std::string&, Observable*)> hook;
    std::vector<std::pair<Observable*, std::vector<std::string>>> watched;
};

// Holds the scan before it reads frame `at` until the test lets it go, so that what the test
// does meanwhile (a cancel, a close) lands at a known frame however loaded the machine is.
class HeldScan {
public:
    explicit HeldScan(int64_t at) : at_(at) {}
    ~HeldScan() { release(); }
    Quil40AnalysisInternal::ScanFrameSource source() {
        return [this](QuilAVVideoReader& reader, int64_t frame) {
            if (frame == at_) {
                std::unique_lock<std::mutex> lock(mutex_);
                reached_ = true;
                wake_.wait(lock, [&] { return released_; });
            }
            return reader.getFrameBuffer(frame);
        };
    }
    bool reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }

private:
    const int64_t at_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool reached_ = false, released_ = false;
};

std::vector<std::string> AllKeys() {
    std::vector<std::string> keys = Quil40AnalysisInternal::quilProxyObserverations();
    for (const auto& k : QuilAnalysis::runKeys()) keys.push_back(k);
    return keys;
}

class AnalysisRun : public ::testing::Test {
protected:
    void SetUp() override {
        QuilPlatform::BindMainQueueToCurrentThread();
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        movie = ShakyMovie();
        ASSERT_FALSE(movie.empty());
        analysis = QuilAnalysis::createQuilAnalysis();
        deshake = QuilDeshakeObj::createQuilDeshake();
        reader = QuilAVVideoReader::createVideoReaderWithURL(movie);
        ASSERT_TRUE(reader);
    }
    void TearDown() override { QuilPlatform::MainQueuePumpUntil([&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, 60s); }

    // Starts a run over [start, last) and pumps the main queue until it completed.
    bool Run(int64_t start, int64_t last) {
        analysis->analyze(reader, deshake, start, last);
        return QuilPlatform::MainQueuePumpUntil([&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, 120s);
    }

    // Every frame of [0, frames) of the movie as BGRA, and rendered by the render object.
    std::vector<cv::Mat> SourceFrames(int frames) {
        auto bgra = QuilAVVideoReader::createVideoReaderWithURL(movie);
        bgra->setPixelFormatType(QuilPlatform::PixelFormat::BGRA32);
        EXPECT_EQ(bgra->open(), 0);
        std::vector<cv::Mat> out;
        for (int i = 0; i < frames; ++i) {
            int32_t planes = 0;
            uint8_t* data[3] = {};
            int32_t w[3] = {}, h[3] = {}, bpr[3] = {};
            if (bgra->getFrame(i, &planes, data, w, h, bpr) != 0) break;
            out.push_back(cv::Mat(h[0], w[0], CV_8UC4, data[0], size_t(bpr[0])).clone());
        }
        bgra->close();
        return out;
    }
    cv::Mat Render(const cv::Mat& source, int64_t frame) {
        cv::Mat target(source.size(), CV_8UC4, cv::Scalar(0, 0, 0, 255));
        const int32_t status = deshake->renderImage(source.cols, source.rows, 1.0f, frame, QuilPlatform::PixelFormat::BGRA32, 0,
                                                    int32_t(source.step[0]), source.data, target.cols, target.rows, 1.0f,
                                                    int32_t(target.step[0]), target.data);
        EXPECT_GE(status, 0) << "frame " << frame;
        return target;
    }
    static double Jitter(const std::vector<cv::Mat>& frames) {
        QuillaneBench::QualityMeter meter(TestMeter::Options());
        for (const cv::Mat& f : frames) {
            cv::Mat grey;
            cv::cvtColor(f, grey, cv::COLOR_BGRA2GRAY);
            meter.Add(grey);
        }
        return meter.Figures().Jitter;
    }

    std::string movie;
    std::shared_ptr<QuilAnalysis> analysis;
    std::shared_ptr<QuilDeshakeObj> deshake;
    std::shared_ptr<QuilAVVideoReader> reader;
};

}  // namespace

TEST_F(AnalysisRun, SuccessPublishesProgressAndStabilises) {
    Recorder recorder;
    recorder.watch(*analysis, {"analyzedProgress", "analyzing", "analyzeComplete", "analyzeCanceled", "needAnalysis", "timeRemain"});
    double remainAtStart = 0.0;
    int64_t frameAtStart = 0;
    recorder.hook = [&](const std::string& key, Observable*) {
        if (key == "analyzing" && analysis->analyzing()) {
            remainAtStart = analysis->timeRemain();
            frameAtStart = analysis->internalQuilAnalysis()->analyzeFrame();
        }
    };
    ASSERT_TRUE(Run(0, kFrames));
    auto driver = analysis->internalQuilAnalysis();
    EXPECT_EQ(driver->lastRunStatus(), 0);
    EXPECT_FALSE(recorder.offMain);
    EXPECT_EQ(remainAtStart, -1.0);
    EXPECT_EQ(frameAtStart, -1);
    const auto& progress = recorder.values["analyzedProgress"];
    ASSERT_GE(progress.size(), 5u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].toUInt(), progress[i - 1].toUInt());
    EXPECT_EQ(progress.back().toUInt(), 100u);
    EXPECT_LT(progress.front().toUInt(), 10u);
    EXPECT_GE(recorder.count("timeRemain"), 5);
    EXPECT_FALSE(analysis->needAnalysis());
    EXPECT_FALSE(analysis->analyzing());
    EXPECT_TRUE(analysis->analyzeComplete());
    EXPECT_FALSE(analysis->analyzeCanceled());
    EXPECT_EQ(recorder.count("analyzeCanceled"), 0);
    EXPECT_EQ(recorder.count("analyzeComplete"), 1);
    EXPECT_FALSE(deshake->bypass());
    EXPECT_TRUE(deshake->ready());
    EXPECT_FALSE(analysis->observingRun());
    EXPECT_EQ(driver->observationCount(), Quil40AnalysisInternal::quilProxyObserverations().size());

    // The render object holds the driver's stream; the record is its applied half.
    const QuilDataStream stream = deshake->internalDeShake()->dataStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream.stream, driver->currentDataStream().stream);
    T_QuillaneStreamSettingsB payload{};
    ASSERT_TRUE(QuillaneGetStreamSettingsB(stream, &payload));
    EXPECT_EQ(std::memcmp(&payload.Applied, &driver->settings(), sizeof(T_SettingsB)), 0);
    T_QuillaneStreamMediaInfo info{};
    ASSERT_TRUE(QuilStreamView(stream.stream.get(), stream.bufferSize).readMediaInfo(&info));
    EXPECT_EQ(info.Width, kWidth);
    EXPECT_EQ(info.Height, kHeight);

    // Frames played through a composition with the stabilising compositor are steadier than
    // the source.
    const std::vector<cv::Mat> source = SourceFrames(kFrames);
    ASSERT_EQ(int(source.size()), kFrames);
    auto built = TestCompositions::Storyboard({TestCompositions::Clip{QuilPlatform::MediaAsset::createWithPath(movie), deshake}});
    ASSERT_TRUE(built.composition);
    auto player = QuilPlatform::CompositionReader::create(built.composition, built.video);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->startReading()) << player->error();
    std::vector<cv::Mat> played;
    for (;;) {
        QuilPlatform::ComposedFrame f = player->copyNextFrame();
        if (f.status == QuilPlatform::ComposedFrame::Status::End) break;
        ASSERT_EQ(f.status, QuilPlatform::ComposedFrame::Status::Frame) << f.error;
        const cv::Mat argb(f.buffer->height(), f.buffer->width(), CV_8UC4, f.buffer->baseAddressOfPlane(0),
                           f.buffer->bytesPerRowOfPlane(0));
        cv::Mat bgra(argb.size(), CV_8UC4);
        const int order[] = {0, 3, 1, 2, 2, 1, 3, 0};  // A,R,G,B -> B,G,R,A
        cv::mixChannels(&argb, 1, &bgra, 1, order, 4);
        played.push_back(bgra);
    }
    ASSERT_EQ(int(played.size()), kFrames);
    const double before = Jitter(source), after = Jitter(played);
    std::printf("jitter: source %.3f px, played stabilised %.3f px\n", before, after);
    EXPECT_LT(after, 0.3 * before);
    // The compositor's frames are the render object's own (up to the decoders' colour
    // conversions of the two pixel formats).
    cv::Mat difference;
    cv::absdiff(played[40], Render(source[40], 40), difference);
    EXPECT_LT(cv::mean(difference)[0], 1.0);
}

// The first run since start tells its remaining time from its own frames, and the pass it is
// in, from its first notice to its end: "calculating..." until a frame is done, never below a
// second while work is left (the stream is still to be built after the last frame), and the
// pass beside it.
TEST_F(AnalysisRun, RemainingTimeAndPassUntilTheRunsEnd) {
    AnalysisTimeEstimate::resetRelativeCosts();
    auto driver = analysis->internalQuilAnalysis();
    Recorder recorder;
    recorder.watch(*driver, {"timeRemain"});
    std::vector<std::pair<double, std::string>> shown;
    recorder.hook = [&](const std::string&, Observable*) {
        if (driver->runInFlight()) shown.emplace_back(driver->timeRemain(), driver->analyzePass());
    };
    ASSERT_TRUE(Run(0, kFrames));
    recorder.hook = nullptr;
    EXPECT_EQ(driver->lastRunStatus(), 0);
    ASSERT_GE(shown.size(), 5u);
    EXPECT_EQ(shown.front(), (std::pair<double, std::string>{-1.0, "motion (1 of 2)"}));
    std::vector<std::string> passes;
    for (const auto& [remain, pass] : shown) {
        EXPECT_TRUE(remain == -1.0 || remain >= 1.0) << remain << " s shown in " << pass;
        if (passes.empty() || passes.back() != pass) passes.push_back(pass);
    }
    EXPECT_EQ(passes, (std::vector<std::string>{"motion (1 of 2)", "stream (2 of 2)"}));
    EXPECT_TRUE(driver->analyzePass().empty()) << "no pass after the end";
}

// The run's stream is byte for byte the one the engine builds from the movie's decoded luma
// scanned in order with the same settings, optics and finishing: the reader, the read-ahead
// and the scan loop change no pixel, drop no frame and reorder none. Also over a range that
// starts inside the movie.
TEST_F(AnalysisRun, StreamEqualsTheEngineOnTheDecodedLuma) {
    struct Range {
        int64_t start, last;
    };
    for (const Range range : {Range{0, kFrames}, Range{17, 61}}) {
        SCOPED_TRACE(range.start);
        if (range.start != 0) {
            // A fresh clip for each range.
            analysis = QuilAnalysis::createQuilAnalysis();
            deshake = QuilDeshakeObj::createQuilDeshake();
            reader = QuilAVVideoReader::createVideoReaderWithURL(movie);
        }
        auto driver = analysis->internalQuilAnalysis();
        // The settings the scan runs with, as the run starts.
        Recorder recorder;
        recorder.watch(*analysis, {"analyzing"});
        T_SettingsB settings{};
        recorder.hook = [&](const std::string&, Observable*) {
            if (analysis->analyzing()) settings = driver->settings();
        };
        ASSERT_TRUE(Run(range.start, range.last));
        EXPECT_EQ(driver->lastRunStatus(), 0);
        const QuilDataStream stream = deshake->internalDeShake()->dataStream();
        ASSERT_TRUE(stream);

        Analysis40Internal engine(int32_t(driver->fieldType()), driver->pixelAspectRatio());
        ASSERT_EQ(engine.createGmp(range.last - range.start), 0);
        engine.supportVariation = driver->supportVariation();
        engine.sourceIntrinsic = driver->sourceIntrinsic();
        engine.targetIntrinsic = driver->removeCameraDistortion() ? driver->targetIntrinsic() : driver->sourceIntrinsic();
        engine.profileID = driver->profileID();
        // The luma straight from the platform's decoder, frame by frame.
        auto asset = QuilPlatform::MediaAsset::createWithPath(movie);
        ASSERT_TRUE(asset->load());
        const auto track = asset->tracksWithMediaType(QuilPlatform::MediaType::Video).front();
        auto platformReader = QuilPlatform::AssetReader::create(asset);
        QuilPlatform::OutputSettings output;
        output.pixelFormat = QuilPlatform::PixelFormat::Grey8;
        output.decoderThreads = 1;
        auto trackOutput = QuilPlatform::AssetReaderTrackOutput::create(track, output);
        ASSERT_TRUE(platformReader->addOutput(trackOutput));
        ASSERT_TRUE(platformReader->startReading());
        const float rate = float(track->nominalFrameRate);
        for (int64_t i = 0; i < range.last; ++i) {
            const QuilPlatform::SampleBufferRef sample = trackOutput->copyNextSampleBuffer();
            ASSERT_TRUE(sample && sample->imageBuffer) << "frame " << i;
            if (i < range.start) continue;
            const QuilPlatform::PixelBufferRef& b = sample->imageBuffer;
            T_ScanImageParam param{};
            param.Image.Width = b->width();
            param.Image.Height = b->height();
            param.Image.PixelAspect = driver->pixelAspectRatio();
            param.Image.Format = QuillaneFormat_Gray_8;
            param.Image.Plane[0].Pitch = int32_t(b->bytesPerRow());
            param.Image.Plane[0].Data = b->baseAddress();
            param.FrameRate = rate;
            param.Settings = settings;
            ASSERT_EQ(QuillaneGmpScanImage(engine.gmp, int32_t(i - range.start), &param), QUILLANE_S_OK) << "frame " << i;
        }
        platformReader->cancelReading();
        ASSERT_EQ(engine.CreateAnalysisDataStream(&settings), 0);
        ASSERT_TRUE(engine.stream);
        // The completion then patches the stream with the clip's settings.
        ASSERT_TRUE(engine.UpdateQuillaneDataStreamSettingsB(driver->settings()));
        ASSERT_EQ(stream.bufferSize, engine.stream.bufferSize);
        EXPECT_EQ(std::memcmp(stream.stream.get(), engine.stream.stream.get(), size_t(stream.bufferSize)), 0);
    }
}

TEST_F(AnalysisRun, CancelMidScanHandsOverThePartialStream) {
    Recorder recorder;
    recorder.watch(*analysis, {"analyzeCanceled", "analyzeComplete"});
    // The scan waits before frame 21 until the cancel for frame 20's notice has been sent.
    HeldScan held(21);
    analysis->internalQuilAnalysis()->setScanFrameSource(held.source());
    analysis->analyze(reader, deshake, 0, kFrames);
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil(
        [&] { return held.reached() && analysis->internalQuilAnalysis()->analyzeFrame() == 20; }, 120s));
    const int64_t cancelledAt = analysis->internalQuilAnalysis()->analyzeFrame();
    analysis->cancelAnalysis();
    held.release();
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, 120s));
    auto driver = analysis->internalQuilAnalysis();
    ASSERT_EQ(cancelledAt, 20);
    EXPECT_EQ(driver->analyzeFrame(), 21) << "the scan stopped after the frame it was scanning";
    EXPECT_TRUE(analysis->analyzeCanceled());
    EXPECT_EQ(recorder.count("analyzeCanceled"), 1);
    EXPECT_EQ(recorder.count("analyzeComplete"), 0) << "the run's observations went with the cancel";
    EXPECT_TRUE(analysis->needAnalysis());
    EXPECT_TRUE(deshake->bypass());
    EXPECT_FALSE(analysis->observingRun());
    const QuilDataStream stream = deshake->internalDeShake()->dataStream();
    ASSERT_TRUE(stream) << "the frames scanned are turned into a stream";
    T_QuillaneStreamMediaInfo info{};
    ASSERT_TRUE(QuilStreamView(stream.stream.get(), stream.bufferSize).readMediaInfo(&info));
    EXPECT_EQ(info.Width, kWidth);

    // A second run after the cancel succeeds.
    ASSERT_TRUE(Run(0, 30));
    EXPECT_FALSE(analysis->needAnalysis());
    EXPECT_FALSE(analysis->analyzeCanceled());
    EXPECT_FALSE(deshake->bypass());
}

// A movie cut short holds the frames whose data is there: its analysis covers them all.
TEST_F(AnalysisRun, TruncatedMovieAnalysesTheFramesItsDataHolds) {
    reader = QuilAVVideoReader::createVideoReaderWithURL(TruncatedMovie());
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->open(), 0);
    const int64_t frames = reader->frameCount();
    reader->close();
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, kFrames);
    ASSERT_TRUE(Run(0, frames));
    EXPECT_FALSE(analysis->analyzeFailed()) << analysis->analyzeError();
    EXPECT_FALSE(analysis->needAnalysis());
    EXPECT_EQ(analysis->internalQuilAnalysis()->analyzeFrame(), frames - 1);
}

// A failure of the reader is a failed run, not a cancelled one: its cause names the movie and
// the frame reached.
TEST_F(AnalysisRun, DamagedMovieEndsWithReaderFailure) {
    reader = QuilAVVideoReader::createVideoReaderWithURL(DamagedMovie());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(Run(0, kFrames));
    auto driver = analysis->internalQuilAnalysis();
    EXPECT_EQ(driver->lastRunStatus(), static_cast<int32_t>(0x80000009));
    EXPECT_FALSE(analysis->analyzeCanceled());
    EXPECT_TRUE(analysis->analyzeFailed());
    const std::string error = analysis->analyzeError();
    EXPECT_NE(error.find("shaky640_damaged.mp4"), std::string::npos) << error;
    EXPECT_NE(error.find("stopped at frame " + std::to_string(driver->analyzeFrame() + 1) + " of " + std::to_string(kFrames)),
              std::string::npos)
        << error;
    EXPECT_FALSE(analysis->observingRun());
    EXPECT_TRUE(analysis->needAnalysis());
    EXPECT_TRUE(deshake->bypass());
    EXPECT_GT(driver->analyzeFrame(), 0);
    EXPECT_LT(driver->analyzeFrame(), kFrames - 1);
    EXPECT_TRUE(deshake->internalDeShake()->dataStream()) << "the partial stream is handed over";
}

TEST_F(AnalysisRun, RefusedStartsChangeNothing) {
    Recorder recorder;
    recorder.watch(*analysis, AllKeys());
    auto driver = analysis->internalQuilAnalysis();
    const size_t observations = driver->observationCount();
    struct Case {
        const char* what;
        std::shared_ptr<QuilAVVideoReader> reader;
        std::shared_ptr<QuilDeshakeObj> deshake;
        int64_t start, last;
    };
    const std::vector<Case> cases = {
        {"no reader", nullptr, deshake, 0, 10},
        {"no render object", reader, nullptr, 0, 10},
        {"empty range", reader, deshake, 10, 10},
        {"inverted range", reader, deshake, 11, 10},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(analysis->analyze(c.reader, c.deshake, c.start, c.last)) << c.what;
        QuilPlatform::MainQueuePump();
        EXPECT_FALSE(driver->runInFlight()) << c.what;
        EXPECT_EQ(driver->observationCount(), observations) << c.what;
        EXPECT_FALSE(analysis->observingRun()) << c.what;
    }
    EXPECT_TRUE(recorder.counts.empty());

    // A start during a run is refused and leaves the run alone.
    auto other = QuilDeshakeObj::createQuilDeshake();
    analysis->analyze(reader, deshake, 0, 40);
    EXPECT_TRUE(driver->runInFlight());
    EXPECT_FALSE(analysis->analyze(reader, other, 0, 20));
    EXPECT_EQ(driver->observationCount(), observations + QuilAnalysis::runKeys().size());
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return !driver->runInFlight(); }, 120s));
    EXPECT_EQ(driver->lastRunStatus(), 0);
    EXPECT_FALSE(analysis->needAnalysis());
    EXPECT_FALSE(other->ready());
    EXPECT_TRUE(other->bypass());
    EXPECT_FALSE(other->internalDeShake()->dataStream());
    EXPECT_TRUE(deshake->internalDeShake()->dataStream());
    EXPECT_EQ(recorder.count("analyzeComplete"), 1);
    EXPECT_EQ(driver->observationCount(), observations);
}

TEST_F(AnalysisRun, SettingsEditedDuringAndAfterAScan) {
    // Edits from the main thread while the scan loop copies the record on its queue.
    Recorder progress;
    progress.watch(*analysis, {"analyzedProgress"});
    int edits = 0;
    progress.hook = [&](const std::string&, Observable*) {
        ++edits;
        analysis->setZoomFactor(40 + uint32_t(edits % 20));
        analysis->setFillBorder((edits & 1) != 0);
        analysis->setTransFactor(50 + uint32_t(edits % 7));
    };
    analysis->analyze(reader, deshake, 0, 40);
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, 120s));
    EXPECT_GT(edits, 3);
    auto driver = analysis->internalQuilAnalysis();
    EXPECT_EQ(driver->lastRunStatus(), 0);
    EXPECT_FALSE(analysis->needAnalysis());
    progress.hook = nullptr;

    const std::vector<cv::Mat> source = SourceFrames(40);
    ASSERT_EQ(source.size(), 40u);
    auto matrices = [](const QuilDataStream& s) {
        const QuilStreamView view(s.stream.get(), s.bufferSize);
        const auto item = view.find(QuillaneStreamKey_SmoothFrameMatrix);
        EXPECT_TRUE(item.has_value());
        const uint8_t* p = view.data() + (item ? item->offset : 0);
        return std::vector<uint8_t>(p, p + (item ? item->size : 0));
    };

    // Fill border: a patched copy; the stream the render object held is unchanged.
    // Without the adaptive series (Fix Border clears it) the path follows the settings as given;
    // border mode 3 renders without zoom, so the moved frame leaves borders uncovered.
    analysis->setBorderMode(2);
    driver->setBorderParam(3);
    ASSERT_FALSE(driver->supportVariation());
    const QuilDataStream before = deshake->internalDeShake()->dataStream();
    ASSERT_TRUE(before);
    const std::vector<uint8_t> beforeBytes(reinterpret_cast<const uint8_t*>(before.stream.get()),
                                           reinterpret_cast<const uint8_t*>(before.stream.get()) + before.bufferSize);
    const cv::Mat unfilled = Render(source[20], 20);
    analysis->setFillBorder(!analysis->fillBorder());
    const QuilDataStream patched = deshake->internalDeShake()->dataStream();
    EXPECT_NE(patched.stream, before.stream);
    EXPECT_EQ(std::memcmp(before.stream.get(), beforeBytes.data(), beforeBytes.size()), 0);
    EXPECT_EQ(matrices(patched), matrices(before));
    EXPECT_FALSE(analysis->needAnalysis());
    T_QuillaneStreamSettingsB payload{};
    ASSERT_TRUE(QuillaneGetStreamSettingsB(patched, &payload));
    EXPECT_EQ((payload.Applied.ViewFlags & 0x100) != 0, analysis->fillBorder());
    const cv::Mat filled = Render(source[20], 20);
    EXPECT_GT(cv::norm(filled, unfilled, cv::NORM_L1), 0.0) << "rendered frames follow the patch";

    // Smoothing: the path is finished again and the stream rebuilt.
    const cv::Mat smooth1 = Render(source[20], 20);
    analysis->setTransFactor(analysis->transFactor() > 50 ? 10 : 90);
    const QuilDataStream rebuilt = deshake->internalDeShake()->dataStream();
    EXPECT_NE(rebuilt.stream, patched.stream);
    EXPECT_NE(matrices(rebuilt), matrices(patched));
    EXPECT_FALSE(analysis->needAnalysis());
    EXPECT_GT(cv::norm(Render(source[20], 20), smooth1, cv::NORM_L1), 0.0) << "rendered frames follow the rebuild";
    // A holder of the replaced stream (a render in progress) still renders from it.
    {
        cv::Mat target(source[20].size(), CV_8UC4);
        T_StreamRenderParam param{};
        param.Src.Width = param.Tar.Width = source[20].cols;
        param.Src.Height = param.Tar.Height = source[20].rows;
        param.Src.PixelAspect = param.Tar.PixelAspect = 1.0f;
        param.Src.Format = param.Tar.Format = QuillaneFormat_BGRX_8;
        param.Src.Plane[0] = {int32_t(source[20].step[0]), 0, source[20].data};
        param.Tar.Plane[0] = {int32_t(target.step[0]), 0, target.data};
        param.RemapMode = QREMPMD_Linear;
        EXPECT_GE(QuillaneStreamRenderFrame(patched.stream.get(), 20, &param), 0);
    }

    // The scan algorithm: a new analysis is needed; the stream stays.
    T_SettingsB settings = driver->settings();
    settings.ScanAlgo += 1;
    driver->setSettings(settings);
    driver->updateOnChange();
    EXPECT_TRUE(analysis->needAnalysis());
    EXPECT_EQ(deshake->internalDeShake()->dataStream().stream, rebuilt.stream);
}

TEST_F(AnalysisRun, CloseDuringAScanEndsItAndDropsTheBackEnd) {
    HeldScan held(6);
    analysis->internalQuilAnalysis()->setScanFrameSource(held.source());
    analysis->analyze(reader, deshake, 0, kFrames);
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil(
        [&] { return held.reached() && analysis->internalQuilAnalysis()->analyzeFrame() == 5; }, 120s));
    analysis->close();
    EXPECT_TRUE(analysis->internalQuilAnalysis()->hasBackEnd()) << "the scan still uses it";
    held.release();
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, 120s));
    EXPECT_EQ(analysis->internalQuilAnalysis()->analyzeFrame(), 6) << "the close ended the scan";
    EXPECT_FALSE(analysis->internalQuilAnalysis()->hasBackEnd());
    EXPECT_TRUE(analysis->internalQuilAnalysis()->analyzeCanceled());
    EXPECT_TRUE(deshake->bypass());
    // The stream handed over before the close stays with the render object.
    EXPECT_TRUE(deshake->internalDeShake()->dataStream());
}

TEST_F(AnalysisRun, OpticsChosenDuringAScanAskForAnotherAnalysis) {
    std::string camera;
    for (const auto& node : Quil40Vocabulary::quilCameraIntrinsic()) {
        if (node->isGroup && !node->groupItems().empty()) {
            camera = node->groupItems().front()->label;
            break;
        }
    }
    ASSERT_FALSE(camera.empty());
    Recorder progress;
    progress.watch(*analysis->internalQuilAnalysis(), {"analyzeFrame"});
    progress.hook = [&](const std::string&, Observable*) {
        if (analysis->cameraOptics() != camera && analysis->internalQuilAnalysis()->analyzeFrame() >= 5) {
            analysis->setCameraOptics(camera);
        }
    };
    ASSERT_TRUE(Run(0, 30));
    EXPECT_EQ(analysis->internalQuilAnalysis()->lastRunStatus(), 0);
    EXPECT_FALSE(analysis->analyzeCanceled());
    EXPECT_EQ(analysis->cameraOptics(), camera);
    EXPECT_TRUE(analysis->needAnalysis()) << "the frames were scanned with the old optics";
}

TEST_F(AnalysisRun, NoBackEndEndsTheRunAtOnce) {
    auto driver = analysis->internalQuilAnalysis();
    driver->setVersionFunction([] { return uint64_t(0x0004000900000000ull); });
    Recorder recorder;
    recorder.watch(*analysis, {"analyzeCanceled", "analyzeComplete"});
    ASSERT_TRUE(Run(0, 20));
    EXPECT_EQ(driver->lastRunStatus(), static_cast<int32_t>(0x80000007));
    EXPECT_FALSE(driver->hasBackEnd());
    EXPECT_TRUE(analysis->analyzeCanceled());
    EXPECT_FALSE(analysis->analyzeComplete());
    EXPECT_EQ(recorder.count("analyzeCanceled"), 1);
    EXPECT_TRUE(analysis->needAnalysis());
    EXPECT_TRUE(deshake->bypass());
    EXPECT_FALSE(analysis->observingRun());
    EXPECT_EQ(driver->analyzeFrame(), -1) << "nothing was scanned";
}

namespace {
std::mutex gLogMutex;
std::condition_variable gLogged;
std::vector<std::string> gLog;
void Capture(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.push_back(text.toStdString());
    gLogged.notify_all();
}
int Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return int(std::count(gLog.begin(), gLog.end(), text));
}
// Waits until the text has been logged more than `times` times; false when it is not within
// minutes (a hang).
bool LoggedMoreThan(const std::string& text, int times) {
    std::unique_lock<std::mutex> lock(gLogMutex);
    return gLogged.wait_for(lock, kHangGuard, [&] { return std::count(gLog.begin(), gLog.end(), text) > times; });
}
}  // namespace

// The watchdog's periods, ended by the test: the watchdog takes one at each period's start;
// End(n) gives n and returns once the watchdog has gone through them and waits for the next.
class PeriodGate {
public:
    void Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return owed_ > 0 || open_; });
        waiting_ = false;
        if (owed_ > 0) --owed_;
    }
    bool End(int64_t periods) {
        std::unique_lock<std::mutex> lock(mutex_);
        owed_ += periods;
        changed_.notify_all();
        return changed_.wait_for(lock, kHangGuard, [&] { return owed_ == 0 && waiting_; });
    }
    // Every later period ends at once (the watchdog's stop).
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t owed_ = 0;
    bool waiting_ = false;
    bool open_ = false;
};

TEST(AnalysisWatchdog, LogsAfterTheSilentSpanAndAtStop) {
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(Capture);
    // The watchdog's lines are diagnostics: shown when the logging rules ask for them.
    QLoggingCategory::setFilterRules("quillane.analysis.info=true");
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto driver = analysis->internalQuilAnalysis();
    auto gate = std::make_shared<PeriodGate>();
    driver->setWatchdogPeriodEndForTesting([gate] { gate->Take(); });
    const std::string hung = "WE ARE DEAD amd HUNG!!";
    driver->startDeadMan();
    // 1,200 silent periods before the first line, then one a silent period.
    ASSERT_TRUE(gate->End(1199)) << "the watchdog's first 1,199 periods";
    EXPECT_EQ(Logged(hung), 0);
    ASSERT_TRUE(gate->End(1)) << "the watchdog's 1,200th period";
    EXPECT_EQ(Logged(hung), 1);
    ASSERT_TRUE(gate->End(4)) << "four more periods";
    EXPECT_EQ(Logged(hung), 5);
    // A signal starts the count again: its period and 1,199 silent ones log nothing.
    driver->signalDeadMan("test");
    ASSERT_TRUE(gate->End(1200)) << "the signalled period and 1,199 silent ones";
    EXPECT_EQ(Logged(hung), 5);
    ASSERT_TRUE(gate->End(1)) << "the 1,200th silent period after the signal";
    EXPECT_EQ(Logged(hung), 6);
    // Watchdogs of earlier runs may still sign off; count from here.
    const int done = Logged("DEADMAN done ");
    driver->stopDeadMan();
    gate->Open();
    EXPECT_TRUE(LoggedMoreThan("DEADMAN done ", done)) << "the watchdog's sign-off at stop";
    EXPECT_EQ(Logged("DEADMAN done "), done + 1);
    EXPECT_EQ(Logged(hung), 6) << "no line after the stop";
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
}

// The diagnostics stay off the console unless Qt's logging rules turn them on; warnings show.
namespace {
std::vector<std::string> gMessages;
void Keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        gMessages.push_back(std::string(context.category ? context.category : "") + ": " + text.toStdString());
}
}  // namespace

TEST(AnalysisDiagnostics, OffUnlessTheLoggingRulesTurnThemOn) {
    QuilPlatform::SetSystemLogSinkForTesting(nullptr);
    gMessages.clear();
    const QtMessageHandler before = qInstallMessageHandler(&Keep);
    EXPECT_FALSE(lcAnalysis().isDebugEnabled());
    EXPECT_FALSE(lcAnalysis().isInfoEnabled());
    EXPECT_TRUE(lcAnalysis().isWarningEnabled());
    QuilPlatform::SystemLog("composition: quiet");
    EXPECT_TRUE(gMessages.empty()) << gMessages.front();

    QLoggingCategory::setFilterRules("quillane.*=true");
    EXPECT_TRUE(lcAnalysis().isDebugEnabled());
    QuilPlatform::SystemLog("composition: asked for");
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(before);
    ASSERT_EQ(gMessages.size(), 1u);
    EXPECT_EQ(gMessages[0], "quillane.system: composition: asked for");
    EXPECT_FALSE(lcAnalysis().isDebugEnabled());
}
