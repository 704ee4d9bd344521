// Synthetic frame pairs with a known dense flow, and flow comparisons.
#pragma once

#include <opencv2/core.hpp>

namespace GpuTesting {

// A smooth random texture (CV_8UC1 or CV_8UC3), the same for the same seed.
cv::Mat Texture(int width, int height, int channels, unsigned seed);

// Frame B = frame A moved by the affine motion x -> R(x - c) + c + shift (angle in degrees
// about the centre c); truth = the flow from A to B on A's grid (CV_32FC2).
void WarpPair(const cv::Mat& a, float shiftX, float shiftY, float angleDeg, cv::Mat* b, cv::Mat* truth);

// Mean endpoint error over the interior (border pixels left out).
double MeanEndpointError(const cv::Mat& flow, const cv::Mat& reference, int border);

}  // namespace GpuTesting
