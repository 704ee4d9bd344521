/*
 * Films a still scene row by row to make pictures with a known rolling-shutter skew, and measures
 * the skew in them. The SkewedPan constructor prepares one float scene; Render then gives each row
 * its own capture time, asks Camera for the position at that time and samples the scene there.
 * Nothing changes after construction, so frames can be rendered in any order and repeatedly.
 * MeasureSkew turns pictures into skews, and FollowSkews compares the skews before and after a
 * correction.
 */
#include "kit/SkewedPan.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace QuillaneKit {

namespace {
constexpr int kMargin = 64;
}

// Both axes draw from one generator, x before y, so changing the order of the draws changes the
// clip a seed gives. Options that describe no vibration leave the wave lists empty, and At then
// returns zero.
HandVibration::HandVibration(const VibrationOptions& options) {
    if (options.Amplitude <= 0.0 || options.Components < 1 || options.FrameRate <= 0.0) return;
    cv::RNG rng(options.Seed);
    for (std::vector<Wave>* axis : {&x_, &y_}) {
        std::vector<double> weights(static_cast<size_t>(options.Components));
        double sum = 0.0;
        for (double& w : weights) sum += (w = rng.uniform(0.5, 1.0));
        for (const double w : weights) {
            const double hz = rng.uniform(options.LowHz, options.HighHz);
            // Dividing by the sum keeps the axis within Amplitude even when the sines peak
            // together: weights 0.5, 0.75 and 0.75 with Amplitude 4 give 1, 1.5 and 1.5 px.
            axis->push_back(
                {options.Amplitude * w / sum, 2.0 * CV_PI * hz / options.FrameRate, rng.uniform(0.0, 2.0 * CV_PI)});
        }
    }
}

cv::Point2d HandVibration::At(double frame) const {
    cv::Point2d p(0.0, 0.0);
    for (const Wave& w : x_) p.x += w.amplitude * std::sin(w.radiansPerFrame * frame + w.phase);
    for (const Wave& w : y_) p.y += w.amplitude * std::sin(w.radiansPerFrame * frame + w.phase);
    return p;
}

SkewedPan::SkewedPan(const SkewedPanOptions& options) : options_(options), vibration_(options.Vibration) {
    if (!options.Scene.empty()) {
        cv::Mat grey = options.Scene;
        if (grey.channels() != 1)
            cv::cvtColor(options.Scene, grey, grey.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        grey.convertTo(scene_, CV_32F);
        return;
    }
    const int width = options.Size.width + static_cast<int>(20.0 * options.MaxFrames) + 2 * kMargin;
    const int height = options.Size.height + 2 * kMargin;
    cv::Mat noise(height, width, CV_32F);
    cv::RNG(options.Seed).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, scene_, cv::Size(0, 0), 2.0);
    cv::normalize(scene_, scene_, 40, 230, cv::NORM_MINMAX);
    for (int x = 0; x < width; x += 80) {
        cv::Mat bar = scene_.colRange(x, std::min(x + 10, width));
        bar *= 0.3;
    }
}

cv::Point2d SkewedPan::Camera(double t) const {
    const double w = 2.0 * CV_PI / options_.Period;
    // The sine is the integral of the swing, so the pan's speed is PanSpeed + Swing * cos(w * t):
    // 8 to 24 px per frame with the defaults.
    const cv::Point2d pan(options_.PanSpeed * t + options_.Swing / w * std::sin(w * t),
                          6.0 * std::sin(2.0 * CV_PI * t / 13.0));
    return pan + vibration_.At(t);
}

cv::Mat SkewedPan::Render(double frame, double speed) const {
    const cv::Size s = options_.Size;
    const double H = s.height;
    cv::Mat mapX(s, CV_32F), mapY(s, CV_32F);
    for (int y = 0; y < s.height; ++y) {
        double t = frame;
        if (!options_.Interlaced) {
            t += std::isinf(speed) ? 0.0 : y / (speed * H);
        } else {
            // Odd rows form the second field, and a field is read in half the time of a frame: at
            // speed 2 and height 360, row 181 is taken at frame + 0.5 + 0.126.
            t += 0.5 * (y & 1) + (std::isinf(speed) ? 0.0 : 0.5 * y / (speed * H));
        }
        const cv::Point2d camera = Camera(t);
        const double px = camera.x + kMargin, py = camera.y + kMargin;
        float* mx = mapX.ptr<float>(y);
        float* my = mapY.ptr<float>(y);
        for (int x = 0; x < s.width; ++x) {
            mx[x] = static_cast<float>(x + px);
            my[x] = static_cast<float>(y + py);
        }
    }
    cv::Mat out, grey;
    cv::remap(scene_, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    out.convertTo(grey, CV_8U);
    return grey;
}

double MeasureSkew(const cv::Mat& picture, const cv::Mat& global) {
    auto grey = [](const cv::Mat& m) {
        cv::Mat g;
        if (m.channels() == 1) {
            g = m;
        } else {
            cv::cvtColor(m, g, m.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        }
        cv::Mat d;
        g.convertTo(d, CV_64F);
        return d;
    };
    const cv::Mat a = grey(picture), b = grey(global);
    const int x0 = a.cols / 10, bandW = a.cols - 2 * x0, bandH = std::max(16, a.rows / 8);
    auto shift = [&](int y) {
        const cv::Rect band(x0, y, bandW, bandH);
        return cv::phaseCorrelate(b(band), a(band)).x;
    };
    // The difference cancels a displacement common to both bands. With 360 rows the bands are 45
    // high and start at 22 and 293, so the result covers 271 rows of readout, not the full height.
    return shift(a.rows - a.rows / 16 - bandH) - shift(a.rows / 16);
}

}  // namespace QuillaneKit

namespace QuillaneKit {

SkewFollow FollowSkews(const std::vector<double>& in, const std::vector<double>& out) {
    SkewFollow f;
    const size_t n = std::min(in.size(), out.size());
    double a = 0.0, b = 0.0;
    for (size_t i = 0; i < n; ++i) {
        a += in[i] * in[i];
        b += out[i] * out[i];
    }
    if (a > 0.0) f.residual = std::sqrt(b / a);
    if (n < 5) return f;
    const int rows = static_cast<int>(n) - 2;
    cv::Mat A(rows, 3, CV_64F), c(rows, 1, CV_64F), x;
    for (int i = 0; i < rows; ++i) {
        const size_t k = static_cast<size_t>(i) + 1;
        A.at<double>(i, 0) = in[k];
        A.at<double>(i, 1) = in[k - 1];
        A.at<double>(i, 2) = in[k + 1];
        c.at<double>(i) = in[k] - out[k];
    }
    // SVD also copes with dependent columns: constant skews of 9 corrected to 0 give about 1/3 for
    // each weight.
    if (!cv::solve(A, c, x, cv::DECOMP_SVD)) return f;
    f.own = x.at<double>(0);
    f.previous = x.at<double>(1);
    f.next = x.at<double>(2);
    return f;
}

}  // namespace QuillaneKit
