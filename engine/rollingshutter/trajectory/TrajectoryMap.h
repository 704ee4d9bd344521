// The correction map of a solved trajectory: every source pixel, read at the instant of its
// row, moved from the pose of that instant to the pose of one reference instant (band time
// K (a + 0.05) of window frame a), optionally undistorted through the source lens on the way in
// and distorted through the target lens on the way out. The global shift and rotation that the
// correction would add are measured on sixteen border points and cancelled first. The map is
// built forward at the frame size, then inverted, filled and rescaled to the render size.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "rollingshutter/trajectory/TrajectoryPoses.h"
#include "runtime/ThreadPool.h"
#include "vision/LensModel.h"

namespace Orvane::Quillane {

class CQuillaneUnshearT;
struct TrajectoryWindow;

// A lens counts as distorted when its type is not 0, its size, focal lengths and centre are
// positive and its first or second coefficient is at least 1e-9 in magnitude.
bool IsDistortedLens(const LensProfile& lens);

// The state of one map build: frame size, lenses scaled to it, path, reference frame, the
// row-time scale and the centring offsets.
struct CorrectionMapJob {
    int32_t width = 0;
    int32_t height = 0;
    LensProfile sourceLens{};
    LensProfile targetLens{};
    const CumulativeTrajectory* path = nullptr;
    int32_t reference = 0;
    float rowScale = 0.0f;      // 1 / (H s)
    float referenceTime = 0.0f; // K (a + 0.05)
    float offsetX = 0.0f;
    float offsetY = 0.0f;
    float angleOffset = 0.0f;
    bool sourceDistorted = false;
    bool targetDistorted = false;
    int32_t rowsPerJob = 4;
};

// p moved from the pose at row band time tw to the reference pose at tr, with the offsets
// added to the reference pose.
cv::Point2f TransferToReference(const CumulativeTrajectory& path, cv::Point2f p, cv::Point2f offset, float tr, float tw,
                                float angleOffset);
// The corrected position of source pixel p.
cv::Point2f MapPoint(const CorrectionMapJob& job, cv::Point2f p);

// The sixteen border points of a W x H frame (integer thirds and eighths of each edge).
void CorrectionBorderPoints(int32_t W, int32_t H, cv::Point2f out[16]);

// A mapped border point kept near its own edge: y >= -0.07 H on the top edge (border.y 0),
// y <= 1.07 H on the bottom edge (border.y H), and the same in x for the left and right edges.
cv::Point2f ClampBorderPoint(cv::Point2f border, cv::Point2f mapped, int32_t W, int32_t H);

// Fills out (H x W, CV_32FC2) with the forward displacement MapPoint(p) - p, after five rounds of
// centring on the border points; offsetsOnly stops after the centring. The job's final state
// goes to *jobOut when given. Rows run on pool (null: the calling thread) in blocks of four.
void BuildCorrectionMap(const CumulativeTrajectory& path, cv::Mat& out, cv::Size frame, const LensProfile& sourceLens,
                        float shutterSpeed, const LensProfile& targetLens, int32_t reference, bool offsetsOnly,
                        Tessary::IThreadPool* pool, CorrectionMapJob* jobOut = nullptr);

// The splat inversion of a forward displacement map: source p with displacement f writes -f at
// trunc(p + f) inside the map, and 255 into mask there; everything else is 0. Sources are taken
// row by row, each row from its last column to its first, and the last one to reach a target
// wins, so the result never depends on thread timing.
void InvertDisplacementMap(const cv::Mat& forward, cv::Mat& out, cv::Mat& mask);

// The backward map of a forward displacement map, its holes filled by neighbour averaging and,
// when that leaves holes, by the averaging inpainter.
void InvertAndFillMap(const cv::Mat& forward, cv::Mat& out);

// The backward map at size from the window's path over the feature state's frame size, with
// the engine's staged lenses and N / 2 as reference frame. Its vectors are in pixels of unit
// (null: size): x scaled by unit width / W, y by unit height / H.
void BuildRenderMap(CQuillaneUnshearT& engine, cv::Mat& out, cv::Size size, TrajectoryWindow& window,
                    const cv::Size* unit = nullptr);

}  // namespace Orvane::Quillane
