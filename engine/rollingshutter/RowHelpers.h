// Building blocks of the row-correction renderers around one output frame: neighbour frame
// times, the field passes of interlaced content and their field views, correction-flow
// previews, the fill of uncovered pixels from the neighbour frames, flow profiles, and the
// neighbour flows of a frame from its tracked feature points. All flows are CV_32FC2
// displacements; the forward flow of the frame at t points to the next frame, the backward
// flow to the previous one, both on the grid of the frame at t.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTimeDictionary.h"
#include "rollingshutter/OpticalFeature.h"

namespace Orvane::Quillane {

// cur = t in the state's time base snapped to the nearest frame (half a frame rounds up);
// prev and next one frame away. Each output may be null.
void GetNeighborFrameTimes(const CQuillaneOpticalFeature& state, const MediaTime& t, MediaTime* prev, MediaTime* cur,
                           MediaTime* next);

// The passes of one render call: one, or two field passes for interlaced content.
struct FieldPassIterator {
    CQuillaneOpticalFeature* state = nullptr;
    int32_t count = 1;
    int32_t index = 0;
    int64_t frameIndex = 0;
    MediaTime cur{}, prev{}, next{};
    bool fieldMode = false;
    bool sourceFirstRows = true;
    bool targetEvenRows = true;

    // The pass times from frameIndex: cur = frameIndex frames, prev and next one frame away.
    void SetPassTimes();
    // Moves to the next pass; false after the last.
    bool Advance();
};

// Sets frameIndex from cur, copies cur into prev and next and, with fieldFlag on interlaced
// content, switches to two field passes (frameIndex even, the first pass's target rows by the
// state's field order).
void InitFieldPasses(FieldPassIterator& it, bool fieldFlag);

// isField with data: a header over every other row (from row 1 for secondField), rows / 2
// rows, sharing the pixels without a reference. Otherwise a shared copy of the header.
void FieldView(cv::Mat& out, const cv::Mat& source, bool isField, bool secondField);

// Copies the pass's field rows of source into the pass's field rows of target.
void CopyFieldRows(const FieldPassIterator& it, const cv::Mat& source, cv::Mat& target);

// The flow (field mode: its source-side field view) with each channel scaled by scale.
void ScaleFieldFlow(cv::Mat& out, const FieldPassIterator& it, const cv::Mat& flow, const cv::Scalar& scale);

// Hands a pass's correction flow to a caller's matrix (null: nothing): a copy, or in field
// mode the pass's target rows of a matrix of the given size.
void StoreCorrectionFlow(const FieldPassIterator& it, cv::Mat* out, const cv::Mat& flow, cv::Size size);
// A 200-pixel-wide nearest-neighbour copy of the first pass's flow.
void StoreCorrectionFlowThumbnail(const FieldPassIterator& it, cv::Mat* out, const cv::Mat& flow, cv::Size size);
// The thumbnail size of a flow of the given size.
cv::Size CorrectionThumbnailSize(cv::Size size);

// The box size of the fill weight: b + a x map width / 1024 (integers).
int32_t FillWeightBoxSize(int32_t mapWidth, int32_t a, int32_t b);
// 0 in the map's holes; on covered pixels the box average of coverage.
void BuildFillWeightMask(cv::Mat& mask, const cv::Mat& map, int32_t a, int32_t b);

// Fills the pixels that the remap map leaves uncovered from the neighbour images warped by
// their flows, then from neighbouring pixels.
void FillFromNeighbors(cv::Mat& image, const cv::Mat& map, const cv::Mat& forwardFlow, const cv::Mat& backwardFlow,
                       const cv::Mat& previousImage, const cv::Mat& nextImage);
// The pass-aware front: nothing unless the map, both flows and both images hold data.
void FillPassFromNeighbors(const FieldPassIterator& it, cv::Mat& target, const cv::Mat& map,
                           const cv::Mat& forwardFlow, const cv::Mat& backwardFlow, const cv::Mat& previousImage,
                           const cv::Mat& nextImage);

// [0..15] mean dx per grid row, [16..31] mean dy per grid column, [32..47] mean dx per grid
// column, [48..63] mean dy per grid row, dx / width and dy / height, times a factor.
struct FlowProfile {
    float values[64];
};
class FlowProfileMap : public TMediaTimeMap<FlowProfile> {};

void SampleFlowProfile(const cv::Mat& flow, FlowProfile& profile, float factor);
// Caller holds the map's lock. The record of t, created zeroed when absent.
FlowProfile* GetFlowProfileRecord(FlowProfileMap& map, const MediaTime& t);

// flow takes other's vector where mask is set and the two are closer than distance.
void BlendCloseFlow(cv::Mat& flow, const cv::Mat& other, const cv::Mat& mask, float distance);

// The grid flows of t from the homography-filtered tracks of t and its previous frame: false
// when either is not filtered. Each point-list output and flow may be null; grid null: 256 x 144.
bool BuildFeatureGridFlows(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                           PointList* a, PointList* b, PointList* c, PointList* d, const cv::Size* grid);

inline const cv::Size kDefaultFeatureGrid{256, 144};

// Whether t, snapped to a frame, is the frame range's first frame (field) / its last one.
bool IsFirstFrameOfRange(const CQuillaneOpticalFeature& state, const MediaTime& t);
bool IsLastFrameOfRange(const CQuillaneOpticalFeature& state, const MediaTime& t);

// The grid flows of the frame range's first frame (or first field), which has no previous
// frame: the forward flow from its own filtered tracks and a zero backward flow, as the last
// frame's forward flow is zero. False when t is not that frame or its tracks are not filtered.
bool BuildFirstFrameGridFlows(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                              const cv::Size* grid);

// The time pairs (first, second, first, ...) that CalcOpticalNeighborFlow asks the flow
// processor for around t.
std::vector<MediaTime> NeighborFlowRequests(const CQuillaneOpticalFeature& state, const MediaTime& t);

// The dense flows of t to its neighbours from the flow-maps processor, with 8-bit masks of
// the vectors that pass the consistency check. Without flow outputs and with a GPU only
// schedules the flows ahead (true). Trims the flow dictionaries to the frames around t.
bool CalcOpticalNeighborFlow(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* forwardMask,
                             cv::Mat* backward, cv::Mat* backwardMask, const MediaTime& t);
// The dense flows repaired where unreliable (unless flow flag bit 0 is set), or, when there are
// none and allowFeatureFallback, the feature flows.
bool CalcRepairedNeighborFlow(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                              bool allowFeatureFallback);
// Flows from the tracked feature points; with optical flows and masks given, at the masks'
// size and blended with the trusted optical vectors close to them.
bool CalcFeatureNeighborFlow(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                             const cv::Mat& opticalForward, const cv::Mat& forwardMask, const cv::Mat& opticalBackward,
                             const cv::Mat& backwardMask, PointList* a, PointList* b, PointList* c, PointList* d,
                             const cv::Size* grid);

}  // namespace Orvane::Quillane
