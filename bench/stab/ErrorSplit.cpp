/*
 * Measures where the remaining shake of a stabilised clip comes from. RenderedMap recovers each
 * frame's correction from a rendered coordinate picture, the CSV readers supply true and measured
 * motion, and SplitResidual brings all of it together. It turns maps into steps at the picture
 * centre, sums the steps into paths, subtracts paths from each other and takes the residual shake
 * of each difference. StepMap and StepAt convert between the two forms of motion, and the whole
 * split depends on them agreeing about the same centre.
 */
#include "bench/stab/ErrorSplit.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <opencv2/calib3d.hpp>

namespace QuillaneBench {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The ideal low-pass of the true path: a Gaussian of half a second at 30 frames per second.
constexpr double kIdealSigma = 15.0;

// A CSV line's numbers.
std::vector<double> Numbers(const std::string& line) {
    std::vector<double> values;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) {
        char* end = nullptr;
        const double v = std::strtod(cell.c_str(), &end);
        // One cell that does not start with a number voids the whole line. The empty result is how
        // the readers recognise and skip a header.
        if (end == cell.c_str()) return {};
        values.push_back(v);
    }
    return values;
}

// Per-component paths (x, y, roll in radians) summed up from steps; path[0] = 0.
struct Paths {
    std::vector<double> X, Y, Roll;
};

// n steps give n + 1 points: steps 1 and 2 become the path 0, 1, 3. Angles are added like shifts
// and not wrapped.
Paths Sum(const std::vector<Step>& steps) {
    Paths p;
    p.X.assign(steps.size() + 1, 0.0);
    p.Y.assign(steps.size() + 1, 0.0);
    p.Roll.assign(steps.size() + 1, 0.0);
    for (size_t k = 0; k < steps.size(); ++k) {
        p.X[k + 1] = p.X[k] + steps[k].Dx;
        p.Y[k + 1] = p.Y[k] + steps[k].Dy;
        p.Roll[k + 1] = p.Roll[k] + steps[k].Angle;
    }
    return p;
}

// Runs over the length of a, so b must be at least as long. SplitResidual cuts its series to one
// length for this reason.
std::vector<double> Minus(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d(a.size());
    for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

Paths Minus(const Paths& a, const Paths& b) { return {Minus(a.X, b.X), Minus(a.Y, b.Y), Minus(a.Roll, b.Roll)}; }

// The residual shake of a path, as PathResidualRms measures the path of its steps.
double Residual(const std::vector<double>& path, const QualityOptions& o) {
    // Undoes Sum, because PathResidualRms takes steps and not a path. The size test keeps an empty
    // path from wrapping the unsigned subtraction.
    std::vector<double> steps(path.size() > 0 ? path.size() - 1 : 0);
    for (size_t k = 0; k + 1 < path.size(); ++k) steps[k] = path[k + 1] - path[k];
    return PathResidualRms(steps, o.PathSigma, o.PathTrim);
}

ShakeFigures Figures(const Paths& p, const QualityOptions& o) {
    return {Residual(p.X, o), Residual(p.Y, o), Residual(p.Roll, o) * 180.0 / kPi};
}

}  // namespace

bool RenderedMap(EngineRun& engine, int64_t frame, int width, int height, cv::Matx33d* map, std::string* error) {
    // Every source pixel carries its column in B, G and its row in R, A.
    cv::Mat source(height, width, CV_8UC4), target(height, width, CV_8UC4, cv::Scalar::all(0));
    for (int y = 0; y < height; ++y) {
        cv::Vec4b* row = source.ptr<cv::Vec4b>(y);
        for (int x = 0; x < width; ++x) {
            // Splits each coordinate into a low and a high byte: column 300 is stored as 44 and 1,
            // and read back as 44 | 1 << 8 = 300.
            row[x] = cv::Vec4b(static_cast<uchar>(x & 255), static_cast<uchar>(x >> 8), static_cast<uchar>(y & 255),
                               static_cast<uchar>(y >> 8));
        }
    }
    // Nearest-neighbour sampling is essential here. Blending column 255 (bytes 255, 0) with column
    // 256 (bytes 0, 1) would mix the bytes separately and decode to a column far from both.
    if (!engine.Render(frame, kFormatBGRA, source.data, static_cast<int>(source.step[0]), target.data,
                       static_cast<int>(target.step[0]), width, height, QREMPMD_Nearest)) {
        *error = engine.Error();
        return false;
    }
    std::vector<cv::Point2f> from, to;
    // Samples a grid instead of each pixel: 1280x720 gives a step of 8, thus 160 x 90 points. The
    // minimum of 2 keeps the half-step start inside the grid for small frames.
    const int step = std::max(2, std::min(width, height) / 90);
    for (int y = step / 2; y < height; y += step) {
        const cv::Vec4b* row = target.ptr<cv::Vec4b>(y);
        for (int x = step / 2; x < width; x += step) {
            const int u = row[x][0] | row[x][1] << 8, v = row[x][2] | row[x][3] << 8;
            // A decoded position beyond the frame cannot come from the source picture, for example
            // 65280 from the bytes 0 and 255.
            if (u >= width || v >= height) continue;
            from.emplace_back(static_cast<float>(u), static_cast<float>(v));
            to.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    if (from.size() < 100) {
        *error = "frame " + std::to_string(frame) + ": too few rendered pixels come from the source";
        return false;
    }
    std::vector<uchar> inliers;
    // The fit runs from source to output pixels, the direction that SplitResidual expects of a
    // correction. RANSAC ignores samples more than one pixel off the common map.
    const cv::Mat a = cv::estimateAffine2D(from, to, inliers, cv::RANSAC, 1.0, 2000, 0.995, 20);
    if (a.empty()) {
        *error = "frame " + std::to_string(frame) + ": no map fits the rendered coordinates";
        return false;
    }
    *map = cv::Matx33d(a.at<double>(0, 0), a.at<double>(0, 1), a.at<double>(0, 2), a.at<double>(1, 0),
                       a.at<double>(1, 1), a.at<double>(1, 2), 0.0, 0.0, 1.0);
    return true;
}

bool ReadTruthCsv(const std::string& path, std::vector<TruthPose>* poses) {
    std::ifstream in(path);
    if (!in) return false;
    poses->clear();
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<double> v = Numbers(line);
        if (v.size() < 4) continue;  // the header
        // The frame column must count 0, 1, 2 without a gap or repeat, since a pose is later found
        // by its index alone.
        if (static_cast<size_t>(v[0]) != poses->size()) return false;
        poses->push_back({v[1], v[2], v[3]});
    }
    return !poses->empty();
}

bool ReadMotionCsv(const std::string& path, std::vector<Step>* steps) {
    std::ifstream in(path);
    if (!in) return false;
    steps->clear();
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<double> v = Numbers(line);
        if (v.size() < 6) continue;
        const bool valid = v[5] != 0.0;
        // An invalid pair still adds an entry, so entry k stays the step from frame k to frame k +
        // 1. Dropping it would shift all later pairs.
        steps->push_back(valid ? Step{v[1], v[2], v[3] * kPi / 180.0} : Step{});
    }
    return true;
}

bool WriteCorrectionCsv(const std::string& path, const std::vector<cv::Matx33d>& maps, const std::vector<Step>& motion,
                        int width, int height) {
    std::ofstream out(path);
    if (!out) return false;
    const cv::Point2d centre(0.5 * (width - 1), 0.5 * (height - 1));
    out << "frame,a,b,tx,c,d,ty,zoom,roll_deg,shift_x,shift_y,motion_x,motion_y,motion_roll_deg\n";
    out.precision(9);
    for (size_t i = 0; i < maps.size(); ++i) {
        const cv::Matx33d& m = maps[i];
        const Step at = StepAt(m, centre);
        // For a rotation scaled by z, both sums are twice z times the cosine or sine, so half
        // their length is z. A map with the rows 0, -2 and 2, 0 gives hypot(0, 4) / 2 = 2.
        const double zoom = 0.5 * std::hypot(m(0, 0) + m(1, 1), m(1, 0) - m(0, 1));
        out << i << ',' << m(0, 0) << ',' << m(0, 1) << ',' << m(0, 2) << ',' << m(1, 0) << ',' << m(1, 1) << ','
            << m(1, 2) << ',' << zoom << ',' << at.Angle * 180.0 / kPi << ',' << at.Dx << ',' << at.Dy;
        const Step step = i < motion.size() ? motion[i] : Step{};
        out << ',' << step.Dx << ',' << step.Dy << ',' << step.Angle * 180.0 / kPi << '\n';
    }
    out.flush();
    // The flush comes first so that a write error in the buffered rest shows up in the returned
    // state.
    return static_cast<bool>(out);
}

cv::Matx33d TrueStepMap(const TruthPose& a, const TruthPose& b, cv::Point2d centre) {
    // A frame pixel q of view a sees the layer point R(ra) (q - centre) + a; view b shows that
    // point at R(-rb) (point - b) + centre.
    const double ra = a.RollDeg * kPi / 180.0, rb = b.RollDeg * kPi / 180.0;
    // The offset between the views is turned into the axes of view b. Content moves against the
    // camera: without roll, a view going from X 10 to X 13 gives dx = -3.
    const double dx = std::cos(rb) * (a.X - b.X) + std::sin(rb) * (a.Y - b.Y);
    const double dy = -std::sin(rb) * (a.X - b.X) + std::cos(rb) * (a.Y - b.Y);
    return StepMap({dx, dy, ra - rb}, centre);
}

// The translation is chosen so that the centre itself lands at centre plus (Dx, Dy), whatever the
// angle.
cv::Matx33d StepMap(const Step& step, cv::Point2d centre) {
    const double c = std::cos(step.Angle), s = std::sin(step.Angle);
    return cv::Matx33d(c, -s, centre.x - c * centre.x + s * centre.y + step.Dx,  //
                       s, c, centre.y - s * centre.x - c * centre.y + step.Dy,   //
                       0, 0, 1);
}

// Inverse of StepMap for maps made by it. For a general map the angle is that of its similarity
// part, so a zoom does not change it.
Step StepAt(const cv::Matx33d& m, cv::Point2d centre) {
    const cv::Vec3d at = m * cv::Vec3d(centre.x, centre.y, 1.0);
    return {at[0] / at[2] - centre.x, at[1] / at[2] - centre.y, std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1))};
}

ErrorSplit SplitResidual(const SplitInput& in, const QualityOptions& options) {
    ErrorSplit split;
    const bool known = !in.Truth.empty();
    // Pair series hold one entry less than frame series, hence the + 1. The measured input limits
    // the count even with a truth, as the meter figure needs it: 100 poses with 50 measured pairs
    // give 51 frames.
    const size_t frames = std::min({known ? in.Truth.size() : in.MeasuredInput.size() + 1, in.Correction.size(),
                                    in.Estimated.size(), in.MeasuredOutput.size() + 1, in.MeasuredInput.size() + 1});
    if (frames < 3) return split;
    split.Frames = static_cast<int>(frames);
    split.Truth = known;
    const cv::Point2d centre(0.5 * (in.Width - 1), 0.5 * (in.Height - 1));
    std::vector<Step> truth, belief, planned;
    for (size_t i = 1; i < frames; ++i) {
        const cv::Matx33d actual =
            known ? TrueStepMap(in.Truth[i - 1], in.Truth[i], centre) : StepMap(in.MeasuredInput[i - 1], centre);
        // Indices differ by series: the step into frame i is Estimated[i], but entry i - 1 in the
        // measured pairs.
        const cv::Matx33d estimated = StepMap(in.Estimated[i], centre);
        const cv::Matx33d& P = in.Correction[i];
        // Holds the inverse. Read from the right, the products below take an output pixel of frame
        // i - 1 back to its source, move it with the content and apply the correction of frame i.
        // With shifts only, a content step of 5 and corrections 0 and then -4 leave an output step
        // of 1.
        const cv::Matx33d Pprevious = in.Correction[i - 1].inv();
        truth.push_back(StepAt(actual, centre));
        belief.push_back(StepAt(P * estimated * Pprevious, centre));
        planned.push_back(StepAt(P * actual * Pprevious, centre));
    }
    // Cut to frames - 1 steps, so that every path below has the same number of points.
    const std::vector<Step> measured(in.MeasuredOutput.begin(), in.MeasuredOutput.begin() + (frames - 1));
    const std::vector<Step> measuredInput(in.MeasuredInput.begin(), in.MeasuredInput.begin() + (frames - 1));
    const Paths T = Sum(truth), S = Sum(belief), plan = Sum(planned), O = Sum(measured), M = Sum(measuredInput);
    const Paths ideal{GaussianLowPass(T.X, kIdealSigma), GaussianLowPass(T.Y, kIdealSigma),
                      GaussianLowPass(T.Roll, kIdealSigma)};
    split.Input = Figures(T, options);
    // Without a truth, T is built from the measured input itself, so the Meter figures come out at
    // about zero.
    split.Meter = Figures(Minus(M, T), options);
    split.Estimation = Figures(Minus(S, plan), options);
    split.Path = Figures(Minus(S, ideal), options);
    // The differences add up point by point, not as figures: with ideal 10, S 12, plan 11 and O
    // 11.5, the errors are p = 2, e = 1 and r = 0.5, and 10 + 2 - 1 + 0.5 = 11.5. The RMS values
    // taken from them do not sum that way.
    split.Render = Figures(Minus(O, plan), options);
    split.Planned = Figures(plan, options);
    split.Output = Figures(O, options);
    return split;
}

}  // namespace QuillaneBench
