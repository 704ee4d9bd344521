// The camera's row trajectory fitted to tracked points: from exact tracks of a vibrating pan it
// gives every row of a frame its own motion to the middle of the readout, also at the ends of
// the frame range; without tracks there is no fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ExactTracks.h"
#include "FeatureStateSupport.h"
#include "rollingshutter/RowTrajectory.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

class RowTrajectoryTest : public FeatureStateTest {};

// Exact tracks of frames [0, frames) stored as the homography-filtered tracks.
void FillFilteredTracks(CQuillaneOpticalFeature& s, int frames, double readout, const CameraPath& p) {
    FillExactTracks(s, frames, readout, p);
    for (int n = 0; n < frames; ++n) {
        s.filteredPrevious.Set(Frame(n), Stored(s.previousPoints, Frame(n)));
        s.filteredReference.Set(Frame(n), Stored(s.referencePoints, Frame(n)));
        s.filteredNext.Set(Frame(n), Stored(s.nextPoints, Frame(n)));
    }
    s.trackedAll = true;
    s.filteredAll = true;
}

}  // namespace

// Row y of frame n shows the scene at n + readout y / H; its content lies at the middle of the
// readout where the camera's motion since the row's time moved it: -(p(n + readout / 2) -
// p(n + readout y / H)) (here up to 5 scan pixels). The vibration changes the speed within a
// frame, so the rows' motions lie far from one slope.
TEST_F(RowTrajectoryTest, ExactTracksOfAShakenPanGiveEachRowItsOwnMotion) {
    QuillaneKit::VibrationOptions shake;
    shake.Amplitude = 12.0;
    const CameraPath path = ScanPath(Shaken(SwingingPan(6.0, 4.0, 20.0), shake));
    const cv::Size flow(64, 36);
    const double scale = 5.0;  // scan pixels per flow pixel
    for (double readout : {0.5, 0.9}) {
        FeatureState f(nullptr, 30);
        FillFilteredTracks(f.state, 30, readout, path);
        for (int n : {0, 15, 29}) {
            cv::Mat d;
            ASSERT_TRUE(RowTrajectoryDisplacement(f.state, Frame(n), static_cast<float>(readout),
                                                  static_cast<float>(readout / 2), flow, &d))
                << readout << " " << n;
            ASSERT_EQ(d.size(), flow);
            ASSERT_EQ(d.type(), CV_32FC2);
            double worst = 0.0, curve = 0.0;
            const cv::Point2d middle = path(n + readout / 2);
            for (int y = 0; y < flow.height; ++y) {
                const double t = n + readout * y / flow.height;
                const cv::Point2d expected = -(middle - path(t)) * (1.0 / scale);
                // How far the rows' motion is from one slope through the first and last row.
                const cv::Point2d first = path(n), last = path(n + readout * (flow.height - 1) / flow.height);
                const cv::Point2d line = first + (last - first) * (static_cast<double>(y) / (flow.height - 1));
                curve = std::max(curve, cv::norm(path(t) - line) / scale);
                for (int x = 0; x < flow.width; x += 7) {
                    const cv::Vec2f v = d.at<cv::Vec2f>(y, x);
                    worst = std::max(worst, cv::norm(cv::Point2d(v[0], v[1]) - expected));
                }
            }
            // At the range's ends the tracks reach into one side only.
            const bool end = n == 0 || n == 29;
            EXPECT_LT(worst, end ? 0.1 : 0.02) << readout << " " << n;
            if (!end) {
                EXPECT_GT(curve, 5.0 * worst) << readout;
            }
        }
    }
}

TEST_F(RowTrajectoryTest, WithoutTracksThereIsNoFit) {
    FeatureState f(nullptr, 30);
    f.state.trackedAll = true;
    f.state.filteredAll = true;
    cv::Mat d;
    EXPECT_FALSE(RowTrajectoryDisplacement(f.state, Frame(10), 0.5f, 0.25f, {64, 36}, &d));
    // Too few observations for the fit.
    std::vector<RowObservation> few(15, RowObservation{{10, 10}, {12, 10}, 0.0, 1.0});
    RowTrajectory trajectory;
    EXPECT_FALSE(FitRowTrajectory(few, -1.0, 2.0, RowTrajectorySettings{}, &trajectory, nullptr));
    few.push_back(few.back());
    double objective = -1.0;
    ASSERT_TRUE(FitRowTrajectory(few, -1.0, 2.0, RowTrajectorySettings{}, &trajectory, &objective));
    EXPECT_NEAR(trajectory.Move({10, 10}, 0.0, 1.0).x, 12.0, 1e-3);
    EXPECT_NEAR(objective, 0.0, 1e-6);
}
