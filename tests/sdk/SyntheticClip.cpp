/*
 * Renders test frames whose motion is known exactly, by resampling one generated texture instead
 * of moving pixels from frame to frame. The constructor makes the texture with a margin around the
 * frame and multiplies the motion steps into one matrix per time. Frame inverts that matrix to
 * look up each output pixel, so interpolation errors don't build up along the clip. The colour,
 * woven and single-field pictures are all derived from Frame.
 */
#include "SyntheticClip.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace QuillaneTesting {

cv::Mat MakeTexture(cv::Size size, uint64_t seed) {
    cv::RNG rng(seed);
    // One random grey per 24 pixels, enlarged below into smooth shading. The extra 3 keep the grid
    // at least 3 x 3 for tiny sizes.
    cv::Mat coarse(size.height / 24 + 3, size.width / 24 + 3, CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, 40.0, 215.0);
    cv::Mat texture;
    cv::resize(coarse, texture, size, 0, 0, cv::INTER_CUBIC);
    // One shape per 700 pixels: a 480 x 360 texture has 172800 pixels and gets 246.
    const int32_t shapes = static_cast<int32_t>(static_cast<int64_t>(size.area()) / 700);
    for (int32_t i = 0; i < shapes; ++i) {
        const cv::Point at(rng.uniform(0, size.width), rng.uniform(0, size.height));
        // Dark or bright shapes on the mid-grey shading: strong corners.
        const double grey = rng.uniform(0, 2) ? rng.uniform(195.0, 255.0) : rng.uniform(0.0, 60.0);
        // About one shape in three is a circle. Every draw advances the same generator, so adding
        // or reordering one changes all later shapes.
        if (rng.uniform(0, 3) == 0) {
            cv::circle(texture, at, rng.uniform(3, 14), cv::Scalar(grey), cv::FILLED, cv::LINE_AA);
        } else {
            const cv::Size extent(rng.uniform(4, 30), rng.uniform(4, 30));
            cv::rectangle(texture, cv::Rect(at, extent), cv::Scalar(grey), cv::FILLED);
        }
    }
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 0.5);
    cv::Mat out;
    // Rounds and clamps to 0..255, which also catches overshoot from the cubic enlargement.
    texture.convertTo(out, CV_8U);
    return out;
}

SyntheticClip::SyntheticClip(cv::Size frameSize, int32_t times, const std::function<CameraStep(int32_t)>& motion,
                             uint64_t seed, const TextureLook& look)
    : size_(frameSize) {
    // A quarter of the frame on each side: 320 x 240 gets margins of 80 and 60, so a 480 x 360
    // texture.
    const cv::Size margin(frameSize.width / 4, frameSize.height / 4);
    texture_ = MakeTexture(cv::Size(frameSize.width + 2 * margin.width, frameSize.height + 2 * margin.height), seed);
    if (look.BlurSigma > 0.0) cv::GaussianBlur(texture_, texture_, cv::Size(0, 0), look.BlurSigma);
    // The offset keeps 128 fixed: at contrast 0.5 it is 64, so 128 stays 128 and 200 becomes 164.
    if (look.Contrast != 1.0) texture_.convertTo(texture_, CV_8U, look.Contrast, 128.0 * (1.0 - look.Contrast));
    origin_ = cv::Point2d(margin.width, margin.height);
    const double cx = frameSize.width / 2.0, cy = frameSize.height / 2.0;
    // At least one entry, so frame 0 exists even when times is 0.
    steps_.resize(static_cast<size_t>(std::max(times, 1)));
    toFrame_.assign(steps_.size(), cv::Matx33d::eye());
    for (int32_t j = 1; j < times; ++j) {
        const CameraStep step = motion(j);
        steps_[static_cast<size_t>(j)] = step;
        // The last column of S holds c - zR c + d, which keeps the centre fixed without a shift.
        // With zoom 2, no roll and cx = 160 it is -160, and x = 160 maps to 320 - 160 = 160.
        const double c = std::cos(step.Roll) * step.Zoom, s = std::sin(step.Roll) * step.Zoom;
        // p' = centre + zR (p - centre) + d
        const cv::Matx33d S(c, -s, cx - c * cx + s * cy + step.Dx,  //
                            s, c, cy - s * cx - c * cy + step.Dy,   //
                            0, 0, 1);
        // The new step goes on the left because it acts on coordinates of frame j - 1.
        toFrame_[static_cast<size_t>(j)] = S * toFrame_[static_cast<size_t>(j - 1)];
    }
}

cv::Mat SyntheticClip::Frame(int32_t j) const {
    // Frame j's pixel q shows the texture at origin + toFrame^-1 (q).
    const cv::Matx33d fromFrame = toFrame_[static_cast<size_t>(j)].inv();
    const cv::Matx23d map(fromFrame(0, 0), fromFrame(0, 1), fromFrame(0, 2) + origin_.x,  //
                          fromFrame(1, 0), fromFrame(1, 1), fromFrame(1, 2) + origin_.y);
    cv::Mat out;
    // The map already leads from output to texture; without WARP_INVERSE_MAP OpenCV would invert
    // it again. Reflection fills pixels that fall outside the texture.
    cv::warpAffine(texture_, out, cv::Mat(map), size_, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    return out;
}

cv::Mat SyntheticClip::FrameBgra(int32_t j) const {
    cv::Mat out;
    cv::cvtColor(Frame(j), out, cv::COLOR_GRAY2BGRA);
    return out;
}

// Needs times 2f and 2f + 1, so the clip must have at least 2f + 2 steps. With f = 3 and
// firstParity = 1, odd rows come from time 6 and even rows from time 7.
cv::Mat SyntheticClip::WovenFrame(int32_t f, int32_t firstParity) const {
    const cv::Mat a = Frame(2 * f), b = Frame(2 * f + 1);
    cv::Mat out(size_, CV_8UC1);
    for (int32_t y = 0; y < size_.height; ++y) ((y % 2 == firstParity) ? a : b).row(y).copyTo(out.row(y));
    return out;
}

cv::Mat SyntheticClip::FieldImage(int32_t j, int32_t parity) const {
    const cv::Mat frame = Frame(j);
    // Integer division drops the last row of an odd height, so 2y + parity stays inside the frame
    // for parity 0 and 1.
    cv::Mat out(size_.height / 2, size_.width, CV_8UC1);
    for (int32_t y = 0; y < out.rows; ++y) frame.row(2 * y + parity).copyTo(out.row(y));
    return out;
}

}  // namespace QuillaneTesting
