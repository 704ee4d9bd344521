// Row stripes of image loops on the level-1 pool: the stripe rule, failures of stripes,
// and the OpenCV-signature functions against OpenCV's own results.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "media/ParallelCv.h"
#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"
#include "runtime/ThreadPool.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The level-1 pool is made before the baseline: it is a shared instance that stays.
class ParallelCvTest : public TessaryTest {
protected:
    // An ASSERT that fails here returns before the base class's SetUp, and GoogleTest then skips
    // the test body, so no test runs without the pool.
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), S_OK);
        TessaryTest::SetUp();
    }
};

// A private pool of a given size, released at the end of the scope.
class ScopedPool {
public:
    // A count of 0 or less creates no pool, and get() then returns null.
    explicit ScopedPool(int32_t threads) : pool_(threads > 0 ? CreateThreadPool(threads, "par-test", false, 0) : nullptr) {}
    ~ScopedPool() {
        if (pool_) pool_->Release();
    }
    // The pointer is borrowed: it is valid while the ScopedPool lives and must not be released by
    // the user.
    IThreadPool* get() const { return pool_; }

private:
    CThreadPool* pool_;
};

// Runs fn with OpenCV's own loops on the calling thread (OpenCV does not split loops nested
// in one of its parallel loops): the references need no threads of OpenCV's back end, whose
// library ThreadSanitizer cannot see into.
template <class Fn>
void OnOneThread(Fn&& fn) {
    // A range of one element cannot be divided, so fn runs exactly once.
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) { fn(); });
}

// Compares size, type and then the pixel bytes of each row. Rows are taken one by one because the
// two matrices may have different strides, and padding after the last column must not count. Since
// bytes are compared, floating-point results must agree in the last bit too, and 0 and -0 differ.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size != b.size || a.type() != b.type()) return false;
    // elemSize covers all channels, so 517 columns of CV_8UC3 make 1551 bytes.
    const size_t rowBytes = static_cast<size_t>(a.cols) * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The stripe rule.

TEST(StripePlanTest, ImageSizesGiveTheirStripes) {
    struct Case {
        int32_t rows, cols;
        bool runInline;
        int32_t height, count;
    };
    // The count is rows divided by height, rounded up: 1080 rows of 17 give 63 full stripes and
    // one of 9. An inline plan is one stripe as high as the image. One row separates 256 x 256,
    // which is striped, from 255 x 256, which is not. A single very wide row still goes to the
    // pool, and zero rows give a plan of one empty stripe.
    const Case cases[] = {
        {1080, 1920, false, 17, 64}, {720, 1280, false, 25, 29}, {480, 640, false, 51, 10},
        {2160, 3840, false, 8, 270}, {256, 256, false, 127, 3},  {255, 256, true, 255, 1},
        {100, 20000, false, 1, 100}, {1, 100000, false, 1, 1},   {0, 1920, true, 0, 1},
        {1, 1, true, 1, 1},
    };
    for (const Case& c : cases) {
        const StripePlan plan = PlanImageStripes(c.rows, c.cols);
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        EXPECT_EQ(plan.runInline, c.runInline);
        EXPECT_EQ(plan.stripeHeight, c.height);
        EXPECT_EQ(plan.stripeCount, c.count);
    }
}

TEST(StripePlanTest, ExtremeEstimatesStayDefined) {
    // A vanishing estimate would make rows / estimate overflow an int32.
    EXPECT_TRUE(PlanRowStripes(100000, 0.0).runInline);
    // A negative estimate is handled like a vanishing one and does not reach the division.
    EXPECT_TRUE(PlanRowStripes(100000, -0.000001).runInline);
    // The other extreme: the height cannot fall below one row, so ten rows give at most ten
    // stripes.
    const StripePlan huge = PlanRowStripes(10, 1e12);
    EXPECT_FALSE(huge.runInline);
    EXPECT_EQ(huge.stripeHeight, 1);
    EXPECT_EQ(huge.stripeCount, 10);
}

// ---------------------------------------------------------------------------------------
// The loop bridge.

// Records every range it is called with, and the calling threads.
class RecordingBody final : public cv::ParallelLoopBody {
public:
    // Called from several pool threads at once, so both lists are filled under the mutex.
    void operator()(const cv::Range& r) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        ranges_.emplace_back(r.start, r.end);
        threads_.push_back(std::this_thread::get_id());
    }
    // Stripes arrive in whatever order the threads reach them; sorting makes the result comparable
    // with a fixed list.
    std::vector<std::pair<int, int>> Ranges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto r = ranges_;
        std::sort(r.begin(), r.end());
        return r;
    }
    // Left in the order of the calls, so an entry here does not belong to the entry at the same
    // index of Ranges().
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    // The call operator of cv::ParallelLoopBody is const, so what it records, and the mutex it
    // locks, must be mutable.
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<int, int>> ranges_;
    mutable std::vector<std::thread::id> threads_;
};

// The last stripe is cut at the number of rows: with 1080 rows of 17 it is 1071 .. 1080.
std::vector<std::pair<int, int>> ExpectedStripes(int rows, int height) {
    std::vector<std::pair<int, int>> r;
    for (int y = 0; y < rows; y += height) r.emplace_back(y, std::min(rows, y + height));
    return r;
}

TEST_F(ParallelCvTest, StripesCoverTheRowsOnceOrRunInline) {
    ScopedPool pool(4);
    struct Case {
        IThreadPool* pool;
        int rows, cols;
        std::vector<std::pair<int, int>> expected;
        // When false, the threads are not checked at all; it does not claim that the caller's
        // thread took no part.
        bool onCaller;
    };
    // An image without rows still calls the body once, with the empty range 0 .. 0. Without a pool
    // even a large image arrives as one undivided range.
    const Case cases[] = {
        {pool.get(), 256, 256, {{0, 127}, {127, 254}, {254, 256}}, false},
        {pool.get(), 255, 256, {{0, 255}}, true},
        {pool.get(), 0, 256, {{0, 0}}, true},
        {pool.get(), 1, 100000, {{0, 1}}, false},
        {pool.get(), 1080, 1920, ExpectedStripes(1080, 17), false},
        {nullptr, 1080, 1920, {{0, 1080}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << (c.pool ? " pooled" : " no pool"));
        RecordingBody body;
        // The estimate is made from the number of pixels, so images with the same number of rows
        // can be divided differently depending on their width.
        EXPECT_EQ(ParallelForOnPool(c.pool, cv::Range(0, c.rows), body, StripeEstimateFor(int64_t{c.rows} * c.cols)),
                  S_OK);
        EXPECT_EQ(body.Ranges(), c.expected);
        if (c.onCaller) {
            for (const std::thread::id& id : body.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
        }
    }
}

TEST_F(ParallelCvTest, LevelOnePoolRunsTheStripesOfTheBridge) {
    RecordingBody body;
    EXPECT_EQ(ParallelForViaThreadArray(cv::Range(0, 720), body, StripeEstimateFor(720 * 1280)), S_OK);
    // The same height of 25 that the stripe table gives for 720 x 1280: 28 full stripes and a last
    // one of 20 rows.
    EXPECT_EQ(body.Ranges(), ExpectedStripes(720, 25));
}

// Throws in the stripe that holds `row`: a cv::Exception, or an IException with `code`.
class FailingBody final : public cv::ParallelLoopBody {
public:
    // A code of 0 selects the cv::Exception; another value is thrown as the status of an
    // IException.
    FailingBody(int row, HRESULT code) : row_(row), code_(code) {}
    void operator()(const cv::Range& r) const override {
        // The range is half open, so exactly one stripe holds the row and the others return
        // normally.
        if (row_ < r.start || row_ >= r.end) return;
        if (code_ == 0) CV_Error(cv::Error::StsBadArg, "stripe failed");
        // Needs a name because CreateException takes its address.
        const SourceLocation where = TESSARY_HERE;
        throw CreateException(code_, &where, "stripe failed");
    }

private:
    const int row_;
    const HRESULT code_;
};

// A failing stripe fails the call with its status, whether the stripes run inline, on a
// pool of one thread or on several threads.
TEST_F(ParallelCvTest, FailedStripeFailsTheCall) {
    ScopedPool one(1);
    ScopedPool four(4);
    struct Case {
        IThreadPool* pool;
        int rows, cols, failRow;
        HRESULT code;  // 0: cv::Exception
        HRESULT expected;
        const char* text;
    };
    // The failing rows sit at different places: row 0 in the first stripe, row 1079 in the last,
    // and row 17 as the first row of the second. Row 130 of 256 is in the middle stripe, 127 ..
    // 254. A cv::Exception has no HRESULT and comes back as E_UNEXPECTED, while an IException
    // keeps its own code.
    const Case cases[] = {
        {nullptr, 1080, 1920, 500, 0, E_UNEXPECTED, "ocv-Excption\n"},
        {one.get(), 1080, 1920, 0, 0, E_UNEXPECTED, "ocv-Excption\n"},
        {four.get(), 1080, 1920, 1079, 0, E_UNEXPECTED, "ocv-Excption\n"},
        {four.get(), 100, 100, 50, 0, E_UNEXPECTED, "ocv-Excption\n"},
        {one.get(), 256, 256, 130, E_INVALIDARG, E_INVALIDARG, "stripe failed"},
        {four.get(), 1080, 1920, 17, E_OUTOFMEMORY, E_OUTOFMEMORY, "stripe failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " row " << c.failRow);
        FailingBody body(c.failRow, c.code);
        HRESULT hr = 0;
        // The status is returned and the details go to stderr, so the call runs inside the capture
        // and hr is carried out by reference.
        const std::string err = CaptureStderrOf([&] {
            hr = ParallelForOnPool(c.pool, cv::Range(0, c.rows), body, StripeEstimateFor(int64_t{c.rows} * c.cols));
        });
        EXPECT_EQ(hr, c.expected);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        // The message of the thrown exception must appear in both kinds of failure, not just the
        // general text for OpenCV's.
        EXPECT_NE(err.find("stripe failed"), std::string::npos) << err;
    }
}

// ---------------------------------------------------------------------------------------
// ParallelRemap against cv::remap.

enum class MapForm { Float2, FloatPair, Fixed, FixedNearest };

// rows and cols are the size of the map and so of the result; the source gets a different size in
// MakeRemapInput.
struct RemapCase {
    int rows, cols, srcType, interpolation, border;
    MapForm form;
};

// Names the failing case in the test output; the map form is printed as its number in the enum.
std::string Describe(const RemapCase& c) {
    return cv::format("%dx%d type %d interp %d border %d map %d", c.rows, c.cols, c.srcType, c.interpolation,
                      c.border, static_cast<int>(c.form));
}

struct RemapInput {
    // initial is what the destination holds before the call. It matters for BORDER_TRANSPARENT,
    // which leaves destination pixels untouched where the map points outside the source.
    cv::Mat src, map1, map2, initial;
};

// The seed alone decides the random content, so a failing case can be repeated with the same
// pixels and maps.
RemapInput MakeRemapInput(const RemapCase& c, uint64_t seed) {
    cv::RNG rng(seed);
    RemapInput in;
    // For a map of 300 x 517 the source becomes 230 x 351. With unequal sizes, mixing up source
    // and destination dimensions cannot go unnoticed.
    const int srcRows = c.rows * 3 / 4 + 5;
    const int srcCols = c.cols * 2 / 3 + 7;
    in.src.create(srcRows, srcCols, c.srcType);
    rng.fill(in.src, cv::RNG::UNIFORM, 0, 256);
    cv::Mat map(c.rows, c.cols, CV_32FC2);
    for (int y = 0; y < c.rows; ++y) {
        for (int x = 0; x < c.cols; ++x) {
            // Coordinates reach up to 12 pixels beyond each edge of the source, so every border
            // mode has pixels to fill. Channel 0 is x and channel 1 is y, as cv::remap expects.
            map.at<cv::Vec2f>(y, x) = cv::Vec2f(rng.uniform(-12.f, srcCols + 12.f), rng.uniform(-12.f, srcRows + 12.f));
        }
    }
    switch (c.form) {
        case MapForm::Float2:
            // map2 stays empty, because both coordinates are already in the two channels of map1.
            in.map1 = map;
            break;
        case MapForm::FloatPair: {
            // The same coordinates as two single-channel planes, x first and then y.
            cv::Mat parts[2];
            cv::split(map, parts);
            in.map1 = parts[0];
            in.map2 = parts[1];
            break;
        }
        case MapForm::Fixed:
            // Fixed-point form: map1 holds whole pixel positions and map2 an index for the
            // fraction between pixels.
            cv::convertMaps(map, cv::noArray(), in.map1, in.map2, CV_16SC2, false);
            break;
        case MapForm::FixedNearest:
            // For nearest neighbour there is no fraction to keep, so convertMaps leaves map2
            // empty.
            cv::convertMaps(map, cv::noArray(), in.map1, in.map2, CV_16SC2, true);
            break;
    }
    // Random content instead of zeros, so a pixel that is wrongly written or wrongly skipped shows
    // up in the comparison.
    in.initial.create(c.rows, c.cols, c.srcType);
    rng.fill(in.initial, cv::RNG::UNIFORM, 0, 256);
    return in;
}

// Each row sets one combination of pixel type, interpolation, border and map form. The widths 517
// and 4001 are odd, so rows do not divide evenly into vector-sized blocks. A new entry has to be a
// combination that cv::remap itself accepts, because its result is the reference.
const RemapCase kRemapCases[] = {
    {1080, 1920, CV_8UC3, cv::INTER_CUBIC, cv::BORDER_CONSTANT, MapForm::Float2},
    {1080, 1920, CV_8UC4, cv::INTER_LINEAR, cv::BORDER_REFLECT, MapForm::Float2},
    {300, 517, CV_8UC1, cv::INTER_NEAREST, cv::BORDER_REPLICATE, MapForm::Float2},
    {300, 517, CV_8UC1, cv::INTER_LINEAR, cv::BORDER_WRAP, MapForm::FloatPair},
    {300, 517, CV_8UC3, cv::INTER_LANCZOS4, cv::BORDER_REFLECT_101, MapForm::Float2},
    {300, 517, CV_8UC4, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT, MapForm::Fixed},
    {300, 517, CV_16UC1, cv::INTER_CUBIC, cv::BORDER_REFLECT, MapForm::Fixed},
    {300, 517, CV_16SC2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, MapForm::FloatPair},
    {300, 517, CV_32FC1, cv::INTER_LINEAR, cv::BORDER_REPLICATE, MapForm::Float2},
    {300, 517, CV_32FC3, cv::INTER_CUBIC, cv::BORDER_TRANSPARENT, MapForm::Float2},
    {300, 517, CV_64FC1, cv::INTER_LANCZOS4, cv::BORDER_CONSTANT, MapForm::FloatPair},
    {300, 517, CV_8UC3, cv::INTER_NEAREST, cv::BORDER_CONSTANT, MapForm::FixedNearest},
    {97, 4001, CV_8UC1, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, MapForm::Float2},
    {200, 200, CV_8UC3, cv::INTER_CUBIC, cv::BORDER_CONSTANT, MapForm::Float2},  // inline
};

TEST_F(ParallelCvTest, RemapEqualsOpenCvBitForBit) {
    const cv::Scalar borderValue(7, 50, 100, 200);
    uint64_t seed = 0x5eed;
    for (const RemapCase& c : kRemapCases) {
        SCOPED_TRACE(Describe(c));
        // The seed goes up with each case, so cases of equal size still get different data, the
        // same in each run.
        const RemapInput in = MakeRemapInput(c, ++seed);
        // Each of the three calls gets its own copy of the starting content; sharing one would let
        // an earlier result hide pixels that a later call failed to write.
        cv::Mat expected = in.initial.clone();
        OnOneThread([&] { cv::remap(in.src, expected, in.map1, in.map2, c.interpolation, c.border, borderValue); });

        cv::Mat pooled = in.initial.clone();
        ParallelRemap(in.src, pooled, in.map1, in.map2, c.interpolation, c.border, borderValue);
        EXPECT_TRUE(SameBytes(pooled, expected));

        cv::Mat alone = in.initial.clone();
        // Without a pool the work must give the same bytes, so the result does not depend on how
        // the rows were divided.
        ParallelRemapOnPool(nullptr, in.src, alone, in.map1, in.map2, c.interpolation, c.border, borderValue);
        EXPECT_TRUE(SameBytes(alone, expected));
    }
}

TEST_F(ParallelCvTest, RemapIntoItsOwnSourceEqualsOpenCv) {
    const RemapCase c{480, 640, CV_8UC3, cv::INTER_LINEAR, cv::BORDER_REFLECT, MapForm::Float2};
    // The maps are used here, while the source made with them is left aside.
    RemapInput in = MakeRemapInput(c, 99);
    // Has the size and type of the result, so the destination is not reallocated and source and
    // destination are the same pixels. Stripes that wrote there while others were still reading
    // would give results that depend on timing, so the source must be kept apart from what is
    // written.
    cv::Mat image(c.rows, c.cols, c.srcType);
    cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected = image.clone();
    OnOneThread([&] { cv::remap(expected, expected, in.map1, in.map2, c.interpolation, c.border); });
    cv::Mat actual = image.clone();
    ParallelRemap(actual, actual, in.map1, in.map2, c.interpolation, c.border);
    EXPECT_TRUE(SameBytes(actual, expected));
}

// OpenCV's own refusals reach the caller as OpenCV throws them, also from pool threads.
TEST_F(ParallelCvTest, RemapFailuresReachTheCaller) {
    ScopedPool one(1);
    // The maps are large enough to be striped, so with a pool the refusal can come from inside a
    // stripe.
    const cv::Mat map(1080, 1920, CV_32FC2, cv::Scalar(3, 4));
    const cv::Mat signedBytes(100, 100, CV_8SC1, cv::Scalar(1));
    // 80 rows shorter than the map it is paired with, so x and y do not match in size.
    const cv::Mat shortMap2(1000, 1920, CV_32FC1, cv::Scalar(1));
    const cv::Mat floatMap(1080, 1920, CV_32FC1, cv::Scalar(1));
    const cv::Mat bytes(100, 100, CV_8UC1, cv::Scalar(1));
    // The cast gives null the same type as the other elements; with a bare nullptr the type of the
    // list could not be deduced.
    for (IThreadPool* pool : {GetThreadPoolLevel1(), one.get(), static_cast<IThreadPool*>(nullptr)}) {
        SCOPED_TRACE(pool ? "pooled" : "no pool");
        cv::Mat out;
        // Linear interpolation of signed bytes: OpenCV has no function for it.
        EXPECT_THROW(OnOneThread([&] { cv::remap(signedBytes, out, map, cv::noArray(), cv::INTER_LINEAR); }),
                     cv::Exception);
        StartCapture();
        EXPECT_THROW(ParallelRemapOnPool(pool, signedBytes, out, map, cv::noArray(), cv::INTER_LINEAR),
                     cv::Exception);
        EXPECT_THROW(ParallelRemapOnPool(pool, bytes, out, floatMap, shortMap2, cv::INTER_LINEAR), cv::Exception);
        StopCapture();
        // An empty map gives no size for the result, and it has to be refused as cv::remap refuses
        // it.
        EXPECT_THROW(ParallelRemapOnPool(pool, bytes, out, cv::Mat(), cv::noArray(), cv::INTER_LINEAR),
                     cv::Exception);
    }
}

// A remap started from a job on the level-1 pool runs in that worker (the pool nests).
TEST_F(ParallelCvTest, RemapInsideAPoolJob) {
    // 300 x 517 has more pixels than the 256 x 256 that the stripe table already divides, so the
    // inner call asks for stripes from within a worker.
    const RemapCase c{300, 517, CV_8UC1, cv::INTER_CUBIC, cv::BORDER_REFLECT, MapForm::Float2};
    std::vector<RemapInput> inputs;
    // Sized before the jobs start, so each job writes its own element and the vector does not
    // change under the others.
    std::vector<cv::Mat> expected, actual(6);
    for (int i = 0; i < 6; ++i) {
        inputs.push_back(MakeRemapInput(c, 1000 + i));
        expected.emplace_back();
        // The references are finished before the jobs begin, so the two computations do not
        // overlap.
        OnOneThread([&] {
            cv::remap(inputs[i].src, expected[i], inputs[i].map1, inputs[i].map2, c.interpolation, c.border);
        });
    }
    // The lambda holds the local vectors by reference, and the comparison below reads actual, so
    // this call must not return before all six items are done.
    PerformItems(GetThreadPoolLevel1(), 6, "RemapInsideAPoolJob", TESSARY_HERE, [&](int32_t i) {
        ParallelRemap(inputs[i].src, actual[i], inputs[i].map1, inputs[i].map2, c.interpolation, c.border);
    });
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(SameBytes(actual[i], expected[i])) << i;
}

// ---------------------------------------------------------------------------------------
// The other functions of OpenCV's signatures.

TEST_F(ParallelCvTest, FiltersAndResizeEqualOpenCv) {
    cv::Mat src(541, 963, CV_8UC3);
    cv::RNG(17).fill(src, cv::RNG::UNIFORM, 0, 256);
    cv::Mat srcF;
    // Scaled to 0 .. 1, so the float runs use the fractional values usual for float images.
    src.convertTo(srcF, CV_32F, 1.0 / 255);
    // Close to the identity, with a slight shear, a shift and small terms in the last row that
    // make it a true perspective rather than an affine map.
    const cv::Matx33d H(1.02, 0.01, -3.5, -0.015, 0.99, 4.25, 1e-5, -2e-5, 1.0);
    using Op = std::function<void(const cv::Mat&, cv::Mat&)>;
    struct Case {
        const char* name;
        // std::function and not a plain pointer, because the perspective entries capture H by
        // reference; H therefore has to outlive the table.
        Op ours, theirs;
    };
    // Both lambdas of an entry must pass the same arguments, or the comparison means nothing. With
    // an empty size the factors decide: 963 * 0.37 and 541 * 0.41 round to 356 x 222. The
    // unnormalized box sum can reach 7 * 3 * 255 = 5355, too much for 8 bits, so it is written as
    // CV_32F. The median uses 5 because OpenCV accepts no larger aperture for float images.
    const Case cases[] = {
        {"resize linear down", [](auto& s, auto& d) { ParallelResize(s, d, cv::Size(480, 270)); },
         [](auto& s, auto& d) { cv::resize(s, d, cv::Size(480, 270)); }},
        {"resize nearest by factor",
         [](auto& s, auto& d) { ParallelResize(s, d, cv::Size(), 0.37, 0.41, cv::INTER_NEAREST); },
         [](auto& s, auto& d) { cv::resize(s, d, cv::Size(), 0.37, 0.41, cv::INTER_NEAREST); }},
        {"resize cubic up", [](auto& s, auto& d) { ParallelResize(s, d, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC); },
         [](auto& s, auto& d) { cv::resize(s, d, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC); }},
        {"resize area", [](auto& s, auto& d) { ParallelResize(s, d, cv::Size(320, 180), 0, 0, cv::INTER_AREA); },
         [](auto& s, auto& d) { cv::resize(s, d, cv::Size(320, 180), 0, 0, cv::INTER_AREA); }},
        {"blur", [](auto& s, auto& d) { ParallelBlur(s, d, cv::Size(21, 21), cv::Point(-1, -1), cv::BORDER_REFLECT_101); },
         [](auto& s, auto& d) { cv::blur(s, d, cv::Size(21, 21), cv::Point(-1, -1), cv::BORDER_REFLECT_101); }},
        {"blur anchored", [](auto& s, auto& d) { ParallelBlur(s, d, cv::Size(5, 9), cv::Point(1, 2)); },
         [](auto& s, auto& d) { cv::blur(s, d, cv::Size(5, 9), cv::Point(1, 2)); }},
        {"box filter sum", [](auto& s, auto& d) { ParallelBoxFilter(s, d, CV_32F, cv::Size(7, 3), {-1, -1}, false); },
         [](auto& s, auto& d) { cv::boxFilter(s, d, CV_32F, cv::Size(7, 3), {-1, -1}, false); }},
        {"median", [](auto& s, auto& d) { ParallelMedianBlur(s, d, 5); },
         [](auto& s, auto& d) { cv::medianBlur(s, d, 5); }},
        {"gaussian", [](auto& s, auto& d) { ParallelGaussianBlur(s, d, cv::Size(9, 9), 2.5); },
         [](auto& s, auto& d) { cv::GaussianBlur(s, d, cv::Size(9, 9), 2.5); }},
        {"warp perspective",
         [&](auto& s, auto& d) { ParallelWarpPerspective(s, d, H, cv::Size(900, 500), cv::INTER_LINEAR); },
         [&](auto& s, auto& d) { cv::warpPerspective(s, d, H, cv::Size(900, 500), cv::INTER_LINEAR); }},
    };
    for (const Case& c : cases) {
        // Each operation runs on 8-bit and on float pixels, for which OpenCV has separate code
        // paths.
        for (const cv::Mat* s : {&src, &srcF}) {
            SCOPED_TRACE(testing::Message() << c.name << " type " << s->type());
            cv::Mat ours, theirs;
            // The functions are OpenCV's own calls here: both on this thread (see OnOneThread).
            OnOneThread([&] {
                // Both results start as empty matrices, so size and type are chosen by the
                // functions themselves and SameBytes compares those as well.
                c.ours(*s, ours);
                c.theirs(*s, theirs);
            });
            EXPECT_TRUE(SameBytes(ours, theirs));
        }
    }
}

}  // namespace
