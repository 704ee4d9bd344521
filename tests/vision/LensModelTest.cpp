/*
 * Checks the lens maths against hand-derived numbers: profile set-up, transform matrices, point
 * distortion and its inverse, pair rectification, and intrinsics scaling. Most tests build a
 * LensProfile with MakeProfile or Fisheye, run one library call on it and compare the result with
 * a closed form or with a second library call. Pixel coordinates become normalised ones by
 * subtracting (cx, cy) and dividing by the focal length, so with f = 1000 and centre (960, 540)
 * the pixel (1460, 540) lies at radius 0.5. The tests share no mutable state and can run in
 * whatever order.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "TessaryTest.h"
#include "vision/LensModel.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

class LensModelTest : public TessaryTest {};

// Fields not set here stay zero from the value initialisation, so the name is null, keepFocal is 0
// and coefficients left out of the list are 0. The order in coef is k1 to k4, then p1 and p2; a
// fisheye instead puts its strength s in coef[0] and its scale c in coef[1]. The list must fit
// into coef, as the loop copies without a bounds check.
LensProfile MakeProfile(int32_t type, std::initializer_list<double> coef, double f = 1000.0, double cx = 960.0,
                        double cy = 540.0) {
    LensProfile p{};
    p.width = 1920.0;
    p.height = 1080.0;
    p.cx = cx;
    p.cy = cy;
    p.fx = f;
    p.fy = f;
    int i = 0;
    for (double c : coef) p.coef[i++] = c;
    p.LensType = type;
    return p;
}

// The second coefficient is the output scale c, kept at 1 here, so the distorted radius approaches
// 1/s, which is the valid radius used in the tests below.
LensProfile Fisheye(double s, double f = 1000.0) { return MakeProfile(kLensTypeFisheye, {s, 1.0}, f); }

// Pixel points spread over the whole frame, corners and edges included.
std::vector<cv::Point2f> FramePoints(float width, float height, int n = 9) {
    // Dividing by n - 1 puts the last column and row exactly on width and height, so n must be at
    // least 2. With n = 9 on 1920 x 1080 the steps are 240 and 135 pixels, and the middle point (i
    // = j = 4) falls on (960, 540).
    std::vector<cv::Point2f> points;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            points.emplace_back(width * static_cast<float>(i) / static_cast<float>(n - 1),
                                height * static_cast<float>(j) / static_cast<float>(n - 1));
        }
    }
    return points;
}

TEST_F(LensModelTest, DefaultProfileIsTheUndistortedZeroCamera) {
    EXPECT_STREQ(DefaultLensProfile.name, "Zero");
    EXPECT_EQ(DefaultLensProfile.width, 1920.0);
    EXPECT_EQ(DefaultLensProfile.height, 1080.0);
    EXPECT_EQ(DefaultLensProfile.cx, 960.0);
    EXPECT_EQ(DefaultLensProfile.cy, 540.0);
    EXPECT_EQ(DefaultLensProfile.fx, 2317.0);
    EXPECT_EQ(DefaultLensProfile.fy, 2317.0);
    for (double c : DefaultLensProfile.coef) EXPECT_EQ(c, 0.0);
    EXPECT_EQ(DefaultLensProfile.keepFocal, 0);
    EXPECT_EQ(DefaultLensProfile.LensType, kLensTypeRadial);
}

// Exact comparison works because each expected value goes through the same double-to-float cast as
// the copy under test; 1e-6, for instance, has no exact float and would differ from the double.
TEST_F(LensModelTest, InitLensModelCopiesInSinglePrecisionAndSetsDistortionFlags) {
    struct Case {
        const char* what;
        LensProfile profile;
        uint32_t flags;
    };
    // The tangential flag depends on coef[4] and coef[5], the radial one on coef[0] and coef[1]. A
    // magnitude has to exceed 1e-6: 2e-6 sets the flag, 1e-6 itself does not, and -2e-6 shows that
    // the sign is ignored. Fisheye(0.0) still raises the radial flag, since its scale of 1 sits in
    // coef[1].
    const Case cases[] = {
        {"p1 only", MakeProfile(kLensTypePolynomial, {0, 0, 0, 0, 2e-6, 0}), kLensFlagTangential},
        {"p2 at the threshold", MakeProfile(kLensTypePolynomial, {0, 0, 0, 0, 0, 1e-6}), 0},
        {"k2 only", MakeProfile(kLensTypeRadial, {0, -2e-6}), kLensFlagRadial},
        {"k3 and k4 do not count", MakeProfile(kLensTypeRadial, {0, 0, 0.5, 0.5}), 0},
        {"both", MakeProfile(kLensTypePolynomial, {-0.3, 0.1, 0, 0, 1e-4, 0}), kLensFlagTangential | kLensFlagRadial},
        {"fisheye scale 1", Fisheye(0.0), kLensFlagRadial},
        {"default", DefaultLensProfile, 0},
    };
    for (const Case& c : cases) {
        LensModel m;
        m.flags = 0x10 | kLensFlagTangential | kLensFlagRadial;  // other bits survive, 0 and 1 are recomputed
        // A value other than the default 1, so that a reset of the zoom by InitLensModel would be
        // noticed.
        m.invScaleX = 0.5f;
        InitLensModel(&m, c.profile);
        EXPECT_EQ(m.flags, 0x10u | c.flags) << c.what;
        EXPECT_EQ(m.invScaleX, 0.5f) << c.what;
        EXPECT_EQ(m.LensType, c.profile.LensType) << c.what;
        EXPECT_EQ(m.fx, static_cast<float>(c.profile.fx)) << c.what;
        EXPECT_EQ(m.cy, static_cast<float>(c.profile.cy)) << c.what;
        EXPECT_EQ(m.p[1], static_cast<float>(c.profile.coef[5])) << c.what;
    }
}

TEST_F(LensModelTest, InitLensTransformSetsOffsetAndKeepsMatrixShiftAndScales) {
    LensTransform t;
    EXPECT_EQ(t.source.invScaleX, 1.0f);
    EXPECT_EQ(t.output.invScaleY, 1.0f);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(t.matrix, identity, sizeof identity), 0);

    // These three fields get values that differ from their defaults before the call;
    // InitLensTransform may replace the two lens models and the offset but has to leave these as
    // they are.
    t.matrix[2] = 5.0f;
    t.shift[0] = 3.0f;
    t.output.invScaleX = 0.25f;
    const LensProfile source = MakeProfile(kLensTypeRadial, {-0.2}, 1000.0, 980.0, 500.0);
    const LensProfile output = MakeProfile(kLensTypeRadial, {}, 800.0, 960.0, 540.0);
    InitLensTransform(&t, source, output);
    // The offset is source centre minus output centre, divided by the output focal length: (980 -
    // 960) / 800 = 0.025 and (500 - 540) / 800 = -0.05. Dividing by the source focal length of
    // 1000 would give 0.02 and fail here.
    EXPECT_FLOAT_EQ(t.offset[0], 20.0f / 800.0f);
    EXPECT_FLOAT_EQ(t.offset[1], -40.0f / 800.0f);
    EXPECT_EQ(t.matrix[2], 5.0f);
    EXPECT_EQ(t.shift[0], 3.0f);
    EXPECT_EQ(t.output.invScaleX, 0.25f);
    EXPECT_EQ(t.source.fx, 1000.0f);
    EXPECT_EQ(t.output.fx, 800.0f);
}

TEST_F(LensModelTest, SetLensTransformMatrixHonoursTheRowStride) {
    // Each row has three values and one filler of -1, so element (row, col) is at row * 4 + col.
    // Reading with a stride of 3 would bring the first -1 into matrix[3].
    const double m[12] = {1, 2, 3, -1, 4, 5, 6, -1, 7, 8, 9, -1};
    LensTransform t;
    SetLensTransformMatrix(&t, m, 4);
    const float expected[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.matrix[i], expected[i]) << i;
}

TEST_F(LensModelTest, ScaleLensModelCentresTheZoomOnTheFrame) {
    LensTransform t;
    InitLensTransform(&t, MakeProfile(kLensTypeRadial, {}, 1000.0, 900.0, 500.0),
                      MakeProfile(kLensTypeRadial, {}, 1000.0, 900.0, 500.0));
    t.shift[0] = 1.0f;
    const float zoom[2] = {2.0f, 4.0f};
    // Without a frame size only the inverse zoom of the output model changes, 1/2 and 1/4; the
    // source model and the shift keep their values.
    ScaleLensModel(&t, zoom, nullptr);
    EXPECT_EQ(t.output.invScaleX, 0.5f);
    EXPECT_EQ(t.output.invScaleY, 0.25f);
    EXPECT_EQ(t.source.invScaleX, 1.0f);
    EXPECT_EQ(t.shift[0], 1.0f);
    EXPECT_EQ(t.shift[1], 0.0f);

    const double frame[2] = {1920.0, 1080.0};
    ScaleLensModel(&t, zoom, frame);
    // With a frame, the shift moves by (1 - zoom) times the distance from the lens centre to the
    // frame centre. In x that is 1 + (1 - 2) * (960 - 900) = -59, in y (1 - 4) * (540 - 500) =
    // -120. Because the shift accumulates, repeating the call with a frame moves it again.
    EXPECT_FLOAT_EQ(t.shift[0], 1.0f + (1.0f - 2.0f) * (960.0f - 900.0f));  // added to what was there
    EXPECT_FLOAT_EQ(t.shift[1], (1.0f - 4.0f) * (540.0f - 500.0f));
}

// Takes a row-major 3 x 3 matrix. The row products alone would also accept a reflection, whose
// rows are orthonormal too; the determinant of +1 rules that out.
void ExpectRotation(const float* r) {
    // Orthonormal with determinant 1.
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            const float dot = r[a * 3] * r[b * 3] + r[a * 3 + 1] * r[b * 3 + 1] + r[a * 3 + 2] * r[b * 3 + 2];
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-6f) << a << "," << b;
        }
    }
    const float det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                      r[2] * (r[3] * r[7] - r[4] * r[6]);
    EXPECT_NEAR(det, 1.0f, 1e-6f);
}

TEST_F(LensModelTest, RotationFromVector2) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float r[9];
    const float zero[2] = {0.0f, 0.0f};
    // A zero vector gives no rotation axis, so this input has to yield the exact identity. The
    // bytewise comparison leaves no room for rounding, not even for a -0.0.
    RotationFromVector2(zero, nullptr, r);
    EXPECT_EQ(std::memcmp(r, identity, sizeof r), 0);

    // A small vector moves the normalised origin by about itself.
    const float small[2] = {0.01f, -0.02f};
    RotationFromVector2(small, nullptr, r);
    ExpectRotation(r);
    // The normalised origin is (0, 0, 1), so its image is the third column of r, and dividing by
    // r[8] projects it back to the plane. The tolerance covers the higher-order terms of the
    // angle.
    EXPECT_NEAR(r[2] / r[8], 0.01f, 1e-5f);
    EXPECT_NEAR(r[5] / r[8], -0.02f, 1e-5f);
    // The axis (v_y, -v_x, 0) is left in place.
    const float axis[3] = {-0.02f, -0.01f, 0.0f};
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(r[row * 3] * axis[0] + r[row * 3 + 1] * axis[1] + r[row * 3 + 2] * axis[2], axis[row], 1e-7f);
    }

    // Longer than 2: the angle stops at 2 asin(0.999999).
    const float longer[2] = {0.0f, 3.0f};
    RotationFromVector2(longer, nullptr, r);
    ExpectRotation(r);
    // As cos(2 asin a) = 1 - 2a^2, r[8] comes to about -0.999996, just short of a half turn.
    // Stopping there keeps the asin argument below 1, and the result is still a proper rotation.
    EXPECT_NEAR(r[8], std::cos(2.0 * std::asin(0.999999)), 1e-5);

    // The pair to clear may be v itself: it is read first.
    float v[2] = {0.3f, 0.4f};
    float fromAlias[9];
    RotationFromVector2(v, v, fromAlias);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    const float same[2] = {0.3f, 0.4f};
    RotationFromVector2(same, nullptr, r);
    EXPECT_EQ(std::memcmp(r, fromAlias, sizeof r), 0);
}

TEST_F(LensModelTest, UpdateLensRotationUsesTheOffsetOnce) {
    LensTransform t;
    // The translation makes the order of the product visible: matrix * rotation and rotation *
    // matrix differ here, whereas with a plain identity both would give the same result.
    t.matrix[2] = 0.5f;  // a translation the rotation is multiplied onto from the right
    t.offset[0] = 0.05f;
    t.offset[1] = -0.1f;
    const float before[9] = {1, 0, 0.5f, 0, 1, 0, 0, 0, 1};
    float rotation[9];
    // Passing null as the second argument leaves t.offset in place, so UpdateLensRotation below
    // still has the offset to consume.
    RotationFromVector2(t.offset, nullptr, rotation);
    float expected[9];
    MultiplyMatrix3x3(expected, before, rotation);

    UpdateLensRotation(&t);
    EXPECT_EQ(t.offset[0], 0.0f);
    EXPECT_EQ(t.offset[1], 0.0f);
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(t.matrix[i], expected[i]) << i;

    // The first call cleared the offset, so this one multiplies by the identity. Without the
    // clearing, each further call would turn the matrix once more.
    UpdateLensRotation(&t);
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(t.matrix[i], expected[i]) << "second call, " << i;
}

TEST_F(LensModelTest, FitFisheyeFocalToFrame) {
    // A polynomial output model is left alone.
    LensTransform poly;
    // The source is a strong fisheye, yet nothing changes: the type of the output model decides
    // whether the fit runs.
    InitLensTransform(&poly, Fisheye(0.8, 800.0), MakeProfile(kLensTypeRadial, {-0.3}, 800.0));
    FitFisheyeFocalToFrame(&poly, cv::Size(16, 16));
    EXPECT_EQ(poly.source.fx, 800.0f);
    EXPECT_EQ(poly.output.fx, 800.0f);

    // A weak fisheye keeps the frame inside its valid radius already.
    LensTransform weak;
    // With s = 0.3 the valid radius is 1 / 0.3 = 3.33. The corner plus two 16-pixel steps is at
    // (992 / 800, 572 / 800), radius about 1.43, so no change of focal length is needed.
    InitLensTransform(&weak, Fisheye(0.3, 800.0), Fisheye(0.3, 800.0));
    FitFisheyeFocalToFrame(&weak, cv::Size(16, 16));
    EXPECT_EQ(weak.output.fy, 800.0f);

    // A strong one: every focal length grows so that the frame edge plus two grid steps lands
    // on the valid radius 1/h.
    LensTransform strong;
    // Valid radius 1 / 0.8 = 1.25. With steps of 16 and 8 pixels the extended corner is (992, 556)
    // from the centre, at radius 1.42 for f = 800, which is too far out. The focal length that
    // brings it to 1.25 is sqrt(992^2 + 556^2) / 1.25, about 909.8, and it goes into fx and fy of
    // both models.
    InitLensTransform(&strong, Fisheye(0.8, 800.0), Fisheye(0.8, 800.0));
    FitFisheyeFocalToFrame(&strong, cv::Size(16, 8));
    const float px = (32.0f + 960.0f) / strong.output.fx;
    const float py = (16.0f + 540.0f) / strong.output.fy;
    EXPECT_NEAR(px * px + py * py, 1.0f / (0.8f * 0.8f), 1e-5f);
    EXPECT_GT(strong.output.fx, 800.0f);
    EXPECT_EQ(strong.output.fx, strong.output.fy);
    EXPECT_EQ(strong.source.fx, strong.output.fx);
    EXPECT_EQ(strong.source.fy, strong.output.fx);
}

// Round trips over the whole frame for lenses of every kind, both directions, in place.
TEST_F(LensModelTest, DistortAndUndistortRoundTrip) {
    struct Case {
        const char* what;
        LensProfile profile;
    };
    const Case cases[] = {
        {"polynomial with tangential terms", MakeProfile(kLensTypePolynomial, {-0.03, 0.005, -0.001, 0, 2e-4, -1e-4})},
        {"radial with k4", MakeProfile(kLensTypeRadial, {0.03, -0.006, 0.001, -0.0002})},
        {"fisheye 0.8", Fisheye(0.8, 1143.79)},
        {"fisheye 0.3", Fisheye(0.3)},
        {"fisheye, off-centre and scale 0.9", MakeProfile(kLensTypeFisheye, {0.6, 0.9}, 1100.0, 1000.0, 520.0)},
    };
    for (const Case& c : cases) {
        const std::vector<cv::Point2f> points = FramePoints(1920.0f, 1080.0f);
        // A copy, because the calls write over their input and the original positions are needed
        // for the comparison.
        std::vector<cv::Point2f> work = points;
        DistortPoints(c.profile, work.data(), work.data(), static_cast<int32_t>(work.size()));
        // Two functions that merely copied their input would pass a round trip, so the largest
        // movement has to exceed 5 pixels before the way back is tested.
        double moved = 0.0;
        for (size_t i = 0; i < points.size(); ++i) moved = std::max(moved, cv::norm(work[i] - points[i]));
        EXPECT_GT(moved, 5.0) << c.what << ": the lens bends the frame";
        UndistortPoints(c.profile, work.data(), work.data(), static_cast<int32_t>(work.size()));
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(work[i].x, points[i].x, 1e-3) << c.what << ", distort first, point " << i;
            EXPECT_NEAR(work[i].y, points[i].y, 1e-3) << c.what << ", distort first, point " << i;
        }

        // The other direction, with separate buffers. Undistorting first needs frame points inside
        // the valid radius: for the 0.8 fisheye a corner is 1101.5 / 1143.79 = 0.96 from the
        // centre, below 1.25. A point beyond the limit would not come back.
        std::vector<cv::Point2f> undistorted(points.size());
        UndistortPoints(c.profile, points.data(), undistorted.data(), static_cast<int32_t>(points.size()));
        std::vector<cv::Point2f> back(points.size());
        DistortPoints(c.profile, undistorted.data(), back.data(), static_cast<int32_t>(points.size()));
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(back[i].x, points[i].x, 1e-3) << c.what << ", undistort first, point " << i;
            EXPECT_NEAR(back[i].y, points[i].y, 1e-3) << c.what << ", undistort first, point " << i;
        }
    }
}

TEST_F(LensModelTest, FisheyeFollowsItsClosedForm) {
    // Forward: r_d = (c / s) sin(atan(s r)).
    const double s = 0.8;
    const double c = 0.9;
    const double f = 1000.0;
    const LensProfile profile = MakeProfile(kLensTypeFisheye, {s, c}, f);
    for (double r : {0.1, 0.5, 1.0, 2.0, 5.0}) {
        // (0.6, 0.8) is a unit vector, so the point lies at normalised radius r while both axes
        // take part. For r = 1 the input is (1560, 1340); rd = 0.9 / 0.8 * sin(atan(0.8)) =
        // 0.7028, which gives about (1381.67, 1102.23).
        const cv::Point2f in(static_cast<float>(960.0 + r * f * 0.6), static_cast<float>(540.0 + r * f * 0.8));
        cv::Point2f out;
        DistortPoints(profile, &in, &out, 1);
        const double rd = c / s * std::sin(std::atan(s * r));
        EXPECT_NEAR(out.x, 960.0 + rd * f * 0.6, 2e-3) << r;
        EXPECT_NEAR(out.y, 540.0 + rd * f * 0.8, 2e-3) << r;
    }
}

TEST_F(LensModelTest, SmallFirstCoefficientMeansNoLens) {
    // k1 alone decides, whatever the other coefficients.
    for (int32_t type : {kLensTypePolynomial, kLensTypeRadial}) {
        // k1 is 0 while k2, k3 and both tangential terms are not. Points must pass through bit for
        // bit in both directions, hence EXPECT_EQ on the floats. The flags from InitLensModel
        // follow another rule, where k2 alone counts as radial distortion.
        const LensProfile profile = MakeProfile(type, {0.0, 0.2, 0.1, 0.0, 0.01, 0.01});
        const std::vector<cv::Point2f> points = FramePoints(1920.0f, 1080.0f, 4);
        std::vector<cv::Point2f> out(points.size());
        UndistortPoints(profile, points.data(), out.data(), static_cast<int32_t>(points.size()));
        for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(out[i], points[i]) << type << ", " << i;
        DistortPoints(profile, points.data(), out.data(), static_cast<int32_t>(points.size()));
        for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(out[i], points[i]) << type << ", " << i;
    }
    // So does an unknown lens type.
    const LensProfile unknown = MakeProfile(7, {-0.3});
    const cv::Point2f p(100.0f, 200.0f);
    cv::Point2f out;
    UndistortPoints(unknown, &p, &out, 1);
    EXPECT_EQ(out, p);
}

TEST_F(LensModelTest, FisheyePointBeyondTheValidRadius) {
    const LensProfile profile = Fisheye(0.8);  // valid radius 1 / 0.8 = 1.25
    const LensPointParams params = PrepareLensPointParams(profile);
    cv::Point2f u;
    bool valid = true;
    // Beyond 1.25 the inverse has no real solution, as 1 - 0.64 * 1.69 is negative. The point is
    // then multiplied by ten, 1.3 to 13, and the flag is cleared. The flag starts as true and the
    // next call sets it again, so both values are seen being written.
    UndistortNormalizedPoint(&u, params, &valid, 1.3f, 0.0f);
    EXPECT_FALSE(valid);
    EXPECT_FLOAT_EQ(u.x, 13.0f);
    UndistortNormalizedPoint(&u, params, &valid, 1.2f, 0.0f);
    EXPECT_TRUE(valid);
    // 1 - 0.64 * 1.44 = 0.0784, whose root is 0.28, so the factor is 1 / 0.28 = 3.571 and the
    // result about 4.286.
    EXPECT_NEAR(u.x, 1.2 / std::sqrt(1.0 - 0.64 * 1.44), 1e-5);
    UndistortNormalizedPoint(&u, params, nullptr, 0.0f, 0.5f);  // no flag asked for

    // UndistortPoints does not look at validity: the point goes out ten times as far.
    const cv::Point2f p(960.0f + 1300.0f, 540.0f);
    cv::Point2f out;
    UndistortPoints(profile, &p, &out, 1);
    EXPECT_NEAR(out.x, 960.0f + 13000.0f, 1e-2);
    EXPECT_FLOAT_EQ(out.y, 540.0f);

    // RectifyPointPairs drops the pair.
    const cv::Point2f inside(960.0f + 500.0f, 540.0f);
    cv::Point2f a;
    cv::Point2f b;
    // One invalid point is enough to lose the pair, whichever side it is on; the other point is at
    // radius 0.5, well within range.
    EXPECT_EQ(RectifyPointPairs(profile, &p, &inside, &a, &b, 1, 0), 0);
    EXPECT_EQ(RectifyPointPairs(profile, &inside, &p, &a, &b, 1, 0), 0);
}

// Rectification of pairs on a fisheye (s 0.8, c 1, f 1000), whose radial factor at normalised
// radius r is 1 / sqrt(1 - 0.64 r^2).
TEST_F(LensModelTest, RectifyPointPairsModes) {
    const LensProfile profile = Fisheye(0.8);
    // Rounded values for the radii used: 0.3 gives 1.030, 0.5 gives 1.091, 0.9 gives 1.441 and
    // 1.15 gives 2.552. Beyond 1.25 the root is taken of a negative number and the result is NaN.
    auto factor = [](double r) { return 1.0 / std::sqrt(1.0 - 0.64 * r * r); };
    auto pixel = [](double rx, double ry) {
        return cv::Point2f(static_cast<float>(960.0 + 1000.0 * rx), static_cast<float>(540.0 + 1000.0 * ry));
    };
    // Pair 0: a at radius 0.5, b at 0.9; pair 1: a at 0.9, b at 1.15 (factor 2.55); pair 2:
    // a at 0.3, b outside the valid radius.
    const double ra[3] = {0.5, 0.9, 0.3};
    const double rb[3] = {0.9, 1.15, 1.3};
    const cv::Point2f inA[3] = {pixel(0.5, 0.0), pixel(0.0, -0.9), pixel(0.18, 0.24)};
    const cv::Point2f inB[3] = {pixel(0.54, 0.72), pixel(-1.15, 0.0), pixel(0.0, 1.3)};

    // One row per mode: the input pairs that survive, and the factor by which each point's
    // distance from the lens centre is expected to grow. The two scale members are plain function
    // pointers, so the lambdas in the table cannot capture anything.
    struct Case {
        int32_t mode;
        std::vector<int> kept;  // input pairs written, in order
        double (*scaleA)(double fa, double fb);
        double (*scaleB)(double fa, double fb);
    };
    // Pair 0 has factors 1.091 and 1.441: mode 0 applies each to its own point, mode 1 leaves a
    // and scales b by 1.441 / 1.091 = 1.321, mode 2 scales b by the root of that, 1.149. Pair 1
    // has 2.552 on b, so mode 3 drops it and mode 4 cuts it to 2.25. The number 9 behaves like
    // mode 0.
    const Case cases[] = {
        {0, {0, 1}, [](double fa, double) { return fa; }, [](double, double fb) { return fb; }},
        {1, {0, 1}, [](double, double) { return 1.0; }, [](double fa, double fb) { return fb / fa; }},
        {2, {0, 1}, [](double, double) { return 1.0; }, [](double fa, double fb) { return std::sqrt(fb / fa); }},
        {3, {0}, [](double fa, double) { return fa; }, [](double, double fb) { return fb; }},
        {4, {0, 1}, [](double fa, double) { return std::min(fa, 2.25); },
         [](double, double fb) { return std::min(fb, 2.25); }},
        // b takes a's factor and validity: pair 2 survives.
        {5, {0, 1, 2}, [](double fa, double) { return std::min(fa, 1.95); },
         [](double fa, double) { return std::min(fa, 1.95); }},
        {9, {0, 1}, [](double fa, double) { return fa; }, [](double, double fb) { return fb; }},
    };
    for (const Case& c : cases) {
        cv::Point2f outA[3];
        cv::Point2f outB[3];
        const int32_t n = RectifyPointPairs(profile, inA, inB, outA, outB, 3, c.mode);
        // Has to be an ASSERT: with a larger count the loop below would index past the end of
        // kept.
        ASSERT_EQ(n, static_cast<int32_t>(c.kept.size())) << "mode " << c.mode;
        for (int32_t k = 0; k < n; ++k) {
            // k counts the packed output, i is the input pair it came from; they part as soon as a
            // pair has been dropped.
            const int i = c.kept[k];
            const double fa = factor(ra[i]);
            // NaN for pair 2, whose b lies at 1.3. Mode 5 is the one that keeps this pair, and its
            // scale functions use fa alone.
            const double fb = factor(rb[i]);
            const double sa = c.scaleA(fa, fb);
            const double sb = c.scaleB(fa, fb);
            EXPECT_NEAR(outA[k].x, 960.0 + (inA[i].x - 960.0) * sa, 2e-3) << "mode " << c.mode << ", pair " << i;
            EXPECT_NEAR(outA[k].y, 540.0 + (inA[i].y - 540.0) * sa, 2e-3) << "mode " << c.mode << ", pair " << i;
            EXPECT_NEAR(outB[k].x, 960.0 + (inB[i].x - 960.0) * sb, 2e-3) << "mode " << c.mode << ", pair " << i;
            EXPECT_NEAR(outB[k].y, 540.0 + (inB[i].y - 540.0) * sb, 2e-3) << "mode " << c.mode << ", pair " << i;
        }
    }

    // In place: the survivors are packed to the front of the input arrays.
    cv::Point2f a[3] = {inA[0], inA[1], inA[2]};
    cv::Point2f b[3] = {inB[0], inB[1], inB[2]};
    ASSERT_EQ(RectifyPointPairs(profile, a, b, a, b, 3, 3), 1);
    EXPECT_NEAR(a[0].x, 960.0 + 500.0 * factor(0.5), 2e-3);
}

TEST_F(LensModelTest, RectifyPointPairsModeThreeDropsFactorsAbove235) {
    const LensProfile profile = Fisheye(0.8);
    // Radius with factor q: 1 - 0.64 r^2 = 1 / q^2.
    auto radiusFor = [](double q) { return std::sqrt((1.0 - 1.0 / (q * q)) / 0.64); };
    // At the centre the factor is 1, so the partner point cannot cause a drop and the limit is
    // tested on one side at a time.
    const cv::Point2f centre(960.0f, 540.0f);
    const cv::Point2f at23(static_cast<float>(960.0 + 1000.0 * radiusFor(2.3)), 540.0f);
    const cv::Point2f at24(static_cast<float>(960.0 + 1000.0 * radiusFor(2.4)), 540.0f);
    cv::Point2f a;
    cv::Point2f b;
    EXPECT_EQ(RectifyPointPairs(profile, &at23, &centre, &a, &b, 1, 3), 1);
    // The output moves by the cube of the factor, about 12 pixels per input pixel at 2.3, so float
    // rounding of the input is magnified and the tolerance is wider than in the mode test.
    EXPECT_NEAR(a.x, 960.0 + 1000.0 * radiusFor(2.3) * 2.3, 0.05);
    EXPECT_EQ(RectifyPointPairs(profile, &at24, &centre, &a, &b, 1, 3), 0);
    EXPECT_EQ(RectifyPointPairs(profile, &centre, &at24, &a, &b, 1, 3), 0);
    EXPECT_EQ(RectifyPointPairs(profile, &centre, &at24, &a, &b, 1, 4), 1);  // other modes keep it
}

TEST_F(LensModelTest, RectifyPointPairsPolynomial) {
    // Radial only: the factor is the inverse's last radial term, so a' is the undistorted point.
    const LensProfile profile = MakeProfile(kLensTypeRadial, {-0.1, 0.02});
    // Relative to the centre, a of pair 0 is (0.54, 0.36), with r^2 = 0.42, and b is (-0.66,
    // -0.44), with r^2 = 0.63; both are under the limit of 3. In pair 1 only a is too far out.
    const cv::Point2f inA[2] = {cv::Point2f(1500.0f, 900.0f), cv::Point2f(960.0f + 2000.0f, 540.0f)};
    const cv::Point2f inB[2] = {cv::Point2f(300.0f, 100.0f), cv::Point2f(400.0f, 500.0f)};
    cv::Point2f outA[2];
    cv::Point2f outB[2];
    // The second pair lies at r^2 = 4 > 3: dropped.
    ASSERT_EQ(RectifyPointPairs(profile, inA, inB, outA, outB, 2, 0), 1);
    cv::Point2f undistorted[2];
    UndistortPoints(profile, inA, undistorted, 1);
    UndistortPoints(profile, inB, undistorted + 1, 1);
    EXPECT_NEAR(outA[0].x, undistorted[0].x, 0.05);
    EXPECT_NEAR(outA[0].y, undistorted[0].y, 0.05);
    EXPECT_NEAR(outB[0].x, undistorted[1].x, 0.05);
    EXPECT_NEAR(outB[0].y, undistorted[1].y, 0.05);

    // No lens (|k1| < 1e-8): nothing is written.
    const LensProfile none = MakeProfile(kLensTypePolynomial, {5e-9, 0.3});
    const cv::Point2f sentinel(-7.0f, -7.0f);
    outA[0] = outB[0] = sentinel;
    EXPECT_EQ(RectifyPointPairs(none, inA, inB, outA, outB, 1, 0), 0);
    EXPECT_EQ(outA[0], sentinel);
    EXPECT_EQ(outB[0], sentinel);
}

TEST_F(LensModelTest, ScaleCameraIntrinsics) {
    LensProfile source = MakeProfile(kLensTypeFisheye, {0.7, 1.0}, 1100.0, 970.0, 530.0);
    source.name = "camera";
    const double size[2] = {960.0, 540.0};
    const double scale[2] = {1.0, 1.0};
    // The size ratio is 960 / 1920 = 0.5, so the centre goes from (970, 530) to (485, 265). The
    // focal length follows to 550, unless keepFocal is set, in which case it stays at 1100.
    for (int32_t keepFocal : {0, 1}) {
        LensProfile dest{};
        ScaleCameraIntrinsics(&dest, source, size, scale, keepFocal);
        EXPECT_EQ(dest.width, 960.0);
        EXPECT_EQ(dest.height, 540.0);
        EXPECT_DOUBLE_EQ(dest.cx, 485.0);
        EXPECT_DOUBLE_EQ(dest.cy, 265.0);
        EXPECT_DOUBLE_EQ(dest.fx, keepFocal ? 1100.0 : 550.0) << keepFocal;
        EXPECT_DOUBLE_EQ(dest.fy, keepFocal ? 1100.0 : 550.0) << keepFocal;
        EXPECT_EQ(dest.keepFocal, keepFocal);
        EXPECT_EQ(dest.LensType, kLensTypeFisheye);
        EXPECT_EQ(dest.coef[0], 0.7);
        EXPECT_STREQ(dest.name, "camera");
    }
    // The explicit scale moves a kept focal length; the same record may be both ends.
    const double half[2] = {0.5, 0.5};
    const double full[2] = {1920.0, 1080.0};
    // keepFocal switches off the size ratio but not the explicit scale: 1100 * 0.5 = 550. As
    // source and destination are one record, the ratio must be taken from the old width of 1920;
    // with the new 960 the centre would not come out at 485.
    ScaleCameraIntrinsics(&source, source, full, half, 1);
    EXPECT_EQ(source.width, 960.0);
    EXPECT_DOUBLE_EQ(source.cx, 485.0);
    EXPECT_DOUBLE_EQ(source.fx, 550.0);
}

TEST_F(LensModelTest, GetCameraDescription) {
    const int32_t frame[2] = {1920, 1080};
    const int32_t target[2] = {960, 540};

    // The focal lengths and centres are binary fractions, so they survive float storage, widening
    // to double and halving without rounding: 860.5 becomes 430.25 and 520.75 becomes 260.375.
    T_CameraIntrinsic usable{1920, 1080, 860.5f, 878.25f, 963.5f, 520.75f, 1, 0, {-0.24, 0.07, -0.01, 0.001}, {-2e-4, 3e-5}};
    T_CameraIntrinsic unusable[] = {usable, usable, usable, usable, usable};
    unusable[0].Projection = 0;
    unusable[1].Fx = 0.5f;
    unusable[2].Fy = 0.0f;
    unusable[3].Width = 0;
    unusable[4].Height = -1;
    for (const T_CameraIntrinsic& c : unusable) {
        // Starts as a fisheye to show that the fallback replaces the whole record. The bytewise
        // comparison includes the name pointer, so it has to be the same pointer as in
        // DefaultLensProfile.
        LensProfile p = MakeProfile(kLensTypeFisheye, {0.5, 1.0});
        EXPECT_EQ(GetCameraDescription(&p, c, frame, target), 0);
        EXPECT_EQ(std::memcmp(&p, &DefaultLensProfile, sizeof p), 0);  // not rescaled either
    }

    LensProfile p{};
    EXPECT_EQ(GetCameraDescription(&p, usable, frame, frame), 0);
    EXPECT_EQ(p.width, 1920.0);
    EXPECT_EQ(p.height, 1080.0);
    EXPECT_DOUBLE_EQ(p.fx, 860.5);
    EXPECT_DOUBLE_EQ(p.fy, 878.25);
    EXPECT_DOUBLE_EQ(p.cx, 963.5);
    EXPECT_DOUBLE_EQ(p.cy, 520.75);
    const double coef[6] = {-0.24, 0.07, -0.01, 0.001, -2e-4, 3e-5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p.coef[i], coef[i]) << i;
    // The function returns 0 for usable and unusable cameras alike. What tells them apart is the
    // profile: the fallback is named "Zero", while a real camera leaves the name null.
    EXPECT_EQ(p.name, nullptr);
    EXPECT_EQ(p.keepFocal, 0);
    EXPECT_EQ(p.LensType, kLensTypeRadial);

    // Rescaled to the target size.
    EXPECT_EQ(GetCameraDescription(&p, usable, frame, target), 0);
    EXPECT_DOUBLE_EQ(p.width, 960.0);
    EXPECT_DOUBLE_EQ(p.fx, 430.25);
    EXPECT_DOUBLE_EQ(p.cy, 260.375);

    // Projection 2 selects the fisheye model, 1 and 3 the radial one; 0 was refused above as
    // unusable.
    const struct {
        uint32_t projection;
        int32_t type;
    } types[] = {{1, kLensTypeRadial}, {2, kLensTypeFisheye}, {3, kLensTypeRadial}};
    for (const auto& t : types) {
        T_CameraIntrinsic c = usable;
        c.Projection = t.projection;
        EXPECT_EQ(GetCameraDescription(&p, c, frame, frame), 0);
        EXPECT_EQ(p.LensType, t.type) << t.projection;
    }
}

}  // namespace
