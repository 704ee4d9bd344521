/*
 * Runs the flow-map processor on generated frames whose motion is known in advance, then tests
 * neighbour-flow correction and the GPU flow entry. The processor tests wire one calculator, two
 * maps and an image source into a processor, call Request or GetFlow, and inspect the maps, the
 * recent times or the read count. With asynchronous set, the work is done by a worker, so such
 * tests call WaitIdel before they look at its side effects. The correction tests fill the maps by
 * hand and need no calculator. The GPU tests register a CPU class under the GPU object's id and
 * read what it received from one global record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "FillTestSupport.h"
#include "FlowTestSupport.h"
#include "media/MediaGuids.h"
#include "media/OcvImageSource.h"
#include "runtime/Object.h"
#include "values/ValueSet.h"
#include "vision/OpticalFlowMapsProcessor.h"

using namespace Orvane::Quillane;
using namespace FlowTesting;
using FillTesting::Thrown;
using Orvane::Media::CImageDictionarySource;
using Orvane::Tessary::E_INVALIDARG;

namespace {

class FlowMapsProcessorTest : public FillTesting::FillTest {};

struct Clip {
    // Frame k is the base shifted by (k, k/2), so neighbouring frames differ by (1, 0.5) forward
    // and (-1, -0.5) backward. Each frame is warped from the base rather than from the frame
    // before it, which keeps interpolation blur from building up.
    explicit Clip(int n, int rows = 72, int cols = 96) {
        const cv::Mat base = Texture(rows, cols, 9);
        for (int k = 0; k < n; ++k) frames.Set(FrameTime(k), Shifted(base, static_cast<float>(k), 0.5f * static_cast<float>(k)));
    }
    // Declared before source, so it is constructed before source receives its address and
    // destroyed after it.
    ImageDictionary frames;
    CImageDictionarySource source{&frames};
};

// Counts reads, so a test sees whether anything was computed.
class CountingSource final : public Orvane::Media::IOcvImageSource {
public:
    // Borrows inner, which has to outlive this object.
    explicit CountingSource(Orvane::Media::IOcvImageSource* inner) : inner_(inner) {}
    HRESULT ReadMat(Orvane::Media::BulletMediaMat& out, const MediaTime* time, const Orvane::Tessary::GUID* format,
                    const cv::Size* size) override {
        ++reads;
        return inner_->ReadMat(out, time, format, size);
    }
    // Atomic because asynchronous processing reads on a worker while the test thread looks at the
    // count.
    std::atomic<int> reads{0};

private:
    Orvane::Media::IOcvImageSource* inner_;
};

// Hands p the addresses of objects the caller owns. The tests declare p after the calculator, maps
// and source, so p is destroyed before them.
void Wire(COcvOpticalFlowMapsProcessor& p, CvFlowCalculator& calc, ImageDictionary& m12, ImageDictionary& m21,
          Orvane::Media::IOcvImageSource& source, bool asynchronous) {
    p.calculator = &calc;
    p.map12 = &m12;
    p.map21 = &m21;
    p.imageSource = &source;
    p.format = Orvane::Media::MediaFormat_Gray_UNIT8;
    p.asynchronous = asynchronous;
}

}  // namespace

TEST_F(FlowMapsProcessorTest, RecentTimesEvictOldFlowsFromBothMaps) {
    Clip clip(5);
    CvFlowCalculator calc;
    ImageDictionary m12, m21;
    // Room for two recent times. The pairs (1,2), (2,3) and (3,4) are filed under their first
    // time, so the third one pushes out frame 1 and leaves 3, 2.
    COcvOpticalFlowMapsProcessor p(2, 0);
    Wire(p, calc, m12, m21, clip.source, false);
    cv::Mat f12, f21;
    {
        // The scope ends with this block, so the lowered diagnostic level covers just the call
        // that is expected to fail on its null second time.
        TessaryTesting::DiagnosticLevelScope quiet(0);
        const MediaTime t = FrameTime(1);
        EXPECT_EQ(p.GetFlow(&f12, &f21, &t, nullptr), Orvane::Tessary::E_POINTER);
    }
    for (int k : {1, 2, 3}) {
        const MediaTime t1 = FrameTime(k), t2 = FrameTime(k + 1);
        ASSERT_EQ(p.GetFlow(&f12, &f21, &t1, &t2), 0);
    }
    EXPECT_FALSE(m12.Contains(FrameTime(1)));
    EXPECT_FALSE(m21.Contains(FrameTime(1)));
    EXPECT_TRUE(m12.Contains(FrameTime(2)) && m21.Contains(FrameTime(3)));
    auto recent = p.RecentTimes();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].Ticks, FrameTime(3).Ticks);
    // Processing t2 again moves it to the front without evicting.
    const MediaTime pair[2] = {FrameTime(2), FrameTime(3)};
    m12.Clear();  // make the pair missing so that it is processed
    // The pair counts as missing although m21 still holds frame 2, because m12 is empty. The order
    // goes from 3, 2 to 2, 3 with the size unchanged, and since nothing is evicted m21 keeps its
    // entry for frame 3.
    ASSERT_EQ(p.GetFlow(&f12, nullptr, &pair[0], &pair[1]), 0);
    recent = p.RecentTimes();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].Ticks, FrameTime(2).Ticks);
    EXPECT_EQ(recent[1].Ticks, FrameTime(3).Ticks);
    EXPECT_TRUE(m21.Contains(FrameTime(3)));
}

TEST_F(FlowMapsProcessorTest, CapacityOutsideItsBoundsIsRefused) {
    // 0 and 257 lie just outside the accepted range, whose upper end 256 is set below. An
    // exception from that last call would fail the test.
    for (int32_t capacity : {0, -1, 257}) {
        const auto [code, text] = Thrown([&] { COcvOpticalFlowMapsProcessor p(capacity, 0); });
        EXPECT_EQ(code, E_INVALIDARG) << capacity;
        EXPECT_EQ(text, "capacity");
    }
    COcvOpticalFlowMapsProcessor p(15, 0);
    EXPECT_EQ(Thrown([&] { p.SetCapacity(0); }).second, "capacity");
    p.SetCapacity(256);
}

TEST_F(FlowMapsProcessorTest, RequestSkipsPresentPairsAndSplitsLargeRequests) {
    // Small frames keep the many computations cheap; this test looks at counts and presence, not
    // at flow values.
    Clip clip(3, 24, 32);
    CvFlowCalculator calc;
    ImageDictionary m12, m21;
    CountingSource counting(&clip.source);
    // The capacity exceeds the 71 entries expected at the end, so eviction can't lower the final
    // sizes.
    COcvOpticalFlowMapsProcessor p(100, 0);
    Wire(p, calc, m12, m21, counting, true);
    // Present in both maps: nothing is sent or read.
    m12.Set(FrameTime(0), cv::Mat(24, 32, CV_32FC2, cv::Scalar(0, 0)));
    m21.Set(FrameTime(0), cv::Mat(24, 32, CV_32FC2, cv::Scalar(0, 0)));
    const MediaTime present[2] = {FrameTime(0), FrameTime(1)};
    ASSERT_EQ(p.Request(present, 2), 0);
    // Waiting first gives the zero below its meaning: without it, the count could be zero just
    // because the worker hadn't started.
    ASSERT_EQ(p.WaitIdel(), 1);
    EXPECT_EQ(counting.reads.load(), 0);
    // 70 pairs (more than 32 per message) are all computed.
    std::vector<MediaTime> pairs;
    // Each pair has its own first time, 10 to 79, and shares frame 1 as its second. As entries are
    // filed by first time, this adds 70 to the one stored for frame 0, which makes 71 in each map.
    for (int k = 0; k < 70; ++k) {
        clip.frames.Set(FrameTime(10 + k), Texture(24, 32, static_cast<uint64_t>(k)));
        pairs.push_back(FrameTime(10 + k));
        pairs.push_back(FrameTime(1));
    }
    // The count is of times, not pairs: 140 here for 70 pairs.
    ASSERT_EQ(p.Request(pairs.data(), static_cast<int32_t>(pairs.size())), 0);
    ASSERT_EQ(p.WaitIdel(), 1);
    EXPECT_EQ(m12.Size(), 71u);
    EXPECT_EQ(m21.Size(), 71u);
    // An even number, so it is the negative sign that is refused and not an unpaired time.
    EXPECT_EQ(p.Request(pairs.data(), -2), E_INVALIDARG);
}

TEST_F(FlowMapsProcessorTest, GetFlowWithoutOutputsSendsNothing) {
    Clip clip(2, 24, 32);
    CvFlowCalculator calc;
    ImageDictionary m12, m21;
    CountingSource counting(&clip.source);
    COcvOpticalFlowMapsProcessor p(4, 0);
    Wire(p, calc, m12, m21, counting, true);
    const MediaTime t1 = FrameTime(0), t2 = FrameTime(1);
    EXPECT_EQ(p.GetFlow(nullptr, nullptr, &t1, &t2), 0);
    // Lets a wrongly sent message finish, so that its reads and map entries would show in the
    // checks below.
    ASSERT_EQ(p.WaitIdel(), 1);
    EXPECT_EQ(counting.reads.load(), 0);
    EXPECT_EQ(m12.Size() + m21.Size(), 0u);
}

TEST_F(FlowMapsProcessorTest, AsynchronousReaderGetsTheWorkersFlows) {
    Clip clip(4);
    CvFlowCalculator calc;
    ImageDictionary m12, m21;
    COcvOpticalFlowMapsProcessor p(15, 0);
    Wire(p, calc, m12, m21, clip.source, true);
    // A flat list of two pairs, 1 to 2 and 2 to 3. The reader below asks for the second while the
    // worker may still be busy.
    const MediaTime ahead[4] = {FrameTime(1), FrameTime(2), FrameTime(2), FrameTime(3)};
    ASSERT_EQ(p.Request(ahead, 4), 0);
    cv::Mat f12, f21;
    const MediaTime t1 = FrameTime(2), t2 = FrameTime(3);
    ASSERT_EQ(p.GetFlow(&f12, &f21, &t1, &t2), 0);
    ASSERT_EQ(f12.type(), CV_32FC2);
    // Sampled at the centre of the 72 by 96 frame, away from the borders where reflected content
    // disturbs the flow. The expected values are the clip's step of (1, 0.5) and its negation.
    EXPECT_NEAR(f12.at<cv::Vec2f>(36, 48)[0], 1.0f, 0.2f);
    EXPECT_NEAR(f21.at<cv::Vec2f>(36, 48)[1], -0.5f, 0.2f);
    // Shared with the map, not copied.
    cv::Mat stored;
    {
        // The map is its own lock. It is held here because the worker may still be writing to the
        // map.
        std::lock_guard<ImageDictionary> guard(m12);
        ASSERT_TRUE(m12.TryGet(t1, stored));
    }
    EXPECT_EQ(stored.data, f12.data);
    ASSERT_EQ(p.WaitIdel(), 1);
    // Checked after the wait because GetFlow above asked for another pair.
    EXPECT_TRUE(m12.Contains(FrameTime(1)));
}

TEST_F(FlowMapsProcessorTest, FailingWorkerTimesOutOnWallTimeWhileIdle) {
    Clip clip(2, 24, 32);
    CvFlowCalculator calc;
    calc.SetFail(true);
    ImageDictionary m12, m21;
    COcvOpticalFlowMapsProcessor p(4, 0);
    Wire(p, calc, m12, m21, clip.source, true);
    TessaryTesting::DiagnosticLevelScope quiet(0);
    const MediaTime t1 = FrameTime(0), t2 = FrameTime(1);
    // Processor time is counted for the whole process, so a worker that spins would show up here
    // as well as a spinning reader.
    const std::clock_t cpu0 = std::clock();
    cv::Mat f12;
    const auto wallA = std::chrono::steady_clock::now();
    // Every computation throws, so no flow ever reaches the map and the reader gives up after
    // about five seconds. It reports E_UNEXPECTED, not the calculator's E_FAIL, which the
    // synchronous test below gets.
    EXPECT_EQ(p.GetFlow(&f12, nullptr, &t1, &t2), Orvane::Tessary::E_UNEXPECTED);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallA).count();
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    EXPECT_GE(wall, 4.9);
    EXPECT_LT(wall, 7.0);
    // The reader and worker idle between attempts: far less processor time than wall time.
    EXPECT_LT(cpu, 2.0);
    EXPECT_TRUE(m12.Size() == 0);
}

TEST_F(FlowMapsProcessorTest, SynchronousFailureReturnsTheComputationsStatus) {
    Clip clip(2, 24, 32);
    CvFlowCalculator calc;
    calc.SetFail(true);
    ImageDictionary m12, m21;
    COcvOpticalFlowMapsProcessor p(4, 0);
    Wire(p, calc, m12, m21, clip.source, false);
    TessaryTesting::DiagnosticLevelScope quiet(0);
    const MediaTime t1 = FrameTime(0), t2 = FrameTime(1);
    cv::Mat f;
    // The calculator's exception comes back as a status instead of escaping from GetFlow, and the
    // failed pair is not entered among the recent times.
    EXPECT_EQ(p.GetFlow(&f, nullptr, &t1, &t2), Orvane::Tessary::E_FAIL);
    EXPECT_TRUE(p.RecentTimes().empty());
}

// ---- Corrected neighbour flow ----

namespace {

// Maps holding uniform flows of (u, v) forward and backward for frames 0 -> 1 -> 2.
struct UniformFlows {
    // Entries are filed by the earlier frame: key 0 holds the flows between 0 and 1, key 1 those
    // between 1 and 2. No calculator or image source is set, so callers should ask just for these
    // pairs.
    UniformFlows(cv::Vec2f forward, cv::Vec2f backward, int rows = 120, int cols = 160) {
        for (int k : {0, 1}) {
            m12.Set(FrameTime(k), cv::Mat(rows, cols, CV_32FC2, cv::Scalar(forward[0], forward[1])));
            m21.Set(FrameTime(k), cv::Mat(rows, cols, CV_32FC2, cv::Scalar(backward[0], backward[1])));
        }
        p.map12 = &m12;
        p.map21 = &m21;
        p.asynchronous = false;
    }
    // The result shares its pixels with the map, so writing to it changes the stored flow. It is
    // empty when the map has no entry for frame k.
    cv::Mat Stored(ImageDictionary& m, int k) {
        cv::Mat f;
        std::lock_guard<ImageDictionary> guard(m);
        m.TryGet(FrameTime(k), f);
        return f;
    }
    ImageDictionary m12, m21;
    COcvOpticalFlowMapsProcessor p{15, 0};
    const MediaTime t0 = FrameTime(0), t1 = FrameTime(1), t2 = FrameTime(2);
};

}  // namespace

TEST_F(FlowMapsProcessorTest, NeighbourFlowScheduleZeroReturnsTheStoredFlows) {
    UniformFlows u({3, 1}, {3, 1});  // inconsistent, but not checked
    cv::Mat fn, mn, fp, mp;
    EXPECT_TRUE(CalcSimpleCorrectedNeighborOpticalFlow(&u.p, &fn, &mn, &fp, &mp, &u.t0, &u.t1, &u.t2, nullptr, 0, 0x3));
    EXPECT_TRUE(mn.empty() && mp.empty());
    // Equal data pointers show that the stored flows come back uncopied. Seen from frame 1, the
    // next flow is the forward one under key 1 and the previous flow is the backward one under key
    // 0.
    EXPECT_EQ(fn.data, u.Stored(u.m12, 1).data);
    EXPECT_EQ(fp.data, u.Stored(u.m21, 0).data);
}

TEST_F(FlowMapsProcessorTest, NeighbourFlowMostlyInconsistentGivesFalse) {
    // Going forward by (3, 1) and back by (3, 1) ends (6, 2) away from the start instead of at it,
    // so the whole frame fails the check.
    UniformFlows u({3, 1}, {3, 1});
    cv::Mat fn, mn, fp, mp;
    EXPECT_FALSE(CalcSimpleCorrectedNeighborOpticalFlow(&u.p, &fn, &mn, &fp, &mp, &u.t0, &u.t1, &u.t2, nullptr, 0, 0x103));
    EXPECT_TRUE(mn.empty());
    EXPECT_TRUE(mp.empty());
}

TEST_F(FlowMapsProcessorTest, NeighbourFlowRepairsACorruptedPatchOnACopy) {
    // Opposite flows, so a round trip returns to its start everywhere except in the patch
    // corrupted below.
    UniformFlows u({3, 1}, {-3, -1});
    const cv::Rect patch(60, 40, 30, 30);
    cv::Mat next = u.Stored(u.m12, 1);
    // Writes through to the map. The clone on the next line is needed because next would follow
    // any later change to the stored pixels.
    next(patch).setTo(cv::Scalar(25, -18));
    const cv::Mat before = next.clone();
    cv::Mat fn, mn, fp, mp;
    // Without repair: the patch is masked in both (combined masks), the rest is valid.
    ASSERT_TRUE(CalcSimpleCorrectedNeighborOpticalFlow(&u.p, &fn, &mn, &fp, &mp, &u.t0, &u.t1, &u.t2, nullptr, 0, 0x102));
    ASSERT_EQ(mn.size(), next.size());
    EXPECT_EQ(cv::countNonZero(mn(patch)), 0);
    EXPECT_EQ(cv::countNonZero(mp(patch)), 0);
    // The patch covers 900 of 19200 pixels, which leaves 18300 valid.
    EXPECT_EQ(cv::countNonZero(mn), static_cast<int>(mn.total()) - patch.area());
    EXPECT_EQ(fn.at<cv::Vec2f>(50, 70), cv::Vec2f(25, -18));
    // With repair: the second pass finds the repaired flows consistent.
    ASSERT_TRUE(CalcSimpleCorrectedNeighborOpticalFlow(&u.p, &fn, &mn, &fp, &mp, &u.t0, &u.t1, &u.t2, nullptr, 0, 0x103));
    EXPECT_EQ(cv::countNonZero(mn), static_cast<int>(mn.total()));
    double worst = 0;
    for (int y = patch.y; y < patch.y + patch.height; ++y)
        for (int x = patch.x; x < patch.x + patch.width; ++x) {
            const cv::Vec2f v = fn.at<cv::Vec2f>(y, x);
            worst = std::max({worst, std::abs(v[0] - 3.0), std::abs(v[1] - 1.0)});
        }
    EXPECT_LT(worst, 0.5);
    // The stored flow is left as it was.
    EXPECT_TRUE(FillTesting::SameBytes(u.Stored(u.m12, 1), before));
    // next still points at the map's buffer, so a different pointer means the repair went into
    // separate memory.
    EXPECT_NE(fn.data, next.data);
}

// ---- GPU flow entry through a CPU stand-in ----

namespace {

// What the stand-in saw in its last Run.
struct StandInCall {
    T_TVL1Param param{};
    Orvane::Media::CVideoFrameCpuMemoryProperty frames[2]{};
    MediaTime times[2]{};
    int32_t worker = -1;
    int runs = 0;
};
// Global because the tests never hold the object that the entry runs. It keeps its contents
// between tests, so reset it or compare against an earlier value.
StandInCall gStandIn;

// Dense flow by Farneback under the GPU flow object's id: pins what the entry hands the object.
class CpuTVL1StandIn final : public Orvane::Tessary::TObject<IOpticalFlowTVL1> {
public:
    CpuTVL1StandIn() {
        Orvane::Tessary::CreateValueSet(set_.Put());
        // Seeds the defaults, so a run has a complete record to read even if the caller sets none.
        set_->SetValueData(&TVL1ParamKey, &TVL1ParamKey, &kDefaultTVL1Param, sizeof(T_TVL1Param));
    }
    HRESULT QueryInterface(const Orvane::Tessary::GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IOpticalFlowTVL1)});
    }
    HRESULT GetValueSet(Orvane::Tessary::IValueSet** out) override {
        if (!out) return Orvane::Tessary::E_POINTER;
        *out = set_.Get();
        // The caller receives its own reference and has to release it.
        set_->AddRef();
        return 0;
    }
    HRESULT Run(int32_t worker, const Orvane::Media::CVideoFrameCpuMemoryProperty* frames, const MediaTime* times,
                int32_t frameCount, Orvane::Media::CVideoFrameCpuMemoryProperty* results, int32_t resultCount) override {
        if (frameCount != 2 || resultCount != 1) return E_INVALIDARG;
        ++gStandIn.runs;
        gStandIn.worker = worker;
        // Read at run time, not at construction, because callers change the record through the
        // shared value set.
        set_->GetValueData(&TVL1ParamKey, &TVL1ParamKey, &gStandIn.param, sizeof(T_TVL1Param));
        // Copies the two descriptors, not the pixels, so only sizes and formats should be relied
        // on after the run.
        std::memcpy(gStandIn.frames, frames, sizeof(gStandIn.frames));
        gStandIn.times[0] = times[0];
        gStandIn.times[1] = times[1];
        const int type = frames[0].Format == Orvane::Media::MediaFormat_BGR_UNIT8 ? CV_8UC3 : CV_8UC1;
        // Wraps the caller's memory without copying. Pitch is passed as the row step, so padded
        // rows are read correctly.
        cv::Mat a(frames[0].Height, frames[0].Width, type, frames[0].Planes[0].Data, static_cast<size_t>(frames[0].Planes[0].Pitch));
        cv::Mat b(frames[1].Height, frames[1].Width, type, frames[1].Planes[0].Data, static_cast<size_t>(frames[1].Planes[0].Pitch));
        if (type == CV_8UC3) {
            // The channel count changes, so OpenCV gives a a new buffer and the caller's frame
            // stays intact.
            cv::cvtColor(a, a, cv::COLOR_BGR2GRAY);
            cv::cvtColor(b, b, cv::COLOR_BGR2GRAY);
        }
        cv::Mat out(results[0].Height, results[0].Width, CV_32FC2, results[0].Planes[0].Data,
                    static_cast<size_t>(results[0].Planes[0].Pitch));
        cv::Mat flow;
        cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
        // Lands in the caller's memory only while the result has the frames' size; on a mismatch
        // copyTo would allocate a new buffer and leave the caller's untouched.
        flow.copyTo(out);
        return 0;
    }

private:
    Orvane::Tessary::ComPtr<Orvane::Tessary::IValueSet> set_;
};

}  // namespace

TESSARY_REGISTER_CLASS(CpuTVL1StandIn, Orvane::Quillane::CLSID_OglOpticalFlowTVL1, "CpuTVL1StandIn")

TEST_F(FlowMapsProcessorTest, GpuEntryScalesThroughTheStandIn) {
    const cv::Mat base = Texture(360, 640, 21);
    const cv::Mat a = base, b = Shifted(base, 4.0f, -2.0f);
    // Halves the 640 by 360 frames to 320 by 180, where the shift of (4, -2) shrinks to (2, -1).
    // The flow is then enlarged and its vectors doubled.
    const float backScale[2] = {2, 2};
    const MediaTime ta = FrameTime(5);
    gStandIn = {};
    cv::Mat flow;
    CalcOpticalFlowOGLTVL1(&flow, a, b, &ta, nullptr, nullptr, backScale, 1);
    EXPECT_EQ(gStandIn.frames[0].Width, 320);
    EXPECT_EQ(gStandIn.frames[0].Height, 180);
    EXPECT_EQ(gStandIn.frames[0].Format, Orvane::Media::MediaFormat_Gray_UNIT8);
    EXPECT_EQ(gStandIn.worker, 1);
    ASSERT_EQ(flow.size(), cv::Size(640, 360));
    ASSERT_EQ(flow.type(), CV_32FC2);
    const cv::Vec2f mid = flow.at<cv::Vec2f>(180, 320);
    EXPECT_NEAR(mid[0], 4.0f, 0.3f);  // 2 px at the working size, doubled
    EXPECT_NEAR(mid[1], -2.0f, 0.3f);
    // The entry's record arrives byte for byte; a null time arrives undefined.
    EXPECT_EQ(std::memcmp(&gStandIn.param, &kEntryTVL1Param, sizeof(T_TVL1Param)), 0);
    // Spells the values out, so a change to the constant itself is caught, which the comparison
    // above would let through.
    const T_TVL1Param expected{5, 2, 0.5f, 0.25f, 0.12f, 0.3f, 0.01f, 5, 2, 0, 1, 3, 7, 4};
    EXPECT_EQ(std::memcmp(&gStandIn.param, &expected, sizeof(T_TVL1Param)), 0);
    EXPECT_EQ(gStandIn.times[0].Ticks, ta.Ticks);
    EXPECT_TRUE(Orvane::Media::IsUndefinedMediaTime(gStandIn.times[1]));
    // A caller's record and unscaled colour frames.
    cv::Mat ca, cb;
    cv::cvtColor(a, ca, cv::COLOR_GRAY2BGR);
    cv::cvtColor(b, cb, cv::COLOR_GRAY2BGR);
    T_TVL1Param mine = kDefaultTVL1Param;
    mine.levels = 4;
    const float unit[2] = {1, 1};
    CalcOpticalFlowOGLTVL1(&flow, ca, cb, nullptr, nullptr, &mine, unit, 0);
    EXPECT_EQ(std::memcmp(&gStandIn.param, &mine, sizeof(T_TVL1Param)), 0);
    EXPECT_EQ(gStandIn.frames[0].Format, Orvane::Media::MediaFormat_BGR_UNIT8);
    EXPECT_EQ(flow.size(), cv::Size(640, 360));
    EXPECT_NEAR(flow.at<cv::Vec2f>(180, 320)[0], 4.0f, 0.3f);
}

TEST_F(FlowMapsProcessorTest, GpuEntryRefusals) {
    const cv::Mat a = Texture(36, 64, 1);
    // half lies below 1, while huge would shrink the width of 64 to nothing.
    const float unit[2] = {1, 1}, half[2] = {0.5f, 1}, huge[2] = {100, 1};
    cv::Mat flow, four(36, 64, CV_8UC4), otherSize = Texture(36, 60, 2), otherType;
    // Same size and channel count as a, so the depth alone causes the refusal.
    a.convertTo(otherType, CV_16U);
    cv::Mat colour;
    cv::cvtColor(a, colour, cv::COLOR_GRAY2BGR);
    struct Case {
        cv::Mat* out;
        const cv::Mat* A;
        const cv::Mat* B;
        const float* scale;
        HRESULT code;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, &a, &a, unit, Orvane::Tessary::E_POINTER, "pResultFlow"},
        {&flow, &a, &a, half, E_INVALIDARG, "backScale"},
        {&flow, &a, &a, huge, E_INVALIDARG, "backScale"},  // working width 0
        {&flow, &four, &four, unit, E_INVALIDARG, "ImageA.type"},
        {&flow, &a, &otherSize, unit, E_INVALIDARG, "ImageB"},
        {&flow, &a, &colour, unit, E_INVALIDARG, "ImageB"},
        {&flow, &a, &otherType, unit, E_INVALIDARG, "ImageB"},
    };
    // Other tests may already have raised the count, so it is compared with this value to show
    // that refused calls never reach Run.
    const int runs = gStandIn.runs;
    for (const Case& c : cases) {
        const auto [code, text] = Thrown([&] { CalcOpticalFlowOGLTVL1(c.out, *c.A, *c.B, nullptr, nullptr, nullptr, c.scale, 0); });
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(gStandIn.runs, runs);
}
