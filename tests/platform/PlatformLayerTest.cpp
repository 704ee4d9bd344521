/*
 * Exercises the platform layer from the outside: media time arithmetic, pixel buffers and their
 * pool, image turns, dispatch queues and key observation. The value tests compare results with
 * numbers worked out by hand, while the dispatch tests force particular thread timings with gates,
 * counters and bounded waits. Blocks sent to the main queue run only while the test thread pumps
 * it, so a dispatch test has to pump before it can expect them. Queued blocks capture the test's
 * locals by reference, so each dispatch test waits for its blocks before it reads the results. The
 * observation tests log each notice in a recorder and check number, order and contents.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "platform/ImageOps.h"
#include "platform/MediaTime.h"
#include "platform/Observable.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelFormat.h"
#include "../support/HangGuard.h"
#include "../support/ThreadState.h"

using QuillaneTest::kHangGuard;

using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

// ---- media time -----------------------------------------------------------------------------

TEST(MediaTime, ConversionsRoundHalfAwayFromZero) {
    // The halves are the telling cases: 5/10 s at scale 3 is 1.5 ticks and becomes 2, and -5/10 s
    // becomes -2, where plain truncation would give 1 and -1. 1001/30000 s at 90000 is exactly
    // 3003, so nothing is rounded there.
    struct Case {
        MediaTime in;
        int32_t scale;
        int64_t expected;
    };
    const Case cases[] = {
        {MediaTime::make(1, 2), 1, 1},    {MediaTime::make(-1, 2), 1, -1},  {MediaTime::make(1, 3), 1, 0},
        {MediaTime::make(1001, 30000), 90000, 3003}, {MediaTime::make(5, 10), 3, 2}, {MediaTime::make(-5, 10), 3, -2},
    };
    for (const Case& c : cases) EXPECT_EQ(c.in.convertScale(c.scale).value, c.expected) << c.in.value << "/" << c.in.timescale;
    // 2.5 ticks must become 3; rounding halves to the even neighbour would give 2.
    EXPECT_EQ(MediaTime::makeWithSeconds(2.5 / 600, 600).value, 3);
    EXPECT_EQ(MediaTime::makeWithSeconds(-2.5 / 600, 600).value, -3);
    // The division gives a floating-point infinity, which has to come back as an invalid time and
    // not as some huge tick count.
    EXPECT_FALSE(MediaTime::makeWithSeconds(1.0 / 0.0, 600).isValid());
    // 945945/90000 s is 10.5105 s, and times 30000/1001 that is 315. The comparison is exact, so
    // an error of even one tick at scale 90000 fails it.
    EXPECT_EQ(MediaTime::make(945945, 90000).multiplyByFloat64(30000.0 / 1001).convertScale(90000).seconds(), 315.0);
}

TEST(MediaTime, ComparesInstantsAcrossScales) {
    // Equality is about the instant, not the stored fields: 1/30 and 3000/90000 differ in both
    // value and scale. One tick more at 90000 is already later.
    EXPECT_EQ(MediaTime::make(1, 30), MediaTime::make(3000, 90000));
    EXPECT_LT(MediaTime::make(1, 30), MediaTime::make(3001, 90000));
    // The special values have a place in the order too: infinity lies above even a huge finite
    // time, and an invalid time lies below a negative one.
    EXPECT_LT(MediaTime::make(INT64_MAX / 2, 1), MediaTime::positiveInfinity());
    EXPECT_LT(MediaTime::invalid(), MediaTime::make(-100, 1));
    // The second member is a duration, so this range starts at 10 s and never ends.
    const MediaTimeRange r{MediaTime::make(10, 1), MediaTime::positiveInfinity()};
    EXPECT_TRUE(r.containsTime(MediaTime::make(1000000, 1)));
    EXPECT_FALSE(r.containsTime(MediaTime::make(9, 1)));
    // 1/2 + 1/3 is 5/6, which neither scale 2 nor scale 3 can express, so the end needs a finer
    // scale to be exact.
    EXPECT_EQ((MediaTimeRange{MediaTime::make(1, 2), MediaTime::make(1, 3)}.end()), MediaTime::make(5, 6));
}

// ---- pixel buffers ----------------------------------------------------------------------------

TEST(PixelBuffer, ForeignMemoryIsReleasedOnceWithTheLastReference) {
    // Declared ahead of the buffers because the release callbacks hold a reference to it. The 64
    // bytes below are four rows of 16, more than the four bytes a Grey8 row of this width needs.
    int released = 0;
    std::vector<uint8_t> memory(16 * 4);
    PixelBufferRef a = PixelBuffer::createWithBytes(4, 4, PixelFormat::Grey8, memory.data(), 16, [&] { ++released; });
    ASSERT_TRUE(a);
    PixelBufferRef b = a;
    a.reset();
    EXPECT_EQ(released, 0);
    b.reset();
    EXPECT_EQ(released, 1);
    // Refused buffers release their memory at once.
    EXPECT_FALSE(PixelBuffer::createWithBytes(4, 4, PixelFormat::BGRA32, memory.data(), 8, [&] { ++released; }));
    // Four BGRA32 pixels take 16 bytes, so a row length of 8 is refused. The callback runs all the
    // same, which lets a caller hand over its memory without a separate path for failure.
    EXPECT_EQ(released, 2);
    EXPECT_FALSE(PixelBuffer::create(0, 4, PixelFormat::BGRA32));
    EXPECT_FALSE(PixelBuffer::create(4, 4, 12345));
}

TEST(PixelBuffer, PlanesCopiesAndPools) {
    PixelBufferRef p = PixelBuffer::create(5, 3, PixelFormat::UYVY422);
    ASSERT_TRUE(p);
    EXPECT_GE(p->bytesPerRow(), 12u);  // 5 pixels need 3 whole pairs
    // A packed format has no separate planes: the count is zero and asking for a plane gives null,
    // while the pixels are reached through baseAddress().
    EXPECT_EQ(p->planeCount(), 0u);
    EXPECT_EQ(p->baseAddressOfPlane(1), nullptr);
    // Written before the copy is made, so the copy shows both that it has storage of its own and
    // that the contents came along.
    p->baseAddress()[0] = 42;
    PixelBufferRef copy = p->deepCopy();
    EXPECT_NE(copy->baseAddress(), p->baseAddress());
    EXPECT_EQ(copy->baseAddress()[0], 42);

    auto pool = PixelBufferPool::create(8, 8, PixelFormat::BGRA32);
    ASSERT_TRUE(pool);
    uint8_t* first = nullptr;
    // Each buffer goes out of scope at the end of its pass and returns to the pool before the next
    // request, so five requests need one allocation. Keeping the buffers alive across passes would
    // force new ones.
    for (int i = 0; i < 5; ++i) {
        PixelBufferRef b = pool->createPixelBuffer();
        ASSERT_TRUE(b);
        if (first == nullptr) first = b->baseAddress();
        EXPECT_EQ(b->baseAddress(), first);  // recycled
    }
    EXPECT_EQ(pool->allocatedCount(), 1u);
    PixelBufferRef outlives = pool->createPixelBuffer();
    pool.reset();
    outlives->baseAddress()[0] = 1;  // still valid after the pool is gone
}

// ---- quarter turns --------------------------------------------------------------------------------

TEST(QuarterTurns, SenseIsExplicit) {
    // 2 x 3 image: values 1..6 row by row.
    cv::Mat src = (cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
    // One clockwise turn makes the rows 1 2 3 / 4 5 6 into 4 1 / 5 2 / 6 3. Three clockwise turns
    // equal one the other way, and four change nothing. The row count is listed because the flat
    // values alone do not tell a 3 x 2 result from a 2 x 3 one.
    struct Case {
        int turns;
        TurnSense sense;
        std::vector<uint8_t> expected;  // row by row
        int rows;
    };
    const Case cases[] = {
        {1, TurnSense::Clockwise, {4, 1, 5, 2, 6, 3}, 3},
        {1, TurnSense::CounterClockwise, {3, 6, 2, 5, 1, 4}, 3},
        {3, TurnSense::Clockwise, {3, 6, 2, 5, 1, 4}, 3},
        {2, TurnSense::CounterClockwise, {6, 5, 4, 3, 2, 1}, 2},
        {4, TurnSense::Clockwise, {1, 2, 3, 4, 5, 6}, 2},
    };
    for (const Case& c : cases) {
        cv::Mat dst;
        RotateQuarterTurns(src, dst, c.turns, c.sense);
        ASSERT_EQ(dst.rows, c.rows);
        std::vector<uint8_t> got(dst.begin<uint8_t>(), dst.end<uint8_t>());
        EXPECT_EQ(got, c.expected) << c.turns << (c.sense == TurnSense::Clockwise ? " cw" : " ccw");

        // QImage takes width before height, the reverse of the matrix's rows and columns. Its rows
        // are padded to four bytes, so the three pixels of each row are written and read through
        // scan lines, not as one run of bytes.
        QImage image(3, 2, QImage::Format_Grayscale8);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) image.scanLine(y)[x] = uint8_t(y * 3 + x + 1);
        const QImage turned = RotateQuarterTurns(image, c.turns, c.sense);
        std::vector<uint8_t> fromImage;
        for (int y = 0; y < turned.height(); ++y)
            for (int x = 0; x < turned.width(); ++x) fromImage.push_back(turned.constScanLine(y)[x]);
        EXPECT_EQ(fromImage, c.expected);
    }
}

// ---- dispatch -------------------------------------------------------------------------------------

class Dispatch : public ::testing::Test {
protected:
    // Runs on the same thread as the test body, which makes that thread the one whose pumping
    // drains the main queue.
    void SetUp() override { BindMainQueueToCurrentThread(); }
};

TEST_F(Dispatch, GroupNotifiesOnceAfterItsLastLeave) {
    DispatchGroup group;
    std::atomic<int> notified{0};
    std::atomic<int> done{0};
    const DispatchQueue queue = DispatchQueue::global(QueuePriority::Default);
    // The token lives while any of the blocks (and the group's wrapper that leaves after it) does.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> blocksAlive = token;
    group.enter();  // held until every block is queued
    for (int i = 0; i < 20; ++i) {
        group.async(queue, [&, token] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    }
    // Drops the test's own copy, so that only the blocks keep the token alive; otherwise the weak
    // pointer could not expire and the later wait would run into its time limit.
    token.reset();
    group.notify(DispatchQueue::main(), [&] {
        EXPECT_EQ(done.load(), 20);
        ++notified;
    });
    // The test's own enter is still open, so this pump must deliver nothing, even if all 20 blocks
    // have already ended.
    MainQueuePump();
    EXPECT_EQ(notified.load(), 0);
    group.leave();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return notified.load() > 0; }, kHangGuard));
    // Every leave has returned (and queued whatever it fires) once the blocks are gone.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return blocksAlive.expired(); }, kHangGuard)) << "the group's blocks to end";
    // Gives a wrongly repeated notification the chance to run before the count is checked.
    MainQueuePump();
    EXPECT_EQ(notified.load(), 1);
    EXPECT_TRUE(group.wait(0ms));
}

TEST_F(Dispatch, BarrierSplitsEarlierFromLaterBlocks) {
    const DispatchQueue queue = DispatchQueue::createConcurrent("test.concurrent");
    std::mutex m;
    std::vector<int> order;  // 0 = before, 1 = barrier, 2 = after
    std::atomic<int> running{0};
    std::atomic<int> overlapWithBarrier{0};
    auto record = [&](int phase) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(phase);
    };
    // The gate holds the eight earlier blocks in mid-run, so the barrier is queued while they are
    // certain to be unfinished. gateOpen is a plain bool and is touched only under gateMutex.
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    for (int i = 0; i < 8; ++i) {
        queue.async([&] {
            ++running;
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                gateCv.wait(lock, [&] { return gateOpen; });
            }
            // Recorded before the count goes down, so a barrier that starts during the recording
            // still sees a running block and counts an overlap.
            record(0);
            --running;
        });
    }
    // The earlier blocks all run (held at the gate) before the barrier comes.
    EXPECT_TRUE(MainQueuePumpUntil([&] { return running.load() == 8; }, kHangGuard)) << "the eight earlier blocks to start";
    queue.barrierAsync([&] {
        if (running.load() != 0) ++overlapWithBarrier;
        record(1);
    });
    for (int i = 0; i < 8; ++i) queue.async([&] { record(2); });
    // At rest, whatever the gate does not hold has run.
    EXPECT_TRUE(TestThreads::WaitUntilOthersSleep(kHangGuard)) << "every other thread to wait";
    {
        // Setting the flag under the lock keeps a block from missing the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateCv.notify_all();
    // An empty barrier returns only after everything queued before it has ended, so the order
    // holds all 8 + 1 + 8 = 17 entries.
    queue.barrierSync([] {});
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(order.size(), 17u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(order[i], 0);
    EXPECT_EQ(order[8], 1);
    for (size_t i = 9; i < 17; ++i) EXPECT_EQ(order[i], 2);
    EXPECT_EQ(overlapWithBarrier.load(), 0);
}

TEST_F(Dispatch, SerialQueueRunsInOrderOneAtATime) {
    const DispatchQueue queue = DispatchQueue::createSerial("test.serial");
    // Has no lock of its own: the serial queue is what keeps two blocks from appending at once,
    // and the empty sync further down waits for all 50 before the test reads it.
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    for (int i = 0; i < 50; ++i) {
        queue.async([&, i] {
            const int now = ++inside;
            maxInside = std::max(maxInside.load(), now);
            order.push_back(i);
            --inside;
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_EQ(maxInside.load(), 1);
    int nested = 0;
    // Queued normally, the inner block would wait for the outer one, which is itself waiting for
    // the inner: a deadlock.
    queue.sync([&] { queue.sync([&] { nested = 1; }); });  // a sync from inside runs at once
    EXPECT_EQ(nested, 1);
}

TEST_F(Dispatch, SyncToMainFromAWorkerCompletesWhileMainIsPumped) {
    std::atomic<bool> finished{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        DispatchQueue::main().sync([&] { ranOn = std::this_thread::get_id(); });
        finished = true;
    });
    // Pumping has to come before the join: the worker is blocked until this thread runs its block,
    // so joining first would leave both waiting.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return finished.load(); }, kHangGuard));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(IsMainThread());
}

TEST_F(Dispatch, GlobalQueueGrowsWhileEveryThreadIsBusy) {
    // 16 blocks that each wait until all 16 run at once: only a pool that grows while every
    // thread is busy gets there.
    const int n = 16;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    DispatchGroup group;
    for (int i = 0; i < n; ++i) {
        group.async(DispatchQueue::global(QueuePriority::Background), [&] {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            // The wait lets go of the mutex so that the others can arrive. Its 10 s limit is
            // shorter than the group's 20 s, so with too few threads the blocks give up instead of
            // hanging the test.
            cv.wait_for(lock, 10s, [&] { return arrived == n; });
        });
    }
    ASSERT_TRUE(group.wait(20s));
    EXPECT_EQ(arrived, n);
    // Blocks run in batches after timeouts could still bring the arrivals to 16, so the thread
    // count is what shows the growth. It is a lower bound, as the pool is shared and may already
    // be larger.
    EXPECT_GE(GlobalQueueThreadCount(QueuePriority::Background), size_t(n));
}

TEST_F(Dispatch, BlocksQueuedFasterThanIdleThreadsWakeEachGetAThread) {
    // One block more than the pool has threads, queued back to back, each waiting until every
    // one has started. The idle threads the first blocks wake take a while to run: a pool that
    // still counted them free for the later blocks would leave the last one queued behind
    // blocks that wait for it.
    const DispatchQueue queue = DispatchQueue::global(QueuePriority::Background);
    // How many of n blocks saw all n running at once.
    auto together = [&](int n) {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        int sawAll = 0;
        DispatchGroup group;
        for (int i = 0; i < n; ++i) {
            group.async(queue, [&] {
                std::unique_lock<std::mutex> lock(m);
                ++arrived;
                cv.notify_all();
                // The wait returns whether the condition held, so a block that timed out is not
                // counted. If one block stays queued until another gives up, the result is below
                // n.
                if (cv.wait_for(lock, 5s, [&] { return arrived == n; })) ++sawAll;
            });
        }
        EXPECT_TRUE(group.wait(60s));
        std::lock_guard<std::mutex> lock(m);
        return sawAll;
    };
    ASSERT_EQ(together(4), 4);  // idle threads from here on
    for (int round = 0; round < 3; ++round) {
        // Well below the pool's cap of threads, however often the test runs.
        const int n = std::min(int(GlobalQueueThreadCount(QueuePriority::Background)) + 1, 32);
        EXPECT_EQ(together(n), n) << "round " << round;
    }
}

// ---- observation ------------------------------------------------------------------------------------

class Clip : public Observable {
public:
    int64_t frame() const { return frame_; }
    void setFrame(int64_t f) { setValue("frame", frame_, f); }
    // The key must be spelled as in setFrame, which announces under it; for any other key the
    // result is an invalid QVariant.
    QVariant valueForKey(const std::string& key) const override {
        if (key == "frame") return QVariant::fromValue(frame_);
        return {};
    }

private:
    int64_t frame_ = 0;
};

// Keeps copies of what the callback received, since the change arrives by reference. The context
// stays a bare pointer because the tests compare its address.
struct Notice {
    std::string key;
    QVariant oldValue, newValue;
    bool initial;
    const void* context;
};

class Recorder : public IObserver {
public:
    std::vector<Notice> notices;
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange& c, const void* context) override {
        notices.push_back({key, c.oldValue, c.newValue, c.initial, context});
    }
};

const char* const kContextA = "ClipBindingContext";
const char* const kContextB = "ClipBindingContext";  // same text, other identity unless merged
// A named array has an address of its own, whereas equal string literals may share one, so this is
// the context the tests rely on to differ from kContextA.
static const char kOtherContext[] = "TransportBindingContext";

TEST(Observation, NoticesCarryOldNewAndInitialValues) {
    Clip clip;
    Recorder r;
    clip.setFrame(7);
    // The frame is already 7 here, and the initial notice is delivered within this call, so one
    // notice exists before anything changes.
    clip.addObserver(&r, "frame", ObserveNew | ObserveOld | ObserveInitial, kContextA);
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(r.notices[0].initial);
    EXPECT_EQ(r.notices[0].newValue.toLongLong(), 7);
    clip.setFrame(8);
    clip.setFrame(8);  // unchanged: no notice
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_FALSE(r.notices[1].initial);
    EXPECT_EQ(r.notices[1].oldValue.toLongLong(), 7);
    EXPECT_EQ(r.notices[1].newValue.toLongLong(), 8);
    EXPECT_EQ(r.notices[1].context, kContextA);
    clip.removeObserver(&r, "frame", kContextA);
    clip.setFrame(9);
    EXPECT_EQ(r.notices.size(), 2u);
    EXPECT_EQ(clip.observationCount(), 0u);
}

TEST(Observation, ContextsByIdentityAndManualAnnouncements) {
    Clip clip;
    Recorder r;
    clip.addObserver(&r, "frame", ObserveNew, kContextA);
    clip.addObserver(&r, "frame", ObserveNew, kOtherContext);
    clip.willChangeValueForKey("frame");
    clip.setFrame(3);  // nested inside the manual pair: one notice at the outer did
    clip.didChangeValueForKey("frame");
    // Two notices are one for each registration of the same recorder, in the order they were
    // added. Had the nested set announced itself as well, there would be four.
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_EQ(r.notices[0].context, kContextA);
    EXPECT_EQ(r.notices[1].context, static_cast<const void*>(kOtherContext));
    EXPECT_EQ(r.notices[0].newValue.toLongLong(), 3);
    // Removal matches the context as well as observer and key, so the registration under kContextA
    // stays and the next change adds just one notice.
    clip.removeObserver(&r, "frame", kOtherContext);
    clip.setFrame(4);
    ASSERT_EQ(r.notices.size(), 3u);
    EXPECT_EQ(r.notices[2].context, kContextA);
    clip.removeObserver(&r, "frame", kContextA);
    (void)kContextB;
}

}  // namespace
