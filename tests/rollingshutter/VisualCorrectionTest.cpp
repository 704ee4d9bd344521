// The correction view: flow colours, the feature-point and the trajectory forms, and the
// media-frame wrapper.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "TestOutputDir.h"
#include "PngFile.h"
#include "rollingshutter/trajectory/VisualCorrection.h"
#include "vision/FlowTestSupport.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

// The shared OcvTools make their frame factory on first use: one frame is made before the
// baseline.
class VisualCorrectionTest : public FeatureStateTest {
protected:
    // The base SetUp runs last, so what this override creates already exists when the baseline is
    // taken. A failed ASSERT returns early and skips the base SetUp too.
    void SetUp() override {
        ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0);
        {
            // The inner scope releases the warm frame first and then the feature object, both
            // before the base SetUp runs. Only what the shared tools keep for themselves is left
            // to be counted in the baseline.
            CQuillaneOpticalFeature shared;
            ASSERT_TRUE(shared.tools);
            Orvane::Tessary::ComPtr<Orvane::Media::IMediaVideoFrame> warm;
            ASSERT_EQ(shared.tools->FrameFromMat(Orvane::Media::IID_IMediaVideoFrame, warm.PutVoid(),
                                                 cv::Mat(2, 2, CV_8UC3), Orvane::Media::MediaFormat_BGR_UNIT8,
                                                 nullptr, nullptr, nullptr, nullptr),
                      0);
        }
        FeatureStateTest::SetUp();
    }
};

// The 8-bit hue (0 .. 179) and saturation of a BGR pixel.
cv::Vec3b Hsv(const cv::Mat& picture, int x, int y) {
    // cvtColor works on pictures, so the pixel is wrapped in a 1x1 one. The arguments come as x, y
    // while at() takes row, column. OpenCV stores an 8-bit hue as degrees / 2, so a full turn is
    // 180 steps.
    cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(picture.at<cv::Vec3b>(y, x))), hsv;
    cv::cvtColor(pixel, hsv, cv::COLOR_BGR2HSV);
    return hsv.at<cv::Vec3b>(0, 0);
}

// Hue is a circle, so the shorter way round counts: 170 and 10 differ by 160 directly but by 180 -
// 160 = 20 across the wrap. The largest possible result is 90, for opposite colours.
int HueDistance(int a, int b) {
    const int d = std::abs(a - b) % 180;
    return std::min(d, 180 - d);
}

}  // namespace

// Direction sets the hue, and length times scale the saturation. In the last row 1 px * 0.35 gives
// 0.35, which is (128 - 83) / 128 in the expected pixel; at 10 px the product is 3.5 and the
// colour is fully saturated.
TEST_F(VisualCorrectionTest, FlowColours) {
    struct Case {
        const char* name;
        cv::Vec2f flow;
        float scale;
        cv::Vec3b bgr;
    };
    const Case cases[] = {
        {"no motion: grey", {0, 0}, 0.35f, {128, 128, 128}},
        {"10 px right: red", {10, 0}, 0.35f, {0, 0, 255}},
        {"10 px down: hue 90", {0, 10}, 0.35f, {0, 255, 128}},
        {"10 px left: cyan", {-10, 0}, 0.35f, {255, 255, 0}},
        {"1 px right: pale and half bright", {1, 0}, 0.35f, {83, 83, 128}},
    };
    for (const Case& c : cases) {
        const cv::Mat flow(6, 9, CV_32FC2, cv::Scalar(c.flow[0], c.flow[1]));
        cv::Mat out;
        DrawFlowColors(flow, out, c.scale);
        ASSERT_EQ(out.type(), CV_8UC3) << c.name;
        ASSERT_EQ(out.size(), flow.size()) << c.name;
        cv::Mat diff;
        // The infinity norm takes the largest difference over all pixels and channels, so the
        // whole picture must have the one colour, with one step allowed for rounding.
        cv::absdiff(out, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2]), diff);
        EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1.0) << c.name << " " << out.at<cv::Vec3b>(0, 0);
    }
}

TEST_F(VisualCorrectionTest, BothFormsAnswerNotFoundWithoutData) {
    // There is no source to track and no render has run, so neither form has anything to draw.
    // Both calls share one output, so the emptiness check at the end covers them both.
    FeatureState f(nullptr, 40);
    cv::Mat out;
    EXPECT_EQ(CreateVisualCorrectionMat(f.state, out, {320, 180}, Frame(10), false), Orvane::Tessary::E_NOT_FOUND);
    CQuillaneUnshearT engine(&f.state);
    engine.CommitSettings();
    EXPECT_EQ(CreateVisualCorrectionMat(engine, out, {320, 180}, Frame(10)), Orvane::Tessary::E_NOT_FOUND);
    EXPECT_TRUE(out.empty());
}

TEST_F(VisualCorrectionTest, TheFeatureFormOfASkewedPan) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    clip.path = ConstantPan(16.0);
    CRollingShutterSource source(clip);
    FeatureState f(&source, 40);
    f.state.gpuDeviceCount = 0;
    cv::Mat out;
    ASSERT_EQ(CreateVisualCorrectionMat(f.state, out, {640, 360}, Frame(20), true), 0);
    ASSERT_EQ(out.size(), cv::Size(640, 360));
    EXPECT_TRUE(TessaryTesting::WritePng((TessaryTesting::TestOutputDir() / "visual-correction-features.png").string(), out));
    // The reference row (the middle for a readout over the whole frame) stays: grey; the rows
    // above and below it move in opposite directions.
    const cv::Vec3b middle = Hsv(out, 320, 180), top = Hsv(out, 320, 20), bottom = Hsv(out, 320, 340);
    EXPECT_LT(middle[1], 40) << "saturation of the reference row";
    EXPECT_GT(top[1], 100);
    EXPECT_GT(bottom[1], 100);
    // Opposite directions lie 90 steps apart, the most HueDistance can return. The limit of 75
    // leaves 15 steps, or 30 degrees, for tracking error.
    EXPECT_GT(HueDistance(top[0], bottom[0]), 75) << int(top[0]) << " " << int(bottom[0]);
}

TEST_F(VisualCorrectionTest, TheTrajectoryFormAfterARender) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    clip.path = ConstantPan(16.0);
    CRollingShutterSource source(clip);
    // Declared before the state that is given its address, so it is destroyed after it.
    FlowTesting::CvFlowCalculator flows;
    FeatureState f(&source, 40);
    f.state.gpuDeviceCount = 0;
    f.state.flowProcessor = &flows;
    ASSERT_EQ(f.state.SetupOpticalFlowProcessor(), 0);
    CQuillaneUnshearT engine(&f.state);
    engine.source = &source;
    engine.renderSize = {640, 360};
    engine.shutterSpeed = 2.0f;
    // The settings are committed after the fields are filled in and before the render that uses
    // them.
    engine.CommitSettings();
    cv::Mat frame;
    ASSERT_EQ(engine.RenderMat(frame, nullptr, nullptr, Frame(20), nullptr), 0);
    cv::Mat out;
    // The view draws the trajectory left in the engine by the render of frame 20. A time 0.2
    // frames later still finds it, while frame 22 below does not.
    ASSERT_EQ(CreateVisualCorrectionMat(engine, out, {640, 360}, Frame(20.2)), 0);
    ASSERT_EQ(out.size(), cv::Size(640, 360));
    EXPECT_TRUE(TessaryTesting::WritePng((TessaryTesting::TestOutputDir() / "visual-correction-trajectory.png").string(), out));
    // The rows are moved in opposite directions at the top and the bottom.
    const cv::Vec3b top = Hsv(out, 320, 10), bottom = Hsv(out, 320, 350);
    EXPECT_GT(top[1], 100);
    EXPECT_GT(bottom[1], 100);
    EXPECT_GT(HueDistance(top[0], bottom[0]), 75) << int(top[0]) << " " << int(bottom[0]);
    // Another time has no final trajectory.
    EXPECT_EQ(CreateVisualCorrectionMat(engine, out, {640, 360}, Frame(22)), Orvane::Tessary::E_NOT_FOUND);
}

TEST_F(VisualCorrectionTest, TheMediaFrameForm) {
    const cv::Mat flow(18, 32, CV_32FC2, cv::Scalar(20.0f, 0.0f));
    {
        FeatureState f(nullptr, 10);
        ASSERT_TRUE(f.state.tools);
        Orvane::Media::IMediaVideoFrame* frame = nullptr;
        ASSERT_EQ(CreateVisualCorrectionFrame(f.state, &frame, flow), 0);
        ASSERT_NE(frame, nullptr);
        cv::Mat back, expected;
        ASSERT_EQ(f.state.tools->MatFromFrame(&back, frame), 0);
        // The wrapper takes no scale, so the expected picture is drawn at 0.075. The comparison
        // allows no difference: the trip into a media frame and back must keep each pixel.
        DrawFlowColors(flow, expected, 0.075f);
        ASSERT_EQ(back.size(), expected.size());
        EXPECT_EQ(cv::norm(back, expected, cv::NORM_INF), 0.0);
        // The frame is handed out through a raw pointer with a reference that belongs to the
        // caller.
        frame->Release();
    }
    FeatureState bare(nullptr, 10);
    bare.state.tools.Reset();
    Orvane::Media::IMediaVideoFrame* frame = nullptr;
    // Missing tools are reported by an exception, not by a returned status, and the output pointer
    // stays null.
    const auto [code, text] = Thrown([&] { CreateVisualCorrectionFrame(bare.state, &frame, flow); });
    EXPECT_EQ(code, Orvane::Tessary::E_FAIL);
    EXPECT_EQ(text, "OcvTools not available");
    EXPECT_EQ(frame, nullptr);
}
