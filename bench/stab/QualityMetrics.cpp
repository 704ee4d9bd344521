/*
 * Measures the motion and likeness of consecutive grey frames and condenses them into summary
 * figures. For a pair, corners tracked forward and back feed a RANSAC similarity fit, optionally
 * refined by ECC, and a PSNR comes from the centre crop. The resulting series pass through a
 * Gaussian low-pass and a DFT, which separate slow motion from shake. Both meters queue one future
 * per pair and drain the queue from the front, so results land in frame order whichever thread
 * finishes first. Reading a result drains the queue before anything is computed.
 */
#include "bench/stab/QualityMetrics.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace QuillaneBench {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Mean(const std::vector<double>& x) {
    double sum = 0.0;
    for (double v : x) sum += v;
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

// Rotation and translation of the pair by ECC over the masked centre of the (tracking-size)
// frames a and b, started from `motion`; the tracked scale is kept.
void RefineDense(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask, double factor, FrameMotion* motion) {
    cv::Mat fa, fb;
    // ECC follows intensity gradients, so light smoothing keeps pixel noise from steering the fit.
    cv::GaussianBlur(a, fa, cv::Size(0, 0), 1.0);
    cv::GaussianBlur(b, fb, cv::Size(0, 0), 1.0);
    // The warp carries a point of `a` (the template) to its place in `b`.
    const double cx = 0.5 * (a.cols - 1), cy = 0.5 * (a.rows - 1);
    const double c = std::cos(motion->Angle), s = std::sin(motion->Angle);
    const double tx = motion->Dx / factor, ty = motion->Dy / factor;
    // Rotation about the picture centre followed by the shift: the last column is centre + shift -
    // R * centre. At angle 0 with cx = 50 and tx = 3 it is 50 + 3 - 50 = 3. ECC needs a
    // floating-point warp, hence float.
    cv::Mat warp = (cv::Mat_<float>(2, 3) << c, -s, cx + tx - (c * cx - s * cy), s, c, cy + ty - (s * cx + c * cy));
    const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-6);
    try {
        // Updates warp in place. The motion is not written until the checks below pass, so each
        // early return leaves the tracked fit whole.
        cv::findTransformECC(fa, fb, warp, cv::MOTION_EUCLIDEAN, stop, mask, 5);
    } catch (const cv::Exception&) {
        return;  // no convergence: the tracked fit stays
    }
    const double wc = warp.at<float>(0, 0), ws = warp.at<float>(1, 0);
    // The warp's last column is the shift of pixel (0, 0), so the centre is sent through the whole
    // warp to get its own displacement.
    const double mx = wc * cx + warp.at<float>(0, 1) * cy + warp.at<float>(0, 2);
    const double my = ws * cx + warp.at<float>(1, 1) * cy + warp.at<float>(1, 2);
    // A NaN would compare false against the distance limit below and slip through, so it is caught
    // here.
    if (!std::isfinite(mx) || !std::isfinite(my)) return;
    // A refinement that wanders off the tracked fit by more than a few pixels found another
    // optimum (a moving object, a repeated pattern): the tracked fit stays.
    if (std::hypot((mx - cx) - tx, (my - cy) - ty) > 4.0) return;
    motion->Dx = (mx - cx) * factor;
    motion->Dy = (my - cy) * factor;
    motion->Angle = std::atan2(ws, wc);
    motion->Dense = true;
}

}  // namespace

// Works at tracking size throughout and multiplies the shift by factor at the end. Early returns
// hand back the defaults (no motion, scale 1, Valid false). A fit with too few inliers does fill
// the fields but leaves Valid false, so callers must test Valid before using them.
FrameMotion EstimateFrameMotion(const cv::Mat& from, const cv::Mat& to, const MotionOptions& options) {
    CV_Assert(from.type() == CV_8UC1 && to.type() == CV_8UC1 && from.size() == to.size());
    FrameMotion result;
    cv::Mat a = from, b = to;
    double factor = 1.0;
    if (options.TrackWidth > 0 && from.cols > options.TrackWidth) {
        // A 1920x1080 frame with TrackWidth 960 gives factor 2 and a 960x540 picture. The new size
        // differs, so resize allocates fresh buffers and the caller's frames stay untouched.
        factor = static_cast<double>(from.cols) / options.TrackWidth;
        const cv::Size small(options.TrackWidth, std::max(1, static_cast<int>(std::lround(from.rows / factor))));
        cv::resize(from, a, small, 0, 0, cv::INTER_AREA);
        cv::resize(to, b, small, 0, 0, cv::INTER_AREA);
    }
    cv::Mat mask(a.size(), CV_8UC1, cv::Scalar(0));
    // At 960x540 and a margin of 0.1 the mask covers 768x432 pixels. A centre under 16 pixels on a
    // side is given up as unmeasurable.
    const int mx = static_cast<int>(a.cols * options.Margin), my = static_cast<int>(a.rows * options.Margin);
    if (a.cols - 2 * mx < 16 || a.rows - 2 * my < 16) return result;
    mask(cv::Rect(mx, my, a.cols - 2 * mx, a.rows - 2 * my)).setTo(255);

    std::vector<cv::Point2f> corners;
    // Half the side of the square each corner would get if they were spread evenly: 960 * 540 /
    // 300 = 1728, whose root is 41.6, so about 20.8 pixels. This stops one busy object from taking
    // all the corners.
    const double spacing = std::max(4.0, std::sqrt(double(a.cols) * a.rows / options.MaxCorners) * 0.5);
    cv::goodFeaturesToTrack(a, corners, options.MaxCorners, 0.005, spacing, mask, 3);
    if (corners.size() < 8) return result;

    const cv::Size window(21, 21);
    const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
    std::vector<cv::Point2f> forward, backward;
    std::vector<uchar> okForward, okBackward;
    std::vector<float> err;
    cv::calcOpticalFlowPyrLK(a, b, corners, forward, okForward, err, window, 4, stop);
    // Tracks the found points back into the first frame. A reliable track returns near its
    // starting corner, while one that slid onto something else usually does not.
    cv::calcOpticalFlowPyrLK(b, a, forward, backward, okBackward, err, window, 4, stop);
    std::vector<cv::Point2f> p, q;
    for (size_t i = 0; i < corners.size(); ++i) {
        if (!okForward[i] || !okBackward[i]) continue;
        const cv::Point2f d = backward[i] - corners[i];
        // Compares squares to avoid a root: with a limit of 0.5, an offset of (0.4, 0.4) gives
        // 0.32 > 0.25 and is dropped.
        if (d.dot(d) > options.BackTrackLimit * options.BackTrackLimit) continue;
        p.push_back(corners[i]);
        q.push_back(forward[i]);
    }
    if (p.size() < 8) return result;

    std::vector<uchar> inliers;
    const cv::Mat m = cv::estimateAffinePartial2D(p, q, inliers, cv::RANSAC, options.RansacThreshold, 2000, 0.995, 10);
    if (m.empty()) return result;
    // The fit has the form [c -s; s c] with the scale folded in, so hypot(c, s) is the scale and
    // atan2(s, c) the angle.
    const double c = m.at<double>(0, 0), s = m.at<double>(1, 0);
    // Displacement of the picture centre, back in the frames' own pixels.
    const double cx = 0.5 * (a.cols - 1), cy = 0.5 * (a.rows - 1);
    // The fit's last column moves pixel (0, 0), not the centre. A pure roll of 0.01 rad about a
    // centre at cx = 479.5 puts about -4.8 in the vertical entry although the centre stays put.
    const double mx2 = c * cx - s * cy + m.at<double>(0, 2), my2 = s * cx + c * cy + m.at<double>(1, 2);
    result.Dx = (mx2 - cx) * factor;
    result.Dy = (my2 - cy) * factor;
    result.Angle = std::atan2(s, c);
    result.Scale = std::hypot(c, s);
    result.Inliers = static_cast<int>(cv::countNonZero(inliers));
    result.Valid = result.Inliers >= 6;
    if (result.Valid && options.Dense) RefineDense(a, b, mask, factor, &result);
    return result;
}

double CentrePsnr(const cv::Mat& a, const cv::Mat& b, double cropShare) {
    CV_Assert(a.type() == CV_8UC1 && b.type() == CV_8UC1 && a.size() == b.size());
    cropShare = std::clamp(cropShare, 0.01, 1.0);
    const int w = std::max(1, static_cast<int>(a.cols * cropShare)), h = std::max(1, static_cast<int>(a.rows * cropShare));
    const cv::Rect centre((a.cols - w) / 2, (a.rows - h) / 2, w, h);
    const double norm = cv::norm(a(centre), b(centre), cv::NORM_L2SQR);
    const double mse = norm / (static_cast<double>(w) * h);
    // Avoids dividing by zero. The min below caps near-identical pictures at the same value: an
    // error of 1e-6 would otherwise give 108 dB, while an error of 1 gives 48.1 dB.
    if (mse <= 1e-10) return 100.0;
    return std::min(100.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

// Energies are added over all series before dividing, so a series with larger values weighs more
// and all must share one unit. Bin k is k cycles over the whole series: with 300 values, bin 5 is
// a period of 60.
double LowFrequencyShare(const std::vector<std::vector<double>>& series, int lowBins) {
    double low = 0.0, all = 0.0;
    for (const std::vector<double>& x : series) {
        const int n = static_cast<int>(x.size());
        if (n < 4) continue;
        const double mean = Mean(x);
        std::vector<double> centred(x.size());
        for (size_t i = 0; i < x.size(); ++i) centred[i] = x[i] - mean;
        cv::Mat spectrum;
        cv::dft(cv::Mat(centred).reshape(1, 1), spectrum, cv::DFT_COMPLEX_OUTPUT);
        // A real series mirrors its spectrum above n / 2, so those bins add nothing new. With
        // lowBins at 5, a series of 11 values or fewer has no bin above the band.
        for (int k = 1; k <= n / 2; ++k) {
            const cv::Vec2d v = spectrum.at<cv::Vec2d>(0, k);
            const double e = v[0] * v[0] + v[1] * v[1];
            all += e;
            if (k <= lowBins) low += e;
        }
    }
    return all > 0.0 ? low / all : 0.0;
}

std::vector<double> GaussianLowPass(const std::vector<double>& x, double sigma) {
    const int n = static_cast<int>(x.size());
    if (n == 0 || sigma <= 0.0) return x;
    // Three sigmas hold nearly all the weight: sigma 3 gives radius 9 and 19 weights.
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
    std::vector<double> weights(static_cast<size_t>(2 * radius + 1));
    for (int k = -radius; k <= radius; ++k) weights[static_cast<size_t>(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
    // Point reflection about the end samples: the series continues with its end slope, so
    // a steady pan leaves no residue at the ends.
    auto at = [&](int i) {
        // Indices are clamped for series shorter than the radius. For 0, 1, 2, at(-1) is 0 - 1 =
        // -1 and at(3) is 4 - 1 = 3, so the ramp goes on; at(-5) stops at -2.
        if (i < 0) return 2.0 * x.front() - x[static_cast<size_t>(std::min(-i, n - 1))];
        if (i >= n) return 2.0 * x.back() - x[static_cast<size_t>(std::max(2 * (n - 1) - i, 0))];
        return x[static_cast<size_t>(i)];
    };
    std::vector<double> out(x.size());
    for (int i = 0; i < n; ++i) {
        double sum = 0.0, wsum = 0.0;
        for (int k = -radius; k <= radius; ++k) {
            const double w = weights[static_cast<size_t>(k + radius)];
            sum += w * at(i + k);
            wsum += w;
        }
        // Dividing by the weight sum leaves a constant series unchanged.
        out[static_cast<size_t>(i)] = sum / wsum;
    }
    return out;
}

double HighFrequencyRms(const std::vector<double>& x, const std::vector<double>& y, double sigma) {
    CV_Assert(x.size() == y.size());
    if (x.empty()) return 0.0;
    const std::vector<double> lx = GaussianLowPass(x, sigma), ly = GaussianLowPass(y, sigma);
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double hx = x[i] - lx[i], hy = y[i] - ly[i];
        sum += hx * hx + hy * hy;
    }
    return std::sqrt(sum / static_cast<double>(x.size()));
}

double PathResidualRms(const std::vector<double>& steps, double sigma, int trim) {
    // One point more than there are steps: steps 1, 2 give the path 0, 1, 3. Without steps the
    // single point has no residual and the result is 0.
    std::vector<double> path(steps.size() + 1, 0.0);
    for (size_t k = 0; k < steps.size(); ++k) path[k + 1] = path[k] + steps[k];
    const std::vector<double> low = GaussianLowPass(path, sigma);
    const int n = static_cast<int>(path.size());
    // Keeps the divisor below at least 1: with trim 5, 11 points leave one, while 10 points are
    // all used.
    if (trim < 0 || n < 2 * trim + 1) trim = 0;
    double sum = 0.0;
    for (int k = trim; k < n - trim; ++k) {
        const double r = path[static_cast<size_t>(k)] - low[static_cast<size_t>(k)];
        sum += r * r;
    }
    return std::sqrt(sum / (n - 2 * trim));
}

ZoomFigures SummariseZoom(const std::vector<double>& zooms) {
    ZoomFigures f;
    f.Frames = static_cast<int>(zooms.size());
    if (zooms.empty()) return f;
    f.Mean = Mean(zooms);
    f.Worst = *std::max_element(zooms.begin(), zooms.end());
    return f;
}

QualityFigures FiguresFromSeries(const std::vector<FrameMotion>& motion, const std::vector<double>& psnr, int width,
                                 int height, const QualityOptions& options) {
    QualityFigures f;
    f.Pairs = static_cast<int>(motion.size());
    f.Frames = f.Pairs + 1;
    std::vector<double> dx, dy, roll, rollPx;
    const double halfDiagonal = 0.5 * std::hypot(width, height);
    double speed = 0.0;
    // A failed pair enters as zero motion instead of being skipped, which keeps the samples evenly
    // spaced in time for the DFT and the low-pass.
    for (const FrameMotion& m : motion) {
        if (!m.Valid) ++f.FailedPairs;
        dx.push_back(m.Valid ? m.Dx : 0.0);
        dy.push_back(m.Valid ? m.Dy : 0.0);
        roll.push_back(m.Valid ? m.Angle : 0.0);
        // Roll as the distance a picture corner travels, comparable with dx and dy: at 1920x1080
        // the half-diagonal is 1101.5, so 0.001 rad is about 1.1 pixels.
        rollPx.push_back(roll.back() * halfDiagonal);
        speed += std::hypot(dx.back(), dy.back());
    }
    f.Itf = Mean(psnr);
    f.Stability = LowFrequencyShare({dx, dy, rollPx}, options.LowBins);
    f.Jitter = HighFrequencyRms(dx, dy, options.JitterSigma);
    const std::vector<double> zero(roll.size(), 0.0);
    f.RollJitter = HighFrequencyRms(roll, zero, options.JitterSigma) * 180.0 / kPi;
    // The last pair is removed before filtering, so it affects neither its neighbours' low-pass
    // nor the reflection at the end.
    if (dx.size() > 1) {
        const std::vector<double> tx(dx.begin(), dx.end() - 1), ty(dy.begin(), dy.end() - 1);
        f.JitterTrimmed = HighFrequencyRms(tx, ty, options.JitterSigma);
    }
    f.ShakeX = PathResidualRms(dx, options.PathSigma, options.PathTrim);
    f.ShakeY = PathResidualRms(dy, options.PathSigma, options.PathTrim);
    f.ShakeRoll = PathResidualRms(roll, options.PathSigma, options.PathTrim) * 180.0 / kPi;
    f.MeanSpeed = motion.empty() ? 0.0 : speed / static_cast<double>(motion.size());
    return f;
}

QualityMeter::QualityMeter(const QualityOptions& options) : options_(options) {}

QualityMeter::~QualityMeter() { Collect(0); }

void QualityMeter::Add(const cv::Mat& grey) {
    CV_Assert(grey.type() == CV_8UC1);
    cv::Mat next = grey.clone();  // a pending pair may still read the previous frame
    // A frame of another size is not compared with its predecessor, but it still counts and
    // becomes the reference for the next one. Frames can therefore exceed pairs plus one, which is
    // why Figures sets Frames from frames_.
    if (frames_ > 0 && next.size() == previous_.size()) {
        auto measure = [prev = previous_, next, options = options_]() {
            return Pair{EstimateFrameMotion(prev, next, options.Motion), CentrePsnr(prev, next, options.CropShare)};
        };
        if (options_.Threads <= 1) {
            // Measured on the spot but wrapped in a ready future, so both modes share the Collect
            // path.
            std::promise<Pair> done;
            done.set_value(measure());
            pending_.push_back(done.get_future());
        } else {
            pending_.push_back(std::async(std::launch::async, measure));
        }
        // Waits for the oldest pair until at most Threads - 1 are pending, which bounds both the
        // running tasks and the frames they hold. With 4 threads, the fourth pending pair makes
        // Add wait.
        Collect(static_cast<size_t>(std::max(options_.Threads - 1, 0)));
    }
    previous_ = next;
    ++frames_;
}

// Takes the oldest results, blocking on unfinished ones, until `keep` are left. Both vectors grow
// together, so index i in each means the same pair.
void QualityMeter::Collect(size_t keep) {
    while (pending_.size() > keep) {
        const Pair p = pending_.front().get();
        pending_.pop_front();
        motion_.push_back(p.motion);
        psnr_.push_back(p.psnr);
    }
}

const std::vector<FrameMotion>& QualityMeter::Motions() {
    Collect(0);
    return motion_;
}

QualityFigures QualityMeter::Figures() {
    Collect(0);
    QualityFigures f = FiguresFromSeries(motion_, psnr_, previous_.cols, previous_.rows, options_);
    f.Frames = frames_;
    return f;
}

ZoomMeter::ZoomMeter(const MotionOptions& options, int threads) : options_(options), threads_(threads) {}

ZoomMeter::~ZoomMeter() { Collect(0); }

void ZoomMeter::Add(const cv::Mat& input, const cv::Mat& output) {
    // Both pictures are cloned because the task may outlive this call and the caller may reuse its
    // buffers.
    auto measure = [in = input.clone(), out = output.clone(), options = options_]() {
        return EstimateFrameMotion(in, out, options);
    };
    if (threads_ <= 1) {
        std::promise<FrameMotion> done;
        done.set_value(measure());
        pending_.push_back(done.get_future());
    } else {
        pending_.push_back(std::async(std::launch::async, measure));
    }
    Collect(static_cast<size_t>(std::max(threads_ - 1, 0)));
}

void ZoomMeter::Collect(size_t keep) {
    while (pending_.size() > keep) {
        const FrameMotion m = pending_.front().get();
        pending_.pop_front();
        // Failed fits are only counted, so their default scale of 1 cannot pull the mean zoom
        // towards 1.
        if (m.Valid) {
            zooms_.push_back(m.Scale);
        } else {
            ++failed_;
        }
    }
}

ZoomFigures ZoomMeter::Figures() {
    Collect(0);
    return SummariseZoom(zooms_);
}

int ZoomMeter::Failed() {
    Collect(0);
    return failed_;
}

}  // namespace QuillaneBench
