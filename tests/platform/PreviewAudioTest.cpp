#include <cmath>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "platform/PreviewAudio.h"

using namespace QuilPlatform;

namespace {

constexpr double kRate = AudioMixReader::kSampleRate;
constexpr int64_t kFrameBytes = 2 * sizeof(float);

// A sink that plays only when the test says so.
class FakeSink : public AudioSinkDevice {
public:
    explicit FakeSink(double capacitySeconds) : capacity_(int64_t(capacitySeconds * kRate) * kFrameBytes) {}
    int64_t bytesFree() const override { return capacity_ - queuedBytes(); }
    int64_t write(const char* data, int64_t bytes) override {
        const int64_t n = std::min(bytes, bytesFree()) / kFrameBytes * kFrameBytes;
        const auto* f = reinterpret_cast<const float*>(data);
        written.insert(written.end(), f, f + n / int64_t(sizeof(float)));
        return n;
    }
    double bufferedSeconds() const override { return double(queuedBytes()) / kFrameBytes / kRate; }
    void reset() override {
        ++resets;
        played = written.size();
    }
    // The device plays `seconds` of what is queued.
    void play(double seconds) { played = std::min(written.size(), played + size_t(seconds * kRate) * 2); }
    // Mean square of the written samples [from, to) seconds after the index `start`.
    double energy(size_t start, double from, double to) const {
        double sum = 0;
        size_t n = 0;
        for (size_t i = start + size_t(from * kRate) * 2; i < std::min(written.size(), start + size_t(to * kRate) * 2); ++i, ++n)
            sum += double(written[i]) * written[i];
        return n ? sum / double(n) : -1;
    }

    std::vector<float> written;
    size_t played = 0;
    int resets = 0;

private:
    int64_t queuedBytes() const { return int64_t(written.size() - played) * int64_t(sizeof(float)); }
    int64_t capacity_;
};

// 1.5 s of composition: 0.4 s of a sine, then silence (the video goes on).
std::shared_ptr<Composition> ToneThenSilence() {
    auto tone = MediaAsset::createWithPath(TestMovies::Path("audio.mp4"));
    auto movie = MediaAsset::createWithPath(TestMovies::Path("model_25.mov"));
    EXPECT_TRUE(tone->load());
    EXPECT_TRUE(movie->load());
    auto composition = std::make_shared<Composition>();
    EXPECT_TRUE(composition->addMutableTrack(MediaType::Video)
                    ->insertTimeRange(MediaTimeRange::make(MediaTime::zero(), MediaTime::make(3, 2)), movie,
                                      movie->tracksWithMediaType(MediaType::Video).front(), MediaTime::zero()));
    EXPECT_TRUE(composition->addMutableTrack(MediaType::Audio)
                    ->insertTimeRange(MediaTimeRange::make(MediaTime::zero(), MediaTime::make(2, 5)), tone,
                                      tone->tracksWithMediaType(MediaType::Audio).front(), MediaTime::zero()));
    return composition;
}

TEST(PreviewAudioFeeder, SoundFollowsTheClockAtRateOneOnly) {
    auto sink = std::make_shared<FakeSink>(1.0);
    PreviewAudioFeeder feeder(sink);
    feeder.setComposition(ToneThenSilence());

    // Paused, or any rate but 1: nothing is written.
    for (float rate : {0.0f, 2.0f, -1.0f, 0.5f}) EXPECT_EQ(feeder.feed({rate, 0.1, 1}), 0) << rate;
    EXPECT_FALSE(feeder.active());

    // Playing from 0.1 s: the mix starts at the clock, a quarter second ahead at most.
    const int64_t first = feeder.feed({1.0f, 0.1, 1});
    EXPECT_TRUE(feeder.active());
    EXPECT_NEAR(double(first) / kRate, PreviewAudioFeeder::kMaxAhead, 0.03);
    EXPECT_NEAR(feeder.position(), 0.1 + PreviewAudioFeeder::kMaxAhead, 0.03);
    EXPECT_GT(sink->energy(0, 0, 0.2), 1e-3);  // 0.1-0.3 s: the tone
    EXPECT_EQ(feeder.resyncs(), 1u);

    // The device plays on and the clock with it: the feeder tops up without starting again.
    const size_t mark = sink->written.size();
    sink->play(0.2);
    feeder.feed({1.0f, 0.3, 1});
    EXPECT_EQ(feeder.resyncs(), 1u);
    EXPECT_NEAR(feeder.position(), 0.3 + PreviewAudioFeeder::kMaxAhead, 0.03);
    // What was added covers 0.35-0.55 s: the tone's end, then silence.
    EXPECT_GT(sink->energy(mark, 0, 0.04), 1e-3);
    EXPECT_EQ(sink->energy(mark, 0.07, 0.2), 0.0);

    // A seek (a new generation) drops what is queued and starts at the new clock.
    const int resets = sink->resets;
    const size_t seekMark = sink->written.size();
    feeder.feed({1.0f, 0.2, 2});
    EXPECT_EQ(sink->resets, resets + 1);
    EXPECT_EQ(feeder.resyncs(), 2u);
    EXPECT_GT(sink->energy(seekMark, 0, 0.18), 1e-3);     // 0.2-0.38 s
    EXPECT_EQ(sink->energy(seekMark, 0.21, 0.25), 0.0);   // 0.41-0.45 s

    // The clock runs away from the sound (a device that stalls): started again at the clock.
    sink->play(0.25);
    feeder.feed({1.0f, 1.0, 2});
    EXPECT_EQ(feeder.resyncs(), 3u);
    EXPECT_NEAR(feeder.position(), 1.0 + PreviewAudioFeeder::kMaxAhead, 0.03);

    // The end of the mix: nothing more, and no restarts while the clock runs out.
    sink->play(1.0);
    feeder.feed({1.0f, 1.25, 2});
    EXPECT_NEAR(feeder.position(), 1.5, 1e-3);
    const size_t total = sink->written.size();
    sink->play(1.0);
    EXPECT_EQ(feeder.feed({1.0f, 1.5, 2}), 0);
    EXPECT_EQ(sink->written.size(), total);
    EXPECT_EQ(feeder.resyncs(), 3u);

    // Pausing drops the queue once.
    const int before = sink->resets;
    feeder.feed({0.0f, 1.5, 2});
    feeder.feed({0.0f, 1.5, 2});
    EXPECT_EQ(sink->resets, before + 1);
    EXPECT_FALSE(feeder.active());
}

TEST(PreviewAudioFeeder, SilentWithoutSoundOrSink) {
    auto sink = std::make_shared<FakeSink>(1.0);
    PreviewAudioFeeder feeder(sink);
    EXPECT_EQ(feeder.feed({1.0f, 0, 1}), 0);  // no composition
    feeder.setComposition(std::make_shared<Composition>());
    EXPECT_EQ(feeder.feed({1.0f, 0, 1}), 0);  // no sound in it
    EXPECT_TRUE(sink->written.empty());

    PreviewAudioFeeder mute(nullptr);  // no device
    mute.setComposition(ToneThenSilence());
    EXPECT_EQ(mute.feed({1.0f, 0, 1}), 0);
    EXPECT_FALSE(mute.active());

    // Without an application object there is no device to play on: a silent preview.
    EXPECT_EQ(PreviewAudio::create([] { return PlaybackClock{}; }), nullptr);
}

}  // namespace
