/*
 * Paints correction flows as colour pictures, with DrawFlowColors as the shared painter. One route
 * combines forward and backward grid flows built from tracked points, another integrates a
 * window's stored samples into a path and draws the resulting render map, and the last wraps a
 * finished flow's picture as a media frame. Absent tracks or trajectories return E_NOT_FOUND,
 * while an empty or wrongly typed flow throws.
 */
#include "rollingshutter/trajectory/VisualCorrection.h"

#include <opencv2/imgproc.hpp>

#include <vector>

#include "rollingshutter/RowHelpers.h"
#include "rollingshutter/trajectory/TrajectoryMap.h"
#include "runtime/Exception.h"
#include "vision/UnshearPluger.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

void DrawFlowColors(const cv::Mat& flow, cv::Mat& out, float scale) {
    if (flow.empty() || flow.type() != CV_32FC2) TESSARY_THROW(E_INVALIDARG, "flow");
    cv::Mat planes[2];
    cv::split(flow, planes);
    cv::Mat magnitude, angle;
    cv::cartToPolar(planes[0], planes[1], magnitude, angle, true);
    magnitude *= scale;
    // Taken before the clamp below, so brightness still grows once saturation is full: length 4 at
    // scale 0.35 gives 1.4, thus saturation 1 and value 0.91. Zero motion gives mid grey.
    cv::Mat value = magnitude * 0.65;
    cv::min(magnitude, 1.0, magnitude);
    cv::min(value, 1.0, value);
    cv::max(value, 0.5, value);
    const cv::Mat channels[3] = {angle, magnitude, value};
    cv::Mat hsv, bgr;
    cv::merge(channels, 3, hsv);
    // For float images OpenCV expects hue in degrees and the rest in 0..1, and returns 0..1, hence
    // the 255 below.
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    cv::convertScaleAbs(bgr, out, 255.0, 0.0);
}

HRESULT CreateVisualCorrectionMat(CQuillaneOpticalFeature& state, cv::Mat& out, cv::Size size, const MediaTime& t,
                                  bool prepare) {
    if (prepare) state.PrepareTrackedPoints(t, 3);
    cv::Mat forward, backward;
    if (!BuildFeatureGridFlows(state, &forward, &backward, t, nullptr, nullptr, nullptr, nullptr, nullptr))
        return E_NOT_FOUND;
    cv::Mat correction;
    const int32_t grid[2] = {forward.cols, forward.rows};
    UnshearPluger(&correction, backward, forward, grid, 1.0f, static_cast<float>(forward.rows));
    cv::Mat resized;
    // Resizing before colouring blends motions, not colours; the vector lengths are not rescaled
    // to the new size.
    cv::resize(correction, resized, size, 0, 0, cv::INTER_LINEAR);
    DrawFlowColors(resized, out, 0.35f);
    return S_OK;
}

HRESULT CreateVisualCorrectionMat(CQuillaneUnshearT& engine, cv::Mat& out, cv::Size size, const MediaTime& t) {
    TrajectoryWindow window(&engine.applied, &engine.state->scanSize);
    MediaTime cur;
    GetNeighborFrameTimes(*engine.state, t, nullptr, &cur, nullptr);
    if (!engine.finalTrajectories.Contains(cur)) return E_NOT_FOUND;
    AssembleWindowSamples(engine, window, cur, false);
    // The path must follow the assembled samples before the map is built from the window.
    window.path.Integrate(window.samples);
    cv::Mat map;
    BuildRenderMap(engine, map, size, window);
    DrawFlowColors(map, out, 2.0f);
    return S_OK;
}

HRESULT CreateVisualCorrectionFrame(CQuillaneOpticalFeature& state, Media::IMediaVideoFrame** frame,
                                    const cv::Mat& flow) {
    if (!state.tools) TESSARY_THROW(E_FAIL, "OcvTools not available");
    cv::Mat picture;
    DrawFlowColors(flow, picture, 0.075f);
    const MediaTime none = Media::UndefinedMediaTime;
    const HRESULT hr = state.tools->FrameFromMat(Media::IID_IMediaVideoFrame, reinterpret_cast<void**>(frame), picture,
                                                 Media::MediaFormat_BGR_UNIT8, nullptr, nullptr, &none, nullptr);
    if (hr < 0) TESSARY_THROW(hr, "FrameFromMat");
    return S_OK;
}

}  // namespace Orvane::Quillane
