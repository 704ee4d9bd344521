// Picture conversion between pixel formats: every pair against a per-pixel reference, the size
// selection of the row kernels, the refusals, and the row-kernel job on and off the pool.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "TessaryTest.h"
#include "media/ConvertMat.h"
#include "media/PixelFormats.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ThreadPool.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

// A fatal failure in SetUp makes gtest skip the test body, so a test never runs without the
// library or the pool. Both are brought up before the base fixture's own SetUp, which therefore
// starts with them already in place.
class ConvertMatTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), S_OK);  // a shared instance that stays
        TessaryTest::SetUp();
    }
};

// An unknown code is recorded as a failure but does not stop the test, because ASSERT macros
// cannot be used in a function that returns a value. The start value -1 is not a usable element
// type, so a lookup that wrote nothing shows up in later type comparisons.
int TypeOf(int32_t code) {
    int32_t type = -1;
    EXPECT_EQ(QuillaneFormat2Cv(code, &type), S_OK) << code;
    return type;
}

// The same seed gives the same picture on every run, so a failure can be repeated.
cv::Mat Random(int32_t code, int rows, int cols, uint64_t seed) {
    cv::Mat m(rows, cols, TypeOf(code));
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so 65536 and 256 are what let the largest
    // sample, 65535 or 255, occur.
    if (m.depth() == CV_16U) {
        rng.fill(m, cv::RNG::UNIFORM, 0, 65536);
    } else {
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    }
    return m;
}

// OpenCV's conversion of one BGR pixel.
cv::Vec3b Cvt(const cv::Vec3b& bgr, int code) {
    cv::Mat one(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
    cv::Mat out;
    cv::cvtColor(one, out, code);
    return out.at<cv::Vec3b>(0, 0);
}

// The target pixel's bytes as the pair defines them, from the source pixel's bytes.
std::vector<uint8_t> Reference(int32_t from, int32_t to, const uint8_t* p) {
    // Green counts twice and the shift drops the fraction: 10, 20, 31 gives 81 >> 2 = 20. The
    // weights add up to 4, so the result stays within a byte.
    auto grey = [](int b, int g, int r) { return static_cast<uint8_t>((b + 2 * g + r) >> 2); };
    // Writes 16-bit values low byte first. 200 * 257 = 51400 = 0xC8C8 becomes C8 C8, and 255 * 257
    // = 65535 fills the word, which is how the cases below widen a byte to full range.
    auto words = [](std::initializer_list<int> values) {
        std::vector<uint8_t> bytes;
        for (int v : values) {
            bytes.push_back(static_cast<uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
        return bytes;
    };
    // Computed for every pair, though the cases that use it have source 1 or 2, whose first three
    // bytes are B, G, R. For other sources the result is meaningless and unused; the read stays in
    // bounds because each source format in the test has at least three bytes per pixel.
    const cv::Vec3b bgr(p[0], p[1], p[2]);
    const cv::Vec3b yuv = Cvt(bgr, cv::COLOR_BGR2YUV);
    // Both codes fit one key because they stay below 100: 2 -> 17 is 217 and 21 -> 20 is 2120.
    switch (from * 100 + to) {
        case 102:
            return {p[0], p[1], p[2]};
        case 117:
        case 217:
            return {grey(p[0], p[1], p[2])};
        case 120:
        case 220:
            // OpenCV returns Y, U, V and the target stores them reversed, so luma is the third
            // byte. That is why 617 and 2017 simply take p[2].
            return {yuv[2], yuv[1], yuv[0]};
        case 121:
        case 221:
            return words({yuv[2] * 257, yuv[1] * 257, yuv[0] * 257});
        case 201:
            return {p[0], p[1], p[2], 255};
        case 203:
            return {255, p[2], p[1], p[0]};
        case 206:
            return {yuv[2], yuv[1], yuv[0], 255};
        case 211:
            // Each colour byte is the second byte of its word with a zero before it, and alpha is
            // FF FF. Case 1117 reads the same layout back through p[7], p[5] and p[3].
            return {0xFF, 0xFF, 0, p[2], 0, p[1], 0, p[0]};
        case 215:
            return words({yuv[2] * 257, yuv[1] * 257, yuv[0] * 257, 65535});
        case 302:
            return {p[3], p[2], p[1]};
        case 317:
            return {grey(p[3], p[2], p[1])};
        case 617:
        case 2017:
            return {p[2]};
        case 1117:
            return {grey(p[7], p[5], p[3])};
        case 1517:
        case 2117:
            // Luma is the third word, and p[5] is its high byte, so the value is cut off rather
            // than rounded, unlike 2120.
            return {p[5]};
        // Undoes the widening by 257 with rounding to nearest: 51400 / 257 = 200. The bytes are
        // copied into words first because p need not be aligned for 16-bit access.
        case 2120: {
            uint16_t w[3];
            std::memcpy(w, p, sizeof w);
            return {static_cast<uint8_t>(cvRound(w[0] / 257.0)), static_cast<uint8_t>(cvRound(w[1] / 257.0)),
                    static_cast<uint8_t>(cvRound(w[2] / 257.0))};
        }
    }
    // Reached when a pair has no case above. The empty result then differs in size from the
    // target's element, so every pixel counts as wrong as well.
    ADD_FAILURE() << "no reference for " << from << " -> " << to;
    return {};
}

// Differences of target from the per-pixel reference (0 when equal).
int CompareWithReference(int32_t from, int32_t to, const cv::Mat& source, const cv::Mat& target) {
    int wrong = 0;
    for (int y = 0; y < source.rows; ++y) {
        for (int x = 0; x < source.cols; ++x) {
            const std::vector<uint8_t> want = Reference(from, to, source.ptr(y, x));
            // The size is compared first, so memcmp never reads past a target pixel that is
            // smaller than the reference. A pixel counts once however many of its bytes differ.
            if (want.size() != target.elemSize() || std::memcmp(target.ptr(y, x), want.data(), want.size()) != 0) {
                ++wrong;
            }
        }
    }
    return wrong;
}

TEST_F(ConvertMatTest, EveryPairAgainstAPerPixelReference) {
    // Each pair listed here needs a matching case in Reference.
    const std::pair<int32_t, int32_t> pairs[] = {
        {1, 2},  {1, 17}, {1, 20},  {1, 21},  {2, 1},   {2, 3},   {2, 6},   {2, 11},  {2, 15},  {2, 17},
        {2, 20}, {2, 21}, {3, 2},   {3, 17},  {6, 17},  {11, 17}, {15, 17}, {20, 17}, {21, 17}, {21, 20},
    };
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        // The seed is built from the pair, 102 for 1 -> 2, so each pair gets its own picture. Both
        // sides are odd, so rows and columns do not divide evenly into blocks of two.
        const cv::Mat source = Random(from, 37, 23, static_cast<uint64_t>(from * 100 + to));
        cv::Mat target;
        ASSERT_EQ(ConvertMat(&target, to, source, from, false, nullptr), S_OK);
        // Type and size are asserted before the comparison because CompareWithReference addresses
        // the target by source coordinates; a smaller target would be read out of bounds.
        ASSERT_EQ(target.type(), TypeOf(to));
        ASSERT_EQ(target.size(), source.size());
        EXPECT_EQ(CompareWithReference(from, to, source, target), 0);
    }
}

// The grey and luma kernels at full, half-width and half size, and the ARGB-to-BGR kernel.
TEST_F(ConvertMatTest, SizeSelection) {
    // The luma or weighted grey of one source pixel, before the shift.
    struct Kernel {
        int32_t from;
        int32_t to;
        // Left unshifted so that a block can be added up exactly and shifted once at the end.
        std::function<int(const uint8_t*)> value;
        int shift;  // of one pixel
    };
    const Kernel kernels[] = {
        {1, 17, [](const uint8_t* p) { return p[0] + 2 * p[1] + p[2]; }, 2},
        {2, 17, [](const uint8_t* p) { return p[0] + 2 * p[1] + p[2]; }, 2},
        {3, 17, [](const uint8_t* p) { return p[3] + 2 * p[2] + p[1]; }, 2},
        {11, 17, [](const uint8_t* p) { return p[7] + 2 * p[5] + p[3]; }, 2},
        {6, 17, [](const uint8_t* p) { return p[2]; }, 0},
        {15, 17, [](const uint8_t* p) { return p[5]; }, 0},
        {20, 17, [](const uint8_t* p) { return p[2]; }, 0},
        {21, 17, [](const uint8_t* p) { return p[5]; }, 0},
    };
    struct Request {
        cv::Size source;
        cv::Size requested;
        cv::Size output;
    };
    // The rows fit this rule: half size when both sides equal half or both are smaller than half,
    // half width when the width is exactly half but the height does not fit that, full size
    // otherwise. So 320x100 gives half width, while 100x480 gives full size although its width is
    // smaller. Halves round down: 5x3 becomes 2x1.
    const Request requests[] = {
        {{640, 480}, {320, 240}, {320, 240}},  // half
        {{640, 480}, {100, 100}, {320, 240}},  // both smaller: half
        {{640, 480}, {320, 480}, {320, 480}},  // half width
        {{640, 480}, {320, 100}, {320, 480}},  // half width
        {{640, 480}, {321, 240}, {640, 480}},  // full
        {{640, 480}, {100, 480}, {640, 480}},  // full
        {{5, 3}, {2, 1}, {2, 1}},              // odd: last column and row left out
    };
    for (const Kernel& k : kernels) {
        for (const Request& r : requests) {
            SCOPED_TRACE(std::to_string(k.from) + " at " + std::to_string(r.requested.width) + "x" +
                         std::to_string(r.requested.height));
            const cv::Mat source = Random(k.from, r.source.height, r.source.width, 7);
            cv::Mat target;
            ASSERT_EQ(ConvertMat(&target, k.to, source, k.from, false, &r.requested), S_OK);
            ASSERT_EQ(target.size(), r.output);
            // The block size comes from the actual output, which the assertion above has tied to
            // the expected one. For 5x3 to 2x1 both factors are 2, so column 4 and row 2 are never
            // read.
            const int sx = target.cols < source.cols ? 2 : 1;
            const int sy = target.rows < source.rows ? 2 : 1;
            // Every halved side doubles the number of samples and adds one to the shift. Weighted
            // grey at half size shifts by 2 + 1 + 1 = 4: four pixels of weight 4 sum to at most
            // 4080, and 4080 >> 4 = 255.
            const int shift = k.shift + (sx == 2 ? 1 : 0) + (sy == 2 ? 1 : 0);
            int wrong = 0;
            for (int y = 0; y < target.rows; ++y) {
                for (int x = 0; x < target.cols; ++x) {
                    int sum = 0;
                    for (int dy = 0; dy < sy; ++dy) {
                        for (int dx = 0; dx < sx; ++dx) sum += k.value(source.ptr(sy * y + dy, sx * x + dx));
                    }
                    if (target.at<uint8_t>(y, x) != (sum >> shift)) ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }

    // ARGB to BGR: full or half (the top-left pixel of each block); no half width.
    const cv::Mat argb = Random(3, 480, 640, 11);
    for (const Request& r : {Request{{640, 480}, {320, 480}, {640, 480}}, Request{{640, 480}, {320, 240}, {320, 240}},
                             Request{{640, 480}, {100, 30}, {320, 240}}}) {
        cv::Mat bgr;
        ASSERT_EQ(ConvertMat(&bgr, 2, argb, 3, false, &r.requested), S_OK);
        ASSERT_EQ(bgr.size(), r.output);
        // One step serves both axes, since this kernel halves both sides or neither.
        const int step = bgr.cols < argb.cols ? 2 : 1;
        int wrong = 0;
        for (int y = 0; y < bgr.rows; ++y) {
            for (int x = 0; x < bgr.cols; ++x) {
                const uint8_t* p = argb.ptr(step * y, step * x);
                if (bgr.at<cv::Vec3b>(y, x) != cv::Vec3b(p[3], p[2], p[1])) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    // Other pairs ignore the requested size.
    const cv::Size half(320, 240);
    cv::Mat bgra;
    ASSERT_EQ(ConvertMat(&bgra, 1, Random(2, 480, 640, 3), 2, false, &half), S_OK);
    EXPECT_EQ(bgra.size(), cv::Size(640, 480));
}

TEST_F(ConvertMatTest, SampleValuesAndByteLayouts) {
    const cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(10, 20, 31));
    cv::Mat grey;
    ASSERT_EQ(ConvertMat(&grey, 17, bgr, 2, false, nullptr), S_OK);
    EXPECT_EQ(grey.at<uint8_t>(0, 0), 20);  // (10 + 40 + 31) >> 2

    cv::Mat argb16;
    ASSERT_EQ(ConvertMat(&argb16, 11, bgr, 2, false, nullptr), S_OK);
    ASSERT_EQ(argb16.type(), CV_16UC4);
    // Compared as bytes, not as words, so the order inside each 16-bit sample is pinned down too:
    // red 31 is stored as 0, 31.
    const uint8_t want[8] = {0xFF, 0xFF, 0, 31, 0, 20, 0, 10};
    EXPECT_EQ(std::memcmp(argb16.data, want, 8), 0);
}

TEST_F(ConvertMatTest, RefusalsAndWhatTheyLeave) {
    const cv::Mat bgr = Random(2, 6, 8, 1);
    cv::Mat target;
    EXPECT_EQ(ConvertMat(nullptr, 17, bgr, 2, false, nullptr), E_POINTER);
    EXPECT_EQ(ConvertMat(&target, 17, cv::Mat(), 2, false, nullptr), E_POINTER);
    // An unknown target code is refused before the target is touched, which the empty check below
    // confirms for both codes.
    EXPECT_EQ(ConvertMat(&target, 4, bgr, 2, false, nullptr), E_NOT_FOUND);
    EXPECT_EQ(ConvertMat(&target, 99, bgr, 2, false, nullptr), E_NOT_FOUND);
    EXPECT_TRUE(target.empty());

    // An unsupported pair leaves the full-size target made.
    EXPECT_EQ(ConvertMat(&target, 18, bgr, 2, false, nullptr), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(target.type(), CV_16UC1);
    EXPECT_EQ(target.size(), bgr.size());

    // A source whose element type is not its format's is refused before anything is made or
    // read: the kernels read bytes at the format's fixed offsets.
    struct Mismatch {
        int32_t from;
        int32_t to;
        int type;
    };
    // The rows cover elements too small for their format, such as three bytes for format 1, which
    // has four, and one too large. The last row shows that the check also applies when both
    // formats are the same and no kernel would run.
    for (const Mismatch m : {Mismatch{1, 17, CV_8UC3}, Mismatch{11, 17, CV_8UC4}, Mismatch{3, 2, CV_8UC1},
                             Mismatch{21, 20, CV_8UC3}, Mismatch{2, 2, CV_8UC4}}) {
        SCOPED_TRACE(std::to_string(m.from) + " from type " + std::to_string(m.type));
        const cv::Mat wrong(4, 4, m.type, cv::Scalar::all(1));
        // The small picture with its remembered address shows whether a refused call reallocated
        // or replaced the target.
        cv::Mat kept(2, 2, CV_8UC1, cv::Scalar(5));
        const uint8_t* before = kept.data;
        EXPECT_EQ(ConvertMat(&kept, m.to, wrong, m.from, false, nullptr), E_INVALIDARG);
        EXPECT_EQ(kept.data, before);
        EXPECT_EQ(kept.size(), cv::Size(2, 2));
    }
    EXPECT_EQ(ConvertMat(&target, 17, bgr, 4, false, nullptr), E_NOT_FOUND);  // no such source format
}

TEST_F(ConvertMatTest, SameFormatsShareOrCopy) {
    cv::Mat source = Random(1, 4, 5, 2);
    cv::Mat shared;
    ASSERT_EQ(ConvertMat(&shared, 1, source, 1, false, nullptr), S_OK);
    EXPECT_EQ(shared.data, source.data);
    // Starts out sharing the source's pixels, so the forced copy has to detach the target instead
    // of writing into the shared buffer. The 1x1 request must have no effect on a same-format
    // call.
    cv::Mat copied = shared;
    const cv::Size ignored(1, 1);
    ASSERT_EQ(ConvertMat(&copied, 1, source, 1, true, &ignored), S_OK);
    EXPECT_NE(copied.data, source.data);
    EXPECT_EQ(cv::norm(copied, source, cv::NORM_INF), 0.0);
    ASSERT_EQ(ConvertMat(&source, 1, source, 1, false, nullptr), S_OK);
    EXPECT_EQ(source.data, shared.data);

    // A target of the output's size and type is written in place; the target may be the source.
    cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(0));
    const uint8_t* place = grey.data;
    ASSERT_EQ(ConvertMat(&grey, 17, source, 1, false, nullptr), S_OK);
    EXPECT_EQ(grey.data, place);
    // The target needs a new one-channel buffer while it is also the source, so the source pixels
    // must outlive that change. Equality with the separately converted grey picture shows that
    // they do.
    cv::Mat self = source.clone();
    ASSERT_EQ(ConvertMat(&self, 17, self, 1, false, nullptr), S_OK);
    EXPECT_EQ(cv::norm(self, grey, cv::NORM_INF), 0.0);
}

// A pool that refuses every job.
class RefusingPool final : public IThreadPool {
public:
    HRESULT Release() override { return 0; }
    int32_t GetThreadCount() override { return 4; }
    bool SetTrace(bool) override { return false; }
    HRESULT SetPriority(int32_t) override { return 0; }
    // Sets the abort flag and answers a negative status without ever calling the job, so nothing
    // gets converted.
    int32_t Perform(IThreadFunction*, uint8_t* abortFlag, bool, const char*, uint32_t) override {
        SetAbortFlag(abortFlag);
        return -1;
    }
};

TEST_F(ConvertMatTest, RowKernelsOnAndOffThePool) {
    const cv::Mat bgra = Random(1, 1080, 1920, 5);
    const cv::Size half(960, 540);
    // Null asks for full size. The cast gives both list entries one type, which the loop's
    // initializer list needs.
    for (const cv::Size* size : {static_cast<const cv::Size*>(nullptr), &half}) {
        cv::Mat pooled;
        cv::Mat inline_;
        ASSERT_EQ(ConvertMatOnPool(GetThreadPoolLevel1(), &pooled, 17, bgra, 1, false, size), S_OK);
        // With no pool given, the result serves as the reference: splitting the rows into jobs
        // must not change a single byte.
        ASSERT_EQ(ConvertMatOnPool(nullptr, &inline_, 17, bgra, 1, false, size), S_OK);
        EXPECT_EQ(pooled.size(), size ? *size : bgra.size());
        EXPECT_EQ(cv::norm(pooled, inline_, cv::NORM_INF), 0.0);
    }

    // A job the pool did not run answers its failure: the picture was not converted.
    RefusingPool refusing;
    cv::Mat grey;
    StartCapture();
    const HRESULT hr = ConvertMatOnPool(&refusing, &grey, 17, bgra, 1, false, nullptr);
    // The capture ends before the checks, so their own output does not land in the captured text.
    const std::string text = StopCapture();
    EXPECT_LT(hr, 0);
    EXPECT_NE(text.find("Run"), std::string::npos) << text;
}

}  // namespace
