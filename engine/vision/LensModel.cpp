// Lens profiles, lens models and transforms, and point mappings through them.
#include "vision/LensModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/Status.h"

namespace Orvane::Quillane {

using namespace LensMath;

// Narrows double-precision camera profiles to single-precision models or prepared point
// parameters, then maps points through them. The pixel functions subtract the principal point,
// divide by the focal length, apply the lens equation in normalised coordinates and go back with
// the same numbers. A transform is built in steps on the caller's record: initialise both models
// first, because the offset, shift and fisheye fit read their centres and focal lengths. Load the
// matrix before folding the offset into it, since loading overwrites all nine elements.
const LensProfile DefaultLensProfile = {
    1920.0, 1080.0, 960.0, 540.0, 2317.0, 2317.0, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, "Zero", 0, kLensTypeRadial};

namespace {

constexpr float kFlagThreshold = 1e-6f;
constexpr double kNoDistortionK1 = 1e-8;
constexpr int kUndistortIterations = 5;
constexpr int kRectifyIterations = 7;
// Limit on the squared undistorted radius: 3 means a radius of about 1.73, a ray 60 degrees off
// the optical axis.
constexpr float kRectifyMaxR2 = 3.0f;
// Sits just below the 10 that FisheyeInverseFactor returns outside the valid radius, so a float
// comparison catches that marker, along with real factors this close to the edge.
constexpr float kFisheyeInvalidFactor = 9.99f;

// The caller decides k1Small because the profile overload can test k1 in double before it is
// narrowed. An unknown type falls through with form None, which the point mappings treat as
// identity.
LensPointParams MakeParams(int32_t type, const float* k, const float* p, bool k1Small) {
    LensPointParams params;
    if (type == kLensTypePolynomial || type == kLensTypeRadial) {
        // k1 alone decides this: when it is tiny the form stays None and the remaining
        // coefficients are not copied.
        if (k1Small) return params;
        params.form = LensPointParams::Polynomial;
        std::copy(k, k + 4, params.k);
        std::copy(p, p + 2, params.p);
    } else if (type == kLensTypeFisheye) {
        params.form = LensPointParams::Fisheye;
        params.s = k[0];
        params.c = k[1];
        params.h = params.s / params.c;
        params.invC = 1.0f / params.c;
        params.h2 = params.h * params.h;
        // The forward mapping approaches radius c / s as points move outwards, so 1 / h2 is the
        // squared limit of what can be inverted. With s = 0.5 and c = 1, h2 is 0.25 and the limit
        // is 4, a radius of 2. Infinity for s = 0 lets every finite point pass the check.
        params.invH2 = params.h2 > 0.0f ? 1.0f / params.h2 : std::numeric_limits<float>::infinity();
    }
    return params;
}

struct PixelFrame {
    float cx, cy, fx, fy;
};

PixelFrame FrameOf(const LensProfile& profile) {
    return {static_cast<float>(profile.cx), static_cast<float>(profile.cy), static_cast<float>(profile.fx),
            static_cast<float>(profile.fy)};
}

}  // namespace

void InitLensModel(LensModel* model, const LensProfile& profile) {
    if (!model) return;
    model->LensType = profile.LensType;
    model->cx = static_cast<float>(profile.cx);
    model->cy = static_cast<float>(profile.cy);
    model->fx = static_cast<float>(profile.fx);
    model->fy = static_cast<float>(profile.fy);
    for (int i = 0; i < 4; ++i) model->k[i] = static_cast<float>(profile.coef[i]);
    model->p[0] = static_cast<float>(profile.coef[4]);
    model->p[1] = static_cast<float>(profile.coef[5]);
    // Both bits are cleared before testing, so reusing a model for a profile without distortion
    // doesn't leave the old lens's bits set.
    uint32_t flags = model->flags & ~(kLensFlagTangential | kLensFlagRadial);
    if (std::fabs(model->p[0]) > kFlagThreshold || std::fabs(model->p[1]) > kFlagThreshold) {
        flags |= kLensFlagTangential;
    }
    if (std::fabs(model->k[0]) > kFlagThreshold || std::fabs(model->k[1]) > kFlagThreshold) {
        flags |= kLensFlagRadial;
    }
    model->flags = flags;
}

void InitLensTransform(LensTransform* transform, const LensProfile& sourceProfile, const LensProfile& outputProfile) {
    if (!transform) return;
    InitLensModel(&transform->source, sourceProfile);
    InitLensModel(&transform->output, outputProfile);
    // Must follow both InitLensModel calls, whose centres and focal length it reads. Centres of
    // 970 and 960 with an output fx of 2000 give 0.005.
    transform->offset[0] = (transform->source.cx - transform->output.cx) / transform->output.fx;
    transform->offset[1] = (transform->source.cy - transform->output.cy) / transform->output.fy;
}

void SetLensTransformMatrix(LensTransform* transform, const double* matrix, int32_t rowStride) {
    if (!transform || !matrix) return;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The stride counts doubles, not bytes: with a stride of 4, row 1 starts at element 4
            // and the fourth value of each row is skipped.
            transform->matrix[r * 3 + c] = static_cast<float>(matrix[static_cast<ptrdiff_t>(r) * rowStride + c]);
        }
    }
}

void ScaleLensModel(LensTransform* transform, const float zoom[2], const double* frameSize) {
    if (!transform || !zoom) return;
    transform->output.invScaleX = 1.0f / zoom[0];
    transform->output.invScaleY = 1.0f / zoom[1];
    if (frameSize) {
        // The shift accumulates, so a second call adds to the first, while the inverse scales are
        // simply replaced. Zoom 2 on a 1920-wide frame with cx 950 adds (1 - 2) * (960 - 950) =
        // -10 pixels; a lens centred on the frame adds nothing.
        transform->shift[0] += static_cast<float>((1.0 - static_cast<double>(zoom[0])) *
                                                  (frameSize[0] * 0.5 - static_cast<double>(transform->source.cx)));
        transform->shift[1] += static_cast<float>((1.0 - static_cast<double>(zoom[1])) *
                                                  (frameSize[1] * 0.5 - static_cast<double>(transform->source.cy)));
    }
}

void MultiplyMatrix3x3(float* result, const float* a, const float* b) {
    // The product is built in a local array because result may alias an input, as in
    // UpdateLensRotation; writing directly would overwrite elements that later sums still read.
    float product[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            product[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
        }
    }
    std::copy(product, product + 9, result);
}

void RotationFromVector2(const float* v, float* clear, float* result) {
    // Both components are read before clear is zeroed, since UpdateLensRotation passes the same
    // array for both. A null v counts as (0, 0) and yields the identity.
    const float vx = v ? v[0] : 0.0f;
    const float vy = v ? v[1] : 0.0f;
    if (clear) {
        clear[0] = 0.0f;
        clear[1] = 0.0f;
    }
    if (!result) return;
    const float length = std::sqrt(vx * vx + vy * vy);
    // A zero vector has no direction, and the divisions by length below would give NaN.
    if (length == 0.0f) {
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::copy(identity, identity + 9, result);
        return;
    }
    // The angle is the one whose chord on the unit sphere has length |v|. The cap keeps asin in
    // its domain, so lengths of 2 and more give a turn just under 180 degrees.
    const float theta = 2.0f * std::asin(std::min(length * 0.5f, 0.999999f));
    const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
    const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
    const float ux = vx / length;
    const float uy = vy / length;
    const float d = 1.0f - c;
    // The third column is where the optical axis (0, 0, 1) goes. For v = (0.1, 0), s is about
    // 0.0999 and c is 0.995, so the axis projects to x = s / c, about 0.1004, close to v.
    result[0] = c + uy * uy * d;
    result[1] = -ux * uy * d;
    result[2] = ux * s;
    result[3] = -ux * uy * d;
    result[4] = c + ux * ux * d;
    result[5] = uy * s;
    result[6] = -ux * s;
    result[7] = -uy * s;
    result[8] = c;
}

// Folds the pending offset into the matrix from the right, so on column vectors the rotation acts
// before the existing matrix. Because the offset is cleared, a repeated call multiplies by the
// identity and doesn't apply the rotation twice.
void UpdateLensRotation(LensTransform* transform) {
    if (!transform) return;
    float rotation[9];
    RotationFromVector2(transform->offset, transform->offset, rotation);
    MultiplyMatrix3x3(transform->matrix, transform->matrix, rotation);
}

void FitFisheyeFocalToFrame(LensTransform* transform, cv::Size step) {
    if (!transform || transform->output.LensType != kLensTypeFisheye) return;
    LensModel& output = transform->output;
    LensModel& source = transform->source;
    const float h = output.k[0] / output.k[1];
    const float limit = 1.0f / (h * h) - 1e-9f;
    // Measures from the principal point to the left edge (cx pixels away) plus two grid steps, in
    // normalised output units; the next line does the same for the top edge.
    const float px = (2.0f * static_cast<float>(step.width) + source.cx) / output.fx;
    const float py = (2.0f * static_cast<float>(step.height) + source.cy) / output.fy;
    const float r2 = px * px + py * py;
    // With s = 0 the limit is infinite, so the function leaves here and the focal lengths stay as
    // they are.
    if (!(r2 > limit)) return;
    // Normalised radii shrink as the focal length grows, so scaling by g brings r2 down to the
    // limit: r2 = 9 against a limit of 4 gives g = 1.5, and 9 / 2.25 = 4. Both models take the
    // same factor, which keeps their focal ratio.
    const float g = std::sqrt(r2 / limit);
    source.fx *= g;
    source.fy *= g;
    output.fx *= g;
    output.fy *= g;
}

LensPointParams PrepareLensPointParams(const LensProfile& profile) {
    float k[4];
    float p[2];
    for (int i = 0; i < 4; ++i) k[i] = static_cast<float>(profile.coef[i]);
    p[0] = static_cast<float>(profile.coef[4]);
    p[1] = static_cast<float>(profile.coef[5]);
    return MakeParams(profile.LensType, k, p, std::fabs(profile.coef[0]) < kNoDistortionK1);
}

LensPointParams PrepareLensPointParams(const LensModel& model) {
    return MakeParams(model.LensType, model.k, model.p, std::fabs(static_cast<double>(model.k[0])) < kNoDistortionK1);
}

void UndistortNormalizedPoint(cv::Point2f* result, const LensPointParams& params, bool* valid, float x, float y) {
    bool isValid = true;
    float ux = x;
    float uy = y;
    if (params.form == LensPointParams::Polynomial) {
        PolyInverse<true>(params.k, params.p, x, y, kUndistortIterations, ux, uy);
    } else if (params.form == LensPointParams::Fisheye) {
        const float factor = FisheyeInverseFactor(params.invC, params.h2, params.invH2, x * x + y * y);
        // Outside the valid radius the factor is exactly 10; the result is still written, scaled
        // by 10, so callers that care must check valid. The polynomial and None forms report true
        // for any input.
        isValid = factor < 10.0f;
        ux = x * factor;
        uy = y * factor;
    }
    if (result) *result = cv::Point2f(ux, uy);
    if (valid) *valid = isValid;
}

// Evaluates the lens equation directly, whereas the polynomial inverse runs a fixed number of
// iterations, so a round trip through both is approximate.
void DistortNormalizedPoint(cv::Point2f* result, const LensPointParams& params, float x, float y) {
    float dx = x;
    float dy = y;
    if (params.form == LensPointParams::Polynomial) {
        PolyForward<true>(params.k, params.p, x, y, dx, dy);
    } else if (params.form == LensPointParams::Fisheye) {
        const float factor = FisheyeForwardFactor(params.s, params.c, x * x + y * y);
        dx = x * factor;
        dy = y * factor;
    }
    if (result) *result = cv::Point2f(dx, dy);
}

void UndistortPoints(const LensProfile& profile, const cv::Point2f* in, cv::Point2f* out, int32_t count) {
    if (!in || !out) return;
    const LensPointParams params = PrepareLensPointParams(profile);
    const PixelFrame f = FrameOf(profile);
    // Going backwards also lets out overlap in at a higher address: each input is read before a
    // write reaches it. Validity is not requested, so a fisheye point outside the valid radius
    // comes out scaled by 10.
    for (int32_t i = count - 1; i >= 0; --i) {
        cv::Point2f u;
        UndistortNormalizedPoint(&u, params, nullptr, (in[i].x - f.cx) / f.fx, (in[i].y - f.cy) / f.fy);
        out[i] = cv::Point2f(u.x * f.fx + f.cx, u.y * f.fy + f.cy);
    }
}

void DistortPoints(const LensProfile& profile, const cv::Point2f* in, cv::Point2f* out, int32_t count) {
    if (!in || !out) return;
    const LensPointParams params = PrepareLensPointParams(profile);
    const PixelFrame f = FrameOf(profile);
    for (int32_t i = count - 1; i >= 0; --i) {
        cv::Point2f d;
        DistortNormalizedPoint(&d, params, (in[i].x - f.cx) / f.fx, (in[i].y - f.cy) / f.fy);
        out[i] = cv::Point2f(d.x * f.fx + f.cx, d.y * f.fy + f.cy);
    }
}

// Pairs are compacted as they are accepted: written never exceeds i, so in-place output overwrites
// only entries already read. Output positions therefore don't match input indices once a pair is
// dropped.
int32_t RectifyPointPairs(const LensProfile& profile, const cv::Point2f* inA, const cv::Point2f* inB,
                          cv::Point2f* outA, cv::Point2f* outB, int32_t count, int32_t mode) {
    if (!inA || !inB || !outA || !outB || count <= 0) return 0;
    const LensPointParams params = PrepareLensPointParams(profile);
    // A lens without distortion returns 0 and leaves the output arrays untouched; the input pairs
    // are not copied across.
    if (params.form == LensPointParams::None) return 0;
    const PixelFrame f = FrameOf(profile);

    // Radial factor of one normalised point and whether it lies inside the lens's valid region.
    auto factorOf = [&](float x, float y, bool& valid) {
        if (params.form == LensPointParams::Polynomial) {
            float ux;
            float uy;
            float icd;
            float r2;
            // The tangential terms steer the iteration, but only the radial factor is used
            // afterwards, so the pair is rescaled along its radius without a tangential shift. The
            // radius tested below belongs to the estimate that entered the last iteration.
            PolyInverse<true>(params.k, params.p, x, y, kRectifyIterations, ux, uy, &icd, &r2);
            valid = !(r2 > kRectifyMaxR2);
            return icd;
        }
        const float factor = FisheyeInverseFactor(params.invC, params.h2, params.invH2, x * x + y * y);
        valid = factor < kFisheyeInvalidFactor;
        return factor;
    };

    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        const cv::Point2f a((inA[i].x - f.cx) / f.fx, (inA[i].y - f.cy) / f.fy);
        const cv::Point2f b((inB[i].x - f.cx) / f.fx, (inB[i].y - f.cy) / f.fy);
        bool validA = false;
        bool validB = false;
        const float fa = factorOf(a.x, a.y, validA);
        float fb = fa;
        // Fisheye mode 5 scales both points by A's factor, so B is not evaluated and a B outside
        // the valid radius doesn't drop the pair. A polynomial lens still checks B in this mode.
        if (params.form == LensPointParams::Fisheye && mode == 5) {
            validB = validA;
        } else {
            fb = factorOf(b.x, b.y, validB);
        }
        if (!validA || !validB) continue;

        float scaleA = fa;
        float scaleB = fb;
        switch (mode) {
            case 1:
                scaleA = 1.0f;
                // A stays where it was and B gets the relative factor: fa = 1.25 and fb = 1.5
                // scale B by 1.2. Mode 2 softens this with a square root, so a ratio of 1.44 also
                // gives 1.2.
                scaleB = fb / fa;
                break;
            case 2:
                scaleA = 1.0f;
                scaleB = std::sqrt(fb / fa);
                break;
            case 3:
                // This continue belongs to the loop, not the switch: the pair is dropped and
                // written does not advance. Mode 4 instead caps large factors and keeps the pair.
                if (fa > 2.35f || fb > 2.35f) continue;
                break;
            case 4:
                scaleA = std::min(fa, 2.25f);
                scaleB = std::min(fb, 2.25f);
                break;
            case 5:
                scaleA = std::min(fa, 1.95f);
                // One factor for both points scales the displacement between them uniformly,
                // without adding a radial difference.
                scaleB = scaleA;
                break;
            default:
                break;
        }
        outA[written] = cv::Point2f(a.x * scaleA * f.fx + f.cx, a.y * scaleA * f.fy + f.cy);
        outB[written] = cv::Point2f(b.x * scaleB * f.fx + f.cx, b.y * scaleB * f.fy + f.cy);
        ++written;
    }
    return written;
}

void ScaleCameraIntrinsics(LensProfile* destination, const LensProfile& source, const double size[2],
                           const double scale[2], int32_t keepFocal) {
    if (!destination || !size || !scale) return;
    const LensProfile from = source;
    const double width = size[0] * scale[0];
    const double height = size[1] * scale[1];
    const double ratioX = width / from.width;
    const double ratioY = height / from.height;
    // Starts from a full copy, so the distortion coefficients carry over unchanged; they act on
    // normalised coordinates and don't depend on the frame size.
    LensProfile to = from;
    to.width = width;
    to.height = height;
    to.cx = from.cx * ratioX;
    to.cy = from.cy * ratioY;
    // For a 1920-wide profile with fx 2000, size 1280 and scale 0.5, the new width is 640. The
    // focal length becomes 2000 * 640 / 1920, about 667, or 1000 when keepFocal is set.
    to.fx = keepFocal == 0 ? from.fx * ratioX : from.fx * scale[0];
    to.fy = keepFocal == 0 ? from.fy * ratioY : from.fy * scale[1];
    to.keepFocal = keepFocal;
    *destination = to;
}

int32_t GetCameraDescription(LensProfile* destination, const T_CameraIntrinsic& intrinsic, const int32_t frameSize[2],
                             const int32_t targetSize[2]) {
    if (!destination || !frameSize || !targetSize) return Tessary::E_POINTER;
    // A NaN focal length fails these comparisons too and leads to the default profile. That
    // profile is returned at its own 1920 x 1080, not rescaled to targetSize, and the status is
    // still 0.
    const bool usable = intrinsic.Width >= 1 && intrinsic.Height >= 1 && intrinsic.Fx >= 1.0f &&
                        intrinsic.Fy >= 1.0f && intrinsic.Projection != QUILLANE_PROJECTION_NONE;
    if (!usable) {
        *destination = DefaultLensProfile;
        return 0;
    }
    LensProfile profile{};
    profile.width = intrinsic.Width;
    profile.height = intrinsic.Height;
    profile.cx = intrinsic.Px;
    profile.cy = intrinsic.Py;
    profile.fx = intrinsic.Fx;
    profile.fy = intrinsic.Fy;
    for (int i = 0; i < 4; ++i) profile.coef[i] = intrinsic.K[i];
    profile.coef[4] = intrinsic.P[0];
    profile.coef[5] = intrinsic.P[1];
    profile.name = nullptr;
    profile.keepFocal = 0;
    // Every projection other than fisheye that got this far is handled as radial. P is copied for
    // that type as well, and MakeParams uses it just as for the polynomial type.
    profile.LensType = intrinsic.Projection == QUILLANE_PROJECTION_FISHEYE ? kLensTypeFisheye : kLensTypeRadial;

    const double size[2] = {static_cast<double>(frameSize[0]), static_cast<double>(frameSize[1])};
    // The frame size cancels out: size times scale is targetSize, and with keepFocal 0 the focal
    // lengths follow the ratio of target to intrinsic size. A 1920-wide intrinsic with target 960
    // halves cx and fx. The frame dimensions must be non-zero for the division.
    const double scale[2] = {static_cast<double>(targetSize[0]) / size[0],
                             static_cast<double>(targetSize[1]) / size[1]};
    ScaleCameraIntrinsics(destination, profile, size, scale, 0);
    return 0;
}

}  // namespace Orvane::Quillane
