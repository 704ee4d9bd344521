// The averaging inpainter: fast-marching order, neighbour averages, the row band, checks and
// the pooled array form.
#include <opencv2/core.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FillTestSupport.h"
#include "vision/AverageInpainter.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace FillTesting;
using namespace TessaryTesting;

namespace {

// Fills marked pixels of small synthetic images in place and compares the result with values
// computed independently in the test. In the masks 255 marks a known pixel and 0 a missing one,
// and a successful fill leaves the mask at 255 throughout, so most tests check frame and mask
// together. The free functions take the mask before the frame, while the object's Inpaint takes
// the frame first. Since both matrices are overwritten, a test that needs the original pixels
// clones them before the call. Failures are observed through two helpers, Raised for OpenCV
// assertions and Thrown for result codes with a message.
class AverageInpainterTest : public FillTest {};

using FrontEnd = std::function<void(cv::Mat&, cv::Mat&)>;

// One row of the table that runs the same test body over several entry points. The name appears
// only in failure traces, and type is the matrix type the test must allocate for fill to accept
// it.
struct TypedForm {
    const char* name;
    int type;
    FrontEnd fill;
};

// Covers the typed functions and the dispatching one with the same expectations. 32FC2 has no
// dispatch row because PerformPhotoInpainter rejects that type, as ChecksRaiseOpenCvErrors shows.
// The table is a function-local static, so the returned reference stays valid for the whole run.
const std::vector<TypedForm>& TypedForms() {
    static const std::vector<TypedForm> forms = {
        {"8UC3", CV_8UC3, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_8UC3(m, f); }},
        {"8UC4", CV_8UC4, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_8UC4(m, f); }},
        {"16UC3", CV_16UC3, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_16UC3(m, f); }},
        {"32FC2", CV_32FC2, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_32FC2(m, f); }},
        {"dispatch 8UC3", CV_8UC3, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); }},
        {"dispatch 8UC4", CV_8UC4, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); }},
        {"dispatch 16UC3", CV_16UC3, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); }},
    };
    return forms;
}

// Tests start from this fully known mask and punch holes by writing 0 into it.
cv::Mat Known(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255)); }

// Channel c of pixel (x, y) as a double, whatever the type.
double At(const cv::Mat& m, int y, int x, int c) {
    // Takes the row before the column. Elements are interleaved, so channel c of column x sits at
    // x * channels + c; with three channels, column 2 channel 1 is element 7 of the row.
    switch (m.depth()) {
        case CV_8U:
            return m.ptr<uint8_t>(y)[x * m.channels() + c];
        case CV_16U:
            return m.ptr<uint16_t>(y)[x * m.channels() + c];
        // Every depth other than 8U and 16U is read as float, so this helper must only be given
        // 8U, 16U or 32F matrices.
        default:
            return m.ptr<float>(y)[x * m.channels() + c];
    }
}

TEST_F(AverageInpainterTest, AllKnownMaskChangesNothing) {
    for (const TypedForm& form : TypedForms()) {
        SCOPED_TRACE(form.name);
        cv::Mat frame = RandomMat(20, 30, form.type, 0, 200, 7);
        const cv::Mat before = frame.clone();
        cv::Mat mask = Known(20, 30);
        form.fill(mask, frame);
        EXPECT_TRUE(SameBytes(frame, before));
        EXPECT_EQ(cv::countNonZero(mask == 255), 20 * 30);
    }
}

// A lone hole pixel (also in the first and last rows) takes the average of its valid
// neighbours, truncated for integer channels; its mask byte becomes 255.
TEST_F(AverageInpainterTest, LonePixelTakesItsNeighboursAverage) {
    struct Case {
        int x, y, neighbours;
    };
    // The frame is 7 wide and 6 high, so these are an interior pixel, the top, bottom and left
    // edges, and a corner. The count is the number of the eight surrounding pixels that lie inside
    // the image.
    const Case cases[] = {{3, 2, 8}, {2, 0, 5}, {4, 5, 5}, {0, 3, 5}, {0, 0, 3}};
    for (const TypedForm& form : TypedForms()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form.name) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
            cv::Mat frame = RandomMat(6, 7, form.type, 0, 250, 11 + c.x);
            cv::Mat mask = Known(6, 7);
            mask.at<uint8_t>(c.y, c.x) = 0;
            // The fill overwrites the frame, so the expected average has to be read from this
            // copy.
            const cv::Mat before = frame.clone();
            form.fill(mask, frame);
            EXPECT_EQ(mask.at<uint8_t>(c.y, c.x), 255);
            for (int ch = 0; ch < frame.channels(); ++ch) {
                double sum = 0;
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = c.x + dx, ny = c.y + dy;
                        // Leaves out the hole itself and positions beyond the image. At (0, 0)
                        // only (1, 0), (0, 1) and (1, 1) remain, which gives the 3 in the table.
                        if ((dx || dy) && nx >= 0 && ny >= 0 && nx < 7 && ny < 6) {
                            sum += At(before, ny, nx, ch);
                            ++n;
                        }
                    }
                }
                // Guards the test's own arithmetic: a wrong count here means the table and the
                // loop disagree, not that the fill failed.
                ASSERT_EQ(n, c.neighbours);
                // Samples are not negative, so floor equals integer truncation; a sum of 1003 over
                // 8 neighbours gives 125, not 125.375. The float form keeps the fraction.
                const double expected = frame.depth() == CV_32F ? sum / n : std::floor(sum / n);
                EXPECT_NEAR(At(frame, c.y, c.x, ch), expected, 1e-4);
            }
            // Nothing else changes.
            cv::Mat diff;
            cv::Mat holeMask = Known(6, 7);
            holeMask.at<uint8_t>(c.y, c.x) = 0;
            // The norm skips pixels where holeMask is 0, so the filled pixel is ignored and a
            // change in any other pixel gives a nonzero maximum.
            EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF, holeMask), 0.0);
        }
    }
}

// A one-pixel-wide vertical gap fills top to bottom: each gap pixel averages the known
// columns beside it and the gap pixel above it, filled just before.
TEST_F(AverageInpainterTest, VerticalGapFillsInRasterOrder) {
    const int rows = 7, cols = 5, gap = 2;
    cv::Mat frame(rows, cols, CV_8UC3, cv::Scalar::all(0));
    for (int y = 0; y < rows; ++y) {
        // The two sides have different slopes, so averages differ from row to row and a wrong fill
        // order shows up. The values stay between 0 and 200 and fit a byte.
        for (int x = 0; x < cols; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uint8_t>(x < gap ? 10 * y : 200 - 13 * y));
    }
    cv::Mat mask = Known(rows, cols);
    mask.col(gap).setTo(0);
    std::vector<int> expected(rows);
    for (int y = 0; y < rows; ++y) {
        int sum = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            const int ny = y + dy;
            if (ny < 0 || ny >= rows) continue;
            // Adds one known pixel from each side of the gap. Row 0 has no row above: 0 + 200 + 10
            // + 187 = 397 over 4 gives 99.
            sum += 10 * ny + (200 - 13 * ny);
            n += 2;
            // Only the gap pixel above counts, because the one below is still missing when this
            // row is filled. Row 1 adds the 99 from row 0: 591 + 99 = 690 over 7 gives 98. The
            // truncated value is carried on, as the frame stores bytes.
            if (dy < 0) {
                sum += expected[ny];
                ++n;
            }
        }
        expected[y] = sum / n;
    }
    PerformPhotoInpainter(mask, frame);
    for (int y = 0; y < rows; ++y) {
        EXPECT_EQ(frame.at<cv::Vec3b>(y, gap)[0], expected[y]) << "row " << y;
        EXPECT_EQ(mask.at<uint8_t>(y, gap), 255);
    }
}

// A byte of 128 is valid for the averaging but missing for the fast marching, so the pixel is
// overwritten when it lies in the band.
TEST_F(AverageInpainterTest, PartialMaskByteIsOverwritten) {
    cv::Mat frame(5, 6, CV_8UC3, cv::Scalar::all(50));
    frame.at<cv::Vec3b>(2, 1) = cv::Vec3b::all(200);
    cv::Mat mask = Known(5, 6);
    mask.at<uint8_t>(2, 1) = 128;
    // A true hole far enough from (1, 2) that neither pixel is a neighbour of the other, so the
    // 200 cannot leak into this average.
    mask.at<uint8_t>(2, 4) = 0;
    PerformPhotoInpainter(mask, frame);
    // The result is the average of the eight neighbours alone. Had the pixel's own 200 been
    // included, the value would be 600 / 9, truncated to 66.
    EXPECT_EQ(frame.at<cv::Vec3b>(2, 1), cv::Vec3b::all(50));
    EXPECT_EQ(frame.at<cv::Vec3b>(2, 4), cv::Vec3b::all(50));
    EXPECT_EQ(cv::countNonZero(mask == 255), 30);
}

// On a ramp, the fill of a 20 x 20 hole stays within the range of the hole's border.
TEST_F(AverageInpainterTest, RampHoleStaysWithinItsBorder) {
    for (int type : {CV_8UC3, CV_16UC3, CV_32FC2}) {
        SCOPED_TRACE(type);
        cv::Mat frame(80, 90, type);
        for (int y = 0; y < 80; ++y) {
            for (int x = 0; x < 90; ++x) {
                for (int c = 0; c < frame.channels(); ++c) {
                    // Channel 0 rises along both axes and the others only along x, so the channels
                    // have different border ranges and each is checked against its own.
                    const double v = c == 0 ? x + 2 * y : 3 * x;
                    if (frame.depth() == CV_8U) frame.ptr<uint8_t>(y)[x * frame.channels() + c] = static_cast<uint8_t>(v);
                    if (frame.depth() == CV_16U) frame.ptr<uint16_t>(y)[x * frame.channels() + c] = static_cast<uint16_t>(v * 50);
                    if (frame.depth() == CV_32F) frame.ptr<float>(y)[x * frame.channels() + c] = static_cast<float>(v * 0.25);
                }
            }
        }
        const cv::Rect hole(30, 25, 20, 20);
        cv::Mat mask = Known(80, 90);
        mask(hole).setTo(0);
        const cv::Mat before = frame.clone();
        // The dispatching function does not accept 32FC2, so this type must go through its typed
        // form.
        if (type == CV_32FC2) {
            PerformPhotoInpainter_32FC2(mask, frame);
        } else {
            PerformPhotoInpainter(mask, frame);
        }
        EXPECT_EQ(cv::countNonZero(mask == 255), 80 * 90);
        const cv::Rect ring(hole.x - 1, hole.y - 1, hole.width + 2, hole.height + 2);
        cv::Mat ringMask(80, 90, CV_8UC1, cv::Scalar(0));
        ringMask(ring).setTo(255);
        // Clearing the hole after setting the larger rectangle leaves a frame one pixel wide, 22 *
        // 22 - 20 * 20 = 84 pixels. Reversing the two steps would put the hole back into the
        // range.
        ringMask(hole).setTo(0);
        for (int c = 0; c < frame.channels(); ++c) {
            cv::Mat plane, fillPlane;
            cv::extractChannel(before, plane, c);
            cv::extractChannel(frame, fillPlane, c);
            double lo, hi, flo, fhi;
            cv::minMaxLoc(plane, &lo, &hi, nullptr, nullptr, ringMask);
            cv::minMaxLoc(fillPlane(hole), &flo, &fhi);
            // An average never falls outside the range of its inputs, so this holds however deep a
            // pixel lies, even when it is built from pixels filled earlier. For 8UC3 channel 0 the
            // border runs from 29 + 2 * 24 = 77 to 50 + 2 * 45 = 140.
            EXPECT_GE(flo, lo) << "channel " << c;
            EXPECT_LE(fhi, hi) << "channel " << c;
        }
    }
}

TEST_F(AverageInpainterTest, ChecksRaiseOpenCvErrors) {
    const std::string maskText = "mask.size() == frame.size() && mask.type() == CV_8U";
    struct Case {
        const char* name;
        int frameType;
        cv::Size maskSize;
        int maskType;
        FrontEnd fill;
        std::string text;
    };
    // cv::Size is width then height, so {8, 6} matches the 6 x 8 frame built below. The wide mask
    // breaks the size condition in both 32FC2 texts yet reports the mask text, which fixes the
    // order of those two checks.
    const Case cases[] = {
        {"16UC1 frame", CV_16UC1, {8, 6}, CV_8UC1, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); },
         "Unsupported format"},
        {"32FC2 frame", CV_32FC2, {8, 6}, CV_8UC1, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); },
         "Unsupported format"},
        {"short mask", CV_8UC3, {8, 5}, CV_8UC1, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); }, maskText},
        {"16U mask", CV_8UC3, {8, 6}, CV_16UC1, [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter(m, f); }, maskText},
        {"8UC3 form, 8UC4 frame", CV_8UC4, {8, 6}, CV_8UC1,
         [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_8UC3(m, f); }, "frame.type() == CV_8UC3"},
        {"8UC4 form, 8UC3 frame", CV_8UC3, {8, 6}, CV_8UC1,
         [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_8UC4(m, f); }, "frame.type() == CV_8UC4"},
        {"16UC3 form, 8UC3 frame", CV_8UC3, {8, 6}, CV_8UC1,
         [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_16UC3(m, f); }, "frame.type() == CV_16UC3"},
        {"32FC2 form, 32FC1 frame", CV_32FC1, {8, 6}, CV_8UC1,
         [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_32FC2(m, f); },
         "mask.size() == frame.size() && frame.type() == CV_32FC2"},
        {"32FC2 form, wide mask", CV_32FC2, {9, 6}, CV_8UC1,
         [](cv::Mat& m, cv::Mat& f) { PerformPhotoInpainter_32FC2(m, f); }, maskText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame(6, 8, c.frameType, cv::Scalar::all(9));
        cv::Mat mask(c.maskSize, c.maskType, cv::Scalar::all(0));
        const auto [code, text] = Raised([&] { c.fill(mask, frame); });
        EXPECT_EQ(code, cv::Error::StsAssert);
        EXPECT_EQ(text, c.text);
        // The mask starts at zero, and a fill would write 255 into it, so a zero count shows that
        // the call failed before marking pixels.
        EXPECT_EQ(cv::countNonZero(mask), 0);
    }
}

TEST_F(AverageInpainterTest, ArrayFormCountsAndPointers) {
    // The limit itself is already rejected, so valid counts stop one below it. The arrays are null
    // here, yet the error is about the count, so the count is checked before the pointers.
    EXPECT_EQ(Thrown([] { PerformPhotoInpainter_32FC2(nullptr, nullptr, kMaxPhotoInpainterCount); }),
              std::make_pair(E_INVALIDARG, std::string("count")));
    EXPECT_EQ(Thrown([] { PerformPhotoInpainter_32FC2(nullptr, nullptr, -1); }).first, E_INVALIDARG);
    // An empty call succeeds even with null arrays; from a count of one upwards they must be
    // present.
    EXPECT_EQ(Thrown([] { PerformPhotoInpainter_32FC2(nullptr, nullptr, 0); }).first, S_OK);
    EXPECT_EQ(Thrown([] { PerformPhotoInpainter_32FC2(nullptr, nullptr, 3); }).first, E_POINTER);
    cv::Mat field(4, 4, CV_32FC2, cv::Scalar::all(1)), mask(4, 4, CV_8UC1, cv::Scalar(0));
    // The first entry is usable and only the second is null, so an untouched mask shows that all
    // entries are checked before the first field is filled.
    cv::Mat* fields[] = {&field, nullptr};
    cv::Mat* masks[] = {&mask, &mask};
    EXPECT_EQ(Thrown([&] { PerformPhotoInpainter_32FC2(fields, masks, 2); }).first, E_POINTER);
    EXPECT_EQ(cv::countNonZero(mask), 0) << "nothing is touched before the checks pass";
}

// The pooled array form gives exactly what per-field calls give; a bad field fails the call.
TEST_F(AverageInpainterTest, ArrayFormEqualsPerFieldCalls) {
    const int count = 9;
    std::vector<cv::Mat> fields, masks, refFields, refMasks;
    for (int i = 0; i < count; ++i) {
        fields.push_back(RandomMat(40 + i, 50, CV_32FC2, -5, 5, 100 + i));
        cv::Mat mask = RandomMat(40 + i, 50, CV_8UC1, 0, 256, 200 + i);
        // Values 0 to 60 become 0 and the rest 255, so 61 of 256 possible values mark a missing
        // pixel.
        mask = (mask > 60) & 255;  // about a quarter missing
        masks.push_back(mask);
        // Copying a cv::Mat shares its pixels, so without clone the reference call below would
        // also fill the inputs meant for the array form.
        refFields.push_back(fields.back().clone());
        refMasks.push_back(mask.clone());
        PerformPhotoInpainter_32FC2(refMasks.back(), refFields.back());
    }
    // Addresses are collected only after both vectors are complete, since a push_back may move the
    // elements and leave earlier pointers dangling.
    std::vector<cv::Mat*> fp, mp;
    for (int i = 0; i < count; ++i) {
        fp.push_back(&fields[i]);
        mp.push_back(&masks[i]);
    }
    PerformPhotoInpainter_32FC2(fp.data(), mp.data(), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(SameBytes(fields[i], refFields[i])) << i;
        EXPECT_TRUE(SameBytes(masks[i], refMasks[i])) << i;
    }

    cv::Mat wrong(5, 5, CV_32FC1, cv::Scalar(0));
    // One bad entry in the middle, with a one-channel type the 32FC2 form rejects. The caller gets
    // a failing code and a message naming the whole operation, not the text of the OpenCV
    // assertion.
    fp[4] = &wrong;
    DiagnosticLevelScope quiet(0);
    const auto [code, text] = Thrown([&] { PerformPhotoInpainter_32FC2(fp.data(), mp.data(), count); });
    EXPECT_LT(code, 0);
    EXPECT_EQ(text, "Perform PerformPhotoInpainter_32FC2");
}

TEST_F(AverageInpainterTest, WholeImageObject) {
    CAverageInpainter inpainter;
    cv::Mat frame(10, 12, CV_8UC1, cv::Scalar(40));
    cv::Mat mask = Known(10, 12);
    mask(cv::Rect(0, 0, 3, 3)).setTo(0);
    // Zeroing the pixels under the hole makes a missed one visible: unfilled, the count of 40s
    // below would be 111 instead of 120.
    frame(cv::Rect(0, 0, 3, 3)).setTo(0);
    inpainter.Inpaint(frame, mask);
    EXPECT_EQ(cv::countNonZero(frame == 40), 120);
    EXPECT_EQ(cv::countNonZero(mask == 255), 120);

    // Same size as the mask, so the pixel format is the only reason to refuse. It is reported as a
    // result code, while the size mismatch below surfaces as an OpenCV assertion.
    cv::Mat other(10, 12, CV_16UC3, cv::Scalar::all(0));
    EXPECT_EQ(Thrown([&] { inpainter.Inpaint(other, mask); }),
              std::make_pair(E_NOT_SUPPORTED_BY_INSTANCE, std::string("Frame-Format")));
    cv::Mat shortMask = Known(9, 12);
    EXPECT_EQ(Raised([&] { inpainter.Inpaint(frame, shortMask); }).first, cv::Error::StsAssert);
}

}  // namespace
