// The GPU KLT: histogram sizing, detector allocation, corner detection against OpenCV's
// minimum-eigenvalue detector, both trackers on synthetic shifts, the pipeline frame after
// frame, the texture viewer, the KLT context cache and the provider's probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "EnvarcRootScope.h"
#include "GpuTestSupport.h"
#include "gpu/GpuKLT.h"
#include "gpu/OglKLT.h"
#include "media/FrameViewer.h"
#include "media/MediaFrame.h"
#include "media/MediaGuids.h"
#include "runtime/ComServer.h"
#include "runtime/Envarc.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Quillane::Gpu;
using GpuTesting::Catch;
using GpuTesting::RunOnGL;
using Orvane::Tessary::ComPtr;
using Orvane::Tessary::HRESULT;
namespace T = Orvane::Tessary;
namespace M = Orvane::Media;

namespace {

// ---- a frame viewer that can be switched on, and records what it is shown ----

struct ShownFrame {
    // Format, width and height are copied from the CPU-memory property of the frame, so the record
    // stays valid after the frame itself is gone. A test can then check which pixel format a
    // texture was turned into.
    T::GUID format;
    int width, height;
    std::vector<float> firstRow;  // float formats only
};
// The flag is atomic and the record sits behind a mutex so that one thread can flip or read them
// while another creates a viewer or shows a frame. The factory below reads the flag at each
// creation, so a viewer that already exists is not affected by a later change.
std::atomic<bool> gViewerOn{false};
std::mutex gShownMutex;
std::vector<ShownFrame> gShown;

// Stands in for the on-screen viewer. A caller must get a successful open() first and can then
// hand over frames; each frame is reduced to a ShownFrame and appended to gShown, in the order of
// the calls.
class RecordingViewer final : public T::TObject<M::IMediaVideoFrameViewer> {
public:
    HRESULT QueryInterface(const T::GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(M::IMediaVideoFrameViewer)});
    }
    HRESULT SetFrame(M::IMediaVideoFrame* frame) override {
        if (!opened_) return T::E_FAIL;
        ComPtr<T::IValueSet> set;
        ComPtr<T::IObjectLock> lock;
        if (!frame || frame->GetValueSet(set.Put()) < 0 || frame->QueryInterface(T::IID_IObjectLock, lock.PutVoid()) < 0)
            return T::E_POINTER;
        // The pixel memory is read only while the frame is locked. Everything the test needs is
        // copied into shown before the unlock, because the pointer in Planes[0] must not be relied
        // on afterwards.
        if (lock->LockObject(1) < 0) return T::E_FAIL;
        M::CVideoFrameCpuMemoryProperty m{};
        set->GetValueData(&M::MediaVideoFrameKey_CpuMemory, &M::MediaVideoFrameKey_CpuMemory, &m, sizeof m);
        ShownFrame shown{m.Format, m.Width, m.Height, {}};
        // Floats per pixel: 2 for UV, 1 for grey, 0 for any other format, which leaves firstRow
        // empty. A UV frame 8 pixels wide therefore yields 16 floats. Only row 0 is copied, so the
        // pitch plays no part.
        const int perPixel = m.Format == M::MediaFormat_UV_FLOAT32 ? 2 : m.Format == M::MediaFormat_Gray_FLOAT32 ? 1 : 0;
        if (perPixel > 0 && m.Planes[0].Data) {
            const float* row = reinterpret_cast<const float*>(m.Planes[0].Data);
            shown.firstRow.assign(row, row + perPixel * m.Width);
        }
        // The frame is unlocked before the record's mutex is taken, so the two locks are never
        // held together here.
        lock->UnlockObject();
        std::lock_guard<std::mutex> g(gShownMutex);
        gShown.push_back(std::move(shown));
        return T::S_OK;
    }
    // Answers "closed" at once whatever the arguments, so code that waits for the user to close
    // the viewer does not hang the test.
    HRESULT WaitEvent(int32_t, int32_t) override { return M::kViewerEvent_Closed; }
    HRESULT open(int32_t x, int32_t y, int32_t w, int32_t h) override {
        // Only the all -1 rectangle is accepted. Any other one also sets opened_ back to false,
        // after which SetFrame fails, so a wrong open() shows up as a missing frame.
        opened_ = x == -1 && y == -1 && w == -1 && h == -1;
        return opened_ ? T::S_OK : T::E_INVALIDARG;
    }

private:
    bool opened_ = false;
};

// While the flag is off, creation fails with E_NOT_FOUND although the class is registered. That
// lets one test program cover both situations, with and without a viewer service.
HRESULT CreateRecordingViewer(void* reserved, T::IUnknown** object) {
    if (!gViewerOn.load()) return T::E_NOT_FOUND;
    return T::CreateObjectInstance<RecordingViewer>(reserved, object);
}
T::ClassRegistrationNode gViewerNode{M::CLSID_MediaVideoFrameViewer, nullptr, &CreateRecordingViewer,
                                     "RecordingFrameViewer"};
// The comma expression runs the registration as a side effect of static initialisation, before any
// test starts. The node must stay defined above this line, since objects in one source file are
// initialised in order of definition.
const bool gViewerRegistered = (T::PushClassRegistration(&gViewerNode), true);

// Switches the viewer on for a scope and empties its record.
struct ViewerOn {
    // The old record is emptied before the flag goes on, so whatever Shown() returns was recorded
    // in this scope. Both happen under the mutex that SetFrame takes to append.
    ViewerOn() {
        std::lock_guard<std::mutex> g(gShownMutex);
        gShown.clear();
        gViewerOn = true;
    }
    // Switches creation off again so that later tests run without a viewer. The record is kept
    // until the next ViewerOn clears it.
    ~ViewerOn() { gViewerOn = false; }
    // Returns a copy made under the mutex, so the caller can index it freely without holding the
    // lock.
    std::vector<ShownFrame> Shown() {
        std::lock_guard<std::mutex> g(gShownMutex);
        return gShown;
    }
};

// ---- synthetic frames ----

struct Square {
    // x and y are the top left pixel, size the side in pixels and level the grey value from 0 to
    // 255. The square has to lie wholly inside the image, because Squares() cuts a cv::Rect from
    // it.
    int x, y, size, level;
};

// Bright squares on a dark ground, slightly blurred: every square has four corners at
// (x - 0.5, y - 0.5) ... (x + size - 0.5, y + size - 0.5) in pixel-centre coordinates.
cv::Mat Squares(int w, int h, const std::vector<Square>& squares) {
    cv::Mat m(h, w, CV_8UC1, cv::Scalar(30));
    for (const Square& s : squares) m(cv::Rect(s.x, s.y, s.size, s.size)).setTo(cv::Scalar(s.level));
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.0);
    return m;
}

// Bit 0 of k selects the right side and bit 1 the bottom, giving top left, top right, bottom left,
// bottom right. A square at x = 20 with size 24 has its vertical edges at 19.5 and 43.5, halfway
// between pixel centres.
std::vector<cv::Point2f> CornersOf(const std::vector<Square>& squares) {
    std::vector<cv::Point2f> c;
    for (const Square& s : squares)
        for (int k = 0; k < 4; ++k)
            c.emplace_back(static_cast<float>(s.x + (k & 1) * s.size) - 0.5f,
                           static_cast<float>(s.y + (k >> 1) * s.size) - 0.5f);
    return c;
}

// A smooth texture as a sum of sinusoids, sampled at (x - dx, y - dy) and scaled by gain:
// the content moves by (dx, dy).
cv::Mat Waves(int w, int h, float dx, float dy, float gain = 1.0f) {
    // The fixed seed makes every call draw the same 14 waves. Two calls that differ only in dx and
    // dy therefore show the same content displaced by an exactly known amount, which is the ground
    // truth of the tracking tests.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), period(9.0f, 30.0f);
    struct Wave {
        float kx, ky, phase;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 14; ++i) {
        // k is the spatial frequency in radians per pixel for a wavelength of 9 to 30 pixels, and
        // the angle spreads the waves over all directions, so the texture has gradients in both x
        // and y for a tracker to hold on to.
        const float a = angle(rng), k = 6.2831853f / period(rng);
        waves.push_back({k * std::cos(a), k * std::sin(a), angle(rng)});
    }
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (const Wave& wv : waves) v += std::sin(wv.kx * (static_cast<float>(x) - dx) + wv.ky * (static_cast<float>(y) - dy) + wv.phase);
            // Fourteen sines of amplitude 6 keep the value within 110 - 84 = 26 and 110 + 84 =
            // 194. With a gain of 1.2 the range is 31.2 to 232.8, so nothing is clipped and the
            // brightness change stays purely multiplicative. A larger gain or amplitude could
            // break that.
            const float value = gain * (110.0f + 6.0f * v);
            m.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(value);
        }
    return m;
}

// Converts normalised texture coordinates to pixel-centre coordinates, in which pixel i of a row w
// wide is at (i + 0.5) / w. With w = 160, s = 0.5 gives 79.5. A negative s gives a negative pixel,
// which DetectAndTrack takes as the sign of an empty slot.
cv::Point2f ToPixels(float s, float t, int w, int h) {
    return {s * static_cast<float>(w) - 0.5f, t * static_cast<float>(h) - 0.5f};
}

float Distance(cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y); }

// For an empty set the result stays at 1e9, so an upper bound on the distance fails instead of
// passing by accident.
float Nearest(cv::Point2f p, const std::vector<cv::Point2f>& set) {
    float best = 1e9f;
    for (const auto& q : set) best = std::min(best, Distance(p, q));
    return best;
}

// Sets just the tracker kind and the iteration count; the other parameters keep the defaults of
// the struct.
KLT_PipelineParams Params(bool gain, int iterations = 5) {
    KLT_PipelineParams p;
    p.trackWithGain = gain;
    p.nIterations = iterations;
    return p;
}

// The tests read status 1 as a newly detected feature, 0 as one that was tracked and -1 as a lost
// or empty slot. Slot numbers are dropped here, so tests that follow single features index the
// records themselves.
std::vector<cv::Point2f> Found(const std::vector<KLT_TrackedFeature>& records, int w, int h, int status) {
    std::vector<cv::Point2f> out;
    for (const auto& r : records)
        if (r.status == status) out.push_back(ToPixels(r.x, r.y, w, h));
    return out;
}

}  // namespace

// ---- sizes and allocation ----

TEST(KLTDetectorTest, HistogramSizingTable) {
    // The accepted rows fit this rule: base is the smallest power of two not below half the larger
    // side, and levels is log2(base) + 1. For 1920 the half is 960, so base is 1024 and levels is
    // 10 + 1 = 11. A side below 2 is refused.
    const struct {
        int w, h;
        bool ok;
        int levels, base;
    } cases[] = {{128, 128, true, 7, 64},  {1920, 1080, true, 11, 1024}, {2, 2, true, 1, 1}, {3, 2, true, 2, 2},
                 {640, 480, true, 10, 512}, {1, 64, false, 0, 0},        {64, 1, false, 0, 0}, {0, 0, false, 0, 0}};
    for (const auto& c : cases) {
        int levels = 0, base = 0;
        EXPECT_EQ(KLTHistogramSize(c.w, c.h, &levels, &base), c.ok) << c.w << "x" << c.h;
        // For a refused size only the return value counts; the two outputs are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(levels, c.levels) << c.w << "x" << c.h;
        EXPECT_EQ(base, c.base) << c.w << "x" << c.h;
    }
}

TEST(KLTDetectorTest, AllocateRefusesSmallSizesAndASecondCall) {
    GPU_TEST_REQUIRE_GL();
    ASSERT_EQ(RunOnGL([](COglThreadContext&) {
                  KLT_Detector tiny;
                  const auto refused = Catch([&] { tiny.allocate(1, 128, 4, 4); });
                  EXPECT_EQ(refused.code, T::E_INVALIDARG);
                  KLT_Detector d;
                  d.allocate(128, 128, 16, 16);
                  EXPECT_EQ(d.histogramLevels(), 7);
                  EXPECT_EQ(d.histogramBase(), 64);
                  // The second call uses the same sizes as the first, so the refusal comes from
                  // the detector already being allocated and not from the arguments.
                  const auto twice = Catch([&] { d.allocate(128, 128, 16, 16); });
                  EXPECT_EQ(twice.code, T::E_FAIL);
                  EXPECT_EQ(twice.text, "Did you call allocate() twice?");
                  d.deallocate();
              }),
              0);
}

// ---- detection ----

// A blurred checkerboard: its crossings are the only corners, at (24 i - 0.5, 24 j - 0.5).
cv::Mat Checkerboard(int w, int h, int cell) {
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = ((x / cell + y / cell) & 1) ? 200 : 50;
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.0);
    return m;
}

// Every crossing once within 1 px, nothing else. Two pipelines give identical records.
TEST(KLTDetectorTest, FindsEachCornerOnceAndAgreesWithOpenCV) {
    GPU_TEST_REQUIRE_GL();
    const int w = 160, h = 120, cell = 24;
    const cv::Mat image = Checkerboard(w, h, cell);
    std::vector<cv::Point2f> truth;
    // The conditions leave out crossings on the image border. With 160 x 120 and cells of 24, i
    // runs from 1 to 6 and j from 1 to 4, so 24 corners are expected.
    for (int j = 1; cell * j < h; ++j)
        for (int i = 1; cell * i < w; ++i) truth.emplace_back(cell * i - 0.5f, cell * j - 0.5f);
    std::vector<KLT_TrackedFeature> first, second;
    // Each pass builds and frees its own pipeline, so equal results mean that detection depends on
    // the image alone and not on state left from an earlier run.
    for (auto* out : {&first, &second}) {
        ASSERT_EQ(RunOnGL([&](COglThreadContext&) {
                      KLT_Pipeline p(Params(true));
                      p.allocate(w, h, 3, 16, 16, 32, 32);
                      out->resize(static_cast<size_t>(p.capacity()));
                      // The count goes in as the most features wanted and comes back as the number
                      // found, so it has to be set again before each detection.
                      int count = p.capacity();
                      p.detect(image.data, count, out->data());
                      EXPECT_EQ(count, static_cast<int>(truth.size()));
                      p.deallocate();
                  }),
                  0);
    }
    const auto found = Found(first, w, h, 1);
    ASSERT_EQ(found.size(), truth.size());
    for (const auto& t : truth) {
        // Counts the detections close to this crossing. Zero would be a miss and two a duplicate;
        // the loop after this one covers the other direction, detections that belong to no
        // crossing.
        int near = 0;
        for (const auto& f : found) near += Distance(f, t) <= 1.0f;
        EXPECT_EQ(near, 1) << "corner " << t;
    }
    for (const auto& f : found) EXPECT_LE(Nearest(f, truth), 1.0f) << "detection " << f;
    // Compares whole slots, empty ones included, with exact float equality: the order of the
    // features must repeat as well as their positions.
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].status, second[i].status) << i;
        EXPECT_EQ(first[i].x, second[i].x) << i;
        EXPECT_EQ(first[i].y, second[i].y) << i;
    }
}

// Square corners: the maximum lies a little inside each square; OpenCV's minimum-eigenvalue
// detector (7 x 7 block) finds the same positions within 1 px.
TEST(KLTDetectorTest, SquareCornersAgreeWithOpenCV) {
    GPU_TEST_REQUIRE_GL();
    const int w = 160, h = 120;
    const std::vector<Square> squares = {{20, 20, 24, 220}, {70, 18, 22, 200}, {115, 25, 20, 250},
                                         {25, 70, 26, 180}, {80, 68, 30, 230}};
    const cv::Mat image = Squares(w, h, squares);
    // The variable may share its name with the namespace, because a name in front of :: is looked
    // up among namespaces and types only.
    std::vector<cv::Point2f> cv;
    // Up to 1000 corners, at least 5 px apart, with a quality of at least 0.05 times the best one,
    // no mask, and the minimum eigenvalue measure instead of Harris, which the final false
    // selects.
    cv::goodFeaturesToTrack(image, cv, 1000, 0.05, 5, cv::noArray(), 7, false);
    std::vector<KLT_TrackedFeature> records;
    ASSERT_EQ(RunOnGL([&](COglThreadContext&) {
                  KLT_Pipeline p(Params(false));
                  p.allocate(w, h, 3, 16, 16, 32, 32);
                  records.resize(static_cast<size_t>(p.capacity()));
                  int count = p.capacity();
                  p.detect(image.data, count, records.data());
                  p.deallocate();
              }),
              0);
    const auto found = Found(records, w, h, 1);
    // Five squares with four corners each make 20. The equal counts matter because the distance
    // checks below would not notice two detections at one corner.
    EXPECT_EQ(found.size(), 4 * squares.size());
    EXPECT_EQ(cv.size(), found.size());
    for (const auto& c : cv) EXPECT_LE(Nearest(c, found), 1.0f) << "OpenCV corner " << c;
    for (const auto& f : found) EXPECT_LE(Nearest(f, CornersOf(squares)), 4.0f) << f;
}

// With more corners than the feature buffer holds, the strongest are kept.
TEST(KLTDetectorTest, KeepsTheStrongestWhenTheBufferIsFull) {
    GPU_TEST_REQUIRE_GL();
    const int w = 160, h = 120;
    // Against the ground of 30 the strong squares stand out by 210 or more and the weak ones by at
    // most 65. The two strong squares have 8 corners, exactly the room of the small pipeline
    // below, and all six squares together have 24.
    const std::vector<Square> strong = {{20, 20, 22, 250}, {100, 70, 24, 240}};
    const std::vector<Square> weak = {{80, 16, 20, 90}, {120, 18, 20, 85}, {22, 70, 22, 95}, {60, 75, 18, 80}};
    std::vector<Square> all = strong;
    all.insert(all.end(), weak.begin(), weak.end());
    const cv::Mat image = Squares(w, h, all);
    const auto strongCorners = CornersOf(strong);
    ASSERT_EQ(RunOnGL([&](COglThreadContext&) {
                  // Every corner with its cornerness, from a pipeline with room for all.
                  KLT_Pipeline big(Params(false));
                  big.allocate(w, h, 3, 8, 8, 16, 16);
                  std::vector<KLT_TrackedFeature> all(static_cast<size_t>(big.capacity()));
                  int total = big.capacity();
                  big.detect(image.data, total, all.data());
                  // An ASSERT inside the lambda only leaves the lambda, and the enclosing test
                  // goes on. It is needed here because the sort below takes total as the length of
                  // the range.
                  ASSERT_EQ(total, 24);
                  // After detection the field third holds the cornerness. Only the first total
                  // records are sorted, so unused slots cannot get among the strongest.
                  std::sort(all.begin(), all.begin() + total,
                            [](const KLT_TrackedFeature& a, const KLT_TrackedFeature& b) { return a.third > b.third; });
                  big.deallocate();

                  KLT_Pipeline p(Params(false));
                  p.allocate(w, h, 3, 4, 2, 8, 4);  // room for 8 features, 32 corners listed
                  std::vector<KLT_TrackedFeature> records(static_cast<size_t>(p.capacity()));
                  int count = p.capacity();
                  p.detect(image.data, count, records.data());
                  EXPECT_EQ(count, 8);
                  for (const auto& r : records) {
                      ASSERT_EQ(r.status, 1);
                      bool strongest = false;
                      // The coordinates are compared exactly: both pipelines see the same image at
                      // the same size, so a corner must come out with the same position whatever
                      // the buffer size.
                      for (int i = 0; i < 8; ++i) strongest |= all[i].x == r.x && all[i].y == r.y;
                      EXPECT_TRUE(strongest) << ToPixels(r.x, r.y, w, h);
                      EXPECT_LE(Nearest(ToPixels(r.x, r.y, w, h), strongCorners), 4.0f);
                  }
                  p.deallocate();
              }),
              0);
}

// A present feature suppresses every detection within 5 px in x and y, and none farther.
TEST(KLTDetectorTest, PresentFeaturesSuppressTheirNeighbourhood) {
    GPU_TEST_REQUIRE_GL();
    const int w = 128, h = 96;
    const std::vector<Square> squares = {{30, 30, 30, 230}};
    const cv::Mat image = Squares(w, h, squares);
    const cv::Point2f corner = CornersOf(squares)[0];
    // dx and dy displace the present feature from the detected pixel. Suppression needs both
    // distances to be at most 5, so (-5, 5) suppresses although it is about 7 px away, while (-6,
    // -2) does not because x alone is too far.
    const struct {
        int dx, dy;
        bool suppressed;
    } cases[] = {{0, 0, true}, {5, 0, true}, {0, -5, true}, {-5, 5, true}, {6, 0, false}, {0, 6, false}, {-6, -2, false}};
    ASSERT_EQ(RunOnGL([&](COglThreadContext&) {
                  GpuImagePyramid pyramid(false, true, "rgba=8 noRTT");
                  pyramid.allocate(w, h, 1);
                  pyramid.buildPyramidForGrayscaleImage(w, h, image.data, nullptr);
                  KLT_Detector d;
                  d.allocate(w, h, 8, 8);
                  // Each extracted corner takes three floats, the first two being its normalised
                  // position; 8 x 8 is the feature room given to allocate().
                  std::vector<float> list(8 * 8 * 3);
                  int count = 0;
                  d.detectCorners(pyramid.textureID(), count, 0, nullptr, 50.0f);
                  ASSERT_EQ(count, 4);
                  // The detected pixel of the corner under test.
                  d.extractCorners(count, list.data());
                  // Starts far outside the image so that any real corner is nearer. The cases are
                  // measured from the pixel actually detected, since the maximum lies a few pixels
                  // inside the geometric corner and the limit of 5 px is exact.
                  cv::Point2f at{-100, -100};
                  for (int i = 0; i < count; ++i) {
                      const cv::Point2f p = ToPixels(list[3 * i], list[3 * i + 1], w, h);
                      if (Distance(p, corner) < Distance(at, corner)) at = p;
                  }
                  ASSERT_LE(Distance(at, corner), 4.0f);
                  for (const auto& c : cases) {
                      // The inverse of ToPixels. With at.x = 31, dx = 5 and w = 128 it gives 36.5
                      // / 128, which ToPixels turns back into 36.
                      const float present[3] = {(at.x + static_cast<float>(c.dx) + 0.5f) / static_cast<float>(w),
                                                (at.y + static_cast<float>(c.dy) + 0.5f) / static_cast<float>(h), 1.0f};
                      d.detectCorners(pyramid.textureID(), count, 1, present, 50.0f);
                      // The corners of the 30 px square are far apart, so a present feature near
                      // one of them can remove that one only: 3 remain, or all 4.
                      EXPECT_EQ(count, c.suppressed ? 3 : 4) << c.dx << "," << c.dy;
                      d.extractCorners(count, list.data());
                      bool still = false;
                      for (int i = 0; i < count; ++i)
                          still |= Distance(ToPixels(list[3 * i], list[3 * i + 1], w, h), at) < 0.01f;
                      EXPECT_EQ(still, !c.suppressed) << c.dx << "," << c.dy;
                  }
                  d.deallocate();
                  pyramid.deallocate();
              }),
              0);
}

// ---- tracking ----

namespace {
struct TrackResult {
    int detected = 0, tracked = 0;
    int inside = 0, insideTracked = 0;  // features whose track stays 3 px inside the region
    // If nothing is tracked, this large value stays and every upper bound on the mean error fails.
    double meanError = 1e9;
    double meanGain = 0;
    std::vector<cv::Point2f> start;  // per slot, pixels
    std::vector<KLT_TrackedFeature> records;
};

// Detects in a, tracks into b and compares each displacement with the true (dx, dy). It uses
// EXPECT and not ASSERT on the job because ASSERT cannot be used in a function that returns a
// value.
TrackResult DetectAndTrack(const KLT_PipelineParams& params, const cv::Mat& a, const cv::Mat& b, float dx, float dy,
                           int levels = 4) {
    TrackResult r;
    const int w = a.cols, h = a.rows;
    EXPECT_EQ(RunOnGL([&](COglThreadContext&) {
                  KLT_Pipeline p(params);
                  p.allocate(w, h, levels, 8, 8, 16, 16);
                  r.records.resize(static_cast<size_t>(p.capacity()));
                  int count = p.capacity();
                  p.detect(a.data, count, r.records.data());
                  r.detected = count;
                  // The positions must be saved before track(), which overwrites the same records.
                  // A feature keeps its slot, so start[i] and records[i] describe the same one.
                  for (const auto& f : r.records) r.start.push_back(ToPixels(f.x, f.y, w, h));
                  p.track(b.data, r.tracked, r.records.data());
                  p.deallocate();
              }),
              0);
    double error = 0, gain = 0;
    int n = 0;
    // Features that end near the border may rightly be lost, so the success rate counts only those
    // ending 3 px clear of the margin. With a margin of 20 and a width of 256, end.x must lie
    // between 23 and 233.
    const float m = params.borderMargin + 3.0f;
    for (size_t i = 0; i < r.records.size(); ++i) {
        const cv::Point2f end = r.start[i] + cv::Point2f(dx, dy);
        if (r.start[i].x >= 0 && end.x > m && end.y > m && end.x < static_cast<float>(w) - m &&
            end.y < static_cast<float>(h) - m) {
            ++r.inside;
            r.insideTracked += r.records[i].status == 0;
        }
        // The means cover every tracked feature, also those outside the region used for the
        // success rate.
        if (r.records[i].status != 0) continue;
        const cv::Point2f q = ToPixels(r.records[i].x, r.records[i].y, w, h);
        error += Distance(q - r.start[i], {dx, dy});
        gain += r.records[i].third;
        ++n;
    }
    if (n > 0) {
        r.meanError = error / n;
        r.meanGain = gain / n;
    }
    return r;
}
}  // namespace

TEST(KLTTrackerTest, SubpixelShiftTrackedByBothTrackers) {
    GPU_TEST_REQUIRE_GL();
    const cv::Mat a = Waves(256, 192, 0, 0), b = Waves(256, 192, 2.5f, -1.5f);
    // Pyramids of 4 levels (tracked at levels 3 and 0) and of 2 (levels 1 and 0).
    const struct {
        bool gain;
        int levels;
    } cases[] = {{false, 4}, {true, 4}, {false, 2}, {true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.gain ? "gain" : "plain") << " levels " << c.levels);
        const TrackResult r = DetectAndTrack(Params(c.gain), a, b, 2.5f, -1.5f, c.levels);
        // Makes sure enough features count for the 90 percent check to mean something. That bound
        // is integer arithmetic: with 32 inside, 32 * 9 / 10 requires 28.
        EXPECT_GE(r.inside, 32);
        EXPECT_GE(r.insideTracked, r.inside * 9 / 10);
        EXPECT_LE(r.meanError, 0.1);
    }
}

TEST(KLTTrackerTest, GainTrackerFollowsABrightnessChange) {
    GPU_TEST_REQUIRE_GL();
    const cv::Mat a = Waves(256, 192, 0, 0), b = Waves(256, 192, 2.5f, -1.5f, 1.2f);
    const TrackResult r = DetectAndTrack(Params(true), a, b, 2.5f, -1.5f);
    EXPECT_GE(r.insideTracked, r.inside * 9 / 10);
    EXPECT_LE(r.meanError, 0.2);
    // After tracking, third holds the estimated gain instead of the cornerness. The mean shows any
    // bias, and the loop below holds each feature to the same tolerance.
    EXPECT_NEAR(r.meanGain, 1.2, 0.06);
    for (const auto& f : r.records) {
        if (f.status != 0) continue;
        EXPECT_NEAR(f.third, 1.2f, 0.06f);
    }
}

// A large shift pushes features on the right out of the frame: they come back lost, the
// others are tracked. With one iteration per level the gain tracker keeps every feature.
TEST(KLTTrackerTest, FeaturesPushedOutAreLostUnlessOneIteration) {
    GPU_TEST_REQUIRE_GL();
    const int w = 256;
    const float shift = 12.0f, margin = 20.0f;
    const cv::Mat a = Waves(w, 192, 0, 0), b = Waves(w, 192, shift, 0);
    for (const bool gain : {false, true}) {
        SCOPED_TRACE(gain ? "gain" : "plain");
        const TrackResult r = DetectAndTrack(Params(gain), a, b, shift, 0);
        int out = 0;
        for (size_t i = 0; i < r.records.size(); ++i) {
            // Skips empty slots and features that should stay in. With w = 256, a shift of 12 and
            // a margin of 20, a feature must be lost when start.x + 12.5 exceeds 236, so when it
            // starts to the right of 223.5.
            if (r.start[i].x < 0 || r.start[i].x + shift + 0.5f <= static_cast<float>(w) - margin) continue;
            ++out;
            EXPECT_EQ(r.records[i].status, -1) << r.start[i];
        }
        // Without a feature that leaves the frame, the loop above would have checked nothing.
        EXPECT_GE(out, 1);
        EXPECT_GE(r.insideTracked, r.inside * 9 / 10);
    }
    const TrackResult once = DetectAndTrack(Params(true, 1), a, b, shift, 0);
    EXPECT_EQ(once.tracked, once.detected);
}

// Detect, track and track-and-redetect frame after frame: tracked features follow the
// content, lost slots get new corners that keep away from the tracked ones.
TEST(KLTPipelineTest, WorksFrameAfterFrame) {
    GPU_TEST_REQUIRE_GL();
    const int w = 256, h = 192;
    // Each frame moves the content by (1.5, 1.0) against the one before, so the shift from f0
    // grows to (4.5, 3.0) in f3.
    const cv::Mat f0 = Waves(w, h, 0, 0), f1 = Waves(w, h, 1.5f, 1.0f), f2 = Waves(w, h, 3.0f, 2.0f),
                  f3 = Waves(w, h, 4.5f, 3.0f);
    for (const bool gain : {false, true}) {
        SCOPED_TRACE(gain ? "gain" : "plain");
        ASSERT_EQ(RunOnGL([&](COglThreadContext&) {
                      KLT_Pipeline p(Params(gain));
                      p.allocate(w, h, 4, 8, 8, 16, 16);
                      p.detector().borderMargin = 28.0f;  // room for the motion inside the tracker's margin
                      std::vector<KLT_TrackedFeature> r(static_cast<size_t>(p.capacity()));
                      int count = 20;  // fewer than the buffer holds: slots stay free
                      p.detect(f0.data, count, r.data());
                      ASSERT_EQ(count, 20);
                      std::vector<cv::Point2f> start;
                      for (const auto& f : r) start.push_back(ToPixels(f.x, f.y, w, h));
                      int tracked = 0;
                      p.track(f1.data, tracked, r.data());
                      EXPECT_GE(tracked, 18);
                      for (size_t i = 0; i < r.size(); ++i) {
                          if (r[i].status != 0) continue;
                          EXPECT_LE(Distance(ToPixels(r[i].x, r[i].y, w, h) - start[i], {1.5f, 1.0f}), 0.3f);
                      }
                      int added = 0;
                      // The count returned here is the number of newly added features, not the
                      // number tracked, which has to be taken from the status of each slot.
                      p.trackAndRedetect(f2.data, added, r.data());
                      EXPECT_GT(added, 0);
                      std::vector<cv::Point2f> kept, fresh;
                      for (size_t i = 0; i < r.size(); ++i) {
                          const cv::Point2f q = ToPixels(r[i].x, r[i].y, w, h);
                          if (r[i].status == 0) {
                              // Status 0 means the slot still holds its feature from f0, because a
                              // refilled slot would have status 1. The saved start is therefore
                              // valid, and two frames of motion add up to (3.0, 2.0).
                              EXPECT_LE(Distance(q - start[i], {3.0f, 2.0f}), 0.3f) << i;
                              kept.push_back(q);
                          }
                          if (r[i].status == 1) fresh.push_back(q);
                      }
                      EXPECT_EQ(static_cast<int>(fresh.size()), added);
                      for (const auto& q : fresh)
                          for (const auto& k : kept)
                              EXPECT_TRUE(std::abs(q.x - k.x) > 5.0f || std::abs(q.y - k.y) > 5.0f) << q << k;
                      // The next track starts from the merged set.
                      std::vector<cv::Point2f> before;
                      // Taken again because the refilled slots now start from positions in f2.
                      // Kept and fresh features are both followed, so each must move by one
                      // frame's shift only; the dummy point stands for lost slots.
                      for (const auto& f : r) before.push_back(f.status >= 0 ? ToPixels(f.x, f.y, w, h) : cv::Point2f{-1, -1});
                      p.track(f3.data, tracked, r.data());
                      EXPECT_GE(tracked, static_cast<int>(kept.size() + fresh.size()) * 9 / 10);
                      for (size_t i = 0; i < r.size(); ++i) {
                          if (r[i].status != 0) continue;
                          EXPECT_LE(Distance(ToPixels(r[i].x, r[i].y, w, h) - before[i], {1.5f, 1.0f}), 0.3f) << i;
                      }
                      p.deallocate();
                  }),
                  0);
    }
}

// ---- texture viewer ----

TEST(ViewGLTextureTest, FormatTableAndWhatTheViewerIsShown) {
    GPU_TEST_REQUIRE_GL();
    // The text tells which argument was rejected. The first three rows pair a format with a type
    // it is not offered in, while GL_FLOAT works with other formats, so the last row fails on the
    // format.
    const struct {
        GLenum format, type;
        HRESULT code;
        const char* text;
    } refused[] = {{GL_RG, GL_UNSIGNED_BYTE, T::E_NOT_SUPPORTED_BY_INSTANCE, "type"},
                   {GL_RGBA, GL_SHORT, T::E_NOT_SUPPORTED_BY_INSTANCE, "type"},
                   {GL_RED, GL_HALF_FLOAT, T::E_NOT_SUPPORTED_BY_INSTANCE, "type"},
                   {GL_DEPTH_COMPONENT, GL_FLOAT, T::E_NOT_SUPPORTED_BY_INSTANCE, "format"}};
    ViewerOn viewer;
    ASSERT_EQ(RunOnGL([&](COglThreadContext&) {
                  RenderTargetTexture target("rgba=32f", "view");
                  target.allocate(8, 4);
                  target.makeCurrent();
                  // One constant colour with a different value in each channel shows which
                  // channels reach the viewer, whatever the row order of the readback.
                  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
                  glClear(GL_COLOR_BUFFER_BIT);
                  // The clear colour is state of the GL context, so it is put back for later work
                  // on the same context.
                  glClearColor(0, 0, 0, 0);
                  for (const auto& c : refused) {
                      const auto r = Catch([&] { ViewGLTexture(-1, 8, 4, c.format, c.type); });
                      EXPECT_EQ(r.code, c.code) << c.format << " " << c.type;
                      EXPECT_EQ(r.text, c.text) << c.format << " " << c.type;
                  }
                  EXPECT_TRUE(viewer.Shown().empty());  // refused before anything was read
                  ViewGLTexture(static_cast<int>(target.fbo.frameBufferID()), 8, 4, GL_RG, GL_FLOAT);
                  // The calls below pass -1 and name no framebuffer, so they depend on the one
                  // that is bound. Binding it here frees them from whatever the call above left
                  // bound.
                  glBindFramebuffer(GL_FRAMEBUFFER, target.fbo.frameBufferID());
                  ViewGLTexture(-1, 8, 4, GL_RED, GL_FLOAT);
                  ViewGLTexture(-1, 8, 4, GL_LUMINANCE, GL_UNSIGNED_BYTE);
                  ViewGLTexture(-1, 8, 4, GL_RGBA, GL_UNSIGNED_BYTE);
                  glBindFramebuffer(GL_FRAMEBUFFER, 0);
              }),
              0);
    const auto shown = viewer.Shown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].format, M::MediaFormat_UV_FLOAT32);
    EXPECT_EQ(shown[0].width, 8);
    EXPECT_EQ(shown[0].height, 4);
    // Eight pixels with two floats each. Elements 14 and 15 are the last pixel, so they also prove
    // that the full width was read: 0.25 from red and 0.5 from green.
    ASSERT_EQ(shown[0].firstRow.size(), 16u);
    EXPECT_FLOAT_EQ(shown[0].firstRow[14], 0.25f);
    EXPECT_FLOAT_EQ(shown[0].firstRow[15], 0.5f);
    EXPECT_EQ(shown[1].format, M::MediaFormat_Gray_FLOAT32);
    ASSERT_EQ(shown[1].firstRow.size(), 8u);
    EXPECT_FLOAT_EQ(shown[1].firstRow[7], 0.25f);
    EXPECT_EQ(shown[2].format, M::MediaFormat_Gray_UNIT8);
    EXPECT_EQ(shown[3].format, M::MediaFormat_BGRA_UNIT8);
}

// Without a viewer service the viewer fails with the creation's status, while detection
// skips showing its buffers; with one, each detection shows two buffers.
TEST(ViewGLTextureTest, DetectionShowsItsBuffersOnlyWhereAViewerExists) {
    GPU_TEST_REQUIRE_GL();
    const cv::Mat image = Squares(64, 48, {{20, 14, 20, 230}});
    // Returns the result of the GL job and hands the corner count back through the pointer, so the
    // same detection can run with the viewer off and on.
    auto detect = [&](int* count) {
        return RunOnGL([&](COglThreadContext&) {
            KLT_Pipeline p(Params(true));
            p.allocate(64, 48, 2, 4, 4, 8, 8);
            std::vector<KLT_TrackedFeature> r(static_cast<size_t>(p.capacity()));
            *count = p.capacity();
            p.detect(image.data, *count, r.data());
            p.deallocate();
        });
    };
    int count = 0;
    EXPECT_EQ(detect(&count), 0);
    EXPECT_EQ(count, 4);
    // Asks for the viewer directly. The failure inside the job comes out as the job's result, and
    // its code is the one CreateRecordingViewer returns while the flag is off.
    EXPECT_EQ(RunOnGL([](COglThreadContext&) {
                  RenderTargetTexture target("rgba=32f", "view");
                  target.allocate(4, 4);
                  target.makeCurrent();
                  ViewGLTexture(-1, 4, 4, GL_RG, GL_FLOAT);
              }),
              T::E_NOT_FOUND);
    // Constructed only now, because everything above needs the viewer to be missing.
    ViewerOn viewer;
    EXPECT_EQ(detect(&count), 0);
    EXPECT_EQ(count, 4);
    const auto shown = viewer.Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].format, M::MediaFormat_UV_FLOAT32);
    EXPECT_EQ(shown[0].width, 64);
    EXPECT_EQ(shown[1].width, 32);  // histogram level 0
}

// ---- contexts, jobs and the provider's probe ----

TEST(KLTServiceTest, ReusesKeysAndAFourthKeyFlushesTheCache) {
    GPU_TEST_REQUIRE_GL();
    // Each later key differs from the first in a single field, so a comparison that ignored one of
    // these fields would return the wrong context and fail the size check.
    const KLTContextKey keys[] = {{32, 32, 2, 2, 2}, {48, 32, 2, 2, 2}, {32, 32, 4, 2, 2}, {32, 32, 2, 2, 3}};
    ASSERT_EQ(RunOnGL([&](COglThreadContext& ctx) {
                  CV3DKLTService service;
                  CV3DKLTContext* first = service.ObtainContext(keys[0]);
                  ASSERT_TRUE(first && first->pipeline);
                  EXPECT_EQ(first->features.size(), 4u);
                  EXPECT_EQ(first->features[0].status, -1);
                  EXPECT_EQ(first->features[0].third, 1.0f);
                  // The same pointer shows that the cached context was returned and no second one
                  // was built.
                  EXPECT_EQ(service.ObtainContext(keys[0]), first);
                  service.ObtainContext(keys[1]);
                  service.ObtainContext(keys[2]);
                  EXPECT_EQ(service.Size(), 3u);
                  // The cache holds three contexts. A fourth key drops them all and leaves only
                  // the new one, so first is no longer in the service and is not touched after
                  // this.
                  service.ObtainContext(keys[3]);
                  EXPECT_EQ(service.Size(), 1u);
                  for (int k = 0; k < 3; ++k) EXPECT_EQ(service.Find(keys[k]), nullptr) << k;
                  EXPECT_NE(service.Find(keys[3]), nullptr);
                  // A key whose allocation fails leaves nothing behind.
                  EXPECT_NE(Catch([&] { service.ObtainContext({1, 32, 2, 2, 1}); }).code, 0);
                  // The failed key was neither stored nor did it displace the context of the
                  // fourth key.
                  EXPECT_EQ(service.Size(), 1u);
                  (void)ctx;
              }),
              0);
}

TEST(KLTServiceTest, FunctionJobDetectsInAGreyFrameWithPitch) {
    GPU_TEST_REQUIRE_GL();
    const int w = 128, h = 128;
    const std::vector<Square> squares = {{20, 20, 30, 230}, {74, 70, 30, 200}};
    const cv::Mat image = Squares(w, h, squares);
    // Every row has 16 extra white columns. If the job took the width for the pitch, the rows
    // would shift against each other and the white strip would add false corners.
    cv::Mat padded(h, w + 16, CV_8UC1, cv::Scalar(255));
    image.copyTo(padded(cv::Rect(0, 0, w, h)));
    M::CVideoFrameCpuMemoryProperty frame{};
    frame.Format = M::MediaFormat_Gray_UNIT8;
    frame.Width = w;
    frame.Height = h;
    frame.Planes[0].Data = padded.data;
    // The distance between rows in bytes, 144 here for 128 visible pixels.
    frame.Planes[0].Pitch = w + 16;
    const KLTContextKey key{w, h, 4, 4, 3};
    CV3DKLTFunctionJob job;
    job.key = &key;
    job.frame = &frame;
    ASSERT_EQ(RunOnGL([&](COglThreadContext& ctx) {
                  // The job is called directly because this code already runs with a GL context.
                  // The service it filled can then be examined through the same ctx.
                  EXPECT_EQ(job.ThreadFunc(&ctx), 0);
                  // Find() only looks up and does not create, so a result proves that the job made
                  // the context under exactly this key.
                  CV3DKLTContext* c = ctx.kltService->Find(key);
                  ASSERT_NE(c, nullptr);
                  const auto found = Found(c->features, w, h, 1);
                  EXPECT_EQ(found.size(), 8u);
                  for (const auto& f : found) EXPECT_LE(Nearest(f, CornersOf(squares)), 4.0f) << f;
              }),
              0);
    EXPECT_EQ(job.found, 8);
}

namespace {
// Copies the state of a worker's cache into its own fields for the test to read after RunJob. It
// uses Find() and Size() only, so looking does not change what is cached.
class CacheProbeJob final : public COglJob {
public:
    HRESULT ThreadFunc(COglThreadContext* context) override {
        hasService = context->kltService != nullptr;
        if (hasService) {
            size = context->kltService->Size();
            probeCached = context->kltService->Find(kKLTProbeKey) != nullptr;
        }
        return 0;
    }
    bool hasService = false, probeCached = false;
    size_t size = 0;
};
}  // namespace

class KLTProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(T::Library_Initialize(), 0); }
    // Each test gets a new provider, because the probe's answer and the number of worker starts
    // are kept in it.
    void SetUp() override { ASSERT_EQ(T::CreateClassObject(CLSID_OglFeatureProvider, &provider_), 0); }
    ComPtr<ICommonOglFeatureProvider> provider_;
    // As a member it is constructed before SetUp() runs, so the settings root is in place when the
    // provider is created.
    TessaryTesting::EnvarcRootScope envarc_;
};

TEST_F(KLTProviderTest, ProbeLeavesItsContextInWorkerZerosCache) {
    GPU_TEST_REQUIRE_GL();
    EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglKLT), T::S_OK);
    EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglKLT), T::S_OK);
    // Two questions about the feature start the workers once; the second answer comes without
    // another start.
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 1);
    CacheProbeJob zero, one;
    zero.worker = 0;
    one.worker = 1;
    ASSERT_EQ(provider_->RunJob(&zero), 0);
    ASSERT_EQ(provider_->RunJob(&one), 0);
    EXPECT_TRUE(zero.hasService);
    EXPECT_TRUE(zero.probeCached);
    EXPECT_EQ(zero.size, 1u);
    EXPECT_TRUE(one.hasService);
    // Worker 1 has a service of its own and it is empty, so contexts are kept per worker and the
    // probe ran on worker 0 alone.
    EXPECT_EQ(one.size, 0u);
    // No class implements the KLT object: the offer ends in the registry's failure.
    void* object = nullptr;
    const HRESULT hr = provider_->GetObject(nullptr, IID_IOglKLT, &object);
    EXPECT_LT(hr, 0);
    // A different error from the one for an unsupported feature shows that the request passed the
    // feature check and failed later, at creation.
    EXPECT_NE(hr, T::E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(object, nullptr);
}

// Needs no GL, unlike the test above, since with the GPU switched off no worker is started at all.
TEST_F(KLTProviderTest, GpuOffMakesNoContextAndAnswersSFalse) {
    ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, false), 0);
    EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglKLT), T::S_FALSE);
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 0);
    ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, true), 0);
    EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglKLT), T::S_FALSE);  // the answer is kept
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 0);
    void* object = nullptr;
    // Follows the kept negative answer although the setting is on again, so the request ends at
    // the feature check and does not reach the class registry.
    EXPECT_EQ(provider_->GetObject(nullptr, IID_IOglKLT, &object), T::E_NOT_SUPPORTED_BY_INSTANCE);
}

