// Tracking between consecutive analysis maps: pyramidal Lucas-Kanade from one frame's
// corners into the next map, the per-frame track tables, the linking of tracks over many
// frames through a Delaunay subdivision, and the two consistency passes (a homography check
// per frame, then a score per track entry over a window of frames and a selection).
//
// The track tables live in the path's attachment list: element k is frame k's TrackList (or
// null), one plain allocation each.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/path/MotionPath.h"
#include "Quillane.h"

namespace Orvane::Quillane {

struct TrackEntry {
    int32_t Prev;  // the same feature's entry in frame k-1, -1 when none
    int32_t Next;  // its entry in frame k+1, -1 when none
    float X, Y;    // position in frame k (map pixels)
    float DX, DY;  // displacement from frame k-1
    float ResX, ResY;  // residual of the final fit
    uint8_t Inlier0;    // inlier of the pass-0 homography
    uint8_t Selected0;  // kept by the pass-0 selection
    uint8_t Inlier1;
    uint8_t Selected1;
    uint8_t FitInlier;
};

// {count, entries, 1} followed by the entries, in one allocation (EngineAlloc).
struct TrackList {
    int32_t Count;
    TrackEntry* Entries;
    int32_t One;
};

// A table of count entries with both links -1 and all flags 0; null when memory runs out.
TrackList* CreateTrackList(int32_t count);
// Frame k's table, or null (also for k outside the list).
TrackList* GetTrackList(const PointerList* tables, int32_t k);

// Lucas-Kanade parameters of the tracker.
inline constexpr int32_t kTrackWindow = 12;
inline constexpr int32_t kTrackPyramidLevels = 4;  // the pyramid's highest level index
inline constexpr float kTrackMaxError = 1100.0f;

// The inputs of one frame pair: the previous map and corners, the current map, the index of
// the current frame, the path's field order, and the camera of the analysis.
struct TrackPair {
    const cv::Mat* PrevMap;
    const cv::Mat* CurMap;
    const std::vector<cv::Point2f>* PrevCorners;
    int32_t Index;
    int32_t Field;  // 0 progressive, else field bits of the path
    const T_CameraIntrinsic* Lens;  // null: no rectification
    // The maps' pyramids from BuildTrackPyramid, when both were built (else the tracker
    // builds them from the maps).
    const std::vector<cv::Mat>* PrevPyramid = nullptr;
    const std::vector<cv::Mat>* CurPyramid = nullptr;
};

// The image pyramid the tracker builds of a map, so that a map tracked from and into is built
// once; tracking with it gives the same results as tracking with the map.
void BuildTrackPyramid(const cv::Mat& map, std::vector<cv::Mat>& pyramid);

// Tracks the previous corners into the current map and keeps the found pairs (start in the
// previous frame, end in this one); field input moves the ends by half a row into the
// previous field's grid, and a lens with distortion rectifies both ends (pairs leaving the
// lens's valid region are dropped). Non-finite pairs are dropped. Answers the pair count.
int32_t TrackFeatures(const TrackPair& pair, std::vector<cv::Point2f>& start, std::vector<cv::Point2f>& end);

// Replaces frame index's table by one entry per pair (position = end, displacement = end -
// start, flags Inlier0, Selected0, Inlier1 and FitInlier set). Index 1 also recreates frame
// 0's table from the start points, linking entry j of both tables. False when a table cannot
// be allocated (the index then has no table).
bool StoreTracks(PointerList* tables, int32_t index, const cv::Point2f* start, const cv::Point2f* end, int32_t n);

// Links the entries of frame index-1 to the tracks that start in it: the start points (in
// frame index-1) are triangulated, and each entry of frame index-1 that lies inside the
// subdivision gets Next = the nearest start point closer than 5 pixels (that entry's Prev
// ends on the lowest such entry). Only for index >= 2 with a table.
void LinkTracks(PointerList* tables, int32_t index, const cv::Point2f* start, int32_t n);

// Consistency homography of pass 0 (all entries, RANSAC threshold 5) or pass 1 (entries with
// Selected0; least median of squares, or RANSAC threshold 3 in the alternate mode): sets
// Inlier0 / Inlier1 from the inlier mask; every entry becomes an inlier when there are fewer
// than 9 candidates or no homography is found.
void CheckConsistency(PointerList* tables, int32_t index, int32_t pass, bool alternateMode);

struct TrackScore {
    int32_t Entry;
    int32_t Length;  // frames the track spans within the scoring range
    int32_t K;       // hits minus rounded decayed misses, at least 0
    float Score;
};

// Scores every entry of frame e over the frames start..end along its links (pass 0 looks at
// Inlier0, pass 1 at Inlier1); hits and misses decay with the distance from e.
std::vector<TrackScore> ScoreTracks(const PointerList* tables, int32_t pass, bool alternateMode, int32_t e,
                                    int32_t start, int32_t end);

// Sets Selected0 (pass 0: K near the median K and a track not too sparse) or Selected1 (pass
// 1: the better part by score) of frame e's entries. Reorders items. No items: nothing.
void SelectTracks(PointerList* tables, int32_t pass, int32_t e, std::vector<TrackScore>& items);

}  // namespace Orvane::Quillane
