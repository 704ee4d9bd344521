/*
 * Renders test clips by warping one large still texture for each frame, along a camera motion that
 * is known exactly. Both constructors draw the texture and store one matrix per frame that maps
 * output pixels to texture points; RenderFrame applies that matrix and adds noise, and the other
 * frame getters go through it. A clip built from a step function fills steps_, while one built
 * from parameters fills smooth_ and jitter_, so each kind answers only its own motion queries.
 * Random draws come from generators seeded in sequence, so adding or moving a draw changes
 * everything drawn after it.
 */
#include "kit/ShakyClip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

namespace QuillaneKit {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

cv::Scalar RandomColour(cv::RNG& rng) {
    return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256), 255);
}

// Stationary first-order autoregressive noise with standard deviation sigma.
std::vector<double> CorrelatedNoise(cv::RNG& rng, int count, double sigma, double correlation) {
    std::vector<double> out(static_cast<size_t>(std::max(count, 0)));
    // Scales the fresh noise so that the variance stays at one: with correlation 0.7 it is
    // sqrt(0.51), about 0.714, and 0.49 + 0.51 = 1.
    const double innovation = std::sqrt(std::max(0.0, 1.0 - correlation * correlation));
    // Starting from a full-variance draw, not from zero, gives the first frames the same spread as
    // the later ones.
    double value = rng.gaussian(1.0);
    for (double& v : out) {
        v = sigma * value;
        value = correlation * value + innovation * rng.gaussian(1.0);
    }
    return out;
}

// White noise through a Gaussian low-pass of `sigma` samples, scaled to an RMS of `rms` about
// its mean over the `count` samples returned. The noise runs on beyond both ends, so that the
// ends are filtered like the middle.
std::vector<double> Wander(cv::RNG& rng, int count, double sigma, double rms) {
    std::vector<double> out(static_cast<size_t>(std::max(count, 0)));
    if (count <= 0) return out;
    // The floor keeps the exponent below from dividing by zero when the caller asks for no
    // smoothing.
    sigma = std::max(sigma, 0.5);
    const int radius = static_cast<int>(std::ceil(4.0 * sigma));  // a cut at 3 sigma leaks fast motion
    // A sigma of 18 samples gives a radius of 72, hence count + 144 noise values; the index i +
    // radius + k below then stays inside the vector for each output sample.
    std::vector<double> white(static_cast<size_t>(count + 2 * radius));
    for (double& w : white) w = rng.gaussian(1.0);
    for (int i = 0; i < count; ++i) {
        double sum = 0.0;
        for (int k = -radius; k <= radius; ++k) {
            // The weights are left unnormalised, because the result is rescaled to the requested
            // RMS afterwards.
            sum += std::exp(-0.5 * k * k / (sigma * sigma)) * white[static_cast<size_t>(i + radius + k)];
        }
        out[static_cast<size_t>(i)] = sum;
    }
    double mean = 0.0, square = 0.0;
    for (double v : out) mean += v;
    mean /= count;
    for (double v : out) square += (v - mean) * (v - mean);
    // A single sample equals its own mean, so square is zero and the output is zero rather than a
    // division by zero.
    const double scale = square > 0.0 ? rms / std::sqrt(square / count) : 0.0;
    for (double& v : out) v = (v - mean) * scale;
    return out;
}

// Offset of the end pan at each frame: zero before the last `frames` steps, then a speed that
// rises as a raised cosine over the first half of them and holds; `total` at the last frame.
std::vector<double> EndPan(int count, int frames, double total) {
    std::vector<double> out(static_cast<size_t>(std::max(count, 0)), 0.0);
    // At most count - 1 steps can move, which leaves frame 0 at offset zero; an empty clip gives a
    // negative number here and returns just below.
    frames = std::min(frames, count - 1);
    if (frames < 1 || total == 0.0) return out;
    std::vector<double> speed(static_cast<size_t>(frames));
    // At least 1, so that a pan of a single step gets full speed at once and sum cannot be zero.
    const double rise = std::max(1.0, 0.5 * frames);
    double sum = 0.0;
    for (int k = 0; k < frames; ++k) {
        // With 4 steps, rise is 2 and the speeds are 0.5, 1, 1, 1. For a total of 70 the offsets
        // become 10, 30, 50 and 70.
        speed[static_cast<size_t>(k)] = 0.5 * (1.0 - std::cos(kPi * std::min((k + 1) / rise, 1.0)));
        sum += speed[static_cast<size_t>(k)];
    }
    double at = 0.0;
    for (int k = 0; k < frames; ++k) {
        at += total * speed[static_cast<size_t>(k)] / sum;
        out[static_cast<size_t>(count - frames + k)] = at;
    }
    return out;
}

// Adds Gaussian noise to an 8-bit grey image, or to the three colour channels of a BGRA one.
void AddNoise(cv::Mat* image, cv::RNG& rng, double sigma) {
    cv::Mat noise;
    // The alpha channel gets a noise plane of zeros, so adding noise leaves the coverage as it
    // was.
    if (image->channels() == 4) {
        cv::Mat colour(image->size(), CV_16SC3);
        rng.fill(colour, cv::RNG::NORMAL, 0.0, sigma);
        cv::merge(std::vector<cv::Mat>{colour, cv::Mat::zeros(image->size(), CV_16SC1)}, noise);
    } else {
        noise.create(image->size(), CV_16SC(image->channels()));
        rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    }
    const int type = image->type();
    cv::Mat wide;
    // The sum is taken in signed 16 bits so that negative noise survives; the conversion back
    // clamps to 0..255 instead of wrapping.
    image->convertTo(wide, noise.type());
    wide += noise;
    wide.convertTo(*image, type);
}

}  // namespace

// Lays smooth shading from a coarse random grid, then scatters hard-edged shapes over it in draw
// order, later ones covering earlier ones. The work stays in float until the end.
cv::Mat MakeTexture(cv::Size size, uint64_t seed) {
    cv::RNG rng(seed);
    // One grid node for about 24 pixels, and never fewer than three a side: 640x360 gives a grid
    // of 29x18.
    cv::Mat coarse(size.height / 24 + 3, size.width / 24 + 3, CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, 40.0, 215.0);
    cv::Mat texture;
    cv::resize(coarse, texture, size, 0, 0, cv::INTER_CUBIC);
    // One shape per 700 square pixels, so 329 of them at 640x360.
    const int32_t shapes = static_cast<int32_t>(static_cast<int64_t>(size.area()) / 700);
    for (int32_t i = 0; i < shapes; ++i) {
        const cv::Point at(rng.uniform(0, size.width), rng.uniform(0, size.height));
        // Dark or bright shapes on the mid-grey shading: strong corners.
        const double grey = rng.uniform(0, 2) ? rng.uniform(195.0, 255.0) : rng.uniform(0.0, 60.0);
        if (rng.uniform(0, 3) == 0) {
            cv::circle(texture, at, rng.uniform(3, 14), cv::Scalar(grey), cv::FILLED, cv::LINE_AA);
        } else {
            const cv::Size extent(rng.uniform(4, 30), rng.uniform(4, 30));
            cv::rectangle(texture, cv::Rect(at, extent), cv::Scalar(grey), cv::FILLED);
        }
    }
    // OpenCV antialiases only on 8-bit images and this one is still float, so this blur is what
    // softens the shape edges.
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 0.5);
    cv::Mat out;
    // Cubic upscaling can overshoot the grid's range; the conversion clamps whatever leaves
    // 0..255.
    texture.convertTo(out, CV_8U);
    return out;
}

cv::Mat MakeTexturedStill(int width, int height, uint32_t seed) {
    CV_Assert(width > 0 && height > 0);
    // The shifted seed fits in 33 bits, so different seeds give different generator states.
    cv::RNG rng(0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 1 | 1));

    // Multi-scale value noise: random grids from 256-pixel cells down to 4-pixel cells.
    cv::Mat sum(height, width, CV_32FC3, cv::Scalar::all(0));
    double amplitude = 1.0, total = 0.0;
    for (int cell = 256; cell >= 4; cell /= 2) {
        cv::Mat grid(height / cell + 3, width / cell + 3, CV_32FC3);
        rng.fill(grid, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::Mat up;
        cv::resize(grid, up, cv::Size(grid.cols * cell, grid.rows * cell), 0, 0, cv::INTER_CUBIC);
        // The grid has three spare cells a side, and the crop starts one cell in, so more than a
        // cell also remains at the far side and the border handling of the resize stays out of the
        // picture. For width 640 and cell 256, the enlarged grid is 1280 wide and columns 256 to
        // 895 are used.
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
        // Stretches each channel to mean 128 and deviation 48, since averaging many scales
        // flattens the contrast. The floor avoids dividing by zero on a channel without variation.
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
        // Squaring the draw favours small shapes: at 640x360 reach is 20, and the middle draw of
        // 0.525 gives a size of 5.
        const int size = std::max(3, static_cast<int>(reach * std::pow(rng.uniform(0.05, 1.0), 2.0)));
        const cv::Scalar colour = RandomColour(rng);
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
                // The angle jitter of 0.3 is less than half the spacing even with five corners
                // (about 1.26), so the corners keep their order around the centre.
                const double angle = start + 2 * kPi * k / corners + rng.uniform(-0.3, 0.3);
                const double radius = size * rng.uniform(0.5, 1.0);
                polygon.emplace_back(centre.x + static_cast<int>(radius * std::cos(angle)),
                                     centre.y + static_cast<int>(radius * std::sin(angle)));
            }
            cv::fillPoly(still, std::vector<std::vector<cv::Point>>{polygon}, colour, cv::LINE_AA);
            break;
        }
        case 3: {
            // The upper bound of an integer uniform is exclusive, hence the + 1 for a symmetric
            // range.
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
    AddNoise(&still, rng, 5.0);
    return still;
}

// Sets the texture together with the interpolation and border mode that RenderFrame will use for
// it, so the three must change together. GreyShapes gives one channel, otherwise the texture is
// BGRA, and that decides the type Frame returns. The still takes only the low 32 bits of the seed.
void ShakyClip::MakeTextureOf(ClipTexture kind, cv::Size size, uint64_t seed, const TextureLook& look) {
    if (kind == ClipTexture::GreyShapes) {
        texture_ = MakeTexture(size, seed);
        interpolation_ = cv::INTER_LINEAR;
        border_ = cv::BORDER_REFLECT;
    } else {
        texture_ = MakeTexturedStill(size.width, size.height, static_cast<uint32_t>(seed));
        interpolation_ = cv::INTER_CUBIC;
        border_ = cv::BORDER_REPLICATE;
    }
    if (look.BlurSigma > 0.0) cv::GaussianBlur(texture_, texture_, cv::Size(0, 0), look.BlurSigma);
    // Contrast pivots on mid-grey: at 0.45 the offset is 70.4, so 128 stays 128 and 28 becomes 83.
    if (look.Contrast != 1.0) texture_.convertTo(texture_, texture_.type(), look.Contrast, 128.0 * (1.0 - look.Contrast));
}

// Builds a clip from the content motion between neighbouring frames. The function is called once
// for each frame from 1 on, in order, and step 0 keeps its default value. No smooth or jitter path
// is filled, so the pose getters throw and WriteTruthCsv returns false for such a clip.
ShakyClip::ShakyClip(cv::Size frameSize, int32_t times, const std::function<CameraStep(int32_t)>& motion,
                     uint64_t seed, ClipTexture texture, const TextureLook& look)
    : size_(frameSize) {
    params_.Width = frameSize.width;
    params_.Height = frameSize.height;
    params_.Frames = std::max(times, 1);
    params_.Texture = texture;
    // A quarter of the frame on each side: 640x360 gets a 960x540 texture. A path that drifts
    // beyond this margin shows the border mode's fill instead of texture.
    const cv::Size margin(frameSize.width / 4, frameSize.height / 4);
    MakeTextureOf(texture, cv::Size(frameSize.width + 2 * margin.width, frameSize.height + 2 * margin.height), seed,
                  look);
    const cv::Point2d origin(margin.width, margin.height);  // frame 0's top-left corner in the texture
    const double cx = frameSize.width / 2.0, cy = frameSize.height / 2.0;
    steps_.resize(static_cast<size_t>(std::max(times, 1)));
    // Frame-0 coordinates to frame-j coordinates.
    cv::Matx33d toFrame = cv::Matx33d::eye();
    toTexture_.reserve(steps_.size());
    for (int32_t j = 0; j < static_cast<int32_t>(steps_.size()); ++j) {
        if (j > 0) {
            const CameraStep step = motion(j);
            steps_[static_cast<size_t>(j)] = step;
            const double c = std::cos(step.Roll) * step.Zoom, s = std::sin(step.Roll) * step.Zoom;
            // p' = centre + zR (p - centre) + d
            const cv::Matx33d S(c, -s, cx - c * cx + s * cy + step.Dx,  //
                                s, c, cy - s * cx - c * cy + step.Dy,   //
                                0, 0, 1);
            // The step acts on coordinates of frame j - 1, so it multiplies from the left; the
            // other order would turn each step about the wrong centre once the path has moved.
            toFrame = S * toFrame;
        }
        // Frame j's pixel q shows the texture at origin + toFrame^-1 (q).
        const cv::Matx33d fromFrame = toFrame.inv();
        toTexture_.emplace_back(fromFrame(0, 0), fromFrame(0, 1), fromFrame(0, 2) + origin.x,  //
                                fromFrame(1, 0), fromFrame(1, 1), fromFrame(1, 2) + origin.y);
    }
}

// Builds the path first, sizes the texture to cover it, and only then forms the matrices, which
// need the texture's final size.
ShakyClip::ShakyClip(const ShakyClipParams& params) : size_(params.Width, params.Height), params_(params) {
    CV_Assert(params.Width > 0 && params.Height > 0 && params.Frames > 0);
    // At a correlation of 1 the fresh noise would vanish and the jitter would freeze at a constant
    // offset.
    CV_Assert(params.JitterCorrelation >= 0.0 && params.JitterCorrelation < 1.0);
    const int n = params.Frames;
    // A negative PanPx asks for 6% of the width, 38.4 px at 640; zero is a real value and means no
    // pan.
    const double pan = params.PanPx >= 0.0 ? params.PanPx : 0.06 * params.Width;

    cv::RNG rng(0xC0FFEEull + static_cast<uint64_t>(params.Seed) * 7919u);
    smooth_.resize(static_cast<size_t>(n));
    if (params.Path == ClipPath::Wander) {
        // The smoothing is given in seconds and converted to frames, so 0.6 s at 30 frames per
        // second is a sigma of 18 frames.
        const double sigma = params.WanderSeconds * params.FrameRate;
        const std::vector<double> wx = Wander(rng, n, sigma, pan), wy = Wander(rng, n, sigma, 0.5 * pan),
                                  wr = Wander(rng, n, sigma, Radians(params.SmoothRollDeg));
        for (size_t i = 0; i < smooth_.size(); ++i) smooth_[i] = CameraPose{wx[i], wy[i], wr[i]};
    } else {
        // Two slow sines per axis, one to two cycles over the clip.
        double phase[6];
        for (double& p : phase) p = rng.uniform(0.0, 2 * kPi);
        for (int i = 0; i < n; ++i) {
            const double u = 2 * kPi * i / n;
            CameraPose& s = smooth_[static_cast<size_t>(i)];
            // The two weights add up to one on each axis, which bounds X by pan, Y by half of it
            // and the roll by SmoothRollDeg.
            s.X = pan * (0.7 * std::sin(u + phase[0]) + 0.3 * std::sin(2.2 * u + phase[1]));
            s.Y = 0.5 * pan * (0.6 * std::sin(1.3 * u + phase[2]) + 0.4 * std::sin(2.0 * u + phase[3]));
            s.Roll = Radians(params.SmoothRollDeg) *
                     (0.8 * std::sin(0.9 * u + phase[4]) + 0.2 * std::sin(1.7 * u + phase[5]));
        }
    }
    const std::vector<double> endPan =
        EndPan(n, static_cast<int>(std::lround(params.EndPanSeconds * params.FrameRate)), params.EndPanPx);
    // The end pan joins the smooth path, not the jitter, so the truth file lists it as intended
    // motion for both kinds of path.
    for (size_t i = 0; i < smooth_.size(); ++i) smooth_[i].X += endPan[i];
    const std::vector<double> jx = CorrelatedNoise(rng, n, params.JitterPx, params.JitterCorrelation);
    const std::vector<double> jy = CorrelatedNoise(rng, n, params.JitterPx, params.JitterCorrelation);
    const std::vector<double> jr = CorrelatedNoise(rng, n, Radians(params.RollJitterDeg), params.JitterCorrelation);
    jitter_.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < jitter_.size(); ++i) jitter_[i] = CameraPose{jx[i], jy[i], jr[i]};

    // The texture is large enough for every view of the path, with a few pixels to spare.
    double halfW = 0.0, halfH = 0.0;
    for (int i = 0; i < n; ++i) {
        const CameraPose p = Pose(i);
        const double c = std::abs(std::cos(p.Roll)), s = std::abs(std::sin(p.Roll));
        // Half the bounding box of the rotated frame plus its offset. Without roll, 640 columns
        // and a largest offset of 40 give 360, hence a texture 728 wide.
        halfW = std::max(halfW, std::abs(p.X) + 0.5 * (params.Width * c + params.Height * s));
        halfH = std::max(halfH, std::abs(p.Y) + 0.5 * (params.Width * s + params.Height * c));
    }
    const int textureW = 2 * static_cast<int>(std::ceil(halfW)) + 8;
    const int textureH = 2 * static_cast<int>(std::ceil(halfH)) + 8;
    MakeTextureOf(params.Texture, cv::Size(textureW, textureH), params.Seed, params.Look);

    // Output pixel q looks at texture point R(roll) (q - c_out) + c_texture + (X, Y).
    const double cox = 0.5 * (params.Width - 1), coy = 0.5 * (params.Height - 1);
    toTexture_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const CameraPose p = Pose(i);
        const double c = std::cos(p.Roll), s = std::sin(p.Roll);
        const double csx = 0.5 * (texture_.cols - 1) + p.X, csy = 0.5 * (texture_.rows - 1) + p.Y;
        // The last column makes the frame's centre land on the texture's centre plus the pose. A
        // positive X therefore moves the view right and the content left, the opposite sense to a
        // CameraStep's Dx.
        toTexture_.emplace_back(c, -s, csx - (c * cox - s * coy), s, c, csy - (s * cox + c * coy));
    }
}

// Fills a fresh set and copies it out only for a known name, so a failed lookup leaves the
// caller's parameters untouched. A null params just tests the name.
bool ShakyClipPreset(const std::string& name, ShakyClipParams* params) {
    ShakyClipParams p;
    if (name == "shaky") {
        // The defaults.
    } else if (name == "steady") {
        p.Width = 854;
        p.Height = 480;
        p.Frames = 240;
        // An explicit zero is needed, as a negative value would select the default pan. With the
        // smooth roll also zero, the end pan is the only smooth motion left.
        p.PanPx = 0.0;
        p.SmoothRollDeg = 0.0;
        p.JitterPx = 0.25;
        p.RollJitterDeg = 0.01;
        p.JitterCorrelation = 0.5;
        p.NoiseSigma = 2.0;
        p.Look = TextureLook{1.2, 0.45};
        p.EndPanPx = 80.0;
        p.EndPanSeconds = 1.0;
    } else if (name == "handheld") {
        p.Width = 854;
        p.Height = 480;
        p.Frames = 240;
        p.Path = ClipPath::Wander;
        p.WanderSeconds = 0.6;
        p.PanPx = 24.0;
        p.SmoothRollDeg = 0.6;
        p.JitterPx = 1.8;
        p.RollJitterDeg = 0.12;
        p.JitterCorrelation = 0.7;
        p.NoiseSigma = 1.0;
        p.Look = TextureLook{0.6, 0.85};
    } else {
        return false;
    }
    if (params != nullptr) *params = p;
    return true;
}

// Must list the same names as the branches of ShakyClipPreset.
std::vector<std::string> ShakyClipPresetNames() { return {"shaky", "steady", "handheld"}; }

const CameraStep& ShakyClip::Step(int32_t j) const {
    CV_Assert(!steps_.empty());  // a clip moved by steps
    // A frame outside the clip throws, a negative one included, since the cast turns it into a
    // huge index.
    return steps_.at(static_cast<size_t>(j));
}

CameraPose ShakyClip::SmoothPose(int32_t frame) const { return smooth_.at(static_cast<size_t>(frame)); }

CameraPose ShakyClip::JitterPose(int32_t frame) const { return jitter_.at(static_cast<size_t>(frame)); }

// The constructor renders from this same sum, which keeps the reported pose and the picture in
// agreement.
CameraPose ShakyClip::Pose(int32_t frame) const {
    const CameraPose s = SmoothPose(frame), j = JitterPose(frame);
    return CameraPose{s.X + j.X, s.Y + j.Y, s.Roll + j.Roll};
}

bool WriteTruthRows(const std::string& path, int frames, const std::function<CameraPose(int)>& pose,
                    const std::function<CameraPose(int)>& smooth) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "frame,x,y,roll_deg,smooth_x,smooth_y,smooth_roll_deg\n");
    for (int i = 0; i < frames; ++i) {
        const CameraPose p = pose(i), s = smooth(i);
        std::fprintf(f, "%d,%.4f,%.4f,%.5f,%.4f,%.4f,%.5f\n", i, p.X, p.Y, p.Roll * 180.0 / kPi, s.X, s.Y,
                     s.Roll * 180.0 / kPi);
    }
    // Closing writes out what is still buffered, so a failure at that point is reported too.
    return std::fclose(f) == 0;
}

bool ShakyClip::WriteTruthCsv(const std::string& path) const {
    if (smooth_.empty()) return false;
    return WriteTruthRows(
        path, params_.Frames, [this](int i) { return Pose(i); }, [this](int i) { return SmoothPose(i); });
}

void ShakyClip::RenderFrame(int32_t j, cv::Mat* out) const {
    // The stored matrices already map output to texture; without WARP_INVERSE_MAP, warpAffine
    // would invert them again.
    cv::warpAffine(texture_, *out, toTexture_.at(static_cast<size_t>(j)), size_, interpolation_ | cv::WARP_INVERSE_MAP,
                   border_);
    if (params_.NoiseSigma > 0.0) {
        // Seeding from the clip's seed and the frame number makes a frame's noise independent of
        // which frames were rendered before it, and repeat renders identical.
        cv::RNG rng(static_cast<uint64_t>(params_.Seed) * 1000003u + static_cast<uint64_t>(j) + 1);
        AddNoise(out, rng, params_.NoiseSigma);
    }
}

cv::Mat ShakyClip::Frame(int32_t j) const {
    cv::Mat out;
    RenderFrame(j, &out);
    return out;
}

cv::Mat ShakyClip::FrameGrey(int32_t j) const {
    cv::Mat frame = Frame(j);
    if (frame.channels() == 1) return frame;
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

cv::Mat ShakyClip::FrameBgra(int32_t j) const {
    cv::Mat frame = Frame(j);
    if (frame.channels() == 4) return frame;
    cv::Mat bgra;
    cv::cvtColor(frame, bgra, cv::COLOR_GRAY2BGRA);
    return bgra;
}

// Interlaces two consecutive frames into one picture: with f = 3 and firstParity 0, the even rows
// come from frame 6 and the odd rows from frame 7. Both must exist, so the clip needs at least 2f
// + 2 frames.
cv::Mat ShakyClip::WovenFrame(int32_t f, int32_t firstParity) const {
    const cv::Mat a = Frame(2 * f), b = Frame(2 * f + 1);
    cv::Mat out(size_, a.type());
    for (int32_t y = 0; y < size_.height; ++y) ((y % 2 == firstParity) ? a : b).row(y).copyTo(out.row(y));
    return out;
}

// Takes every second row, starting at row parity (0 or 1). An odd height loses its last row: 5
// rows give 2, from rows 0 and 2 or from 1 and 3.
cv::Mat ShakyClip::FieldImage(int32_t j, int32_t parity) const {
    const cv::Mat frame = Frame(j);
    cv::Mat out(size_.height / 2, size_.width, frame.type());
    for (int32_t y = 0; y < out.rows; ++y) frame.row(2 * y + parity).copyTo(out.row(y));
    return out;
}

}  // namespace QuillaneKit
