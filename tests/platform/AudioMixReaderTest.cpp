/*
 * Builds a composition of two overlapping audio tracks, reads a range that starts inside it and
 * runs past its end, and judges the mix by mean power.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "platform/AudioMixReader.h"

using namespace QuilPlatform;

namespace {

// Mean square over frames [from, to) of interleaved stereo, hence the doubled indices; an empty
// range gives 0 instead of dividing by zero.
double Energy(const std::vector<float>& s, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from * 2; i < to * 2; ++i) sum += double(s[size_t(i)]) * s[size_t(i)];
    return sum / double(std::max<int64_t>(1, (to - from) * 2));
}

TEST(AudioMixReader, SegmentsSoundAtTheirCompositionTimesAndGapsAreSilent) {
    auto asset = MediaAsset::createWithPath(TestMovies::Path("audio.mp4"));
    ASSERT_TRUE(asset->load());
    const auto track = asset->tracksWithMediaType(MediaType::Audio).front();
    auto composition = std::make_shared<Composition>();
    auto audio = composition->addMutableTrack(MediaType::Audio);
    // Two tracks: 0.2 s of the sine at 0 s, and 0.1 s of it at 0 s. Read 0.1-0.4 s.
    ASSERT_TRUE(audio->insertTimeRange(MediaTimeRange::make(MediaTime::make(1, 10), MediaTime::make(2, 10)), asset, track,
                                       MediaTime::zero()));
    auto other = composition->addMutableTrack(MediaType::Audio);
    ASSERT_TRUE(other->insertTimeRange(MediaTimeRange::make(MediaTime::zero(), MediaTime::make(1, 10)), asset, track,
                                       MediaTime::zero()));
    EXPECT_FALSE(AudioMixReader::create(std::make_shared<Composition>()));
    auto reader = AudioMixReader::create(composition);
    ASSERT_TRUE(reader);
    reader->setTimeRange(MediaTimeRange::make(MediaTime::make(1, 10), MediaTime::make(3, 10)));
    // 0.3 s at 44100 Hz is 13230 stereo frames: the count follows the requested range, though the
    // segments end at 0.2 s.
    ASSERT_EQ(reader->sampleCount(), 13230);
    std::vector<float> all;
    std::vector<float> chunk(1000 * 2);
    for (;;) {
        const int64_t n = reader->readSamples(chunk.data(), 1000);
        ASSERT_GE(n, 0) << reader->error();
        if (n == 0) break;
        // Only the n frames just read are appended, since the last chunk can be short.
        all.insert(all.end(), chunk.begin(), chunk.begin() + n * 2);
    }
    ASSERT_EQ(all.size(), size_t(13230 * 2));
    // 0.1-0.2 s: track 1 only; from 0.2 s on (past every segment) silence.
    const int64_t at02 = 4410;
    EXPECT_GT(Energy(all, 0, at02 - 60), 0.001);  // the sine is at 1/8 of full scale
    // The 60-frame margin skips the edge at 0.2 s; a sum of squares is exactly 0 only if every
    // sample is.
    EXPECT_EQ(Energy(all, at02 + 60, 13230), 0.0);
}

}  // namespace
