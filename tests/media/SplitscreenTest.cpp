/*
 * Checks the split-screen composer and the label paster by comparing T with pictures built from
 * plain rectangle fills and copies. Each test fills T with a known colour, composes A, B, the bar
 * and the labels into it, and expects a difference count of zero, so a stray write counts as much
 * as a missing one. The bar colour is fetched through GetFormatRefColor rather than written down
 * here. Refusals are thrown as IException pointers, which a helper turns into an HRESULT and a
 * message so that one table can hold good and bad calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "TessaryTest.h"
#include "media/MediaGuids.h"
#include "media/RefColor.h"
#include "media/Splitscreen.h"
#include "runtime/Exception.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

// The first channel alone tells these five colours apart (7, 10, 200, 1, 5), so a pixel taken from
// the wrong picture cannot pass as the right one. Pictures with fewer than four channels use only
// the leading values.
const cv::Scalar kTarget(7, 7, 7, 7);
const cv::Scalar kSource(10, 20, 30, 255);
const cv::Scalar kProcessed(200, 150, 100, 255);
const cv::Scalar kLabel1(1, 2, 3, 4);
const cv::Scalar kLabel2(5, 6, 7, 8);

// Returns the first four bytes of the format's black as one value per channel, which suits formats
// with 8 bits per channel. The buffer starts at zero, so bytes the call does not write read as 0.
// A failed call is reported through EXPECT_EQ, but the function still returns and the test goes
// on.
cv::Scalar Black(const GUID& format) {
    uint8_t bytes[16] = {};
    uint8_t* values[1] = {bytes};
    int32_t sizes[1] = {16};
    int32_t used = 0;
    EXPECT_EQ(GetFormatRefColor(format, MediaRefColor_Black, 1, &used, sizes, values, nullptr), S_OK);
    return cv::Scalar(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Pixels of a and b that differ.
int Differences(const cv::Mat& a, const cv::Mat& b) {
    // absdiff needs both pictures to have the same size and type and throws a cv::Exception
    // otherwise.
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // countNonZero takes a single channel, hence the reshape. The count is therefore in channel
    // values: one BGRA pixel can add up to 4. The tests only ask whether it is zero.
    return cv::countNonZero(diff.reshape(1));
}

// Runs fn and returns the HRESULT of the IException it throws, or S_OK when it throws nothing;
// message is then left as it was. Only IException pointers are caught, so a cv::Exception goes
// through to the test framework and fails the test.
template <class Fn>
HRESULT Thrown(Fn&& fn, std::string* message = nullptr) {
    try {
        fn();
    } catch (IException* e) {
        const HRESULT hr = e->GetHResult();
        // The text is copied into the caller's string before Release, after which the exception
        // object may no longer be used.
        if (message) *message = e->GetMessage();
        e->Release();
        return hr;
    }
    return S_OK;
}

class SplitscreenTest : public TessaryTesting::TessaryTest {};

// The numbers follow from a 1920 x 1080 picture. The split is at 1920 / 2 = 960 or 1080 / 2 = 540,
// and a bar of 5 starts 5 / 2 = 2 before it, at 958 or 538. Label margins are 80 across and 45
// down, a 24th of each side.
TEST_F(SplitscreenTest, ComposesTheModesAtTheirPlaces) {
    const cv::Mat label1(20, 40, CV_8UC4, kLabel1);
    const cv::Mat label2(20, 40, CV_8UC4, kLabel2);
    // Too wide for its place: at 960 + 80 = 1040 it would end at 2040, past the 1920 columns of T.
    // It is expected at 1920 - 1000 = 920 instead, across the split.
    const cv::Mat wideLabel(20, 1000, CV_8UC4, kLabel1);
    const SplitscreenLabels labels{&label1, &label2};
    // A null entry stands for a label that is not drawn; the other one still is.
    const SplitscreenLabels wide{&wideLabel, nullptr};
    const cv::Scalar black = Black(MediaFormat_BGRA_UNIT8);

    // Each case: the split, its arguments and the expected picture as literal rectangles
    // painted in order over the untouched target.
    struct Paint {
        cv::Rect rect;
        cv::Scalar colour;
    };
    struct Case {
        const char* name;
        int width;
        GUID split;
        GUID format;
        int32_t bar;
        const SplitscreenLabels* labels;
        // Passes T itself as B, as when the processed picture is already in place. Only A's half
        // is then expected to change.
        bool bIsTarget;
        // Painted in order, so a later rectangle covers an earlier one: the bar goes over both
        // halves and the labels over the bar. An empty list means T must keep its colour
        // everywhere.
        std::vector<Paint> expected;
    };
    // Label 1 belongs to the processed side and label 2 to the source side. Left to right, label 1
    // starts at 960 + 80 = 1040 and label 2 ends 80 before the split, so it starts at 960 - 80 -
    // 40 = 840. Top to bottom they sit at 540 + 45 = 585 and 540 - 45 - 20 = 475. At width 1921
    // both halves are 960 wide, so column 1920 keeps T's colour. A bar of 5000 would start at 960
    // - 2500 and is cut to the picture.
    const Case cases[] = {
        {"left to right, bar 5", 1920, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 5, &labels,
         false,
         {{{960, 0, 960, 1080}, kProcessed},
          {{0, 0, 960, 1080}, kSource},
          {{958, 0, 5, 1080}, black},
          {{1040, 45, 40, 20}, kLabel1},
          {{840, 45, 40, 20}, kLabel2}}},
        {"top to bottom, bar 5", 1920, MediaSplitscreenValue_TopToBottomSplit, MediaFormat_BGRA_UNIT8, 5, &labels,
         false,
         {{{0, 540, 1920, 540}, kProcessed},
          {{0, 0, 1920, 540}, kSource},
          {{0, 538, 1920, 5}, black},
          {{80, 585, 40, 20}, kLabel1},
          {{80, 475, 40, 20}, kLabel2}}},
        {"only source leaves T untouched", 1920, MediaSplitscreenValue_OnlySource, MediaFormat_BGRA_UNIT8, 5, &labels,
         false, {}},
        {"another GUID leaves T untouched", 1920, MediaSplitscreenValue_LeftToRight, MediaFormat_BGRA_UNIT8, 5,
         &labels, false, {}},
        {"only target", 1920, MediaSplitscreenValue_OnlyTarget, MediaFormat_BGRA_UNIT8, 5, &labels, false,
         {{{0, 0, 1920, 1080}, kProcessed}, {{1800, 45, 40, 20}, kLabel1}}},
        {"null split is the whole picture", 1920, GUID_Null, MediaFormat_BGRA_UNIT8, 5, nullptr, false,
         {{{0, 0, 1920, 1080}, kProcessed}}},
        {"null format draws no bar", 1920, MediaSplitscreenValue_LeftToRightSplit, GUID_Null, 5, nullptr, false,
         {{{960, 0, 960, 1080}, kProcessed}, {{0, 0, 960, 1080}, kSource}}},
        {"B is T: only A's half", 1920, MediaSplitscreenValue_LeftToRightSplit, GUID_Null, 5, nullptr, true,
         {{{0, 0, 960, 1080}, kSource}}},
        {"odd width keeps the last column", 1921, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 5,
         nullptr, false,
         {{{960, 0, 960, 1080}, kProcessed}, {{0, 0, 960, 1080}, kSource}, {{958, 0, 5, 1080}, black}}},
        {"label wider than its half is moved into T", 1920, MediaSplitscreenValue_LeftToRightSplit, GUID_Null, 5,
         &wide, false,
         {{{960, 0, 960, 1080}, kProcessed}, {{0, 0, 960, 1080}, kSource}, {{920, 45, 1000, 20}, kLabel1}}},
        {"bar wider than the picture is clipped", 1920, MediaSplitscreenValue_LeftToRightSplit,
         MediaFormat_BGRA_UNIT8, 5000, nullptr, false, {{{0, 0, 1920, 1080}, black}}},
        {"bar wider than the picture, top to bottom", 1920, MediaSplitscreenValue_TopToBottomSplit,
         MediaFormat_BGRA_UNIT8, 3000, nullptr, false, {{{0, 0, 1920, 1080}, black}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // T is made anew for each case, because composing writes into it and leftovers would hide
        // a missing write.
        cv::Mat T(1080, c.width, CV_8UC4, kTarget);
        const cv::Mat A(1080, c.width, CV_8UC4, kSource);
        const cv::Mat B(1080, c.width, CV_8UC4, kProcessed);
        cv::Mat expected(1080, c.width, CV_8UC4, kTarget);
        for (const Paint& p : c.expected) expected(p.rect).setTo(p.colour);
        ComposeSplitscreen(T, A, c.bIsTarget ? T : B, c.split, c.format, c.bar, c.labels, 1);
        EXPECT_EQ(Differences(T, expected), 0);
    }
}

// With another placement flag the labels of a top/bottom split go to the right.
TEST_F(SplitscreenTest, PlacementFlagMovesTheLabels) {
    const cv::Mat label1(20, 40, CV_8UC4, kLabel1);
    const cv::Mat label2(20, 40, CV_8UC4, kLabel2);
    const SplitscreenLabels labels{&label1, &label2};
    cv::Mat T(1080, 1920, CV_8UC4, kTarget);
    const cv::Mat A(1080, 1920, CV_8UC4, kSource);
    // T is also B and there is neither a bar nor a bar format, so besides A's half only the labels
    // are drawn. With flag 0 they start at 1920 - 80 - 40 = 1800 instead of 80; their rows, 585
    // and 475, stay those of flag 1.
    ComposeSplitscreen(T, A, T, MediaSplitscreenValue_TopToBottomSplit, GUID_Null, 0, &labels, 0);
    EXPECT_EQ(Differences(T(cv::Rect(1800, 585, 40, 20)), cv::Mat(20, 40, CV_8UC4, kLabel1)), 0);
    EXPECT_EQ(Differences(T(cv::Rect(1800, 475, 40, 20)), cv::Mat(20, 40, CV_8UC4, kLabel2)), 0);
}

// Views of one field (every other row, doubled step) compose in place; the other field stays.
TEST_F(SplitscreenTest, FieldViewsCompose) {
    cv::Mat frameT(2 * 270, 480, CV_8UC4, kTarget);
    cv::Mat frameA(2 * 270, 480, CV_8UC4, kSource);
    const cv::Mat B(270, 480, CV_8UC4, kProcessed);
    // Starts at row 1 and steps two rows at a time, so T covers the odd rows, the last being 1 + 2
    // * 269 = 539. The view does not own its pixels: frameT must outlive it.
    cv::Mat T(270, 480, CV_8UC4, frameT.ptr(1), 2 * frameT.step[0]);
    // A takes the even rows of its frame, so source and target views begin at different rows.
    const cv::Mat A(270, 480, CV_8UC4, frameA.data, 2 * frameA.step[0]);
    ComposeSplitscreen(T, A, B, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 4, nullptr, 1);
    cv::Mat expected(270, 480, CV_8UC4, kProcessed);
    expected(cv::Rect(0, 0, 240, 270)).setTo(kSource);
    // The split is at 480 / 2 = 240 and the bar of 4 starts at 240 - 2 = 238.
    expected(cv::Rect(238, 0, 4, 270)).setTo(Black(MediaFormat_BGRA_UNIT8));
    EXPECT_EQ(Differences(T, expected), 0);
    // The even rows lie between the rows of T. A composer that took the rows as contiguous would
    // overwrite them.
    for (int y = 0; y < frameT.rows; y += 2) {
        EXPECT_EQ(Differences(frameT.row(y), cv::Mat(1, 480, CV_8UC4, kTarget)), 0) << y;
    }
}

// Pictures large enough to be written around the cache, in views whose rows start at odd
// addresses, with odd widths and elements of 2, 3 and 4 bytes: every byte lands where plain
// copies of the halves and the bar put it, and nothing outside the view changes.
TEST_F(SplitscreenTest, LargeViewsMatchPlainCopies) {
    struct Case {
        const char* name;
        int type;
        GUID split;
        GUID format;
        int32_t bar;
        int offset;  // elements into the frame's rows
    };
    const Case cases[] = {
        {"BGRA left to right, bar 5", CV_8UC4, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 5, 0},
        {"BGRA left to right, bar 5, odd offset", CV_8UC4, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 5, 1},
        {"BGRA left to right, bar 40", CV_8UC4, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 40, 3},
        {"BGRA top to bottom, bar 6", CV_8UC4, MediaSplitscreenValue_TopToBottomSplit, MediaFormat_BGRA_UNIT8, 6, 3},
        {"BGRA whole", CV_8UC4, MediaSplitscreenValue_OnlyTarget, MediaFormat_BGRA_UNIT8, 5, 1},
        {"3 bytes left to right", CV_8UC3, MediaSplitscreenValue_LeftToRightSplit, GUID_Null, 0, 5},
        {"2 bytes top to bottom", CV_8UC2, MediaSplitscreenValue_TopToBottomSplit, GUID_Null, 0, 7},
    };
    // An odd width leaves one column over: the halves are 800 wide, so in a left/right split
    // column 1600 keeps T's colour. A four-byte picture of this size has about 4.5 million bytes.
    const int W = 1601;
    const int H = 700;
    const cv::Scalar black = Black(MediaFormat_BGRA_UNIT8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frames are 2 rows and 9 columns larger than the views, which leaves a border around
        // T where stray writes show up.
        cv::Mat frameT(H + 2, W + 9, c.type, kTarget);
        cv::Mat frameA(H + 2, W + 9, c.type);
        cv::Mat frameB(H + 2, W + 9, c.type);
        // The upper bound of randu is exclusive, so 256 gives the full byte range. Random content
        // also reveals a copy shifted by one element, which a flat colour would hide.
        cv::randu(frameA, cv::Scalar::all(0), cv::Scalar::all(256));
        cv::randu(frameB, cv::Scalar::all(0), cv::Scalar::all(256));
        // The three views start at different rows and columns, so source and target addresses are
        // not aligned alike. With the largest offset, 7, A starts at column 8 and ends at 1609,
        // still inside the 1610 columns.
        cv::Mat T = frameT(cv::Rect(c.offset, 1, W, H));
        const cv::Mat A = frameA(cv::Rect(c.offset + 1, 2, W, H));
        const cv::Mat B = frameB(cv::Rect(8 - c.offset, 0, W, H));
        cv::Mat expectedFrame = frameT.clone();
        // A view into expectedFrame, so the copies and fills below land in the frame that is
        // compared at the end.
        cv::Mat expected = expectedFrame(cv::Rect(c.offset, 1, W, H));
        if (c.split == MediaSplitscreenValue_LeftToRightSplit) {
            A(cv::Rect(0, 0, W / 2, H)).copyTo(expected(cv::Rect(0, 0, W / 2, H)));
            B(cv::Rect(W / 2, 0, W / 2, H)).copyTo(expected(cv::Rect(W / 2, 0, W / 2, H)));
            // Bar 5 covers columns 798 to 802 and bar 40 columns 780 to 819; top to bottom, bar 6
            // covers rows 347 to 352.
            if (c.bar > 0) expected(cv::Rect(W / 2 - c.bar / 2, 0, c.bar, H)).setTo(black);
        } else if (c.split == MediaSplitscreenValue_TopToBottomSplit) {
            A(cv::Rect(0, 0, W, H / 2)).copyTo(expected(cv::Rect(0, 0, W, H / 2)));
            B(cv::Rect(0, H / 2, W, H / 2)).copyTo(expected(cv::Rect(0, H / 2, W, H / 2)));
            if (c.bar > 0) expected(cv::Rect(0, H / 2 - c.bar / 2, W, c.bar)).setTo(black);
        } else {
            B.copyTo(expected);
        }
        ComposeSplitscreen(T, A, B, c.split, c.format, c.bar, nullptr, 1);
        // Compares the whole frames and not just the views, so the border around T is checked too.
        EXPECT_EQ(Differences(frameT, expectedFrame), 0);
    }
}

// Pictures that would be copied outside T, and bar colours wider than T's element, are
// refused before T is touched.
TEST_F(SplitscreenTest, RefusesPicturesAndColoursThatDoNotFit) {
    const cv::Mat good(100, 200, CV_8UC4, kSource);
    const cv::Mat bgr(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat narrow(100, 199, CV_8UC4, kSource);
    const cv::Mat shortRows(99, 200, CV_8UC4, kSource);
    const cv::Mat larger(120, 220, CV_8UC4, kSource);
    struct Case {
        const char* name;
        // A null pointer here passes an empty picture. Rows use it for a picture that must not
        // matter to the expected result.
        const cv::Mat* a;
        const cv::Mat* b;
        GUID split;
        GUID format;
        int tType;
        HRESULT expected;
        // The whole message of the exception, which names the refused argument.
        const char* text;
    };
    // The order of the checks shows in the rows: a narrow A is named although B is empty, and a
    // bar colour that does not fit is named although both pictures are empty. The whole-picture
    // mode draws no bar and does not read A, so neither a BGR format nor a BGR picture as A
    // matters there.
    const Case cases[] = {
        {"A of another type", &bgr, nullptr, MediaSplitscreenValue_LeftToRightSplit, GUID_Null, CV_8UC4, E_INVALIDARG,
         "A"},
        {"A narrower than T", &narrow, nullptr, MediaSplitscreenValue_TopToBottomSplit, GUID_Null, CV_8UC4,
         E_INVALIDARG, "A"},
        {"B of another type", nullptr, &bgr, MediaSplitscreenValue_OnlyTarget, GUID_Null, CV_8UC4, E_INVALIDARG, "B"},
        {"B shorter than T", &good, &shortRows, MediaSplitscreenValue_LeftToRightSplit, GUID_Null, CV_8UC4,
         E_INVALIDARG, "B"},
        {"BGR black on a BGRA picture", &good, &good, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGR_UNIT8,
         CV_8UC4, E_INVALIDARG, "format"},
        {"BGRA black on a grey picture", nullptr, nullptr, MediaSplitscreenValue_TopToBottomSplit,
         MediaFormat_BGRA_UNIT8, CV_8UC1, E_INVALIDARG, "format"},
        {"format without black", nullptr, nullptr, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_Gray_UNIT8,
         CV_8UC1, E_NOT_FOUND, "format"},
        {"larger pictures are fine", &larger, &larger, MediaSplitscreenValue_LeftToRightSplit,
         MediaFormat_BGRA_UNIT8, CV_8UC4, S_OK, ""},
        {"A is ignored in the whole-picture mode", &bgr, &good, MediaSplitscreenValue_OnlyTarget,
         MediaFormat_BGR_UNIT8, CV_8UC4, S_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat T(100, 200, c.tType, cv::Scalar::all(7));
        const cv::Mat before = T.clone();
        const cv::Mat none;
        std::string message;
        EXPECT_EQ(Thrown([&] { ComposeSplitscreen(T, c.a ? *c.a : none, c.b ? *c.b : none, c.split, c.format, 5,
                                                  nullptr, 1); },
                         &message),
                  c.expected);
        // Failure codes are negative. After one, T must equal its copy, so the checks have to come
        // before the first write.
        if (c.expected < 0) {
            EXPECT_EQ(message, c.text);
            EXPECT_EQ(Differences(T, before), 0);
        } else {
            // Guards against a call that returns S_OK without drawing: the source colour differs
            // from the 7 that T is filled with.
            EXPECT_NE(Differences(T, before), 0);
        }
    }
}

// Alignment -1 is left or top, 0 the centre and 1 right or bottom. In the whole of T, the centre
// is (240 - 30) / 2 = 105 and (120 - 10) / 2 = 55, without margins; bottom right is 240 - 10 - 30
// = 200 and 120 - 5 - 10 = 105.
TEST_F(SplitscreenTest, PasteMatAlignedPlacesAndClips) {
    const cv::Mat S(10, 30, CV_8UC1, cv::Scalar(9));
    struct Case {
        const char* name;
        cv::Rect region;
        int h;
        int v;
        cv::Point at;  // (-1, -1): nothing pasted
    };
    // T is 240 x 120: margins 10 and 5.
    const Case cases[] = {
        {"top left", {0, 0, 240, 120}, -1, -1, {10, 5}},
        {"centre", {0, 0, 240, 120}, 0, 0, {105, 55}},
        {"bottom right", {0, 0, 240, 120}, 1, 1, {200, 105}},
        {"region right, clipped at T's edge", {200, 100, 20, 20}, -1, -1, {210, 105}},
        {"region past the right edge", {230, 0, 40, 20}, 1, -1, {210, 5}},
        {"region before the left edge", {-50, -20, 30, 10}, -1, -1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat T(120, 240, CV_8UC1, cv::Scalar(0));
        PasteMatAligned(T, S, &c.region, c.h, c.v);
        cv::Mat expected(120, 240, CV_8UC1, cv::Scalar(0));
        expected(cv::Rect(c.at.x, c.at.y, 30, 10)).setTo(9);
        EXPECT_EQ(Differences(T, expected), 0);
    }
    cv::Mat T(120, 240, CV_8UC1, cv::Scalar(0));
    // One row taller than T, of another type, and empty: each is skipped without an exception and
    // leaves T at zero.
    PasteMatAligned(T, cv::Mat(121, 10, CV_8UC1, cv::Scalar(9)), nullptr, 0, 0);
    PasteMatAligned(T, cv::Mat(10, 10, CV_8UC3, cv::Scalar(9)), nullptr, 0, 0);
    PasteMatAligned(T, cv::Mat(), nullptr, 0, 0);
    EXPECT_EQ(cv::countNonZero(T), 0);
}

}  // namespace
