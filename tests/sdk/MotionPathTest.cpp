/*
 * Exercises the C-style calls that create, read, change and delete a global motion path, and the
 * shift of its frame records. The fixture gives each test a fresh path of 10 frames and deletes it
 * afterwards, so changes made by one test don't reach the next. Refusals are checked by return
 * code and, in most cases, by the diagnostic text caught between StartCapture and StopCapture.
 * Several tests write straight into the path's fields to reach a state without running an
 * analysis; whatever they lend or take out must be put right before the fixture deletes the path.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "TessaryTest.h"
#include "sdk/EngineBase.h"
#include "sdk/path/MotionPath.h"
#include "sdk/Profiles.h"
#include "Quillane.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

class MotionPathTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // The refusal texts are checked: errors are printed.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
        // The tests read the path's structures directly, so the library must match the header they
        // were compiled with. A failed ASSERT here skips the test body, but TearDown still runs.
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_EQ(QuillaneCreateGmp(&gmp_, 10, 0), QUILLANE_S_OK);
    }
    void TearDown() override {
        // Null when SetUp stopped before creating the path, or when the test has already deleted
        // it.
        if (gmp_) {
            EXPECT_EQ(QuillaneDeleteGmp(gmp_), QUILLANE_S_OK);
        }
        TessaryTest::TearDown();
    }

    // Captures on every call, so expected refusals don't clutter the test log, and hands the text
    // out only if asked. It asserts nothing itself: the caller judges the returned code.
    int32_t Get(int32_t type, const void* arg, int32_t argSize, void* result, int32_t resultSize,
                std::string* err = nullptr) {
        StartCapture();
        const int32_t hr = QuillaneGetGmpValue(gmp_, type, arg, argSize, result, resultSize);
        const std::string text = StopCapture();
        if (err) *err = text;
        return hr;
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. If the read
    // fails, the caller still gets a zeroed record instead of stale memory.
    T_CameraIntrinsic Level(int32_t level) {
        T_CameraIntrinsic c{};
        EXPECT_EQ(QuillaneGetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, 4, &c, sizeof c), QUILLANE_S_OK);
        return c;
    }

    // Owned by the fixture. A test that deletes the path must set this to null, or TearDown
    // deletes it a second time.
    T_GlobalMotionPath* gmp_ = nullptr;
};

// Compares bytes, not values: a stored record has to be an exact copy. Unlike ==, this treats
// identical NaNs as equal and 0.0 and -0.0 as different.
bool SameIntrinsic(const T_CameraIntrinsic& a, const T_CameraIntrinsic& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(MotionPathTest, CreateRefusesBadArgumentsAndLeavesTheHandle) {
    // A handle that already points to a live path: creating into it must be refused, since
    // overwriting the pointer would lose that path.
    T_GlobalMotionPath* other = gmp_;
    const struct {
        T_GlobalMotionPath** pp;
        int64_t frames;
        int32_t expected;
        const char* text;
    } cases[] = {
        {nullptr, 10, QUILLANE_E_POINTER, "pGMP"},
        {&other, 10, QUILLANE_E_INVALIDARG, "*pGMP == NULL"},
    };
    for (const auto& c : cases) {
        StartCapture();
        EXPECT_EQ(QuillaneCreateGmp(c.pp, c.frames, 0), c.expected);
        const std::string err = StopCapture();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    EXPECT_EQ(other, gmp_);

    // Negative counts and counts at the limit are refused before anything is allocated.
    for (int64_t frames : {int64_t(0x40000000), int64_t(0x7FFFFFFF), int64_t(-1), int64_t(INT64_MIN)}) {
        // 0x40000000 is 2^30, the 1G of the message, and is itself refused, so the largest count
        // that can pass is one less. The negative counts are held to the code only, not to a text.
        for (uint32_t flags : {0u, 1u}) {
            T_GlobalMotionPath* fresh = nullptr;
            StartCapture();
            EXPECT_EQ(QuillaneCreateGmp(&fresh, frames, flags), QUILLANE_E_INVALIDARG) << frames;
            const std::string err = StopCapture();
            EXPECT_EQ(fresh, nullptr);
            if (frames > 0) {
                EXPECT_NE(err.find("numOfFrames 1G limit"), std::string::npos) << err;
            }
        }
    }
    StartCapture();
    EXPECT_EQ(QuillaneDeleteGmp(nullptr), QUILLANE_E_POINTER);
    EXPECT_NE(StopCapture().find("pGMP"), std::string::npos);
}

TEST_F(MotionPathTest, NewPathStartsCleared) {
    for (int32_t level = 0; level < 4; ++level) EXPECT_TRUE(SameIntrinsic(Level(level), kDefaultCameraIntrinsic));
    // Starts at -1 so that the first read has to write the 0 and can't pass by leaving the
    // variable alone.
    int64_t v = -1;
    EXPECT_EQ(Get(GmpVTyp_LeadInFrames, nullptr, 0, &v, 8), QUILLANE_S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Get(GmpVTyp_LeadOutFrames, nullptr, 0, &v, 8), QUILLANE_S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Get(GmpVTyp_AnalysedFrames, nullptr, 0, &v, 8), QUILLANE_S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(gmp_->AnalysedMotion->Count, 10);
    EXPECT_EQ(gmp_->CameraPath->Count, 10);
    EXPECT_EQ(gmp_->Analyser, nullptr);
    EXPECT_EQ(gmp_->Media.Flags, 0);
    // The spare record past the last frame is there and cleared.
    EXPECT_EQ(gmp_->AnalysedMotion->Records[10].PointCount, 0);
    EXPECT_EQ(gmp_->AnalysedMotion->Attachments[10], nullptr);
}

TEST_F(MotionPathTest, FieldModeDoublesTheRecords) {
    T_GlobalMotionPath* fields = nullptr;
    ASSERT_EQ(QuillaneCreateGmp(&fields, 7, QUILLANE_GMP_FIELDS | QUILLANE_GMP_SECOND_MODE), QUILLANE_S_OK);
    // Two records per frame: 7 frames give 14.
    EXPECT_EQ(fields->AnalysedMotion->Count, 14);
    EXPECT_EQ(fields->RealPath->Count, 14);
    EXPECT_EQ(fields->Media.Flags, GmpFlag_Fields | GmpFlag_SecondMode);

    fields->LastAnalysedFrame = 20;  // capped at the record count
    int64_t frames = 0;
    EXPECT_EQ(QuillaneGetGmpValue(fields, GmpVTyp_AnalysedFrames, nullptr, 0, &frames, 8), QUILLANE_S_OK);
    EXPECT_EQ(frames, 14);

    float out[3];
    // Frame numbers index records here, not whole frames: 13 is the last of the 14 and 14 is the
    // first one refused, although the path was created with 7 frames.
    int64_t last = 13, past = 14;
    EXPECT_EQ(QuillaneGetGmpValue(fields, GmpVTyp_FrameMotion, &last, 8, out, 12), QUILLANE_S_OK);
    StartCapture();
    EXPECT_EQ(QuillaneGetGmpValue(fields, GmpVTyp_FrameMotion, &past, 8, out, 12), QUILLANE_E_FAIL);
    StopCapture();
    EXPECT_EQ(QuillaneDeleteGmp(fields), QUILLANE_S_OK);

    // Zero frames is a valid count, unlike a negative one, and gives a path whose record arrays
    // exist but count 0.
    T_GlobalMotionPath* empty = nullptr;
    ASSERT_EQ(QuillaneCreateGmp(&empty, 0, 0), QUILLANE_S_OK);
    EXPECT_EQ(empty->AnalysedMotion->Count, 0);
    EXPECT_EQ(QuillaneDeleteGmp(empty), QUILLANE_S_OK);
}

TEST_F(MotionPathTest, FrameValuesComeFromTheAnalysedRecords) {
    T_FrameMotion& r = gmp_->AnalysedMotion->Records[3];
    SetNeutralMotion(&r);
    // The angles are stored as sine and cosine pairs and must come back in radians. Shift and zoom
    // are returned as stored and compared exactly; the angles go through a conversion and get a
    // tolerance. Different values and signs per axis would show swapped components.
    r.X = 1.5f, r.Y = -2.5f, r.Zoom = 0.75f;
    r.SinX = std::sin(0.1f), r.CosX = std::cos(0.1f);
    r.SinY = std::sin(-0.2f), r.CosY = std::cos(-0.2f);
    r.SinZ = std::sin(0.3f), r.CosZ = std::cos(0.3f);
    const int64_t frame = 3;
    float out[3];
    ASSERT_EQ(Get(GmpVTyp_FrameMotion, &frame, 8, out, 12), QUILLANE_S_OK);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -2.5f);
    EXPECT_EQ(out[2], 0.75f);
    ASSERT_EQ(Get(GmpVTyp_FrameRotation, &frame, 8, out, 12), QUILLANE_S_OK);
    EXPECT_NEAR(out[0], 0.1f, 1e-6f);
    EXPECT_NEAR(out[1], -0.2f, 1e-6f);
    EXPECT_NEAR(out[2], 0.3f, 1e-6f);

    // Below the record count the value is returned as it is: 6 of 10. The field mode test covers
    // the cap.
    gmp_->LastAnalysedFrame = 6;
    int64_t frames = 0;
    ASSERT_EQ(Get(GmpVTyp_AnalysedFrames, nullptr, 0, &frames, 8), QUILLANE_S_OK);
    EXPECT_EQ(frames, 6);
}

TEST_F(MotionPathTest, GetRefusals) {
    // The bad numbers are one below the first record, one past the last, and a value whose low 32
    // bits are all zero: a range check made after narrowing to 32 bits would take INT64_MIN for
    // frame 0.
    const int64_t frame = 2, badFrames[] = {-1, 10, INT64_MIN};
    const int32_t level = 1;
    float out3[3];
    T_CameraIntrinsic intrinsic;
    int64_t v;
    // Each row spoils one thing in a call, so the text shows which check refused it. Sizes must
    // match exactly: a lead frame count takes 8 bytes, and both a 4-byte and a 12-byte buffer are
    // refused for 8-byte values.
    const struct {
        int32_t type;
        const void* arg;
        int32_t argSize;
        void* result;
        int32_t resultSize;
        int32_t expected;
        const char* text;
    } cases[] = {
        {0, nullptr, 0, &v, 8, QUILLANE_E_UNSUPPORTED, "Unsupported type: 0\n"},
        {7, nullptr, 0, &v, 8, QUILLANE_E_UNSUPPORTED, "Unsupported type: 7\n"},
        {GmpVTyp_AnalysedFrames, nullptr, 0, &v, 4, QUILLANE_E_FAIL, "Invalid pResult/resultSize\n"},
        {GmpVTyp_FrameMotion, nullptr, 8, out3, 12, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
        {GmpVTyp_FrameMotion, &frame, 4, out3, 12, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
        {GmpVTyp_FrameRotation, &frame, 8, out3, 8, QUILLANE_E_FAIL, "Invalid pResult/resultSize\n"},
        {GmpVTyp_FrameRotation, &frame, 8, nullptr, 12, QUILLANE_E_FAIL, "Invalid pResult/resultSize\n"},
        {GmpVTyp_FrameMotion, &badFrames[0], 8, out3, 12, QUILLANE_E_FAIL, "Invalid FrameNumber\n"},
        {GmpVTyp_FrameMotion, &badFrames[1], 8, out3, 12, QUILLANE_E_FAIL, "Invalid FrameNumber\n"},
        {GmpVTyp_FrameRotation, &badFrames[2], 8, out3, 12, QUILLANE_E_FAIL, "Invalid FrameNumber\n"},
        {GmpVTyp_CameraIntrinsic, &level, 8, &intrinsic, 80, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
        {GmpVTyp_CameraIntrinsic, &level, 4, &intrinsic, 72, QUILLANE_E_FAIL, "Invalid pResult/resultSize\n"},
        {GmpVTyp_LeadInFrames, nullptr, 0, &v, 12, QUILLANE_E_FAIL, "Invalid pResult/resultSize\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(Get(c.type, c.arg, c.argSize, c.result, c.resultSize, &err), c.expected) << c.text;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    // The valid levels are 0 to 3; these are the neighbours on either side. A bad level has its
    // own code, unlike a bad frame number, which gives QUILLANE_E_FAIL.
    for (int32_t badLevel : {-1, 4}) {
        std::string err;
        EXPECT_EQ(Get(GmpVTyp_CameraIntrinsic, &badLevel, 4, &intrinsic, 80, &err), QUILLANE_E_UNSUPPORTED);
        EXPECT_NE(err.find("Unsupported Level\n"), std::string::npos) << err;
    }

    // A null handle answers its own code without a diagnostic.
    StartCapture();
    EXPECT_EQ(QuillaneGetGmpValue(nullptr, GmpVTyp_LeadInFrames, nullptr, 0, &v, 8), QUILLANE_E_NULLHANDLE);
    EXPECT_EQ(StopCapture(), "");

    // Frame values need the analysed records.
    FrameRecordArray* analysed = gmp_->AnalysedMotion;
    // Only the pointer is taken out, and the local keeps the array alive. The checks up to the
    // restore are EXPECTs, which don't leave the function, so the array always gets back to the
    // path before TearDown and isn't leaked.
    gmp_->AnalysedMotion = nullptr;
    for (int32_t type : {GmpVTyp_AnalysedFrames, GmpVTyp_FrameMotion, GmpVTyp_FrameRotation}) {
        std::string err;
        EXPECT_EQ(Get(type, &frame, 8, out3, 12, &err), QUILLANE_E_FAIL);
        EXPECT_NE(err.find("Must be used at analyze time\n"), std::string::npos) << err;
    }
    // Lead frames are held in the path itself, so they stay readable without the records.
    EXPECT_EQ(Get(GmpVTyp_LeadOutFrames, nullptr, 0, &v, 8), QUILLANE_S_OK);
    gmp_->AnalysedMotion = analysed;
}

TEST_F(MotionPathTest, SetRefusalsChangeNothing) {
    T_CameraIntrinsic row3{};
    ASSERT_EQ(QuillaneGetStaticCameraIntrinsic(3, &row3), QUILLANE_S_OK);
    const int32_t level = 1, badLevel = 4;
    const int64_t lead = 9;
    // For an intrinsic, the argument is the 4-byte level and the option is the 80-byte record; for
    // lead frames, the argument is the 8-byte value and there is no option. The analysed values
    // can be read but not set. A null path gives QUILLANE_E_POINTER with a text here, whereas the
    // getter answers QUILLANE_E_NULLHANDLE silently.
    const struct {
        T_GlobalMotionPath* gmp;
        int32_t type;
        const void* arg;
        int32_t argSize;
        const void* option;
        int32_t optionSize;
        int32_t expected;
        const char* text;
    } cases[] = {
        {nullptr, GmpVTyp_CameraIntrinsic, &level, 4, &row3, 80, QUILLANE_E_POINTER, "pGMP"},
        {gmp_, GmpVTyp_AnalysedFrames, &lead, 8, nullptr, 0, QUILLANE_E_NOTSUPPORTED, "type"},
        {gmp_, GmpVTyp_FrameMotion, &lead, 8, nullptr, 0, QUILLANE_E_NOTSUPPORTED, "type"},
        {gmp_, 7, &lead, 8, nullptr, 0, QUILLANE_E_NOTSUPPORTED, "type"},
        {gmp_, GmpVTyp_CameraIntrinsic, &level, 8, &row3, 80, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
        {gmp_, GmpVTyp_CameraIntrinsic, nullptr, 4, &row3, 80, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
        {gmp_, GmpVTyp_CameraIntrinsic, &level, 4, &row3, 79, QUILLANE_E_FAIL, "Invalid pOption/optionSize\n"},
        {gmp_, GmpVTyp_CameraIntrinsic, &badLevel, 4, &row3, 80, QUILLANE_E_UNSUPPORTED, "Unsupported Level\n"},
        {gmp_, GmpVTyp_LeadInFrames, &lead, 4, nullptr, 0, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
        {gmp_, GmpVTyp_LeadOutFrames, nullptr, 8, nullptr, 0, QUILLANE_E_FAIL, "Invalid pArg/argSize\n"},
    };
    for (const auto& c : cases) {
        StartCapture();
        EXPECT_EQ(QuillaneSetGmpValue(c.gmp, c.type, c.arg, c.argSize, c.option, c.optionSize), c.expected) << c.text;
        const std::string err = StopCapture();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    // Checked once after all rows: a refusal that had stored something would show as a departure
    // from the freshly created state.
    for (int32_t l = 0; l < 4; ++l) EXPECT_TRUE(SameIntrinsic(Level(l), kDefaultCameraIntrinsic));
    EXPECT_EQ(gmp_->LeadInFrames, 0);
    EXPECT_EQ(gmp_->LeadOutFrames, 0);
}

TEST_F(MotionPathTest, SetIntrinsicStoresUsableRecordsElseTheDefault) {
    T_CameraIntrinsic row3{};
    ASSERT_EQ(QuillaneGetStaticCameraIntrinsic(3, &row3), QUILLANE_S_OK);
    const int32_t level = 1;
    ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, 4, &row3, 80), QUILLANE_S_OK);
    EXPECT_TRUE(SameIntrinsic(Level(1), row3));
    EXPECT_TRUE(SameIntrinsic(Level(0), kDefaultCameraIntrinsic));

    // Spoils a copy of a usable record in one field, so that field alone must be the reason for
    // the fallback.
    auto unusable = [&](auto change) {
        T_CameraIntrinsic c = row3;
        change(c);
        return c;
    };
    const T_CameraIntrinsic bad[] = {
        unusable([](T_CameraIntrinsic& c) { c.Height = 0; }),
        unusable([](T_CameraIntrinsic& c) { c.Width = -1920; }),
        unusable([](T_CameraIntrinsic& c) { c.Fx = 0.5f; }),
        unusable([](T_CameraIntrinsic& c) { c.Fy = NAN; }),
        unusable([](T_CameraIntrinsic& c) { c.Projection = 0; }),
    };
    for (const auto& c : bad) {
        // Stores the good record again first. Otherwise the default left by the previous round
        // would let a call that stores nothing pass. The unusable record itself is no error: the
        // call returns QUILLANE_S_OK and the level falls back to the default.
        ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, 4, &row3, 80), QUILLANE_S_OK);
        ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, 4, &c, 80), QUILLANE_S_OK);
        EXPECT_TRUE(SameIntrinsic(Level(1), kDefaultCameraIntrinsic));
    }
    ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, 4, &row3, 80), QUILLANE_S_OK);
    // No option at all resets the level to the default, while an option of the wrong size is
    // refused.
    ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, 4, nullptr, 0), QUILLANE_S_OK);
    EXPECT_TRUE(SameIntrinsic(Level(1), kDefaultCameraIntrinsic));
}

TEST_F(MotionPathTest, LeadFramesKeepTheLow32Bits) {
    // 0x100000005 is 2^32 + 5, so its low 32 bits are 5. The low half of -3 is 0xFFFFFFFD, which
    // reads back as -3 only if the stored half is signed and widened with its sign.
    const int64_t in = 0x100000005ll, out = -3;
    ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_LeadInFrames, &in, 8, nullptr, 0), QUILLANE_S_OK);
    ASSERT_EQ(QuillaneSetGmpValue(gmp_, GmpVTyp_LeadOutFrames, &out, 8, nullptr, 0), QUILLANE_S_OK);
    int64_t v = 0;
    ASSERT_EQ(Get(GmpVTyp_LeadInFrames, nullptr, 0, &v, 8), QUILLANE_S_OK);
    EXPECT_EQ(v, 5);
    ASSERT_EQ(Get(GmpVTyp_LeadOutFrames, nullptr, 0, &v, 8), QUILLANE_S_OK);
    EXPECT_EQ(v, -3);
}

// Lives on the test's stack, so Release only counts and must not delete the object; the counters
// stay readable after the path is gone.
class FakeAnalyser final : public IGmpAnalyser {
public:
    void Release() override { ++releases; }
    void FramesShifted(int32_t k) override { shifted += k; }
    int releases = 0;
    int shifted = 0;
};

TEST_F(MotionPathTest, DeleteReleasesTheAnalyserOnce) {
    FakeAnalyser analyser;
    gmp_->Analyser = &analyser;
    EXPECT_EQ(QuillaneDeleteGmp(gmp_), QUILLANE_S_OK);
    // Keeps TearDown from deleting the path again.
    gmp_ = nullptr;
    EXPECT_EQ(analyser.releases, 1);
}

// Attachments are freed with their owners; the sanitizer builds report a leak or a double
// free here.
TEST_F(MotionPathTest, ShiftMovesRecordsAndAttachments) {
    FakeAnalyser analyser;
    gmp_->Analyser = &analyser;
    FrameRecordArray* a = gmp_->AnalysedMotion;
    // Marks record i with i + 1, so that 0 can only mean cleared, and its attachment with i. After
    // a shift by 3, slot 5 holds what was in slot 2: point count 3 and attachment mark 2.
    for (int32_t i = 0; i < 10; ++i) {
        a->Records[i].PointCount = i + 1;
        a->Attachments[i] = EngineAlloc(16, EngineAlloc_Zero);
        static_cast<int32_t*>(a->Attachments[i])[0] = i;
    }
    gmp_->AttachmentList = CreatePointerList(10);
    ASSERT_NE(gmp_->AttachmentList, nullptr);
    // One element on each side of the shift by 3: element 9 would land on 12, past the end, and
    // has to be freed; element 0 moves to 3.
    gmp_->AttachmentList->Elements[9] = EngineAlloc(8, 0);
    gmp_->AttachmentList->Elements[0] = EngineAlloc(8, 0);
    gmp_->CurrentAttachment = EngineAlloc(32, 0);
    gmp_->LastAnalysedFrame = 9;

    ShiftFrameRecords(gmp_, 3);
    EXPECT_EQ(analyser.shifted, 3);
    // 9 + 3 = 12 is more than the 10 records: the shift doesn't cap the stored number.
    EXPECT_EQ(gmp_->LastAnalysedFrame, 12);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a->Records[i].PointCount, 0);
        EXPECT_EQ(a->Attachments[i], nullptr);
    }
    for (int32_t i = 3; i < 10; ++i) {
        EXPECT_EQ(a->Records[i].PointCount, i - 2);
        ASSERT_NE(a->Attachments[i], nullptr);
        EXPECT_EQ(static_cast<int32_t*>(a->Attachments[i])[0], i - 3);
    }
    EXPECT_EQ(gmp_->AttachmentList->Elements[0], nullptr);
    EXPECT_NE(gmp_->AttachmentList->Elements[3], nullptr);

    // 25 exceeds the 10 records, so no source slot remains within range and the seven attachments
    // left by the first shift have to be freed.
    ShiftFrameRecords(gmp_, 25);  // everything is pushed out
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(a->Attachments[i], nullptr);
    // The analyser is a local and is destroyed before TearDown runs; deleting the path would
    // otherwise call Release on a dead object.
    gmp_->Analyser = nullptr;
}

}  // namespace
