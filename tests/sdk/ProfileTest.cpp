/*
 * Pins the public interface for settings presets and camera intrinsics to literal values: record
 * layouts, status codes, preset contents, camera rows and the lookups over them. Values mostly go
 * out through a getter and back through the matching find call, so both directions must agree.
 * Refused calls are checked by their result and, in places, by captured diagnostic text and an
 * untouched destination. The captured texts depend on the diagnostic level, which the fixture sets
 * before each of its cases and one case changes for itself.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "sdk/Profiles.h"
#include "Quillane.h"
#include "sdk/SettingsB.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

// The cases read the refusal texts: errors are printed.
class ProfileTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // Refusal texts such as "Invalid Index" are searched for in the captured output, so the
        // error level must be on before a case starts capturing.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
    }
};

// Callers fill these records directly and the preset cases compare them with memcmp, so a moved
// field or added padding would break both. Twelve 4-byte fields give the 48 bytes of T_SettingsB
// with no gaps.
TEST(PublicRecords, SettingsAndIntrinsicLayout) {
    EXPECT_EQ(sizeof(T_SettingsB), 48u);
    const size_t settingsOffsets[] = {
        offsetof(T_SettingsB, ViewScale),    offsetof(T_SettingsB, CompKnd),      offsetof(T_SettingsB, ScanFlags),
        offsetof(T_SettingsB, ScanAlgo),     offsetof(T_SettingsB, TransFac),     offsetof(T_SettingsB, BorderParam),
        offsetof(T_SettingsB, ViewFlags),    offsetof(T_SettingsB, ZoomFac),      offsetof(T_SettingsB, ZRotationFac),
        offsetof(T_SettingsB, XRotationFac), offsetof(T_SettingsB, YRotationFac), offsetof(T_SettingsB, DynScaleFac)};
    // Field i must start at byte 4 * i; BorderParam, the sixth field, has i = 5 and so offset 20.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(settingsOffsets[i], 4 * i) << "field " << i;

    EXPECT_EQ(sizeof(T_CameraIntrinsic), 80u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Width), 0u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Height), 4u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Fx), 8u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Fy), 12u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Px), 16u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Py), 20u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, Projection), 24u);
    // K takes bytes 32 to 63, room for four doubles, and P the last 16 bytes, room for two; 64 +
    // 16 gives the total of 80.
    EXPECT_EQ(offsetof(T_CameraIntrinsic, K), 32u);
    EXPECT_EQ(offsetof(T_CameraIntrinsic, P), 64u);

    EXPECT_EQ(sizeof(T_QuillaneGuid), 16u);
}

// The codes are compared as signed 32-bit values. A literal such as 0x80004003 is too large for
// int32_t and is unsigned, so the cast turns it into the negative number a caller receives, here
// -2147467261.
TEST(PublicRecords, StatusCodes) {
    EXPECT_EQ(QUILLANE_E_POINTER, static_cast<int32_t>(0x80004003));
    EXPECT_EQ(QUILLANE_E_INVALIDARG, static_cast<int32_t>(0x80070057));
    EXPECT_EQ(QUILLANE_E_ACCESSDENIED, static_cast<int32_t>(0x80070005));
    EXPECT_EQ(QUILLANE_E_OUTOFMEMORY, static_cast<int32_t>(0x8007000E));
    EXPECT_EQ(QUILLANE_E_FAIL, static_cast<int32_t>(0x80004005));
    EXPECT_EQ(QUILLANE_E_UNSUPPORTED, static_cast<int32_t>(0x80000003));
    EXPECT_EQ(QUILLANE_E_NULLHANDLE, static_cast<int32_t>(0x80000005));
    EXPECT_EQ(QUILLANE_E_BADSTREAM, static_cast<int32_t>(0x80000008));
    EXPECT_EQ(QUILLANE_E_UNEXPECTED, static_cast<int32_t>(0x8000FFFF));
    EXPECT_EQ(QUILLANE_E_NOTFOUND, static_cast<int32_t>(0x80500001));
    EXPECT_EQ(QUILLANE_E_NOTSUPPORTED, static_cast<int32_t>(0x80500002));
}

TEST_F(ProfileTest, SettingsFieldsReadAsTheEngineUsesThem) {
    // Factors are fixed point with 16 fraction bits: 0x8000 is 32768, and 32768 / 65536 = 0.5.
    EXPECT_EQ(SettingsFactor(0x10000), 1.0f);
    EXPECT_EQ(SettingsFactor(0x8000), 0.5f);
    EXPECT_EQ(SettingsFactor(0), 0.0f);

    // The unsupported-combination texts are warnings, so the error level set by the fixture would
    // not show them.
    SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error | Orvane::Tessary::DebugLevel_Warning);
    const struct {
        int32_t compKnd;
        uint8_t roll, zoom;
        // Unsupported kinds fall back to no roll and no zoom. Kind 7 shares its low three bits
        // with 15 yet enables nothing, so only the warning tells it apart from the supported kind
        // 3.
        bool warns;
    } kinds[] = {{3, 0, 0, false}, {11, 1, 0, false}, {15, 1, 1, false}, {0, 0, 0, true}, {7, 0, 0, true}};
    for (const auto& k : kinds) {
        StartCapture();
        const CompKind kind = CompKindFromSettings(k.compKnd, "Test");
        const std::string err = StopCapture();
        EXPECT_EQ(kind.Roll, k.roll) << k.compKnd;
        EXPECT_EQ(kind.Zoom, k.zoom) << k.compKnd;
        EXPECT_EQ(err.find("Unsupported T_SettingsB::CompKnd combination\n") != std::string::npos, k.warns) << err;
    }
    const struct {
        int32_t scanAlgo, algo;
        bool warns;
    } algos[] = {{9, 1, false}, {6, 0, false}, {8, 0, false}, {5, 0, true}, {10, 0, true}};
    for (const auto& a : algos) {
        StartCapture();
        EXPECT_EQ(AnalysisAlgoFromSettings(a.scanAlgo, "Test"), a.algo) << a.scanAlgo;
        const std::string err = StopCapture();
        EXPECT_EQ(err.find("Unsupported T_SettingsB::ScanAlgo combination\n") != std::string::npos, a.warns) << err;
    }
    // With warnings off nothing is printed.
    SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
    StartCapture();
    CompKindFromSettings(7, "Test");
    EXPECT_EQ(StopCapture(), "");
}

TEST_F(ProfileTest, EveryPresetRoundTripsAndAOneBitChangeIsNotFound) {
    // The count is one more than the highest index, not the number of usable presets: only 35 to
    // 48 can be applied.
    EXPECT_EQ(QuillaneGetProfileNums(), 49);
    std::vector<T_SettingsB> presets(49);
    // Slots 0 to 34 stay zeroed and are never consulted. The table is filled before the main loop
    // because each changed record is compared with every preset.
    for (int32_t index = 35; index <= 48; ++index) ASSERT_TRUE(QuillaneApplyProfile(index, &presets[index])) << index;
    // Presets 47 and 48 differ in one bit of BorderParam (3 and 7): a one-bit change of one
    // of them finds the other.
    auto presetEqualTo = [&](const T_SettingsB& s) {
        // A plain search that supplies the expected answer independently of QuillaneFindProfile;
        // it returns -1 when no preset matches.
        for (int32_t i = 48; i >= 35; --i) {
            if (std::memcmp(&presets[i], &s, sizeof s) == 0) return i;
        }
        return -1;
    };
    std::set<int32_t> seen;
    for (int32_t index = 35; index <= 48; ++index) {
        const T_SettingsB& s = presets[index];
        EXPECT_EQ(QuillaneFindProfile(&s), index);
        EXPECT_TRUE(QuillaneIsSameProfile(index, &s));
        EXPECT_EQ(s.ScanAlgo, 9);
        EXPECT_EQ(s.CompKnd, 11);
        EXPECT_EQ(s.ScanFlags & 0x1, 0x1);
        EXPECT_EQ((s.ScanFlags & 0x80) != 0, index == 42 || index == 43) << index;
        EXPECT_EQ((s.ScanFlags & 0x10) != 0, index == 36 || index == 43) << index;
        seen.insert(index);
        // Flips each of the 384 bits in turn, so a lookup that skipped any field or bit would be
        // caught. On a little-endian machine, bit 162 is byte 20, bit 2: the BorderParam bit that
        // turns preset 47 into 48.
        for (int bit = 0; bit < 48 * 8; ++bit) {
            T_SettingsB changed = s;
            reinterpret_cast<uint8_t*>(&changed)[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const int32_t other = presetEqualTo(changed);
            ASSERT_NE(other, index);
            ASSERT_EQ(QuillaneFindProfile(&changed), other) << index << " bit " << bit;
            ASSERT_FALSE(QuillaneIsSameProfile(index, &changed)) << index << " bit " << bit;
        }
    }
    T_SettingsB p47 = presets[47];
    p47.BorderParam ^= 4;
    EXPECT_EQ(QuillaneFindProfile(&p47), 48);
    EXPECT_EQ(seen.size(), 14u);

    // The two presets the application offers.
    T_SettingsB s{};
    ASSERT_TRUE(QuillaneApplyProfile(42, &s));
    // The values follow the field order checked in the layout case. As a fixed-point factor 0x6666
    // is about 0.4, and the third value, 0x81, carries the 0x80 flag expected of preset 42.
    const T_SettingsB p42{0x6666, 0xB, 0x81, 0x9, 0x6666, 0x6, 0x1100, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000};
    EXPECT_EQ(std::memcmp(&s, &p42, sizeof s), 0);
    ASSERT_TRUE(QuillaneApplyProfile(44, &s));
    const T_SettingsB p44{0x1999, 0xB, 0x1, 0x9, 0x3851, 0x6, 0x1100, 0x1EB8, 0x3851, 0x2666, 0x2666, 0xD999};
    EXPECT_EQ(std::memcmp(&s, &p44, sizeof s), 0);
}

TEST_F(ProfileTest, IndicesOutsideThePresetsAreRefused) {
    T_SettingsB s{};
    ASSERT_TRUE(QuillaneApplyProfile(48, &s));
    const T_SettingsB before = s;
    // 34 and 49 lie just outside the usable range; 0 is below the reported count but still has no
    // preset.
    for (int32_t index : {-1, 0, 34, 49}) {
        StartCapture();
        EXPECT_FALSE(QuillaneApplyProfile(index, &s)) << index;
        EXPECT_NE(StopCapture().find("Invalid Index"), std::string::npos);
        EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
        // Nothing outside the presets equals a record.
        StartCapture();
        // The record still holds preset 48 here, so false comes from the index and not from
        // differing contents.
        EXPECT_FALSE(QuillaneIsSameProfile(index, &s)) << index;
        EXPECT_NE(StopCapture().find("Invalid Index"), std::string::npos);
    }
    EXPECT_FALSE(QuillaneApplyProfile(35, nullptr));
    EXPECT_FALSE(QuillaneIsSameProfile(35, nullptr));
    EXPECT_EQ(QuillaneFindProfile(nullptr), -1);
}

std::u32string NameOf(int32_t index) {
    uint32_t buffer[64] = {};
    // The size is passed in bytes, so 64 characters of 4 bytes make 256. The zeroed buffer ends
    // the copy at the first unused element.
    EXPECT_EQ(QuillaneGetStaticCameraIntrinsicName(index, buffer, sizeof buffer), QUILLANE_S_OK);
    std::u32string name;
    for (uint32_t c : buffer) {
        if (!c) break;
        name.push_back(static_cast<char32_t>(c));
    }
    return name;
}

T_CameraIntrinsic RowOf(int32_t index) {
    T_CameraIntrinsic c{};
    // A helper that returns a value cannot use ASSERT, so a failure is recorded and the caller
    // goes on with the record as it stands.
    EXPECT_EQ(QuillaneGetStaticCameraIntrinsic(index, &c), QUILLANE_S_OK);
    return c;
}

TEST_F(ProfileTest, CameraTableRowsAsPublished) {
    ASSERT_EQ(QuillaneGetStaticCameraIntrinsicNums(), 111);

    const T_CameraIntrinsic row0 = RowOf(0);
    EXPECT_EQ(std::memcmp(&row0, &kDefaultCameraIntrinsic, sizeof row0), 0);
    EXPECT_EQ(row0.Width, 1920);
    EXPECT_EQ(row0.Height, 1080);
    // Exact comparison is intended: these are stored constants, not computed results, so no
    // tolerance is needed.
    EXPECT_EQ(row0.Fx, 800.0f);
    EXPECT_EQ(row0.Px, 960.0f);
    EXPECT_EQ(row0.Py, 540.0f);
    EXPECT_EQ(row0.Projection, 1u);
    EXPECT_EQ(NameOf(0), U"Non");

    const T_CameraIntrinsic row1 = RowOf(1);
    EXPECT_EQ(NameOf(1), U"GoPro Hero3+ Wide (old polynomial)");
    EXPECT_EQ(row1.Fx, 860.61566f);
    EXPECT_EQ(row1.Fy, 878.86041f);
    EXPECT_EQ(row1.Px, 963.36597f);
    EXPECT_EQ(row1.Py, 520.68738f);
    EXPECT_EQ(row1.Projection, 1u);
    EXPECT_EQ(row1.K[0], -0.24570713432737862);
    EXPECT_EQ(row1.P[1], 3.364653786339117e-05);

    const T_CameraIntrinsic row2 = RowOf(2);
    EXPECT_EQ(row2.Fx, 868.0f);
    EXPECT_EQ(row2.K[3], 4.6949604e-05);

    const struct {
        int32_t index;
        const char32_t* name;
        int32_t width, height;
        float f;
        double s;
    } fisheye[] = {
        {3, U"GoPro Hero4 Wide", 1920, 1080, 878.40198f, 0.723259870177},
        {15, U"GoPro Hero3 (IN-Housing) 4k Cin", 4096, 2160, 1763.78f, 0.777178119598},
        {24, U"GoPro Hero4 44mm Flat Lens", 1920, 1080, 1392.34f, -8.90050372491e-08},
    };
    for (const auto& f : fisheye) {
        const T_CameraIntrinsic c = RowOf(f.index);
        EXPECT_EQ(NameOf(f.index), f.name);
        EXPECT_EQ(c.Width, f.width);
        EXPECT_EQ(c.Height, f.height);
        EXPECT_EQ(c.Fx, f.f);
        EXPECT_EQ(c.K[0], f.s);
    }
    // The escape keeps the degree sign independent of the encoding of the source file.
    EXPECT_EQ(NameOf(52), U"Contour ROAM3 170\u00B0");
    EXPECT_EQ(NameOf(110), U"Ollivan GIT2 170");

    // Fisheye rows differ only by size, focal length and strength.
    for (int32_t i = 3; i < 111; ++i) {
        const T_CameraIntrinsic c = RowOf(i);
        SCOPED_TRACE(i);
        EXPECT_TRUE(IsUsableCameraIntrinsic(c));
        EXPECT_EQ(c.Projection, 2u);
        // The optical centre is the middle of the image, so row 15 at 4096 x 2160 must have 2048
        // and 1080. Dividing by 2.0f would keep the half for an odd size.
        EXPECT_EQ(c.Px, c.Width / 2.0f);
        EXPECT_EQ(c.Py, c.Height / 2.0f);
        EXPECT_EQ(c.Fx, c.Fy);
        EXPECT_EQ(c.K[1], 1.0);
        EXPECT_EQ(c.K[2], 0.0);
        EXPECT_EQ(c.K[3], 0.0);
        EXPECT_EQ(c.P[0], 0.0);
        EXPECT_EQ(c.P[1], 0.0);
        EXPECT_EQ(c.Reserved, 0u);
    }
}

TEST_F(ProfileTest, CameraLookupsByEnumGuidAndIndex) {
    // Searched from the last row: the enum shared by rows 1 and 2 finds row 2.
    const struct {
        int32_t value, index;
    } enums[] = {{0, 0}, {2, 2}, {19, 3}, {12, 15}, {34, 24}, {1, 22}, {109, 108}, {108, 110}, {110, -1}, {-1, -1}};
    for (const auto& e : enums) EXPECT_EQ(QuillaneFindStaticCameraIntrinsicEnum(e.value), e.index) << e.value;

    std::set<std::vector<uint8_t>> guids;
    for (int32_t i = 0; i < 111; ++i) {
        T_QuillaneGuid g{};
        ASSERT_EQ(QuillaneGetStaticCameraIntrinsicID(i, &g), QUILLANE_S_OK);
        EXPECT_EQ(QuillaneFindStaticCameraIntrinsicGuid(&g), i);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&g);
        // The identifier is copied into a byte vector because a set needs an ordering; 111
        // distinct entries then prove that no two rows share one.
        guids.insert(std::vector<uint8_t>(bytes, bytes + 16));
        const bool null = std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
        EXPECT_EQ(null, i == 0) << i;
    }
    EXPECT_EQ(guids.size(), 111u);

    T_QuillaneGuid unknown{0x8F019C1A, 0xA46E, 0x4DE8, {0x98, 0x96, 0xDE, 0x95, 0x8E, 0xF7, 0x67, 0xCC}};
    EXPECT_EQ(QuillaneFindStaticCameraIntrinsicGuid(&unknown), -1);
    EXPECT_EQ(QuillaneFindStaticCameraIntrinsicGuid(nullptr), -1);
}

TEST_F(ProfileTest, CameraGettersRefuseBadArguments) {
    T_CameraIntrinsic c{};
    T_QuillaneGuid g{};
    uint32_t name[64];
    // 111 is the first index past the last row.
    for (int32_t index : {-1, 111}) {
        EXPECT_EQ(QuillaneGetStaticCameraIntrinsic(index, &c), QUILLANE_E_INVALIDARG);
        EXPECT_EQ(QuillaneGetStaticCameraIntrinsicID(index, &g), QUILLANE_E_INVALIDARG);
        EXPECT_EQ(QuillaneGetStaticCameraIntrinsicName(index, name, sizeof name), QUILLANE_E_INVALIDARG);
    }
    // Index 0 is valid, so the null destination is the only reason for refusal and must give the
    // pointer code.
    EXPECT_EQ(QuillaneGetStaticCameraIntrinsic(0, nullptr), QUILLANE_E_POINTER);
    EXPECT_EQ(QuillaneGetStaticCameraIntrinsicID(0, nullptr), QUILLANE_E_POINTER);
    EXPECT_EQ(QuillaneGetStaticCameraIntrinsicName(0, nullptr, 64), QUILLANE_E_POINTER);

    // "Non" and its terminator need 16 bytes; a failing call leaves the destination alone.
    std::memset(name, 0xAB, sizeof name);
    // 12 bytes hold the three letters but not the terminator, 15 is one byte short, and a negative
    // size must not be taken for a huge unsigned one.
    for (int32_t size : {12, 15, 0, -4}) {
        EXPECT_EQ(QuillaneGetStaticCameraIntrinsicName(0, name, size), QUILLANE_E_INVALIDARG) << size;
        EXPECT_EQ(name[0], 0xABABABABu);
    }
    EXPECT_EQ(QuillaneGetStaticCameraIntrinsicName(0, name, 16), QUILLANE_S_OK);
    EXPECT_EQ(name[0], uint32_t('N'));
    EXPECT_EQ(name[3], 0u);
    // The fifth element keeps its fill pattern: the getter wrote nothing past the 16 bytes it was
    // given.
    EXPECT_EQ(name[4], 0xABABABABu);
}

}  // namespace
