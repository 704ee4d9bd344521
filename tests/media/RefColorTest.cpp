/*
 * Pins down the reference colour functions for the eight formats they support: the exact bytes of
 * black and white, the family and layout of each format, and the byte size of each sample
 * encoding. GetFormatRefColor reports bad arguments by throwing an IException, which ExpectThrow
 * catches and checks, while the index-based look-ups and ColorEncodingSize return their error
 * codes. The format index is what ties the functions together: FindRefColorFormat turns a GUID
 * into it, and the family and layout calls take it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "media/MediaGuidNames.h"
#include "media/RefColor.h"
#include "runtime/Exception.h"

using namespace Orvane::Media;
using Orvane::Tessary::E_INVALIDARG;
using Orvane::Tessary::E_NOT_FOUND;
using Orvane::Tessary::E_POINTER;
using Orvane::Tessary::E_UNEXPECTED;
using Orvane::Tessary::IException;
using Orvane::Tessary::S_OK;

namespace {

using RefColorTest = TessaryTesting::TessaryTest;

// Runs fn, which must throw an IException with the code and message; releases it.
template <class Fn>
void ExpectThrow(Fn&& fn, HRESULT code, const char* message) {
    // Only an IException pointer is caught here; any other thrown type leaves the helper and fails
    // the test by itself.
    try {
        fn();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (IException* e) {
        // The message is read while the exception is still held; after Release the pointer from
        // GetMessage may no longer be valid.
        EXPECT_EQ(e->GetHResult(), code) << message;
        EXPECT_STREQ(e->GetMessage(), message);
        e->Release();
    }
}

TEST_F(RefColorTest, BlackAndWhiteBytesPerFormat) {
    struct Case {
        const GUID* format;
        std::vector<uint8_t> black;
        std::vector<uint8_t> white;
    };
    // 16-bit samples are stored little-endian.
    const Case cases[] = {
        {&MediaFormat_BGRX_UNIT8, {0, 0, 0, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {&MediaFormat_BGRA_UNIT8, {0, 0, 0, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {&MediaFormat_ARGB_UNIT8, {0xFF, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {&MediaFormat_BGR_UNIT8, {0, 0, 0}, {0xFF, 0xFF, 0xFF}},
        {&MediaFormat_VUY444, {0x80, 0x80, 0}, {0x80, 0x80, 0xFF}},
        {&MediaFormat_VUYA444, {0x80, 0x80, 0, 0xFF}, {0x80, 0x80, 0xFF, 0xFF}},
        {&MediaFormat_VUY444_INT16, {0, 0x80, 0, 0x80, 0, 0}, {0, 0x80, 0, 0x80, 0xFF, 0xFF}},
        {&MediaFormat_VUYA444_INT16, {0, 0x80, 0, 0x80, 0, 0, 0xFF, 0xFF}, {0, 0x80, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetMediaGuidName(*c.format, nullptr, 0));
        for (bool white : {false, true}) {
            const std::vector<uint8_t>& expected = white ? c.white : c.black;
            uint8_t buffer[16];
            // 0xCD occurs in none of the expected samples, so an untouched byte can be told from a
            // written one. The longest sample is 8 bytes, which leaves room in the 16 for the
            // guard byte checked below.
            std::memset(buffer, 0xCD, sizeof buffer);
            uint8_t* values[1] = {buffer};
            // The size goes in as the buffer's capacity and comes back as the bytes used: for BGR,
            // 16 becomes 3.
            int32_t sizes[1] = {16};
            int32_t used = -1, group = -1;
            ASSERT_EQ(GetFormatRefColor(*c.format, white ? MediaRefColor_White : MediaRefColor_Black, 4, &used, sizes,
                                        values, &group),
                      S_OK);
            EXPECT_EQ(used, 1);
            EXPECT_EQ(group, 1);
            ASSERT_EQ(sizes[0], static_cast<int32_t>(expected.size()));
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + expected.size()), expected);
            EXPECT_EQ(buffer[expected.size()], 0xCD);  // nothing beyond the sample
        }
        // Without buffers only the size is reported; an exact buffer is enough.
        int32_t used = 0, size = 0;
        EXPECT_EQ(GetFormatRefColor(*c.format, MediaRefColor_Black, 1, &used, &size, nullptr, nullptr), S_OK);
        EXPECT_EQ(size, static_cast<int32_t>(c.black.size()));
        std::vector<uint8_t> exact(static_cast<size_t>(size));
        uint8_t* values[1] = {exact.data()};
        // The size reported by the previous call now serves as the capacity, so a BGR sample is
        // written into exactly 3 bytes.
        EXPECT_EQ(GetFormatRefColor(*c.format, MediaRefColor_White, 1, &used, &size, values, nullptr), S_OK);
        EXPECT_EQ(exact, c.white);
    }
}

TEST_F(RefColorTest, BadArgumentsThrow) {
    // BGR needs 3 bytes, so a size of 2 is already too small in every call below that passes it.
    // The other errors must therefore be found before the size check, and the expected messages
    // fix that order.
    int32_t used = 0, size = 2;
    uint8_t buffer[8];
    uint8_t* values[1] = {buffer};
    ExpectThrow(
        [&] { GetFormatRefColor(MediaFormat_BGR_UNIT8, MediaRefColor_Black, 1, nullptr, &size, values, nullptr); },
        E_POINTER, "pUsedPlaneCount");
    ExpectThrow(
        [&] { GetFormatRefColor(MediaFormat_BGR_UNIT8, MediaRefColor_Black, 1, &used, nullptr, values, nullptr); },
        E_POINTER, "pSize");
    // A format GUID stands in the colour argument: a valid GUID, but not a reference colour.
    ExpectThrow(
        [&] { GetFormatRefColor(MediaFormat_BGR_UNIT8, MediaFormat_BGR_UNIT8, 1, &used, &size, values, nullptr); },
        E_NOT_FOUND, "refColor");
    ExpectThrow(
        [&] { GetFormatRefColor(MediaFormat_Gray_UNIT8, MediaRefColor_White, 1, &used, &size, values, nullptr); },
        E_NOT_FOUND, "format");
    ExpectThrow(
        [&] { GetFormatRefColor(MediaFormat_BGR_UNIT8, MediaRefColor_White, 0, &used, &size, values, nullptr); },
        E_INVALIDARG, "maxPlaneCount too small");
    // The refused call must leave the buffer, the size and the plane count as they were; the fill
    // makes a partial write visible.
    std::memset(buffer, 0xCD, sizeof buffer);
    ExpectThrow(
        [&] { GetFormatRefColor(MediaFormat_BGR_UNIT8, MediaRefColor_White, 1, &used, &size, values, nullptr); },
        E_INVALIDARG, "pSize[i] too small");
    EXPECT_EQ(buffer[0], 0xCD);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(used, 0);
}

TEST_F(RefColorTest, FormatFamiliesAndLayouts) {
    struct Case {
        const GUID* format;
        int32_t family;
        int32_t encoding;
        std::vector<int32_t> components;
    };
    // The position in this table is the format's index, so reordering entries breaks the test.
    // Components are listed in memory order: BGRA starts with blue, which gives 3, 2, 1, 4, while
    // ARGB starts with alpha and gives 4, 1, 2, 3. The X byte of BGRX carries the same number as
    // alpha.
    const Case cases[kRefColorFormatCount] = {
        {&MediaFormat_BGRX_UNIT8, 1, 1, {3, 2, 1, 4}}, {&MediaFormat_BGRA_UNIT8, 1, 1, {3, 2, 1, 4}},
        {&MediaFormat_ARGB_UNIT8, 1, 1, {4, 1, 2, 3}}, {&MediaFormat_BGR_UNIT8, 1, 1, {3, 2, 1}},
        {&MediaFormat_VUY444, 2, 1, {7, 6, 5}},        {&MediaFormat_VUYA444, 2, 1, {7, 6, 5, 4}},
        {&MediaFormat_VUY444_INT16, 2, 2, {7, 6, 5}},  {&MediaFormat_VUYA444_INT16, 2, 2, {7, 6, 5, 4}},
    };
    for (int32_t i = 0; i < kRefColorFormatCount; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(FindRefColorFormat(*c.format), i);
        int32_t family = 0;
        ASSERT_EQ(GetRefColorFormatFamily(i, &family), S_OK);
        EXPECT_EQ(family, c.family);
        MediaColorComponentDescription d;
        // The structure starts as garbage, so the zero checks below prove that the function clears
        // it rather than relying on the caller.
        std::memset(&d, 0xCD, sizeof d);
        ASSERT_EQ(GetRefColorFormatLayout(i, &d), S_OK);
        EXPECT_EQ(d.PlaneCount, 1);
        ASSERT_EQ(d.Planes[0].SampleCount, static_cast<int32_t>(c.components.size()));
        for (size_t s = 0; s < c.components.size(); ++s) {
            EXPECT_EQ(d.Planes[0].Samples[s].Component, c.components[s]);
            EXPECT_EQ(d.Planes[0].Samples[s].Encoding, c.encoding);
            EXPECT_EQ(d.Planes[0].Samples[s].Value.F32, 0.0f);
        }
        // Everything not described is zero.
        MediaColorComponentDescription tail{};
        // Planes 1 to 3 lie next to each other in the array and are compared in one go.
        EXPECT_EQ(std::memcmp(&d.Planes[1], &tail.Planes[1], sizeof d.Planes[1] * 3), 0);
    }
    EXPECT_EQ(FindRefColorFormat(MediaFormat_Gray_UNIT8), -1);

    int32_t family = 0;
    MediaColorComponentDescription d;
    // 8 is the first index past the eight formats.
    for (int32_t bad : {-1, 8}) {
        EXPECT_EQ(GetRefColorFormatFamily(bad, &family), E_INVALIDARG);
        EXPECT_EQ(GetRefColorFormatLayout(bad, &d), E_INVALIDARG);
    }
    EXPECT_EQ(GetRefColorFormatFamily(0, nullptr), E_POINTER);
    EXPECT_EQ(GetRefColorFormatLayout(0, nullptr), E_POINTER);
}

TEST_F(RefColorTest, EncodingSizes) {
    // The encoding number is not the byte count: encoding 3 takes 4 bytes.
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {2, 2}, {3, 4}};
    for (const auto& [encoding, bytes] : sizes) {
        int32_t size = -1;
        EXPECT_EQ(ColorEncodingSize(encoding, &size), S_OK);
        EXPECT_EQ(size, bytes);
    }
    for (int32_t encoding : {0, 4, -1}) {
        // Starting from -1 shows that an unknown encoding still writes a size of 0 besides
        // returning the error.
        int32_t size = -1;
        EXPECT_EQ(ColorEncodingSize(encoding, &size), E_UNEXPECTED);
        EXPECT_EQ(size, 0);
    }
    EXPECT_EQ(ColorEncodingSize(1, nullptr), E_POINTER);
}

}  // namespace
