// The engine's bicubic remap of 8-bit four-channel images against cv::remap: every size,
// border mode and map form, with maps that leave the source, overflow 16 bits or are not
// numbers, must give OpenCV's bytes exactly, on the level-1 pool, a private pool and the
// calling thread.
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "media/ParallelCv.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ThreadPool.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Shared by all the remap tests. It owns one reference to a private three-thread pool, made anew
// for each test, and compares every engine run with a reference computed by OpenCV.
class RemapCubicTest : public TessaryTest {
protected:
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        // ParallelRemap is given no pool argument and stands for the level-1 run, so that pool is
        // checked before a test may use it.
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), S_OK);
        TessaryTest::SetUp();
        pool_ = CreateThreadPool(3, "cubic-test", false, 0);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override {
        // Googletest calls TearDown even when an assertion in SetUp has failed, so the pool may
        // still be null here.
        if (pool_) pool_->Release();
        pool_ = nullptr;
        TessaryTest::TearDown();
    }

    // cv::remap on the calling thread (OpenCV keeps loops nested in its own on one thread).
    static void Reference(const cv::Mat& src, cv::Mat& dst, const cv::Mat& m1, const cv::Mat& m2, int border,
                          const cv::Scalar& value) {
        cv::parallel_for_(cv::Range(0, 1),
                          [&](const cv::Range&) { cv::remap(src, dst, m1, m2, cv::INTER_CUBIC, border, value); });
    }

    // The reference and the three ways of running the engine's remap on copies of initial.
    void ExpectSameAsOpenCv(const cv::Mat& src, const cv::Mat& m1, const cv::Mat& m2, int border,
                            const cv::Scalar& value, const cv::Mat& initial) {
        // Every run starts from the same bytes because BORDER_TRANSPARENT leaves some destination
        // pixels unwritten; their old content is then part of the result and has to match too.
        cv::Mat expected = initial.clone();
        Reference(src, expected, m1, m2, border, value);
        ASSERT_EQ(expected.type(), CV_8UC4);
        struct Run {
            const char* name;
            IThreadPool* pool;
            bool level1;
        };
        // The pool field counts only when level1 is false. A null pool there means that the
        // calling thread does the work.
        const Run runs[] = {
            {"level-1 pool", nullptr, true}, {"private pool", pool_, false}, {"no pool", nullptr, false}};
        for (const Run& run : runs) {
            SCOPED_TRACE(run.name);
            cv::Mat actual = initial.clone();
            if (run.level1) {
                ParallelRemap(src, actual, m1, m2, cv::INTER_CUBIC, border, value);
            } else {
                ParallelRemapOnPool(run.pool, src, actual, m1, m2, cv::INTER_CUBIC, border, value);
            }
            // cv::norm throws on matrices of different size or type, so both are asserted first.
            ASSERT_EQ(actual.size(), expected.size());
            ASSERT_EQ(actual.type(), expected.type());
            // NORM_INF gives the largest absolute difference over all pixels and channels, so 0
            // means that every byte is equal; a single channel off by one gives 1.
            EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
        }
    }

    CThreadPool* pool_ = nullptr;
};

enum class MapKind { Random, Smooth, Wild };
// The same positions in the layouts that cv::remap accepts: one two-channel float map, separate x
// and y planes, or integer positions with a fraction index. The last two vary the fixed-point
// form, by argument order and by the sign of the fraction type.
enum class MapForm { Float2, FloatPair, Fixed, FixedSwapped, FixedSignedFraction };

// These strings also become the suffixes of the parameterised test names, so each must be unique
// and hold only letters, digits or underscores.
const char* Name(MapKind k) {
    switch (k) {
        case MapKind::Random:
            return "random";
        case MapKind::Smooth:
            return "smooth";
        case MapKind::Wild:
            return "wild";
    }
    return "?";
}

const char* Name(MapForm f) {
    switch (f) {
        case MapForm::Float2:
            return "32FC2";
        case MapForm::FloatPair:
            return "32FC1 pair";
        case MapForm::Fixed:
            return "16SC2+16UC1";
        case MapForm::FixedSwapped:
            return "16UC1+16SC2";
        case MapForm::FixedSignedFraction:
            return "16SC2+16SC1";
    }
    return "?";
}

// Absolute source positions for a dst of rows x cols over a src of srcRows x srcCols.
cv::Mat MakeFloatMap(MapKind kind, int rows, int cols, int srcRows, int srcCols, cv::RNG& rng) {
    cv::Mat map(rows, cols, CV_32FC2);
    // A stabiliser's warp: slight rotation and zoom about the centre, a shift, scaled to
    // the source.
    const double a = 0.9 * CV_PI / 180.0, z = 1.04;
    // Source pixels per destination pixel: 31 columns over a source 3 wide give a step of about
    // 0.097, so the warp covers the whole source whatever the two sizes are.
    const double sx = static_cast<double>(srcCols) / cols, sy = static_cast<double>(srcRows) / rows;
    // Dividing by the zoom shortens the step: with equal sizes, one pixel to the right moves about
    // 0.961 in x and 0.015 in y through the source, which enlarges the picture.
    const double c = std::cos(a) / z, s = std::sin(a) / z;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Includes values around the limits where conversions change: 32767.5 and 32768 at the end of
    // the signed 16-bit range, and 2147483648, the first value past a 32-bit int. 6.7e7 still fits
    // an int after scaling by the 32 fraction steps, giving about 2.144e9. -1/64 times 32 is -0.5,
    // a rounding tie.
    const float wild[] = {nan,    -nan,       inf,      -inf,    1e10f,    -1e10f,   3.1e9f,    2147483648.f,
                          6.7e7f, 1048575.9f, 32767.5f, 32768.f, -32769.f, 40000.3f, -40000.7f, -1.f / 64,
                          -0.49f, -0.51f,     -1.5f,    -2.49f,  -3.5f,    -4.51f,   1e-30f,    -1e-30f};
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            float fx = 0, fy = 0;
            switch (kind) {
                case MapKind::Random:
                    fx = rng.uniform(-6.f, srcCols + 6.f);
                    fy = rng.uniform(-6.f, srcRows + 6.f);
                    break;
                case MapKind::Smooth: {
                    const double dx = x * sx - srcCols / 2.0, dy = y * sy - srcRows / 2.0;
                    // The rotation is about the centre: there dx and dy are 0 and only the shift
                    // of 1.3 and -0.7 remains.
                    fx = static_cast<float>(srcCols / 2.0 + c * dx - s * dy + 1.3);
                    fy = static_cast<float>(srcRows / 2.0 + s * dx + c * dy - 0.7);
                    break;
                }
                case MapKind::Wild: {
                    // Mostly ordinary positions, near every edge, with special values mixed in.
                    const int pick = rng.uniform(0, 8);
                    // Pick runs from 0 to 7. Values 0 to 3 replace one of these two coordinates
                    // below, and 4 to 7 keep both, so about half the points stay ordinary.
                    fx = rng.uniform(-4.f, srcCols + 4.f);
                    fy = rng.uniform(-4.f, srcRows + 4.f);
                    if (pick == 0) fx = wild[rng.uniform(0, static_cast<int>(std::size(wild)))];
                    if (pick == 1) fy = wild[rng.uniform(0, static_cast<int>(std::size(wild)))];
                    // A position around the last column, halfway between two of the 32 fraction
                    // steps, where the rounding rule decides. With a source 4 wide, 3 - 3 + 5/32 +
                    // 1/64 is 0.171875, and times 32 that is 5.5. The row case below subtracts the
                    // 1/64, so its ties are reached from the other side.
                    if (pick == 2) fx = srcCols - 1 + rng.uniform(-3, 3) + rng.uniform(0, 32) / 32.f + 1.f / 64;
                    if (pick == 3) fy = srcRows - 1 + rng.uniform(-3, 3) + rng.uniform(0, 32) / 32.f - 1.f / 64;
                    break;
                }
            }
            map.at<cv::Vec2f>(y, x) = cv::Vec2f(fx, fy);
        }
    }
    return map;
}

// The two map arguments of a remap call. An empty m2 means that m1 holds both coordinates.
struct Maps {
    cv::Mat m1, m2;
};

// Turns one float map into the requested form, so all forms of a test case describe the same
// positions. For Float2 the result shares the pixels of the argument instead of copying them.
Maps InForm(const cv::Mat& map, MapForm form) {
    Maps out;
    switch (form) {
        case MapForm::Float2:
            out.m1 = map;
            break;
        case MapForm::FloatPair: {
            cv::Mat parts[2];
            cv::split(map, parts);
            out = {parts[0], parts[1]};
            break;
        }
        case MapForm::Fixed:
        case MapForm::FixedSwapped:
        case MapForm::FixedSignedFraction:
            // The final false asks for the fraction map as well as the integer positions. The
            // fraction index is 32 times the y step plus the x step: fractions of 0.25 in x and
            // 0.5 in y are steps 8 and 16, giving 520.
            cv::convertMaps(map, cv::noArray(), out.m1, out.m2, CV_16SC2, false);
            if (form == MapForm::FixedSwapped) std::swap(out.m1, out.m2);
            if (form == MapForm::FixedSignedFraction) {
                cv::Mat fraction;
                out.m2.convertTo(fraction, CV_16S);  // fraction indices stay below 1024
                out.m2 = fraction;
            }
            break;
    }
    return out;
}

cv::Mat RandomImage(int rows, int cols, int type, cv::RNG& rng) {
    cv::Mat m(rows, cols, type);
    // The upper bound is exclusive, so the bytes cover 0 to 255.
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

const int kBorders[] = {cv::BORDER_CONSTANT, cv::BORDER_REPLICATE,   cv::BORDER_REFLECT,
                        cv::BORDER_WRAP,     cv::BORDER_REFLECT_101, cv::BORDER_TRANSPARENT};

// One entry per kind of map.
class RemapCubicMapTest : public RemapCubicTest, public ::testing::WithParamInterface<MapKind> {};

TEST_P(RemapCubicMapTest, EqualsOpenCvForEverySizeBorderAndForm) {
    struct Size {
        int rows, cols, srcRows, srcCols;
    };
    // Cubic interpolation reads 4 x 4 source pixels, so with sources of 1 x 1, 2 x 2 or 5 x 3 most
    // or all samples need the border rule. The single-row and single-column cases leave nothing to
    // share out along one direction. Ten sizes, five forms and six borders make 300 comparisons
    // per kind, each with three engine runs.
    const Size sizes[] = {
        {1, 1, 1, 1},  {3, 5, 3, 5},     {5, 3, 2, 2},     {17, 13, 17, 13},  {13, 17, 4, 4},
        {9, 31, 5, 3}, {1, 300, 7, 250}, {300, 1, 250, 7}, {77, 123, 61, 97}, {360, 640, 360, 640},
    };
    const MapForm forms[] = {MapForm::Float2, MapForm::FloatPair, MapForm::Fixed, MapForm::FixedSwapped,
                             MapForm::FixedSignedFraction};
    const cv::Scalar value(7, 130, 255, 300);  // the last saturates to 255
    const MapKind kind = GetParam();
    // The enumerator's value is part of the seed: each kind gets its own repeatable data, and
    // reordering MapKind changes it.
    cv::RNG rng(0xC0B1C + static_cast<int>(kind));
    for (const Size& size : sizes) {
        const cv::Mat src = RandomImage(size.srcRows, size.srcCols, CV_8UC4, rng);
        const cv::Mat initial = RandomImage(size.rows, size.cols, CV_8UC4, rng);
        // Made once per size, outside the form loop, so that a failure in just one form points at
        // how that form is read.
        const cv::Mat map = MakeFloatMap(kind, size.rows, size.cols, size.srcRows, size.srcCols, rng);
        for (MapForm form : forms) {
            const Maps maps = InForm(map, form);
            for (int border : kBorders) {
                SCOPED_TRACE(cv::format("%dx%d from %dx%d, %s map, %s, border %d", size.cols, size.rows, size.srcCols,
                                        size.srcRows, Name(kind), Name(form), border));
                ExpectSameAsOpenCv(src, maps.m1, maps.m2, border, value, initial);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemapCubicMapTest, ::testing::Values(MapKind::Random, MapKind::Smooth, MapKind::Wild),
                         [](const auto& info) { return std::string(Name(info.param)); });

// Fixed-point maps as callers may build them: any integer position, fraction indices with
// bits above the ten that are used.
TEST_F(RemapCubicTest, RawFixedPointMapsEqualOpenCv) {
    cv::RNG rng(77);
    const cv::Mat src = RandomImage(45, 38, CV_8UC4, rng);
    cv::Mat xy(120, 90, CV_16SC2), fraction(120, 90, CV_16UC1);
    // For position p the kernel reads p - 1 to p + 2. At -3 it reads -4 to -1, wholly outside,
    // while at -2 it just touches column 0. The source is 38 wide and 45 high, so 36 to 38 and 44
    // to 46 straddle its last column and last row.
    const short extremes[] = {-32768, -32767, -1000, -4, -3, -2, -1, 0, 1, 36, 37, 38, 44, 45, 46, 1000, 32767};
    for (int y = 0; y < xy.rows; ++y) {
        for (int x = 0; x < xy.cols; ++x) {
            cv::Vec2s& p = xy.at<cv::Vec2s>(y, x);
            p[0] = static_cast<short>(rng.uniform(-5, src.cols + 5));
            p[1] = static_cast<short>(rng.uniform(-5, src.rows + 5));
            // About one point in six gets an extreme value, in either x or y but not both.
            if (rng.uniform(0, 6) == 0)
                p[rng.uniform(0, 2)] = extremes[rng.uniform(0, static_cast<int>(std::size(extremes)))];
            // The full 16-bit range is drawn, so 5128 has to select the same weights as 8, its low
            // ten bits.
            fraction.at<ushort>(y, x) = static_cast<ushort>(rng.uniform(0, 65536));
        }
    }
    const cv::Mat initial = RandomImage(xy.rows, xy.cols, CV_8UC4, rng);
    for (int border : kBorders) {
        SCOPED_TRACE(border);
        ExpectSameAsOpenCv(src, xy, fraction, border, cv::Scalar(1, 2, 3, 4), initial);
    }
}

// Every one of the 32 x 32 fraction cells, many times over, inside the source: a weight
// that differs from OpenCV's by one shows in the rounding of some pixel.
TEST_F(RemapCubicTest, EveryFractionCellEqualsOpenCv) {
    cv::RNG rng(4242);
    const cv::Mat src = RandomImage(257, 263, CV_8UC4, rng);
    cv::Mat map(1024, 1024, CV_32FC2);
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            // The column number encodes the cell: column 70 is x step 6 and y step 2, since 70 = 2
            // * 32 + 6. The 1024 columns hold each cell once, so every cell is sampled 1024 times.
            // Multiples of 1/32 are exact in a float at these sizes, so no point slips into a
            // neighbouring cell.
            const float fx = static_cast<float>(x % 32) / 32, fy = static_cast<float>(x / 32) / 32;
            // The integer part in x runs from 1 to 259, so the kernel reads columns 0 to 261 of
            // 263 and the border rule never plays a part.
            map.at<cv::Vec2f>(y, x) = cv::Vec2f(rng.uniform(1, src.cols - 3) + fx, rng.uniform(1, src.rows - 3) + fy);
        }
    }
    // The initial image is left unfilled, which is harmless because BORDER_CONSTANT writes every
    // destination pixel.
    ExpectSameAsOpenCv(src, map, cv::Mat(), cv::BORDER_CONSTANT, cv::Scalar(), cv::Mat(map.size(), CV_8UC4));
}

// Submatrices (row steps wider than the rows), a destination that is a submatrix, a frame
// size with the pool's stripes, and a remap into its own source.
TEST_F(RemapCubicTest, SubmatricesFramesAndInPlaceEqualOpenCv) {
    cv::RNG rng(9);
    {
        const cv::Mat bigSrc = RandomImage(400, 700, CV_8UC4, rng);
        // Each row holds 611 * 4 = 2444 bytes, but the next one starts 2800 bytes later. Code that
        // takes the pixels as contiguous would read the wrong ones.
        const cv::Mat src = bigSrc(cv::Rect(13, 7, 611, 333));
        const cv::Mat bigMap = MakeFloatMap(MapKind::Smooth, 420, 680, src.rows, src.cols, rng);
        const cv::Mat map = bigMap(cv::Rect(5, 9, 641, 355));
        cv::Mat bigDst = RandomImage(500, 800, CV_8UC4, rng);
        // Cloned before either remap, so both big images begin with the same bytes around the
        // window.
        cv::Mat expectedBig = bigDst.clone();
        cv::Mat expected = expectedBig(cv::Rect(3, 4, map.cols, map.rows));
        Reference(src, expected, map, cv::Mat(), cv::BORDER_REFLECT_101, cv::Scalar());
        cv::Mat actual = bigDst(cv::Rect(3, 4, map.cols, map.rows));
        ParallelRemap(src, actual, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
        EXPECT_EQ(actual.data, bigDst.ptr(4, 3));  // written in place, not reallocated
        // The whole big images are compared, not just the windows, so a write outside the
        // destination rectangle also shows.
        EXPECT_EQ(cv::norm(bigDst, expectedBig, cv::NORM_INF), 0.0);
    }
    for (MapKind kind : {MapKind::Smooth, MapKind::Random}) {
        SCOPED_TRACE(Name(kind));
        const cv::Mat src = RandomImage(1080, 1920, CV_8UC4, rng);
        const cv::Mat map = MakeFloatMap(kind, 1080, 1920, 1080, 1920, rng);
        ExpectSameAsOpenCv(src, map, cv::Mat(), cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 255),
                           cv::Mat(map.size(), CV_8UC4, cv::Scalar::all(0)));
    }
    {
        const cv::Mat image = RandomImage(240, 320, CV_8UC4, rng);
        const cv::Mat map = MakeFloatMap(MapKind::Smooth, 240, 320, 240, 320, rng);
        cv::Mat expected = image.clone();
        // Source and destination are the same matrix in both calls. The result has to come from
        // the pixels as they were before the call; reading some that were already overwritten
        // would show as a difference.
        Reference(expected, expected, map, cv::Mat(), cv::BORDER_REPLICATE, cv::Scalar());
        cv::Mat actual = image.clone();
        ParallelRemap(actual, actual, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
}

}  // namespace
