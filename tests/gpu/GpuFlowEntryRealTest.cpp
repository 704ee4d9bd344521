// The vision subsystem's GPU flow entry on the real GPU object: the contract its stand-in test
// pins (working size, scaling back, grey and colour frames) now with TV-L1 on a GL worker.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "FlowFixtures.h"
#include "GpuTestSupport.h"
#include "runtime/ComServer.h"
#include "vision/OpticalFlowMapsProcessor.h"

using namespace Orvane::Quillane;

TEST(GpuFlowEntryRealTest, ScalesAndAnswersTheShiftOnTheGpu) {
    GPU_TEST_REQUIRE_GL();
    ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0);
    const cv::Mat a = GpuTesting::Texture(640, 360, 1, 21);
    cv::Mat b, truth;
    GpuTesting::WarpPair(a, 4.0f, -2.0f, 0.0f, &b, &truth);
    const float backScale[2] = {2, 2};
    const MediaTime ta{5000, 1000, 30000};
    cv::Mat flow;
    CalcOpticalFlowOGLTVL1(&flow, a, b, &ta, nullptr, nullptr, backScale, 1);
    ASSERT_EQ(flow.size(), cv::Size(640, 360));
    ASSERT_EQ(flow.type(), CV_32FC2);
    const cv::Vec2f mid = flow.at<cv::Vec2f>(180, 320);
    EXPECT_NEAR(mid[0], 4.0f, 0.3f);  // 2 px at the working size, doubled
    EXPECT_NEAR(mid[1], -2.0f, 0.3f);
    EXPECT_LE(GpuTesting::MeanEndpointError(flow, truth, 16), 0.3);

    cv::Mat ca, cb;
    cv::cvtColor(a, ca, cv::COLOR_GRAY2BGR);
    cv::cvtColor(b, cb, cv::COLOR_GRAY2BGR);
    T_TVL1Param mine = kDefaultTVL1Param;
    mine.levels = 4;
    const float unit[2] = {1, 1};
    CalcOpticalFlowOGLTVL1(&flow, ca, cb, nullptr, nullptr, &mine, unit, 0);
    ASSERT_EQ(flow.size(), cv::Size(640, 360));
    EXPECT_NEAR(flow.at<cv::Vec2f>(180, 320)[0], 4.0f, 0.3f);
    EXPECT_NEAR(flow.at<cv::Vec2f>(180, 320)[1], -2.0f, 0.3f);
}
