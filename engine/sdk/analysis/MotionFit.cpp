#include "sdk/analysis/MotionFit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "sdk/EngineBase.h"

namespace Orvane::Quillane {

namespace {

constexpr uint64_t kPointListHeader = (sizeof(PointList) + 7) & ~uint64_t(7);
constexpr float kOutsideErr = 1e6f;
constexpr float kNoFitResidual = 1e7f;
// Damping of the first four of the five refinement steps.
constexpr double kDamping = 0.666;
// Largest roll a refinement step removes (15 degrees).
constexpr double kMaxStepRoll = 0.2617916666666667;
// Windows of the first diagonal element for the shear and the scale steps (float bounds).
constexpr double kShearLow = 0.30000001192092896, kShearHigh = 3.0;
constexpr double kScaleLow = 0.69999998807907104, kScaleHigh = 1.5;
// Tilt and pan searches: first step 0.5 degree, last 0.001 degree, at most 99 costs.
constexpr double kSearchFirstStep = 0.0087263888888888894;
constexpr double kSearchLastStep = 1.7452777777777779e-05;
constexpr int32_t kSearchMaxCosts = 99;
constexpr float kProbeDepth = -100.0f;

enum class Method { None, Ransac, Lmeds };

// The estimation lists: start points A and end points B of the listed points, centred on the
// map with x scaled by the pixel aspect.
struct FitLists {
    std::vector<cv::Point2f> A, B;
    std::vector<uint8_t> Mask;
};

struct Frame {
    float cx, cy, s, F;
};

Frame FrameOf(const PointList* list) {
    return {static_cast<float>(list->Width) * 0.5f, static_cast<float>(list->Height) * 0.5f, list->PixelAspect,
            static_cast<float>(list->Height)};
}

void ListPoint(const Frame& f, const T_MotionPoint& p, FitLists& lists) {
    lists.B.emplace_back((p.X - f.cx) * f.s, p.Y - f.cy);
    lists.A.emplace_back((p.X - p.DX - f.cx) * f.s, p.Y - p.DY - f.cy);
}

// Lists of the candidates (Input > 0); below 8 both lists are repeated once.
int32_t ListCandidates(PointList* list, const Frame& f, FitLists& lists) {
    lists.A.clear();
    lists.B.clear();
    for (uint32_t i = 0; i < list->Count; ++i) {
        T_MotionPoint& p = list->Points[i];
        if (p.Input > 0) {
            p.Used = 1;
            ListPoint(f, p, lists);
        } else {
            p.Used = 0xFF;
        }
    }
    const int32_t listed = static_cast<int32_t>(lists.A.size());
    if (listed < 8) {
        lists.A.insert(lists.A.end(), lists.A.begin(), lists.A.begin() + listed);
        lists.B.insert(lists.B.end(), lists.B.begin(), lists.B.begin() + listed);
    }
    return listed;
}

// H as 9 doubles; false for an empty result.
bool Homography(const FitLists& lists, int32_t method, double threshold, double* H, std::vector<uint8_t>& mask) {
    cv::Mat m;
    const cv::Mat h = cv::findHomography(lists.A, lists.B, method, threshold, m);
    if (h.empty() || h.rows != 3 || h.cols != 3) return false;
    cv::Mat h64;
    h.convertTo(h64, CV_64F);
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 3; ++c) H[r * 3 + c] = h64.at<double>(r, c);
    }
    mask.assign(lists.A.size(), 1);
    if (!m.empty() && m.total() == lists.A.size()) {
        const uint8_t* p = m.ptr<uint8_t>(0);
        for (size_t k = 0; k < mask.size(); ++k) mask[k] = p[k] ? 1 : 0;
    }
    return true;
}

void ApplyH(const double* H, double x, double y, double& ox, double& oy) {
    const double w = H[6] * x + H[7] * y + H[8];
    ox = H[0] * x + H[1] * y + H[2];
    oy = H[3] * x + H[4] * y + H[5];
    if (w != 0.0) {
        ox /= w;
        oy /= w;
    }
}

// The refit of the default modes: least squares over every listed point within this many
// robust standard deviations of the robust estimate, and at least within kRefitMinBound map
// pixels (at most within the estimate's own threshold); two rounds, each with at least
// kMinRefitPoints points.
constexpr double kRefitSigmas = 3.0;
constexpr double kRefitMinBound = 3.0;
constexpr int32_t kRefitRounds = 2;
constexpr size_t kMinRefitPoints = 16;
// Fewest points in each half of the split-half spread.
constexpr size_t kMinSpreadPoints = 12;

double ListResidual(const FitLists& lists, size_t k, const double* H) {
    double px, py;
    ApplyH(H, lists.A[k].x, lists.A[k].y, px, py);
    return std::hypot(lists.B[k].x - px, lists.B[k].y - py);
}

// The homography of the default modes: the robust estimate (least median of squares or
// RANSAC), then least squares over all listed points that agree with it. The robust estimate
// alone rests on its tight core of points (least median of squares keeps those within 2.5
// robust deviations of a median residual that is a small part of a pixel), which on real
// footage is a small, often clustered part of the frame and leaves roll and translation
// noisy; the refit takes every correspondence that is not a gross outlier. The mask covers
// all list entries. False when the robust estimate fails.
bool RobustHomography(const FitLists& lists, int32_t method, double threshold, double* H, std::vector<uint8_t>& mask) {
    if (!Homography(lists, method, threshold, H, mask)) return false;
    const size_t count = lists.A.size();
    if (count < kMinRefitPoints) return true;
    std::vector<double> residuals(count);
    for (size_t k = 0; k < count; ++k) residuals[k] = ListResidual(lists, k, H);
    std::nth_element(residuals.begin(), residuals.begin() + count / 2, residuals.end());
    const double sigma = 1.4826 * residuals[count / 2];
    const double bound = std::min(std::max(kRefitSigmas * sigma, kRefitMinBound), threshold);
    const auto agreeing = [&]() {
        mask.assign(count, 0);
        FitLists inliers;
        for (size_t k = 0; k < count; ++k) {
            if (!(ListResidual(lists, k, H) < bound)) continue;
            mask[k] = 1;
            inliers.A.push_back(lists.A[k]);
            inliers.B.push_back(lists.B[k]);
        }
        return inliers;
    };
    for (int32_t round = 0; round < kRefitRounds; ++round) {
        const FitLists inliers = agreeing();
        double refit[9];
        std::vector<uint8_t> unused;
        if (inliers.A.size() < kMinRefitPoints || !Homography(inliers, 0, threshold, refit, unused)) break;
        std::memcpy(H, refit, sizeof refit);
    }
    agreeing();
    return true;
}

// W = W x G (3x3, row-major).
void MultiplyRight(double* W, const double* G) {
    double R[9];
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 3; ++c) {
            R[r * 3 + c] = W[r * 3] * G[c] + W[r * 3 + 1] * G[3 + c] + W[r * 3 + 2] * G[6 + c];
        }
    }
    std::memcpy(W, R, sizeof R);
}

// Peels roll, readout shear and scale off the homography in five steps (the first four
// damped) and composes the same steps into a 4x4 transform M.
void RefineTransform(const double* H, float F, float* M) {
    double W[9];
    std::memcpy(W, H, sizeof W);
    SetIdentity4x4(M);
    PreTranslate4x4(M, static_cast<float>(W[2]), static_cast<float>(W[5]), 0.0f);
    W[2] = W[5] = 0.0;
    const double f = F;
    for (int32_t step = 0; step < 5; ++step) {
        const bool damped = step < 4;
        double theta = std::atan2(W[3], W[4]);
        if (damped) theta *= kDamping;
        if (std::fabs(theta) < kMaxStepRoll) {
            const double c = std::cos(theta), s = std::sin(theta);
            const double G[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
            MultiplyRight(W, G);
            PreRotate4x4(M, static_cast<float>(s), static_cast<float>(c));
        }
        if (W[0] > kShearLow && W[0] < kShearHigh) {
            const double q = W[4] / W[0];
            double p1 = f - f / q;
            double p0 = W[1] * f / q;
            if (damped) {
                p1 *= kDamping;
                p0 *= kDamping;
            }
            const double G[9] = {1, -p0 / (f + p1), 0, 0, f / (f + p1), 0, 0, 0, 1};
            MultiplyRight(W, G);
            ApplyReadoutShear4x4(M, F, static_cast<float>(p0), static_cast<float>(p1));
        }
        if (W[0] > kScaleLow && W[0] < kScaleHigh) {
            const double k = damped ? std::sqrt(W[0]) : W[0];
            const double G[9] = {1 / k, 0, 0, 0, 1 / k, 0, 0, 0, 1};
            MultiplyRight(W, G);
            ScaleRows4x4(M, static_cast<float>(k), static_cast<float>(k), 1.0f);
        }
    }
}

// Tilt (axis 0) or pan (axis 1) that best maps the four probe points at depth -100 through a
// camera of focal length f onto the homography's image of them.
double SearchRotation(int32_t axis, double f, const float (&targets)[4][2]) {
    static constexpr float kProbe[4][2] = {{-100, 100}, {100, 100}, {100, -100}, {-100, -100}};
    const float Q = static_cast<float>(-1.0 / f);
    auto cost = [&](double theta) {
        const float c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
        float R[16];
        if (axis == 0) {
            const float rows[16] = {1, 0, 0, 0, 0, c, -s, -Q * s, 0, s, c, Q * c, 0, 0, 0, 0};
            std::memcpy(R, rows, sizeof R);
        } else {
            const float rows[16] = {c, 0, s, Q * s, 0, 1, 0, 0, -s, 0, c, Q * c, 0, 0, 0, 0};
            std::memcpy(R, rows, sizeof R);
        }
        double sum = 0.0;
        for (int32_t i = 0; i < 4; ++i) {
            float out[3];
            TransformPointProjective(R, kProbe[i][0], kProbe[i][1], kProbeDepth, out);
            const double dx = out[0] - targets[i][0], dy = out[1] - targets[i][1];
            sum += dx * dx + dy * dy;
        }
        return sum;
    };
    double theta = 0.0, step = kSearchFirstStep, best = 1e20, previous = 1e20, bestAngle = 0.0;
    for (int32_t costs = 0; std::fabs(step) > kSearchLastStep && costs < kSearchMaxCosts; ++costs) {
        const double c = cost(theta);
        if (c < best) {
            best = c;
            bestAngle = theta;
        } else if (c > previous) {
            theta -= step;
            step = -step / 2.0;
        }
        theta += step;
        previous = c;
    }
    return bestAngle;
}

// The fit's split-half spread: the fit's points (the mask's) dealt alternately into two halves,
// each refitted by least squares; half the difference of their X, Y and roll is recorded. Left
// zero when a half has too few points or cannot be fitted.
void RecordSplitHalfSpread(const FitLists& lists, const Frame& fr, T_FrameMotion* rec) {
    FitLists half[2];
    size_t dealt = 0;
    for (size_t k = 0; k < lists.A.size(); ++k) {
        if (k < lists.Mask.size() && !lists.Mask[k]) continue;
        FitLists& h = half[dealt++ & 1];
        h.A.push_back(lists.A[k]);
        h.B.push_back(lists.B[k]);
    }
    float X[2], Y[2], roll[2];
    for (int32_t i = 0; i < 2; ++i) {
        double H[9];
        std::vector<uint8_t> unused;
        if (half[i].A.size() < kMinSpreadPoints || !Homography(half[i], 0, 100.0, H, unused)) return;
        float M[16], Sx, sine, cosine, shutterX, shutterY;
        RefineTransform(H, fr.F, M);
        DecomposeMotionMatrix(M, fr.F, &X[i], &Y[i], &Sx, &sine, &cosine, &shutterX, &shutterY);
        roll[i] = static_cast<float>(std::atan2(sine, cosine));
    }
    SetFitSpread(rec, 0.5f * (X[0] - X[1]), 0.5f * (Y[0] - Y[1]), 0.5f * (roll[0] - roll[1]));
}

void RejectFit(T_FrameMotion* rec, PointList* list) {
    SetNeutralMotion(rec);
    SetFitSpread(rec, 0.0f, 0.0f, 0.0f);
    for (uint32_t i = 0; i < list->Count; ++i) list->Points[i].Valid = 0;
}

}  // namespace

PointList* CreatePointList(uint32_t capacity, int32_t width, int32_t height, float pixelAspect) {
    auto* base = static_cast<uint8_t*>(
        EngineAlloc(kPointListHeader + uint64_t(capacity) * sizeof(T_MotionPoint), EngineAlloc_Zero));
    if (!base) return nullptr;
    auto* list = reinterpret_cast<PointList*>(base);
    list->Points = reinterpret_cast<T_MotionPoint*>(base + kPointListHeader);
    list->Capacity = capacity;
    list->Count = 0;
    list->Width = width;
    list->Height = height;
    list->PixelAspect = (pixelAspect > 10.0f || pixelAspect < 0.1f || !std::isfinite(pixelAspect)) ? 1.0f : pixelAspect;
    return list;
}

PointList* CopyPointList(const PointList* list) {
    if (!list) return nullptr;
    PointList* copy = CreatePointList(list->Capacity, list->Width, list->Height, list->PixelAspect);
    if (!copy) return nullptr;
    copy->Count = list->Count;
    std::memcpy(static_cast<void*>(copy->Points), list->Points, sizeof(T_MotionPoint) * list->Capacity);
    return copy;
}

float FitResidual(PointList* list, const double* H, const uint8_t* mask, bool write) {
    const Frame f = FrameOf(list);
    int32_t k = 0, inliers = 0;
    double sum = 0.0;
    for (uint32_t i = 0; i < list->Count; ++i) {
        T_MotionPoint& p = list->Points[i];
        // Measured in the coordinates of the estimate: centred, x scaled by the aspect.
        double px, py;
        ApplyH(H, (static_cast<double>(p.X) - p.DX - f.cx) * f.s, static_cast<double>(p.Y) - p.DY - f.cy, px, py);
        const double rx = (static_cast<double>(p.X) - f.cx) * f.s - px;
        const double ry = (static_cast<double>(p.Y) - f.cy) - py;
        if (write) {
            p.DX = static_cast<float>(rx / f.s);
            p.DY = static_cast<float>(ry);
        }
        const bool listed = p.Used == 1;
        if (listed && mask && mask[k]) {
            p.Valid = 1;
            p.Err = static_cast<float>(rx * rx + ry * ry);
            sum += p.Err;
            ++inliers;
        } else {
            p.Input = 0;
            p.Valid = 0;
            p.Err = kOutsideErr;
        }
        k += listed ? 1 : 0;
    }
    if (inliers <= 4) return kNoFitResidual;
    return static_cast<float>(std::sqrt(sum / inliers));
}

void EstimateFrameMotion(const MPathConf& conf, const T_CameraIntrinsic* intrinsic, T_FrameMotion* rec,
                         PointList* list, int32_t flags) {
    (void)conf;
    const int32_t mode = flags & 0x7FFF;
    bool ransac = (flags & kFitFlagRansac) != 0;
    const Frame fr = FrameOf(list);
    const double diagonal = std::sqrt(double(list->Width) * list->Width + double(list->Height) * list->Height);

    FitLists lists;
    double H[9];
    Method method = Method::None;
    bool accepted = false;
    for (;;) {
        const int32_t listed = ListCandidates(list, fr, lists);
        if (listed <= 2) {
            const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            std::memcpy(H, identity, sizeof H);
            lists.Mask.assign(lists.A.size(), 0);
            method = Method::None;
        } else if (mode == kFitModeRansacRefine) {
            if (!Homography(lists, cv::RANSAC, 100.0, H, lists.Mask)) {
                RejectFit(rec, list);
                return;
            }
            method = Method::Ransac;
            const float e = FitResidual(list, H, lists.Mask.data(), false);
            const float limit = std::max(20.0f * e, 350.0f);
            // Keep the inliers with a moderate residual and refit them by least squares when
            // some inliers were dropped.
            lists.A.clear();
            lists.B.clear();
            bool dropped = false;
            for (uint32_t i = 0; i < list->Count; ++i) {
                T_MotionPoint& p = list->Points[i];
                if (p.Valid && p.Err < limit) {
                    p.Used = 1;
                    ListPoint(fr, p, lists);
                } else {
                    dropped = dropped || p.Valid;
                    p.Used = 0xFF;
                }
            }
            lists.Mask.assign(lists.A.size(), 1);
            if (dropped && lists.A.size() >= 9) {
                double refined[9];
                std::vector<uint8_t> mask;
                if (Homography(lists, 0, 100.0, refined, mask)) std::memcpy(H, refined, sizeof H);
            }
        } else {
            method = ransac ? Method::Ransac : Method::Lmeds;
            const auto estimate = [&](int32_t how, double threshold) {
                return RobustHomography(lists, how, threshold, H, lists.Mask);
            };
            bool found = ransac ? estimate(cv::RANSAC, 6.0) : estimate(cv::LMEDS, 5.0);
            if (!found) {
                method = Method::Ransac;
                found = estimate(cv::RANSAC, 8.0);
            }
            if (!found) {
                RejectFit(rec, list);
                return;
            }
        }

        SetIdentity4x4(rec->Matrix);
        double f = list->Height;
        if (intrinsic && intrinsic->Fx >= 1.0f && intrinsic->Width > 0 && intrinsic->Height > 0) {
            f = static_cast<double>(intrinsic->Fx) * list->Height / intrinsic->Height;
        }

        float M[16];
        RefineTransform(H, fr.F, M);
        float X, Y, Sx, sine, cosine, shutterX, shutterY;
        DecomposeMotionMatrix(M, fr.F, &X, &Y, &Sx, &sine, &cosine, &shutterX, &shutterY);
        const double roll = std::atan2(sine, cosine);

        float targets[4][2];
        static constexpr double kProbe[4][2] = {{-100, 100}, {100, 100}, {100, -100}, {-100, -100}};
        for (int32_t i = 0; i < 4; ++i) {
            double tx, ty;
            ApplyH(H, kProbe[i][0], kProbe[i][1], tx, ty);
            targets[i][0] = static_cast<float>(tx);
            targets[i][1] = static_cast<float>(ty);
        }
        const double tilt = SearchRotation(0, f, targets);
        const double pan = SearchRotation(1, f, targets);

        rec->X = X;
        rec->Y = Y;
        rec->ShutterX = shutterX;
        rec->ShutterY = shutterY;
        rec->Zoom = static_cast<float>(list->Height) * (Sx - 1.0f) * 0.9f;
        rec->SinZ = static_cast<float>(std::sin(roll));
        rec->CosZ = static_cast<float>(std::cos(roll));
        rec->SinX = static_cast<float>(std::sin(tilt));
        rec->CosX = static_cast<float>(std::cos(tilt));
        rec->SinY = static_cast<float>(std::sin(pan));
        rec->CosY = static_cast<float>(std::cos(pan));

        const float e = FitResidual(list, H, lists.Mask.data(), false);
        double tolerance = std::clamp(diagonal / 150.0, 1.0, 8.0);
        tolerance *= mode == kFitModeRansacRefine ? 2.0 : (method == Method::Ransac ? 3.0 : 1.5);
        accepted = e <= tolerance;
        if (!accepted && method == Method::Lmeds && !ransac) {
            ransac = true;  // one more estimate, by RANSAC over the remaining candidates
            continue;
        }
        break;
    }

    // Mean displacement of the inliers, then the residuals.
    double mDX = 0, mDY = 0, mX = 0, mY = 0;
    int32_t valid = 0;
    for (uint32_t i = 0; i < list->Count; ++i) {
        const T_MotionPoint& p = list->Points[i];
        if (!p.Valid) continue;
        mDX += p.DX;
        mDY += p.DY;
        mX += p.X;
        mY += p.Y;
        ++valid;
    }
    if (valid > 0) {
        mDX /= valid;
        mDY /= valid;
        mX /= valid;
        mY /= valid;
    }
    FitResidual(list, H, lists.Mask.data(), true);

    if (!accepted) {
        RejectFit(rec, list);
        return;
    }
    valid = 0;
    double spread = 0.0;
    for (uint32_t i = 0; i < list->Count; ++i) {
        const T_MotionPoint& p = list->Points[i];
        if (!p.Valid) continue;
        spread += ((p.X - mX) * (p.X - mX) + (p.Y - mY) * (p.Y - mY)) / (static_cast<double>(p.Err) + 1.0);
        ++valid;
    }
    spread /= 0.25 * static_cast<double>(list->Width) * list->Height;
    const double minSpread = mode == kFitModeRansacRefine ? 10.0 : 6.0;
    if (spread < minSpread || valid < 25) {
        // Concentrated correspondences: the mean translation only.
        const int32_t points = rec->PointCount;
        SetNeutralMotion(rec);
        rec->PointCount = points;
        rec->Measured = 1;
        rec->X = static_cast<float>(mDX * fr.s);
        rec->Y = static_cast<float>(mDY);
        SetFitSpread(rec, 0.0f, 0.0f, 0.0f);
    } else {
        RecordSplitHalfSpread(lists, fr, rec);
    }
}

void FitFrameMotion(const MPathConf& conf, const T_CameraIntrinsic* intrinsic, T_FrameMotion* rec, PointList* list,
                    int32_t flags) {
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    if (!conf.FitEnabled || !list) return;
    rec->Measured = 1;
    rec->PointCount = static_cast<int32_t>(list->Count);
    if (list->Count == 0) return;
    if (conf.Version == 2) flags |= kFitFlagRansac;
    EstimateFrameMotion(conf, intrinsic, rec, list, flags);
}

PointList* FitFrame(TrackList* table, const FitFrameParams& params, T_FrameMotion* rec) {
    if (!table || !params.Conf || !rec) return nullptr;
    PointList* list = CreatePointList(static_cast<uint32_t>(table->Count), params.MapWidth, params.MapHeight,
                                      params.PixelAspect);
    if (!list) return nullptr;
    for (int32_t i = 0; i < table->Count; ++i) {
        const TrackEntry& e = table->Entries[i];
        T_MotionPoint& p = list->Points[i];
        p.DX = e.DX;
        p.DY = e.DY;
        p.X = e.X;
        p.Y = e.Y;
        p.Input = p.Valid = params.Pass == 0 ? e.Selected0 : e.Selected1;
    }
    list->Count = static_cast<uint32_t>(table->Count);
    if (params.InputCopy) *params.InputCopy = CopyPointList(list);
    const int32_t flags = (params.AlternateMode && params.Pass == 1) ? kFitModeRansacRefine : 0;
    FitFrameMotion(*params.Conf, params.Intrinsic, rec, list, flags);
    for (int32_t i = 0; i < table->Count; ++i) {
        TrackEntry& e = table->Entries[i];
        const T_MotionPoint& p = list->Points[i];
        e.FitInlier = p.Valid;
        e.ResX = p.DX;
        e.ResY = p.DY;
    }
    return list;
}

}  // namespace Orvane::Quillane
