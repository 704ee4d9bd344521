#include <atomic>
#include <chrono>
#include <cmath>
#include <unistd.h>
#include <filesystem>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "platform/AssetReader.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"
#include "platform/ImageGenerator.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

// The frame number drawn into the counting clip (64 x 48, 30 fps), read back from an image
// turned by `turns` counter-clockwise quarter turns: the luma of the top rows, from RGB
// (video range; the conversion to RGB truncates, hence the half added back). Lumas below 17
// are all black, so frames below 17 cannot be told apart.
int FrameOf(const QImage& image, int turns = 0) {
    auto luma = [&](int x, int y) { return double(qGray(image.pixel(x, y))) * 219.0 / 255.0 + 16.5; };
    // Sample points in the unturned frame: (10, 10) in the low band, (10, 36) in the high band.
    auto at = [&](int x, int y) {
        switch (turns & 3) {
        case 1:
            return luma(y, image.height() - 1 - x);
        case 2:
            return luma(image.width() - 1 - x, image.height() - 1 - y);
        case 3:
            return luma(image.width() - 1 - y, x);
        default:
            return luma(x, y);
        }
    };
    const double high = at(10, 36) <= 16.5 ? 0.0 : at(10, 36);
    return int(std::lround(at(10, 10))) + int(std::lround(high / 64.0)) * 256;
}

MediaTime FrameTime(int n, double fps, int32_t scale) {
    // Frame starts as the media model computes them: cut to 100-ns units.
    const int64_t k = int64_t(std::floor(double(n) * 1e7 / fps + 1e-5));
    return MediaTime::makeWithSeconds(double(k) * 1e-7, scale);
}

class ImageGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        BindMainQueueToCurrentThread();
        QuietMediaLibraries();
    }
};

TEST_F(ImageGeneratorTest, ImagesShowTheFrameAtEachTime) {
    auto generator = ImageGenerator::createWithAsset(MediaAsset::createWithPath(TestMovies::Path("counting.mp4")));
    // Forward, backward, far jumps and repeats; each time is the frame's start cut to 100 ns.
    for (int n : {40, 41, 45, 44, 20, 300, 3, 3, 120, 121}) {
        MediaTime actual;
        std::string error;
        const QImage image = generator->copyImageAtTime(FrameTime(n, 30, 15360), &actual, &error);
        ASSERT_FALSE(image.isNull()) << error;
        EXPECT_EQ(image.size(), QSize(64, 48));
        if (n >= 17) {
            EXPECT_EQ(FrameOf(image), n) << "frame " << n;
        }
        EXPECT_NEAR(actual.seconds(), n / 30.0, 1e-6);
    }
    // A time inside a frame shows that frame.
    EXPECT_EQ(FrameOf(generator->copyImageAtTime(MediaTime::makeWithSeconds(50.6 / 30, 30000))), 50);
}

// The pixels of a BGRA buffer, row by row without padding.
std::vector<uint8_t> Pixels(const PixelBufferRef& buffer) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < buffer->height(); ++y) {
        const uint8_t* row = buffer->baseAddress() + size_t(y) * buffer->bytesPerRow();
        bytes.insert(bytes.end(), row, row + size_t(buffer->width()) * 4);
    }
    return bytes;
}

// One seeker answers requests in any order, reading on or seeking (key frames every 30 frames,
// B-frames): each answer is, byte for byte and by its time, the frame a reader decoding the
// whole movie from the start delivers as shown at that time, in the same size. The same
// stream in an MPEG transport stream (a camcorder's .MTS) has no full index, and a seek lands
// on any frame, not a key frame; so does one whose only key frame is its first.
TEST_F(ImageGeneratorTest, SeekerAnswersAsAReaderFromTheStart) {
  const struct {
    const char* name;
    const char* ffmpeg;  // how the movie is made from the counting clip, or none
  } variants[] = {{"MPEG-4", nullptr},
                  {"MPEG-TS", "-c copy -f mpegts"},
                  {"MPEG-TS, one key frame", "-c:v libx264 -g 1000 -bf 2 -f mpegts"}};
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    const bool transport = variant.ffmpeg != nullptr;
    std::string movie = TestMovies::Path("counting.mp4");
    if (transport) {
        const std::string ts = (std::filesystem::temp_directory_path() / ("counting_" + std::to_string(getpid()) + ".ts")).string();
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + movie + "' " + variant.ffmpeg + " '" + ts + "'").c_str()), 0);
        movie = ts;
    }
    const MediaAssetRef asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load());
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::BGRA32;
    settings.hasSize = true;
    settings.width = 32;
    settings.height = 24;

    std::vector<double> starts;
    std::vector<std::vector<uint8_t>> frames;
    {
        auto reader = AssetReader::create(asset);
        auto output = AssetReaderTrackOutput::create(track, settings);
        ASSERT_TRUE(reader->addOutput(output) && reader->startReading());
        while (const SampleBufferRef sample = output->copyNextSampleBuffer()) {
            starts.push_back(sample->presentationTime.seconds());
            frames.push_back(Pixels(sample->imageBuffer));
        }
        ASSERT_EQ(reader->status(), AssetReaderStatus::Completed);
    }
    ASSERT_GT(frames.size(), 300u);

    auto seeker = AssetFrameSeeker::create(asset, track, settings);
    ASSERT_NE(seeker, nullptr);
    // Frame numbers (fractions fall inside a frame): key frames, the frames either side of
    // them, steps forward inside and across key-frame intervals, jumps back, repeats, before
    // the first frame and past the last.
    const double times[] = {0,    29,   30, 31,  59.5, 60,  61, 90, 89, 3,     3,    3.5, 150, 149.99,
                            299.9, 300, -5, 200, 201, 230, 318, 319.5, 0, 0.25, 121, 120, 120, 45};
    for (const double n : times) {
        const double t = n / 30;
        size_t expected = 0;
        while (expected + 1 < starts.size() && starts[expected + 1] <= t + 1e-4) ++expected;
        std::string error;
        const SampleBufferRef sample = seeker->copyFrameAtTime(MediaTime::makeWithSeconds(t, 30000), 1e-4, &error);
        ASSERT_NE(sample, nullptr) << n << ": " << error;
        EXPECT_NEAR(sample->presentationTime.seconds(), starts[expected], 1e-6) << n;
        EXPECT_TRUE(Pixels(sample->imageBuffer) == frames[expected]) << n << " shows frame " << expected;
    }
    // Well past the end there is no frame; the next request is answered again.
    std::string error;
    EXPECT_EQ(seeker->copyFrameAtTime(MediaTime::makeWithSeconds(20.0, 30000), 1e-4, &error), nullptr);
    EXPECT_FALSE(error.empty());
    const SampleBufferRef again = seeker->copyFrameAtTime(MediaTime::makeWithSeconds(61.0 / 30, 30000), 1e-4, &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_TRUE(Pixels(again->imageBuffer) == frames[61]);
    if (transport) std::filesystem::remove(movie);
  }
}

TEST_F(ImageGeneratorTest, QuarterTurnsAndMaximumSize) {
    struct Case {
        const char* movie;
        bool applies;
        int turns;
        Size maximum;
        QSize size;
        int netTurns;
    };
    const Case cases[] = {
        {"counting.mp4", false, 1, {}, QSize(48, 64), 1},
        {"counting.mp4", false, 2, {32, 0}, QSize(32, 24), 2},
        {"counting.mp4", false, 3, {0, 32}, QSize(24, 32), 3},
        {"counting.mp4", false, 0, {640, 480}, QSize(64, 48), 0},  // never scaled up
        {"rot270.mp4", true, 0, {}, QSize(48, 64), 1},             // the track's matrix: one quarter turn
        {"rot270.mp4", false, 0, {}, QSize(64, 48), 0},
        {"rot90.mp4", true, 1, {}, QSize(64, 48), 0},              // three turns and one more
    };
    for (const Case& c : cases) {
        auto generator = ImageGenerator::createWithAsset(MediaAsset::createWithPath(TestMovies::Path(c.movie)));
        generator->setAppliesPreferredTrackTransform(c.applies);
        generator->setQuarterTurns(c.turns);
        generator->setMaximumSize(c.maximum);
        const QImage image = generator->copyImageAtTime(FrameTime(27, 30000.0 / 1001, 30000));
        ASSERT_EQ(image.size(), c.size) << c.movie << " turns " << c.turns;
        if (std::string(c.movie) == "counting.mp4" && c.maximum.width == 0 && c.maximum.height == 0) {
            EXPECT_EQ(FrameOf(image, c.netTurns), 27) << c.turns;
        }
    }
}

TEST_F(ImageGeneratorTest, JobsReportOnTheMainQueueInOrder) {
    auto generator = ImageGenerator::createWithAsset(MediaAsset::createWithPath(TestMovies::Path("counting.mp4")));
    generator->setQuarterTurns(1);
    std::vector<int> frames;
    std::vector<ImageGeneratorResult> results;
    std::vector<bool> onMain;
    const std::vector<int> wanted = {25, 60, 61, 20, 200};
    std::vector<MediaTime> times;
    for (int n : wanted) times.push_back(FrameTime(n, 30, 15360));
    const uint64_t job = generator->generateImagesAsynchronously(times, [&](const MediaTime&, const QImage& image, const MediaTime&,
                                                                          ImageGeneratorResult result, const std::string&) {
        onMain.push_back(IsMainThread());
        results.push_back(result);
        frames.push_back(image.isNull() ? -1 : FrameOf(image, 1));
    });
    EXPECT_GT(job, 0u);
    ASSERT_TRUE(MainQueuePumpUntil([&] { return frames.size() == wanted.size(); }, kHangGuard));
    EXPECT_EQ(frames, wanted);
    for (size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_TRUE(onMain[i]);
        EXPECT_EQ(results[i], ImageGeneratorResult::Succeeded);
    }
}

TEST_F(ImageGeneratorTest, CancelledJobsReportCancelledAndLaterJobsRun) {
    auto generator = ImageGenerator::createWithAsset(MediaAsset::createWithPath(TestMovies::Path("counting.mp4")));
    std::vector<MediaTime> times;
    for (int n = 0; n < 40; ++n) times.push_back(FrameTime(n * 7, 30, 15360));
    std::atomic<int> succeeded{0}, cancelled{0};
    auto count = [&](const MediaTime&, const QImage&, const MediaTime&, ImageGeneratorResult result, const std::string&) {
        if (result == ImageGeneratorResult::Succeeded) ++succeeded;
        if (result == ImageGeneratorResult::Cancelled) ++cancelled;
    };
    const uint64_t first = generator->generateImagesAsynchronously(times, count);
    const uint64_t second = generator->generateImagesAsynchronously(times, count);
    generator->cancelAllImageGeneration();
    // Cancelled on the main queue before any result was delivered: none reports success.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return succeeded + cancelled == 80; }, kHangGuard));
    EXPECT_EQ(succeeded, 0);
    EXPECT_NE(first, second);

    // One job of two cancelled; the other still delivers.
    succeeded = cancelled = 0;
    const uint64_t third = generator->generateImagesAsynchronously({times[1], times[2]}, count);
    generator->generateImagesAsynchronously({times[3]}, count);
    generator->cancelJob(third);
    ASSERT_TRUE(MainQueuePumpUntil([&] { return succeeded + cancelled == 3; }, kHangGuard));
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(cancelled, 2);

    // A generator released while its job runs: the handlers still run, as cancelled.
    succeeded = cancelled = 0;
    generator->generateImagesAsynchronously(times, count);
    generator.reset();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return succeeded + cancelled == 40; }, kHangGuard));
    EXPECT_EQ(succeeded, 0);
}

TEST_F(ImageGeneratorTest, FailuresCarryTheCause) {
    for (const char* movie : {"not_a_movie.mp4", "audio.mp4"}) {
        auto generator = ImageGenerator::createWithAsset(MediaAsset::createWithPath(TestMovies::Path(movie)));
        std::string error;
        EXPECT_TRUE(generator->copyImageAtTime(MediaTime::zero(), nullptr, &error).isNull());
        EXPECT_FALSE(error.empty()) << movie;
        ImageGeneratorResult result = ImageGeneratorResult::Succeeded;
        bool done = false;
        generator->generateImagesAsynchronously({MediaTime::zero()}, [&](const MediaTime&, const QImage&, const MediaTime&,
                                                                         ImageGeneratorResult r, const std::string& e) {
            result = r;
            error = e;
            done = true;
        });
        ASSERT_TRUE(MainQueuePumpUntil([&] { return done; }, kHangGuard));
        EXPECT_EQ(result, ImageGeneratorResult::Failed) << movie;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(ImageGenerator::createWithAsset(nullptr), nullptr);
}

}  // namespace
