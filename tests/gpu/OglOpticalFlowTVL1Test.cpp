// The GPU TV-L1 flow object: its record, Run's validation, the upload slots, the context
// cache and the job's scratch size.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "FlowFixtures.h"
#include "GpuTestSupport.h"
#include "gpu/OglOpticalFlowTVL1.h"
#include "media/MediaGuids.h"
#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Quillane;
using Orvane::Media::CVideoFrameCpuMemoryProperty;
using Orvane::Media::MediaTime;
using Orvane::Tessary::ComPtr;
using Orvane::Tessary::HRESULT;
namespace T = Orvane::Tessary;

namespace {

// Describes the Mat's memory without copying it, so the Mat must outlive the returned property.
// The pitch is the Mat's row step in bytes. The format is taken on trust from the caller, which
// lets a test tag a one-channel Mat as BGR to provoke a refusal that never touches the pixels.
CVideoFrameCpuMemoryProperty Frame(const cv::Mat& m, const T::GUID& format) {
    CVideoFrameCpuMemoryProperty p{};
    p.Format = format;
    p.Width = m.cols;
    p.Height = m.rows;
    p.Planes[0].Data = const_cast<uint8_t*>(m.ptr<uint8_t>(0));
    p.Planes[0].Pitch = static_cast<int32_t>(m.step[0]);
    return p;
}

class OglFlowObjectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(T::Library_Initialize(), 0); }
    // Every test gets a new flow object, so a record changed in one test is back at its defaults
    // in the next.
    void SetUp() override { ASSERT_EQ(T::CreateClassObject(CLSID_OglOpticalFlowTVL1, &flow_), 0); }
    T_TVL1Param Record() {
        ComPtr<T::IValueSet> set;
        EXPECT_EQ(flow_->GetValueSet(set.Put()), 0);
        T_TVL1Param p{};
        // On success GetValueData returns the number of bytes it copied, whereas SetValueData
        // returns 0.
        EXPECT_EQ(set->GetValueData(&TVL1ParamKey, &TVL1ParamKey, &p, sizeof p), static_cast<int32_t>(sizeof p));
        return p;
    }
    ComPtr<IOpticalFlowTVL1> flow_;
};

// The job's context cache on a worker, inspected by a job of its own on that worker.
struct CacheView {
    // These start values survive when the key is not cached, so uploads of -1 means "no such
    // context" while 0 means "cached, and the last run uploaded nothing".
    size_t size = 0;
    int32_t uploads = -1;
    int32_t slots[2] = {-1, -1};
};
// The cache hangs off the worker's thread context, so it is read by a job on that thread and not
// from the test thread. RunJob returns after the job has run, which keeps the pointer to the local
// view valid.
CacheView InspectCache(const Gpu::TVL1ContextKey& key, int worker) {
    CacheView view;
    class Inspect final : public Gpu::COglJob {
    public:
        Inspect(const Gpu::TVL1ContextKey& k, CacheView* v) : key_(k), view_(v) {}
        HRESULT ThreadFunc(Gpu::COglThreadContext* ctx) override {
            view_->size = ctx->tvl1Service->Size();
            if (Gpu::CV3DTVL1Context* c = ctx->tvl1Service->Find(key_)) {
                view_->uploads = c->lastUploads;
                view_->slots[0] = c->lastSlots[0];
                view_->slots[1] = c->lastSlots[1];
            }
            return 0;
        }

    private:
        Gpu::TVL1ContextKey key_;
        CacheView* view_;
    } job(key, &view);
    // Must name the worker that the flow ran on, the first argument of Run, since each worker has
    // a cache of its own.
    job.worker = worker;
    ComPtr<Gpu::IOglJobRunner> runner;
    EXPECT_EQ(T::GetSharedInstance(Gpu::CLSID_OglFeatureProvider, &runner), 0);
    EXPECT_EQ(runner->RunJob(&job), 0);
    return view;
}

}  // namespace

TEST_F(OglFlowObjectTest, RecordDefaultsAndWrites) {
    const T_TVL1Param p = Record();
    EXPECT_EQ(std::memcmp(&p, &kDefaultTVL1Param, sizeof p), 0);
    ComPtr<T::IValueSet> set;
    ASSERT_EQ(flow_->GetValueSet(set.Put()), 0);
    T_TVL1Param changed = kDefaultTVL1Param;
    changed.levels = 3;
    // A size other than sizeof(T_TVL1Param) is refused whole: levels is still 6 on the next line,
    // so nothing was partly written.
    EXPECT_EQ(set->SetValueData(&TVL1ParamKey, &TVL1ParamKey, &changed, 52), T::E_INVALIDARG);
    EXPECT_EQ(Record().levels, 6);
    // The right size is not enough, both ids have to be the record's key.
    EXPECT_EQ(set->SetValueData(&TVL1ParamKey, &IID_IOpticalFlowTVL1, &changed, sizeof changed), T::E_INVALIDARG);
    EXPECT_EQ(set->SetValueData(&TVL1ParamKey, &TVL1ParamKey, &changed, sizeof changed), 0);
    EXPECT_EQ(Record().levels, 3);
    T_TVL1Param out{};
    // Reading is as strict about the size as writing.
    EXPECT_EQ(set->GetValueData(&TVL1ParamKey, &TVL1ParamKey, &out, 52), T::E_INVALIDARG);
    EXPECT_EQ(flow_->GetValueSet(nullptr), T::E_POINTER);
    ComPtr<IOpticalFlowTVL1> viaOgl;
    EXPECT_EQ(flow_->QueryInterface(Gpu::IID_IOglOpticalFlowTVL1, viaOgl.PutVoid()), 0);
}

// Run's refusals, before any GPU work.
TEST_F(OglFlowObjectTest, RunValidationTable) {
    const cv::Mat a(48, 64, CV_8UC1, cv::Scalar(1)), small(24, 64, CV_8UC1, cv::Scalar(1));
    cv::Mat flow(48, 64, CV_32FC2), smallFlow(24, 64, CV_32FC2);
    const CVideoFrameCpuMemoryProperty grey = Frame(a, Orvane::Media::MediaFormat_Gray_UNIT8);
    // The same one-channel Mat under another format tag; the table needs only the tag to differ.
    const CVideoFrameCpuMemoryProperty bgr = Frame(a, Orvane::Media::MediaFormat_BGR_UNIT8);
    const CVideoFrameCpuMemoryProperty greySmall = Frame(small, Orvane::Media::MediaFormat_Gray_UNIT8);
    const CVideoFrameCpuMemoryProperty uv = Frame(flow, Orvane::Media::MediaFormat_UV_FLOAT32);
    const CVideoFrameCpuMemoryProperty uvSmall = Frame(smallFlow, Orvane::Media::MediaFormat_UV_FLOAT32);
    const CVideoFrameCpuMemoryProperty bgra = Frame(flow, Orvane::Media::MediaFormat_BGRA_UNIT8);
    // Each row breaks one thing in an otherwise acceptable call. Null pointers give E_POINTER and
    // contradictory counts, sizes or formats give E_INVALIDARG, while a result format that is well
    // formed but not handled gives E_NOT_SUPPORTED_BY_INSTANCE. There is no GL guard, so these
    // answers must not depend on a context.
    const struct {
        const char* name;
        CVideoFrameCpuMemoryProperty f0, f1, result;
        int32_t frameCount, resultCount;
        bool nullFrames, nullResult;
        HRESULT expected;
    } cases[] = {
        {"null frames", grey, grey, uv, 2, 1, true, false, T::E_POINTER},
        {"null result", grey, grey, uv, 2, 1, false, true, T::E_POINTER},
        {"three frames", grey, grey, uv, 3, 1, false, false, T::E_INVALIDARG},
        {"two results", grey, grey, uv, 2, 2, false, false, T::E_INVALIDARG},
        {"frame sizes differ", grey, greySmall, uv, 2, 1, false, false, T::E_INVALIDARG},
        {"result size differs", grey, grey, uvSmall, 2, 1, false, false, T::E_INVALIDARG},
        {"BGRA result", grey, grey, bgra, 2, 1, false, false, T::E_NOT_SUPPORTED_BY_INSTANCE},
        {"formats differ", grey, bgr, uv, 2, 1, false, false, T::E_INVALIDARG},
    };
    for (const auto& c : cases) {
        const CVideoFrameCpuMemoryProperty frames[2] = {c.f0, c.f1};
        CVideoFrameCpuMemoryProperty result = c.result;
        EXPECT_EQ(flow_->Run(0, c.nullFrames ? nullptr : frames, nullptr, c.frameCount, c.nullResult ? nullptr : &result,
                             c.resultCount),
                  c.expected)
            << c.name;
    }
}

// These calls pass Run's own validation and are refused once the job looks at them, hence the GL
// guard. The last row succeeds with the same object, which shows that a refusal leaves it usable
// and that the setup shared by the rows is sound.
TEST_F(OglFlowObjectTest, JobRefusalsTable) {
    GPU_TEST_REQUIRE_GL();
    const cv::Mat a = GpuTesting::Texture(64, 48, 4, 3);
    const cv::Mat g = GpuTesting::Texture(64, 48, 1, 3);
    cv::Mat flow(48, 64, CV_32FC2), padded(48, 72, CV_32FC2);
    CVideoFrameCpuMemoryProperty paddedResult = Frame(padded, Orvane::Media::MediaFormat_UV_FLOAT32);
    // A tightly packed row of 64 two-float pixels is 64 * 8 = 512 bytes.
    paddedResult.Width = 64;  // pitch 576 for a width of 64: not 8 * w
    const struct {
        const char* name;
        CVideoFrameCpuMemoryProperty frame, result;
        HRESULT expected;
    } cases[] = {
        {"BGRA source", Frame(a, Orvane::Media::MediaFormat_BGRA_UNIT8), Frame(flow, Orvane::Media::MediaFormat_UV_FLOAT32),
         T::E_NOT_SUPPORTED_BY_INSTANCE},
        {"result pitch", Frame(g, Orvane::Media::MediaFormat_Gray_UNIT8), paddedResult, T::E_NOT_SUPPORTED_BY_INSTANCE},
        {"fine", Frame(g, Orvane::Media::MediaFormat_Gray_UNIT8), Frame(flow, Orvane::Media::MediaFormat_UV_FLOAT32), 0},
    };
    for (const auto& c : cases) {
        // Both frames are the same image, as only the status matters here.
        const CVideoFrameCpuMemoryProperty frames[2] = {c.frame, c.frame};
        CVideoFrameCpuMemoryProperty result = c.result;
        EXPECT_EQ(flow_->Run(0, frames, nullptr, 2, &result, 1), c.expected) << c.name;
    }
}

// Frames with defined time codes are uploaded once: (A, B), (B, C), (A, C) upload A and B, then
// C only, then A only, into the slot that does not hold C.
TEST_F(OglFlowObjectTest, UploadsFollowTheTimeCodes) {
    GPU_TEST_REQUIRE_GL();
    const int w = 96, h = 64;
    const cv::Mat A = GpuTesting::Texture(w, h, 1, 1), B = GpuTesting::Texture(w, h, 1, 2),
                  C = GpuTesting::Texture(w, h, 1, 3);
    const MediaTime tA{1000, 1000, 30000}, tB{2000, 1000, 30000}, tC{3000, 1000, 30000};
    cv::Mat flow(h, w, CV_32FC2);
    // Has to equal the key that Run derives, or the cache lookup finds nothing and uploads reads
    // -1. An image of 64 rows keeps the record's six levels.
    const Gpu::TVL1ContextKey key{w, h, 6, true};
    // uploads is a bit mask: bit 0 stands for the first frame and bit 1 for the second. So (A, B)
    // gives 3, (B, C) gives 2 because B is already held, and (A, C) gives 1 because A has lost its
    // slot to C. Repeating (A, C) gives 0. Without time codes a frame cannot be recognized, so the
    // last step uploads both although the images are unchanged.
    const struct {
        const char* name;
        const cv::Mat *f0, *f1;
        MediaTime t0, t1;
        int32_t uploads;
        bool nullTimes;
    } steps[] = {
        {"A,B", &A, &B, tA, tB, 3, false}, {"B,C", &B, &C, tB, tC, 2, false}, {"A,C", &A, &C, tA, tC, 1, false},
        {"A,C again", &A, &C, tA, tC, 0, false}, {"no times", &A, &C, tA, tC, 3, true},
    };
    int32_t slotOfC = -1;
    for (const auto& s : steps) {
        const CVideoFrameCpuMemoryProperty frames[2] = {Frame(*s.f0, Orvane::Media::MediaFormat_Gray_UNIT8),
                                                        Frame(*s.f1, Orvane::Media::MediaFormat_Gray_UNIT8)};
        CVideoFrameCpuMemoryProperty result = Frame(flow, Orvane::Media::MediaFormat_UV_FLOAT32);
        const MediaTime times[2] = {s.t0, s.t1};
        ASSERT_EQ(flow_->Run(0, frames, s.nullTimes ? nullptr : times, 2, &result, 1), 0) << s.name;
        // Read after every step, because the next Run overwrites the upload mask and the slots.
        const CacheView view = InspectCache(key, 0);
        EXPECT_EQ(view.uploads, s.uploads) << s.name;
        // Were both frames in one slot, the second upload would overwrite the first and the flow
        // would compare an image with itself.
        EXPECT_NE(view.slots[0], view.slots[1]) << s.name;
        // C arrives as the second frame of this step. In the next one it must still be in that
        // slot, so A can only have replaced B.
        if (std::string(s.name) == "B,C") slotOfC = view.slots[1];
        if (std::string(s.name) == "A,C") {
            EXPECT_EQ(view.slots[1], slotOfC);
        }
    }
}

// A worker caches two contexts; a third key flushes both before the new one is made.
TEST_F(OglFlowObjectTest, AThirdKeyFlushesBothContexts) {
    GPU_TEST_REQUIRE_GL();
    const int widths[3] = {64, 80, 96};
    // Runs on worker 1 with a size that depends on i, which makes a new cache key for each i. The
    // image content plays no part.
    auto run = [&](int i) {
        const cv::Mat a = GpuTesting::Texture(widths[i], 48, 1, 9);
        cv::Mat flow(a.rows, a.cols, CV_32FC2);
        const CVideoFrameCpuMemoryProperty frames[2] = {Frame(a, Orvane::Media::MediaFormat_Gray_UNIT8),
                                                        Frame(a, Orvane::Media::MediaFormat_Gray_UNIT8)};
        CVideoFrameCpuMemoryProperty result = Frame(flow, Orvane::Media::MediaFormat_UV_FLOAT32);
        ASSERT_EQ(flow_->Run(1, frames, nullptr, 2, &result, 1), 0);
    };
    auto key = [&](int i) { return Gpu::TVL1ContextKey{widths[i], 48, 5, true}; };  // 48 rows: 5 levels
    // A context that exists has an upload mask of 0 or more; the -1 from CacheView means that the
    // key was not found.
    auto cached = [&](int i) { return InspectCache(key(i), 1).uploads >= 0; };
    // Whatever earlier tests left on worker 1: end with exactly the first two keys cached.
    run(0);
    run(1);
    // If worker 1 already held one other key X, run(0) makes {X, 0} and run(1) flushes it to {1},
    // so key 0 has to be run again to reach {1, 0}. If it was empty or full, the first two runs
    // are enough.
    if (!cached(0)) run(0);
    ASSERT_TRUE(cached(0));
    ASSERT_TRUE(cached(1));
    EXPECT_EQ(InspectCache(key(0), 1).size, 2u);
    run(2);
    // A size of 1 shows that both contexts went at once; replacing just one of them would leave 2.
    EXPECT_EQ(InspectCache(key(2), 1).size, 1u);
    EXPECT_TRUE(cached(2));
    EXPECT_FALSE(cached(0));
    EXPECT_FALSE(cached(1));
}

// The size is planes * w * h + h + 64, so 640 x 480 with one plane needs 307200 + 480 + 64 =
// 307744. The product must be checked for overflow before it is used: the largest int64 times 3
// does not fit and is refused, as are zero and negative dimensions.
TEST(TVL1ScratchSizeTest, OverflowIsRefused) {
    const struct {
        int64_t w, h, planes;
        bool ok;
        size_t size;
    } cases[] = {
        {640, 480, 1, true, 640 * 480 + 480 + 64},
        {640, 480, 3, true, 3 * 640 * 480 + 480 + 64},
        {65536, 65536, 3, true, size_t{3} * 65536 * 65536 + 65536 + 64},  // wraps in 32 bits
        {std::numeric_limits<int64_t>::max(), 3, 3, false, 0},
        {0, 10, 1, false, 0},
        {10, -1, 1, false, 0},
    };
    for (const auto& c : cases) {
        size_t size = 0;
        EXPECT_EQ(Gpu::TVL1ScratchSize(c.w, c.h, c.planes, &size), c.ok) << c.w << "x" << c.h;
        // The size is compared only on success; a refusal promises nothing about the output.
        if (c.ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}
