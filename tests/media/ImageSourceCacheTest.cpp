/*
 * Exercises an image cache that sits between a reader and a slower picture source, along with the
 * free functions and small adapters that read through the same source interface. A fake source
 * paints each picture with its frame number, so a test can tell from a pixel which time was read,
 * and from the read count whether the cache asked again. Reads go from the cache to the source on
 * a miss; the cache then files the result and accounts for its bytes. The tests look at that state
 * through the entry list, byte total and use counter. Failures inside the cache arrive as thrown,
 * reference-counted exceptions, while sources themselves return status codes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "TessaryTest.h"
#include "media/MediaGuidNames.h"
#include "media/MediaGuids.h"
#include "media/MediaMat.h"
#include "media/MediaTimeDictionary.h"
#include "media/OcvImageSource.h"
#include "media/OcvImageSourceCache.h"
#include "media/OcvTools.h"
#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

// At 25000 ticks a second, 1000 ticks make one frame of 25 fps, so At(3) is 3000 ticks and Ticks /
// kFrame gives the 3 back.
constexpr int64_t kFrame = 1000;
constexpr int64_t kBase = 25000;
MediaTime At(int64_t frame) { return {frame * kFrame, kFrame, kBase}; }

// Runs fn, which must throw an IException; answers its code and text.
template <class Fn>
HRESULT Thrown(Fn&& fn, std::string* message = nullptr) {
    // Exceptions are thrown by pointer and the catcher owns a reference, so the text is copied out
    // before Release. If nothing is thrown the result is S_OK and message keeps its earlier
    // content, so a caller has to check the code as well as the text.
    try {
        fn();
    } catch (IException* e) {
        const HRESULT hr = e->GetHResult();
        if (message) *message = e->GetMessage();
        e->Release();
        return hr;
    }
    return S_OK;
}

// A source that makes a picture from the request (its pixels tell time, format and size),
// counts its reads and can fail or hand out views of locked CPU frames.
class FakeSource final : public IOcvImageSource {
public:
    // Each call is counted and its time recorded before anything can fail, so failed reads show up
    // in Reads too. The order of the remaining steps matters: failWith is tested before onRead
    // runs, so a hook that sets failWith affects the next read and not the current one.
    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++reads_;
            asked_.push_back(*time);
        }
        if (failWith < 0) return failWith;
        if (onRead) onRead();
        // A preset matrix wins over size and format; tests use it when they care about byte counts
        // rather than content.
        if (shared.data) {
            out.Assign(shared);
            return S_OK;
        }
        // Without a size the picture is 16 wide and 8 high, which makes 16 * 8 * 3 = 384 bytes in
        // BGR and 128 in gray; later byte totals rely on this.
        const cv::Size s = size ? *size : cv::Size(16, 8);
        const int type = *format == MediaFormat_Gray_UNIT8 ? CV_8UC1 : CV_8UC3;
        // The mask keeps the frame number within one byte, so frame 14 gives pixels of 14 and
        // frame 256 would wrap to 0.
        const cv::Mat picture(s, type, cv::Scalar::all(static_cast<double>((time->Ticks / kFrame) & 0xFF)));
        if (tools) {
            ComPtr<IMediaVideoFrame> frame;
            const HRESULT hr = tools->FrameFromMat(IID_IMediaVideoFrame, frame.PutVoid(), picture, GUID_Null, nullptr,
                                                   nullptr, nullptr, nullptr);
            if (hr < 0) return hr;
            // The view is built on a locked frame, and the source keeps its own reference to that
            // frame so a test can probe the lock after the view has gone.
            out = BulletMediaMat::FromUnlockedFrame(frame.Get(), tools, 1);
            std::lock_guard<std::mutex> guard(lock_);
            frames.push_back(frame);
            return S_OK;
        }
        out.Assign(picture);
        return S_OK;
    }
    int Reads() {
        std::lock_guard<std::mutex> guard(lock_);
        return reads_;
    }
    std::vector<MediaTime> Asked() {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_;
    }

    HRESULT failWith = S_OK;
    cv::Mat shared;                     // handed out for every read when set
    IOcvTools* tools = nullptr;         // views of locked frames when set
    std::vector<ComPtr<IMediaVideoFrame>> frames;
    std::function<void()> onRead;

private:
    // Guards the counters and the frame list against parallel reads. It is not held while onRead
    // runs, so a hook may block without stopping another reader from entering.
    std::mutex lock_;
    int reads_ = 0;
    std::vector<MediaTime> asked_;
};

// Fixture that prepares the library, the GUID name tables and an OpenCV tools object for each
// test.
class ImageSourceCacheTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        // The library has to be up before any class object can be requested. The shared allocator
        // and the name tables are also set up ahead of the base SetUp, so they already exist when
        // that runs.
        ASSERT_GE(Library_Initialize(), 0);
        ComPtr<IMemoryAllocator32> allocator;  // made once per process
        ASSERT_EQ(GetSharedInstance(CLSID_CommonMemoryAllocator32, &allocator), S_OK);
        InitMediaGuidNameTables();
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        ASSERT_EQ(CreateClassObject(CLSID_OcvTools, &tools_), S_OK);
    }
    void TearDown() override {
        // The tools object is released first, so the fixture no longer holds it when the base
        // class tears down.
        tools_.Reset();
        TessaryTest::TearDown();
    }

    // The frame accepts lock mode 2 only when nobody holds it.
    static bool IsUnlocked(IUnknown* frame) {
        ComPtr<IObjectLock> lock;
        EXPECT_EQ(frame->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
        HRESULT hr = S_OK;
        // The probe runs under stderr capture, which keeps anything a refused lock prints out of
        // the test output.
        TessaryTesting::CaptureStderrOf([&] { hr = lock->LockObject(2); });
        if (hr < 0) return false;
        // A successful probe has taken the lock itself and must give it back, or the next probe of
        // the same frame would report it as locked.
        lock->UnlockObject();
        return true;
    }

    ComPtr<IOcvTools> tools_;
};

// Reduces the entries to frame numbers in the order the cache lists them, so one comparison checks
// both which entries are left and their order.
std::vector<int64_t> CachedFrames(COcvImageSourceCache& cache) {
    std::vector<int64_t> frames;
    for (const auto& e : cache.Entries()) frames.push_back(e.Time.Ticks / kFrame);
    return frames;
}

// All rows run against one cache, so readsAfter and entriesAfter are running totals and the rows
// can't be reordered on their own. A row that repeats the totals of the row before it is a hit.
TEST_F(ImageSourceCacheTest, KeysAreFormatTimeAndSize) {
    FakeSource source;
    COcvImageSourceCache cache(&source);
    const cv::Size big(64, 48);
    const cv::Size small(32, 24);
    struct Read {
        const GUID* format;
        int64_t frame;
        const cv::Size* size;
        int readsAfter;
        size_t entriesAfter;
    };
    const Read reads[] = {
        {&MediaFormat_BGR_UNIT8, 1, &big, 1, 1},
        {&MediaFormat_BGR_UNIT8, 1, &big, 1, 1},       // hit
        {&MediaFormat_Gray_UNIT8, 1, &big, 2, 2},      // another format
        {&MediaFormat_BGR_UNIT8, 1, &small, 3, 3},     // another size
        {&MediaFormat_BGR_UNIT8, 1, nullptr, 4, 4},    // no size: 0 x 0
        {&MediaFormat_BGR_UNIT8, 1, nullptr, 4, 4},    // hit
        {&MediaFormat_BGR_UNIT8, 2, &big, 5, 5},
        {&MediaFormat_Gray_UNIT8, 1, &big, 5, 5},      // hit
    };
    // Mirrors the cache key on the test's side. Width alone can stand for the size because the
    // three cases differ in it: 64, 32 and 0.
    std::map<std::tuple<int, int64_t, int>, const uint8_t*> pixels;
    for (size_t i = 0; i < std::size(reads); ++i) {
        const Read& r = reads[i];
        SCOPED_TRACE(i);
        BulletMediaMat out;
        const MediaTime t = At(r.frame);
        ASSERT_EQ(cache.ReadMat(out, &t, r.format, r.size), S_OK);
        EXPECT_EQ(source.Reads(), r.readsAfter);
        EXPECT_EQ(cache.Entries().size(), r.entriesAfter);
        const auto key = std::make_tuple(r.format == &MediaFormat_Gray_UNIT8 ? 1 : 0, r.frame,
                                         r.size ? r.size->width : 0);
        // The first read of a key records the address of its pixels; a repeat finds that record
        // and must see the same address, which shows that a hit shares the cached matrix instead
        // of copying it.
        auto [it, fresh] = pixels.try_emplace(key, out.mat.data);
        if (!fresh) {
            EXPECT_EQ(it->second, out.mat.data) << "a hit returns the cached pixels";
        }
        // A null size is filed under 0 x 0, yet the picture has the source's own width of 16; the
        // key holds the request, not the result.
        EXPECT_EQ(out.mat.cols, r.size ? r.size->width : 16);
    }
    const auto entries = cache.Entries();
    int unsized = 0;
    for (const auto& e : entries) {
        if (e.Width == 0 && e.Height == 0) ++unsized;
    }
    EXPECT_EQ(unsized, 1);
    // The byte total is compared with a fresh sum over the entries, so an insert that charged the
    // wrong amount would show here.
    uint64_t bytes = 0;
    for (const auto& e : entries) bytes += static_cast<uint64_t>(e.Bytes);
    EXPECT_EQ(cache.ByteTotal(), bytes);
    EXPECT_EQ(cache.ByteBudget(), 64ull << 20);
}

// Three entries of 30 MiB at stamps 1, 2, 3: the next miss drops stamp 1 (thresholds 1, 1, 1,
// then 2) and rebases the rest to 1, 2 with the counter at 2.
TEST_F(ImageSourceCacheTest, EvictionDropsTheOldestEighthsAndRebases) {
    FakeSource source;
    // 30 rows of 1 << 20 single-byte pixels are exactly 30 MiB. Every entry is charged that full
    // amount although the source hands out the same matrix each time.
    source.shared = cv::Mat(30, 1 << 20, CV_8UC1, cv::Scalar(3));
    COcvImageSourceCache cache(&source);
    for (int64_t f = 1; f <= 3; ++f) {
        BulletMediaMat out;
        const MediaTime t = At(f);
        ASSERT_EQ(cache.ReadMat(out, &t, &MediaFormat_Gray_UNIT8, nullptr), S_OK);
    }
    EXPECT_EQ(cache.UseCounter(), 3u);
    EXPECT_EQ(cache.ByteTotal(), 90ull << 20);

    // A miss whose source fails: room is made first, nothing is inserted.
    source.failWith = E_FAIL;
    BulletMediaMat out;
    const MediaTime t4 = At(4);
    // The total of 90 MiB is over the default 64, so one entry goes and 60 MiB remain. Eviction
    // comes before the source is called, which is why it sticks even though the read then throws.
    EXPECT_EQ(Thrown([&] { cache.ReadMat(out, &t4, &MediaFormat_Gray_UNIT8, nullptr); }), E_FAIL);
    auto entries = cache.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Time.Ticks, At(2).Ticks);
    EXPECT_EQ(entries[0].Stamp, 1u);
    EXPECT_EQ(entries[1].Stamp, 2u);
    EXPECT_EQ(cache.UseCounter(), 2u);
    EXPECT_EQ(cache.ByteTotal(), 60ull << 20);

    // Under the budget now: the next miss evicts nothing and inserts at stamp 3.
    source.failWith = S_OK;
    ASSERT_EQ(cache.ReadMat(out, &t4, &MediaFormat_Gray_UNIT8, nullptr), S_OK);
    EXPECT_EQ(CachedFrames(cache), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(cache.Entries()[2].Stamp, 3u);

    // A hit never evicts; the owner's budget applies from the next miss on.
    cache.SetByteBudget(40ull << 20);
    const MediaTime t2 = At(2);
    ASSERT_EQ(cache.ReadMat(out, &t2, &MediaFormat_Gray_UNIT8, nullptr), S_OK);
    EXPECT_EQ(cache.Entries().size(), 3u);
    const MediaTime t5 = At(5);
    // The hit has just made frame 2 the most recently used, so frames 3 and 4 go first: 90 MiB
    // falls to 60 and then to 30, which fits in 40. Frame 5 is added after that check, so the
    // total ends at 60 MiB and may stay over the budget until the next miss.
    ASSERT_EQ(cache.ReadMat(out, &t5, &MediaFormat_Gray_UNIT8, nullptr), S_OK);
    EXPECT_EQ(CachedFrames(cache), (std::vector<int64_t>{2, 5}));  // 2 was read last before 5
}

// The cache turns a failing status into an exception that carries the same code and a text naming
// the time, format and size of the request.
TEST_F(ImageSourceCacheTest, FailingSourceThrowsItsStatusWithTheRequest) {
    FakeSource source;
    source.failWith = E_OUTOFMEMORY;
    COcvImageSourceCache cache(&source);
    const MediaTime t{30 * kFrame + 5 * kFrame, kFrame, kBase};  // 00:00:01:05 at 25 fps
    char nameBuffer[48];
    const std::string gray = GetMediaGuidName(MediaFormat_Gray_UNIT8, nameBuffer, sizeof nameBuffer);
    // 35 frames at 25 a second are one full second and 10 frames, hence 00:00:01:10.
    const std::string timeCode = SmpteTimecodeString(t, 0, 0);
    EXPECT_EQ(timeCode, "00:00:01:10");
    const cv::Size size(320, 240);
    struct Case {
        const cv::Size* size;
        std::string text;
    };
    for (const Case& c : {Case{&size, "ReadMat " + timeCode + " " + gray + " [320x240]"},
                          Case{nullptr, "ReadMat " + timeCode + " " + gray + " [0x0]"}}) {
        BulletMediaMat out;
        std::string message;
        EXPECT_EQ(Thrown([&] { cache.ReadMat(out, &t, &MediaFormat_Gray_UNIT8, c.size); }, &message), E_OUTOFMEMORY);
        EXPECT_EQ(message, c.text);
        // A failed read must leave neither an entry nor any charged bytes behind.
        EXPECT_TRUE(cache.Entries().empty());
        EXPECT_EQ(cache.ByteTotal(), 0u);
    }
    // The free reader: a null source, and the source's failure.
    BulletMediaMat out;
    std::string message;
    // The free function checks its source pointer and names the bad argument in the message. For a
    // failing source it reports just its own name, without the request details that the cache
    // adds.
    EXPECT_EQ(Thrown([&] { ReadMat(out, nullptr, &t, &MediaFormat_Gray_UNIT8, nullptr); }, &message), E_POINTER);
    EXPECT_EQ(message, "pSource");
    EXPECT_EQ(Thrown([&] { ReadMat(out, &source, &t, &MediaFormat_Gray_UNIT8, nullptr); }, &message), E_OUTOFMEMORY);
    EXPECT_EQ(message, "ReadMat");
}

TEST_F(ImageSourceCacheTest, EraseFromAndBefore) {
    // Both trims leave an entry that lies exactly at t: with frames 1, 2 and 3 cached,
    // EraseFrom(2) removes 3 and EraseBefore(2) removes 1.
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*act)(COcvImageSourceCache&);
        std::vector<int64_t> left;
    };
    const Case cases[] = {
        {"EraseFrom past every entry", [](COcvImageSourceCache& c) { c.EraseFrom(At(9)); }, {1, 2, 3}},
        {"EraseBefore past every entry", [](COcvImageSourceCache& c) { c.EraseBefore(At(9)); }, {1, 2, 3}},
        {"EraseFrom keeps t", [](COcvImageSourceCache& c) { c.EraseFrom(At(2)); }, {1, 2}},
        {"EraseBefore keeps t", [](COcvImageSourceCache& c) { c.EraseBefore(At(2)); }, {2, 3}},
        {"EraseBefore before every entry", [](COcvImageSourceCache& c) { c.EraseBefore(At(0)); }, {1, 2, 3}},
        {"EraseFrom before every entry", [](COcvImageSourceCache& c) { c.EraseFrom(At(0)); }, {}},
        {"Clear", [](COcvImageSourceCache& c) { c.Clear(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        COcvImageSourceCache cache(&source);
        for (int64_t f = 1; f <= 3; ++f) {
            BulletMediaMat out;
            const MediaTime t = At(f);
            ASSERT_EQ(cache.ReadMat(out, &t, &MediaFormat_BGR_UNIT8, nullptr), S_OK);
        }
        c.act(cache);
        EXPECT_EQ(CachedFrames(cache), c.left);
        // Each remaining picture accounts for 384 bytes, so two left means 768; this catches a
        // trim that drops an entry without taking its bytes off the total.
        EXPECT_EQ(cache.ByteTotal(), c.left.size() * 16u * 8u * 3u);
    }
}

TEST_F(ImageSourceCacheTest, EntriesKeepTheirFramesLocked) {
    FakeSource source;
    source.tools = tools_.Get();
    COcvImageSourceCache cache(&source);
    for (int64_t f = 1; f <= 3; ++f) {
        BulletMediaMat out;
        const MediaTime t = At(f);
        ASSERT_EQ(cache.ReadMat(out, &t, &MediaFormat_BGR_UNIT8, nullptr), S_OK);
        // The holder is what ties the matrix to its locked frame. The local view ends with each
        // pass, so a frame that is still locked after the loop is being held by the cache entry.
        ASSERT_NE(out.holder, nullptr);
    }
    ASSERT_EQ(source.frames.size(), 3u);
    for (auto& frame : source.frames) EXPECT_FALSE(IsUnlocked(frame.Get()));

    // Eviction unlocks the frames it drops; Clear the rest.
    cache.SetByteBudget(1);
    BulletMediaMat out;
    const MediaTime t = At(4);
    // Even with a budget of one byte the newest of the old entries survives: frames 1 and 2 are
    // dropped, frame 3 stays, and frame 4 is then added.
    ASSERT_EQ(cache.ReadMat(out, &t, &MediaFormat_BGR_UNIT8, nullptr), S_OK);
    EXPECT_EQ(CachedFrames(cache), (std::vector<int64_t>{3, 4}));
    EXPECT_TRUE(IsUnlocked(source.frames[0].Get()));
    EXPECT_TRUE(IsUnlocked(source.frames[1].Get()));
    EXPECT_FALSE(IsUnlocked(source.frames[2].Get()));
    // The local view of frame 4 has to go as well, since it could keep that frame locked after the
    // cache has let go.
    out = BulletMediaMat();
    cache.Clear();
    for (auto& frame : source.frames) EXPECT_TRUE(IsUnlocked(frame.Get()));
}

// Runs the same bulk read over a source of locked frame views and over a cache, because in both
// cases the caller must end up with matrices of its own.
TEST_F(ImageSourceCacheTest, ReadMatsAppendsIndependentMatrices) {
    FakeSource frames;
    frames.tools = tools_.Get();
    FakeSource plain;
    COcvImageSourceCache cache(&plain);
    std::vector<MediaTime> times;
    for (int64_t f = 10; f < 16; ++f) times.push_back(At(f));
    const MediaTime offset{2 * kFrame, kFrame, kBase};

    for (IOcvImageSource* source : {static_cast<IOcvImageSource*>(&frames), static_cast<IOcvImageSource*>(&cache)}) {
        std::vector<cv::Mat> mats(1);  // appended to, not replaced
        // Starting at index 2 for three items picks frames 12, 13 and 14; the offset of two frames
        // turns these into requests for 14, 15 and 16.
        ReadMats(source, &mats, times, 2, 3, offset, &MediaFormat_BGR_UNIT8, nullptr);
        ASSERT_EQ(mats.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(mats[1 + i].at<cv::Vec3b>(0, 0)[0], 12 + i + 2);
            // OpenCV leaves u null for a matrix wrapped around foreign memory, so a non-null value
            // shows that the pixels are in an OpenCV allocation and not in the locked frame.
            EXPECT_NE(mats[1 + i].u, nullptr);
            mats[1 + i].setTo(cv::Scalar::all(0));  // the caller's own pixels
        }
        EXPECT_NE(mats[1].data, mats[2].data);
    }
    // No view may outlive the bulk read, or its frame would still be locked here.
    for (auto& frame : frames.frames) EXPECT_TRUE(IsUnlocked(frame.Get()));
    const std::vector<MediaTime> asked = frames.Asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].Ticks, 14 * kFrame);
    EXPECT_EQ(asked[2].Ticks, 16 * kFrame);
    // The cache's entries were not written through the appended matrices.
    BulletMediaMat hit;
    const MediaTime t = At(14);
    ASSERT_EQ(cache.ReadMat(hit, &t, &MediaFormat_BGR_UNIT8, nullptr), S_OK);
    // The appended copy of frame 14 was zeroed above; had it shared pixels with the cache, this
    // would read 0.
    EXPECT_EQ(hit.mat.at<cv::Vec3b>(0, 0)[0], 14);

    // Out-of-range indexes are refused before anything is read.
    struct Bad {
        int32_t first;
        int32_t count;
    };
    // With six times, the cases are a negative start, a range ending at 7, a start just past the
    // end, and a start so large that adding the count in 32 bits would overflow.
    for (const Bad b : {Bad{-1, 1}, Bad{4, 3}, Bad{6, 1}, Bad{INT32_MAX, 2}}) {
        std::vector<cv::Mat> mats;
        std::string message;
        EXPECT_EQ(Thrown([&] { ReadMats(&frames, &mats, times, b.first, b.count, offset, &MediaFormat_BGR_UNIT8,
                                        nullptr); },
                         &message),
                  E_INVALIDARG);
        EXPECT_EQ(message, "times");
        EXPECT_TRUE(mats.empty());
    }
    EXPECT_EQ(frames.Reads(), 3);
    std::vector<cv::Mat> none;
    // A count of zero is accepted and does nothing, even with a start index beyond the list.
    ReadMats(&frames, &none, times, 9, 0, offset, &MediaFormat_BGR_UNIT8, nullptr);
    EXPECT_TRUE(none.empty());
    std::string message;
    EXPECT_EQ(Thrown([&] { ReadMats(&frames, nullptr, times, 0, 1, offset, &MediaFormat_BGR_UNIT8, nullptr); },
                     &message),
              E_POINTER);
    EXPECT_EQ(message, "pMats");

    // A failure part-way keeps what was appended.
    FakeSource failing;
    failing.onRead = [&] { failing.failWith = E_ABORT; };  // the second read fails
    std::vector<cv::Mat> partial;
    EXPECT_EQ(Thrown([&] { ReadMats(&failing, &partial, times, 0, 3, offset, &MediaFormat_BGR_UNIT8, nullptr); },
                     &message),
              E_ABORT);
    EXPECT_EQ(message, "ReadMat");
    EXPECT_EQ(partial.size(), 1u);
}

// Two readers that miss one key both ask the source; one entry remains.
TEST_F(ImageSourceCacheTest, TwoMissesOfOneKeyLeaveOneEntry) {
    FakeSource source;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // Each reader waits inside the source until the other has arrived, which forces both to miss.
    // It also requires the cache not to hold its lock while calling the source; otherwise the
    // second reader could never enter and the test would hang.
    source.onRead = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return inside >= 2; });
    };
    COcvImageSourceCache cache(&source);
    const MediaTime t = At(7);
    // Sized before the threads start, so each reader writes to its own element and the vector
    // never reallocates under them.
    std::vector<BulletMediaMat> outs(2);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] { EXPECT_EQ(cache.ReadMat(outs[i], &t, &MediaFormat_BGR_UNIT8, nullptr), S_OK); });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(source.Reads(), 2);
    ASSERT_EQ(cache.Entries().size(), 1u);
    // The second insert of the same key must not be charged again: the total is one picture of 384
    // bytes, not 768.
    EXPECT_EQ(cache.ByteTotal(), 16u * 8u * 3u);
    EXPECT_EQ(outs[0].mat.at<cv::Vec3b>(0, 0)[0], 7);
    EXPECT_EQ(outs[1].mat.at<cv::Vec3b>(0, 0)[0], 7);
}

// Readers of overlapping keys under eviction while another thread trims; run under TSan.
TEST_F(ImageSourceCacheTest, ConcurrentReadsAndTrims) {
    // The pictures live until the threads are joined: OpenCV's reference counts are not
    // instrumented, so a last release on a reader thread would look like a race to TSan.
    std::vector<cv::Mat> pictures;
    for (int f = 0; f < 20; ++f) pictures.emplace_back(8, 16, CV_8UC3, cv::Scalar::all(f));
    class TableSource final : public IOcvImageSource {
    public:
        // Borrows the table, which must outlive the source and stay unchanged while threads read
        // it, as there is no lock. Format and size are ignored, so both formats of a time give the
        // same picture.
        explicit TableSource(const std::vector<cv::Mat>& table) : table_(table) {}
        HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID*, const cv::Size*) override {
            out.Assign(table_[static_cast<size_t>(time->Ticks / kFrame)]);
            return S_OK;
        }

    private:
        const std::vector<cv::Mat>& table_;
    } source(pictures);
    COcvImageSourceCache cache(&source);
    // Room for six pictures, against up to 40 keys from 20 times in two formats, keeps eviction
    // busy throughout.
    cache.SetByteBudget(6 * 16 * 8 * 3);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < 300; ++i) {
                // 7 and 20 share no factor, so each reader steps through all 20 frames before
                // repeating, and the offset r makes the readers meet on the same keys at different
                // moments.
                const MediaTime t = At((i * 7 + r) % 20);
                BulletMediaMat out;
                ASSERT_EQ(cache.ReadMat(out, &t, i % 3 ? &MediaFormat_BGR_UNIT8 : &MediaFormat_Gray_UNIT8, nullptr),
                          S_OK);
                EXPECT_EQ(out.mat.at<uint8_t>(0, 0), (i * 7 + r) % 20);
            }
        });
    }
    std::thread trimmer([&] {
        for (int i = 0; !done.load(); ++i) {
            if (i % 3 == 0) cache.EraseBefore(At(i % 20));
            if (i % 3 == 1) cache.EraseFrom(At(i % 20));
            if (i % 50 == 2) cache.Clear();
            std::this_thread::yield();
        }
    });
    for (auto& r : readers) r.join();
    // The flag is raised after the readers have finished, so trimming goes on during all of their
    // reads; joining the trimmer then makes the final sum free of concurrent changes.
    done.store(true);
    trimmer.join();
    uint64_t bytes = 0;
    for (const auto& e : cache.Entries()) bytes += static_cast<uint64_t>(e.Bytes);
    EXPECT_EQ(cache.ByteTotal(), bytes);
}

TEST_F(ImageSourceCacheTest, FrameIndexAndDictionarySources) {
    FakeSource source;
    // The adapter turns a frame index into a time with 1001 ticks a frame at 30000 a second: index
    // 42 becomes 42042 ticks. A read that already carries a time passes through unchanged.
    CFrameIndexImageSource byFrame(&source, 1001, 30000);
    BulletMediaMat out;
    ASSERT_EQ(byFrame.ReadFrame(out, 42, &MediaFormat_BGR_UNIT8, nullptr), S_OK);
    const MediaTime direct{5, 1, 25};
    ASSERT_EQ(byFrame.ReadMat(out, &direct, &MediaFormat_BGR_UNIT8, nullptr), S_OK);
    const std::vector<MediaTime> asked = source.Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Ticks, 42 * 1001);
    EXPECT_EQ(asked[0].TicksPerFrame, 1001);
    EXPECT_EQ(asked[0].TicksPerSecond, 30000);
    EXPECT_EQ(asked[1].Ticks, 5);
    EXPECT_EQ(asked[1].TicksPerSecond, 25);

    Orvane::Quillane::ImageDictionary dictionary;
    const cv::Mat stored(4, 4, CV_8UC1, cv::Scalar(9));
    dictionary.Set(At(3), stored);
    CImageDictionarySource fromDictionary(&dictionary);
    // The dictionary has nothing at this time, and the source reports that by returning a status
    // instead of throwing.
    EXPECT_EQ(fromDictionary.ReadMat(out, &direct, nullptr, nullptr), E_FILE_NOT_FOUND);
    const MediaTime t3{6000, 1000, 50000};  // frame 3 in another base
    // 6000 / 50000 and 3000 / 25000 are both 0.12 seconds, so the lookup must compare real time
    // and not raw ticks. The result shares the stored pixels without a copy.
    ASSERT_EQ(fromDictionary.ReadMat(out, &t3, &MediaFormat_Gray_UNIT8, nullptr), S_OK);
    EXPECT_EQ(out.mat.data, stored.data);
}

}  // namespace
