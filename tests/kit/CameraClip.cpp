/*
 * Renders a synthetic video of a textured scene seen by a shaking camera whose pose is known at
 * any instant. The constructor draws the motion from a seeded generator, measures how far it
 * reaches, and then builds stills large enough to cover it. PoseAt is the centre of it all: it
 * adds the intended path, shake, gait and jerks, and both the renderer and the truth queries read
 * it. RenderFrame samples that pose for each row and blur sample, lays the layers over each other,
 * then adds noise and optional block loss. After construction the methods only read the state, so
 * frames can be asked for in any order.
 */
#include "kit/CameraClip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace QuillaneKit {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

// The frame-size scale of pixel amplitudes, which are given for 640 columns.
double SizeScale(const CameraClipParams& p) { return p.Width / 640.0; }

// One layer's view of its texture for one row: texture point = R(roll) (q - centre) + origin,
// with q = (x, y) a frame pixel.
struct RowView {
    // Cos and Sin belong to the roll at this row's instant. Written out, the texture x is Cos * dx
    // - Sin * dy + OriginX and the texture y is Sin * dx + Cos * dy + OriginY, with dx and dy
    // measured from the frame centre.
    double Cos, Sin, OriginX, OriginY;
};

// Maps of the rows [y0, y1) and columns [x0, x1) of a layer into mapX, mapY (both CV_32F of
// the region's size).
void FillMaps(const std::vector<RowView>& rows, cv::Point2d centre, int x0, int x1, int y0, int y1, cv::Mat* mapX,
              cv::Mat* mapY) {
    mapX->create(y1 - y0, x1 - x0, CV_32F);
    mapY->create(y1 - y0, x1 - x0, CV_32F);
    for (int y = y0; y < y1; ++y) {
        // The views are indexed by frame row even when only a region is mapped, while the maps
        // start at (x0, y0). The caller must therefore keep y0 and y1 inside the frame.
        const RowView& r = rows[static_cast<size_t>(y)];
        const double dy = y - centre.y;
        // The terms that stay constant along a row are gathered here, leaving one multiplication
        // and one addition per pixel. Without roll, with centre.x 319.5 and OriginX 500, column 0
        // maps to 180.5.
        const double bx = r.OriginX - r.Cos * centre.x - r.Sin * dy;
        const double by = r.OriginY - r.Sin * centre.x + r.Cos * dy;
        float* mx = mapX->ptr<float>(y - y0);
        float* my = mapY->ptr<float>(y - y0);
        for (int x = x0; x < x1; ++x) {
            mx[x - x0] = static_cast<float>(r.Cos * x + bx);
            my[x - x0] = static_cast<float>(r.Sin * x + by);
        }
    }
}

// Fine detail of a scene (leaves, stones, marks): small shapes of middling contrast, about
// one per 400 square pixels, drawn into a BGRA still.
void AddDetail(cv::Mat* still, cv::RNG& rng) {
    // A still of 640 by 360 gets 576 shapes. The product is formed in 64 bits so that a large
    // still cannot overflow it.
    const int64_t count = static_cast<int64_t>(still->cols) * still->rows / 400;
    for (int64_t i = 0; i < count; ++i) {
        const cv::Point at(rng.uniform(0, still->cols), rng.uniform(0, still->rows));
        // The colour is read from the still as it is now, so a shape that falls on an earlier one
        // is set off against that one.
        const cv::Vec4b base = still->at<cv::Vec4b>(at);
        // The same shift goes to all three channels, 40 to 90 levels lighter or darker, and
        // saturates at 0 and 255.
        const double shift = rng.uniform(0, 2) ? rng.uniform(40.0, 90.0) : -rng.uniform(40.0, 90.0);
        const cv::Scalar colour(cv::saturate_cast<uchar>(base[0] + shift), cv::saturate_cast<uchar>(base[1] + shift),
                                cv::saturate_cast<uchar>(base[2] + shift), 255);
        if (rng.uniform(0, 2) == 0) {
            cv::circle(*still, at, rng.uniform(1, 4), colour, cv::FILLED, cv::LINE_AA);
        } else {
            cv::rectangle(*still, cv::Rect(at, cv::Size(rng.uniform(2, 7), rng.uniform(2, 7))), colour, cv::FILLED);
        }
    }
}

// The standard JPEG quantisation tables, luma and chroma.
constexpr int kLumaTable[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChromaTable[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// JPEG-like loss: every 8x8 block of Y, Cr and Cb through the DCT, quantised with the tables
// scaled to the quality, and back. 8-bit BGR in place; a partial block at the edge is left.
void BlockQuantise(cv::Mat* bgr, int quality) {
    quality = std::clamp(quality, 1, 100);
    // Quality 50 gives 100, which uses the tables as they stand; 25 gives 200 and doubles the
    // steps; 90 gives 20. The clamp above keeps a quality of 0 from dividing by zero.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    cv::Mat ycc;
    cv::cvtColor(*bgr, ycc, cv::COLOR_BGR2YCrCb);
    std::vector<cv::Mat> planes;
    cv::split(ycc, planes);
    cv::Mat block(8, 8, CV_32F), coefficients;
    for (int c = 0; c < 3; ++c) {
        const int* table = c == 0 ? kLumaTable : kChromaTable;
        float step[64];
        // The table entry 16 at quality 90 becomes (16 * 20 + 50) / 100 = 3. At quality 100 the
        // scale is 0, and the lower bound of 1 prevents a division by zero below.
        for (int k = 0; k < 64; ++k) step[k] = static_cast<float>(std::clamp((table[k] * scale + 50) / 100, 1, 255));
        cv::Mat& plane = planes[static_cast<size_t>(c)];
        for (int by = 0; by + 8 <= plane.rows; by += 8) {
            for (int bx = 0; bx + 8 <= plane.cols; bx += 8) {
                // A view into the plane, not a copy. Converting back into it further down keeps
                // its size and type, so the result lands in the plane itself.
                cv::Mat area = plane(cv::Rect(bx, by, 8, 8));
                area.convertTo(block, CV_32F, 1.0, -128.0);
                cv::dct(block, coefficients);
                for (int k = 0; k < 64; ++k) {
                    float& v = coefficients.at<float>(k / 8, k % 8);
                    // This rounding is the loss: with a step of 10, a coefficient of 17 comes back
                    // as 20, and one below 5 vanishes.
                    v = std::round(v / step[k]) * step[k];
                }
                cv::idct(coefficients, block);
                block.convertTo(area, CV_8U, 1.0, 128.0);
            }
        }
    }
    cv::merge(planes, ycc);
    cv::cvtColor(ycc, *bgr, cv::COLOR_YCrCb2BGR);
}

}  // namespace

// A steady drift plus a sum of sines, defined for negative times too. Without tones only the drift
// remains.
double CameraClip::Signal::At(double t) const {
    double v = Slope * t;
    for (const Tone& tone : Tones) v += tone.Amplitude * std::sin(2.0 * kPi * tone.Hz * t + tone.Phase);
    return v;
}

// Draws sines between lowHz and highHz whose amplitudes fall with frequency by the given power,
// then scales them together to the wanted root mean square. The result has the unit of rms, pixels
// or radians as the caller chooses.
CameraClip::Signal CameraClip::Band(cv::RNG& rng, int tones, double lowHz, double highHz, double power, double rms) {
    Signal s;
    double energy = 0.0;
    for (int k = 0; k < tones; ++k) {
        // Frequencies spread evenly on a log scale, each jittered inside its slot.
        const double u = (k + rng.uniform(0.15, 0.85)) / tones;
        // Halfway through a band from 2 to 12 Hz, u = 0.5 gives 2 * sqrt(6), about 4.9 Hz.
        const double hz = lowHz * std::pow(highHz / lowHz, u);
        // With a power of 0.5, a tone at four times lowHz gets half the weight before the random
        // factor. A power of 0 leaves the band flat.
        const double amplitude = std::pow(hz / lowHz, -power) * rng.uniform(0.6, 1.0);
        s.Tones.push_back({amplitude, hz, rng.uniform(0.0, 2.0 * kPi)});
        // A sine of amplitude A has a mean square of A * A / 2, and over a long time those of
        // different frequencies add up.
        energy += 0.5 * amplitude * amplitude;
    }
    const double scale = energy > 0.0 ? rms / std::sqrt(energy) : 0.0;
    for (Tone& tone : s.Tones) tone.Amplitude *= scale;
    return s;
}

// The order of the steps matters: signals and step rate first, then the step instants, then the
// reach, which calls PoseAt and so needs both, and last the scene, which is sized by the reach.
// Parameters out of range throw before anything is built.
CameraClip::CameraClip(const CameraClipParams& params) : params_(params) {
    CV_Assert(params.Width >= 32 && params.Height >= 32 && params.Frames > 0 && params.FrameRate > 0.0);
    CV_Assert(params.BlurSamples >= 1 && params.Exposure >= 0.0 && params.Exposure <= 1.0);
    CV_Assert(params.Readout >= 0.0 && params.Readout <= 1.0);
    cv::RNG rng(0x5EED0000ull + static_cast<uint64_t>(params.Seed) * 104729u);
    const double px = SizeScale(params), shake = params.ShakeScale;
    const double duration = params.Frames / params.FrameRate;
    switch (params.Shake) {
    case CameraShake::Handheld:
        // All signals come from one generator in turn, and the braces fix the order of the calls
        // from left to right. Adding, dropping or moving a Band call changes each signal drawn
        // after it. ShakeScale acts on shake_ only, so the intended path stays the same at any
        // strength of shake.
        intended_ = {Band(rng, 4, 0.03, 0.3, 0.5, 30.0 * px), Band(rng, 4, 0.03, 0.3, 0.5, 12.0 * px),
                     Band(rng, 4, 0.03, 0.3, 0.5, Radians(0.8))};
        shake_ = {Band(rng, 14, 2.0, 12.0, 1.0, 6.0 * px * shake), Band(rng, 14, 2.0, 12.0, 1.0, 5.0 * px * shake),
                  Band(rng, 14, 2.0, 12.0, 1.0, Radians(0.6) * shake)};
        break;
    case CameraShake::Walking:
        intended_ = {Band(rng, 4, 0.02, 0.2, 0.5, 30.0 * px), Band(rng, 4, 0.02, 0.2, 0.5, 8.0 * px),
                     Band(rng, 4, 0.02, 0.2, 0.5, Radians(0.5))};
        // Hand tremor on top of the gait (WalkAt adds the gait itself).
        shake_ = {Band(rng, 8, 4.0, 10.0, 0.5, 0.6 * px * shake), Band(rng, 8, 4.0, 10.0, 0.5, 0.6 * px * shake),
                  Band(rng, 8, 4.0, 10.0, 0.5, Radians(0.05) * shake)};
        // Needed before the step search below, which builds its phase on it.
        stepHz_ = rng.uniform(1.7, 1.95);
        break;
    case CameraShake::Steady:
        intended_ = {Band(rng, 2, 0.03, 0.08, 0.0, 6.0 * px), Band(rng, 2, 0.03, 0.08, 0.0, 3.0 * px),
                     Band(rng, 2, 0.03, 0.08, 0.0, Radians(0.2))};
        // The assignment above replaces whole signals, so the slope has to be set after it. At 640
        // columns the pan is 4 px a second, or 40 px in ten seconds.
        intended_.X.Slope = 4.0 * px;
        intended_.Y.Slope = -1.5 * px;
        shake_ = {Band(rng, 10, 6.0, 14.0, 0.0, 0.45 * px * shake), Band(rng, 10, 6.0, 14.0, 0.0, 0.3 * px * shake),
                  Band(rng, 10, 6.0, 14.0, 0.0, Radians(0.015) * shake)};
        // A slow wobble of the whole camera under the vibration.
        for (Signal* axis : {&shake_.X, &shake_.Y}) {
            const Signal wobble = Band(rng, 3, 1.0, 3.0, 0.0, 0.4 * px * shake);
            // The wobble joins the tones already there, with separate draws for X and Y. Roll gets
            // none.
            axis->Tones.insert(axis->Tones.end(), wobble.Tones.begin(), wobble.Tones.end());
        }
        break;
    }
    if (params.Shake == CameraShake::Walking) {
        // Step instants: where the step phase passes a whole turn, found on a fine grid.
        const double dt = 0.0005;
        // The phase of WalkAt, counted in turns rather than radians. Both must keep the same
        // formula, or the jolts would slide away from the bounce. The slow term changes the rate
        // by at most about 0.03 steps a second, so the phase never runs backwards.
        const auto phase = [&](double t) { return stepHz_ * t + 0.06 * std::sin(2.0 * kPi * 0.08 * t); };
        // The search starts two seconds early so that a step taken before time 0 can still ring in
        // the first frame.
        double previous = phase(-2.0);
        for (double t = -2.0 + dt; t < duration + 2.0; t += dt) {
            const double now = phase(t);
            // Instants are appended in rising order, as the binary search in WalkAt requires, and
            // each is late by at most about one grid step of 0.5 ms.
            if (std::floor(now) != std::floor(previous)) steps_.push_back(t);
            previous = now;
        }
    }

    // How far the camera reaches over the clip, exposure and readout included.
    double reach = 0.0;
    // Rows and blur samples lie at most half the readout plus half the exposure away from the
    // frame time, so this margin is more than the renderer uses.
    const double margin = (params.Exposure + params.Readout) / params.FrameRate;
    for (double t = -margin; t <= duration + margin; t += 0.25 / params.FrameRate) {
        const CameraPose p = PoseAt(t);
        // One number serves both axes because the stills are square. Roll is left out, since
        // MakeScene allows for any angle.
        reach = std::max({reach, std::abs(p.X), std::abs(p.Y)});
    }
    MakeScene(reach);
}

// Returns the gait's share of the pose: axis 0 is X, 1 is Y, and other values are roll in radians.
// It is zero for the other kinds of shake, which have no step rate.
double CameraClip::WalkAt(int axis, double t) const {
    if (params_.Shake != CameraShake::Walking) return 0.0;
    const double px = SizeScale(params_) * params_.ShakeScale;
    const double phase = 2.0 * kPi * (stepHz_ * t + 0.06 * std::sin(2.0 * kPi * 0.08 * t));
    // The jolt of the last step: a damped ring of 8 Hz.
    double jolt = 0.0;
    // upper_bound finds the first step after t, so the entry before it is the latest step at or
    // before t. With no such step the jolt stays 0.
    auto it = std::upper_bound(steps_.begin(), steps_.end(), t);
    if (it != steps_.begin()) {
        const double since = t - *(it - 1);
        // The sine starts at 0, so a step causes no jump in the pose. By the next step, over half
        // a second later, the ring has shrunk to less than a thousandth.
        jolt = std::exp(-since / 0.07) * std::sin(2.0 * kPi * 8.0 * since);
    }
    switch (axis) {
    case 0:  // sway at half the step rate
        return px * (9.0 * std::sin(0.5 * phase + 0.4) + 1.2 * jolt);
    case 1:  // bounce at the step rate, sharpened by its second harmonic
        return px * (6.0 * (std::cos(phase) + 0.3 * std::cos(2.0 * phase + 0.7)) + 3.0 * jolt);
    default:  // roll with the sway
        return Radians(1.0) * params_.ShakeScale * std::sin(0.5 * phase + 1.1) + Radians(0.15) * params_.ShakeScale * jolt;
    }
}

// Each jerk moves the camera along a smooth half cosine and leaves it there, so the offsets of
// finished jerks add up. With Dx 20, At 1.0 and Duration 0.5 at 640 columns, the offset is 10 px
// at 1.25 s and 20 px from 1.5 s on.
double CameraClip::JerkAt(int axis, double t) const {
    double offset = 0.0;
    for (const CameraJerk& jerk : params_.Jerks) {
        const double size = (axis == 0 ? jerk.Dx : jerk.Dy) * SizeScale(params_);
        // A duration of zero becomes a sudden step at the jerk's instant, without a division by
        // zero.
        const double u = jerk.Duration > 0.0 ? (t - jerk.At) / jerk.Duration : (t < jerk.At ? 0.0 : 1.0);
        offset += size * (u <= 0.0 ? 0.0 : u >= 1.0 ? 1.0 : 0.5 - 0.5 * std::cos(kPi * u));
    }
    return offset;
}

CameraPose CameraClip::IntendedPoseAt(double t) const {
    return CameraPose{intended_.X.At(t), intended_.Y.At(t), intended_.Roll.At(t)};
}

// The actual pose at any time, also before 0: the upper rows of frame 0 are read out earlier than
// its frame time. Jerks shift the camera but do not roll it.
CameraPose CameraClip::PoseAt(double t) const {
    const CameraPose i = IntendedPoseAt(t);
    return CameraPose{i.X + shake_.X.At(t) + WalkAt(0, t) + JerkAt(0, t),
                      i.Y + shake_.Y.At(t) + WalkAt(1, t) + JerkAt(1, t), i.Roll + shake_.Roll.At(t) + WalkAt(2, t)};
}

// The change of pose from the first row to the last at mid-exposure, using the same row times as
// RenderFrame. A readout of 0.5 at 30 frames a second spans 8.33 ms either side of the frame time,
// and a readout of 0 gives no change.
CameraPose CameraClip::ReadoutSpan(int frame) const {
    const double half = 0.5 * params_.Readout / params_.FrameRate, t = frame / params_.FrameRate;
    const CameraPose first = PoseAt(t - half), last = PoseAt(t + half);
    return CameraPose{last.X - first.X, last.Y - first.Y, last.Roll - first.Roll};
}

// The pose at the frame time, which is that of the middle of the picture at mid-exposure. Rows
// above and below it see slightly different poses.
CameraPose CameraClip::Pose(int frame) const { return PoseAt(frame / params_.FrameRate); }

CameraPose CameraClip::IntendedPose(int frame) const { return IntendedPoseAt(frame / params_.FrameRate); }

void CameraClip::MakeScene(double reach) {
    const int W = params_.Width, H = params_.Height;
    const double cover = 0.5 * std::hypot(W, H);  // any roll
    const auto sizeFor = [&](double r) {
        // Half the diagonal covers the frame at any roll, the reach covers the shift, and 8 px are
        // spare. For 640 by 360 with a reach of 50, half is 418 + 8 = 426 and the still is 852 px
        // square.
        const int half = static_cast<int>(std::ceil(r + cover)) + 8;
        return cv::Size(2 * half, 2 * half);
    };
    cv::RNG rng(0xBADC0DEull + params_.Seed);
    const cv::Size farSize = sizeFor(reach);
    // The three stills use Seed * 3 plus 1, 2 and 3, so neither the layers of one clip nor those
    // of neighbouring seeds share a texture seed.
    far_ = MakeTexturedStill(farSize.width, farSize.height, params_.Seed * 3u + 1u);
    AddDetail(&far_, rng);

    if (params_.NearLayer) {
        // The near layer moves NearParallax times as far as the camera, so its still grows with
        // that factor.
        const cv::Size nearSize = sizeFor(reach * std::max(params_.NearParallax, 1.0));
        near_ = MakeTexturedStill(nearSize.width, nearSize.height, params_.Seed * 3u + 2u);
        AddDetail(&near_, rng);
        // Darker and warmer than the far layer, as things in the shade in front.
        near_.convertTo(near_, -1, 0.7, -10.0);
        cv::Mat coverage = cv::Mat::zeros(nearSize, CV_8U);
        // Posts about one frame width apart, and a ragged bank along the bottom of every view.
        const int post = std::max(4, W / 16);
        // For 640 columns the posts are 40 px wide and follow each other at 480 to 799 px. The
        // lean moves a post's foot by up to its own width to either side.
        for (int x = rng.uniform(0, W); x < nearSize.width; x += rng.uniform(W * 3 / 4, W * 5 / 4)) {
            std::vector<cv::Point> outline;
            const int lean = rng.uniform(-post, post + 1);
            outline.emplace_back(x, 0);
            outline.emplace_back(x + post, 0);
            outline.emplace_back(x + post + lean, nearSize.height);
            outline.emplace_back(x + lean, nearSize.height);
            cv::fillConvexPoly(coverage, outline, cv::Scalar(255), cv::LINE_AA);
        }
        // This lies 0.3 H below the still's centre, so a level camera at rest sees the bank in
        // about the lowest fifth of the frame.
        const double bankTop = 0.5 * nearSize.height + 0.5 * H - 0.2 * H;
        std::vector<cv::Point> bank;
        for (int x = 0; x <= nearSize.width; x += 4) {
            const double ragged = 0.05 * H * std::sin(x * 0.021 + 1.0) + 0.03 * H * std::sin(x * 0.077) +
                                  0.01 * H * std::sin(x * 0.19 + 2.0);
            bank.emplace_back(x, static_cast<int>(bankTop + ragged));
        }
        // The two lower corners close the ragged line into a polygon that can be filled.
        bank.emplace_back(nearSize.width, nearSize.height);
        bank.emplace_back(0, nearSize.height);
        cv::fillPoly(coverage, std::vector<std::vector<cv::Point>>{bank}, cv::Scalar(255), cv::LINE_AA);
        std::vector<cv::Mat> channels;
        cv::split(near_, channels);
        // The coverage becomes the alpha channel, by which RenderFrame mixes the layer in.
        // Whatever alpha the still had before is dropped.
        channels[3] = coverage;
        cv::merge(channels, near_);
    }
    if (params_.MovingObject) {
        const cv::Size objectSize(std::max(8, W / 11), std::max(6, H / 9));
        object_ = MakeTexturedStill(objectSize.width, objectSize.height, params_.Seed * 3u + 3u);
        cv::Mat coverage = cv::Mat::zeros(objectSize, CV_8U);
        // Two crossed rectangles and four corner discs make a rectangle with rounded corners. The
        // minimum size of 8 by 6 keeps the radius at 1 or more.
        const int r = std::min(objectSize.width, objectSize.height) / 4;
        cv::rectangle(coverage, cv::Rect(r, 0, objectSize.width - 2 * r, objectSize.height), cv::Scalar(255), cv::FILLED);
        cv::rectangle(coverage, cv::Rect(0, r, objectSize.width, objectSize.height - 2 * r), cv::Scalar(255), cv::FILLED);
        for (const cv::Point c : {cv::Point(r, r), cv::Point(objectSize.width - 1 - r, r),
                                  cv::Point(r, objectSize.height - 1 - r),
                                  cv::Point(objectSize.width - 1 - r, objectSize.height - 1 - r)}) {
            cv::circle(coverage, c, r, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        }
        std::vector<cv::Mat> channels;
        cv::split(object_, channels);
        channels[3] = coverage;
        cv::merge(channels, object_);
        // Across the view in about the clip's time, a little above the middle.
        const double duration = params_.Frames / params_.FrameRate;
        // At 640 columns and ten seconds this is 70.4 px a second. The limits of 32 and 160 keep
        // very short clips from racing and very long ones from standing still.
        const double speed = std::clamp(1.1 * W / duration, W / 20.0, W / 4.0);
        const CameraPose start = PoseAt(0.0);
        // Positions are in far-layer pixels. Adding the pose at time 0 starts the object 0.45 W
        // left of and 0.1 H above the middle of the view, whatever the camera's first position, if
        // its roll is small.
        objectStart_ = cv::Point2d(0.5 * (far_.cols - 1) + start.X - 0.45 * W, 0.5 * (far_.rows - 1) + start.Y - 0.1 * H);
        objectVelocity_ = cv::Point2d(speed, 0.02 * speed);
    }
}

// Adds up BlurSamples sharp views in floating point, each with its own pose per row, then applies
// noise and block loss to the mean.
void CameraClip::RenderFrame(int frame, cv::Mat* out) const {
    const int W = params_.Width, H = params_.Height, S = params_.BlurSamples;
    const double frameTime = 1.0 / params_.FrameRate;
    const cv::Point2d centre(0.5 * (W - 1), 0.5 * (H - 1));
    const cv::Point2d farCentre(0.5 * (far_.cols - 1), 0.5 * (far_.rows - 1));
    const cv::Point2d nearCentre(0.5 * (near_.cols - 1), 0.5 * (near_.rows - 1));
    const cv::Point2d objectCentre(0.5 * (object_.cols - 1), 0.5 * (object_.rows - 1));

    cv::Mat sum = cv::Mat::zeros(H, W, CV_32FC3);
    std::vector<RowView> farRows(static_cast<size_t>(H)), nearRows(static_cast<size_t>(H)),
        objectRows(static_cast<size_t>(H));
    cv::Mat mapX, mapY, farView, nearView, objectView;
    for (int s = 0; s < S; ++s) {
        // With four samples the offsets are -0.375, -0.125, 0.125 and 0.375 of the exposure,
        // centred on the frame time so that blur does not move the picture away from Pose. A
        // single sample sits at 0.
        const double exposure = S > 1 ? ((s + 0.5) / S - 0.5) * params_.Exposure : 0.0;
        double objectLeft = 1e30, objectRight = -1e30, objectTop = 1e30, objectBottom = -1e30;
        for (int y = 0; y < H; ++y) {
            const double row = H > 1 ? static_cast<double>(y) / (H - 1) - 0.5 : 0.0;
            // Row runs from -0.5 at the top to 0.5 at the bottom. For frame 10 with a readout of
            // 0.5 at 30 frames a second, the mid-exposure top row is taken at 9.75 / 30 s and the
            // bottom row at 10.25 / 30 s.
            const double t = (frame + exposure + row * params_.Readout) * frameTime;
            const CameraPose p = PoseAt(t);
            const double c = std::cos(p.Roll), sn = std::sin(p.Roll);
            farRows[static_cast<size_t>(y)] = {c, sn, farCentre.x + p.X, farCentre.y + p.Y};
            nearRows[static_cast<size_t>(y)] = {c, sn, nearCentre.x + params_.NearParallax * p.X,
                                                nearCentre.y + params_.NearParallax * p.Y};
            if (!object_.empty()) {
                // The object's pixel of a far-layer point: the point less the object's position.
                const cv::Point2d at = objectStart_ + objectVelocity_ * t;
                const double bob = 0.01 * H * std::sin(2.0 * kPi * 0.7 * t);
                // The object lies on the far layer, so it shares that layer's roll and shift, less
                // its own position and bob.
                objectRows[static_cast<size_t>(y)] = {c, sn, farCentre.x + p.X - at.x + objectCentre.x,
                                                      farCentre.y + p.Y - at.y - bob + objectCentre.y};
                // Where the object's centre row would sit in this row's view (for its region).
                const double dx = at.x - farCentre.x - p.X, dy = at.y + bob - farCentre.y - p.Y;
                // The inverse of the row's rotation takes the object's centre back to frame
                // pixels. The smallest and largest values over the rows bound where it can appear.
                const double fx = c * dx + sn * dy + centre.x, fy = -sn * dx + c * dy + centre.y;
                objectLeft = std::min(objectLeft, fx);
                objectRight = std::max(objectRight, fx);
                objectTop = std::min(objectTop, fy);
                objectBottom = std::max(objectBottom, fy);
            }
        }
        FillMaps(farRows, centre, 0, W, 0, H, &mapX, &mapY);
        // The far layer repeats its edge pixels, so there are no holes behind the others. Outside
        // the near and object stills the border is zero, which includes alpha, and they are
        // transparent there.
        cv::remap(far_, farView, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const bool withNear = !near_.empty();
        if (withNear) {
            FillMaps(nearRows, centre, 0, W, 0, H, &mapX, &mapY);
            cv::remap(near_, nearView, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        }
        cv::Rect objectRegion;
        if (!object_.empty()) {
            // Half the object's diagonal covers it at any roll, with 2 px to spare for its
            // interpolated edge.
            const double reach = 0.5 * std::hypot(object_.cols, object_.rows) + 2.0;
            const int x0 = std::max(0, static_cast<int>(std::floor(objectLeft - reach)));
            const int x1 = std::min(W, static_cast<int>(std::ceil(objectRight + reach)) + 1);
            const int y0 = std::max(0, static_cast<int>(std::floor(objectTop - reach)));
            const int y1 = std::min(H, static_cast<int>(std::ceil(objectBottom + reach)) + 1);
            // With the object out of view the region stays empty and the mixing loop skips it. The
            // limits above also keep FillMaps from reading rows outside the frame.
            if (x0 < x1 && y0 < y1) {
                objectRegion = cv::Rect(x0, y0, x1 - x0, y1 - y0);
                FillMaps(objectRows, centre, x0, x1, y0, y1, &mapX, &mapY);
                cv::remap(object_, objectView, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
            }
        }
        for (int y = 0; y < H; ++y) {
            float* acc = sum.ptr<float>(y);
            const cv::Vec4b* f = farView.ptr<cv::Vec4b>(y);
            const cv::Vec4b* n = withNear ? nearView.ptr<cv::Vec4b>(y) : nullptr;
            const bool objectRow = objectRegion.area() > 0 && y >= objectRegion.y && y < objectRegion.br().y;
            const cv::Vec4b* o = objectRow ? objectView.ptr<cv::Vec4b>(y - objectRegion.y) : nullptr;
            for (int x = 0; x < W; ++x) {
                // The far layer comes first, then the object, then the near layer, so the object
                // passes behind the posts and the bank.
                float b = f[x][0], g = f[x][1], r = f[x][2];
                if (o && x >= objectRegion.x && x < objectRegion.br().x) {
                    const cv::Vec4b& v = o[x - objectRegion.x];
                    const float a = v[3] * (1.0f / 255.0f);
                    b += a * (v[0] - b);
                    g += a * (v[1] - g);
                    r += a * (v[2] - r);
                }
                if (n) {
                    const float a = n[x][3] * (1.0f / 255.0f);
                    b += a * (n[x][0] - b);
                    g += a * (n[x][1] - g);
                    r += a * (n[x][2] - r);
                }
                acc[3 * x] += b;
                acc[3 * x + 1] += g;
                acc[3 * x + 2] += r;
            }
        }
    }
    sum *= 1.0 / S;

    // Sensor noise, stronger in brighter pixels.
    cv::RNG rng(static_cast<uint64_t>(params_.Seed) * 7368787u + static_cast<uint64_t>(frame) * 2654435761u + 1u);
    cv::Mat noise(H, W, CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    for (int y = 0; y < H; ++y) {
        float* v = sum.ptr<float>(y);
        const float* z = noise.ptr<float>(y);
        for (int k = 0; k < 3 * W; ++k) {
            const float level = std::max(v[k], 0.0f);
            // Added after the samples are averaged, so that blur does not thin it out. At level
            // 100 the deviation is ReadNoise + 10 * ShotNoise.
            v[k] += z[k] * static_cast<float>(params_.ReadNoise + params_.ShotNoise * std::sqrt(level));
        }
    }
    cv::Mat bgr;
    sum.convertTo(bgr, CV_8U);
    // The loss comes after the noise, as a codec would see it, and works on the 8-bit picture. A
    // quality of 0 or less turns it off.
    if (params_.CodecQuality > 0) BlockQuantise(&bgr, params_.CodecQuality);
    cv::cvtColor(bgr, *out, cv::COLOR_BGR2BGRA);
}

cv::Mat CameraClip::FrameBgra(int frame) const {
    cv::Mat out;
    RenderFrame(frame, &out);
    return out;
}

cv::Mat CameraClip::FrameGrey(int frame) const {
    cv::Mat grey;
    cv::cvtColor(FrameBgra(frame), grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

// Returns where the far-layer point seen at pixel at in one frame appears in the other: a
// position, not a displacement. Without roll, a camera that moves from X = 10 to X = 14 moves the
// point 4 px to the left. Both poses are those of the frame time, so the delay between rows is not
// included.
cv::Point2d CameraClip::FarPointMotion(int from, int to, cv::Point2d at) const {
    const CameraPose a = Pose(from), b = Pose(to);
    const cv::Point2d centre(0.5 * (params_.Width - 1), 0.5 * (params_.Height - 1));
    // Frame pixel q of a view sees the layer point R(roll) (q - centre) + pose.
    const cv::Point2d d = at - centre;
    const double lx = std::cos(a.Roll) * d.x - std::sin(a.Roll) * d.y + a.X - b.X;
    const double ly = std::sin(a.Roll) * d.x + std::cos(a.Roll) * d.y + a.Y - b.Y;
    return cv::Point2d(std::cos(b.Roll) * lx + std::sin(b.Roll) * ly, -std::sin(b.Roll) * lx + std::cos(b.Roll) * ly) +
           centre;
}

bool CameraClip::WriteTruthCsv(const std::string& path) const {
    return WriteTruthRows(
        path, params_.Frames, [this](int i) { return Pose(i); }, [this](int i) { return IntendedPose(i); });
}

// Replaces all of *params on success, including a size or seed the caller had set, so those must
// be set afterwards. An unknown name returns false and leaves *params as it was. A null pointer
// only tests the name.
bool CameraClipPreset(const std::string& name, CameraClipParams* params) {
    CameraClipParams p;
    if (name == "strong") {
        p.Shake = CameraShake::Handheld;
    } else if (name == "walking") {
        p.Shake = CameraShake::Walking;
    } else if (name == "drift") {
        p.Shake = CameraShake::Steady;
        // A still day: a shorter exposure and a faster readout than the hand-held cameras'.
        p.Exposure = 0.3;
        p.Readout = 0.3;
    } else {
        return false;
    }
    if (params != nullptr) *params = p;
    return true;
}

// Must list the same names that CameraClipPreset compares against.
std::vector<std::string> CameraClipPresetNames() { return {"strong", "walking", "drift"}; }

}  // namespace QuillaneKit
