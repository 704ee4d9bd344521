/*
 * Checks the table that maps media GUIDs to names, and the smaller table of channel position
 * names. One group of tests walks the table by index to prove its order, uniqueness and size;
 * another looks up single GUIDs against literal values and spellings. A lookup tries the known
 * names first and otherwise writes the GUID as text into the caller's buffer, so comparing the
 * returned pointer with that buffer tells the two outcomes apart. The tests keep no state between
 * them and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "media/MediaGuidNames.h"
#include "media/MediaGuids.h"
#include "values/ElementCopy.h"
#include "values/Value.h"

using namespace Orvane::Media;
using Orvane::Tessary::CompareGuid;
using Orvane::Tessary::GUID_Null;
using Orvane::Tessary::GuidLess;
using Orvane::Tessary::MakeGuid;

namespace {

using MediaGuidTest = TessaryTesting::TessaryTest;

// The exact count is pinned, so adding or removing a table entry means updating the numbers here.
TEST_F(MediaGuidTest, NameTableHoldsEveryEntryOnceInByteOrder) {
    ASSERT_EQ(GetMediaGuidNameCount(), 166);
    std::set<std::string> names;
    int32_t formatNames = 0;
    for (int32_t i = 0; i < GetMediaGuidNameCount(); ++i) {
        const MediaGuidName* entry = GetMediaGuidNameAt(i);
        ASSERT_NE(entry, nullptr) << i;
        // Requiring strictly less, not just less or equal, proves sorting and also rules out two
        // neighbours with the same GUID.
        if (i > 0) {
            EXPECT_LT(CompareGuid(GetMediaGuidNameAt(i - 1)->Guid, entry->Guid), 0) << "position " << i;
        }
        // insert reports false for a name that is already in the set, which exposes two GUIDs
        // sharing one name.
        EXPECT_TRUE(names.insert(entry->Name).second) << entry->Name;
        // With no buffer there is nowhere to write text, so the lookup has to find this very entry
        // by its GUID.
        EXPECT_STREQ(GetMediaGuidName(entry->Guid, nullptr, 0), entry->Name);
        // The 12 characters include the underscore, which keeps names such as
        // MediaFormatComponent_ChromaLuminance out of the count.
        if (std::strncmp(entry->Name, "MediaFormat_", 12) == 0) ++formatNames;
    }
    EXPECT_EQ(formatNames, 37 + 38);  // video and audio formats
    // An index on either side of 0 to 165 gives null instead of reading outside the table.
    EXPECT_EQ(GetMediaGuidNameAt(-1), nullptr);
    EXPECT_EQ(GetMediaGuidNameAt(166), nullptr);
}

TEST_F(MediaGuidTest, OrderFollowsTheStoredBytesNotTheText) {
    // Data1 is stored little-endian: by text Video < Audio < StreamType, by bytes
    // Audio (95 20 ..) < StreamType (C8 37 ..) < Video (DC 3C ..).
    std::vector<std::string> order;
    // Walking by index and keeping just three names records their relative positions, whatever
    // lies between them. The audio GUID starts with 6D0D2095, stored as 95 20 0D 6D, and so comes
    // ahead of C8 and DC.
    for (int32_t i = 0; i < GetMediaGuidNameCount(); ++i) {
        const std::string name = GetMediaGuidNameAt(i)->Name;
        if (name == "StreamType" || name == "StreamType_Video" || name == "StreamType_Audio") order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"StreamType_Audio", "StreamType", "StreamType_Video"}));
}

TEST_F(MediaGuidTest, PinnedValuesAndNames) {
    // Ties each constant to its literal GUID text, so an accidental edit of a constant fails here
    // even if the table stays consistent with itself.
    struct Row {
        const GUID& guid;
        GUID expected;
        const char* name;  // null: not in the name table
    };
    const Row rows[] = {
        {StreamType, MakeGuid("D06937C8-5CFC-4B32-91A6-E991160E2F52"), "StreamType"},
        {StreamType_Video, MakeGuid("46F93CDC-7752-408A-9214-0F543F7FBE9C"), "StreamType_Video"},
        {StreamType_Audio, MakeGuid("6D0D2095-A19A-4C0B-887B-CE4CF289BFAB"), "StreamType_Audio"},
        {FramePacking_Standard, MakeGuid("0D8B79C6-0B13-43B1-B96E-5B6A3CE992FC"), "FramePacking_Standard"},
        {FramePacking_S3D_SideBySide, MakeGuid("7143E54E-59F5-4E81-BB35-B8BB3C18672B"), "FramePacking_S3D_SideBySide"},
        {FramePacking_S3D_TopBottom, MakeGuid("2626E0C2-2039-4845-9310-7DFA07904248"), "FramePacking_S3D_TopBottom"},
        {CameraType_Standard, MakeGuid("61AE2D9C-66B9-4C66-B3C4-F86745CB9212"), "CameraType_Standard"},
        {CameraType_Spherical, MakeGuid("E77B4E6E-C707-4420-BE82-D1F3802E4351"), "CameraType_Spherical"},
        {MediaColorimetry_CCIR601, MakeGuid("2923B653-A4C5-492A-A55D-7DFB85FEAD20"), "MediaColorimetry_CCIR601"},
        {MediaColorimetry_ITU709, MakeGuid("F2158576-52F5-4E53-BDF6-7F419ED4420C"), "MediaColorimetry_ITU709"},
        {MediaSplitscreenValue_OnlySource, MakeGuid("16790B5F-BE57-4E43-B120-F4441B20CBC9"),
         "MediaSplitscreenValue_OnlySource"},
        {MediaSplitscreenValue_OnlyTarget, MakeGuid("30DA378D-354D-4FD6-97F9-50A263CBDFF8"),
         "MediaSplitscreenValue_OnlyTarget"},
        {MediaSplitscreenValue_LeftToRightSplit, MakeGuid("45C65D11-E278-48E4-89C5-F6B1BC298B01"),
         "MediaSplitscreenValue_LeftToRightSplit"},
        {MediaSplitscreenValue_TopToBottomSplit, MakeGuid("52766CDF-8091-47C0-BEC8-44D995044A41"),
         "MediaSplitscreenValue_TopToBottomSplit"},
        {MediaRefColor_Black, MakeGuid("EF889B32-99A6-483D-986E-193B641DBBB7"), nullptr},
        {MediaRefColor_White, MakeGuid("6D1EE9AD-E792-4A2E-8AC4-8D66B7B1146C"), nullptr},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.guid, r.expected) << (r.name ? r.name : "reference colour");
        char buffer[38];
        const char* name = GetMediaGuidName(r.guid, buffer, sizeof buffer);
        if (r.name) {
            EXPECT_STREQ(name, r.name);
        } else {
            // Compares pointers, not text: getting the buffer back means that no name was found
            // and the GUID was written out.
            EXPECT_EQ(name, buffer);  // reference colours are not named
        }
    }
    // Names as the system spells them, one per group of the table.
    const std::pair<const GUID&, const char*> names[] = {
        {MediaStatusType_Completed, "MediaStatusType_Completed"},
        {MediaFormatComponent_ChromaLuminance, "MediaFormatComponent_ChromaLuminance"},
        {MediaSplitscreenValue_BottomPart, "MediaSplitscreenValue_BottomPart"},
        {MediaFormat_YUYV422A12_INT10, "MediaFormat_YUYV422A12_INT10"},
        {MediaFormat_C8_FLOAT32, "MediaFormat_C8_FLOAT32"},
        {MediaFormat_P2_SINT16, "MediaFormat_P2_SINT16"},
        {MediaDisplayType_AnaglpyhRC, "MediaDisplayType_AnaglpyhRC"},
        {MediaColorimetry, "MediaColorimetry"},
        {MediaAlphaMatte_Black, "MediaAlphaMatte_Black"},
        {DecoImageKey_Target, "DecoImageKey_Target"},
        {MediaKeyframe_Bezier, "MediaKeyframe_Bezier"},
        {MediaParameter_WhiteBalance, "MediaParameter_WhiteBalance"},
        {MediaParamMap_Mask0Frame, "MediaParamMap_Mask0Frame"},
        {MediaContainerType_TIFF, "MediaContainerType_TIFF"},
        {MediaModuleType_Sequence, "MediaModuleType_Sequence"},
        {MediaObjectValue_EncodeProfile_NormalLow, "MediaObjectValue_EncodeProfile_NormalLow"},
        {MediaPurpose_Export, "MediaPurpose_Export"},
        {MediaCodec_CanopusHQX, "MediaCodec_CanopusHQX"},
        {MediaPrimitiveType_TriangleFan, "MediaPrimitiveType_TriangleFan"},
    };
    // The null buffer leaves no room for a textual fallback, so a match has to come from a stored
    // name.
    for (const auto& [guid, text] : names) EXPECT_STREQ(GetMediaGuidName(guid, nullptr, 0), text);
}

// Gathers the table, the two reference colours and the camera ids into one list to check them
// against each other, since the colours and camera ids are not covered by the table's own ordering
// test.
TEST_F(MediaGuidTest, AllMediaAndCameraIdsAreDistinctAndUnknownToTheCoreTable) {
    std::vector<GUID> all;
    for (int32_t i = 0; i < GetMediaGuidNameCount(); ++i) all.push_back(GetMediaGuidNameAt(i)->Guid);
    all.push_back(MediaRefColor_Black);
    all.push_back(MediaRefColor_White);
    EXPECT_EQ(StaticCameraIntrinsicGuids[0], GUID_Null);  // row 0, "Non"
    // Row 0 is the null GUID and marks no real id, so the collection starts at 1; the null GUID is
    // then expected to be absent from the set.
    for (int i = 1; i < kStaticCameraIntrinsicGuidCount; ++i) all.push_back(StaticCameraIntrinsicGuids[i]);
    std::set<GUID, GuidLess> unique(all.begin(), all.end());
    // The set drops repeats, so equal sizes mean that no GUID occurs twice in the list.
    EXPECT_EQ(unique.size(), all.size());
    EXPECT_EQ(unique.count(GUID_Null), 0u);
    for (const GUID& g : all) {
        char buffer[38];
        // The core lookup falls back to text for each id, so no media id also has a core name and
        // the order in which the two tables are searched can't change a result.
        EXPECT_EQ(Orvane::Tessary::NameFromGuid(&g, buffer, sizeof buffer), buffer);
    }
}

TEST_F(MediaGuidTest, UnknownGuidsFallBackOnTheCoreTableAndTheText) {
    // A core well-known GUID keeps its core name.
    EXPECT_STREQ(GetMediaGuidName(Orvane::Tessary::ValueType_SINT32, nullptr, 0), "ValueType_SINT32");

    const GUID unknown = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
    char buffer[64];
    // The fill pattern shows whether a refused call has touched the buffer.
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 37 is refused with null and leaves the buffer as it was, while 38 succeeds; a
    // caller that passes a smaller buffer must be ready for null.
    EXPECT_EQ(GetMediaGuidName(unknown, buffer, 37), nullptr);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(GetMediaGuidName(unknown, nullptr, 0), nullptr);
    EXPECT_EQ(GetMediaGuidName(unknown, buffer, 38), buffer);
    EXPECT_STREQ(buffer, "0123ABCD-4567-89EF-0123-456789ABCDEF");
}

TEST_F(MediaGuidTest, ChannelPositionNames) {
    // The position in this list is the channel code, so the order matters as much as the spelling.
    const char* const expected[] = {
        "LayoutB_Null",
        "LayoutB_FrontLeft",
        "LayoutB_FrontRight",
        "LayoutB_FrontCenter",
        "LayoutB_LowFrequency",
        "LayoutB_BackLeft",
        "LayoutB_BackRight",
        "LayoutB_BackCenter",
        "LayoutB_FrontLeftOfCenter",
        "LayoutB_FrontRightOfCenter",
        "LayoutB_SideLeft",
        "LayoutB_SideRight",
        "LayoutB_TopCenter",
        "LayoutB_TopFrontLeft",
        "LayoutB_TopFrontRight",
        "LayoutB_TopFrontCenter",
        "LayoutB_TopBackLeft",
        "LayoutB_TopBackRight",
        "LayoutB_TopBackCenter",
    };
    // Stops the build when the number of codes changes without this list, which also keeps the
    // loop below within its bounds.
    static_assert(std::size(expected) == kLayoutBCount);
    for (int32_t code = 0; code < kLayoutBCount; ++code) EXPECT_STREQ(GetLayoutBName(code), expected[code]) << code;
    EXPECT_STREQ(GetLayoutBName(LayoutB_TopBackCenter), "LayoutB_TopBackCenter");
    // Valid codes run from 0 to 18; the values just outside on both sides give null.
    EXPECT_EQ(GetLayoutBName(-1), nullptr);
    EXPECT_EQ(GetLayoutBName(19), nullptr);
}

}  // namespace
