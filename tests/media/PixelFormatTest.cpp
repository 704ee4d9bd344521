/*
 * Checks the table that ties the numeric pixel codes to media GUIDs, OpenCV matrix types and fill
 * colours, in both directions. Each lookup returns a status and writes its answer through a
 * pointer, so the tests preload the output with a value no row yields and check that a refused
 * lookup leaves it alone. The expected answers are written out by hand instead of being read from
 * the table, except in the sweep that asks for a code for every row's GUID. Null outputs must give
 * E_POINTER and unknown keys E_NOT_FOUND.
 */
#include <gtest/gtest.h>

#include <map>

#include "TessaryTest.h"
#include "media/MediaGuidNames.h"
#include "media/MediaGuids.h"
#include "media/PixelFormats.h"

using namespace Orvane::Quillane;
namespace M = Orvane::Media;
using Orvane::Tessary::E_NOT_FOUND;
using Orvane::Tessary::E_POINTER;
using Orvane::Tessary::GUID_Null;
using Orvane::Tessary::S_OK;

namespace {

using PixelFormatTest = TessaryTesting::TessaryTest;

// A null format also tells the test to expect E_NOT_FOUND from both lookups; cvType is then not
// looked at.
struct CodeCase {
    int32_t code;
    const GUID* format;  // null: no row
    int32_t cvType;
};

// Every code's answer, with the later row winning where a code occurs twice.
const CodeCase kCodes[] = {
    {-1, nullptr, 0},
    {0, nullptr, 0},
    {1, &M::MediaFormat_BGRX_UNIT8, CV_8UC4},
    {2, &M::MediaFormat_BGR_UNIT8, CV_8UC3},
    {3, &M::MediaFormat_ARGB_UNIT8, CV_8UC4},
    {4, nullptr, 0},
    {5, &M::MediaFormat_YUYV422, CV_8UC1},
    {6, &M::MediaFormat_VUYA444, CV_8UC4},
    {7, &M::MediaFormat_VUYA444, CV_8UC4},
    {8, &M::MediaFormat_BGR_UNIT16, CV_16UC3},
    {9, &M::MediaFormat_BGRA_UNIT16, CV_16UC4},
    {10, &M::MediaFormat_BGRA_FLOAT32, CV_32FC4},
    {11, &M::MediaFormat_ARGB_UNIT16, CV_16UC4},
    {12, nullptr, 0},
    {13, &M::MediaFormat_VUYA444_INT16, CV_16UC4},
    {14, &M::MediaFormat_VUYA444_FLOAT32, CV_32FC4},
    {15, &M::MediaFormat_VUYA444_INT16, CV_16UC4},
    {16, &M::MediaFormat_VUYA444_FLOAT32, CV_32FC4},
    {17, &M::MediaFormat_Gray_UNIT8, CV_8UC1},
    {18, &M::MediaFormat_Gray_UNIT16, CV_16UC1},
    {19, &M::MediaFormat_Gray_FLOAT32, CV_32FC1},
    {20, &M::MediaFormat_VUY444, CV_8UC3},
    {21, &M::MediaFormat_VUY444_INT16, CV_16UC3},
    {22, &M::MediaFormat_VUY444_FLOAT32, CV_32FC3},
    {23, &M::MediaFormat_YUV420P, CV_8UC1},  // the luma plane, one byte per pixel
    {24, &M::MediaFormat_YUYV422_INT10, CV_16UC1},
    {25, nullptr, 0},
};

TEST_F(PixelFormatTest, CodeLookUps) {
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.code);
        // Neither start value occurs in kCodes, so a failed lookup that still writes its output is
        // caught below.
        GUID format = M::StreamType;
        int32_t cvType = -7;
        if (c.format) {
            EXPECT_EQ(QuillaneFormat2MediaGuid(c.code, &format), S_OK);
            // The names are compared instead of the GUIDs, so a mismatch prints two readable
            // names.
            EXPECT_STREQ(M::GetMediaGuidName(format, nullptr, 0), M::GetMediaGuidName(*c.format, nullptr, 0));
            EXPECT_EQ(QuillaneFormat2Cv(c.code, &cvType), S_OK);
            EXPECT_EQ(cvType, c.cvType);
        } else {
            EXPECT_EQ(QuillaneFormat2MediaGuid(c.code, &format), E_NOT_FOUND);
            EXPECT_EQ(format, M::StreamType);
            EXPECT_EQ(QuillaneFormat2Cv(c.code, &cvType), E_NOT_FOUND);
            EXPECT_EQ(cvType, -7);
        }
    }
    // Code 1 is a valid key, so only the null output can cause the refusal.
    EXPECT_EQ(QuillaneFormat2MediaGuid(1, nullptr), E_POINTER);
    EXPECT_EQ(QuillaneFormat2Cv(1, nullptr), E_POINTER);
}

// The two directions are not inverses. Codes 6 and 7 both give VUYA444, which goes back to 6 only;
// codes 13 and 15 share a GUID that goes back to 15. BGRA_UNIT8 maps to code 1, yet code 1 maps to
// BGRX_UNIT8.
TEST_F(PixelFormatTest, GuidToCodeTakesTheLastRow) {
    const std::pair<const GUID*, int32_t> rows[] = {
        {&M::MediaFormat_BGRA_UNIT8, 1},     {&M::MediaFormat_BGRX_UNIT8, 1},     {&M::MediaFormat_ARGB_UNIT8, 3},
        {&M::MediaFormat_VUYA444, 6},        {&M::MediaFormat_VUYA444_INT16, 15}, {&M::MediaFormat_VUYA444_FLOAT32, 16},
        {&M::MediaFormat_YUYV422, 5},        {&M::MediaFormat_YUV420P, 23},       {&M::MediaFormat_Gray_UNIT16, 18},
        {&M::MediaFormat_YUYV422_INT10, 24},
    };
    for (const auto& [format, code] : rows) {
        int32_t out = -1;
        EXPECT_EQ(MediaGuid2QuillaneFormat(*format, &out), S_OK);
        EXPECT_EQ(out, code) << M::GetMediaGuidName(*format, nullptr, 0);
    }
    // Every GUID of the table has a code.
    for (int32_t row = 0; row < kQuillaneFormatRowCount; ++row) {
        // Only the status is checked, because a GUID that sits in several rows may return another
        // row's code.
        int32_t code = 0;
        EXPECT_EQ(MediaGuid2QuillaneFormat(GetQuillaneFormatRow(row).Format, &code), S_OK) << row;
    }
    int32_t out = -1;
    EXPECT_EQ(MediaGuid2QuillaneFormat(M::MediaFormat_YUV422P, &out), E_NOT_FOUND);
    EXPECT_EQ(MediaGuid2QuillaneFormat(GUID_Null, &out), E_NOT_FOUND);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(MediaGuid2QuillaneFormat(M::MediaFormat_BGR_UNIT8, nullptr), E_POINTER);
}

// View 0 succeeds with GUID_Null, so a null GUID is an answer here and not a failure. Starting
// from StreamType shows that it was really written. Views -2 and 3 lie just outside the accepted
// range.
TEST_F(PixelFormatTest, SplitscreenValues) {
    const std::pair<int32_t, const GUID*> rows[] = {
        {-1, &M::MediaSplitscreenValue_OnlySource},
        {0, &GUID_Null},
        {1, &M::MediaSplitscreenValue_LeftToRightSplit},
        {2, &M::MediaSplitscreenValue_TopToBottomSplit},
    };
    for (const auto& [view, value] : rows) {
        GUID out = M::StreamType;
        EXPECT_EQ(SplitscreenView2MediaGuid(view, &out), S_OK);
        EXPECT_EQ(out, *value) << view;
    }
    for (int32_t view : {-2, 3}) {
        GUID out = M::StreamType;
        EXPECT_EQ(SplitscreenView2MediaGuid(view, &out), E_NOT_FOUND);
        EXPECT_EQ(out, M::StreamType);
    }
}

TEST_F(PixelFormatTest, FillColoursInEachFormatsChannelOrder) {
    // Red (1, 0, 0) in BT.601: Y 0.299, U -0.168736, V 0.5; scaled chroma is 0.49 c + 0.5.
    const double y = 0.299, u = -0.168736, v = 0.5;
    // For red, U comes to (0.49 x -0.168736 + 0.5) x 255, about 106.42, and V to 0.745 x 255 =
    // 189.975. Nothing is rounded to whole numbers.
    const double u8 = (0.49 * u + 0.5) * 255, v8 = (0.49 * v + 0.5) * 255;
    const double u16 = (0.49 * u + 0.5) * 65535, v16 = (0.49 * v + 0.5) * 65535;
    // The order depends on the code, not on the GUID: 6 expects V, U, Y, alpha while 7 expects
    // alpha, Y, U, V. Alpha is 0 throughout. The float YUV codes 14, 16 and 22 take the signed
    // chroma without scale or offset, and the one-channel codes 17, 18, 19, 23 and 24 expect full
    // scale for red, not its luma.
    const std::map<int32_t, cv::Scalar> red = {
        {1, {0, 0, 255, 0}},
        {2, {0, 0, 255, 0}},
        {8, {0, 0, 65535, 0}},
        {9, {0, 0, 65535, 0}},
        {10, {0, 0, 1, 0}},
        {3, {0, 255, 0, 0}},
        {11, {0, 65535, 0, 0}},
        {5, {y * 255, u8, v8, 0}},
        {6, {v8, u8, y * 255, 0}},
        {15, {v16, u16, y * 65535, 0}},
        {16, {v, u, y, 0}},
        {20, {v8, u8, y * 255, 0}},
        {21, {v16, u16, y * 65535, 0}},
        {22, {v, u, y, 0}},
        {7, {0, y * 255, u8, v8}},
        {13, {0, y * 65535, u16, v16}},
        {14, {0, y, u, v}},
        {17, {255, 0, 0, 0}},
        {18, {65535, 0, 0, 0}},
        {19, {1, 0, 0, 0}},
        {23, {255, 0, 0, 0}},
        {24, {65535, 0, 0, 0}},
    };
    for (const auto& [code, expected] : red) {
        cv::Scalar s(-1, -1, -1, -1);
        ASSERT_EQ(QuillaneFormatColor2Scalar(code, &s, 1.0f, 0.0f, 0.0f), S_OK) << code;
        // A float near 48823 moves in steps of 1/256, wider than this tolerance, so the 16-bit
        // codes leave little room for single-precision rounding.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(s[i], expected[i], 1e-3) << "code " << code << " channel " << i;
    }
    // Black: zero in RGB formats, chroma at half the scale in integer YUV formats.
    const std::pair<int32_t, cv::Scalar> black[] = {
        {1, {0, 0, 0, 0}},  {6, {127.5, 127.5, 0, 0}}, {7, {0, 0, 127.5, 127.5}}, {15, {32767.5, 32767.5, 0, 0}},
        {16, {0, 0, 0, 0}}, {5, {0, 127.5, 127.5, 0}},
    };
    for (const auto& [code, expected] : black) {
        cv::Scalar s;
        ASSERT_EQ(QuillaneFormatColor2Scalar(code, &s, 0.0f, 0.0f, 0.0f), S_OK);
        // The tighter tolerance rules out rounding 127.5 to 127 or 128.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(s[i], expected[i], 1e-9) << "code " << code << " channel " << i;
    }
    // One scalar goes through all five refusals, so a write by any of them would show in the
    // single comparison after the loop.
    cv::Scalar s(5, 5, 5, 5);
    for (int32_t code : {0, 4, 12, 25, -1}) EXPECT_EQ(QuillaneFormatColor2Scalar(code, &s, 1, 1, 1), E_NOT_FOUND);
    EXPECT_EQ(s, cv::Scalar(5, 5, 5, 5));
    EXPECT_EQ(QuillaneFormatColor2Scalar(1, nullptr, 1, 1, 1), E_POINTER);
}

}  // namespace
