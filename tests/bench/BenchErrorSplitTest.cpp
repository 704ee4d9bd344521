// The split of a stabilised clip's residual shake: each source lands in its own figure, the
// truth, motion and correction files read and write as they should, the planned correction
// read back from the renderer is the map the renderer applies, and on a small camera clip the
// engine's own split stays within bounds.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BenchTest.h"
#include "bench/stab/EngineRun.h"
#include "bench/stab/ErrorSplit.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/CameraClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

constexpr int kWidth = 320, kHeight = 180, kFrames = 120;

class BenchErrorSplitTest : public BenchTest {
protected:
    // A clip whose camera only translates: half a slow sine plus a shake of a few frames'
    // period, content moving against the camera.
    static std::vector<TruthPose> Poses() {
        std::vector<TruthPose> poses;
        for (int i = 0; i < kFrames; ++i) {
            const double smooth = 10.0 * std::sin(3.14159265358979 * i / kFrames);
            poses.push_back({smooth + 3.0 * std::sin(2.1 * i), 2.0 * std::cos(1.7 * i), 0.0});
        }
        return poses;
    }
    // The content's translation map.
    static cv::Matx33d Shift(double x, double y) { return cv::Matx33d(1, 0, x, 0, 1, y, 0, 0, 1); }

    // The input of a split in which the engine estimates `estimated` (content steps), corrects
    // towards the low-pass of its own estimate and the meter reads the output's planned motion
    // plus `renderNoise` per pair (x only).
    static SplitInput Input(const std::vector<Step>& estimated, const std::vector<double>& renderNoise) {
        SplitInput in;
        in.Width = kWidth;
        in.Height = kHeight;
        in.Truth = Poses();
        // The content's path: the negated camera path.
        std::vector<double> tx, ty, bx{0.0}, by{0.0};
        for (const TruthPose& p : in.Truth) {
            tx.push_back(-(p.X - in.Truth[0].X));
            ty.push_back(-(p.Y - in.Truth[0].Y));
        }
        in.Estimated.push_back({});
        for (int i = 1; i < kFrames; ++i) {
            in.Estimated.push_back(estimated[static_cast<size_t>(i)]);
            bx.push_back(bx.back() + estimated[static_cast<size_t>(i)].Dx);
            by.push_back(by.back() + estimated[static_cast<size_t>(i)].Dy);
        }
        const std::vector<double> sx = GaussianLowPass(bx, 8.0), sy = GaussianLowPass(by, 8.0);
        for (int i = 0; i < kFrames; ++i) {
            in.Correction.push_back(Shift(sx[static_cast<size_t>(i)] - bx[static_cast<size_t>(i)],
                                          sy[static_cast<size_t>(i)] - by[static_cast<size_t>(i)]));
        }
        for (int i = 1; i < kFrames; ++i) {
            const size_t k = static_cast<size_t>(i);
            in.MeasuredInput.push_back({tx[k] - tx[k - 1], ty[k] - ty[k - 1], 0.0});
            const double ox = tx[k] + sx[k] - bx[k] - (tx[k - 1] + sx[k - 1] - bx[k - 1]);
            const double oy = ty[k] + sy[k] - by[k] - (ty[k - 1] + sy[k - 1] - by[k - 1]);
            in.MeasuredOutput.push_back({ox + renderNoise[k], oy, 0.0});
        }
        return in;
    }
    static std::vector<Step> TrueSteps() {
        const std::vector<TruthPose> poses = Poses();
        std::vector<Step> steps{{}};
        for (size_t i = 1; i < poses.size(); ++i) {
            steps.push_back({-(poses[i].X - poses[i - 1].X), -(poses[i].Y - poses[i - 1].Y), 0.0});
        }
        return steps;
    }
};

TEST_F(BenchErrorSplitTest, EachSourceLandsInItsOwnFigure) {
    const std::vector<double> none(kFrames, 0.0);
    const ErrorSplit exact = SplitResidual(Input(TrueSteps(), none));
    ASSERT_EQ(exact.Frames, kFrames);
    EXPECT_TRUE(exact.Truth);
    EXPECT_GT(exact.Input.X, 1.5);
    EXPECT_NEAR(exact.Estimation.X, 0.0, 1e-9);
    EXPECT_NEAR(exact.Render.X, 0.0, 1e-9);
    EXPECT_NEAR(exact.Meter.X, 0.0, 1e-9);
    EXPECT_LT(exact.Path.X, 0.1 * exact.Input.X);
    EXPECT_NEAR(exact.Output.X, exact.Planned.X, 1e-9);
    EXPECT_LT(exact.Output.X, 0.1 * exact.Input.X);

    // An estimate that errs by +-0.4 px on alternate frames: the error goes through the
    // correction into the output, and only into the estimation figure.
    std::vector<Step> wrong = TrueSteps();
    for (size_t i = 1; i < wrong.size(); ++i) wrong[i].Dx += (i % 2 ? 0.4 : -0.4);
    const ErrorSplit estimated = SplitResidual(Input(wrong, none));
    EXPECT_GT(estimated.Estimation.X, 0.1);
    EXPECT_NEAR(estimated.Output.X, estimated.Estimation.X, 0.25 * estimated.Estimation.X);
    EXPECT_NEAR(estimated.Render.X, 0.0, 1e-9);
    EXPECT_NEAR(estimated.Estimation.Y, 0.0, 1e-9);

    // A meter that reads the output with an error: only the render figure carries it.
    std::vector<double> noise(kFrames, 0.0);
    for (size_t i = 1; i < noise.size(); ++i) noise[i] = i % 3 == 0 ? 0.5 : -0.25;
    const ErrorSplit rendered = SplitResidual(Input(TrueSteps(), noise));
    EXPECT_GT(rendered.Render.X, 0.1);
    EXPECT_NEAR(rendered.Estimation.X, 0.0, 1e-9);
    EXPECT_NEAR(rendered.Output.X, rendered.Render.X, 0.25 * rendered.Render.X);

    // Without a truth the measured input stands in for it; too short a clip has no split.
    SplitInput real = Input(TrueSteps(), none);
    real.Truth.clear();
    const ErrorSplit measured = SplitResidual(real);
    EXPECT_FALSE(measured.Truth);
    EXPECT_NEAR(measured.Input.X, exact.Input.X, 1e-9);
    real.Correction.resize(2);
    EXPECT_EQ(SplitResidual(real).Frames, 0);
}

TEST_F(BenchErrorSplitTest, TruthAndMotionFilesReadAsWritten) {
    CameraClipParams p;
    p.Width = 64;
    p.Height = 36;
    p.Frames = 5;
    const CameraClip clip(p);
    const std::string truth = testing::TempDir() + "error_split_truth.csv";
    ASSERT_TRUE(clip.WriteTruthCsv(truth));
    std::vector<TruthPose> poses;
    ASSERT_TRUE(ReadTruthCsv(truth, &poses));
    ASSERT_EQ(poses.size(), 5u);
    EXPECT_NEAR(poses[3].X, clip.Pose(3).X, 1e-4);
    EXPECT_NEAR(poses[3].RollDeg, clip.Pose(3).Roll * 180.0 / 3.14159265358979323846, 1e-4);
    EXPECT_FALSE(ReadTruthCsv(testing::TempDir() + "no_such_truth.csv", &poses));

    const std::string motion = testing::TempDir() + "error_split_motion.csv";
    FILE* f = std::fopen(motion.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "pair,dx,dy,roll_deg,scale,valid,path_x,path_y,path_roll_deg\n0,1.5,-2,0.5,1,1,0,0,0\n"
                    "1,7,7,7,1,0,0,0,0\n");
    std::fclose(f);
    std::vector<Step> steps;
    ASSERT_TRUE(ReadMotionCsv(motion, &steps));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_DOUBLE_EQ(steps[0].Dx, 1.5);
    EXPECT_DOUBLE_EQ(steps[0].Dy, -2.0);
    EXPECT_NEAR(steps[0].Angle, 0.5 * 3.14159265358979323846 / 180.0, 1e-12);
    EXPECT_DOUBLE_EQ(steps[1].Dx, 0.0);  // a pair without a fit counts as no motion

    // A correction of zoom 1.1, roll 0.5 degrees about the centre and a shift of (3, -2), and the
    // motion into its frame, read back as written, the shift taken at a 640x360 frame's centre.
    const double angle = 0.5 * 3.14159265358979323846 / 180.0;
    const cv::Point2d centre(319.5, 179.5);
    cv::Matx33d zoomed = StepMap({3.0, -2.0, angle}, centre) *
                         cv::Matx33d(1.1, 0, centre.x * -0.1, 0, 1.1, centre.y * -0.1, 0, 0, 1);
    const std::string correction = testing::TempDir() + "error_split_correction.csv";
    ASSERT_TRUE(
        WriteCorrectionCsv(correction, {cv::Matx33d::eye(), zoomed}, {Step{}, Step{1.5, -0.5, angle}}, 640, 360));
    std::ifstream in(correction);
    std::string header, first, second;
    ASSERT_TRUE(std::getline(in, header) && std::getline(in, first) && std::getline(in, second));
    EXPECT_EQ(header, "frame,a,b,tx,c,d,ty,zoom,roll_deg,shift_x,shift_y,motion_x,motion_y,motion_roll_deg");
    std::vector<double> v;
    std::stringstream cells(second);
    for (std::string cell; std::getline(cells, cell, ',');) v.push_back(std::stod(cell));
    ASSERT_EQ(v.size(), 14u);
    EXPECT_NEAR(v[7], 1.1, 1e-9);
    EXPECT_NEAR(v[8], 0.5, 1e-9);
    EXPECT_NEAR(v[9], 3.0, 1e-6);
    EXPECT_NEAR(v[10], -2.0, 1e-6);
    EXPECT_DOUBLE_EQ(v[11], 1.5);
    EXPECT_NEAR(v[13], 0.5, 1e-9);
    EXPECT_FALSE(WriteCorrectionCsv(testing::TempDir() + "no_such_folder/c.csv", {zoomed}, {}, 640, 360));
}

// The engine on a small hand-held camera clip: the correction read back from the renderer is
// the map it renders with, and the split of the output's residual shake keeps the engine's
// estimate and its path well below the shake it removes.
TEST_F(BenchErrorSplitTest, EngineRunSplitsWithinBounds) {
    CameraClipParams p;
    ASSERT_TRUE(CameraClipPreset("strong", &p));
    p.Width = kWidth;
    p.Height = kHeight;
    p.Frames = 60;
    p.BlurSamples = 6;
    p.CodecQuality = 75;
    const CameraClip clip(p);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < p.Frames; ++i) frames.push_back(clip.FrameBgra(i));

    EngineOptions options;
    options.Preset = 45;
    options.RemapMode = QREMPMD_Linear;
    EngineRun engine;
    ASSERT_TRUE(engine.Start(p.Frames, options)) << engine.Error();
    for (int i = 0; i < p.Frames; ++i) {
        cv::Mat grey;
        cv::cvtColor(frames[static_cast<size_t>(i)], grey, cv::COLOR_BGRA2GRAY);
        ASSERT_TRUE(engine.Scan(i, grey.data, grey.cols, grey.rows, static_cast<int>(grey.step[0]))) << engine.Error();
    }
    ASSERT_TRUE(engine.Finish()) << engine.Error();
    ASSERT_TRUE(engine.BuildStream()) << engine.Error();

    SplitInput in;
    in.Width = kWidth;
    in.Height = kHeight;
    QualityMeter inputMeter, outputMeter;
    const double scale = 1.0;  // the map is the frame size below 700 x 450
    for (int i = 0; i < p.Frames; ++i) {
        const cv::Mat& source = frames[static_cast<size_t>(i)];
        cv::Matx33d map;
        std::string error;
        ASSERT_TRUE(RenderedMap(engine, i, kWidth, kHeight, &map, &error)) << error;
        cv::Mat target(source.size(), CV_8UC4), expected, grey;
        ASSERT_TRUE(engine.Render(i, kFormatBGRA, source.data, static_cast<int>(source.step[0]), target.data,
                                  static_cast<int>(target.step[0]), kWidth, kHeight))
            << engine.Error();
        if (i % 20 == 10) {
            // The source warped by the read-back map is the rendered frame, away from the edges.
            cv::warpAffine(source, expected, cv::Mat(map.get_minor<2, 3>(0, 0)), source.size(), cv::INTER_LINEAR);
            cv::Mat a, b;
            cv::cvtColor(target, a, cv::COLOR_BGRA2GRAY);
            cv::cvtColor(expected, b, cv::COLOR_BGRA2GRAY);
            EXPECT_GT(CentrePsnr(a, b, 0.8), 30.0) << "frame " << i;
        }
        float motion[3], rotation[3];
        ASSERT_TRUE(engine.AnalysedMotion(i, motion, rotation)) << engine.Error();
        in.Correction.push_back(map);
        in.Estimated.push_back({motion[0] * scale, motion[1] * scale, rotation[2]});
        cv::cvtColor(source, grey, cv::COLOR_BGRA2GRAY);
        inputMeter.Add(grey);
        cv::cvtColor(target, grey, cv::COLOR_BGRA2GRAY);
        outputMeter.Add(grey);
        const CameraPose pose = clip.Pose(i);
        in.Truth.push_back({pose.X, pose.Y, pose.Roll * 180.0 / 3.14159265358979323846});
    }
    for (const FrameMotion& m : inputMeter.Motions()) in.MeasuredInput.push_back({m.Dx, m.Dy, m.Angle});
    for (const FrameMotion& m : outputMeter.Motions()) in.MeasuredOutput.push_back({m.Dx, m.Dy, m.Angle});
    const ErrorSplit split = SplitResidual(in);
    ASSERT_EQ(split.Frames, p.Frames);
    EXPECT_GT(split.Input.X, 2.0);
    EXPECT_LT(split.Estimation.X, 0.25 * split.Input.X);
    EXPECT_LT(split.Estimation.Y, 0.25 * split.Input.Y);
    EXPECT_LT(split.Path.X, 0.15 * split.Input.X);
    EXPECT_LT(split.Output.X, 0.25 * split.Input.X);
    EXPECT_LT(split.Output.Y, 0.25 * split.Input.Y);
    EXPECT_LT(split.Estimation.Roll, 0.2 * split.Input.Roll);
}

}  // namespace
