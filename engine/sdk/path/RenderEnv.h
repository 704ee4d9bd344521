// The render environment of a stabilised frame and the frame matrices of a motion path.
//
// A RenderEnv holds the source and target camera at the render size. BuildFrameMatrix turns
// one T_FrameMotion record (its 4x4 transform) into a 3x3 frame matrix plus a shift in
// render pixels; SetupRender puts the inverse of that matrix and the two lenses into a
// LensTransform, from which the rectify map is built.
//
// 3x3 matrices are single precision, row-major, and act on column vectors of normalised
// lens coordinates (x, y, 1) with x = (u - cx) / fx, y = (v - cy) / fy. The frame matrix M
// maps the source camera onto the stabilised (target) camera; the renderer uses its
// inverse to find, for every target pixel, the source pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "vision/LensModel.h"

namespace Orvane::Quillane {

// Field bit: both fields woven into one image.
inline constexpr int32_t kRenderFieldWeaved = 0x4;

struct RenderEnv {
    LensProfile Source;  // the source camera at the description size
    LensProfile Target;  // the target camera at the description size
    int32_t Width;       // the render size (Height doubled in one case, see SetupGlobalRenderEnv)
    int32_t Height;
    int32_t Field;
    uint8_t HasDistortion;  // |K[0]| of the source intrinsic above 1e-6
    uint8_t Weaved;         // bit 2 of Field
};

struct RenderFrameMatrix {
    float M[9];  // row-major
    float Tx;    // shift in render pixels
    float Ty;
    float OffsetX;  // extra principal-point shifts from the tilt and pan angles and the shift factors
    float OffsetY;
};

// The environment for a render of renderSize (w, h) from frames analysed at frameSize:
// Width and Height are the render size; the camera descriptions are made at the render
// size, at half its height for a woven field render (bit 2 of field); without that bit but
// with bit 2 of the stream's field order, Height is twice the render height. Throws the
// code of a failed camera description ("GetCameraDescription").
void SetupGlobalRenderEnv(RenderEnv* env, const T_CameraIntrinsic& source, const T_CameraIntrinsic& target,
                          const int32_t frameSize[2], const int32_t renderSize[2], int32_t field,
                          int32_t streamFieldOrder);

// The environment of a motion path: camera level 0 as source and level 1 as target, the
// analysis map size as frame size, stream field order 0.
//
// Level 0 (the caller's source camera) rather than level 2 (the source description that
// the analysis used, which the stream's camera-intrinsic payload carries): the frame
// matrices describe the source frames as the caller renders them, and the caller's level 0
// is the optics it hands the renderer's source pictures with. Both levels hold the same
// record unless the caller changes level 0 after the analysis; the stream writer and the
// path smoothing must use the same level so that the border data of the path and the
// written matrices agree.
void SetupGmpRenderEnv(RenderEnv* env, const T_GlobalMotionPath* gmp, const int32_t renderSize[2], int32_t field);

// The environment of a stream: the two records of its camera-intrinsic payload (source,
// then target; the default intrinsic for both when intrinsics is null), the analysis size
// as frame size and the stream's field order.
void SetupStreamRenderEnv(RenderEnv* env, const int32_t analysisSize[2], int32_t streamFieldOrder,
                          const int32_t renderSize[2], const T_CameraIntrinsic* intrinsics, int32_t field);

// The frame matrix of one motion record of gmp. roll, tilt and pan are extra angles in
// radians; shiftX and shiftY extra shifts as fractions of the render size. The stream
// writer passes all five as 0. A record whose T15 is 0 (an unanalysed, zeroed record)
// gives the identity matrix. Degenerate inputs (a zero analysis size, zero focal length)
// give infinities or NaN, not errors.
void BuildFrameMatrix(RenderFrameMatrix* out, const RenderEnv& env, const T_GlobalMotionPath* gmp,
                      const T_FrameMotion& record, float roll, float tilt, float pan, float shiftX, float shiftY);

// Motion-path form: the transform from the environment and one frame matrix (target
// principal point moved by the shift, matrix = the inverse of M, the principal-point
// offset turned into a rotation when the source lens distorts, the extra offsets taken
// out of the transform's offset). Throws E_INVALIDARG "InvertLU" for a singular M.
void SetupRender(LensTransform* transform, const RenderEnv& env, const RenderFrameMatrix& frame);

// Stream form: record points at the 9 matrix floats of a stream frame record, followed by
// its Tx and Ty (a T_QuillaneStreamFrameMatrix), or is null for no record (the matrix is
// then left as it is). The shift is scaled from the media size to the environment's size
// and, like the matrix, rotated by angle (radians). Throws E_INVALIDARG "InvertLU" for a
// singular record matrix.
void SetupRenderFromStreamRecord(LensTransform* transform, const RenderEnv& env, int32_t mediaWidth,
                                 int32_t mediaHeight, const float* record, float angle);

// Any record type with M[9], Tx and Ty laid out one after the other.
template <class StreamFrameRecord>
void SetupRender(LensTransform* transform, const RenderEnv& env, int32_t mediaWidth, int32_t mediaHeight,
                 const StreamFrameRecord* record, float angle) {
    static_assert(offsetof(StreamFrameRecord, M) == 0 && offsetof(StreamFrameRecord, Tx) == 9 * sizeof(float) &&
                  offsetof(StreamFrameRecord, Ty) == 10 * sizeof(float));
    SetupRenderFromStreamRecord(transform, env, mediaWidth, mediaHeight, record ? record->M : nullptr, angle);
}

// out = the inverse of in by cofactors; E_INVALIDARG (out untouched) when the determinant
// is exactly 0 (a NaN determinant is not refused). out and in must not overlap.
int32_t InvertLU(float* out, const float* in);

}  // namespace Orvane::Quillane
