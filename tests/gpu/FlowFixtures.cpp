/*
 * Makes textured images, moves one by a known rotation and shift, and scores a flow field against
 * a reference. The frame from Texture goes into WarpPair, which derives both the second frame and
 * the true flow from one matrix, so the two agree. MeanEndpointError then compares a measured flow
 * with that truth. The functions share no state, and the random generator is local to Texture.
 */
#include "FlowFixtures.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace GpuTesting {

cv::Mat Texture(int width, int height, int channels, unsigned seed) {
    cv::RNG rng(seed);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) {
        cv::Mat noise(height, width, CV_32F);
        rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
        cv::Mat fine, coarse;
        cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.5);
        cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 6.0);
        cv::Mat mix = 0.6 * fine + 0.4 * coarse;
        cv::normalize(mix, mix, 10, 245, cv::NORM_MINMAX);
        cv::Mat bytes;
        mix.convertTo(bytes, CV_8U);
        planes.push_back(bytes);
    }
    cv::Mat out;
    cv::merge(planes, out);
    return out;
}

void WarpPair(const cv::Mat& a, float shiftX, float shiftY, float angleDeg, cv::Mat* b, cv::Mat* truth) {
    const double cx = (a.cols - 1) * 0.5, cy = (a.rows - 1) * 0.5;
    const double t = angleDeg * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
    // x' = R (x - c) + c + shift
    cv::Matx23d m(c, -s, cx - c * cx + s * cy + shiftX, s, c, cy - s * cx - c * cy + shiftY);
    // warpAffine inverts the matrix itself, so it takes the forward motion. Pixels of B with no
    // source in A are filled by reflection and do not follow the truth.
    cv::warpAffine(a, *b, cv::Mat(m), a.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    truth->create(a.size(), CV_32FC2);
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) {
            const double nx = m(0, 0) * x + m(0, 1) * y + m(0, 2), ny = m(1, 0) * x + m(1, 1) * y + m(1, 2);
            truth->at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(nx - x), static_cast<float>(ny - y));
        }
}

double MeanEndpointError(const cv::Mat& flow, const cv::Mat& reference, int border) {
    double sum = 0;
    int n = 0;
    for (int y = border; y < flow.rows - border; ++y)
        for (int x = border; x < flow.cols - border; ++x) {
            const cv::Vec2f d = flow.at<cv::Vec2f>(y, x) - reference.at<cv::Vec2f>(y, x);
            sum += std::sqrt(d[0] * d[0] + d[1] * d[1]);
            ++n;
        }
    // A border that leaves no interior gives 0, the same as a perfect match.
    return n ? sum / n : 0.0;
}

}  // namespace GpuTesting
