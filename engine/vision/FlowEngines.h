// The feature and flow engines that the tracking and flow-map drivers call; the rolling-shutter
// correction implements them. Failures are thrown as IException.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTime.h"
#include "media/MediaTimeDictionary.h"

namespace Orvane::Quillane {

class IFeaturePointDetector {
public:
    virtual ~IFeaturePointDetector() = default;
    // Fills points with the features found in the grey image; mask empty: no mask.
    virtual void Detect(const cv::Mat& image, const cv::Mat& mask, PointList& points) = 0;
};

class IFeaturePointTracker {
public:
    virtual ~IFeaturePointTracker() = default;
    // One tracked point, one status byte (non-zero: found) and one error per input point, in
    // input order.
    virtual void Track(const cv::Mat& from, const cv::Mat& to, const PointList& points, PointList& tracked,
                       std::vector<uint8_t>& status, std::vector<float>& errors) = 0;
};

class IOpticalFlowCalculator {
public:
    virtual ~IOpticalFlowCalculator() = default;
    // The dense CV_32FC2 flow from `from` to `to` into flow. slot selects one of the
    // calculator's flow engines; a driver never runs two calls on one slot at once.
    virtual void CalcFlow(int32_t slot, cv::Mat& flow, const cv::Mat& from, const cv::Mat& to,
                          const MediaTime& timeFrom, const MediaTime& timeTo) = 0;
};

}  // namespace Orvane::Quillane
