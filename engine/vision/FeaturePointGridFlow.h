// Dense flow from tracked feature points. The displacements of the points (tracked position
// minus feature position) are collected into the cells of a coarse grid whose cell centres lie
// at multiples of frame size / grid size; a cell of at least 3 points takes the component-wise
// upper median of its displacements; empty cells are filled from their neighbours, or the
// whole grid takes the mean of the filled cells when too few cells are filled or touch a filled
// one; the grid is then resized bilinearly to the wanted flow size.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace Orvane::Quillane {

// The grid settings record.
struct GridFlowSettings {
    int32_t gridWidth;   // 1..1999
    int32_t gridHeight;  // 1..1999
    int32_t method;      // 0, the only method
    int32_t minCells;    // below this many filled (or touching) cells the grid takes the mean
};

inline constexpr int32_t kMaxGridFlowSide = 1999;
// Point indices a cell keeps; further entries are dropped.
inline constexpr int32_t kMaxGridCellPoints = 1024;
// Working bytes of one call: gridWidth x gridHeight x kGridFlowCellBytes + kGridFlowExtraBytes,
// refused above INT32_MAX.
inline constexpr int64_t kGridFlowCellBytes = 4110;
inline constexpr int64_t kGridFlowExtraBytes = 8192;

// Writes into *pResultFlow a CV_32FC2 flow of resultSize {width, height}, in pixels of that
// size, from pointCount feature points (in a frame of frameSize {width, height}) and their
// tracked positions, index for index. Points with a non-finite coordinate are skipped, and so
// are points whose cells lie outside the grid; with no point left the flow is zero.
//
// Throws IException (function "CalcOpticalFlowFeaturePointGrid"), in this order:
// 0x80004003 "pResultFlow"; when pointCount > 0, 0x80004003 "pFeaturesPoints" and
// "pTrackPoints"; 0x80004003 "resultSize", "frameSize", "settings"; 0x80070057 "GridSize"
// (a side outside 1..1999), "Method" (not 0), "resultSize" and "frameSize" (a side of 0 or
// less), "Alloc" (working bytes above INT32_MAX; nothing is allocated); 0x8007000E "Alloc" when
// the working memory cannot be had.
void CalcOpticalFlowFeaturePointGrid(cv::Mat* pResultFlow, const cv::Point2f* pFeaturesPoints,
                                     const cv::Point2f* pTrackPoints, uint32_t pointCount,
                                     const int32_t resultSize[2], const int32_t frameSize[2],
                                     const GridFlowSettings* settings);

// The array form: element e as the single form on (pResultFlow[e], pFeaturesPoints[e],
// pTrackPoints[e], pointCount[e]) with the shared sizes and settings, one element per work item
// on the level-1 pool. Throws IException 0x80004003 "pResultFlow", "pFeaturesPoints",
// "pTrackPoints", "pointCount" for a null array and "resultSize", "frameSize", "settings" for
// a null record; 0x80070057 "elementCount" below 1; a failed element with its own status and
// "Perform CalcOpticalFlowFeaturePointGrid" (elements done by other threads keep their
// results).
void CalcOpticalFlowFeaturePointGrid(cv::Mat* const* pResultFlow, const cv::Point2f* const* pFeaturesPoints,
                                     const cv::Point2f* const* pTrackPoints, const uint32_t* pointCount,
                                     int32_t elementCount, const int32_t resultSize[2], const int32_t frameSize[2],
                                     const GridFlowSettings* settings);

}  // namespace Orvane::Quillane
