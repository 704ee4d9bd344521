// The camera motion of one analysed frame (T_FrameMotion) and the arithmetic on it, plus
// the small 4x4 transform library of the motion model.
//
// Rotations are kept as (sine, cosine) pairs. 4x4 matrices are 16 floats, row-major, acting
// on row vectors: [x y z 1] x M, so elements 12 and 13 hold the translation and element 14
// a depth term. The readout model of the rolling shutter: with the analysis map height F
// and the shutter pair (p0, p1), D = F / (F - p1) and e = p0 / (F - p1) when F - p1 > 0,
// else D = 1 and e = 0; a point moved to (u, v) ends at (u + e v, D v).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvane::Quillane {

struct T_CornerOffset {
    float X;
    float Y;
};

struct T_FrameMotion {
    float X;  // translation in analysis-map pixels (pixel-aspect corrected)
    float Y;  // translation in analysis-map rows
    T_CornerOffset Corner[4];  // top-left, top-right, bottom-right, bottom-left
    int32_t Reserved0;
    int32_t Reserved1;
    int32_t PointCount;  // correspondences handed to the fit; 0 marks a record without data
    int32_t Measured;    // 1 when a motion was measured
    float SinZ, CosZ;    // roll
    float SinX, CosX;    // tilt
    float SinY, CosY;    // pan
    float Zoom;          // map height x (horizontal scale - 1) x 0.9
    int32_t Reserved2;
    float ShutterX;  // horizontal rolling-shutter drift over one frame height, pixels
    float ShutterY;  // vertical drift over one frame height, rows
    float Reserved3;
    float Matrix[16];
    float RequiredZoom;  // on the camera path: the zoom the frame's borders require
    float FrameZoom;     // on the camera path: the zoom applied to the frame
};
static_assert(sizeof(T_FrameMotion) == 172);
static_assert(offsetof(T_FrameMotion, PointCount) == 48);
static_assert(offsetof(T_FrameMotion, Matrix) == 100);
static_assert(offsetof(T_FrameMotion, RequiredZoom) == 164);
static_assert(offsetof(T_FrameMotion, FrameZoom) == 168);

// D and e of the readout model.
void ReadoutModel(float F, float p0, float p1, float* D, float* e);

// The analysed record's split-half spread: half the difference between the X, Y and roll
// (radians) of fits to two halves of the fit's points, an estimate of the fit's own error. Kept
// in the reserved fields; all zero when the fit gave none.
void SetFitSpread(T_FrameMotion* rec, float x, float y, float roll);
void FitSpreadOf(const T_FrameMotion& rec, float* x, float* y, float* roll);

// Record operations; the first record is changed in place.
void SetNeutralMotion(T_FrameMotion* rec);
void CopyMotion(T_FrameMotion* dst, const T_FrameMotion* src);
void ComposeMotion(T_FrameMotion* rec, const T_FrameMotion* other);
void ComposeMotionScaled(T_FrameMotion* rec, const T_FrameMotion* other, float k);
void SubtractMotion(T_FrameMotion* rec, const T_FrameMotion* other);
void BlendMotion2To1(T_FrameMotion* rec, const T_FrameMotion* other);
void ScaleMotion(T_FrameMotion* rec, float k);
void MotionToMatrix(float* M, const T_FrameMotion* rec, float F);
void MatrixToMotion(T_FrameMotion* rec, const float* M, float F);
// min and max (x, y) of the border offsets of count records from first (indices clamped
// to 0 .. frames - 1); both start at 0.
void CornerExtents(float* min, float* max, const T_FrameMotion* records, int32_t frames, int32_t first,
                   int32_t count);

// Translation, horizontal scale, roll and shutter pair of a fitted matrix; every output may
// be null.
void DecomposeMotionMatrix(const float* M, float F, float* X, float* Y, float* Sx, float* sine, float* cosine,
                           float* shutterX, float* shutterY);

// 4x4 operations; M is changed in place unless a result is named.
void SetIdentity4x4(float* M);
// R = B x A; R may be A or B.
void Multiply4x4(float* R, const float* A, const float* B);
// False, and R untouched, when a pivot is zero.
bool Invert4x4(float* R, const float* A);
void PreRotate4x4(float* M, float s, float c);
void ScaleRows4x4(float* M, float a, float b, float c);
void PreTranslate4x4(float* M, float a, float b, float c);
void RemoveRoll4x4(float* M);
void ApplyReadoutShear4x4(float* M, float F, float p0, float p1);
void SetReadoutShear4x4(float* M, float F, float p0, float p1);
void SetInverseReadoutShear4x4(float* M, float F, float p0, float p1);
void SetReadoutShearTranslation4x4(float* M, float F, float p0, float p1, float k);
void SetInverseReadoutShearTranslation4x4(float* M, float F, float p0, float p1, float k);
void TransformPoint2D(const float* M, float x, float y, float* outX, float* outY);
// [x y z 1] x M divided by its w, or undivided when w is exactly 0; out holds 3 floats.
void TransformPointProjective(const float* M, float x, float y, float z, float* out);

}  // namespace Orvane::Quillane
