// Exact tracks of a synthetic rolling-shutter clip in scan pixels (180 rows): where a scene
// point shows in each frame of a sensor with a given readout on a given camera path.
#pragma once

#include <opencv2/core.hpp>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"

namespace RollingShutterTesting {

inline constexpr float kH = 180.0f;

// Where scene point s shows in frame m of a sensor with readout fraction x (0: global) on a
// camera path p in scan pixels: row y is captured at m + x y / H.
inline cv::Point2f Imaged(cv::Point2d s, double m, double x, const CameraPath& p) {
    double y = s.y - p(m).y, px = p(m).x;
    for (int i = 0; i < 30; ++i) {
        const cv::Point2d c = p(m + x * y / kH);
        y = s.y - c.y;
        px = c.x;
    }
    return {static_cast<float>(s.x - px), static_cast<float>(y)};
}

// Exact tracks of frames [0, frames): features of frame n at a fixed grid, with their
// positions in frames n - 1 and n + 1.
inline void FillExactTracks(CQuillaneOpticalFeature& s, int frames, double x, const CameraPath& p) {
    for (int n = 0; n < frames; ++n) {
        PointList prev, ref, next;
        for (int gy = 15; gy < 170; gy += 15)
            for (int gx = 20; gx < 300; gx += 20) {
                const cv::Point2d scene = cv::Point2d(gx, gy) + p(n);
                prev.push_back(Imaged(scene, n - 1, x, p));
                ref.push_back(Imaged(scene, n, x, p));
                next.push_back(Imaged(scene, n + 1, x, p));
            }
        s.previousPoints.Set(Frame(n), prev);
        s.referencePoints.Set(Frame(n), ref);
        s.nextPoints.Set(Frame(n), next);
    }
}

// A state whose whole range is tracked with exact tracks.
struct ExactState {
    ExactState(int frames, double speed, const CameraPath& path) : f(nullptr, frames) {
        FillExactTracks(f.state, frames, 1.0 / speed, path);
        f.state.trackedAll = true;
    }
    FeatureState f;
};

inline CameraPath ScanPath(CameraPath render) {
    return [render](double t) { return render(t) * 0.5; };
}

}  // namespace RollingShutterTesting
