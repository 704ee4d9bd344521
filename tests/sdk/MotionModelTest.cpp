/*
 * Checks the conversion between motion records and 4x4 matrices, the arithmetic on records, and
 * the matrix helpers underneath. Points are row vectors, so translation sits in elements 12 and 13
 * and a product's left factor acts first. Small builders make the records: a neutral one, then one
 * with chosen motion values on top. The conversion tests send a record to a matrix and back, while
 * the helper tests compare each shortcut with a full product or with hand-worked numbers. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "sdk/path/MotionModel.h"

using namespace Orvane::Quillane;

namespace {

// A float left at this byte pattern reads as about 1.5e16, so a skipped field stands out in the
// comparisons.
T_FrameMotion Neutral() {
    T_FrameMotion r;
    std::memset(&r, 0x5A, sizeof r);  // SetNeutralMotion must write every motion field
    SetNeutralMotion(&r);
    return r;
}

// The roll is in radians and is stored as a sine and cosine pair; the X and Y angles keep their
// neutral values.
T_FrameMotion Motion(float x, float y, float roll, float zoom, float shutterX, float shutterY) {
    T_FrameMotion r = Neutral();
    r.X = x;
    r.Y = y;
    r.SinZ = std::sin(roll);
    r.CosZ = std::cos(roll);
    r.Zoom = zoom;
    r.ShutterX = shutterX;
    r.ShutterY = shutterY;
    return r;
}

// Elements 0, 5, 10 and 15 form the diagonal, the multiples of 5. The comparison is exact, so a
// rounding residue fails.
void ExpectIdentity(const float* M) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(M[i], (i % 5 == 0) ? 1.0f : 0.0f) << "element " << i;
}

// The tolerance is absolute, not relative; 0 demands equal values.
void ExpectNear16(const float* a, const float* b, float tol) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// Inserting, resizing or moving a field shifts the offsets after it and fails here. The matrix
// takes the 64 bytes from 100 to 164, and the last field starts 4 bytes before the end.
TEST(FrameMotion, RecordLayout) {
    EXPECT_EQ(sizeof(T_FrameMotion), 172u);
    EXPECT_EQ(offsetof(T_FrameMotion, X), 0u);
    EXPECT_EQ(offsetof(T_FrameMotion, Y), 4u);
    EXPECT_EQ(offsetof(T_FrameMotion, Corner), 8u);
    EXPECT_EQ(offsetof(T_FrameMotion, PointCount), 48u);
    EXPECT_EQ(offsetof(T_FrameMotion, Measured), 52u);
    EXPECT_EQ(offsetof(T_FrameMotion, SinZ), 56u);
    EXPECT_EQ(offsetof(T_FrameMotion, CosZ), 60u);
    EXPECT_EQ(offsetof(T_FrameMotion, SinX), 64u);
    EXPECT_EQ(offsetof(T_FrameMotion, SinY), 72u);
    EXPECT_EQ(offsetof(T_FrameMotion, Zoom), 80u);
    EXPECT_EQ(offsetof(T_FrameMotion, ShutterX), 88u);
    EXPECT_EQ(offsetof(T_FrameMotion, ShutterY), 92u);
    EXPECT_EQ(offsetof(T_FrameMotion, Matrix), 100u);
    EXPECT_EQ(offsetof(T_FrameMotion, RequiredZoom), 164u);
    EXPECT_EQ(offsetof(T_FrameMotion, FrameZoom), 168u);
}

TEST(FrameMotion, NeutralRecordIsTheIdentityAtAnyMapHeight) {
    const T_FrameMotion n = Neutral();
    EXPECT_EQ(n.PointCount, 0);
    EXPECT_EQ(n.CosZ, 1.0f);
    EXPECT_EQ(n.CosX, 1.0f);
    EXPECT_EQ(n.CosY, 1.0f);
    // Height 0 matters because the readout scale is F / (F - ShutterY): with a zero shutter it
    // would be 0 / 0, yet the result must still be the identity.
    for (float F : {0.0f, 1.0f, 540.0f}) {
        float M[16];
        MotionToMatrix(M, &n, F);
        ExpectIdentity(M);
    }
}

// Record -> matrix -> record gives the record back with a horizontal scale of 1.
TEST(FrameMotion, RecordAndMatrixRoundTrip) {
    // Each vertical shutter value stays below its height F, since larger ones are ignored, and
    // each roll stays within a quarter turn. The larger roll is tried after the loop, through
    // MatrixToMotion only.
    const struct {
        float x, y, roll, zoom, p0, p1, F;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 540},         {12.5f, -7.25f, 0, 3, 0, 0, 540},
        {-3, 4, 0.2f, -1.5f, 2, 10, 540}, {1, 2, -0.6f, 0, -4, -20, 270},
        {40, -30, 1.3f, 8, 6.5f, 100, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " roll " << c.roll << " shutter " << c.p0 << ","
                                        << c.p1);
        const T_FrameMotion r = Motion(c.x, c.y, c.roll, c.zoom, c.p0, c.p1);
        float M[16];
        MotionToMatrix(M, &r, c.F);

        float X, Y, Sx, s, co, px, py;
        DecomposeMotionMatrix(M, c.F, &X, &Y, &Sx, &s, &co, &px, &py);
        EXPECT_NEAR(Sx, 1.0f, 1e-5f);
        EXPECT_NEAR(X, c.x, 1e-3f);
        EXPECT_NEAR(Y, c.y, 1e-3f);
        EXPECT_NEAR(s, r.SinZ, 1e-5f);
        EXPECT_NEAR(co, r.CosZ, 1e-5f);
        EXPECT_NEAR(px, c.p0, 1e-3f);
        EXPECT_NEAR(py, c.p1, 1e-3f);

        T_FrameMotion back = Neutral();
        MatrixToMotion(&back, M, c.F);
        EXPECT_NEAR(back.X, c.x, 1e-3f);
        EXPECT_NEAR(back.Y, c.y, 1e-3f);
        EXPECT_NEAR(back.SinZ, r.SinZ, 1e-5f);
        EXPECT_NEAR(back.CosZ, r.CosZ, 1e-5f);
        // Exact, unlike its neighbours: the zoom must pass through the matrix without rounding.
        // The target record starts neutral, so the value can only come from the matrix.
        EXPECT_EQ(back.Zoom, c.zoom);
        EXPECT_NEAR(back.ShutterX, c.p0, 1e-3f);
        EXPECT_NEAR(back.ShutterY, c.p1, 1e-3f);
    }
    // A roll beyond 90 degrees survives the depth-row form, whose cosine keeps its sign.
    const T_FrameMotion r = Motion(5, 6, 2.5f, 0, 0, 0);
    float M[16];
    MotionToMatrix(M, &r, 540);
    T_FrameMotion back = Neutral();
    MatrixToMotion(&back, M, 540);
    // The cosine of 2.5 is about -0.80. If its sign were lost, the angle would come back as pi -
    // 2.5, about 0.64.
    EXPECT_NEAR(std::atan2(back.SinZ, back.CosZ), 2.5f, 1e-5f);
    EXPECT_NEAR(back.X, 5, 1e-4f);
}

TEST(FrameMotion, ShutterAtOrBeyondTheMapHeightIsIgnored) {
    // The readout terms divide by F - p1, which is 0 for the first value and -60 for the second.
    for (float p1 : {540.0f, 600.0f}) {
        const T_FrameMotion r = Motion(3, 4, 0.3f, 0, 25, p1);
        float M[16];
        MotionToMatrix(M, &r, 540);
        // What remains is the plain roll and translation; the horizontal shutter of 25 must drop
        // out together with the vertical one.
        EXPECT_FLOAT_EQ(M[0], r.CosZ);
        EXPECT_FLOAT_EQ(M[1], r.SinZ);
        EXPECT_FLOAT_EQ(M[4], -r.SinZ);
        EXPECT_FLOAT_EQ(M[5], r.CosZ);
        EXPECT_FLOAT_EQ(M[12], 3);
        EXPECT_FLOAT_EQ(M[13], 4);

        float S[16];
        SetIdentity4x4(S);
        // These marker values differ from the identity's 0 and 1, so the check tells an untouched
        // matrix from one reset to no shear.
        S[4] = 7, S[5] = 8;
        SetReadoutShear4x4(S, 540, 25, p1);
        EXPECT_EQ(S[4], 7);
        EXPECT_EQ(S[5], 8);
    }
    float D, e;
    // D = F / (F - p1) = 540 / 450 = 1.2 and e = p0 / (F - p1) = 27 / 450 = 0.06.
    ReadoutModel(540, 27, 90, &D, &e);
    EXPECT_FLOAT_EQ(D, 1.2f);
    EXPECT_FLOAT_EQ(e, 0.06f);
}

TEST(FrameMotion, ComposeSubtractAndScaledComposition) {
    T_FrameMotion a = Motion(1, 2, 0.3f, 0.5f, 1, 2);
    a.SinX = std::sin(0.1f), a.CosX = std::cos(0.1f);
    a.SinY = std::sin(-0.2f), a.CosY = std::cos(-0.2f);

    T_FrameMotion doubled = a;
    // Sine and cosine pairs combine as angles, 0.3 + 0.3 = 0.6, while translation, zoom and
    // shutter add as plain numbers.
    ComposeMotion(&doubled, &a);
    EXPECT_NEAR(std::atan2(doubled.SinZ, doubled.CosZ), 0.6f, 1e-5f);
    EXPECT_NEAR(std::atan2(doubled.SinX, doubled.CosX), 0.2f, 1e-5f);
    EXPECT_NEAR(std::atan2(doubled.SinY, doubled.CosY), -0.4f, 1e-5f);
    EXPECT_FLOAT_EQ(doubled.X, 2);
    EXPECT_FLOAT_EQ(doubled.Zoom, 1);
    EXPECT_FLOAT_EQ(doubled.ShutterY, 4);

    T_FrameMotion zero = a;
    SubtractMotion(&zero, &a);
    // Naming the pair type in the first element fixes the list's element type; the bare braces
    // after it could not be deduced alone.
    for (auto [s, c] : {std::pair{zero.SinZ, zero.CosZ}, {zero.SinX, zero.CosX}, {zero.SinY, zero.CosY}}) {
        EXPECT_NEAR(s, 0.0f, 1e-6f);
        EXPECT_NEAR(c, 1.0f, 1e-6f);
    }
    EXPECT_EQ(zero.X, 0);

    // Composing and then subtracting b gives a back.
    const T_FrameMotion b = Motion(-4, 0.5f, -1.1f, 2, 0, 3);
    T_FrameMotion ab = a;
    ComposeMotion(&ab, &b);
    SubtractMotion(&ab, &b);
    EXPECT_NEAR(ab.X, a.X, 1e-5f);
    EXPECT_NEAR(ab.SinZ, a.SinZ, 1e-5f);
    EXPECT_NEAR(ab.CosZ, a.CosZ, 1e-5f);

    // A scaled composition adds that fraction of each angle and component.
    T_FrameMotion half = Neutral();
    ComposeMotionScaled(&half, &b, 0.5f);
    EXPECT_NEAR(std::atan2(half.SinZ, half.CosZ), -0.55f, 1e-5f);
    EXPECT_FLOAT_EQ(half.X, -2);
    EXPECT_FLOAT_EQ(half.ShutterY, 1.5f);

    T_FrameMotion scaled = a;
    // This multiplies the stored sines and cosines themselves, so a pair no longer has unit length
    // afterwards. ComposeMotionScaled scales the angle instead.
    ScaleMotion(&scaled, 2);
    EXPECT_FLOAT_EQ(scaled.CosZ, 2 * a.CosZ);
    EXPECT_FLOAT_EQ(scaled.SinY, 2 * a.SinY);
    EXPECT_FLOAT_EQ(scaled.ShutterX, 2);

    T_FrameMotion copy = Neutral();
    copy.PointCount = 17;
    // Only the motion values are taken over; the target keeps its own point count.
    CopyMotion(&copy, &a);
    EXPECT_EQ(copy.PointCount, 17);
    EXPECT_EQ(copy.SinY, a.SinY);
    EXPECT_EQ(copy.ShutterY, a.ShutterY);
}

TEST(FrameMotion, BlendKeepsThePositiveCosine) {
    T_FrameMotion a = Neutral(), b = Neutral();
    a.SinZ = 0.9f, a.CosZ = std::sqrt(1 - 0.81f);
    b.SinZ = -0.9f, b.CosZ = -std::sqrt(1 - 0.81f);
    a.X = 3, b.X = 6, a.Zoom = 1, b.Zoom = 4;
    // The first record weighs twice the second: the sine is (2 * 0.9 - 0.9) / 3 = 0.3 and X is (2
    // * 3 + 6) / 3 = 4. The cosine is rebuilt as the positive root of 1 - 0.09; averaging the two
    // cosines would give about 0.145.
    BlendMotion2To1(&a, &b);
    EXPECT_NEAR(a.SinZ, 0.3f, 1e-6f);
    EXPECT_NEAR(a.CosZ, std::sqrt(0.91f), 1e-6f);
    EXPECT_FLOAT_EQ(a.X, 4);
    EXPECT_FLOAT_EQ(a.Zoom, 2);
    EXPECT_EQ(a.CosX, 1.0f);
}

TEST(FrameMotion, DecomposeWithoutRollAndOptionalOutputs) {
    float M[16];
    SetIdentity4x4(M);
    M[0] = 1.2f, M[5] = 0.8f, M[12] = 10, M[13] = 4;
    float s = -1, c = -1, Sx = 0;
    // With elements 1 and 4 zero the roll must be exactly none, although the two scales differ.
    // The -1 start values show that both outputs are written, and null skips an output.
    DecomposeMotionMatrix(M, 540, nullptr, nullptr, &Sx, &s, &c, nullptr, nullptr);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(c, 1.0f);
    EXPECT_FLOAT_EQ(Sx, 1.2f);
}

TEST(FrameMotion, CornerExtentsClampIndices) {
    T_FrameMotion r[2] = {Neutral(), Neutral()};
    r[0].X = 2, r[0].Y = -1;
    r[0].Corner[0] = {1, 2};   // top-left
    r[0].Corner[2] = {-6, -3}; // bottom-right
    r[1].X = -5, r[1].Y = 4;
    float mn[2], mx[2];
    // A bound is the negated translation minus a corner offset, top-left for the minimum and
    // bottom-right for the maximum. Record 1 stays out of this range: its x of 5 would raise the
    // maximum above 4, and its y of -4 would lower the minimum.
    CornerExtents(mn, mx, r, 2, 0, 1);
    EXPECT_FLOAT_EQ(mn[0], -3);  // -2 - 1
    EXPECT_FLOAT_EQ(mn[1], -1);  // 1 - 2
    EXPECT_FLOAT_EQ(mx[0], 4);   // -2 + 6
    EXPECT_FLOAT_EQ(mx[1], 4);   // 1 + 3
    // Indices past the end read the last record.
    CornerExtents(mn, mx, r, 2, 1, 5);
    // Record 1 gives 5 for x at both corners, so the lower bound of 0 shows that the extents
    // always include zero.
    EXPECT_FLOAT_EQ(mn[0], 0);
    EXPECT_FLOAT_EQ(mx[0], 5);
    EXPECT_FLOAT_EQ(mn[1], -4);
    EXPECT_FLOAT_EQ(mx[1], 0);
    // With a record count of 0 there is no last record to clamp to, and the extents stay at zero.
    CornerExtents(mn, mx, r, 0, 0, 3);
    EXPECT_EQ(mn[0], 0);
    EXPECT_EQ(mx[1], 0);
}

// The pre-operations are products with the operation's matrix in front: R = Op x M.
TEST(Transform4x4, PreOperationsMultiplyInFront) {
    // The 0.1 in the fourth column makes a helper that updates only the first three columns fail.
    const float M[16] = {1, 2, 0, 0.1f, -1, 3, 0.5f, 0, 0, 0, 1, 0, 7, -2, 0.25f, 1};
    float expected[16], R[16];

    const float s = std::sin(0.4f), c = std::cos(0.4f);
    float rot[16];
    SetIdentity4x4(rot);
    rot[0] = c, rot[1] = s, rot[4] = -s, rot[5] = c;
    // Multiply4x4 puts its last argument on the left, so this forms rot x M.
    Multiply4x4(expected, M, rot);
    std::memcpy(R, M, sizeof R);
    PreRotate4x4(R, s, c);
    ExpectNear16(R, expected, 1e-5f);

    float tr[16];
    SetIdentity4x4(tr);
    tr[12] = 3, tr[13] = -4, tr[14] = 0.5f;
    // Row 3 gains 3 x row 0 - 4 x row 1 + 0.5 x row 2; element 15, for example, becomes 1 + 0.3 =
    // 1.3.
    Multiply4x4(expected, M, tr);
    std::memcpy(R, M, sizeof R);
    PreTranslate4x4(R, 3, -4, 0.5f);
    ExpectNear16(R, expected, 1e-5f);

    float sc[16];
    SetIdentity4x4(sc);
    sc[0] = 2, sc[5] = 0.5f, sc[10] = 3;
    Multiply4x4(expected, M, sc);
    std::memcpy(R, M, sizeof R);
    ScaleRows4x4(R, 2, 0.5f, 3);
    ExpectNear16(R, expected, 1e-5f);

    // The product may be written over its first operand.
    float A[16];
    std::memcpy(A, M, sizeof A);
    Multiply4x4(expected, M, tr);
    Multiply4x4(A, A, tr);
    ExpectNear16(A, expected, 0);

    // Row vectors: a point goes through the right-hand factor of B x A last.
    const float affine[16] = {0.8f, 0.6f, 0, 0, -0.6f, 0.8f, 0, 0, 0, 0, 1, 0, 7, -2, 0, 1};
    float x, y;
    Multiply4x4(R, tr, affine);  // R = affine x tr: the rotation first, then the translation
    TransformPoint2D(R, 1, 1, &x, &y);
    float mx, my;
    TransformPoint2D(affine, 1, 1, &mx, &my);
    // The point (1, 1) goes to (7.2, -0.6) through the affine matrix and then to (10.2, -4.6).
    // Translating first would give (12, -2).
    EXPECT_NEAR(x, mx + 3, 1e-5f);
    EXPECT_NEAR(y, my - 4, 1e-5f);
}

TEST(Transform4x4, InverseAndSingularMatrix) {
    const float M[16] = {0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1};  // needs row pivoting
    float inv[16], product[16], identity[16];
    ASSERT_TRUE(Invert4x4(inv, M));
    Multiply4x4(product, M, inv);
    SetIdentity4x4(identity);
    ExpectNear16(product, identity, 1e-6f);

    float singular[16];
    std::memcpy(singular, M, sizeof singular);
    for (int r = 0; r < 4; ++r) singular[r * 4 + 2] = 0;  // a zero column
    float untouched[16];
    // A failed inversion must leave the destination alone, so a caller's earlier contents survive;
    // the fill value makes a partial write visible.
    for (float& v : untouched) v = 42;
    EXPECT_FALSE(Invert4x4(untouched, singular));
    for (float v : untouched) EXPECT_EQ(v, 42);
}

TEST(Transform4x4, ReadoutShearOperations) {
    float M[16];
    for (int i = 0; i < 16; ++i) M[i] = static_cast<float>(i + 1);
    // F 100, p0 10, p1 20: D = 1.25, e = 0.125.
    ApplyReadoutShear4x4(M, 100, 10, 20);
    EXPECT_FLOAT_EQ(M[4], 0.125f * 1 + 1.25f * 5);
    EXPECT_FLOAT_EQ(M[5], 0.125f * M[4] + 1.25f * 6);  // the element just written, not M1
    EXPECT_FLOAT_EQ(M[6], 0.125f * 9 + 1.25f * 7);     // M8, not M2
    EXPECT_FLOAT_EQ(M[7], 0.125f * 13 + 1.25f * 8);    // M12, not M3
    EXPECT_FLOAT_EQ(M[0], 1);

    SetIdentity4x4(M);
    // The translation is the shutter vector (10, 20) sent through the shear and then scaled: x is
    // (10 + 0.125 * 20) * 0.5 = 6.25 and y is 1.25 * 20 * 0.5 = 12.5.
    SetReadoutShearTranslation4x4(M, 100, 10, 20, 0.5f);
    EXPECT_FLOAT_EQ(M[4], 0.125f);
    EXPECT_FLOAT_EQ(M[5], 1.25f);
    EXPECT_FLOAT_EQ(M[12], (0.125f * 20 + 10) * 0.5f);
    EXPECT_FLOAT_EQ(M[13], 1.25f * 20 * 0.5f);

    SetIdentity4x4(M);
    // The inverse terms divide by F alone: -p0 / F = -0.1 and 1 - p1 / F = 0.8. The translation is
    // the negated shutter vector times 2, without passing through the shear.
    SetInverseReadoutShearTranslation4x4(M, 100, 10, 20, 2);
    EXPECT_FLOAT_EQ(M[4], -0.1f);
    EXPECT_FLOAT_EQ(M[5], 0.8f);
    EXPECT_FLOAT_EQ(M[12], -20);
    EXPECT_FLOAT_EQ(M[13], -40);
    // Without a map height only the translation is set.
    SetIdentity4x4(M);
    SetInverseReadoutShearTranslation4x4(M, 0, 10, 20, 1);
    EXPECT_EQ(M[4], 0);
    EXPECT_EQ(M[5], 1);
    EXPECT_EQ(M[12], -10);

    // The inverse shear undoes the shear on a point.
    float S[16], I[16];
    SetIdentity4x4(S);
    SetIdentity4x4(I);
    SetReadoutShear4x4(S, 100, 10, 20);
    SetInverseReadoutShear4x4(I, 100, 10, 20);
    float x, y, bx, by;
    // (30, 40) shears to (30 + 0.125 * 40, 1.25 * 40) = (35, 50), and the inverse returns 35 - 0.1
    // * 50 = 30 and 0.8 * 50 = 40.
    TransformPoint2D(S, 30, 40, &x, &y);
    TransformPoint2D(I, x, y, &bx, &by);
    EXPECT_NEAR(bx, 30, 1e-4f);
    EXPECT_NEAR(by, 40, 1e-4f);
}

TEST(Transform4x4, RemoveRollAndProjectivePoints) {
    const T_FrameMotion r = Motion(3, 4, 0.7f, 0, 0, 0);
    float M[16];
    MotionToMatrix(M, &r, 540);
    // With no shutter the upper-left block is a pure rotation, so taking the roll out must leave
    // the identity there.
    RemoveRoll4x4(M);
    EXPECT_NEAR(M[1], 0, 1e-6f);
    EXPECT_NEAR(M[0], 1, 1e-6f);
    EXPECT_NEAR(M[5], 1, 1e-6f);

    float P[16];
    SetIdentity4x4(P);
    P[12] = 2, P[13] = 4, P[14] = 6;
    float out[3];
    P[15] = 2;
    // The sums (4, 6, 8) are divided by w = 2.
    TransformPointProjective(P, 2, 2, 2, out);
    EXPECT_FLOAT_EQ(out[0], 2);
    EXPECT_FLOAT_EQ(out[1], 3);
    EXPECT_FLOAT_EQ(out[2], 4);
    P[15] = 0;  // w = 0: undivided
    TransformPointProjective(P, 2, 2, 2, out);
    EXPECT_FLOAT_EQ(out[0], 4);
    EXPECT_FLOAT_EQ(out[1], 6);
    EXPECT_FLOAT_EQ(out[2], 8);
}

}  // namespace
