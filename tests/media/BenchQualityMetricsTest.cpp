// Quality figures of the stabilisation benchmark: motion fit, centre PSNR, frequency shares,
// and the bench's read-only view of an engine data stream.
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "TessaryTest.h"
#include "bench/stab/QualityMetrics.h"
#include "bench/stab/ShakyClip.h"
#include "bench/stab/StreamView.h"

using namespace QuillaneBench;
using TessaryTesting::TessaryTest;

namespace {

constexpr double kPi = 3.14159265358979323846;

// OpenCV's TBB workers are not instrumented, so under ThreadSanitizer OpenCV runs on the
// calling thread; the bench's own threads stay.
class BenchQualityMetricsTest : public TessaryTest {
protected:
    // The thread count is a process-wide OpenCV setting, so the old value is saved before one
    // thread is forced; without TearDown's restore, later tests in the same binary would also run
    // on one thread.
    void SetUp() override {
        TessaryTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        savedThreads_ = cv::getNumThreads();
        cv::setNumThreads(1);
#endif
    }
    void TearDown() override {
#if defined(__SANITIZE_THREAD__)
        cv::setNumThreads(savedThreads_);
#endif
        TessaryTest::TearDown();
    }
    // Written and read only in thread-sanitizer builds; in other builds it stays 0 and must not be
    // handed to OpenCV.
    int savedThreads_ = 0;
};

// Frame motion and PSNR are measured on one channel, so the four-channel still is reduced first,
// into a matrix of its own that leaves the still unchanged.
cv::Mat Grey(const cv::Mat& bgra) {
    cv::Mat g;
    cv::cvtColor(bgra, g, cv::COLOR_BGRA2GRAY);
    return g;
}

// A view of `still` of the given size whose centre moved by (dx, dy), turned by `angle` and
// scaled by `scale` relative to the plain centred view.
cv::Mat View(const cv::Mat& still, cv::Size size, double dx, double dy, double angle, double scale) {
    // The matrix maps source to target: it turns and scales about the still's centre, then puts
    // that centre at the view's centre plus (dx, dy). Centres are (size - 1) / 2 because pixel
    // coordinates name pixel centres. For a still 1500 wide and a view 640 wide with no turn or
    // scaling, x moves by 319.5 - 749.5 + dx = -430 + dx, so 749.5 lands on 319.5 + dx.
    const double c = scale * std::cos(angle), s = scale * std::sin(angle);
    const double sx = 0.5 * (still.cols - 1), sy = 0.5 * (still.rows - 1);
    const double tx = 0.5 * (size.width - 1) + dx, ty = 0.5 * (size.height - 1) + dy;
    const cv::Matx23d m(c, -s, tx - (c * sx - s * sy), s, c, ty - (s * sx + c * sy));
    cv::Mat out;
    cv::warpAffine(still, out, m, size, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    return out;
}

// Makes pairs of views of one still with a known shift, turn and scale and expects the estimator
// to give those numbers back. The still is larger than both view sizes, so content moving in at an
// edge is real texture and not replicated border.
TEST_F(BenchQualityMetricsTest, FrameMotionRecoversKnownSimilarity) {
    const cv::Mat still = Grey(MakeTexturedStill(1500, 900, 11));
    struct Case {
        cv::Size size;
        int trackWidth;
        // The shift is in pixels of the full-size view and the angle in degrees; View and
        // FrameMotion use radians, hence the conversions on the way in and out.
        double dx, dy, angleDeg, scale;
    } cases[] = {
        {{640, 360}, 960, 0.0, 0.0, 0.0, 1.0},    {{640, 360}, 960, 3.25, -1.5, 0.0, 1.0},
        {{640, 360}, 960, -14.0, 9.0, 0.0, 1.0},  {{640, 360}, 960, 2.0, 1.0, 0.6, 1.0},
        {{640, 360}, 960, 0.0, 0.0, -0.9, 1.0},   {{640, 360}, 960, 1.0, -2.0, 0.0, 1.05},
        {{1280, 720}, 640, 6.5, -4.0, 0.3, 1.0},  // tracked at half size, reported at full size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " d=(" << c.dx << ", " << c.dy << ") angle " << c.angleDeg
                                        << " scale " << c.scale);
        const cv::Mat from = View(still, c.size, 0, 0, 0, 1);
        const cv::Mat to = View(still, c.size, c.dx, c.dy, c.angleDeg * kPi / 180, c.scale);
        MotionOptions options;
        options.TrackWidth = c.trackWidth;
        const FrameMotion m = EstimateFrameMotion(from, to, options);
        // The other fields are worth comparing only after a successful fit, so the test stops here
        // otherwise.
        ASSERT_TRUE(m.Valid);
        // Width of one tracked pixel in full-size pixels, so the tolerance grows with the
        // reduction. At 640 wide with a track width of 960 it is 640 / 640 = 1, giving 0.1; at
        // 1280 tracked at 640 it is 2, giving 0.2. Angle and scale do not depend on pixel size and
        // keep fixed tolerances.
        const double pixel = static_cast<double>(c.size.width) / std::min(c.size.width, c.trackWidth);
        EXPECT_NEAR(m.Dx, c.dx, 0.1 * pixel);
        EXPECT_NEAR(m.Dy, c.dy, 0.1 * pixel);
        EXPECT_NEAR(m.Angle * 180 / kPi, c.angleDeg, 0.02);
        EXPECT_NEAR(m.Scale, c.scale, 0.002);
    }
}

// A uniform frame has nothing to follow, so the estimate must say it is invalid; a valid zero
// motion would pass for a perfectly still picture.
TEST_F(BenchQualityMetricsTest, FrameMotionOfFeaturelessFramesIsInvalid) {
    const cv::Mat flat(240, 320, CV_8UC1, cv::Scalar(90));
    EXPECT_FALSE(EstimateFrameMotion(flat, flat).Valid);
}

TEST_F(BenchQualityMetricsTest, CentrePsnrMeasuresOnlyTheCentre) {
    const cv::Mat a = Grey(MakeTexturedStill(200, 100, 2));
    // Identical pictures have zero error, for which the logarithm has no finite value; the
    // function returns exactly 100 instead.
    EXPECT_EQ(CentrePsnr(a, a, 0.7), 100.0);

    // A difference of 5 grey levels everywhere: 20 log10(255 / 5).
    cv::Mat low = cv::min(a, 250), high = low + 5;
    // Clamping to 250 first keeps the sum at or below 255, so no pixel saturates and the mean
    // square error is exactly 25. The result is 20 log10(51), about 34.15 dB.
    EXPECT_NEAR(CentrePsnr(low, high, 0.7), 20 * std::log10(255.0 / 5.0), 1e-9);

    // Changes confined to a border of 20 % are outside a 60 % centre crop but inside the whole frame.
    cv::Mat framed = a.clone();
    // The changes end exactly where the crop begins: 60 % of 200 x 100 is 120 x 60, which starts
    // at column 40 and row 20. A crop one pixel too large on the top or left would take in changed
    // pixels and miss the 100.
    framed.rowRange(0, 20).setTo(0);
    framed.colRange(0, 40).setTo(255);
    EXPECT_EQ(CentrePsnr(a, framed, 0.6), 100.0);
    EXPECT_LT(CentrePsnr(a, framed, 1.0), 20.0);
}

// Uses series whose spectrum is known: two cycles in 120 samples, a sign change at every sample
// (the highest frequency there is), and seeded noise, which spreads over all frequencies and so
// leaves only a small part in the low band.
TEST_F(BenchQualityMetricsTest, LowFrequencyShareSeparatesSlowFromFastMotion) {
    const int n = 120;
    std::vector<double> slow(n), alternating(n), noise(n), constant(n, 3.0);
    cv::RNG rng(5);
    for (int i = 0; i < n; ++i) {
        slow[i] = 4.0 * std::sin(2 * kPi * 2 * i / n + 0.3);
        alternating[i] = (i % 2) ? 1.0 : -1.0;
        noise[i] = rng.gaussian(1.0);
    }
    EXPECT_GT(LowFrequencyShare({slow}), 0.99);
    EXPECT_LT(LowFrequencyShare({alternating}), 0.01);
    EXPECT_LT(LowFrequencyShare({noise}), 0.25);
    // A constant has no motion once its mean is left out, and three samples are too few; both must
    // give exactly 0 and not a division by zero.
    EXPECT_EQ(LowFrequencyShare({constant}), 0.0);
    EXPECT_EQ(LowFrequencyShare({{1.0, 2.0, 3.0}}), 0.0);
    // Joint share: equal energy in a slow and a fast series gives one half.
    std::vector<double> slowUnit(n), fastUnit(n);
    for (int i = 0; i < n; ++i) {
        // 3 and 40 are whole cycle counts over the 120 samples, so each sine's energy sits at one
        // frequency without leaking. Both have energy 120 / 2 = 60, so the joint share is 60 /
        // 120, which is why 1e-9 is a fair tolerance.
        slowUnit[i] = std::sin(2 * kPi * 3 * i / n);
        fastUnit[i] = std::sin(2 * kPi * 40 * i / n);
    }
    EXPECT_NEAR(LowFrequencyShare({slowUnit, fastUnit}), 0.5, 1e-9);
}

// The figure is the RMS of what remains after a Gaussian low pass is taken away. The one-cycle pan
// almost vanishes, while the shake of 1.5 that flips sign at each frame is smoothed out of the low
// pass and so stays whole in the remainder.
TEST_F(BenchQualityMetricsTest, HighFrequencyRmsIgnoresIntendedMotion) {
    const int n = 200;
    std::vector<double> pan(n), shake(n), zero(n, 0.0);
    for (int i = 0; i < n; ++i) {
        pan[i] = 10.0 * std::sin(2 * kPi * i / n);
        shake[i] = pan[i] + ((i % 2) ? 1.5 : -1.5);
    }
    EXPECT_LT(HighFrequencyRms(pan, zero, 3.0), 0.04);
    EXPECT_NEAR(HighFrequencyRms(shake, zero, 3.0), 1.5, 0.04);
    // The two axes add as squares: sqrt(1.5² + 1.5²) = 1.5 sqrt(2), about 2.12.
    EXPECT_NEAR(HighFrequencyRms(shake, shake, 3.0), 1.5 * std::sqrt(2.0), 0.06);

    // A single sample has no neighbours, so the filter weights must still sum to 1 for the value
    // to come back.
    const std::vector<double> one = GaussianLowPass({7.0}, 3.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 7.0, 1e-12);
    // A straight line passes unchanged, ends included.
    std::vector<double> line(40);
    for (int i = 0; i < 40; ++i) line[static_cast<size_t>(i)] = 0.5 * i - 1.0;
    const std::vector<double> smoothed = GaussianLowPass(line, 4.0);
    // The ends are the hard part. Averaging only the samples that exist, or repeating the end one,
    // would pull the first value above -1.0 because its neighbours on the inside are larger.
    for (size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(smoothed[i], line[i], 1e-12);
}

TEST_F(BenchQualityMetricsTest, ZoomFiguresGiveTheCroppedArea) {
    const ZoomFigures z = SummariseZoom({1.0, 1.1, 1.25});
    EXPECT_EQ(z.Frames, 3);
    EXPECT_NEAR(z.Mean, 3.35 / 3, 1e-12);
    EXPECT_EQ(z.Worst, 1.25);
    // A zoom z shows 1 / z² of the area, so a worst zoom of 1.25 crops 1 - 1 / 1.5625 = 0.36 of
    // the picture.
    EXPECT_NEAR(z.WorstCrop(), 1 - 1 / 1.5625, 1e-12);
    // An empty series must report zero frames, so a caller can tell it from a measured one.
    EXPECT_EQ(SummariseZoom({}).Frames, 0);
}

// ---- Data stream view ------------------------------------------------------------------------

struct Item {
    // Items are written in list order and keys may repeat, which the test of the last key relies
    // on.
    StreamKey key;
    std::vector<uint8_t> payload;
};

// A stream as the engine lays it out: header, item table, payloads without padding.
std::vector<uint8_t> MakeStream(const std::vector<Item>& items) {
    // The header holds the magic at 0, the total size as 64 bits at 16 and the item count as 32
    // bits at 24. Each table entry holds its key at 0, offset at 16 and length at 24, with offsets
    // counted from the start of the stream. The damage cases below write to these same positions,
    // so a change of layout must be made in both.
    uint64_t size = kStreamHeaderSize + kStreamItemSize * items.size();
    for (const Item& i : items) size += i.payload.size();
    std::vector<uint8_t> s(size, 0);
    std::memcpy(s.data(), kStreamMagic.Bytes, 16);
    std::memcpy(s.data() + 16, &size, 8);
    const uint32_t count = static_cast<uint32_t>(items.size());
    std::memcpy(s.data() + 24, &count, 4);
    uint64_t offset = kStreamHeaderSize + kStreamItemSize * items.size();
    for (size_t k = 0; k < items.size(); ++k) {
        uint8_t* entry = s.data() + kStreamHeaderSize + kStreamItemSize * k;
        const uint64_t length = items[k].payload.size();
        std::memcpy(entry, items[k].key.Bytes, 16);
        std::memcpy(entry + 16, &offset, 8);
        std::memcpy(entry + 24, &length, 8);
        // An empty vector's data() may be null, and memcpy must not be given null even for zero
        // bytes.
        if (length > 0) std::memcpy(s.data() + offset, items[k].payload.data(), length);
        offset += length;
    }
    return s;
}

// The payload is a 64-bit record count followed by 48-byte records, so three zooms take 8 + 3 x 48
// = 152 bytes. The matrices are the identity, which leaves the zoom as the only thing that differs
// between frames.
std::vector<uint8_t> SmoothPayload(const std::vector<float>& zooms) {
    std::vector<uint8_t> p(8 + 48 * zooms.size(), 0);
    const int64_t count = static_cast<int64_t>(zooms.size());
    std::memcpy(p.data(), &count, 8);
    for (size_t i = 0; i < zooms.size(); ++i) {
        StreamFrameMatrix r{};
        r.M[0] = r.M[4] = r.M[8] = 1.0f;
        r.FrameZoom = zooms[i];
        std::memcpy(p.data() + 8 + 48 * i, &r, 48);
    }
    return p;
}

// The caller names T, as in Store<uint32_t>(s, 24, 0), because T sets how many bytes are
// overwritten; a plain literal would write the width of an int. The copy by bytes also works at
// unaligned positions.
template <class T>
void Store(std::vector<uint8_t>& s, uint64_t at, T v) {
    std::memcpy(s.data() + at, &v, sizeof(T));
}

TEST_F(BenchQualityMetricsTest, StreamViewReadsPayloadsAndTakesTheLastKey) {
    StreamMediaInfo media{1920, 1080, 960, 540, 0, 0, 1.0f, 29.97f, 3};
    std::vector<uint8_t> mediaBytes(36);
    std::memcpy(mediaBytes.data(), &media, 36);
    // The media key appears twice, first with filler bytes and last with the real record, so
    // reading a ScanWidth of 960 shows that the last one wins. The 104 settings bytes make room
    // for two records of 52.
    std::vector<uint8_t> s = MakeStream({{kKeyMediaInfo, std::vector<uint8_t>(36, 0xEE)},
                                         {kKeySmoothFrameMatrix, SmoothPayload({1.0f, 1.1f, 1.2f})},
                                         {kKeySettingsB, std::vector<uint8_t>(104, 0)},
                                         {kKeyMediaInfo, mediaBytes}});
    StreamView view;
    ASSERT_TRUE(view.Attach(s.data(), s.size())) << view.Error();
    EXPECT_EQ(view.ItemCount(), 4u);
    StreamMediaInfo read{};
    ASSERT_TRUE(view.ReadMediaInfo(&read));
    EXPECT_EQ(read.ScanWidth, 960);
    EXPECT_EQ(read.FrameCount, 3);
    std::vector<StreamFrameMatrix> frames;
    ASSERT_TRUE(view.ReadSmoothFrames(&frames));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FLOAT_EQ(frames[2].FrameZoom, 1.2f);
    StreamItemRef camera;
    EXPECT_FALSE(view.Find(kKeyCameraIntrinsic, &camera));

    // The caller's duty after a build: requested record at 0, applied record at 52.
    T_SettingsB requested{}, applied{};
    // The two records differ on purpose, so that the reads below can tell which one landed where
    // and which one the zoom calculation uses.
    requested.BorderParam = 6;
    applied.BorderParam = 2;
    applied.ViewScale = 0x8000;
    ASSERT_TRUE(WriteStreamSettings(s.data(), s.size(), requested, applied, 42));
    StreamItemRef settings;
    ASSERT_TRUE(view.Find(kKeySettingsB, &settings));
    int32_t word = 0;
    std::memcpy(&word, s.data() + settings.Offset + 20, 4);
    EXPECT_EQ(word, 6);
    // The last argument of WriteStreamSettings goes into the word at 48 of both records, that is
    // at 48 and at 52 + 48 = 100.
    std::memcpy(&word, s.data() + settings.Offset + 48, 4);
    EXPECT_EQ(word, 42);
    std::memcpy(&word, s.data() + settings.Offset + 52 + 20, 4);
    EXPECT_EQ(word, 2);
    std::memcpy(&word, s.data() + settings.Offset + 100, 4);
    EXPECT_EQ(word, 42);

    // Rendered zoom with BorderParam 2 and view scale 0.5; past the records the zoom is 1.
    std::vector<double> zooms;
    // Border 2 scales the excess over 1: 1 + (1.2 - 1) x 0.5 = 1.1. The requested border 6 would
    // have left 1.2, so this also shows that the applied record is used. Four frames are asked for
    // but only three are stored.
    ASSERT_TRUE(StreamRenderedZooms(view, 4, &zooms));
    ASSERT_EQ(zooms.size(), 4u);
    EXPECT_NEAR(zooms[0], 1.0, 1e-6);
    EXPECT_NEAR(zooms[1], 1.05, 1e-6);
    EXPECT_NEAR(zooms[2], 1.1, 1e-6);
    EXPECT_NEAR(zooms[3], 1.0, 1e-6);
}

TEST_F(BenchQualityMetricsTest, StreamViewRefusesDamagedStreams) {
    // The second payload is 8 + 2 x 48 = 104 bytes and ends the stream, so a claimed size of 200
    // runs past the end. In the wrap case, offset plus size overflows 64 bits to a small number,
    // which a plain check of the sum against the stream size would accept.
    const std::vector<uint8_t> good = MakeStream(
        {{kKeyMediaInfo, std::vector<uint8_t>(36, 0)}, {kKeySmoothFrameMatrix, SmoothPayload({1.0f, 1.0f})}});
    struct Case {
        const char* name;
        size_t bufferSize;  // bytes handed to Attach
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"truncated buffer", good.size() - 1, [](std::vector<uint8_t>&) {}},
        {"shorter than a header", 31, [](std::vector<uint8_t>&) {}},
        {"wrong magic", good.size(), [](std::vector<uint8_t>& s) { s[15] ^= 1; }},
        {"item count 0", good.size(), [](std::vector<uint8_t>& s) { Store<uint32_t>(s, 24, 0); }},
        {"item count 1000", good.size(), [](std::vector<uint8_t>& s) { Store<uint32_t>(s, 24, 1000); }},
        {"item table past the end", good.size(), [](std::vector<uint8_t>& s) { Store<uint32_t>(s, 24, 9); }},
        {"stream size below the header", good.size(), [](std::vector<uint8_t>& s) { Store<uint64_t>(s, 16, 8); }},
        {"offset past the end", good.size(),
         [](std::vector<uint8_t>& s) { Store<uint64_t>(s, kStreamHeaderSize + kStreamItemSize + 16, s.size() + 1); }},
        {"size past the end", good.size(),
         [](std::vector<uint8_t>& s) { Store<uint64_t>(s, kStreamHeaderSize + kStreamItemSize + 24, 200); }},
        {"offset plus size wraps", good.size(),
         [](std::vector<uint8_t>& s) { Store<uint64_t>(s, kStreamHeaderSize + kStreamItemSize + 24, ~uint64_t{0} - 50); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = good;
        c.damage(s);
        // An exact-size copy, so that reading one byte too far is a sanitizer finding.
        std::vector<uint8_t> exact(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(c.bufferSize));
        StreamView view;
        EXPECT_FALSE(view.Attach(exact.data(), exact.size()));
        EXPECT_FALSE(view.Error().empty());
    }

    // A smooth payload whose size disagrees with its count is not read.
    std::vector<uint8_t> s = good;
    // This is the count at the start of the smooth payload, which lies behind the header, two
    // table entries and 36 media bytes. A count of 3 needs 152 bytes where 104 are present. Attach
    // still succeeds, since it does not look into payloads; the read has to refuse.
    Store<int64_t>(s, kStreamHeaderSize + 2 * kStreamItemSize + 36, 3);
    StreamView view;
    ASSERT_TRUE(view.Attach(s.data(), s.size()));
    std::vector<StreamFrameMatrix> frames;
    EXPECT_FALSE(view.ReadSmoothFrames(&frames));
    T_SettingsB settings{};
    // This stream has no settings item, so both reading and writing settings must fail.
    EXPECT_FALSE(view.ReadAppliedSettings(&settings));
    EXPECT_FALSE(WriteStreamSettings(s.data(), s.size(), settings, settings, 0));
}

TEST_F(BenchQualityMetricsTest, RenderedZoomFollowsTheBorderRule) {
    struct Case {
        double z;
        int32_t border;
        double viewScale;
        double expected;
    } cases[] = {
        {1.2, 1, 0.5, 1.2}, {1.2, 2, 0.5, 1.1}, {1.2, 3, 0.5, 1.0}, {1.2, 7, 0.5, 0.6},
        {1.2, 6, 0.5, 1.2}, {6.0, 1, 1.0, 1.0}, {0.0, 6, 1.0, 1.0}, {3.0, 2, 3.0, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(RenderedZoom(c.z, c.border, c.viewScale), c.expected, 1e-12)
            << "z " << c.z << " border " << c.border << " view scale " << c.viewScale;
    }
}

}  // namespace
