// The row-correction renderer: the rolling-shutter-corrected frame of a time, from the source
// image, the flows to the neighbouring frames and the sensor's readout speed; interlaced
// content field by field; uncovered pixels filled as the border mode says; an optional split
// before/after view.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "media/MediaGuids.h"
#include "media/OcvImageSource.h"
#include "rollingshutter/OpticalFeature.h"

namespace Orvane::Quillane {

// Border modes of the correction.
inline constexpr int32_t UJBFILMD_None = 0;
inline constexpr int32_t UJBFILMD_Inpaint = 1;
inline constexpr int32_t UJBFILMD_Reflect = 2;
inline constexpr int32_t UJBFILMD_Replicate = 3;
// Interpolations of the remap.
inline constexpr int32_t QREMPMD_Nearest = 0;
inline constexpr int32_t QREMPMD_Linear = 1;
inline constexpr int32_t QREMPMD_Cubic = 2;

class CQuillaneUnshearP {
public:
    explicit CQuillaneUnshearP(CQuillaneOpticalFeature* featureState) : state(featureState) {}

    // Renders the frame of t into target (written in place when it has the render size and
    // the source's type). fieldFlag null counts as true. Either flow output may be null.
    // Throws IException: 0x80070057 "GetCmosSensorShutterSpeedAt: time range not scanned";
    // the format lookup's status "MediaGuid2QuillaneFormat"; a failed read "ReadMat"; the
    // neighbour components' failures.
    HRESULT RenderMat(cv::Mat& target, cv::Mat* correctionFlow, cv::Mat* thumbnail, const MediaTime& t,
                      const bool* fieldFlag);
    // One progressive frame of a given source; neighbour frames for the fill through images
    // (may be null). Nothing is written without a flow.
    HRESULT RenderDirectMat(cv::Mat& target, cv::Mat* correctionFlow, const MediaTime& t, const cv::Mat& source,
                            Media::IOcvImageSource* images);

    CQuillaneOpticalFeature* state;
    Media::IOcvImageSource* source = nullptr;
    cv::Size renderSize{0, 0};
    GUID renderFormat = Media::MediaFormat_BGR_UNIT8;
    GUID splitscreen = Tessary::GUID_Null;
    int32_t remapIndex = QREMPMD_Linear;
    int32_t borderFill = UJBFILMD_Inpaint;
    float speed = 0.0f;
    bool useFeatureFlow = true;
    bool useOpticalFlow = true;
    bool estimated = false;

private:
    // The speed of cur (fixed, or measured after an update around cur); isCmos stays true for
    // a fixed speed.
    float SpeedAt(const MediaTime& cur, bool* isCmos, const char* failure);
    // Dense flows first, then feature flows; false when neither is there. trajectory: the
    // correction follows the tracks' row trajectory where it can be fitted (the flows are the
    // tracked points' alone, or t is at either end of the range, tracks prepared).
    bool NeighborFlows(const MediaTime& t, int32_t prepareFrames, cv::Mat& forward, cv::Mat& backward,
                       bool* trajectory);
    // The correction flow of size for the pass at t and speed v: from the row trajectory of
    // the tracks when asked and it can be fitted, else from the flows (at either end of the
    // range the flow to the missing neighbour mirrored from the other).
    void CorrectionFlow(const MediaTime& t, float v, const cv::Mat& forward, const cv::Mat& backward, bool trajectory,
                        cv::Size size, cv::Mat* flow);
};

}  // namespace Orvane::Quillane
