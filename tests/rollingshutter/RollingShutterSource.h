// A synthetic rolling-shutter clip: frame n of a large textured scene with dark vertical bars,
// seen by a camera on a known path, each row y captured at n + y / (v H) for a true shutter
// speed v (the frame period over the readout time; v infinite: global shutter). Rendered at a
// render size and delivered at any requested size (area-resampled) in grey or BGR. The
// interlaced variant weaves two fields taken half a frame apart, each read out over 1 / v of
// the field period.
#pragma once

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "kit/SkewedPan.h"
#include "media/MediaGuids.h"
#include "media/OcvImageSource.h"
#include "runtime/Status.h"

namespace RollingShutterTesting {

using Orvane::Media::BulletMediaMat;
using Orvane::Media::MediaTime;
using Orvane::Tessary::GUID;
using Orvane::Tessary::HRESULT;

inline constexpr double kGlobalShutter = std::numeric_limits<double>::infinity();

// Camera position (render pixels) at a time in frames: scene content moves by minus it.
using CameraPath = std::function<cv::Point2d(double)>;

// A pan of `speed` px per frame on average whose velocity swings by +-`swing` px per frame
// with a period of `period` frames, plus a slow vertical sway: the frame-to-frame velocity
// changes are what makes the readout measurable.
inline CameraPath SwingingPan(double speed = 16.0, double swing = 8.0, double period = 5.0) {
    return [=](double t) {
        const double w = 2.0 * CV_PI / period;
        return cv::Point2d(speed * t + swing / w * std::sin(w * t), 6.0 * std::sin(2.0 * CV_PI * t / 13.0));
    };
}
inline CameraPath ConstantPan(double speed = 16.0) {
    return [=](double t) { return cv::Point2d(speed * t, 0.0); };
}
// A path shaken by hand vibration.
inline CameraPath Shaken(CameraPath path, const QuillaneKit::VibrationOptions& options) {
    const QuillaneKit::HandVibration vibration(options);
    return [=](double t) { return path(t) + vibration.At(t); };
}

struct RollingShutterClip {
    cv::Size render{640, 360};
    double speed = kGlobalShutter;  // v
    CameraPath path = SwingingPan();
    double framesPerSecond = 30.0;  // time codes to frames
    bool interlaced = false;
    bool secondFieldFirst = false;  // interlaced: the odd rows are the earlier field
    int maxFrames = 256;            // frames the scene is wide enough for at 16 px per frame
    uint64_t seed = 11;
};

class CRollingShutterSource final : public Orvane::Media::IOcvImageSource {
public:
    explicit CRollingShutterSource(const RollingShutterClip& clip) : clip_(clip) {
        // Wide enough for the path over maxFrames frames; reflected beyond.
        const int margin = 64;
        const int width = clip.render.width + static_cast<int>(20.0 * clip.maxFrames) + 2 * margin;
        const int height = clip.render.height + 2 * margin;
        cv::Mat noise(height, width, CV_32F);
        cv::RNG(clip.seed).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::GaussianBlur(noise, scene_, cv::Size(0, 0), 2.0);
        cv::normalize(scene_, scene_, 40, 230, cv::NORM_MINMAX);
        for (int x = 0; x < width; x += 80) {
            cv::Mat bar = scene_.colRange(x, std::min(x + 10, width));
            bar *= 0.3;
        }
        origin_ = cv::Point2d(margin, margin);
    }

    // Frames at or after failFrom fail with E_FAIL.
    void FailFrom(double frame) { failFrom_ = frame; }
    int Reads() const { return reads_.load(); }

    // The frame time of a time code.
    double FrameOf(const MediaTime& t) const {
        if (t.TicksPerSecond == 0) return 0.0;
        return static_cast<double>(t.Ticks) / static_cast<double>(t.TicksPerSecond) * clip_.framesPerSecond;
    }

    // Row y of the render captured at frame time `time` (rows in render pixels).
    double RowTime(double frame, int y) const {
        const double H = clip_.render.height;
        if (!clip_.interlaced) return frame + (std::isinf(clip_.speed) ? 0.0 : y / (clip_.speed * H));
        const int parity = (y & 1) ^ (clip_.secondFieldFirst ? 1 : 0);
        return frame + 0.5 * parity + (std::isinf(clip_.speed) ? 0.0 : 0.5 * y / (clip_.speed * H));
    }

    // The render of frame time `frame`, CV_8UC1 at the render size.
    cv::Mat Render(double frame) const {
        const cv::Size s = clip_.render;
        cv::Mat mapX(s, CV_32F), mapY(s, CV_32F);
        for (int y = 0; y < s.height; ++y) {
            const cv::Point2d p = clip_.path(RowTime(frame, y)) + origin_;
            float* mx = mapX.ptr<float>(y);
            float* my = mapY.ptr<float>(y);
            for (int x = 0; x < s.width; ++x) {
                mx[x] = static_cast<float>(x + p.x);
                my[x] = static_cast<float>(y + p.y);
            }
        }
        cv::Mat out, grey;
        cv::remap(scene_, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        out.convertTo(grey, CV_8U);
        return grey;
    }

    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) override {
        ++reads_;
        if (!time || !format) return Orvane::Tessary::E_POINTER;
        const double frame = FrameOf(*time);
        if (frame >= failFrom_) return Orvane::Tessary::E_FAIL;
        const bool grey = *format == Orvane::Media::MediaFormat_Gray_UNIT8;
        if (!grey && *format != Orvane::Media::MediaFormat_BGR_UNIT8) return Orvane::Tessary::E_INVALIDARG;
        cv::Mat m = Render(frame);
        if (size && *size != m.size()) {
            cv::Mat resized;
            cv::resize(m, resized, *size, 0, 0, cv::INTER_AREA);
            m = resized;
        }
        if (!grey) {
            cv::Mat bgr;
            cv::cvtColor(m, bgr, cv::COLOR_GRAY2BGR);
            m = bgr;
        }
        out.Assign(m);
        return 0;
    }

private:
    RollingShutterClip clip_;
    cv::Mat scene_;
    cv::Point2d origin_;
    double failFrom_ = std::numeric_limits<double>::infinity();
    std::atomic<int> reads_{0};
};

}  // namespace RollingShutterTesting
