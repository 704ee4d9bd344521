// The benchmark's movie writer and reader (on the platform layer): an H.264 round trip keeps frame count, size,
// rate, channel order and picture; the reader skips the data tracks of a camera file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "TessaryTest.h"
#include "bench/media/MovieReader.h"
#include "bench/media/MovieWriter.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/ShakyClip.h"

using namespace QuillaneBench;
using QuillaneKit::ShakyClip;
using QuillaneKit::ShakyClipParams;
using TessaryTesting::TessaryTest;

namespace {

// FFmpeg's codec threads and OpenCV's TBB workers are not instrumented: under
// ThreadSanitizer both run on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr int kCodecThreads = 1;
#else
constexpr int kCodecThreads = 0;
#endif

class BenchMovieIoTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        QuietMovieLibraries();
#if defined(__SANITIZE_THREAD__)
        savedThreads_ = cv::getNumThreads();
        cv::setNumThreads(1);
#endif
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_movie_io.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
#if defined(__SANITIZE_THREAD__)
        cv::setNumThreads(savedThreads_);
#endif
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        TessaryTest::TearDown();
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
    int savedThreads_ = 0;
};

// Frames of a small shaky clip, with a pure-red block in the corner to pin the channel order.
std::vector<cv::Mat> MakeFrames(int count) {
    ShakyClipParams p;
    p.Width = 320;
    p.Height = 240;
    p.Frames = count;
    const ShakyClip clip(p);
    std::vector<cv::Mat> frames(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        clip.RenderFrame(i, &frames[static_cast<size_t>(i)]);
        frames[static_cast<size_t>(i)](cv::Rect(0, 0, 64, 64)).setTo(cv::Scalar(0, 0, 255, 255));
    }
    return frames;
}

TEST_F(BenchMovieIoTest, RoundTripKeepsFramesSizeRateAndColours) {
    const std::vector<cv::Mat> frames = MakeFrames(12);
    for (ColourLayout layout : {ColourLayout::BGRA, ColourLayout::ARGB}) {
        SCOPED_TRACE(layout == ColourLayout::BGRA ? "BGRA" : "ARGB");
        const std::string path = Path(layout == ColourLayout::BGRA ? "bgra.mp4" : "argb.mp4");
        MovieWriterOptions options;
        options.RateNum = 30000;
        options.RateDen = 1001;
        options.Layout = layout;
        options.Threads = kCodecThreads;
        MovieWriter writer;
        ASSERT_TRUE(writer.Open(path, 320, 240, options)) << writer.Error();
        for (const cv::Mat& f : frames) {
            cv::Mat in = f;
            if (layout == ColourLayout::ARGB) {
                in = cv::Mat(f.size(), CV_8UC4);
                const int order[] = {3, 0, 2, 1, 1, 2, 0, 3};  // B G R A -> A R G B
                cv::mixChannels(&f, 1, &in, 1, order, 4);
            }
            ASSERT_TRUE(writer.Write(in)) << writer.Error();
        }
        ASSERT_TRUE(writer.Close()) << writer.Error();
        EXPECT_EQ(writer.FramesWritten(), 12);

        EXPECT_EQ(MovieReader::CountFrames(path), 12);
        MovieReader reader, greyReader;
        ASSERT_TRUE(reader.Open(path, ColourFormat(layout), kCodecThreads)) << reader.Error();
        ASSERT_TRUE(greyReader.Open(path, FrameFormat::Grey, kCodecThreads)) << greyReader.Error();
        EXPECT_EQ(reader.Info().Width, 320);
        EXPECT_EQ(reader.Info().Height, 240);
        EXPECT_EQ(reader.Info().RateNum, 30000);
        EXPECT_EQ(reader.Info().RateDen, 1001);
        cv::Mat grey, colour;
        int n = 0;
        while (reader.Read(&colour)) {
            ASSERT_LT(n, 12);
            ASSERT_TRUE(greyReader.Read(&grey)) << greyReader.Error();
            ASSERT_EQ(colour.type(), CV_8UC4);
            ASSERT_EQ(grey.type(), CV_8UC1);
            // The red block comes back red in the requested byte order.
            const cv::Vec4b px = colour.at<cv::Vec4b>(32, 32);
            const cv::Vec4b red = layout == ColourLayout::BGRA ? cv::Vec4b(0, 0, 255, 255) : cv::Vec4b(255, 255, 0, 0);
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(px[c], red[c], 8) << "channel " << c;
            // Grey is the movie's luma as stored (BT.709 weights, video range 16..235); colour
            // survives 4:2:0 and the codec.
            const cv::Mat& source = frames[static_cast<size_t>(n)];
            cv::Mat luma, sourceGrey, decodedGrey, bgra;
            const float k = 219.0f / 255.0f;
            cv::transform(source, luma, cv::Matx<float, 1, 5>(0.0722f * k, 0.7152f * k, 0.2126f * k, 0.0f, 16.0f));
            EXPECT_GT(CentrePsnr(luma, grey, 0.9), 36.0) << "frame " << n;
            if (layout == ColourLayout::ARGB) {
                bgra.create(colour.size(), CV_8UC4);
                const int order[] = {3, 0, 2, 1, 1, 2, 0, 3};  // A R G B -> B G R A
                cv::mixChannels(&colour, 1, &bgra, 1, order, 4);
            } else {
                bgra = colour;
            }
            cv::cvtColor(source, sourceGrey, cv::COLOR_BGRA2GRAY);
            cv::cvtColor(bgra, decodedGrey, cv::COLOR_BGRA2GRAY);
            EXPECT_GT(CentrePsnr(sourceGrey, decodedGrey, 0.9), 34.0) << "frame " << n;
            ++n;
        }
        EXPECT_TRUE(reader.Error().empty()) << reader.Error();
        EXPECT_EQ(n, 12);
        EXPECT_EQ(reader.FramesRead(), 12);
        EXPECT_FALSE(greyReader.Read(&grey));
        EXPECT_TRUE(greyReader.Error().empty()) << greyReader.Error();
    }
}

// The stabilisation bench measures its output movie written at CRF 0: the luma must come back as
// written, so that the figures measure the stabiliser and not the encoder. A lossy CRF shows
// the difference the test looks for.
TEST_F(BenchMovieIoTest, CrfZeroKeepsTheLumaAsWritten) {
    const std::vector<cv::Mat> frames = MakeFrames(6);
    const struct {
        int Crf;
        bool Lossless;
    } cases[] = {{0, true}, {18, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("CRF " + std::to_string(c.Crf));
        const std::string path = Path(("crf" + std::to_string(c.Crf) + ".mp4").c_str());
        MovieWriterOptions options;
        options.Crf = c.Crf;
        options.Threads = kCodecThreads;
        MovieWriter writer;
        ASSERT_TRUE(writer.Open(path, 320, 240, options)) << writer.Error();
        for (const cv::Mat& f : frames) ASSERT_TRUE(writer.Write(f)) << writer.Error();
        ASSERT_TRUE(writer.Close()) << writer.Error();

        MovieReader reader;
        ASSERT_TRUE(reader.Open(path, FrameFormat::Grey, kCodecThreads)) << reader.Error();
        double worst = 0.0;
        cv::Mat grey;
        for (const cv::Mat& source : frames) {
            ASSERT_TRUE(reader.Read(&grey)) << reader.Error();
            // BT.709 luma in video range, as the writer converts it (rounding aside).
            cv::Mat luma;
            const float k = 219.0f / 255.0f;
            cv::transform(source, luma, cv::Matx<float, 1, 5>(0.0722f * k, 0.7152f * k, 0.2126f * k, 0.0f, 16.5f));
            double most = 0.0;
            cv::minMaxLoc(cv::abs(luma - grey), nullptr, &most);
            worst = std::max(worst, most);
        }
        if (c.Lossless) {
            EXPECT_LE(worst, 1.0);
        } else {
            EXPECT_GT(worst, 2.0);
        }
    }
}

TEST_F(BenchMovieIoTest, FailuresAreReportedAndLeaveNoFile) {
    MovieWriter writer;
    EXPECT_FALSE(writer.Open(Path("odd.mp4"), 321, 240));
    EXPECT_FALSE(writer.Error().empty());
    EXPECT_FALSE(std::filesystem::exists(Path("odd.mp4")));
    EXPECT_FALSE(writer.Open(Path("missing/dir/x.mp4"), 320, 240));
    EXPECT_FALSE(std::filesystem::exists(Path("missing")));

    // A movie that failed on the way is not left behind, under either name.
    ASSERT_TRUE(writer.Open(Path("ok.mp4"), 320, 240));
    EXPECT_TRUE(writer.Write(cv::Mat(240, 320, CV_8UC4, cv::Scalar::all(0))));
    EXPECT_FALSE(writer.Write(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0))));
    EXPECT_FALSE(writer.Write(cv::Mat(120, 160, CV_8UC4, cv::Scalar::all(0))));
    EXPECT_FALSE(writer.Close());
    EXPECT_FALSE(std::filesystem::exists(Path("ok.mp4")));
    EXPECT_FALSE(std::filesystem::exists(Path("ok.mp4.part")));
    // Nor is one never closed, nor one abandoned; a closed one has its name and nothing else.
    {
        MovieWriter unclosed;
        ASSERT_TRUE(unclosed.Open(Path("unclosed.mp4"), 320, 240));
        EXPECT_TRUE(unclosed.Write(cv::Mat(240, 320, CV_8UC4, cv::Scalar::all(0))));
        // Written under a temporary name beside it, not yet under its own.
        EXPECT_FALSE(std::filesystem::exists(Path("unclosed.mp4")));
        size_t temporaries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            temporaries += name.rfind(".unclosed.mp4.", 0) == 0 && name.size() > 5 &&
                           name.compare(name.size() - 5, 5, ".part") == 0;
        }
        EXPECT_EQ(temporaries, 1u);
    }
    ASSERT_TRUE(writer.Open(Path("abandoned.mp4"), 320, 240));
    EXPECT_TRUE(writer.Write(cv::Mat(240, 320, CV_8UC4, cv::Scalar::all(0))));
    writer.Abandon();
    ASSERT_TRUE(writer.Open(Path("closed.mp4"), 320, 240));
    EXPECT_TRUE(writer.Write(cv::Mat(240, 320, CV_8UC4, cv::Scalar::all(0))));
    EXPECT_TRUE(writer.Close()) << writer.Error();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"closed.mp4"});
    EXPECT_EQ(MovieReader::CountFrames(Path("closed.mp4")), 1);

    MovieReader reader;
    EXPECT_FALSE(reader.Open(Path("none.mp4"), FrameFormat::Grey));
    EXPECT_NE(reader.Error().find(Path("none.mp4")), std::string::npos) << reader.Error();
    cv::Mat grey;
    EXPECT_FALSE(reader.Read(&grey));
    EXPECT_EQ(MovieReader::CountFrames(Path("none.mp4")), -1);
}

// The camera clip carries audio, a time-code track and telemetry data tracks beside its video.
TEST_F(BenchMovieIoTest, CameraClipDecodesItsVideoAndSkipsDataTracks) {
    // The shared clips folder lies beside the repository.
    const std::filesystem::path repository = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const std::string clip = (repository.parent_path() / "shared" / "clips" / "gopro_max-heromode.mp4").string();
    if (!std::filesystem::exists(clip)) GTEST_SKIP() << clip << " is not on this machine";
    EXPECT_EQ(MovieReader::CountFrames(clip), 315);
    MovieReader reader;
    ASSERT_TRUE(reader.Open(clip, FrameFormat::Grey, kCodecThreads)) << reader.Error();
    EXPECT_EQ(reader.Info().Width, 848);
    EXPECT_EQ(reader.Info().Height, 480);
    EXPECT_EQ(reader.Info().RateNum, 30000);
    EXPECT_EQ(reader.Info().RateDen, 1001);
    cv::Mat grey;
    while (reader.Read(&grey)) ASSERT_EQ(grey.size(), cv::Size(848, 480));
    EXPECT_TRUE(reader.Error().empty()) << reader.Error();
    EXPECT_EQ(reader.FramesRead(), 315);
}

}  // namespace
