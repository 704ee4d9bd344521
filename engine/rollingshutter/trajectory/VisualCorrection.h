// Diagnostic pictures of a rolling-shutter correction: a correction flow drawn as colour, the
// hue giving the direction in which each pixel is moved, saturation and brightness how far.
// Not called by the renderers or the exports.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "media/MediaFrame.h"
#include "rollingshutter/OpticalFeature.h"
#include "rollingshutter/trajectory/TrajectoryEngine.h"

namespace Orvane::Quillane {

// CV_8UC3 BGR of the flow's size: hue = direction (degrees), saturation = min(|f| scale, 1),
// value = clamp(0.65 |f| scale, 0.5, 1).
void DrawFlowColors(const cv::Mat& flow, cv::Mat& out, float scale);

// The correction of the feature-point grid flows of t for a readout over the whole frame
// period, at size (scale 0.35). prepare first tracks around t. 0x80500001 without tracks.
HRESULT CreateVisualCorrectionMat(CQuillaneOpticalFeature& state, cv::Mat& out, cv::Size size, const MediaTime& t,
                                  bool prepare);
// The engine's correction map of t from its final trajectory, at size (scale 2.0).
// 0x80500001 when the engine holds no final trajectory for t.
HRESULT CreateVisualCorrectionMat(CQuillaneUnshearT& engine, cv::Mat& out, cv::Size size, const MediaTime& t);

// The picture of flow (scale 0.075) as a new BGR media frame without time. Throws IException
// 0x80004005 "OcvTools not available"; a failed conversion with its status and "FrameFromMat".
HRESULT CreateVisualCorrectionFrame(CQuillaneOpticalFeature& state, Media::IMediaVideoFrame** frame,
                                    const cv::Mat& flow);

}  // namespace Orvane::Quillane
