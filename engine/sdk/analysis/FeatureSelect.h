// Feature selection on a frame's 8-bit luma map: a contrast stretch, then corners from
// OpenCV's Harris-based finder or from the engine's own Harris detector with an adaptive
// suppression window, then the usable circle of a lens with distortion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "Quillane.h"

namespace Orvane::Quillane {

inline constexpr int32_t kMaxCorners = 2000;

// The own Harris detector with its working memory, which it keeps between frames (a detector
// serves one caller at a time). The response: gradient products of the luma / 255, blurred
// with variance 0.3, Harris measure with k 0.04, blurred with variance 0.7. Corners are the
// local maxima of (2u+1)^2 windows above an adaptive threshold (at most 0.0009) and above
// 0.0008; u starts at CornerSpacing and shrinks down to 3 while 100 or fewer are found; of
// more than maxCorners the strongest stay. When the smallest window still finds 100 or
// fewer (a soft or low-contrast picture), the 0.0008 comes down by quarters, to no less than
// a thousandth of the frame's strongest response, and the windows are tried again. The
// response is computed row by row, so apart from the response plane only a few rows of
// intermediate planes are held; the local maxima are found once per map, with the largest
// window each one tops, and every pass picks its corners from them.
class CornerDetector {
public:
    CornerDetector() = default;
    CornerDetector(const CornerDetector&) = delete;
    CornerDetector& operator=(const CornerDetector&) = delete;

    // Writes at most maxCorners corners (integer positions) of the 8-bit w x h map and answers
    // their count; 0 when its memory cannot be allocated.
    int32_t Detect(const uint8_t* data, ptrdiff_t step, int32_t w, int32_t h, cv::Point2f* corners,
                   int32_t maxCorners);
    // The smoothed Harris response of the last map (w x h floats, 0 outside the interior).
    const cv::Mat& Response() const { return response_; }

private:
    struct Item {
        int32_t X;
        int32_t Y;
        float R;
    };
    // A local maximum of the response and the largest window radius it tops.
    struct Candidate {
        int32_t X;
        int32_t Y;
        float R;
        int32_t Radius;
    };
    // Fills response_ and answers its largest value.
    float ComputeResponse(const uint8_t* data, ptrdiff_t step, int32_t w, int32_t h);
    void FindCandidates(int32_t uMin, int32_t uMax, float floor);
    float AdaptiveThreshold(int32_t u);
    void SuppressPass(int32_t u, int32_t maxCorners, float minResponse);

    cv::Mat response_;
    std::vector<float> strip_;  // the rings of rows of the response pass
    std::vector<Item> items_;
    std::vector<Candidate> candidates_;
    std::vector<float> thresholds_;  // per window radius; < 0 until computed
};

struct SelectParams {
    bool StretchLuma = true;
    bool UseOpenCvCorners = false;
    bool AlternateMode = false;
    // Camera intrinsic of the source; corners outside 0.9 of the half-diagonal are dropped
    // when it is usable and |K[0]| > 1e-6. Null: no limit.
    const T_CameraIntrinsic* Lens = nullptr;
    int32_t MaxCorners = kMaxCorners;
    // The own detector to use (its memory is reused); null: a temporary one.
    CornerDetector* Detector = nullptr;
};

// Rewrites an 8-bit single-channel map through a contrast look-up table: the gain grows from
// 1.0 to 1.875 as the spread of the luma around its mean shrinks, pivoting on the rms value.
void StretchLuma(cv::Mat& map);

// Suppression radius of the own detector's first pass for a w x h map: about one window per
// 73 pixels of the geometric mean size, shrunk for large maps, at least 2. Later passes
// shrink it down to 3 while too few corners are found.
int32_t CornerSpacing(int32_t w, int32_t h);

// The own detector on an 8-bit map of w x h pixels with a temporary CornerDetector.
int32_t DetectCorners(const uint8_t* data, ptrdiff_t step, int32_t w, int32_t h, cv::Point2f* corners,
                      int32_t maxCorners);

// Separable 7-tap Gaussian of the given variance over a w x h float plane; the three
// outermost rows and columns of dst are 0. src and dst must not overlap.
void GaussianBlur7(const cv::Mat& src, cv::Mat& dst, float variance);

// True when the intrinsic is usable and its first lens coefficient is not negligible.
bool HasLensDistortion(const T_CameraIntrinsic& lens);

// Removes the corners farther than sqrt(0.9) of the half-diagonal from the map centre
// (integer halves of w and h); the others keep their order.
void ApplyRadialLimit(std::vector<cv::Point2f>& corners, int32_t w, int32_t h);

// The Select stage: stretches the map (in place) when asked and fills corners.
void SelectFeatures(cv::Mat& map, const SelectParams& params, std::vector<cv::Point2f>& corners);

}  // namespace Orvane::Quillane
