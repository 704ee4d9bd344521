// The analysis state: construction values, the flow processor set-up, the mean speed and the
// clipping of requests to the frame range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeatureStateSupport.h"
#include "runtime/Object.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

// Checks a bare CQuillaneOpticalFeature by setting its fields by hand and calling one method at a
// time, so a failure points at that method and not at the tracking before it. CUnshearTools owns
// the detector, tracker and flow calculator, and its Initialize must run before
// SetupOpticalFlowProcessor, because the state only points at them. The speed and clipping tests
// need no tools: they fill the speed map or the frame range directly. The last test uses the point
// tracker without any state.
class OpticalFeatureTest : public FeatureStateTest {};

// Puts the speeds 15 frames apart, the same distance as the map's default step, so {2, 4} lands at
// frames 0 and 15.
void SetSpeeds(CQuillaneOpticalFeature& s, const std::vector<float>& speeds) {
    for (size_t i = 0; i < speeds.size(); ++i) s.speedMap.speeds.Set(Frame(15.0 * static_cast<double>(i)), speeds[i]);
}

}  // namespace

TEST_F(OpticalFeatureTest, ConstructionValuesAndToolInitialisation) {
    CUnshearTools tools;
    EXPECT_EQ(tools.detector.blockSize, 3);
    EXPECT_EQ(tools.detector.maxCorners, 1000);
    EXPECT_TRUE(tools.detector.useHarrisDetector);
    EXPECT_EQ(tools.detector.k, 0.04);
    EXPECT_EQ(tools.detector.qualityLevel, 1e-5);
    EXPECT_EQ(tools.detector.minDistance, 12.0);
    EXPECT_EQ(tools.tracker.windowWidth, 21);
    EXPECT_EQ(tools.tracker.windowHeight, 21);
    EXPECT_EQ(tools.tracker.maxLevel, 3);

    CQuillaneOpticalFeature s;
    EXPECT_EQ(s.flowFlags, 259);
    EXPECT_EQ(s.lookAheadCount, 0);
    EXPECT_EQ(s.gpuDeviceCount, 3);
    EXPECT_EQ(s.boxArgument, -1);
    EXPECT_EQ(s.speedMap.window, 30);
    EXPECT_EQ(s.speedMap.step, 15);
    EXPECT_TRUE(Orvane::Media::IsUndefinedMediaTime(s.speedMap.scanned.Start));
    EXPECT_TRUE(Orvane::Media::IsUndefinedMediaTime(s.frameRange.Start));
    EXPECT_EQ(s.scanFormat, Orvane::Media::MediaFormat_BGR_UNIT8);
    EXPECT_EQ(s.scanSize, cv::Size(0, 0));
    // One check covers three flags: if a new state started with one of them set, the expectation
    // would fail.
    EXPECT_FALSE(s.trackedAll || s.filteredAll || s.speedDone);
    EXPECT_TRUE(s.parallelTracking);
    EXPECT_TRUE(s.tools);
    // These pointers stay null until Initialize, so a state cannot track or compute flow straight
    // after construction.
    EXPECT_FALSE(s.detector || s.tracker || s.flowProcessor);

    // Initialize does two things: it points the state at members of tools, and it replaces two
    // detector values (quality 1e-5 becomes 5e-6, distance 12 becomes 16). The constructor's
    // values are therefore not the ones an initialised state works with.
    tools.Initialize(s);
    EXPECT_EQ(tools.detector.qualityLevel, 5e-6);
    EXPECT_EQ(tools.detector.minDistance, 16.0);
    EXPECT_EQ(s.detector, &tools.detector);
    EXPECT_EQ(s.tracker, &tools.tracker);
    EXPECT_EQ(s.flowProcessor, &tools.flowProcessor);
    EXPECT_EQ(tools.flowProcessor.parameters, &tools.tvl1);
}

TEST_F(OpticalFeatureTest, FlowProcessorSetUpFollowsTheGpuDeviceCount) {
    struct Case {
        int32_t devices;
        bool box;
        int32_t threads;
    };
    // The device count decides both the mode and the number of groups: 0 gives one group, no
    // thread box and synchronous work, while 1 and 3 give a box with that many threads. A count of
    // 1 differs from 0 only in the box and the asynchronous mode.
    for (const Case c : {Case{0, false, 1}, Case{3, true, 3}, Case{1, true, 1}}) {
        // Declared before the state so that it is destroyed after it: the state and its processor
        // hold plain addresses of members of tools.
        CUnshearTools tools;
        CQuillaneOpticalFeature s;
        tools.Initialize(s);
        s.scanSize = {64, 36};
        s.gpuDeviceCount = c.devices;
        ASSERT_EQ(s.SetupOpticalFlowProcessor(), 0) << c.devices;
        COcvOpticalFlowMapsProcessor& p = *s.flowMapsProcessor;
        EXPECT_EQ(p.calculator, &tools.flowProcessor);
        // The processor gets the addresses of the state's own flow maps and scan size, not copies,
        // so it must not outlive the state.
        EXPECT_EQ(p.map12, &s.processorFlows12);
        EXPECT_EQ(p.map21, &s.processorFlows21);
        EXPECT_EQ(p.size, &s.scanSize);
        EXPECT_EQ(p.format, s.scanFormat);
        EXPECT_EQ(p.groupCount, c.threads) << c.devices;
        EXPECT_EQ(p.asynchronous, c.box) << c.devices;
        EXPECT_EQ(static_cast<bool>(s.threadPoolBox), c.box) << c.devices;
        EXPECT_EQ(p.pool != nullptr, c.box) << c.devices;
        if (c.box) {
            EXPECT_EQ(p.pool->GetThreadCount(), c.threads);
            Orvane::Tessary::ComPtr<Orvane::Tessary::IObjectName> named;
            ASSERT_GE(s.threadPoolBox->QueryInterface(Orvane::Tessary::IID_IObjectName, named.PutVoid()), 0);
            char name[64] = {};
            ASSERT_GE(named->GetObjectName(name, sizeof(name)), 0);
            EXPECT_STREQ(name, "OpticalFlowProcessorThreadBox");
        }
    }
}

TEST_F(OpticalFeatureTest, MeanSpeedAndItsVerdict) {
    struct Case {
        std::vector<float> speeds;
        bool answer;
        float mean;
        bool cmos;
    };
    // The limit for a CMOS verdict lies at a mean of 8 and is exclusive: 7 and 9 average to
    // exactly 8 and count as not CMOS. A mean as small as 5e-5 is treated like an empty map and
    // gives no answer.
    const Case cases[] = {
        {{}, false, 0, false},
        {{2.0f, 4.0f}, true, 3.0f, true},
        {{9.0f, 11.0f}, true, 10.0f, false},
        {{7.0f, 9.0f}, true, 8.0f, false},
        {{5e-5f}, false, 0, false},
    };
    for (const Case& c : cases) {
        CQuillaneOpticalFeature s;
        SetSpeeds(s, c.speeds);
        float mean = -1;
        // Starts as the opposite of the expected verdict, so a call that forgets to write it
        // fails.
        bool cmos = !c.cmos;
        ASSERT_EQ(s.GetCmosSensorShutterMeanSpeed(&mean, &cmos), c.answer) << c.speeds.size();
        if (!c.answer) {
            EXPECT_EQ(mean, -1);  // untouched
            continue;
        }
        EXPECT_FLOAT_EQ(mean, c.mean);
        EXPECT_EQ(cmos, c.cmos);
        // Both outputs are optional; with null for each the call still tells whether a mean
        // exists.
        EXPECT_TRUE(s.GetCmosSensorShutterMeanSpeed(nullptr, nullptr));
    }
}

TEST_F(OpticalFeatureTest, ClipToFrameRangeSnapsToWholeFrames) {
    struct Case {
        MediaTimeRange request;
        int64_t begin, end;  // ticks of the state's base
    };
    // 30000 / 1001 in seconds: 2.5 frames of the state are 2.5 / 30 s.
    const MediaTime halfway{2500 * 20000, 1, 600000000};  // 2.5 / 30 s in a seconds base
    // Start and end are rounded separately, halves upwards, then held to the range of frames 0 to
    // 10. For Frames(3.5, 1) the start 3.5 becomes 4 and the end 4.5 becomes 5; for Frames(3.4,
    // 100) the end 103.4 is cut to 10. A request of no length stays empty: both ends of the last
    // case become 3000.
    const Case cases[] = {
        {Frames(-2, 4.4), 0, 2000},      // starts before the range; 2.4 frames down
        {Frames(-2, 4.5), 0, 3000},      // 2.5 frames up
        {Frames(3.4, 100), 3000, 10000},  // ends at the range end
        {Frames(3.5, 1), 4000, 5000},
        {{halfway, {0, 1, 600000000}}, 3000, 3000},
    };
    CQuillaneOpticalFeature s;
    s.ticksPerFrame = kTicksPerFrame;
    s.ticksPerSecond = kTicksPerSecond;
    s.frameRange = Frames(0, 10);
    for (const Case& c : cases) {
        MediaTime b, e;
        s.ClipToFrameRange(&b, &e, c.request);
        EXPECT_EQ(b.Ticks, c.begin) << c.request.Start.Ticks;
        EXPECT_EQ(e.Ticks, c.end) << c.request.Start.Ticks;
        EXPECT_EQ(b.TicksPerFrame, kTicksPerFrame);
        EXPECT_EQ(e.TicksPerSecond, kTicksPerSecond);
    }
    // Outside the range: no time codes.
    MediaTime b, e;
    s.ClipToFrameRange(&b, &e, Frames(20, 5));
    EXPECT_TRUE(s.TimeCodes(b, e).empty());
    // The end is exclusive: a start of 2 and a length of 3 give the codes 2000, 3000 and 4000, but
    // not 5000.
    s.ClipToFrameRange(&b, &e, Frames(2, 3));
    const std::vector<MediaTime> times = s.TimeCodes(b, e);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[2].Ticks, 4000);
}

TEST_F(OpticalFeatureTest, TrackingNoPointsLeavesTheOutputsUntouched) {
    CUnshearPointTracker tracker;
    const cv::Mat a(36, 64, CV_8UC1, cv::Scalar(0)), b = a.clone();
    // The outputs hold recognisable values beforehand, since an empty point list must neither
    // clear nor resize them. A caller that reuses its lists therefore still sees the old results
    // after such a call.
    PointList tracked{{1, 2}};
    std::vector<uint8_t> status{7};
    std::vector<float> errors{3.0f};
    tracker.Track(a, b, PointList(), tracked, status, errors);
    EXPECT_EQ(tracked, PointList({{1, 2}}));
    EXPECT_EQ(status, std::vector<uint8_t>{7});
    EXPECT_EQ(errors, std::vector<float>{3.0f});
}
