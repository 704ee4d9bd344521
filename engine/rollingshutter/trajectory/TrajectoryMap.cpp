/*
 * Turns an integrated camera path into the displacement field that the remap reads.
 * BuildCorrectionMap computes where each source pixel lands once its row is moved to the reference
 * pose, after fitting a common offset and angle that hold the frame's edges near their place. That
 * field points from source to result, so InvertAndFillMap scatters it into the opposite direction
 * and fills the gaps. BuildRenderMap runs these steps at the tracking frame size, then resizes the
 * grid and rescales the displacements for the render.
 */
#include "rollingshutter/trajectory/TrajectoryMap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "media/ParallelCv.h"
#include "rollingshutter/OpticalFeature.h"
#include "rollingshutter/trajectory/TrajectoryEngine.h"
#include "rollingshutter/trajectory/TrajectoryJobs.h"
#include "vision/AverageInpainter.h"
#include "vision/NeighborPixelInpainter.h"

namespace Orvane::Quillane {

// A lens takes part when its geometry is positive and one of the first two coefficients reaches
// 1e-9 in magnitude; the other four are not consulted. Callers pass the profile already scaled to
// the frame.
bool IsDistortedLens(const LensProfile& lens) {
    return lens.LensType != 0 && lens.width > 0 && lens.height > 0 && lens.fx > 0 && lens.fy > 0 && lens.cx > 0 &&
           lens.cy > 0 && (std::fabs(lens.coef[0]) >= 1e-9 || std::fabs(lens.coef[1]) >= 1e-9);
}

// Both times count bands, not frames. Offset and angle are added to the reference pose alone, so
// they shift the whole frame alike without altering the motion between rows.
cv::Point2f TransferToReference(const CumulativeTrajectory& path, cv::Point2f p, cv::Point2f offset, float tr, float tw,
                                float angleOffset) {
    const cv::Point2f Pr = path.PositionAt(tr) + offset;
    const float thetaR = path.AngleAt(tr) + angleOffset;
    return TransferBetweenPoses(Pr, path.PositionAt(tw), p, thetaR, path.AngleAt(tw));
}

cv::Point2f MapPoint(const CorrectionMapJob& job, cv::Point2f p) {
    const float K = static_cast<float>(job.path->bandsPerFrame);
    // Row time in bands: with K = 19, 1080 rows, speed 2 and reference 5, row 540 is at 19 * (540
    // / 2160 + 5) = 99.75.
    const float tw = K * (p.y * job.rowScale + static_cast<float>(job.reference));
    cv::Point2f u = p;
    if (job.sourceDistorted) UndistortPoints(job.sourceLens, &u, &u, 1);
    cv::Point2f m = TransferToReference(*job.path, u, {job.offsetX, job.offsetY}, job.referenceTime, tw, job.angleOffset);
    // With both lenses active the pixel shift becomes a rotation: divided by the focal length, 20
    // pixels at fx = 1000 give 0.02. That rotation is applied to the point's ray through the
    // target centre, so the shift follows perspective.
    if (job.targetDistorted && job.sourceDistorted) {
        const LensProfile& t = job.targetLens;
        const float fx = static_cast<float>(t.fx), fy = static_cast<float>(t.fy);
        const float cx = static_cast<float>(t.cx), cy = static_cast<float>(t.cy);
        float v[2] = {(m.x - u.x) / fx, (m.y - u.y) / fy};
        float R[9];
        RotationFromVector2(v, v, R);
        const float nx = (u.x - cx) / fx, ny = (u.y - cy) / fy;
        float w = R[6] * nx + R[7] * ny + R[8];
        // A zero w is left at zero, which sends the point to the lens centre instead of dividing
        // by zero.
        if (w != 0.0f) w = 1.0f / w;
        m = cv::Point2f(cx + fx * (R[0] * nx + R[1] * ny + R[2]) * w, cy + fy * (R[3] * nx + R[4] * ny + R[5]) * w);
    }
    if (job.targetDistorted) DistortPoints(job.targetLens, &m, &m, 1);
    return m;
}

// Four points per edge, at the thirds and eighths and never at a corner. For a width of 1920 they
// are x = 640, 1280, 240 and 1680. The far edges lie at W and H, one past the last pixel.
void CorrectionBorderPoints(int32_t W, int32_t H, cv::Point2f out[16]) {
    const float w = static_cast<float>(W), h = static_cast<float>(H);
    const float w3 = static_cast<float>(W / 3), w23 = static_cast<float>(2 * W / 3);
    const float h3 = static_cast<float>(H / 3), h23 = static_cast<float>(2 * H / 3);
    const float w8 = static_cast<float>(W / 8), w78 = static_cast<float>(7 * W / 8);
    const float h8 = static_cast<float>(H / 8), h78 = static_cast<float>(7 * H / 8);
    const cv::Point2f points[16] = {{w3, 0},  {w23, 0}, {w3, h},  {w23, h}, {0, h3},  {0, h23}, {w, h3},  {w, h23},
                                    {w8, 0},  {w78, 0}, {w8, h},  {w78, h}, {0, h8},  {0, h78}, {w, h8},  {w, h78}};
    std::copy(std::begin(points), std::end(points), out);
}

// Limits outward movement to 7 percent, across the edge the point lies on: for a height of 1000, a
// top point mapped to y = -120 is held at -70. Inward movement is free. The exact float
// comparisons work because the border points come from the same integer casts.
cv::Point2f ClampBorderPoint(cv::Point2f border, cv::Point2f m, int32_t W, int32_t H) {
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    if (border.y == 0.0f) m.y = std::max(m.y, -0.07f * fh);
    if (border.y == fh) m.y = std::min(m.y, 1.07f * fh);
    if (border.x == 0.0f) m.x = std::max(m.x, -0.07f * fw);
    if (border.x == fw) m.x = std::min(m.x, 1.07f * fw);
    return m;
}

void BuildCorrectionMap(const CumulativeTrajectory& path, cv::Mat& out, cv::Size frame, const LensProfile& sourceLens,
                        float shutterSpeed, const LensProfile& targetLens, int32_t reference, bool offsetsOnly,
                        Tessary::IThreadPool* pool, CorrectionMapJob* jobOut) {
    const int32_t W = frame.width, H = frame.height;
    if (W <= 0 || H <= 0) {
        out.release();
        return;
    }
    if (out.rows != H || out.cols != W || out.type() != CV_32FC2) out.create(H, W, CV_32FC2);
    CorrectionMapJob job;
    job.width = W;
    job.height = H;
    const double size[2] = {static_cast<double>(W), static_cast<double>(H)};
    const double unit[2] = {1.0, 1.0};
    ScaleCameraIntrinsics(&job.sourceLens, sourceLens, size, unit, sourceLens.keepFocal);
    ScaleCameraIntrinsics(&job.targetLens, targetLens, size, unit, targetLens.keepFocal);
    job.sourceDistorted = IsDistortedLens(job.sourceLens);
    job.targetDistorted = IsDistortedLens(job.targetLens);
    job.path = &path;
    job.reference = reference;
    job.rowScale = 1.0f / (static_cast<float>(H) * shutterSpeed);
    // The reference instant is 0.05 of a frame after the first row. At speed 2 and 1080 rows that
    // is the time of row 108.
    job.referenceTime = static_cast<float>(path.bandsPerFrame) * (static_cast<float>(reference) + 0.05f);

    cv::Point2f border[16], mapped[16];
    CorrectionBorderPoints(W, H, border);
    // Each round measures the shift and turn still left at the border and subtracts them. Several
    // rounds are needed because the offsets act through the pose transfer, lenses and clamp, so
    // one subtraction need not cancel the error.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 16; ++i) mapped[i] = ClampBorderPoint(border[i], MapPoint(job, border[i]), W, H);
        const PointSetMotion fit = FitPointSetMotion(border, mapped, 16, kFitTranslation | kFitRotation);
        job.offsetX -= static_cast<float>(fit.tx);
        job.offsetY -= static_cast<float>(fit.ty);
        job.angleOffset -= static_cast<float>(fit.angle);
    }
    // Stored before the early return so that an offsets-only caller gets the fitted values; out is
    // then sized but not filled. The job keeps a pointer to path, which must outlive it.
    if (jobOut) *jobOut = job;
    if (offsetsOnly) return;

    // Rounds up so a partial last block gets a job: 16 rows per job would split 1080 rows into 68.
    // Jobs write separate rows, so they need no lock.
    const int32_t jobs = (H + job.rowsPerJob - 1) / job.rowsPerJob;
    RunTrajectoryJob(pool, "CBuildTrajectoryUndistThread", 0, jobs, 0, [&](int32_t j, int32_t) {
        const int32_t end = std::min(job.rowsPerJob * j + job.rowsPerJob, H);
        for (int32_t y = job.rowsPerJob * j; y < end; ++y) {
            cv::Vec2f* row = out.ptr<cv::Vec2f>(y);
            // Computes even columns and always the last one: for W = 6 these are 0, 2, 4 and 5.
            for (int32_t x = 0; x <= W; x += 2) {
                const int32_t c = x == W ? W - 1 : x;
                const cv::Point2f p(static_cast<float>(c), static_cast<float>(y));
                const cv::Point2f m = MapPoint(job, p);
                row[c] = cv::Vec2f(m.x - p.x, m.y - p.y);
            }
            // Averages the columns in between, 1 and 3 for W = 6. It needs the right neighbour, so
            // it must wait until the row's computed columns are complete.
            for (int32_t x = 1; x < W - 1; x += 2) row[x] = (row[x - 1] + row[x + 1]) * 0.5f;
        }
    });
}

void InvertDisplacementMap(const cv::Mat& forward, cv::Mat& out, cv::Mat& mask) {
    const int32_t rows = forward.rows, cols = forward.cols;
    // The output must not share the forward map's buffer: create keeps a matching buffer, and the
    // zeroing would then erase the input.
    out.create(rows, cols, CV_32FC2);
    out.setTo(cv::Scalar::all(0));
    mask.create(rows, cols, CV_8UC1);
    mask.setTo(cv::Scalar::all(0));
    const float frows = static_cast<float>(rows), fcols = static_cast<float>(cols);
    for (int32_t y = 0; y < rows; ++y) {
        const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
        // When several pixels land on one target, the last write wins: the lower source row, and
        // within a row the leftmost pixel.
        for (int32_t x = cols - 1; x >= 0; --x) {
            const float u = f[x][0], v = f[x][1];
            const float ty = static_cast<float>(y) + v, tx = static_cast<float>(x) + u;
            // trunc(t) lies in [0, n) exactly when -1 < t < n.
            if (!(ty > -1.0f && ty < frows && tx > -1.0f && tx < fcols)) continue;
            // Pixel (10, 4) moved by (2.6, -1.2) reaches (12.6, 2.8) and stores (-2.6, 1.2) at
            // (12, 2). Targets no pixel reaches keep mask 0 for the fill.
            const int32_t iy = static_cast<int32_t>(ty), ix = static_cast<int32_t>(tx);
            out.at<cv::Vec2f>(iy, ix) = cv::Vec2f(-u, -v);
            mask.at<uint8_t>(iy, ix) = 255;
        }
    }
}

void InvertAndFillMap(const cv::Mat& forward, cv::Mat& out) {
    cv::Mat mask;
    InvertDisplacementMap(forward, out, mask);
    // The second inpainter is a fallback, run when the neighbour fill returns false.
    if (!NeighborPixelInpainter(mask, out, 3, true)) PerformPhotoInpainter_32FC2(mask, out);
}

void BuildRenderMap(CQuillaneUnshearT& engine, cv::Mat& out, cv::Size size, TrajectoryWindow& window,
                    const cv::Size* unit) {
    const cv::Size frame = *window.frameSize;
    cv::Mat forward;
    BuildCorrectionMap(window.path, forward, frame, engine.sourceLens, window.shutterSpeed, engine.targetLens,
                       engine.windowFrames / 2, false, engine.Pool());
    if (forward.empty()) {
        out.release();
        return;
    }
    InvertAndFillMap(forward, out);
    // At matching size and unit the values are already right, so resize and scaling are skipped.
    if (size == frame && (!unit || *unit == frame)) return;
    if (size != frame) {
        cv::Mat resized;
        ParallelResize(out, resized, size, 0, 0, cv::INTER_LINEAR);
        out = resized;
    }
    const cv::Size u = unit ? *unit : size;
    const cv::Scalar scale(static_cast<double>(u.width) / frame.width, static_cast<double>(u.height) / frame.height);
    // Resizing changes the grid but not the values, so they are scaled separately. From a 960 x
    // 540 frame to a 1920 x 540 field with unit 1920 x 1080, both components double although the
    // row count stays.
    cv::multiply(out, scale, out);
}

}  // namespace Orvane::Quillane
