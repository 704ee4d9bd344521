#include <cmath>
#include <cstring>
#include <string>

#include "PathTestSupport.h"
#include "runtime/Exception.h"
#include "sdk/Profiles.h"
#include "sdk/path/RenderEnv.h"

using namespace Orvane::Quillane;
using namespace PathTesting;

namespace {

constexpr float kEps = 1e-5f;

void ExpectMatrix(const float* actual, const float (&expected)[9], float tolerance = kEps) {
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "element " << k;
}

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A stream frame record as the data stream carries it.
struct StreamRecord {
    float M[9];
    float Tx;
    float Ty;
    float FrameZoom;
};

class RenderEnvTest : public PathTest {
protected:
    void SetUp() override {
        PathTest::SetUp();
        gmp_ = NewPath(4);
        ASSERT_NE(gmp_, nullptr);
        FillPath(gmp_, std::vector<FrameStep>(4));
        const int32_t media[2] = {1920, 1080};
        SetupGmpRenderEnv(&env_, gmp_, media, 0);
    }

    // A record with the given 4x4 transform fields (from the identity) and neutral angles.
    static T_FrameMotion Record(float tx, float ty, float roll = 0.0f, float zoom = 0.0f) {
        T_FrameMotion r{};
        SetNeutralMotion(&r);
        r.X = tx;
        r.Y = ty;
        r.SinZ = std::sin(roll);
        r.CosZ = std::cos(roll);
        r.Zoom = zoom;
        MotionToMatrix(r.Matrix, &r, 540.0f);
        return r;
    }

    T_GlobalMotionPath* gmp_ = nullptr;
    RenderEnv env_{};
};

TEST_F(RenderEnvTest, EnvironmentSizesFollowTheFieldRules) {
    const struct {
        int32_t field, streamFieldOrder;
        int32_t width, height;  // of the environment
        double descriptionHeight;
        uint8_t weaved;
    } cases[] = {
        {0, 0, 1920, 1080, 1080.0, 0},
        {5, 0, 1920, 1080, 540.0, 1},  // woven render: descriptions at half height
        {6, 5, 1920, 1080, 540.0, 1},
        {1, 5, 1920, 2160, 1080.0, 0},  // one field of a woven stream: height doubled
        {0, 6, 1920, 2160, 1080.0, 0},
        {2, 2, 1920, 1080, 1080.0, 0},
    };
    const int32_t frame[2] = {960, 540};
    const int32_t render[2] = {1920, 1080};
    for (const auto& c : cases) {
        RenderEnv env{};
        SetupGlobalRenderEnv(&env, kDefaultCameraIntrinsic, kDefaultCameraIntrinsic, frame, render, c.field,
                             c.streamFieldOrder);
        EXPECT_EQ(env.Width, c.width) << c.field << "/" << c.streamFieldOrder;
        EXPECT_EQ(env.Height, c.height) << c.field << "/" << c.streamFieldOrder;
        EXPECT_EQ(env.Field, c.field);
        EXPECT_EQ(env.Weaved, c.weaved);
        EXPECT_DOUBLE_EQ(env.Source.height, c.descriptionHeight);
        EXPECT_DOUBLE_EQ(env.Target.height, c.descriptionHeight);
        EXPECT_DOUBLE_EQ(env.Source.width, 1920.0);
        // The default intrinsic (focal 800 at 1920 wide) at the description size.
        EXPECT_DOUBLE_EQ(env.Source.fx, 800.0);
        EXPECT_DOUBLE_EQ(env.Source.fy, 800.0 * c.descriptionHeight / 1080.0);
    }
}

TEST_F(RenderEnvTest, DistortionIsTheSourceFirstCoefficient) {
    const int32_t size[2] = {1920, 1080};
    for (const auto& [k0, expected] : {std::pair{0.0, 0}, {5e-7, 0}, {-2e-6, 1}, {0.3, 1}}) {
        T_CameraIntrinsic source = kDefaultCameraIntrinsic;
        source.K[0] = k0;
        T_CameraIntrinsic target = kDefaultCameraIntrinsic;
        target.K[0] = 0.5;  // the target's lens does not count
        RenderEnv env{};
        SetupGlobalRenderEnv(&env, source, target, size, size, 0, 0);
        EXPECT_EQ(env.HasDistortion, expected) << k0;
    }
}

TEST_F(RenderEnvTest, PathEnvironmentUsesTheCallersCameraLevels) {
    // Level 0 is the source and level 1 the target; level 2 (the analysis's description)
    // does not enter the frame matrices.
    T_CameraIntrinsic source = kDefaultCameraIntrinsic;
    source.Fx = source.Fy = 1200.0f;
    T_CameraIntrinsic target = kDefaultCameraIntrinsic;
    target.Fx = target.Fy = 1000.0f;
    T_CameraIntrinsic analysis = kDefaultCameraIntrinsic;
    analysis.Fx = analysis.Fy = 3000.0f;
    gmp_->Intrinsic[0] = source;
    gmp_->Intrinsic[1] = target;
    gmp_->Intrinsic[2] = analysis;
    const int32_t render[2] = {960, 540};
    RenderEnv env{};
    SetupGmpRenderEnv(&env, gmp_, render, 0);
    EXPECT_DOUBLE_EQ(env.Source.fx, 600.0);
    EXPECT_DOUBLE_EQ(env.Target.fx, 500.0);

    // The stream form reads the payload's two records, or the default intrinsic for both.
    const T_CameraIntrinsic payload[2] = {source, target};
    const int32_t analysisSize[2] = {960, 540};
    RenderEnv fromStream{};
    SetupStreamRenderEnv(&fromStream, analysisSize, 0, render, payload, 0);
    EXPECT_DOUBLE_EQ(fromStream.Source.fx, 600.0);
    EXPECT_DOUBLE_EQ(fromStream.Target.fx, 500.0);
    SetupStreamRenderEnv(&fromStream, analysisSize, 0, render, nullptr, 0);
    EXPECT_DOUBLE_EQ(fromStream.Source.fx, 400.0);
    EXPECT_DOUBLE_EQ(fromStream.Target.fx, 400.0);
}

TEST_F(RenderEnvTest, NeutralAndEmptyRecordsGiveTheIdentity) {
    RenderFrameMatrix frame{};
    // A neutral record with the identity transform.
    BuildFrameMatrix(&frame, env_, gmp_, Record(0.0f, 0.0f), 0, 0, 0, 0, 0);
    ExpectMatrix(frame.M, kIdentity);
    EXPECT_EQ(frame.Tx, 0.0f);
    EXPECT_EQ(frame.Ty, 0.0f);
    EXPECT_EQ(frame.OffsetX, 0.0f);
    EXPECT_EQ(frame.OffsetY, 0.0f);

    // A never analysed, all-zero record (T15 = 0): the identity with no shift.
    T_FrameMotion zero{};
    BuildFrameMatrix(&frame, env_, gmp_, zero, 0, 0, 0, 0, 0);
    ExpectMatrix(frame.M, kIdentity);
    EXPECT_EQ(frame.Tx, 0.0f);
    EXPECT_EQ(frame.Ty, 0.0f);

    // A T15 of 0 with other elements set still gives the identity matrix.
    T_FrameMotion odd = Record(0.0f, 0.0f, 0.3f);
    odd.Matrix[15] = 0.0f;
    BuildFrameMatrix(&frame, env_, gmp_, odd, 0, 0, 0, 0, 0);
    ExpectMatrix(frame.M, kIdentity);
}

TEST_F(RenderEnvTest, ShiftIsScaledToTheRenderSizeAndAspect) {
    const struct {
        float aspect;
        int32_t field;
        float tx, ty;  // map units
        float expectedTx, expectedTy;
    } cases[] = {
        {1.0f, 0, 10.0f, -4.0f, 20.0f, -8.0f},  // 1920/960 and 1080/540
        {2.0f, 0, 10.0f, -4.0f, 10.0f, -8.0f},  // the horizontal shift divided by the aspect
        {1.0f, 5, 10.0f, -4.0f, 20.0f, -4.0f},  // woven: the vertical shift halved
    };
    for (const auto& c : cases) {
        gmp_->Media.PixelAspect = c.aspect;
        const int32_t media[2] = {1920, 1080};
        RenderEnv env{};
        SetupGmpRenderEnv(&env, gmp_, media, c.field);
        RenderFrameMatrix frame{};
        BuildFrameMatrix(&frame, env, gmp_, Record(c.tx, c.ty), 0, 0, 0, 0, 0);
        EXPECT_NEAR(frame.Tx, c.expectedTx, 1e-4f) << c.aspect << "/" << c.field;
        EXPECT_NEAR(frame.Ty, c.expectedTy, 1e-4f) << c.aspect << "/" << c.field;
        ExpectMatrix(frame.M, kIdentity);
    }
}

TEST_F(RenderEnvTest, RollZoomAndExtraAnglesShapeTheMatrix) {
    RenderFrameMatrix frame{};
    const float a = 0.1f;
    BuildFrameMatrix(&frame, env_, gmp_, Record(0.0f, 0.0f, a), 0, 0, 0, 0, 0);
    // The transpose of the record's roll rows: a rotation of normalised coordinates.
    const float c = std::cos(a), s = std::sin(a);
    ExpectMatrix(frame.M, {c, -s, 0, s, c, 0, 0, 0, 1});

    // A zoom word scales the third column by q = 1 - 2 Zoom / fx and divides the shift by q.
    const float zoom = 40.0f;
    const float q = 1.0f - 2.0f * zoom / 800.0f;
    BuildFrameMatrix(&frame, env_, gmp_, Record(10.0f, 0.0f, 0.0f, zoom), 0, 0, 0, 0, 0);
    ExpectMatrix(frame.M, {1, 0, 0, 0, 1, 0, 0, 0, q});
    EXPECT_NEAR(frame.Tx, 20.0f / q, 1e-3f);

    // Extra roll: rotates the matrix and the shift; extra tilt and pan and the shift factors
    // move the principal point.
    BuildFrameMatrix(&frame, env_, gmp_, Record(10.0f, 0.0f), 0.5f, 0, 0, 0, 0);
    EXPECT_NEAR(frame.Tx, 20.0f * std::cos(0.5f), 1e-3f);
    EXPECT_NEAR(frame.Ty, 20.0f * std::sin(0.5f), 1e-3f);
    BuildFrameMatrix(&frame, env_, gmp_, Record(0.0f, 0.0f), 0, 0.2f, 0.3f, 0.01f, -0.02f);
    EXPECT_NEAR(frame.OffsetY, 540.0f * -std::sin(0.2f) - 1080.0f * 0.02f, 1e-3f);
    EXPECT_NEAR(frame.OffsetX, 960.0f * std::sin(0.3f) + 1920.0f * 0.01f, 1e-3f);
}

TEST_F(RenderEnvTest, RecordTiltAndPanApplyOnlyWhenSmallAndNotZero) {
    const struct {
        float sine, cosine;
        bool applies;
    } cases[] = {
        {0.01f, 1.0f, false},    // a cosine of exactly 1
        {0.9165f, 0.4f, false},  // |0.4 - 1| is not below 0.5
        {0.0f, 0.0f, false},     // both below 1e-6
        {0.1411f, 0.99f, true},
    };
    for (const auto& c : cases) {
        for (const bool tilt : {true, false}) {
            T_FrameMotion r = Record(0.0f, 0.0f);
            (tilt ? r.SinX : r.SinY) = c.sine;
            (tilt ? r.CosX : r.CosY) = c.cosine;
            RenderFrameMatrix frame{};
            BuildFrameMatrix(&frame, env_, gmp_, r, 0, 0, 0, 0, 0);
            float expected[9];
            std::memcpy(expected, kIdentity, sizeof expected);
            float tx = 0.0f, ty = 0.0f;
            if (c.applies) {
                const float R[9] = {1, 0, 0, 0, c.cosine, c.sine, 0, -c.sine, c.cosine};
                const float P[9] = {c.cosine, 0, -c.sine, 0, 1, 0, c.sine, 0, c.cosine};
                std::memcpy(expected, tilt ? R : P, sizeof expected);
                // Renormalised by s = sqrt(h) / F with h = the new M8 and F = 1: the third
                // row is divided by s, and the principal point moves with the axis.
                const float root = std::sqrt(c.cosine);
                for (int k = 6; k < 9; ++k) expected[k] /= root;
                (tilt ? ty : tx) = (tilt ? -800.0f : 800.0f) * c.sine / root;
            }
            EXPECT_NEAR(frame.Tx, tx, 1e-2f) << tilt;
            EXPECT_NEAR(frame.Ty, ty, 1e-2f) << tilt;
            ExpectMatrix(frame.M, reinterpret_cast<const float(&)[9]>(expected));
        }
    }
}

TEST_F(RenderEnvTest, InvertLURefusesOnlyAnExactlySingularMatrix) {
    const float m[9] = {2, 1, 0, -1, 3, 0.5f, 0.25f, 0, 1};
    float inv[9];
    ASSERT_EQ(InvertLU(inv, m), 0);
    float product[9];
    MultiplyMatrix3x3(product, m, inv);
    ExpectMatrix(product, kIdentity, 1e-5f);

    const float singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    float untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(InvertLU(untouched, singular), QUILLANE_E_INVALIDARG);
    for (float v : untouched) EXPECT_EQ(v, 7.0f);

    // A NaN determinant is not refused.
    const float nan[9] = {NAN, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(InvertLU(inv, nan), 0);
}

TEST_F(RenderEnvTest, SetupRenderInvertsTheMatrixAndShiftsTheTarget) {
    RenderFrameMatrix frame{};
    BuildFrameMatrix(&frame, env_, gmp_, Record(5.0f, -3.0f, 0.05f), 0, 0, 0, 0, 0);
    LensTransform t;
    SetupRender(&t, env_, frame);
    float product[9];
    MultiplyMatrix3x3(product, frame.M, t.matrix);
    ExpectMatrix(product, kIdentity, 1e-5f);
    EXPECT_FLOAT_EQ(t.output.cx, static_cast<float>(env_.Target.cx + frame.Tx));
    EXPECT_FLOAT_EQ(t.output.cy, static_cast<float>(env_.Target.cy + frame.Ty));

    // The stream form with the same record at media size gives the same transform.
    StreamRecord record{};
    std::memcpy(record.M, frame.M, sizeof record.M);
    record.Tx = frame.Tx;
    record.Ty = frame.Ty;
    LensTransform fromStream;
    SetupRender(&fromStream, env_, 1920, 1080, &record, 0.0f);
    ExpectMatrix(fromStream.matrix, reinterpret_cast<const float(&)[9]>(t.matrix));
    EXPECT_FLOAT_EQ(fromStream.output.cx, t.output.cx);
    EXPECT_FLOAT_EQ(fromStream.offset[0], t.offset[0]);
    EXPECT_FLOAT_EQ(fromStream.offset[1], t.offset[1]);

    // At half the media size the shift is halved.
    SetupRender(&fromStream, env_, 3840, 2160, &record, 0.0f);
    EXPECT_FLOAT_EQ(fromStream.output.cx, static_cast<float>(env_.Target.cx + frame.Tx / 2));
}

TEST_F(RenderEnvTest, StreamFormWithoutRecordKeepsTheMatrix) {
    LensTransform t;
    const float marked[9] = {1, 0.5f, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(t.matrix, marked, sizeof marked);
    SetupRender(&t, env_, 1920, 1080, static_cast<const StreamRecord*>(nullptr), 0.0f);
    ExpectMatrix(t.matrix, marked);
    EXPECT_FLOAT_EQ(t.output.cx, static_cast<float>(env_.Target.cx));
    EXPECT_FLOAT_EQ(t.output.cy, static_cast<float>(env_.Target.cy));

    // A view rotation turns the matrix and the (scaled) shift.
    StreamRecord record{};
    std::memcpy(record.M, kIdentity, sizeof record.M);
    record.Tx = 10.0f;
    LensTransform rotated;
    SetupRender(&rotated, env_, 1920, 1080, &record, 0.25f);
    ExpectMatrix(rotated.matrix, {std::cos(0.25f), std::sin(0.25f), 0, -std::sin(0.25f), std::cos(0.25f), 0, 0, 0, 1});
    EXPECT_NEAR(rotated.output.cx, env_.Target.cx + 10.0 * std::cos(0.25), 1e-3);
    EXPECT_NEAR(rotated.output.cy, env_.Target.cy + 10.0 * std::sin(0.25), 1e-3);
}

TEST_F(RenderEnvTest, DistortingSourceTurnsTheOffsetIntoARotation) {
    gmp_->Intrinsic[0].K[0] = -0.2;
    const int32_t media[2] = {1920, 1080};
    RenderEnv env{};
    SetupGmpRenderEnv(&env, gmp_, media, 0);
    ASSERT_EQ(env.HasDistortion, 1);
    RenderFrameMatrix frame{};
    BuildFrameMatrix(&frame, env, gmp_, Record(8.0f, 0.0f), 0, 0, 0, 0, 0);
    LensTransform t;
    SetupRender(&t, env, frame);
    EXPECT_FLOAT_EQ(t.offset[0], 0.0f);
    EXPECT_FLOAT_EQ(t.offset[1], 0.0f);
    // Identity frame matrix: the transform's matrix is the rotation that replaced the offset.
    float rotation[9];
    const float offset[2] = {static_cast<float>((env.Source.cx - (env.Target.cx + frame.Tx)) / env.Target.fx), 0.0f};
    RotationFromVector2(offset, nullptr, rotation);
    ExpectMatrix(t.matrix, reinterpret_cast<const float(&)[9]>(rotation), 1e-6f);
}

TEST_F(RenderEnvTest, SingularFrameMatrixRaisesInvertLU) {
    RenderFrameMatrix frame{};
    std::memset(&frame, 0, sizeof frame);
    for (const bool stream : {false, true}) {
        LensTransform t;
        std::string text;
        int32_t code = 0;
        try {
            if (stream) {
                StreamRecord record{};
                SetupRender(&t, env_, 1920, 1080, &record, 0.0f);
            } else {
                SetupRender(&t, env_, frame);
            }
        } catch (Orvane::Tessary::IException* e) {
            code = e->GetHResult();
            text = e->GetMessage();
            e->Release();
        }
        EXPECT_EQ(code, QUILLANE_E_INVALIDARG) << stream;
        EXPECT_EQ(text, "InvertLU") << stream;
    }
}

}  // namespace
