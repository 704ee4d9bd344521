#include "kit/SkewedPan.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace QuillaneKit {

namespace {
constexpr int kMargin = 64;
}

SkewedPan::SkewedPan(const SkewedPanOptions& options) : options_(options) {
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

cv::Mat SkewedPan::Render(double frame, double speed) const {
    const cv::Size s = options_.Size;
    const double H = s.height;
    const double w = 2.0 * CV_PI / options_.Period;
    cv::Mat mapX(s, CV_32F), mapY(s, CV_32F);
    for (int y = 0; y < s.height; ++y) {
        double t = frame;
        if (!options_.Interlaced) {
            t += std::isinf(speed) ? 0.0 : y / (speed * H);
        } else {
            t += 0.5 * (y & 1) + (std::isinf(speed) ? 0.0 : 0.5 * y / (speed * H));
        }
        const double px = options_.PanSpeed * t + options_.Swing / w * std::sin(w * t) + kMargin;
        const double py = 6.0 * std::sin(2.0 * CV_PI * t / 13.0) + kMargin;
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
    return shift(a.rows - a.rows / 16 - bandH) - shift(a.rows / 16);
}

}  // namespace QuillaneKit
