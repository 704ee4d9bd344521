// Dense-flow helpers and the claim-job pattern they run on.
#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"
#include "runtime/ThreadPool.h"
#include "vision/FlowField.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The level-1 pool exists before the baseline (a shared instance that stays), so the
// functions run pooled.
class FlowFieldTest : public TessaryTest {
protected:
    // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs without the
    // pool. The base SetUp has to stay last: anything shared that is created after it would count
    // as a change from the baseline.
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), S_OK);
        TessaryTest::SetUp();
    }

    // Runs fn, which must throw an IException; answers its code and text and releases it.
    template <class Fn>
    static std::pair<HRESULT, std::string> Thrown(Fn&& fn) {
        try {
            fn();
        } catch (IException* e) {
            // The text is copied into the pair's own string before Release, because the exception
            // and the message it holds may be gone afterwards.
            std::pair<HRESULT, std::string> r{e->GetHResult(), e->GetMessage()};
            e->Release();
            return r;
        }
        // A call that should have been refused but was not ends here, so the comparison in the
        // test fails on both the code and the text.
        return {S_OK, "no exception"};
    }
};

// Owns the one reference that CreateThreadPool returns and gives it back at the end of the scope.
// The pointer from get() is borrowed, so everything that uses it has to finish before this object
// is destroyed.
class ScopedPool {
public:
    explicit ScopedPool(int32_t threads) : pool_(CreateThreadPool(threads, "par-flow", false, 0)) {}
    ~ScopedPool() { pool_->Release(); }
    IThreadPool* get() const { return pool_; }

private:
    CThreadPool* pool_;
};

cv::Mat Flow(int rows, int cols, float u, float v) { return cv::Mat(rows, cols, CV_32FC2, cv::Scalar(u, v)); }

// The fixed seed makes each run see the same field. Both components are drawn from -range up to,
// but not including, range.
cv::Mat RandomFlow(int rows, int cols, float range, uint64_t seed) {
    cv::Mat f(rows, cols, CV_32FC2);
    cv::RNG(seed).fill(f, cv::RNG::UNIFORM, -range, range);
    return f;
}

// Compares row by row because a Mat may have padding between its rows. The comparison is of bits,
// not of values: 0.0 and -0.0 count as different, while two NaNs with the same bits count as
// equal.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size != b.size || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<size_t>(a.cols) * a.elemSize()) != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The claim-job pattern.

// A failed item fails the call with the item's own status, pooled or on one thread.
TEST_F(FlowFieldTest, FailedItemFailsTheCall) {
    ScopedPool four(4);
    struct Case {
        IThreadPool* pool;
        int32_t count;
        // Two kinds of failure share this field: 0 makes the item raise an OpenCV error, which
        // carries no HRESULT, and any other value is thrown as an IException with that code.
        HRESULT code;  // 0: cv::Exception
        HRESULT expected;
    };
    // Both kinds of failure run with and without a pool. An IException's code must come through
    // unchanged, while an OpenCV error has no such code and is expected as E_UNEXPECTED.
    const Case cases[] = {
        {nullptr, 1, 0, E_UNEXPECTED},           // the one-item run on the caller
        {nullptr, 40, E_INVALIDARG, E_INVALIDARG},
        {four.get(), 1, E_ACCESSDENIED, E_ACCESSDENIED},
        {four.get(), 40, 0, E_UNEXPECTED},
        {four.get(), 40, E_POINTER, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " items, code " << std::hex << c.code);
        std::atomic<int> worked{0};
        std::pair<HRESULT, std::string> thrown;
        const std::string err = CaptureStderrOf([&] {
            thrown = Thrown([&] {
                PerformItems(c.pool, c.count, "FailingJob", TESSARY_HERE, [&](int32_t item) {
                    worked.fetch_add(1);
                    // The middle item fails: item 0 of 1, or item 20 of 40, so in the longer runs
                    // there are items on both sides of the failure.
                    if (item != c.count / 2) return;
                    if (c.code == 0) CV_Error(cv::Error::StsBadSize, "item failed");
                    const SourceLocation where = TESSARY_HERE;
                    throw CreateException(c.code, &where, "item failed");
                });
            });
        });
        EXPECT_EQ(thrown.first, c.expected);
        EXPECT_EQ(thrown.second, "Perform FailingJob");
        // The thrown text names just the job, so the cause has to be found in the captured stderr:
        // a fixed marker for an OpenCV error, the item's own text for an IException.
        EXPECT_NE(err.find(c.code == 0 ? "ocv-Excption\n" : "item failed"), std::string::npos) << err;
        // An upper bound and not an equality: once an item has failed, the remaining ones may or
        // may not still run, but more calls than items would mean that one was handed out twice.
        EXPECT_LE(worked.load(), c.count);
    }
}

TEST_F(FlowFieldTest, EveryItemRunsOnce) {
    for (int32_t count : {0, 1, 2, 1000}) {
        // The vector is built at its final size because atomics can be neither copied nor moved.
        // With a count of 0 it is empty, and a call of the item function would index outside it.
        std::vector<std::atomic<int>> visits(static_cast<size_t>(count));
        PerformItems(GetThreadPoolLevel1(), count, "CountingJob", TESSARY_HERE,
                     [&](int32_t item) { visits[static_cast<size_t>(item)].fetch_add(1); });
        // The counters are read straight after the call, so this also relies on PerformItems not
        // returning before its last item is done.
        for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
    }
}

// ---------------------------------------------------------------------------------------
// CalcFastInvertOpticalFlow.

void Invert(cv::Mat& result, cv::Mat& mask, const cv::Mat& flow, const cv::Mat* flowMask = nullptr) {
    cv::Mat* r[] = {&result};
    cv::Mat* m[] = {&mask};
    const cv::Mat* f[] = {&flow};
    const cv::Mat* fm[] = {flowMask};
    // Without a mask the whole mask array is passed as null, which is a different case from an
    // array that holds a null element.
    CalcFastInvertOpticalFlow(r, m, f, flowMask ? fm : nullptr, 1);
}

TEST_F(FlowFieldTest, InvertZeroFlowReachesEveryPixel) {
    cv::Mat result, mask;
    Invert(result, mask, Flow(37, 53, 0, 0));
    ASSERT_EQ(result.type(), CV_32FC2);
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(mask == 255), 37 * 53);
    EXPECT_EQ(cv::norm(result, cv::NORM_INF), 0.0);
}

// Targets that nothing reaches hold (0, 0) and mask 0, whatever the result held before.
TEST_F(FlowFieldTest, InvertClearsUnreachedTargets) {
    // Both outputs already have the right size and type, so a create() on them would keep the
    // buffer and its old values. The 7s and the 9s disappear only if they are actually
    // overwritten.
    cv::Mat result = Flow(20, 30, 7, 7);
    cv::Mat mask(20, 30, CV_8UC1, cv::Scalar(9));
    Invert(result, mask, Flow(20, 30, 3, 0));
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 30; ++x) {
            // Each source moves 3 columns to the right: column 0 reaches column 3, nothing arrives
            // in columns 0 to 2, and the sources in columns 27 to 29 leave the 30-column field.
            // The inverse vector is therefore (-3, 0).
            const bool reached = x >= 3;
            EXPECT_EQ(mask.at<uint8_t>(y, x), reached ? 255 : 0) << x << "," << y;
            EXPECT_EQ(result.at<cv::Vec2f>(y, x), reached ? cv::Vec2f(-3, 0) : cv::Vec2f(0, 0)) << x << "," << y;
        }
    }
}

// Targets are truncated toward zero; sources outside the mask, outside the field or with
// non-finite vectors reach nothing.
TEST_F(FlowFieldTest, InvertTargetsOfSinglePixels) {
    struct Case {
        int x, y;
        float u, v;
        bool masked;
        int tx, ty;  // -1: no target
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Traced on the field of 9 x 6: 4 - 4.9 = -0.9 truncates to column 0 and is still inside,
    // whereas 0 - 1.0 = -1 is outside. 2 + 6.99 = 8.99 gives column 8, the last one, and 2 + 7 = 9
    // is past it. 3e9 is finite but does not fit in an int32.
    const Case cases[] = {
        {4, 0, 0.0f, -0.5f, false, 4, 0},  {4, 0, -4.9f, -0.99f, false, 0, 0}, {4, 0, 0.0f, -1.0f, false, -1, -1},
        {2, 3, 2.7f, 1.2f, false, 4, 4},   {2, 3, 7.0f, 0.0f, false, -1, -1},  {2, 3, 6.99f, 0.0f, false, 8, 3},
        {2, 3, 1.0f, 1.0f, true, -1, -1},  {2, 3, nan, 0.0f, false, -1, -1},   {2, 3, 0.0f, inf, false, -1, -1},
        {2, 3, 3e9f, 0.0f, false, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " (" << c.u << "," << c.v << ")");
        // The mask starts at 0 everywhere and is opened for the one source under test. Otherwise
        // each zero vector around it would reach its own pixel, and the count of reached targets
        // would say nothing about this source.
        cv::Mat flowMask(6, 9, CV_8UC1, cv::Scalar(0));
        cv::Mat flow = Flow(6, 9, 0, 0);
        flow.at<cv::Vec2f>(c.y, c.x) = cv::Vec2f(c.u, c.v);
        if (!c.masked) flowMask.at<uint8_t>(c.y, c.x) = 1;
        cv::Mat result, mask;
        Invert(result, mask, flow, &flowMask);
        EXPECT_EQ(cv::countNonZero(mask), c.tx < 0 ? 0 : 1);
        if (c.tx >= 0) {
            EXPECT_EQ(mask.at<uint8_t>(c.ty, c.tx), 255);
            // Truncation picks the target pixel but does not touch the stored vector: (2.7, 1.2)
            // comes back as (-2.7, -1.2), fraction included.
            EXPECT_EQ(result.at<cv::Vec2f>(c.ty, c.tx), cv::Vec2f(-c.u, -c.v));
        }
    }
}

// Several fields in one call, pooled: each element inverted on its own (a permutation of
// the pixels, so no two sources meet).
TEST_F(FlowFieldTest, InvertSeveralFieldsAtOnce) {
    constexpr int kCount = 3;
    constexpr int kRows = 90, kCols = 70;
    cv::Mat flows[kCount], results[kCount], masks[kCount];
    cv::Mat* r[kCount];
    cv::Mat* m[kCount];
    const cv::Mat* f[kCount];
    for (int i = 0; i < kCount; ++i) {
        flows[i].create(kRows, kCols, CV_32FC2);
        for (int y = 0; y < kRows; ++y) {
            for (int x = 0; x < kCols; ++x) {
                // Rows are shifted cyclically and columns multiplied by 3 modulo 70, so every
                // pixel is hit exactly once. For i = 0, row 80 goes to (80 + 13) % 90 = 3 and
                // column 25 to 75 % 70 = 5. The shift depends on i, so swapped elements would be
                // noticed.
                const int ty = (y + 13 * (i + 1)) % kRows, tx = (x * 3 + i) % kCols;  // 3 is prime to 70
                // The target coordinate becomes tx + 0.25, which truncates to tx, while the vector
                // keeps a fraction that has to survive the inversion.
                flows[i].at<cv::Vec2f>(y, x) = cv::Vec2f(tx - x + 0.25f, ty - y + 0.25f);
            }
        }
        r[i] = &results[i];
        m[i] = &masks[i];
        f[i] = &flows[i];
    }
    CalcFastInvertOpticalFlow(r, m, f, nullptr, kCount);
    for (int i = 0; i < kCount; ++i) {
        // As many reached targets as there are sources means that no two sources met and none left
        // the field.
        EXPECT_EQ(cv::countNonZero(masks[i]), kRows * kCols) << i;
        for (int y = 0; y < kRows; ++y) {
            for (int x = 0; x < kCols; ++x) {
                const cv::Vec2f back = results[i].at<cv::Vec2f>(y, x);
                // Following the inverse from a target leads back to its source.
                const int sx = static_cast<int>(std::lround(x + back[0] + 0.25f));
                const int sy = static_cast<int>(std::lround(y + back[1] + 0.25f));
                // Has to stop the test here, because at() below would otherwise read outside the
                // field.
                ASSERT_TRUE(sx >= 0 && sx < kCols && sy >= 0 && sy < kRows);
                const cv::Vec2f there = flows[i].at<cv::Vec2f>(sy, sx);
                EXPECT_EQ(there, -back);
            }
        }
    }
}

// Every pixel reaches the target (0, 0), from bands that run at once: the target keeps one
// source's whole vector.
TEST_F(FlowFieldTest, InvertCollisionsKeepOneWholeVector) {
    constexpr int kRows = 2400, kCols = 64;
    cv::Mat flow(kRows, kCols, CV_32FC2);
    for (int y = 0; y < kRows; ++y) {
        // Source x lands on x + 0.5 - x = 0.5, which truncates to 0, and likewise for y. The
        // vector still differs from source to source, so the kept one tells where it came from.
        for (int x = 0; x < kCols; ++x) flow.at<cv::Vec2f>(y, x) = cv::Vec2f(0.5f - x, 0.5f - y);
    }
    cv::Mat result, mask;
    Invert(result, mask, flow);
    EXPECT_EQ(cv::countNonZero(mask), 1);
    EXPECT_EQ(mask.at<uint8_t>(0, 0), 255);
    const cv::Vec2f kept = result.at<cv::Vec2f>(0, 0);
    // Undoes the negation and the half: source (10, 20) has the vector (-9.5, -19.5), is stored as
    // (9.5, 19.5) and gives 10 and 20 again. Which source wins depends on the timing of the bands,
    // so any whole coordinates inside the field are accepted.
    const float sx = kept[0] + 0.5f, sy = kept[1] + 0.5f;
    EXPECT_TRUE(sx >= 0 && sx < kCols && sy >= 0 && sy < kRows && sx == std::floor(sx) && sy == std::floor(sy))
        << kept[0] << "," << kept[1];
}

TEST_F(FlowFieldTest, InvertRefusesBadArguments) {
    cv::Mat result, mask, other;
    const cv::Mat good = Flow(8, 8, 0, 0);
    const cv::Mat small = Flow(8, 7, 0, 0);
    const cv::Mat grey(8, 8, CV_32FC1, cv::Scalar(0));
    const cv::Mat byteMask(8, 8, CV_8UC1, cv::Scalar(1));
    const cv::Mat smallMask(7, 8, CV_8UC1, cv::Scalar(1));
    const cv::Mat floatMask(8, 8, CV_32FC1, cv::Scalar(1));
    cv::Mat* results[] = {&result, &other};
    cv::Mat* masks[] = {&mask, &other};
    cv::Mat* noResult[] = {&result, nullptr};
    struct Case {
        const char* name;
        cv::Mat* const* r;
        const cv::Mat* f0;
        const cv::Mat* f1;
        const cv::Mat* m1;
        int32_t count;
        HRESULT code;
        const char* text;
    };
    // Element 0 is good in every row and the fault sits in element 1 or in the count, so the
    // checks have to go past the first element. The arrays hold two pointers, which means a count
    // of 256 must be refused before any element is read.
    const Case cases[] = {
        {"256", results, &good, &good, nullptr, 256, E_INVALIDARG, "count"},
        {"negative", results, &good, &good, nullptr, -1, E_INVALIDARG, "count"},
        {"null element", noResult, &good, &good, nullptr, 2, E_POINTER, "pResultFlow[], pResultMask[], pFlow[] "},
        {"null flow", results, &good, nullptr, nullptr, 2, E_POINTER, "pResultFlow[], pResultMask[], pFlow[] "},
        {"one channel", results, &good, &grey, nullptr, 2, E_INVALIDARG, "Flow must CV_32FC2"},
        {"sizes", results, &good, &small, nullptr, 2, E_INVALIDARG, "All Mats must have same size"},
        {"mask type", results, &good, &good, &floatMask, 2, E_INVALIDARG, "FlowMask must CV_8UC1"},
        {"mask size", results, &good, &good, &smallMask, 2, E_INVALIDARG, "All Mats must have same size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat* flows[] = {c.f0, c.f1};
        const cv::Mat* flowMasks[] = {&byteMask, c.m1};
        const auto [code, text] = Thrown([&] { CalcFastInvertOpticalFlow(c.r, masks, flows, flowMasks, c.count); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, c.text);
    }
    // 255 elements are accepted, 0 does nothing.
    std::vector<cv::Mat> many(255 * 2);
    std::vector<cv::Mat*> r, m;
    std::vector<const cv::Mat*> f(255, &good);
    for (int i = 0; i < 255; ++i) {
        r.push_back(&many[2 * i]);
        m.push_back(&many[2 * i + 1]);
    }
    CalcFastInvertOpticalFlow(r.data(), m.data(), f.data(), nullptr, 255);
    EXPECT_EQ(cv::countNonZero(*m[254]), 64);
    // With a count of 0 the array pointers are not looked at: nulls are accepted here instead of
    // giving E_POINTER.
    CalcFastInvertOpticalFlow(nullptr, nullptr, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------
// FlowForRemap, FlowForRemap2.

TEST_F(FlowFieldTest, FlowForRemapRowOperations) {
    ScopedPool pool(3);
    const cv::Mat flow = RandomFlow(75, 41, 20.0f, 3);
    struct Case {
        const char* name;
        float sx, sy;
        int32_t direction;
        bool inPlace;
    };
    const Case cases[] = {
        {"in place, unit scale", 1, 1, 1, true},
        {"scaled", 2, 1, 1, false},
        {"scaled in place", 0.5f, 3, 1, true},
        {"unit scale copy", 1, 1, -1, false},
        {"back to flow", 2, 0.5f, 0, false},
    };
    for (const Case& c : cases) {
        // The cast gives both list entries the same type; with a bare nullptr the type of the list
        // could not be deduced.
        for (IThreadPool* p : {pool.get(), static_cast<IThreadPool*>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << c.name << (p ? " pooled" : " alone"));
            const float scale[2] = {c.sx, c.sy};
            // A fresh copy for each run, because the rows done in place overwrite their input
            // while the expected values are still computed from the original flow.
            cv::Mat input = flow.clone();
            cv::Mat separate;
            cv::Mat* out = c.inPlace ? &input : &separate;
            FlowForRemap(out, input, scale, c.direction, p);
            ASSERT_EQ(out->type(), CV_32FC2);
            ASSERT_EQ(out->size(), flow.size());
            if (c.inPlace) {
                EXPECT_EQ(out->data, input.data);
            }
            for (int y = 0; y < flow.rows; ++y) {
                for (int x = 0; x < flow.cols; ++x) {
                    const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
                    // Any direction other than 0 adds the pixel position to the scaled flow; 0
                    // subtracts the position first and scales afterwards. With x = 10, f = 3 and
                    // scale 2 that is 10 + 6 = 16 against (3 - 10) x 2 = -14.
                    const cv::Vec2f expected =
                        c.direction != 0
                            ? cv::Vec2f(static_cast<float>(x) + f[0] * c.sx, static_cast<float>(y) + f[1] * c.sy)
                            : cv::Vec2f((f[0] - static_cast<float>(x)) * c.sx, (f[1] - static_cast<float>(y)) * c.sy);
                    // Exact equality holds because the expected value uses the same float
                    // operations in the same order. Reordering them in the implementation can
                    // change the last bit and fail this line.
                    ASSERT_EQ(out->at<cv::Vec2f>(y, x), expected) << x << "," << y;
                }
            }
        }
    }
}

// A map built from a flow and turned back gives the flow again.
TEST_F(FlowFieldTest, FlowForRemapRoundTrip) {
    const cv::Mat flow = RandomFlow(64, 100, 5.0f, 8);
    const float unit[2] = {1, 1};
    cv::Mat map, back;
    FlowForRemap(&map, flow, unit, 1, GetThreadPoolLevel1());
    FlowForRemap(&back, map, unit, 0, GetThreadPoolLevel1());
    // Not exact: adding a position of up to 99 to a small flow value rounds off its low bits, and
    // subtracting the position again does not restore them.
    EXPECT_LE(cv::norm(back, flow, cv::NORM_INF), 1e-4);
}

TEST_F(FlowFieldTest, FlowForRemap2KeepsTheMapToTheRectangle) {
    // Given as x, y, width and height, so the edges are at 10 and at 10 + 100 = 110 on both axes.
    const int32_t rect[4] = {10, 10, 100, 100};
    const float unit[2] = {1, 1};
    struct Case {
        int32_t mode;
        float X, expected;
    };
    // Mode 1 clamps; other modes reflect about the rectangle's edge for a 640 x 480 image.
    const Case cases[] = {
        {1, 5, 10},   {1, 10, 10},   {1, 10.5f, 10.5f}, {1, 110, 110},  {1, 115, 110},
        {2, 5, -15},  {2, 10, -10},  {2, 50, 50},       {2, 110, 1170}, {2, 115, 1175},
        {0, 5, -15},  {7, 115, 1175},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " X " << c.X);
        // The pixel at (3, 2) moves to (X, X): both coordinates follow the rule.
        cv::Mat flow = Flow(480, 640, 0, 0);
        // Subtracting the pixel's own position makes the map value exactly X in both coordinates.
        flow.at<cv::Vec2f>(2, 3) = cv::Vec2f(c.X - 3, c.X - 2);
        cv::Mat map;
        FlowForRemap2(&map, flow, unit, rect, c.mode, GetThreadPoolLevel1());
        // The table is written for the width. Clamped, inner and low-side values are the same for
        // y, but a high-side reflection uses the height of 480: 1175 - 1060 + 740 = 855, which is
        // 115 + 2 x (480 - 110).
        const float expectedY = c.mode == 1 || c.expected < 100 ? c.expected : c.expected + 2 * (110 - 640) - 2 * (110 - 480);
        EXPECT_EQ(map.at<cv::Vec2f>(2, 3), cv::Vec2f(c.expected, expectedY));
    }
    // Without a rectangle it is the plain map.
    const cv::Mat flow = RandomFlow(30, 40, 9.0f, 4);
    const float scale[2] = {1.5f, 0.5f};
    cv::Mat a, b;
    FlowForRemap2(&a, flow, scale, nullptr, 1, nullptr);
    FlowForRemap(&b, flow, scale, 1, nullptr);
    EXPECT_TRUE(SameBytes(a, b));
}

TEST_F(FlowFieldTest, FlowForRemapRefusesNullPointers) {
    const float unit[2] = {1, 1};
    const cv::Mat flow = Flow(4, 4, 0, 0);
    cv::Mat out;
    EXPECT_EQ(Thrown([&] { FlowForRemap(nullptr, flow, unit, 1, nullptr); }),
              std::make_pair(E_POINTER, std::string("pResultFlow")));
    EXPECT_EQ(Thrown([&] { FlowForRemap2(nullptr, flow, unit, nullptr, 1, nullptr); }),
              std::make_pair(E_POINTER, std::string("pResultFlow")));
    EXPECT_EQ(Thrown([&] { FlowForRemap(&out, flow, nullptr, 1, nullptr); }).first, E_POINTER);
}

// ---------------------------------------------------------------------------------------
// GetRemapFillMask.

TEST_F(FlowFieldTest, FillMaskMarksSourcesInsideTheBorder) {
    constexpr int W = 50, H = 40;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float X, Y;
        uint8_t expected;
    };
    // A source counts when 1 <= X < W - 1 and 1 <= Y < H - 1: for a width of 50, X = 48.99 is
    // marked and 49 is not. NaN and values far beyond the integer range have to come out as 0 as
    // well.
    const Case cases[] = {
        {0.99f, 20, 0},   {1, 20, 255},     {W - 1.01f, 20, 255}, {W - 1, 20, 0}, {20, 0.99f, 0},
        {20, 1, 255},     {20, H - 1, 0},   {20, H - 1.5f, 255},  {-5, 20, 0},    {nan, 20, 0},
        {20, 1e30f, 0},   {-1e30f, 20, 0},
    };
    // The background (20, 20) lies well inside, so each pixel without a case is marked. Case i is
    // written to row i of column 7, which limits the table to H rows.
    cv::Mat map(H, W, CV_32FC2, cv::Scalar(20, 20));
    for (size_t i = 0; i < std::size(cases); ++i) map.at<cv::Vec2f>(static_cast<int>(i), 7) = cv::Vec2f(cases[i].X, cases[i].Y);
    cv::Mat mask;
    GetRemapFillMask(&mask, map);
    ASSERT_EQ(mask.type(), CV_8UC1);
    ASSERT_EQ(mask.size(), map.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(mask.at<uint8_t>(static_cast<int>(i), 7), cases[i].expected) << cases[i].X << "," << cases[i].Y;
    }
    // Eight of the twelve cases expect 0 and everything else is marked: 50 x 40 - 8 = 1992. This
    // catches a case that disturbs other pixels.
    EXPECT_EQ(cv::countNonZero(mask), W * H - 8);
}

TEST_F(FlowFieldTest, FillMaskRefusesBadArguments) {
    const cv::Mat map(4, 4, CV_32FC2, cv::Scalar(1, 1));
    cv::Mat mask;
    EXPECT_EQ(Thrown([&] { GetRemapFillMask(nullptr, map); }), std::make_pair(E_POINTER, std::string("mask")));
    EXPECT_EQ(Thrown([&] { GetRemapFillMask(&mask, cv::Mat(4, 4, CV_32FC1)); }),
              std::make_pair(E_NOT_SUPPORTED_BY_INSTANCE, std::string("warp format")));
}

// ---------------------------------------------------------------------------------------
// CalcOpticalFlowDistanceMaskFilter.

cv::Mat Filter(const cv::Mat& a, const cv::Mat& b, float distance, int32_t mode, const cv::Mat* maskA = nullptr,
               const cv::Mat* maskB = nullptr) {
    cv::Mat result;
    cv::Mat* r[] = {&result};
    const cv::Mat* fa[] = {&a};
    const cv::Mat* fb[] = {&b};
    // Unlike in Invert, the mask arrays are always passed and an unused mask is a null element, so
    // this helper covers the null-element case.
    const cv::Mat* ma[] = {maskA};
    const cv::Mat* mb[] = {maskB};
    CalcOpticalFlowDistanceMaskFilter(r, fa, ma, fb, mb, 1, distance, mode);
    return result;
}

TEST_F(FlowFieldTest, DistanceFilterModes) {
    const cv::Mat a = RandomFlow(50, 60, 3.0f, 21);
    const cv::Mat minusA = -a;
    // Modes without a rule of their own accept nothing, even though the opposite flows and the
    // distance of 100 would pass any comparison.
    for (int32_t mode : {0, 7, -2}) {
        EXPECT_EQ(cv::countNonZero(Filter(a, minusA, 100.0f, mode)), 0) << mode;
    }
    // A = -B everywhere: mode 1 accepts every pixel.
    EXPECT_EQ(cv::countNonZero(Filter(a, minusA, 0.01f, 1)), 50 * 60);
    // Mode -1 compares flows of one direction, where the target lies inside.
    const cv::Mat m1 = Filter(a, a, 0.01f, -1);
    for (int y = 0; y < a.rows; ++y) {
        for (int x = 0; x < a.cols; ++x) {
            const cv::Vec2f f = a.at<cv::Vec2f>(y, x);
            // The vector is truncated before it is added: -0.9 at column 0 stays in column 0 and
            // is inside, while 2.5 at column 58 gives 60, just past the 60 columns.
            const int tx = x + static_cast<int>(f[0]), ty = y + static_cast<int>(f[1]);
            const bool inside = tx >= 0 && ty >= 0 && tx < a.cols && ty < a.rows;
            ASSERT_EQ(m1.at<uint8_t>(y, x), inside ? 255 : 0) << x << "," << y;
        }
    }
}

// A forward flow of (2, 1) and a backward flow that returns only on the left half.
TEST_F(FlowFieldTest, DistanceFilterRoundTrips) {
    constexpr int kRows = 20, kCols = 30;
    const cv::Mat a = Flow(kRows, kCols, 2.0f, 1.0f);
    cv::Mat b = Flow(kRows, kCols, -2.0f, -1.0f);
    // On the right half the sum of the two flows is (7, 6), far beyond the distance of 0.5, while
    // on the left it is exactly zero.
    b.colRange(15, kCols).setTo(cv::Scalar(5, 5));
    const auto count = [](const cv::Mat& m, int x0, int x1, int y0, int y1) {
        return cv::countNonZero(m(cv::Range(y0, y1), cv::Range(x0, x1)));
    };
    // Mode 1: B at the same pixel.
    const cv::Mat m1 = Filter(a, b, 0.5f, 1);
    EXPECT_EQ(count(m1, 0, 15, 0, kRows), 15 * kRows);
    EXPECT_EQ(count(m1, 15, kCols, 0, kRows), 0);
    // Mode 2: B at the target, which must lie inside: targets of columns 0..12 return,
    // and the last row's targets leave the field.
    const cv::Mat m2 = Filter(a, b, 0.5f, 2);
    EXPECT_EQ(count(m2, 0, 13, 0, kRows - 1), 13 * (kRows - 1));
    // The total equals the count of the inner region, so nothing outside it was accepted.
    EXPECT_EQ(cv::countNonZero(m2), 13 * (kRows - 1));
    // Mode 3 accepts what mode 1 accepts, and closes the round trip through both targets
    // elsewhere when it is consistent.
    cv::Mat c = Flow(kRows, kCols, -2.0f, -1.0f);
    // From (5, 5) the forward trip is consistent: A leads to (7, 6), where B is (-2, -1), sum 0.
    // The backward trip is not: B leads to (6, 5), where A + B(p) = (3, 1) with a square of 10.
    // The two squares together are compared with twice the squared distance.
    c.at<cv::Vec2f>(5, 5) = cv::Vec2f(1, 0);  // p + B(p) = (6, 5); A there is (2, 1)
    const cv::Mat m3 = Filter(a, c, 0.5f, 3);
    EXPECT_EQ(m3.at<uint8_t>(5, 5), 0);  // |A + B(p)|² = 10; 2t = 0.5 < 0 + 10
    const cv::Mat m3wide = Filter(a, c, 2.5f, 3);
    EXPECT_EQ(m3wide.at<uint8_t>(5, 5), 255);  // t = 6.25 < 10, but 2t = 12.5 > 0 + 10
    // The last row is accepted too, although its forward targets leave the field: the comparison
    // at the same pixel already passes there.
    EXPECT_EQ(cv::countNonZero(m3wide), kRows * kCols);
}

TEST_F(FlowFieldTest, DistanceFilterSkipsMaskedPixels) {
    // The flows cancel out at every pixel, so any pixel that is not accepted was taken out by a
    // mask: 16 for the row in A's mask and 16 for the column in B's, with one pixel shared.
    const cv::Mat a = Flow(16, 16, 1, 1);
    const cv::Mat b = Flow(16, 16, -1, -1);
    cv::Mat maskA(16, 16, CV_8UC1, cv::Scalar(255));
    maskA.row(3).setTo(0);
    cv::Mat maskB(16, 16, CV_8UC1, cv::Scalar(255));
    maskB.col(4).setTo(0);
    const cv::Mat empty;
    EXPECT_EQ(cv::countNonZero(Filter(a, b, 1, 1, &maskA, &maskB)), 16 * 15);  // B mask only in mode 3
    EXPECT_EQ(cv::countNonZero(Filter(a, b, 1, 3, &maskA, &maskB)), 15 * 15);
    EXPECT_EQ(cv::countNonZero(Filter(a, b, 1, 3, &empty, &maskB)), 16 * 15);  // no data: no mask
}

TEST_F(FlowFieldTest, DistanceFilterRefusesBadArguments) {
    const cv::Mat good = Flow(8, 8, 0, 0);
    const cv::Mat small = Flow(7, 8, 0, 0);
    const cv::Mat grey(8, 8, CV_32FC1, cv::Scalar(0));
    const cv::Mat floatMask(8, 8, CV_32FC1, cv::Scalar(1));
    const cv::Mat smallMask(8, 7, CV_8UC1, cv::Scalar(1));
    struct Case {
        const char* name;
        const cv::Mat *a1, *b1, *ma1, *mb1;
        int32_t count;
        HRESULT code;
        const char* text;
    };
    // As with the inversion, element 0 is good and element 1 carries the fault. In the row "A
    // size" both flows of element 1 are small and agree with each other, so the size must be
    // compared with that of element 0.
    const Case cases[] = {
        {"256", &good, &good, nullptr, nullptr, 256, E_INVALIDARG, "count"},
        {"negative", &good, &good, nullptr, nullptr, -5, E_INVALIDARG, "count"},
        {"A type", &grey, &good, nullptr, nullptr, 2, E_INVALIDARG, "FlowA must CV_32FC2"},
        {"B type", &good, &grey, nullptr, nullptr, 2, E_INVALIDARG, "FlowB must CV_32FC2"},
        {"A size", &small, &small, nullptr, nullptr, 2, E_INVALIDARG, "FlowA must same size"},
        {"B size", &good, &small, nullptr, nullptr, 2, E_INVALIDARG, "FlowB must same size"},
        {"A mask type", &good, &good, &floatMask, nullptr, 2, E_INVALIDARG, "FlowAMask must CV_8UC1"},
        {"A mask size", &good, &good, &smallMask, nullptr, 2, E_INVALIDARG, "FlowAMask must same size"},
        {"B mask type", &good, &good, nullptr, &floatMask, 2, E_INVALIDARG, "FlowBMask must CV_8UC1"},
        {"B mask size", &good, &good, nullptr, &smallMask, 2, E_INVALIDARG, "FlowBMask must same size"},
        {"null B", &good, nullptr, nullptr, nullptr, 2, E_POINTER, "pResultMask[], pFlowA[], pFlowB[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat r0, r1;
        cv::Mat* r[] = {&r0, &r1};
        const cv::Mat* fa[] = {&good, c.a1};
        const cv::Mat* fb[] = {&good, c.b1};
        const cv::Mat* ma[] = {nullptr, c.ma1};
        const cv::Mat* mb[] = {nullptr, c.mb1};
        const auto [code, text] =
            Thrown([&] { CalcOpticalFlowDistanceMaskFilter(r, fa, ma, fb, mb, c.count, 1.0f, 1); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(r0.empty());  // the first element is prepared last: never reached
    }
}

}  // namespace
