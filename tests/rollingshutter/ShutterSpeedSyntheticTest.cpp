// The whole analysis on synthetic clips of a known readout: tracking, filtering and the
// shutter-speed search measure the true speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <vector>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "runtime/ThreadPool.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

class ShutterSpeedSyntheticTest : public FeatureStateTest {};

std::vector<std::pair<MediaTime, float>> Speeds(CQuillaneOpticalFeature& s) {
    std::vector<std::pair<MediaTime, float>> out;
    std::lock_guard<SpeedDictionary> guard(s.speedMap.speeds);
    for (auto it = s.speedMap.speeds.begin(); it != s.speedMap.speeds.end(); ++it) out.emplace_back(it->first, it->second);
    return out;
}

// The fields of an interlaced clip as the rolling-shutter object hands them to the analysis:
// time code n holds field n % 2 of frame n / 2 (the first field at even codes), resized to
// the requested size.
class CFieldSource final : public Orvane::Media::IOcvImageSource {
public:
    explicit CFieldSource(const RollingShutterClip& clip) : clip_(clip), frames_(clip) {}
    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID*, const cv::Size* size) override {
        const int64_t n = std::max<int64_t>(0, time->Ticks / time->TicksPerFrame);
        const cv::Mat woven = frames_.Render(static_cast<double>(n / 2));
        const int firstRow = clip_.secondFieldFirst ? 1 : 0;
        const int row0 = (n & 1) ? 1 - firstRow : firstRow;
        cv::Mat field(woven.rows / 2, woven.cols, CV_8U), resized;
        for (int y = 0; y < field.rows; ++y) woven.row(2 * y + row0).copyTo(field.row(y));
        cv::resize(field, resized, size ? *size : field.size(), 0, 0, cv::INTER_LINEAR);
        out.Assign(resized);
        return 0;
    }

private:
    RollingShutterClip clip_;
    CRollingShutterSource frames_;
};

}  // namespace

// The tables below are one CTest entry per case, so that they run side by side.
class ShutterSpeedPanTest : public FeatureStateTest, public testing::WithParamInterface<double> {};

// The readout time 1 / mean speed against the truth, for two rolling shutters.
TEST_P(ShutterSpeedPanTest, MeasuresTheReadoutOfASkewedPan) {
    const double v = GetParam();
    RollingShutterClip clip;
    clip.speed = v;
    CRollingShutterSource source(clip);
    FeatureState f(&source, 90);
    f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    float mean = 0;
    bool cmos = false;
    ASSERT_TRUE(f.state.GetCmosSensorShutterMeanSpeed(&mean, &cmos)) << v;
    const double readout = 1.0 / mean, truth = 1.0 / v;
    std::printf("[ figures ] v=%.2f mean speed %.3f readout %.3f truth %.3f error %.1f %%\n", v, mean, readout, truth,
                100.0 * std::fabs(readout - truth) / truth);
    for (const auto& [t, s] : Speeds(f.state)) std::printf("    block %lld: %.3f\n", (long long)(t.Ticks / 1000), s);
    EXPECT_NEAR(readout, truth, 0.2 * truth) << v;
    EXPECT_TRUE(cmos) << v;
}

INSTANTIATE_TEST_SUITE_P(Speeds, ShutterSpeedPanTest, testing::Values(1.5, 3.0));

class ShutterSpeedVibrationTest : public FeatureStateTest,
                                  public testing::WithParamInterface<std::tuple<double, double>> {};

// Readouts of half and nine tenths of a frame period, on a slow swinging pan that is smooth or
// shaken by 6-14 Hz hand vibration: the mean speed gives the readout within 3 %.
TEST_P(ShutterSpeedVibrationTest, MeasuresTheReadoutOfAVibratingPan) {
    const auto [readout, amplitude] = GetParam();
    QuillaneKit::VibrationOptions shake;
    shake.Amplitude = amplitude;
    RollingShutterClip clip;
    clip.speed = 1.0 / readout;
    clip.path = Shaken(SwingingPan(6.0, 4.0, 20.0), shake);
    CRollingShutterSource source(clip);
    FeatureState f(&source, 40);
    f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    float mean = 0;
    ASSERT_TRUE(f.state.GetCmosSensorShutterMeanSpeed(&mean, nullptr)) << readout << " " << amplitude;
    std::printf("[ figures ] readout %.1f, %s: measured %.3f (%+.1f %%)\n", readout,
                amplitude > 0 ? "vibration" : "smooth", 1.0 / mean, 100.0 * (1.0 / mean - readout) / readout);
    EXPECT_NEAR(1.0 / mean, readout, 0.03 * readout) << amplitude;
}

INSTANTIATE_TEST_SUITE_P(ReadoutsAndShake, ShutterSpeedVibrationTest,
                         testing::Combine(testing::Values(0.5, 0.9), testing::Values(0.0, 12.0)));

class ShutterSpeedFieldTest : public FeatureStateTest, public testing::WithParamInterface<bool> {};

// Interlaced: the speed is the field period over the field's readout. The odd-row field sits
// one frame row lower, which the search must not read as vertical motion.
TEST_P(ShutterSpeedFieldTest, MeasuresTheFieldReadoutOfAnInterlacedPan) {
    const bool secondFirst = GetParam();
    RollingShutterClip clip;
    clip.interlaced = true;
    clip.secondFieldFirst = secondFirst;
    clip.speed = 2.0;
    CFieldSource source(clip);
    FeatureState f(&source, 100);  // 50 frames, 100 fields
    f.state.interlaced = true;
    f.state.firstField = !secondFirst;
    f.state.fieldRowShift = 180.0f / 360.0f;
    f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    float mean = 0;
    bool cmos = false;
    ASSERT_TRUE(f.state.GetCmosSensorShutterMeanSpeed(&mean, &cmos)) << secondFirst;
    std::printf("[ figures ] interlaced (%s first) v=2 mean speed %.3f\n", secondFirst ? "odd rows" : "even rows", mean);
    EXPECT_NEAR(mean, clip.speed, 0.2 * clip.speed) << secondFirst;
    EXPECT_TRUE(cmos);
}

INSTANTIATE_TEST_SUITE_P(FieldOrders, ShutterSpeedFieldTest, testing::Bool());

TEST_F(ShutterSpeedSyntheticTest, AGlobalShutterClipCountsAsCcd) {
    RollingShutterClip clip;  // v infinite
    CRollingShutterSource source(clip);
    FeatureState f(&source, 90);
    f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    const auto speeds = Speeds(f.state);
    ASSERT_EQ(speeds.size(), 6u);  // 88 time codes, one block per 15
    for (const auto& [t, s] : speeds) EXPECT_GE(s, 8.0f) << t.Ticks;
    float mean = 0;
    bool cmos = true;
    ASSERT_TRUE(f.state.GetCmosSensorShutterMeanSpeed(&mean, &cmos));
    EXPECT_FALSE(cmos);
    std::printf("[ figures ] global shutter: mean speed %.3f\n", mean);
}

TEST_F(ShutterSpeedSyntheticTest, OneAndEightThreadsMeasureAlike) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    FeatureState serial(&source, 50), parallel(&source, 50);
    serial.state.parallelTracking = false;
    serial.state.searchThreads = 1;
    Orvane::Tessary::CThreadPool* pool = Orvane::Tessary::CreateThreadPool(8, "ShutterTest", false, 0);
    ASSERT_NE(pool, nullptr);
    parallel.state.trackingPool = pool;
    parallel.state.searchPool = pool;
    parallel.state.searchThreads = 8;
    serial.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    parallel.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    pool->Release();
    const auto a = Speeds(serial.state), b = Speeds(parallel.state);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first.Ticks, b[i].first.Ticks);
        EXPECT_EQ(a[i].second, b[i].second) << i;
    }
    for (int n = 0; n < 50; ++n) {
        EXPECT_EQ(Stored(serial.state.referencePoints, Frame(n)), Stored(parallel.state.referencePoints, Frame(n)));
        EXPECT_EQ(Stored(serial.state.nextPoints, Frame(n)), Stored(parallel.state.nextPoints, Frame(n)));
    }
}

// The fixture itself: each row shows the scene at its own capture time.
TEST_F(ShutterSpeedSyntheticTest, TheSourceCapturesEachRowAtItsTime) {
    struct Case {
        double speed;
        bool interlaced, secondFieldFirst;
    };
    for (const Case c : {Case{1.5, false, false}, Case{3.0, true, false}, Case{2.0, true, true}}) {
        RollingShutterClip clip;
        clip.render = {160, 90};
        clip.speed = c.speed;
        clip.interlaced = c.interlaced;
        clip.secondFieldFirst = c.secondFieldFirst;
        CRollingShutterSource source(clip);
        RollingShutterClip global = clip;
        global.speed = kGlobalShutter;
        global.interlaced = false;
        CRollingShutterSource reference(global);
        const cv::Mat frame = source.Render(7);
        for (int y : {0, 1, 44, 45, 89}) {
            const double t = source.RowTime(7, y);
            const int field = c.interlaced ? ((y & 1) ^ (c.secondFieldFirst ? 1 : 0)) : 0;
            const double expected =
                7 + 0.5 * field + (c.interlaced ? 0.5 : 1.0) * y / (c.speed * 90.0);
            EXPECT_DOUBLE_EQ(t, expected) << y;
            EXPECT_EQ(cv::norm(frame.row(y), reference.Render(t).row(y), cv::NORM_INF), 0.0) << y;
        }
        // Requested size and format.
        BulletMediaMat m;
        const MediaTime t = Frame(7);
        const cv::Size half(80, 45);
        ASSERT_EQ(source.ReadMat(m, &t, &Orvane::Media::MediaFormat_BGR_UNIT8, &half), 0);
        EXPECT_EQ(m.mat.size(), half);
        EXPECT_EQ(m.mat.type(), CV_8UC3);
        EXPECT_LT(source.ReadMat(m, &t, &Orvane::Media::MediaFormat_BGRA_UNIT8, &half), 0);
    }
}
