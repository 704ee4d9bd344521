// The GPU TV-L1 flow against a known smooth motion and against OpenCV's CPU TV-L1.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>
#include <thread>

#include "FlowFixtures.h"
#include "GpuTestSupport.h"
#include "gpu/OglOpticalFlowTVL1.h"
#include "media/MediaGuids.h"
#include "runtime/ComServer.h"

using namespace Orvane::Quillane;
using Orvane::Tessary::ComPtr;
using Orvane::Tessary::HRESULT;

namespace {

// Wraps the matrix without copying: Data points into m, so m must outlive the returned property
// and must not be reallocated while it is in use. A matrix that is neither CV_8UC3 nor CV_8UC1 is
// described as two-channel float flow.
Orvane::Media::CVideoFrameCpuMemoryProperty Describe(const cv::Mat& m) {
    Orvane::Media::CVideoFrameCpuMemoryProperty p{};
    p.Format = m.type() == CV_8UC3   ? Orvane::Media::MediaFormat_BGR_UNIT8
               : m.type() == CV_8UC1 ? Orvane::Media::MediaFormat_Gray_UNIT8
                                     : Orvane::Media::MediaFormat_UV_FLOAT32;
    p.Width = m.cols;
    p.Height = m.rows;
    p.Planes[0].Data = const_cast<uint8_t*>(m.ptr<uint8_t>(0));
    p.Planes[0].Pitch = static_cast<int32_t>(m.step[0]);
    return p;
}

class TVL1FlowAccuracyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0); }
    void SetUp() override {
        GPU_TEST_REQUIRE_GL();
        ASSERT_EQ(Orvane::Tessary::CreateClassObject(CLSID_OglOpticalFlowTVL1, &flow_), 0);
    }

    // Allocates out before describing it, since Describe records the pointer and pitch at that
    // moment. Calls running at the same time need an out matrix each.
    HRESULT Flow(const cv::Mat& a, const cv::Mat& b, cv::Mat* out, int worker = 0) {
        out->create(a.size(), CV_32FC2);
        const Orvane::Media::CVideoFrameCpuMemoryProperty frames[2] = {Describe(a), Describe(b)};
        Orvane::Media::CVideoFrameCpuMemoryProperty result = Describe(*out);
        return flow_->Run(worker, frames, nullptr, 2, &result, 1);
    }

    ComPtr<IOpticalFlowTVL1> flow_;
};

// Grey and colour pictures, one entry each.
struct FlowChannels {
    const char* name;
    int channels;
};

class TVL1FlowKnownMotionTest : public TVL1FlowAccuracyTest, public ::testing::WithParamInterface<FlowChannels> {};

TEST_P(TVL1FlowKnownMotionTest, AgreesWithTruthAndCpuReference) {
    const FlowChannels& c = GetParam();
    SCOPED_TRACE(c.name);
    const cv::Mat a = GpuTesting::Texture(320, 240, c.channels, 7);
    cv::Mat b, truth;
    GpuTesting::WarpPair(a, 2.0f, 1.0f, 1.0f, &b, &truth);
    cv::Mat gpu;
    ASSERT_EQ(Flow(a, b, &gpu), 0);
    const double toTruth = GpuTesting::MeanEndpointError(gpu, truth, 8);

    // These start as headers on the pictures themselves. For colour, cvtColor needs a one-channel
    // result and so allocates new memory, which leaves a and b intact. The CPU algorithm takes
    // one-channel input only.
    cv::Mat greyA = a, greyB = b;
    if (c.channels == 3) {
        cv::cvtColor(a, greyA, cv::COLOR_BGR2GRAY);
        cv::cvtColor(b, greyB, cv::COLOR_BGR2GRAY);
    }
    cv::Mat cpu;
    cv::optflow::DualTVL1OpticalFlow::create()->calc(greyA, greyB, cpu);
    const double toCpu = GpuTesting::MeanEndpointError(gpu, cpu, 8);
    std::printf("%s: endpoint error to truth %.3f px, to the CPU reference %.3f px\n", c.name, toTruth, toCpu);
    // The message adds the CPU's own error, which tells a GPU fault from a motion that both find
    // hard.
    EXPECT_LE(toTruth, 0.25) << "CPU reference to truth: " << GpuTesting::MeanEndpointError(cpu, truth, 8);
    EXPECT_LE(toCpu, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Channels, TVL1FlowKnownMotionTest,
                         ::testing::Values(FlowChannels{"grey", 1}, FlowChannels{"colour", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TVL1FlowAccuracyTest, BothWorkersAtOnceEqualTheSameFlowsInTurn) {
    const cv::Mat a = GpuTesting::Texture(160, 120, 1, 11);
    cv::Mat b, c, truth;
    GpuTesting::WarpPair(a, 1.5f, -1.0f, 0.5f, &b, &truth);
    GpuTesting::WarpPair(a, -1.0f, 2.0f, -0.5f, &c, &truth);
    cv::Mat alone0, alone1;
    // The same pairs run alone first, each on the worker it will use again below, so the later
    // comparison changes nothing but the overlap in time.
    ASSERT_EQ(Flow(a, b, &alone0, 0), 0);
    ASSERT_EQ(Flow(a, c, &alone1, 1), 0);
    cv::Mat both0, both1;
    // Starting at -1 makes a thread that stored no result fail the checks. Each thread writes its
    // own result and matrix, read only after both joins.
    HRESULT hr0 = -1, hr1 = -1;
    std::thread t0([&] { hr0 = Flow(a, b, &both0, 0); });
    std::thread t1([&] { hr1 = Flow(a, c, &both1, 1); });
    t0.join();
    t1.join();
    ASSERT_EQ(hr0, 0);
    ASSERT_EQ(hr1, 0);
    // A maximum norm of zero means no flow component differs at all, so even a rounding difference
    // fails.
    EXPECT_EQ(cv::norm(alone0, both0, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(alone1, both1, cv::NORM_INF), 0.0);
    // If the two flows were alike, workers that swapped their results could pass the two checks
    // above.
    EXPECT_GT(cv::norm(both0, both1, cv::NORM_INF), 1.0);  // two different flows
}

}  // namespace
