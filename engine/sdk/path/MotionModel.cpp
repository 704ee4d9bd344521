/*
 * Combines camera motions held as records and converts them to and from 4x4 matrices. Composing
 * and subtracting add translation, zoom and shutter drift linearly, while each sine/cosine pair is
 * turned by the angle-sum formulas. MotionToMatrix builds roll, translation and the readout model
 * into one matrix; MatrixToMotion and DecomposeMotionMatrix find the roll from elements 1 and 5,
 * then share DecomposeWithRoll for the rest. Tilt and pan never enter that matrix, so a round trip
 * through it does not carry them. Nothing is remembered between calls: results go to the caller's
 * records, matrices and output pointers.
 */
#include "sdk/path/MotionModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Orvane::Quillane {

namespace {

// The sine/cosine pairs of a record, in the order roll, tilt, pan.
struct RotationPairs {
    // These point into the record, so writing through them changes it, and they are valid only
    // while it lives.
    float* sine[3];
    float* cosine[3];
};

RotationPairs PairsOf(T_FrameMotion* r) { return {{&r->SinZ, &r->SinX, &r->SinY}, {&r->CosZ, &r->CosX, &r->CosY}}; }

// Copies the values out in the same index order as the pointer version, because the loops below
// match the two by index. The copy also lets a record be combined with itself.
void PairsOf(const T_FrameMotion* r, float (&s)[3], float (&c)[3]) {
    s[0] = r->SinZ, s[1] = r->SinX, s[2] = r->SinY;
    c[0] = r->CosZ, c[1] = r->CosX, c[2] = r->CosY;
}

// Steps 2 to 4 of the decomposition, for a given roll pair.
void DecomposeWithRoll(const float* M, double F, double s, double c, double* X, double* Y, double* Sx,
                       double* shutterX, double* shutterY) {
    // Turning the first two rows back by the roll leaves the scale in sx, the shear in e and the
    // vertical stretch in r. For a matrix from MotionToMatrix, sx is 1 and e and r are the readout
    // model's e and D. With F = 100, e = 0.125 and r = 1.25, the shutter pair comes back as 0.125
    // * 100 / 1.25 = 10 and 100 - 100 / 1.25 = 20. Both sx and r are divisors and must not be
    // zero.
    const double sx = M[0] * c - M[4] * s;
    const double e = M[0] * s + M[4] * c;
    const double r = (M[1] * s + M[5] * c) / sx;
    const double y = M[13] / r;
    *X = M[12] - e * y;
    *Y = y;
    *Sx = sx;
    *shutterY = F - F / r;
    *shutterX = e * F / r;
}

void Store(float* out, double value) {
    if (out) *out = static_cast<float>(value);
}

}  // namespace

void ReadoutModel(float F, float p0, float p1, float* D, float* e) {
    // With F = 100, p0 = 10 and p1 = 20, d is 80, giving D = 1.25 and e = 0.125. A drift p1 of a
    // full map height or more leaves no positive divisor, so the model falls back to no
    // distortion.
    const float d = F - p1;
    if (d > 0.0f) {
        *D = F / d;
        *e = p0 / d;
    } else {
        *D = 1.0f;
        *e = 0.0f;
    }
}

void SetFitSpread(T_FrameMotion* rec, float x, float y, float roll) {
    // The reserved fields are integers, so the float's bits are copied unchanged; assigning would
    // convert and lose the fraction. FitSpreadOf must read them back the same way.
    std::memcpy(&rec->Reserved0, &x, sizeof x);
    std::memcpy(&rec->Reserved1, &y, sizeof y);
    rec->Reserved3 = roll;
}

void FitSpreadOf(const T_FrameMotion& rec, float* x, float* y, float* roll) {
    std::memcpy(x, &rec.Reserved0, sizeof *x);
    std::memcpy(y, &rec.Reserved1, sizeof *y);
    *roll = rec.Reserved3;
}

// The result is the identity for ComposeMotion: zero sums, and pairs with cosine 1. Matrix,
// RequiredZoom and FrameZoom keep their old contents.
void SetNeutralMotion(T_FrameMotion* rec) {
    rec->X = rec->Y = 0.0f;
    std::memset(rec->Corner, 0, sizeof rec->Corner);
    rec->Reserved0 = 0;
    rec->PointCount = 0;
    rec->Measured = 0;
    rec->SinZ = 0.0f, rec->CosZ = 1.0f;
    rec->SinX = 0.0f, rec->CosX = 1.0f;
    rec->SinY = 0.0f, rec->CosY = 1.0f;
    rec->Zoom = 0.0f;
    rec->ShutterX = rec->ShutterY = 0.0f;
}

// Only the motion itself is copied. Corners, point count, measured flag, fit spread, matrix and
// the two camera-path zooms of dst stay as they were.
void CopyMotion(T_FrameMotion* dst, const T_FrameMotion* src) {
    dst->X = src->X;
    dst->Y = src->Y;
    dst->SinZ = src->SinZ, dst->CosZ = src->CosZ;
    dst->SinX = src->SinX, dst->CosX = src->CosX;
    dst->SinY = src->SinY, dst->CosY = src->CosY;
    dst->Zoom = src->Zoom;
    dst->ShutterX = src->ShutterX;
    dst->ShutterY = src->ShutterY;
}

void ComposeMotion(T_FrameMotion* rec, const T_FrameMotion* other) {
    rec->X += other->X;
    rec->Y += other->Y;
    rec->Zoom += other->Zoom;
    rec->ShutterX += other->ShutterX;
    rec->ShutterY += other->ShutterY;
    float os[3], oc[3];
    PairsOf(other, os, oc);
    const RotationPairs p = PairsOf(rec);
    for (int i = 0; i < 3; ++i) {
        // Both old values are taken first, since the new cosine still needs the sine that the next
        // statement overwrites.
        const float s = *p.sine[i], c = *p.cosine[i];
        *p.sine[i] = s * oc[i] + c * os[i];
        *p.cosine[i] = c * oc[i] - s * os[i];
    }
}

void ComposeMotionScaled(T_FrameMotion* rec, const T_FrameMotion* other, float k) {
    rec->X += k * other->X;
    rec->Y += k * other->Y;
    rec->Zoom += k * other->Zoom;
    rec->ShutterX += k * other->ShutterX;
    rec->ShutterY += k * other->ShutterY;
    float os[3], oc[3];
    PairsOf(other, os, oc);
    const RotationPairs p = PairsOf(rec);
    for (int i = 0; i < 3; ++i) {
        // The pair is turned into an angle so that k scales the rotation itself: a 10 degree roll
        // with k = 0.5 adds 5 degrees. The angle lies within half a turn either way, and the
        // length of other's pair has no effect.
        const float angle = std::atan2(os[i], oc[i]) * k;
        const float ks = std::sin(angle), kc = std::cos(angle);
        const float s = *p.sine[i], c = *p.cosine[i];
        *p.sine[i] = s * kc + c * ks;
        *p.cosine[i] = c * kc - s * ks;
    }
}

// Undoes ComposeMotion with the same other, up to rounding, provided other's pairs have unit
// length.
void SubtractMotion(T_FrameMotion* rec, const T_FrameMotion* other) {
    rec->X -= other->X;
    rec->Y -= other->Y;
    rec->Zoom -= other->Zoom;
    rec->ShutterX -= other->ShutterX;
    rec->ShutterY -= other->ShutterY;
    float os[3], oc[3];
    PairsOf(other, os, oc);
    const RotationPairs p = PairsOf(rec);
    for (int i = 0; i < 3; ++i) {
        const float s = *p.sine[i], c = *p.cosine[i];
        *p.sine[i] = s * oc[i] - c * os[i];
        *p.cosine[i] = c * oc[i] + s * os[i];
    }
}

void BlendMotion2To1(T_FrameMotion* rec, const T_FrameMotion* other) {
    const float third = 1.0f / 3.0f;
    rec->X = (2.0f * rec->X + other->X) * third;
    rec->Y = (2.0f * rec->Y + other->Y) * third;
    rec->ShutterX = (2.0f * rec->ShutterX + other->ShutterX) * third;
    rec->ShutterY = (2.0f * rec->ShutterY + other->ShutterY) * third;
    rec->Zoom = (2.0f * rec->Zoom + other->Zoom) / 3.0f;
    float os[3], oc[3];
    PairsOf(other, os, oc);
    const RotationPairs p = PairsOf(rec);
    for (int i = 0; i < 3; ++i) {
        // Sines are averaged directly and the cosine is rebuilt to keep unit length: sines 0.3 and
        // 0 give 0.2 and a cosine of about 0.98. The rebuilt cosine is never negative, so this
        // suits rotations within a quarter turn. The max keeps rounding from handing sqrt a
        // negative number.
        const float s = (2.0f * *p.sine[i] + os[i]) / 3.0f;
        *p.sine[i] = s;
        *p.cosine[i] = std::sqrt(std::max(0.0f, 1.0f - s * s));
    }
}

void ScaleMotion(T_FrameMotion* rec, float k) {
    rec->X *= k;
    rec->Y *= k;
    rec->Zoom *= k;
    rec->ShutterX *= k;
    rec->ShutterY *= k;
    const RotationPairs p = PairsOf(rec);
    for (int i = 0; i < 3; ++i) {
        *p.sine[i] *= k;
        *p.cosine[i] *= k;
    }
}

void MotionToMatrix(float* M, const T_FrameMotion* rec, float F) {
    float D, e;
    ReadoutModel(F, rec->ShutterX, rec->ShutterY, &D, &e);
    SetIdentity4x4(M);
    // These elements are the roll followed by the readout model, which is why e mixes the second
    // column into the first. The translation in elements 12 and 13 passes through the same model,
    // so it is applied before the shear. Zoom goes into the depth term and does not scale the
    // picture axes.
    M[0] = e * rec->SinZ + rec->CosZ;
    M[1] = D * rec->SinZ;
    M[4] = e * rec->CosZ - rec->SinZ;
    M[5] = D * rec->CosZ;
    M[12] = e * rec->Y + rec->X;
    M[13] = D * rec->Y;
    M[14] = rec->Zoom;
}

void MatrixToMotion(T_FrameMotion* rec, const float* M, float F) {
    // Dividing by the column's length removes the stretch D, leaving the roll's sine and cosine.
    // An all-zero column counts as no roll. Fields not assigned below, tilt and pan among them,
    // keep their values.
    const double n = std::sqrt(double(M[1]) * M[1] + double(M[5]) * M[5] + double(M[9]) * M[9]);
    const double s = n > 0.0 ? M[1] / n : 0.0;
    const double c = n > 0.0 ? M[5] / n : 1.0;
    double X, Y, Sx, shutterX, shutterY;
    DecomposeWithRoll(M, F, s, c, &X, &Y, &Sx, &shutterX, &shutterY);
    rec->X = static_cast<float>(X);
    rec->Y = static_cast<float>(Y);
    rec->Zoom = M[14];
    rec->SinZ = static_cast<float>(s);
    rec->CosZ = static_cast<float>(c);
    rec->ShutterX = static_cast<float>(shutterX);
    rec->ShutterY = static_cast<float>(shutterY);
}

void DecomposeMotionMatrix(const float* M, float F, float* X, float* Y, float* Sx, float* sine, float* cosine,
                           float* shutterX, float* shutterY) {
    const double m1 = M[1], m5 = M[5];
    const double denominator = m5 * m5 + m1 * m1;
    // The sine's size comes from the ratio and its sign from m1, while the cosine is the
    // non-negative root. The roll reported is therefore within a quarter turn, whereas
    // MatrixToMotion keeps the sign of element 5.
    double s = denominator > 0.0 ? std::sqrt(m1 * m1 / denominator) : 0.0;
    if (m1 < 0.0) s = -s;
    const double c = std::sqrt(1.0 - s * s);
    double x, y, sx, px, py;
    DecomposeWithRoll(M, F, s, c, &x, &y, &sx, &px, &py);
    Store(X, x);
    Store(Y, y);
    Store(Sx, sx);
    Store(sine, s);
    Store(cosine, c);
    Store(shutterX, px);
    Store(shutterY, py);
}

void CornerExtents(float* min, float* max, const T_FrameMotion* records, int32_t frames, int32_t first,
                   int32_t count) {
    min[0] = min[1] = max[0] = max[1] = 0.0f;
    if (!records || frames <= 0) return;
    for (int64_t k = 0; k < count; ++k) {
        // The sum is formed in 64 bits so that it cannot overflow before clamping. A window past
        // either end repeats the end record: first = -2 and count = 4 over 10 frames visits 0, 0,
        // 0, 1.
        const int64_t index = std::clamp<int64_t>(int64_t(first) + k, 0, frames - 1);
        const T_FrameMotion& r = records[index];
        // Left corners drive the minimum x and right corners the maximum; below, top and bottom
        // corners do the same for y. Since both start at 0, min never rises above 0 and max never
        // falls below it.
        min[0] = std::min({min[0], -r.X - r.Corner[0].X, -r.X - r.Corner[3].X});
        max[0] = std::max({max[0], -r.X - r.Corner[1].X, -r.X - r.Corner[2].X});
        min[1] = std::min({min[1], -r.Y - r.Corner[0].Y, -r.Y - r.Corner[1].Y});
        max[1] = std::max({max[1], -r.Y - r.Corner[2].Y, -r.Y - r.Corner[3].Y});
    }
}

// ---- 4x4 ----------------------------------------------------------------------------------

void SetIdentity4x4(float* M) {
    std::memset(M, 0, 16 * sizeof(float));
    M[0] = M[5] = M[10] = M[15] = 1.0f;
}

void Multiply4x4(float* R, const float* A, const float* B) {
    // The product is gathered separately because R may share memory with an input that later
    // elements still read.
    float out[16];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += B[r * 4 + k] * A[k * 4 + c];
            out[r * 4 + c] = sum;
        }
    }
    std::memcpy(R, out, sizeof out);
}

bool Invert4x4(float* R, const float* A) {
    // Gauss-Jordan elimination on A with the identity beside it; when the left half has become the
    // identity, the right half is the inverse. Working on this copy lets R be A.
    float a[4][8];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            a[r][c] = A[r * 4 + c];
            a[r][c + 4] = r == c ? 1.0f : 0.0f;
        }
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r) {
            // The largest remaining entry becomes the pivot, which limits rounding error and
            // avoids a zero on the diagonal when a row swap can.
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        if (a[pivot][col] == 0.0f) return false;
        if (pivot != col) {
            for (int c = 0; c < 8; ++c) std::swap(a[pivot][c], a[col][c]);
        }
        const float inv = 1.0f / a[col][col];
        for (int c = 0; c < 8; ++c) a[col][c] *= inv;
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            // The factor is saved first because the loop overwrites the element it comes from.
            const float f = a[r][col];
            if (f == 0.0f) continue;
            for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
        }
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) R[r * 4 + c] = a[r][c + 4];
    }
    return true;
}

// Puts the rotation in front of M, so a point is rotated before M acts on it. The sign convention
// is that of the roll in MotionToMatrix.
void PreRotate4x4(float* M, float s, float c) {
    for (int k = 0; k < 4; ++k) {
        const float r0 = M[k], r1 = M[4 + k];
        M[k] = c * r0 + s * r1;
        M[4 + k] = c * r1 - s * r0;
    }
}

void ScaleRows4x4(float* M, float a, float b, float c) {
    for (int k = 0; k < 4; ++k) {
        M[k] *= a;
        M[4 + k] *= b;
        M[8 + k] *= c;
    }
}

// Moves the point by (a, b, c) before M acts, so the offset passes through M's rows; ScaleRows4x4
// likewise scales before M.
void PreTranslate4x4(float* M, float a, float b, float c) {
    for (int k = 0; k < 4; ++k) M[12 + k] += a * M[k] + b * M[4 + k] + c * M[8 + k];
}

void RemoveRoll4x4(float* M) {
    const float n = std::sqrt(M[1] * M[1] + M[5] * M[5] + M[9] * M[9]);
    if (!(n > 0.0f)) return;
    // Taken before the loop, which changes elements 1 and 5. With those at 3 and 4 and element 9
    // at 0, s = 0.6 and c = 0.8, and they become 0 and 5: the roll is gone and the stretch stays.
    const float s = M[1] / n, c = M[5] / n;
    for (int k = 0; k < 4; ++k) {
        const float r0 = M[k], r1 = M[4 + k];
        M[k] = c * r0 - s * r1;
        M[4 + k] = c * r1 + s * r0;
    }
}

void ApplyReadoutShear4x4(float* M, float F, float p0, float p1) {
    float D, e;
    ReadoutModel(F, p0, p1, &D, &e);
    M[4] = e * M[0] + D * M[4];
    M[5] = e * M[4] + D * M[5];
    M[6] = e * M[8] + D * M[6];
    M[7] = e * M[12] + D * M[7];
}

// Writes two elements and leaves them alone when d is not positive, so M should start as the
// identity; it then matches ReadoutModel's fallback.
void SetReadoutShear4x4(float* M, float F, float p0, float p1) {
    const float d = F - p1;
    if (d > 0.0f) {
        M[4] = p0 / d;
        M[5] = F / d;
    }
}

void SetInverseReadoutShear4x4(float* M, float F, float p0, float p1) {
    if (F > 0.0f) {
        // Inverts the shear above: for F = 100, p0 = 10 and p1 = 20 the elements are -0.1 and 0.8,
        // and 1.25 * 0.8 = 1.
        M[4] = -p0 / F;
        M[5] = (F - p1) / F;
    }
}

void SetReadoutShearTranslation4x4(float* M, float F, float p0, float p1, float k) {
    SetReadoutShear4x4(M, F, p0, p1);
    // Equals shifting by k * (p0, p1) and then shearing, so elements 4 and 5 must be set first.
    // The inverse version unshears, then shifts back by the same amount.
    M[12] = (M[4] * p1 + p0) * k;
    M[13] = M[5] * p1 * k;
}

void SetInverseReadoutShearTranslation4x4(float* M, float F, float p0, float p1, float k) {
    SetInverseReadoutShear4x4(M, F, p0, p1);
    M[12] = -p0 * k;
    M[13] = -p1 * k;
}

// Ignores the fourth column, so it suits affine matrices; TransformPointProjective handles the
// divide.
void TransformPoint2D(const float* M, float x, float y, float* outX, float* outY) {
    *outX = x * M[0] + y * M[4] + M[12];
    *outY = x * M[1] + y * M[5] + M[13];
}

void TransformPointProjective(const float* M, float x, float y, float z, float* out) {
    const float w = x * M[3] + y * M[7] + z * M[11] + M[15];
    for (int j = 0; j < 3; ++j) {
        const float v = x * M[j] + y * M[4 + j] + z * M[8 + j] + M[12 + j];
        out[j] = w != 0.0f ? v / w : v;
    }
}

}  // namespace Orvane::Quillane
