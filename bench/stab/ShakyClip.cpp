/*
 * Builds a test clip whose camera motion is known exactly. The constructor draws a smooth path and
 * correlated jitter, sizes a still so that each view of their sum fits on it, and paints that
 * still. Rendering then just warps the still by the frame's pose and optionally adds noise. Path
 * and jitter come from one generator in sequence, so adding or moving a draw changes the clip that
 * a given seed produces. Nothing is modified after construction, so frames can be rendered in any
 * order.
 */
#include "bench/stab/ShakyClip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

namespace QuillaneBench {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

cv::Scalar RandomColour(cv::RNG& rng) {
    return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256), 255);
}

// Stationary first-order autoregressive noise with standard deviation sigma.
std::vector<double> CorrelatedNoise(cv::RNG& rng, int count, double sigma, double correlation) {
    std::vector<double> out(static_cast<size_t>(std::max(count, 0)));
    // Keeps the variance at 1 from step to step: a correlation of 0.5 gives 0.866, and 0.25 + 0.75
    // = 1. The first value already has unit variance, so no warm-up is needed.
    const double innovation = std::sqrt(std::max(0.0, 1.0 - correlation * correlation));
    double value = rng.gaussian(1.0);
    for (double& v : out) {
        v = sigma * value;
        value = correlation * value + innovation * rng.gaussian(1.0);
    }
    return out;
}

// Adds Gaussian noise to the three colour channels of a BGRA image.
void AddColourNoise(cv::Mat* bgra, cv::RNG& rng, double sigma) {
    // Signed 16-bit holds negative noise and sums outside 0..255; the final conversion to 8 bits
    // saturates them. The zero fourth channel leaves alpha as it was.
    cv::Mat colour(bgra->size(), CV_16SC3);
    rng.fill(colour, cv::RNG::NORMAL, 0.0, sigma);
    cv::Mat noise;
    cv::merge(std::vector<cv::Mat>{colour, cv::Mat::zeros(bgra->size(), CV_16SC1)}, noise);
    cv::Mat wide;
    bgra->convertTo(wide, CV_16SC4);
    wide += noise;
    wide.convertTo(*bgra, CV_8UC4);
}

}  // namespace

cv::Mat MakeTexturedStill(int width, int height, uint32_t seed) {
    CV_Assert(width > 0 && height > 0);
    // Distinct seeds give distinct states, and the constant's high bits, out of reach of a 32-bit
    // seed, keep the state from being zero.
    cv::RNG rng(0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 1 | 1));

    // Multi-scale value noise: random grids from 256-pixel cells down to 4-pixel cells.
    cv::Mat sum(height, width, CV_32FC3, cv::Scalar::all(0));
    double amplitude = 1.0, total = 0.0;
    for (int cell = 256; cell >= 4; cell /= 2) {
        // One spare cell before the crop and at least one after it keep the resize's border
        // handling out of the picture. For width 1000 and cell 256, 6 columns make 1536 pixels, of
        // which 256 to 1255 are used.
        cv::Mat grid(height / cell + 3, width / cell + 3, CV_32FC3);
        rng.fill(grid, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::Mat up;
        cv::resize(grid, up, cv::Size(grid.cols * cell, grid.rows * cell), 0, 0, cv::INTER_CUBIC);
        sum += amplitude * up(cv::Rect(cell, cell, width, height));
        total += amplitude;
        amplitude *= 0.7;
    }
    sum /= total;
    cv::Scalar mean, deviation;
    cv::meanStdDev(sum, mean, deviation);
    cv::Mat still;
    std::vector<cv::Mat> channels;
    cv::split(sum, channels);
    for (int c = 0; c < 3; ++c) {
        // Brings each channel to mean 128 and deviation 48, whatever the random grids gave. With
        // mean 0.5 and deviation 0.12 the gain is 400 and the offset -72, so 0.62 becomes 176. The
        // floor avoids dividing by zero on a flat channel.
        const double gain = 48.0 / std::max(deviation[c], 1e-6);
        channels[static_cast<size_t>(c)].convertTo(channels[static_cast<size_t>(c)], CV_8U, gain,
                                                   128.0 - gain * mean[c]);
    }
    cv::merge(channels, still);
    cv::cvtColor(still, still, cv::COLOR_BGR2BGRA);

    // Shapes with sharp corners at many sizes, about one per 5000 square pixels.
    const int shapes = std::max(8, static_cast<int>(static_cast<int64_t>(width) * height / 5000));
    const int reach = std::max(8, std::min(width, height) / 18);
    for (int i = 0; i < shapes; ++i) {
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        // Squaring the random share favours small shapes: with reach 60, a draw of 0.5 gives size
        // 15 and the smallest draws end at the floor of 3.
        const int size = std::max(3, static_cast<int>(reach * std::pow(rng.uniform(0.05, 1.0), 2.0)));
        const cv::Scalar colour = RandomColour(rng);
        // Draws 0 to 4: polygons hold two of the five values and so come up twice as often, and 4
        // falls to the text in default.
        switch (rng.uniform(0, 5)) {
        case 0:
            cv::circle(still, centre, size, colour, cv::FILLED, cv::LINE_AA);
            break;
        case 1:
        case 2: {
            const int corners = 3 + rng.uniform(0, 3);
            const double start = rng.uniform(0.0, 2 * kPi);
            std::vector<cv::Point> polygon;
            for (int k = 0; k < corners; ++k) {
                // The shift of at most 0.3 rad is under half the spacing of even five corners
                // (0.63 rad), so the corners keep their order around the centre and the outline
                // does not cross itself.
                const double angle = start + 2 * kPi * k / corners + rng.uniform(-0.3, 0.3);
                const double radius = size * rng.uniform(0.5, 1.0);
                polygon.emplace_back(centre.x + static_cast<int>(radius * std::cos(angle)),
                                     centre.y + static_cast<int>(radius * std::sin(angle)));
            }
            cv::fillPoly(still, std::vector<std::vector<cv::Point>>{polygon}, colour, cv::LINE_AA);
            break;
        }
        case 3: {
            const cv::Point end(centre.x + rng.uniform(-2 * size, 2 * size + 1),
                                centre.y + rng.uniform(-2 * size, 2 * size + 1));
            cv::line(still, centre, end, colour, rng.uniform(1, 5), cv::LINE_AA);
            break;
        }
        default: {
            const std::string text = std::to_string(rng.uniform(0, 100000));
            cv::putText(still, text, centre, cv::FONT_HERSHEY_SIMPLEX, std::max(0.3, size / 40.0), colour,
                        std::max(1, size / 30), cv::LINE_AA);
            break;
        }
        }
    }

    // Fine grain, so that flat shapes still carry some texture.
    AddColourNoise(&still, rng, 5.0);
    return still;
}

// The order matters: the still's size depends on the final poses, so smooth_ and jitter_ must be
// filled before Pose is called and the still is made last.
ShakyClip::ShakyClip(const ShakyClipParams& params) : params_(params) {
    CV_Assert(params.Width > 0 && params.Height > 0 && params.Frames > 0);
    CV_Assert(params.JitterCorrelation >= 0.0 && params.JitterCorrelation < 1.0);
    const int n = params.Frames;
    const double pan = params.PanPx >= 0.0 ? params.PanPx : 0.06 * params.Width;

    cv::RNG rng(0xC0FFEEull + static_cast<uint64_t>(params.Seed) * 7919u);
    // Smooth path: two slow sines per axis, one to two cycles over the clip.
    double phase[6];
    for (double& p : phase) p = rng.uniform(0.0, 2 * kPi);
    smooth_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double u = 2 * kPi * i / n;
        CameraPose& s = smooth_[static_cast<size_t>(i)];
        // The weights in each sum add up to 1, so pan bounds X, half of pan bounds Y, and
        // SmoothRollDeg bounds the smooth roll.
        s.X = pan * (0.7 * std::sin(u + phase[0]) + 0.3 * std::sin(2.2 * u + phase[1]));
        s.Y = 0.5 * pan * (0.6 * std::sin(1.3 * u + phase[2]) + 0.4 * std::sin(2.0 * u + phase[3]));
        s.Roll = Radians(params.SmoothRollDeg) * (0.8 * std::sin(0.9 * u + phase[4]) + 0.2 * std::sin(1.7 * u + phase[5]));
    }
    const std::vector<double> jx = CorrelatedNoise(rng, n, params.JitterPx, params.JitterCorrelation);
    const std::vector<double> jy = CorrelatedNoise(rng, n, params.JitterPx, params.JitterCorrelation);
    const std::vector<double> jr = CorrelatedNoise(rng, n, Radians(params.RollJitterDeg), params.JitterCorrelation);
    jitter_.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < jitter_.size(); ++i) jitter_[i] = CameraPose{jx[i], jy[i], jr[i]};

    // The still is large enough for every view of the path, with a few pixels to spare.
    double halfW = 0.0, halfH = 0.0;
    for (int i = 0; i < n; ++i) {
        const CameraPose p = Pose(i);
        const double c = std::abs(std::cos(p.Roll)), s = std::abs(std::sin(p.Roll));
        // Half the bounding box of the rotated view plus its offset. At width 1920, roll 0 and X =
        // 100 this is 1060, so stillW becomes 2128 with 4 pixels to spare on each side.
        halfW = std::max(halfW, std::abs(p.X) + 0.5 * (params.Width * c + params.Height * s));
        halfH = std::max(halfH, std::abs(p.Y) + 0.5 * (params.Width * s + params.Height * c));
    }
    const int stillW = 2 * static_cast<int>(std::ceil(halfW)) + 8;
    const int stillH = 2 * static_cast<int>(std::ceil(halfH)) + 8;
    still_ = MakeTexturedStill(stillW, stillH, params.Seed);
}

CameraPose ShakyClip::Pose(int frame) const {
    const CameraPose s = SmoothPose(frame), j = JitterPose(frame);
    return CameraPose{s.X + j.X, s.Y + j.Y, s.Roll + j.Roll};
}

void ShakyClip::RenderFrame(int frame, cv::Mat* bgra) const {
    const CameraPose p = Pose(frame);
    // Output pixel q looks at still point R(roll) (q - c_out) + c_still + (X, Y).
    const double c = std::cos(p.Roll), s = std::sin(p.Roll);
    // Pixel centres lie on whole numbers, so the middle of 1920 columns is 959.5, not 960. Using
    // the plain half would shift rolled views slightly.
    const double cox = 0.5 * (params_.Width - 1), coy = 0.5 * (params_.Height - 1);
    const double csx = 0.5 * (still_.cols - 1) + p.X, csy = 0.5 * (still_.rows - 1) + p.Y;
    // The last column makes the output centre land on the still's centre plus the pose offset.
    // With a still 2128 wide, X = 100 and roll 0, it is 1163.5 - 959.5 = 204, so output column 0
    // reads still column 204. The matrix already runs from output to still, hence WARP_INVERSE_MAP
    // below.
    const cv::Matx23d toStill(c, -s, csx - (c * cox - s * coy), s, c, csy - (s * cox + c * coy));
    cv::warpAffine(still_, *bgra, toStill, cv::Size(params_.Width, params_.Height),
                   cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    if (params_.NoiseSigma > 0.0) {
        // A fresh generator for each frame, seeded from the clip seed and the frame number, makes
        // the noise independent of which frames were rendered before. The + 1 keeps the state
        // non-zero for seed 0 and frame 0.
        cv::RNG rng(static_cast<uint64_t>(params_.Seed) * 1000003u + static_cast<uint64_t>(frame) + 1);
        AddColourNoise(bgra, rng, params_.NoiseSigma);
    }
}

bool ShakyClip::WriteTruthCsv(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "frame,x,y,roll_deg,smooth_x,smooth_y,smooth_roll_deg\n");
    for (int i = 0; i < params_.Frames; ++i) {
        const CameraPose p = Pose(i), s = SmoothPose(i);
        std::fprintf(f, "%d,%.4f,%.4f,%.5f,%.4f,%.4f,%.5f\n", i, p.X, p.Y, p.Roll * 180.0 / kPi, s.X, s.Y,
                     s.Roll * 180.0 / kPi);
    }
    // Rows still in the buffer are written out by fclose, so its result counts towards success.
    return std::fclose(f) == 0;
}

}  // namespace QuillaneBench
