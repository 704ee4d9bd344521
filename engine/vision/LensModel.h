// Camera optics and the arithmetic on them: the double-precision camera profile, the
// single-precision lens model the fast code works on, the lens transform (source lens,
// output lens and a 3x3 matrix) and point mappings through these models.
// Everything here is plain computation on caller-owned records: no allocation, no locks,
// no exceptions.
#pragma once

#include <cmath>
#include <cstdint>

#include <opencv2/core/types.hpp>

#include "Quillane.h"

namespace Orvane::Quillane {

// LensProfile::LensType / LensModel::LensType.
inline constexpr int32_t kLensTypePolynomial = 0;  // k1..k4, p1, p2
inline constexpr int32_t kLensTypeRadial = 1;      // k1..k4, 0, 0
inline constexpr int32_t kLensTypeFisheye = 2;     // s, c, 0, 0, 0, 0

// One camera's optics at one frame size.
struct LensProfile {
    double width;
    double height;
    double cx;
    double cy;
    double fx;
    double fy;
    double coef[6];    // by LensType: (k1, k2, k3, k4, p1, p2) or (s, c, 0, 0, 0, 0)
    const char* name;  // Latin-1 text or null
    int32_t keepFocal;  // non-zero: a rescale moves the focal lengths only with the explicit scale
    int32_t LensType;
};

// "Zero": 1920 x 1080, centred, focal 2317, no distortion, radial type.
extern const LensProfile DefaultLensProfile;

// LensModel::flags bits.
inline constexpr uint32_t kLensFlagTangential = 0x1;  // |p1| or |p2| above 1e-6
inline constexpr uint32_t kLensFlagRadial = 0x2;      // |k1| or |k2| above 1e-6

// Single-precision form of a profile.
struct LensModel {
    int32_t LensType = kLensTypePolynomial;
    float cx = 0.0f;
    float cy = 0.0f;
    float fx = 1.0f;
    float fy = 1.0f;
    float invScaleX = 1.0f;  // reciprocal zoom factors
    float invScaleY = 1.0f;
    float k[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // fisheye: k[0] = s, k[1] = c
    float p[2] = {0.0f, 0.0f};
    uint32_t flags = 0;
};

// Maps output-image pixels to source-image pixels: the output lens is undone, the camera
// changed, the matrix applied and the source lens applied.
struct LensTransform {
    LensModel source;                    // its forward distortion produces source pixels
    LensModel output;                    // its inverse is applied to output pixels
    float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
    float offset[2] = {0.0f, 0.0f};      // normalised
    float shift[2] = {0.0f, 0.0f};       // pixels
};

// Prepared form of one lens for single-point mappings.
struct LensPointParams {
    enum Form : int32_t { None = 0, Polynomial = 1, Fisheye = 2 };
    int32_t form = None;
    float k[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float p[2] = {0.0f, 0.0f};
    float s = 0.0f;      // fisheye strength
    float c = 1.0f;      // fisheye scale
    float h = 0.0f;      // s / c
    float invC = 1.0f;   // 1 / c
    float h2 = 0.0f;     // h * h
    float invH2 = 0.0f;  // 1 / h^2 (infinite for s = 0)
};

// Fills cx, cy, fx, fy, k, p, LensType and flags bits 0 and 1 from the profile; the inverse
// scales and the other flag bits are kept.
void InitLensModel(LensModel* model, const LensProfile& profile);
// Both models from their profiles and offset = principal-point difference in normalised
// output units; matrix, shift and inverse scales are kept.
void InitLensTransform(LensTransform* transform, const LensProfile& sourceProfile, const LensProfile& outputProfile);
// Copies a 3x3 matrix of doubles (rowStride elements between rows) into the transform.
void SetLensTransformMatrix(LensTransform* transform, const double* matrix, int32_t rowStride);
// Output inverse scales = 1 / zoom; with a frame size (w, h) also moves the shift so that
// the zoom is centred on the frame.
void ScaleLensModel(LensTransform* transform, const float zoom[2], const double* frameSize);
// result = a x b (3x3, row-major); result may be a or b.
void MultiplyMatrix3x3(float* result, const float* a, const float* b);
// The rotation that moves normalised points by about v (angle 2 asin(|v| / 2), about
// (v_y, -v_x, 0)); clear (which may be v itself) is set to (0, 0) after v is read.
void RotationFromVector2(const float* v, float* clear, float* result);
// matrix = matrix x RotationFromVector2(offset); offset is cleared.
void UpdateLensRotation(LensTransform* transform);
// For a fisheye output model: enlarges both models' focal lengths so that the frame plus two
// grid steps stays inside the valid radius.
void FitFisheyeFocalToFrame(LensTransform* transform, cv::Size step);

// Prepared forms of a profile: polynomial (none when |k1| < 1e-8) for types 0 and 1,
// fisheye for type 2, none otherwise.
LensPointParams PrepareLensPointParams(const LensProfile& profile);
LensPointParams PrepareLensPointParams(const LensModel& model);
// Inverse lens mapping of one normalised point; valid (when given) is false for a fisheye
// point outside the valid region.
void UndistortNormalizedPoint(cv::Point2f* result, const LensPointParams& params, bool* valid, float x, float y);
// Forward lens mapping of one normalised point.
void DistortNormalizedPoint(cv::Point2f* result, const LensPointParams& params, float x, float y);

// Distorted to undistorted pixels of the same camera (and back); last to first, in place
// allowed.
void UndistortPoints(const LensProfile& profile, const cv::Point2f* in, cv::Point2f* out, int32_t count);
void DistortPoints(const LensProfile& profile, const cv::Point2f* in, cv::Point2f* out, int32_t count);

// Rectifies pairs (a feature and its tracked position), drops pairs that leave the lens's
// valid region and answers the number of pairs written to outA/outB (which may be the
// input arrays). mode: 1..5 radial rescale variants, anything else the plain rescale.
int32_t RectifyPointPairs(const LensProfile& profile, const cv::Point2f* inA, const cv::Point2f* inB,
                          cv::Point2f* outA, cv::Point2f* outB, int32_t count, int32_t mode);

// The profile for another frame size (size x scale); destination may be source.
void ScaleCameraIntrinsics(LensProfile* destination, const LensProfile& source, const double size[2],
                           const double scale[2], int32_t keepFocal);

// The profile of a camera intrinsic at targetSize, for frames of frameSize; an unusable
// intrinsic gives DefaultLensProfile. Answers 0.
int32_t GetCameraDescription(LensProfile* destination, const T_CameraIntrinsic& intrinsic, const int32_t frameSize[2],
                             const int32_t targetSize[2]);

// The lens equations on normalised coordinates (single precision; square roots of the
// fisheye terms in double).
namespace LensMath {

inline float PolyRadial(const float* k, float r2) {
    return 1.0f + k[0] * r2 + k[1] * r2 * r2 + k[2] * r2 * r2 * r2 + k[3] * r2 * r2 * r2 * r2;
}

template <bool Tangential>
inline void PolyForward(const float* k, const float* p, float x, float y, float& xd, float& yd) {
    const float r2 = x * x + y * y;
    const float radial = PolyRadial(k, r2);
    xd = x * radial;
    yd = y * radial;
    if constexpr (Tangential) {
        xd += 2.0f * p[0] * x * y + p[1] * (r2 + 2.0f * x * x);
        yd += p[0] * (r2 + 2.0f * y * y) + 2.0f * p[1] * x * y;
    }
}

// Fixed-point iteration; lastIcd and lastR2 receive the last iteration's terms.
template <bool Tangential>
inline void PolyInverse(const float* k, const float* p, float xd, float yd, int iterations, float& x, float& y,
                        float* lastIcd = nullptr, float* lastR2 = nullptr) {
    x = xd;
    y = yd;
    float icd = 1.0f;
    float r2 = 0.0f;
    for (int i = 0; i < iterations; ++i) {
        r2 = x * x + y * y;
        icd = 1.0f / PolyRadial(k, r2);
        float dx = 0.0f;
        float dy = 0.0f;
        if constexpr (Tangential) {
            dx = 2.0f * p[0] * x * y + p[1] * (r2 + 2.0f * x * x);
            dy = p[0] * (r2 + 2.0f * y * y) + 2.0f * p[1] * x * y;
        }
        x = icd * (xd - dx);
        y = icd * (yd - dy);
    }
    if (lastIcd) *lastIcd = icd;
    if (lastR2) *lastR2 = r2;
}

// c / sqrt(1 + s^2 r^2).
inline float FisheyeForwardFactor(float s, float c, float r2) {
    return c / static_cast<float>(std::sqrt(static_cast<double>(1.0f + s * s * r2)));
}

// (1/c) / sqrt(1 - h^2 rd^2) inside the valid radius (rd^2 < 1/h^2), else 10.
inline float FisheyeInverseFactor(float invC, float h2, float invH2, float rd2) {
    if (!(rd2 < invH2)) return 10.0f;
    return invC / static_cast<float>(std::sqrt(static_cast<double>(1.0f - h2 * rd2)));
}

}  // namespace LensMath

}  // namespace Orvane::Quillane
