/*
 * Tests a worker that takes arrays of media times into a queue and hands them, one message at a
 * time, to XPerform on its own thread. A recording subclass keeps the frames of each message and
 * can hold the worker at a gate, so that a test decides what is still queued when it acts. The
 * results are read back through a locked copy, after a wait for idle, a stop or a waiting send has
 * made sure the messages have run. The fixture compares thread counts to catch a worker that was
 * not ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "HangGuard.h"
#include "TessaryTest.h"
#include "ThreadState.h"
#include "media/OcvTimeCodePreProcessor.h"
#include "runtime/Exception.h"
#include "runtime/MacThread.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

// Frame 3 becomes 3000 ticks; XPerform divides by the same 1000 to get the 3 back.
MediaTime At(int64_t frame) { return {frame * 1000, 1000, 25000}; }

// Records the frames of every message; frame 66 throws a cv::Exception, 77 an IException.
// While the gate is closed, XPerform waits at its start.
class RecordingWorker final : public COcvTimeCodePreProcessor {
public:
    RecordingWorker() : COcvTimeCodePreProcessor("RecordingWorker", 0) {}
    // Stop has to run here, before the members go: the worker thread calls this class's XPerform,
    // which uses the lock, the gate and the list. The gate must be open by then, or the wait for
    // the queued messages does not end.
    ~RecordingWorker() override { Stop(); }

    std::vector<std::vector<int64_t>> Messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    void CloseGate() {
        std::lock_guard<std::mutex> guard(lock_);
        gateOpen_ = false;
    }
    void OpenGate() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            gateOpen_ = true;
        }
        // Notified after the lock is released, so a woken thread can take it at once. It must be
        // notify_all, because WaitStarted and XPerform wait on the same condition variable for
        // different things.
        gate_.notify_all();
    }
    // Waits until XPerform has started on n messages.
    void WaitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(lock_);
        gate_.wait(lock, [&] { return started_ >= n; });
    }

protected:
    HRESULT XPerform(const MediaTime* times, int32_t count) override {
        std::unique_lock<std::mutex> lock(lock_);
        // Counted and announced before the gate, so WaitStarted can return while the message is
        // still held there.
        ++started_;
        gate_.notify_all();
        // The wait gives up lock_, so OpenGate and Messages can be called while the worker is
        // held.
        gate_.wait(lock, [&] { return gateOpen_; });
        std::vector<int64_t> frames;
        for (int32_t i = 0; i < count; ++i) frames.push_back(times[i].Ticks / 1000);
        // Recorded before the throws below, so refused frames also appear in Messages().
        messages_.push_back(frames);
        lock.unlock();
        // Reading frames[0] relies on every message having at least one time; sends of zero times
        // are not queued.
        if (frames[0] == 66) CV_Error(cv::Error::StsBadArg, "frame 66 is refused");
        if (frames[0] == 77) TESSARY_THROW(E_INVALIDARG, "frame 77 is refused");
        return S_OK;
    }

private:
    std::mutex lock_;
    std::condition_variable gate_;
    bool gateOpen_ = true;
    size_t started_ = 0;
    std::vector<std::vector<int64_t>> messages_;
};

using Messages = std::vector<std::vector<int64_t>>;

class TimeCodePreProcessorTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        threads_ = GetMacThreadCount();
    }
    void TearDown() override {
        // A worker declared in the test body is destroyed before TearDown, so its thread must be
        // gone by now.
        EXPECT_EQ(GetMacThreadCount(), threads_) << "a worker thread was left behind";
        TessaryTest::TearDown();
    }
    int32_t threads_ = 0;
};

// The count is judged before the pointer: null with 0 is an empty send and gives S_FALSE, null
// with 1 gives E_POINTER, and a negative count gives E_INVALIDARG even with a valid pointer.
TEST_F(TimeCodePreProcessorTest, EmptyAndInvalidSendsQueueNothing) {
    RecordingWorker worker;
    const MediaTime t = At(1);
    EXPECT_EQ(worker.Send(nullptr, 0), S_FALSE);
    EXPECT_EQ(worker.Send(std::vector<MediaTime>{}), S_FALSE);
    EXPECT_EQ(worker.SendAndWaitFinshed(nullptr, 0), S_FALSE);
    EXPECT_EQ(worker.SendAndWaitFinshed(std::vector<MediaTime>{}), S_FALSE);
    EXPECT_EQ(worker.Send(&t, -1), E_INVALIDARG);
    EXPECT_EQ(worker.SendAndWaitFinshed(&t, -2), E_INVALIDARG);
    EXPECT_EQ(worker.Send(nullptr, 1), E_POINTER);
    EXPECT_EQ(worker.SendAndWaitFinshed(nullptr, 1), E_POINTER);
    EXPECT_EQ(worker.WaitIdel(), S_FALSE);
    EXPECT_TRUE(worker.Messages().empty());
    // The idle marker sets the trigger too.
    EXPECT_EQ(worker.WaitTrigger(), 0);
}

// Sends queued while the worker is busy run in the order of the calls, on copies of the
// callers' arrays (freed by the worker: ASan).
TEST_F(TimeCodePreProcessorTest, EarlySendsRunInOrderOnCopies) {
    RecordingWorker worker;
    worker.CloseGate();
    std::vector<MediaTime> first{At(1)};
    ASSERT_EQ(worker.Send(first), S_OK);
    // From here the worker is held inside the first message, so the next two sends are certain to
    // wait in the queue.
    worker.WaitStarted(1);
    std::vector<MediaTime> second{At(2), At(3)};
    MediaTime third[] = {At(4)};
    ASSERT_EQ(worker.Send(second), S_OK);
    ASSERT_EQ(worker.Send(third, 1), S_OK);
    // Had the queue kept pointers, the recorded messages would be {99, 3} and {98}.
    second[0] = At(99);  // the queued copies are not the callers' arrays
    third[0] = At(98);

    // WaitIdel returns only after everything queued before it.
    std::atomic<bool> idle{false};
    std::atomic<pid_t> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = TestThreads::CurrentTid();
        EXPECT_EQ(worker.WaitIdel(), S_FALSE);
        idle.store(true);
    });
    // Without waiting for the other thread to sleep, the check of idle could pass merely because
    // that thread had not started yet.
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(waiterTid, QuillaneTest::kHangGuard)) << "the waiter to wait in WaitIdel";
    EXPECT_FALSE(idle.load());
    worker.OpenGate();
    waiter.join();
    EXPECT_EQ(worker.Messages(), (Messages{{1}, {2, 3}, {4}}));
}

TEST_F(TimeCodePreProcessorTest, StopRunsWhatWasQueuedThenRefuses) {
    RecordingWorker worker;
    worker.CloseGate();
    for (int64_t f = 0; f < 20; ++f) {
        const MediaTime t = At(f);
        ASSERT_EQ(worker.Send(&t, 1), S_OK);
    }
    // Stop blocks this thread until the queue has run, so another thread has to open the gate.
    // Whether Stop begins before or after that, all 20 messages must run.
    std::thread releaser([&] {
        worker.WaitStarted(1);
        worker.OpenGate();
    });
    worker.Stop();
    releaser.join();
    ASSERT_EQ(worker.Messages().size(), 20u);
    EXPECT_EQ(worker.Messages().back(), std::vector<int64_t>{19});

    // Stopped: nothing is queued and nobody waits for the ended worker.
    const MediaTime t = At(30);
    EXPECT_EQ(worker.Send(&t, 1), E_ACCESSDENIED);
    EXPECT_EQ(worker.Send(std::vector<MediaTime>{t}), E_ACCESSDENIED);
    EXPECT_EQ(worker.SendAndWaitFinshed(&t, 1), E_ACCESSDENIED);
    EXPECT_EQ(worker.SendAndWaitFinshed(std::vector<MediaTime>{t}), E_ACCESSDENIED);
    EXPECT_EQ(worker.WaitIdel(), E_ACCESSDENIED);
    // An empty send is answered before the stopped state is looked at, hence S_FALSE and not
    // E_ACCESSDENIED.
    EXPECT_EQ(worker.Send(nullptr, 0), S_FALSE);
    // Stop may be repeated; the destructor calls it once more.
    worker.Stop();
    EXPECT_EQ(worker.Messages().size(), 20u);
}

TEST_F(TimeCodePreProcessorTest, ThrowingXPerformReleasesItsWaiter) {
    RecordingWorker worker;
    const MediaTime failingCv = At(66);
    const MediaTime failingEngine = At(77);
    const MediaTime next = At(5);
    StartCapture();
    // The caller gets the same S_FALSE as for a message that succeeded. The failure shows only in
    // the captured text.
    EXPECT_EQ(worker.SendAndWaitFinshed(&failingCv, 1), S_FALSE);
    EXPECT_EQ(worker.SendAndWaitFinshed(&failingEngine, 1), S_FALSE);
    // Shows that the worker thread outlives both exceptions and still runs later messages.
    EXPECT_EQ(worker.SendAndWaitFinshed(&next, 1), S_FALSE);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("ocv-Excption\n"), std::string::npos) << text;
    EXPECT_NE(text.find("frame 66 is refused"), std::string::npos) << text;
    EXPECT_NE(text.find("frame 77 is refused"), std::string::npos) << text;
    EXPECT_EQ(worker.Messages(), (Messages{{66}, {77}, {5}}));
}

TEST_F(TimeCodePreProcessorTest, IdleWorkerEndsCleanly) {
    { RecordingWorker idle; }
    {
        RecordingWorker stopped;
        stopped.Stop();
    }
    RecordingWorker triggered;
    // The trigger is set while nobody waits and has to be kept, or the wait on the next line would
    // not return.
    EXPECT_EQ(triggered.SetTrigger(), 0);
    EXPECT_EQ(triggered.WaitTrigger(), 0);
}

// Senders on several threads at once (ThreadSanitizer).
TEST_F(TimeCodePreProcessorTest, ConcurrentSenders) {
    RecordingWorker worker;
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<std::thread> senders;
    for (int s = 0; s < kThreads; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kRounds; ++i) {
                // The frame holds sender and round: sender 2 in round 7 sends 2007. Rounds stay
                // below 1000 so the two can be separated again, and no sender reaches the throwing
                // frames 66 and 77, since sender 0 ends at 59.
                const MediaTime t[2] = {At(1000 * s + i), At(1000 * s + i)};
                if (i % 3 == 0) {
                    EXPECT_EQ(worker.SendAndWaitFinshed(t, 2), S_FALSE);
                } else {
                    EXPECT_EQ(worker.Send(t, 1), S_OK);
                }
                if (i % 10 == 0) {
                    EXPECT_EQ(worker.WaitIdel(), S_FALSE);
                }
            }
        });
    }
    for (auto& t : senders) t.join();
    // Needed before the messages are read: the last round, 59, is sent without waiting, so joining
    // the senders does not mean their messages have run.
    EXPECT_EQ(worker.WaitIdel(), S_FALSE);
    const Messages messages = worker.Messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kRounds));
    // Each sender's messages arrive in its own order.
    std::vector<int64_t> last(kThreads, -1);
    for (const auto& m : messages) {
        const int64_t s = m[0] / 1000;
        // Messages of different senders may mix, but each sender's rounds must rise strictly. That
        // allows at most 60 per sender, so with 240 in total none is missing or doubled.
        EXPECT_GT(m[0] % 1000, last[s]);
        last[s] = m[0] % 1000;
    }
}

}  // namespace
