// The whole analysis on synthetic clips of a known readout: tracking, filtering and the
// shutter-speed search measure the true speed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

}  // namespace

// The readout time 1 / mean speed against the truth, for two rolling shutters.
TEST_F(ShutterSpeedSyntheticTest, MeasuresTheReadoutOfASkewedPan) {
    for (double v : {1.5, 3.0}) {
        RollingShutterClip clip;
        clip.speed = v;
        CRollingShutterSource source(clip);
        FeatureState f(&source, 90);
        f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
        float mean = 0;
        bool cmos = false;
        ASSERT_TRUE(f.state.GetCmosSensorShutterMeanSpeed(&mean, &cmos)) << v;
        const double readout = 1.0 / mean, truth = 1.0 / v;
        std::printf("[ figures ] v=%.2f mean speed %.3f readout %.3f truth %.3f error %.1f %%\n", v, mean, readout,
                    truth, 100.0 * std::fabs(readout - truth) / truth);
        for (const auto& [t, s] : Speeds(f.state)) std::printf("    block %lld: %.3f\n", (long long)(t.Ticks / 1000), s);
        EXPECT_NEAR(readout, truth, 0.2 * truth) << v;
        EXPECT_TRUE(cmos) << v;
    }
}
