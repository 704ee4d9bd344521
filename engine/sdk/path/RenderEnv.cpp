/*
 * Turns the analysed motion of a frame into the lens transform that renders it. A setup function
 * first fills a RenderEnv with the output size, field mode and the source and target camera
 * descriptions. For a motion path, BuildFrameMatrix then combines the record's transform with
 * roll, tilt, pan, zoom and shift, and SetupRender stores the inverse of that matrix in the
 * transform. A stream record skips the intermediate matrix and goes straight into the transform.
 */
#include "sdk/path/RenderEnv.h"

#include <cmath>
#include <cstring>

#include "runtime/Exception.h"
#include "sdk/EngineBase.h"
#include "sdk/Profiles.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr const char* kModule = "RenderFrame";

// M = M x R for a 3x3 R given by rows.
void MultiplyRight(float* M, const float (&R)[9]) { MultiplyMatrix3x3(M, M, R); }

}  // namespace

void SetupGlobalRenderEnv(RenderEnv* env, const T_CameraIntrinsic& source, const T_CameraIntrinsic& target,
                          const int32_t frameSize[2], const int32_t renderSize[2], int32_t field,
                          int32_t streamFieldOrder) {
    if (!env || !frameSize || !renderSize) ThrowAt(E_POINTER, kModule, __LINE__, "SetupGlobalRenderEnv", "env");
    env->Width = renderSize[0];
    env->Height = renderSize[1];
    env->Field = field;
    env->Weaved = (field & kRenderFieldWeaved) ? 1 : 0;
    // Only the source lens's first coefficient decides. At a magnitude of 1e-6 or less, both
    // SetupRender functions skip UpdateLensRotation.
    env->HasDistortion = std::fabs(source.K[0]) > 1e-6 ? 1 : 0;

    // With fields, Height holds the full frame height while both camera descriptions use the field
    // height. A weaved 1920x1080 render keeps Height 1080 and describes 540 lines; a plain
    // 1920x540 render of a weaved stream doubles Height to 1080 and also describes 540.
    int32_t descriptionSize[2] = {renderSize[0], renderSize[1]};
    if (env->Weaved) {
        descriptionSize[1] = renderSize[1] / 2;
    } else if (streamFieldOrder & kRenderFieldWeaved) {
        env->Height = renderSize[1] * 2;
    }
    HRESULT hr = GetCameraDescription(&env->Source, source, frameSize, descriptionSize);
    if (hr >= 0) hr = GetCameraDescription(&env->Target, target, frameSize, descriptionSize);
    if (hr < 0) ThrowAt(hr, kModule, __LINE__, "SetupGlobalRenderEnv", "GetCameraDescription");
}

// The path's map size is the frame size for both intrinsics. The stream field order is passed as
// 0, so Height is never doubled here.
void SetupGmpRenderEnv(RenderEnv* env, const T_GlobalMotionPath* gmp, const int32_t renderSize[2], int32_t field) {
    if (!gmp) ThrowAt(E_POINTER, kModule, __LINE__, "SetupGmpRenderEnv", "gmp");
    const int32_t frameSize[2] = {gmp->MapWidth, gmp->MapHeight};
    SetupGlobalRenderEnv(env, gmp->Intrinsic[0], gmp->Intrinsic[1], frameSize, renderSize, field, 0);
}

// intrinsics is either null, which selects the default for both cameras, or points to at least two
// entries, source first and target second.
void SetupStreamRenderEnv(RenderEnv* env, const int32_t analysisSize[2], int32_t streamFieldOrder,
                          const int32_t renderSize[2], const T_CameraIntrinsic* intrinsics, int32_t field) {
    const T_CameraIntrinsic& source = intrinsics ? intrinsics[0] : kDefaultCameraIntrinsic;
    const T_CameraIntrinsic& target = intrinsics ? intrinsics[1] : kDefaultCameraIntrinsic;
    SetupGlobalRenderEnv(env, source, target, analysisSize, renderSize, field, streamFieldOrder);
}

// The order of steps matters: roll multiplies from the left and turns the shift with it, tilt and
// pan multiply from the right, and zoom rescales everything gathered so far.
void BuildFrameMatrix(RenderFrameMatrix* out, const RenderEnv& env, const T_GlobalMotionPath* gmp,
                      const T_FrameMotion& record, float roll, float tilt, float pan, float shiftX, float shiftY) {
    const float W = static_cast<float>(env.Width);
    const float H = static_cast<float>(env.Height);
    const float sw = static_cast<float>(gmp->MapWidth);
    const float sh = static_cast<float>(gmp->MapHeight);
    const float aspect = gmp->Media.PixelAspect;
    const float fx = static_cast<float>(env.Source.fx);
    const float fy = static_cast<float>(env.Source.fy);
    const float* T = record.Matrix;
    float* M = out->M;

    // The record's shift is in map pixels and is scaled to render pixels: with a map 480 wide, a
    // render 1920 wide and aspect 1, a shift of 3 becomes 12.
    out->Tx = (W / sw) * T[12] / aspect;
    out->Ty = (H / sh) * T[13];
    // H is the full frame height, but a weaved render draws into fields of half that height, so
    // the vertical shift is halved.
    if (env.Weaved) out->Ty *= 0.5f;
    out->OffsetX = 0.0f;
    out->OffsetY = 0.0f;

    // A record whose last element is near zero holds no usable transform, so the identity stands
    // in for its rotation.
    if (std::fabs(T[15]) < 1e-6f) {
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(M, identity, sizeof identity);
    } else {
        const float transposed[9] = {T[0], T[4], T[8], T[1], T[5], T[9], T[2], T[6], T[10]};
        std::memcpy(M, transposed, sizeof transposed);
    }

    if (roll != 0.0f) {
        const float c = std::cos(roll), s = std::sin(roll);
        const float R[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
        MultiplyMatrix3x3(M, R, M);
        const float tx = out->Tx, ty = out->Ty;
        out->Tx = c * tx - s * ty;
        out->Ty = s * tx + c * ty;
    }

    // The shift as a point in normalised coordinates, and where the matrix puts it.
    const float e = -out->Tx / fx;
    const float d = -out->Ty / fy;
    // A, U and F are taken before the record's tilt and pan change M, so that the displacement
    // those cause at this point can be measured afterwards.
    const float F = M[6] * e + M[7] * d + M[8];
    const float g = F != 0.0f ? 1.0f / F : 0.0f;
    const float A = M[0] * e + M[1] * d + M[2];
    const float U = M[3] * e + M[4] * d + M[5];

    // The record's own tilt and pan, when they are small and not exactly zero.
    const auto applies = [](float s, float c) {
        // An all-zero pair means no angle, and a cosine of exactly 1 needs no work. A cosine of
        // 0.9 is applied, one of 0.4 is not.
        return (std::fabs(c) > 1e-6f || std::fabs(s) > 1e-6f) && c != 1.0f && std::fabs(c - 1.0f) < 0.5f;
    };
    if (applies(record.SinX, record.CosX)) {
        const float R[9] = {1, 0, 0, 0, record.CosX, record.SinX, 0, -record.SinX, record.CosX};
        MultiplyRight(M, R);
    }
    if (applies(record.SinY, record.CosY)) {
        const float R[9] = {record.CosY, 0, -record.SinY, 0, 1, 0, record.SinY, 0, record.CosY};
        MultiplyRight(M, R);
    }

    // Renormalise the shift through the tilted matrix.
    const float h = M[6] * e + M[7] * d + M[8];
    const float n = h != 0.0f ? 1.0f / h : 0.0f;
    const float ax = g * A - n * (M[0] * e + M[1] * d + M[2]);
    const float ay = g * U - n * (M[3] * e + M[4] * d + M[5]);
    // When the record adds no tilt or pan, h equals F and ax and ay are zero, leaving s =
    // 1/sqrt(F). F = 1 changes nothing; F = 4 halves the shift and doubles the bottom row.
    const float s = std::sqrt(h) / F;
    out->Tx = (fx * ax + out->Tx) * s;
    out->Ty = (fy * ay + out->Ty) * s;
    M[6] /= s;
    M[7] /= s;
    M[8] /= s;

    if (tilt != 0.0f) {
        const float c = std::cos(tilt), sn = std::sin(tilt);
        const float R[9] = {1, 0, 0, 0, c, sn, 0, -sn, c};
        MultiplyRight(M, R);
        // Kept apart from Ty because SetupRender applies the offsets to the transform itself,
        // whereas Tx and Ty move the target centre.
        out->OffsetY += static_cast<float>(env.Height) * 0.5f * -sn;
    }
    if (pan != 0.0f) {
        const float c = std::cos(pan), sn = std::sin(pan);
        const float R[9] = {c, 0, -sn, 0, 1, 0, sn, 0, c};
        MultiplyRight(M, R);
        out->OffsetX += W * 0.5f * sn;
    }

    if (std::fabs(record.Zoom) > 1e-6f) {
        // For example, Zoom 100 with fx 1000 gives q = 0.8: the third column shrinks to 0.8 and
        // the shifts and offsets grow by 1.25.
        const float q = static_cast<float>(1.0 - 2.0 * static_cast<double>(record.Zoom) / env.Source.fx);
        if (q != 0.0f) {
            M[2] *= q;
            M[5] *= q;
            M[8] *= q;
            out->Tx /= q;
            out->Ty /= q;
            out->OffsetX /= q;
            out->OffsetY /= q;
        }
    }

    // shiftX and shiftY are fractions of the frame size. Added after the zoom step, they are not
    // scaled by q.
    out->OffsetX += W * shiftX;
    out->OffsetY += H * shiftY;
}

void SetupRender(LensTransform* transform, const RenderEnv& env, const RenderFrameMatrix& frame) {
    // Works on a copy, so the shift of one frame does not carry over into env and the next frame.
    LensProfile target = env.Target;
    target.cx += frame.Tx;
    target.cy += frame.Ty;
    InitLensTransform(transform, env.Source, target);
    // BuildFrameMatrix gives the forward correction, while the transform takes its inverse. A
    // singular matrix is raised as an error.
    if (InvertLU(transform->matrix, frame.M) < 0) ThrowAt(E_INVALIDARG, kModule, __LINE__, "SetupRender", "InvertLU");
    if (env.HasDistortion) UpdateLensRotation(transform);
    // Dividing by the focal length turns the pixel offsets into the normalised units of the
    // transform.
    transform->offset[0] -= static_cast<float>(static_cast<double>(frame.OffsetX) / target.fx);
    transform->offset[1] -= static_cast<float>(static_cast<double>(frame.OffsetY) / target.fy);
}

// record holds a 3x3 matrix in its first nine floats and a shift in media pixels in elements 9 and
// 10. A null record means no shift.
void SetupRenderFromStreamRecord(LensTransform* transform, const RenderEnv& env, int32_t mediaWidth,
                                 int32_t mediaHeight, const float* record, float angle) {
    LensProfile target = env.Target;
    float sx = 0.0f, sy = 0.0f;
    if (record) {
        if (InvertLU(transform->matrix, record) < 0) ThrowAt(E_INVALIDARG, kModule, __LINE__, "SetupRender", "InvertLU");
        // Scales media pixels to render pixels: a shift of 10 in media 960 wide becomes 20 at a
        // Width of 1920.
        sx = record[9] * (static_cast<float>(env.Width) / static_cast<float>(mediaWidth));
        sy = record[10] * (static_cast<float>(env.Height) / static_cast<float>(mediaHeight));
    }
    if (angle != 0.0f) {
        const float c = std::cos(angle), s = std::sin(angle);
        // This is the transpose of the roll matrix in BuildFrameMatrix and multiplies from the
        // right, because the matrix here is already inverted: inverse(R x M) = inverse(M) x
        // transpose(R). The shift is not inverted, so it turns by the forward rotation.
        const float R[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
        MultiplyMatrix3x3(transform->matrix, transform->matrix, R);
        const float x = sx, y = sy;
        sx = c * x - s * y;
        sy = s * x + c * y;
    }
    target.cx += sx;
    target.cy += sy;
    InitLensTransform(transform, env.Source, target);
    if (env.HasDistortion) UpdateLensRotation(transform);
}

// Divides the cofactors by the determinant; diag(2, 4, 1) has determinant 8 and gives diag(0.5,
// 0.25, 1). out must not overlap in, since input elements are still read after the first results
// are written.
int32_t InvertLU(float* out, const float* in) {
    const float* m = in;
    const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Only a determinant of exactly zero is refused, and out is then left untouched. Nearly
    // singular input passes and yields very large values.
    if (det == 0.0f) return E_INVALIDARG;
    const float inv = 1.0f / det;
    out[0] = (m[4] * m[8] - m[5] * m[7]) * inv;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * inv;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * inv;
    out[3] = (m[5] * m[6] - m[3] * m[8]) * inv;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * inv;
    out[5] = (m[2] * m[3] - m[0] * m[5]) * inv;
    out[6] = (m[3] * m[7] - m[4] * m[6]) * inv;
    out[7] = (m[1] * m[6] - m[0] * m[7]) * inv;
    out[8] = (m[0] * m[4] - m[1] * m[3]) * inv;
    return 0;
}

}  // namespace Orvane::Quillane
