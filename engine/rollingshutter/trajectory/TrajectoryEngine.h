// The trajectory row-correction engine: the camera motion inside and around each frame as K
// bands of translation and rotation velocity per frame over a window of N frames, fitted to
// matched point pairs, integrated into poses and turned into one remap per frame that moves
// every row to the pose of one reference instant (optionally through source and target
// lenses).
//
// No export selects this engine. This header is its seam: an owner (or a test) builds it over
// a feature state, fills the render size, format, image source and settings, calls
// CommitSettings whenever it changed settings, then RenderMat.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaGuids.h"
#include "media/OcvImageSource.h"
#include "rollingshutter/OpticalFeature.h"
#include "rollingshutter/trajectory/TrajectoryPairs.h"
#include "rollingshutter/trajectory/TrajectoryPoses.h"
#include "runtime/ThreadPool.h"
#include "vision/LensModel.h"

namespace Orvane::Quillane {

struct TrajectoryWindowShape {
    int32_t frames = 0;  // N
    int32_t bands = 0;   // K
};

// The working record of one render.
struct TrajectoryWindow {
    // N x K zeroed samples, an empty frame list and a path of K bands per frame.
    TrajectoryWindow(const TrajectoryWindowShape* shape, const cv::Size* frameSize);

    std::vector<TrajectorySample> samples;  // sample i * K + k is band k of window frame i
    std::vector<FramePointPairs> frames;
    CumulativeTrajectory path;
    float shutterSpeed = 1.0f;
    const TrajectoryWindowShape* shape;  // the engine's applied (N, K)
    const cv::Size* frameSize;           // the feature state's frame size
    bool preferFinal = true;
    bool fieldPasses = true;
};

// True when the two profiles agree in size, centre, focal lengths, coefficients and both
// integer fields.
bool EqualLensProfile(const LensProfile& a, const LensProfile& b);

class CQuillaneUnshearT {
public:
    explicit CQuillaneUnshearT(CQuillaneOpticalFeature* featureState);
    CQuillaneUnshearT(const CQuillaneUnshearT&) = delete;
    CQuillaneUnshearT& operator=(const CQuillaneUnshearT&) = delete;

    // Copies the staged window shape, iterations, point source and lenses into the applied
    // snapshot when any differs, and then empties the trajectory stores, the statistics and
    // the point cache (not the flow cache).
    void CommitSettings();

    // The corrected frame of t into out; the previews (may be null) receive the correction map.
    // window null: a local one. Throws IException (file "OcvQuillaneUnshearT", function
    // "RenderMat"): 0x80070057 for an applied N below 3 or K below 1, and
    // "GetCmosSensorShutterSpeedAt: time range not scanned"; the image source's status
    // "ReadMat"; the detach's status "Join". Solver and map failures pass through.
    HRESULT RenderMat(cv::Mat& out, cv::Mat* previewA, cv::Mat* previewB, const MediaTime& t,
                      TrajectoryWindow* window);

    // The pool of the solver's and the map's jobs; null: the level-1 pool.
    Tessary::IThreadPool* Pool() const;

    CQuillaneOpticalFeature* state;
    Media::IOcvImageSource* source = nullptr;
    cv::Size renderSize{0, 0};
    GUID renderFormat = Media::MediaFormat_BGR_UNIT8;
    int32_t remapInterpolation = 1;
    float shutterSpeed = 0.0f;  // below 0.001: the measured speed

    TrajectoryWindowShape applied{};
    int32_t appliedIterations = 0;
    bool appliedUseTrackedPoints = false;
    LensProfile appliedSourceLens;
    LensProfile appliedTargetLens;

    int32_t windowFrames = 10;
    int32_t bandsPerFrame = 19;
    int32_t maxIterations = 200;
    bool useTrackedPoints = true;
    LensProfile sourceLens = DefaultLensProfile;
    LensProfile targetLens = DefaultLensProfile;
    bool useFlowPairs = true;
    bool borderFill = true;
    bool statistics = false;

    ImageDictionary flowCache[4];
    PointDictionary pointCache;      // the points of a frame
    PointDictionary nextPointCache;  // their positions in the next frame
    TrajectoryStatisticsMap statisticsMap;
    TrajectoryDictionary frameTrajectories;
    TrajectoryDictionary finalTrajectories;

    Tessary::IThreadPool* pool = nullptr;
};

// Rebuilds the window's samples from the stored trajectories of the frames time + (k - N/2),
// k = 0 .. N-2 (final ones first with preferFinal), frames without an entry leaving no gap.
// Nothing happens for N below 2; with no entry the samples keep their contents.
void AssembleWindowSamples(CQuillaneUnshearT& engine, TrajectoryWindow& window, const MediaTime& time,
                           bool preferFinal);

}  // namespace Orvane::Quillane
