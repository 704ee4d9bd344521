// Stabilised exports on the real engine: generated shaky movies analysed through the clip's
// analysis, then exported alone and as a storyboard of two; the frames are decoded back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ModelTestSupport.h"
#include "kit/TestMeter.h"
#include "export/QuilExporter.h"
#include "kit/ShakyClip.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilStoryboard.h"
#include "platform/AssetReader.h"
#include "platform/Dispatch.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Generated movie, raw frames piped to ffmpeg and export resolution chosen in SetUp share this
// size, so jitter in pixels compares directly between source and export.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 60;

// A shaky 640x360 30 fps H.264 movie of the seed and length, made once per build tree.
std::string ShakyMovie(uint32_t seed, int frames = kFrames) {
    // Seed 3 gives shaky_export_3 at the default 60 frames and shaky_export_3_30 at 30, so the two
    // lengths never share a cached movie. Size, jitter and pan are not in the name: after changing
    // them, delete the old movies or they are reused.
    const std::string stem = "shaky_export_" + std::to_string(seed) + (frames == kFrames ? "" : "_" + std::to_string(frames));
    const fs::path path = fs::path(QUIL_TEST_MOVIE_DIR) / (stem + ".mp4");
    std::error_code ec;
    if (fs::exists(path, ec)) return path.string();
    fs::create_directories(path.parent_path(), ec);
    QuillaneKit::ShakyClipParams params;
    params.Width = kWidth;
    params.Height = kHeight;
    params.Frames = frames;
    params.JitterPx = 5.0;
    params.PanPx = 20.0;
    params.Seed = seed;
    QuillaneKit::ShakyClip clip(params);
    // The movie is encoded under a name holding the process id and renamed once complete, so an
    // interrupted encode is never taken for a finished movie and two processes don't write into
    // one file. The name still ends in .mp4, from which ffmpeg picks the container.
    const fs::path temp = path.parent_path() / ("." + std::to_string(::getpid()) + "." + path.filename().string());
    // Raw video has no header, so the pixel format, size and rate given here must match the frames
    // written below.
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + " -r 30 -i - -c:v libx264 -preset veryfast -crf 16 " +
                                "-pix_fmt yuv420p -movflags +faststart " + temp.string();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return {};
    bool ok = true;
    for (int i = 0; i < frames && ok; ++i) {
        cv::Mat frame = clip.FrameBgra(i);
        // A frame goes out as one item, 640 x 360 x 4 = 921600 bytes for BGRA, so a short write
        // returns 0 and ends the loop.
        ok = std::fwrite(frame.data, frame.total() * frame.elemSize(), 1, pipe) == 1;
    }
    // pclose comes first in the condition so that it runs even after a failed write; it waits for
    // ffmpeg and gives its exit status.
    ok = ::pclose(pipe) == 0 && ok;
    if (!ok) return {};
    fs::rename(temp, path, ec);
    return path.string();
}

// Every video frame of a movie, BGRA.
std::vector<cv::Mat> Frames(const std::string& path) {
    std::vector<cv::Mat> out;
    auto reader = AssetReader::create(MediaAsset::createWithPath(path));
    // Failure to open or start gives an empty list, which the callers catch by asserting the frame
    // count.
    if (!reader) return out;
    const auto tracks = reader->asset()->tracksWithMediaType(MediaType::Video);
    if (tracks.empty()) return out;
    auto output = AssetReaderTrackOutput::create(tracks.front(), OutputSettings{PixelFormat::BGRA32, false, 0, 0, 0});
    if (!reader->addOutput(output) || !reader->startReading()) return out;
    while (auto sample = output->copyNextSampleBuffer()) {
        if (!sample->imageBuffer) continue;
        const auto& image = sample->imageBuffer;
        // The Mat only wraps the sample's memory, using its row stride; clone makes a copy that
        // outlives the sample.
        out.push_back(cv::Mat(image->height(), image->width(), CV_8UC4, image->baseAddress(), image->bytesPerRow()).clone());
    }
    return out;
}

// The stabilisation benchmark's inter-frame jitter, pixels.
double Jitter(const std::vector<cv::Mat>& frames) {
    QuillaneBench::QualityMeter meter(TestMeter::Options());
    for (const cv::Mat& f : frames) {
        cv::Mat grey;
        cv::cvtColor(f, grey, cv::COLOR_BGRA2GRAY);
        meter.Add(grey);
    }
    return meter.Figures().Jitter;
}

double MeanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    const cv::Scalar m = cv::mean(difference);
    // Alpha, m[3], is left out: mean differences of 1, 2 and 3 in blue, green and red give 2.
    return (m[0] + m[1] + m[2]) / 3.0;
}

class ExportStabilised : public ::testing::Test {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        exporter_ = QuilExporter::create();
        folder_ = ModelTest::NewFolder("stabilised");
        // Near-lossless intra frames: what differs between two exports is the codec's error only.
        exporter_->setExportFormatName("QuickTime Movie (mov)");
        exporter_->setExportCodecName("ProRes 422 (apcn)");
        exporter_->setExportResolutionName("640x360");
    }
    void TearDown() override {
        // A failed assertion can leave a test with its export still running, so it is cancelled
        // and pumped to its end before the bridge factory is removed.
        if (exporter_->exporting()) {
            exporter_->cancel();
            MainQueuePumpUntil([&] { return !exporter_->exporting(); }, 120s);
        }
        SetBridgeFactory({});
        MainQueuePump();
    }
    // A clip of the movie, analysed through the engine.
    QuilClipRef AnalysedClip(const std::string& path) {
        auto clip = QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path)));
        clip->setShouldAnalyze(true);
        // These are EXPECTs because ASSERT cannot be used in a function that returns a value;
        // after a failure the clip is still returned.
        EXPECT_TRUE(clip->analyze());
        EXPECT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 300s));
        EXPECT_TRUE(clip->analyzed());
        return clip;
    }
    ExportResult Wait() {
        // The wait pumps the main queue rather than sleeping, so work posted there can run while
        // the export finishes.
        EXPECT_TRUE(MainQueuePumpUntil([&] { return exporter_->exportDone(); }, 300s));
        return exporter_->result();
    }
    std::string Out(const std::string& name) const { return (fs::path(folder_) / name).string(); }

    std::shared_ptr<QuilExporter> exporter_;
    std::string folder_;
};

TEST_F(ExportStabilised, AnExportedClipJittersLessThanItsSource) {
    const std::string movie = ShakyMovie(3);
    ASSERT_FALSE(movie.empty());
    auto clip = AnalysedClip(movie);
    clip->setOutputURL(Out("steady.mov"));
    ASSERT_TRUE(exporter_->exportClip(clip));
    ASSERT_EQ(Wait(), ExportResult::Succeeded) << exporter_->errorText();

    const auto source = Frames(movie);
    const auto exported = Frames(Out("steady.mov"));
    ASSERT_EQ(int(source.size()), kFrames);
    ASSERT_EQ(exported.size(), source.size());
    const double before = Jitter(source), after = Jitter(exported);
    std::printf("jitter: source %.3f px, stabilised export %.3f px\n", before, after);
    // The source must really shake, or the ratio below would prove little. A source at 4 px, for
    // example, needs an export under 1.2 px.
    EXPECT_GT(before, 2.0);
    EXPECT_LT(after, 0.3 * before);
}

TEST_F(ExportStabilised, AStoryboardOfTwoClipsIsEachClipsOwnExportFrameByFrame) {
    // Half-length clips: the comparison is frame by frame.
    constexpr int kBoardFrames = kFrames / 2;
    const std::string movieA = ShakyMovie(3, kBoardFrames), movieB = ShakyMovie(11, kBoardFrames);
    ASSERT_FALSE(movieA.empty());
    ASSERT_FALSE(movieB.empty());
    auto a = AnalysedClip(movieA);
    auto b = AnalysedClip(movieB);
    a->setOutputURL(Out("a.mov"));
    ASSERT_TRUE(exporter_->exportClip(a));
    // One exporter serves all three exports and refuses a start during a run, so each must end
    // before the next begins.
    ASSERT_EQ(Wait(), ExportResult::Succeeded) << exporter_->errorText();
    b->setOutputURL(Out("b.mov"));
    ASSERT_TRUE(exporter_->exportClip(b));
    ASSERT_EQ(Wait(), ExportResult::Succeeded) << exporter_->errorText();

    auto board = QuilStoryboard::create();
    board->addClip(a);
    board->addClip(b);
    ASSERT_EQ(board->clips().size(), 2u);
    ASSERT_TRUE(board->canExport());
    ASSERT_TRUE(exporter_->exportStoryboard(*board, board->composition(), board->videoComposition(), Out("board.mov")));
    ASSERT_EQ(Wait(), ExportResult::Succeeded) << exporter_->errorText();

    const auto alone = Frames(Out("a.mov"));
    auto second = Frames(Out("b.mov"));
    const auto together = Frames(Out("board.mov"));
    ASSERT_EQ(int(alone.size()), kBoardFrames);
    ASSERT_EQ(int(second.size()), kBoardFrames);
    // 30 + 30 = 60: the join may neither drop nor repeat a frame, or the index mapping below would
    // shift.
    ASSERT_EQ(together.size(), alone.size() + second.size());
    // Both sides went through the encoder once; ProRes's error stays well under a level.
    constexpr double kTolerance = 1.5;
    double worst = 0;
    for (size_t i = 0; i < together.size(); ++i) {
        // Board frame 29 is compared with the first clip's frame 29, and board frame 30 with the
        // second clip's frame 0.
        const cv::Mat& own = i < alone.size() ? alone[i] : second[i - alone.size()];
        // Sizes are asserted first because absdiff throws when they differ.
        ASSERT_EQ(together[i].size(), own.size()) << i;
        const double d = MeanDifference(together[i], own);
        worst = std::max(worst, d);
        EXPECT_LT(d, kTolerance) << "frame " << i;
    }
    std::printf("storyboard against the clips' own exports: largest mean difference %.3f\n", worst);
    // The check can tell clips apart: the first clip's frame is not the second's.
    EXPECT_GT(MeanDifference(alone[10], second[10]), 10 * kTolerance);
}

}  // namespace
