// The base of background workers that prepare data for queued media times: one worker thread
// (a MacThread) takes messages from a first-in-first-out queue and hands every non-empty array
// of times to the derived class's XPerform, one message at a time and in arrival order; after
// each message it sets the trigger event on which a consumer can wait.
//
// Any thread may send and wait at once. The queue lock guards the list only: it is never held
// while XPerform runs or while anybody waits. XPerform runs only on the worker thread, so state
// that only XPerform touches needs no lock. SendAndWaitFinshed, WaitIdel and Stop must not be
// called from XPerform.
//
// A derived class calls Stop first in its own destructor, so that no XPerform runs on a partly
// destroyed object.
//
// Once Stop has queued its quit message, nothing more is queued: Send, SendAndWaitFinshed and
// WaitIdel answer E_ACCESSDENIED (0x80070005) at once, and a second Stop does nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "media/MediaTime.h"
#include "runtime/AutoResetEvent.h"
#include "runtime/MacThread.h"
#include "runtime/Status.h"

namespace Orvane::Media {

using Tessary::HRESULT;

// Sets a worker's trigger event.
class ITimeCodeTrigger {
public:
    virtual ~ITimeCodeTrigger() = default;
    virtual int32_t SetTrigger() = 0;
};

class COcvTimeCodePreProcessor : public ITimeCodeTrigger {
public:
    // Starts the worker thread named threadName (non-zero flags make it trace its life).
    // Throws IException 0x8000FFFF with "Initialize" when an event cannot be made and with
    // "Start" when the thread cannot be started; nothing made survives the throw.
    COcvTimeCodePreProcessor(const char* threadName, uint32_t threadFlags);
    // Stop, then frees what is left.
    ~COcvTimeCodePreProcessor() override;
    COcvTimeCodePreProcessor(const COcvTimeCodePreProcessor&) = delete;
    COcvTimeCodePreProcessor& operator=(const COcvTimeCodePreProcessor&) = delete;

    // Queues a copy of the times and answers 0 without waiting. 1 (nothing queued, nobody
    // woken) for count 0 or an empty vector; E_INVALIDARG for a negative count, E_POINTER for
    // null times with a positive count; E_ACCESSDENIED after Stop.
    HRESULT Send(const MediaTime* times, int32_t count);
    HRESULT Send(const std::vector<MediaTime>& times);
    // Queues the caller's own array (not copied) and waits until XPerform has run on it (also
    // when it threw); answers 1. Count 0 or an empty vector answers 1 at once; errors as Send.
    // Throws IException 0x8000FFFF "Initialize" when the wait event cannot be made.
    HRESULT SendAndWaitFinshed(const MediaTime* times, int32_t count);
    HRESULT SendAndWaitFinshed(const std::vector<MediaTime>& times);
    // Waits until every message queued before it has been processed; answers 1, or
    // E_ACCESSDENIED after Stop. Throws as SendAndWaitFinshed.
    HRESULT WaitIdel();
    // Waits for the next trigger (at once when one was set since the last wait); answers 0.
    int32_t WaitTrigger();
    // As WaitTrigger, but gives up after ms milliseconds (also answering 0).
    int32_t WaitTriggerTimeout(uint32_t ms);
    int32_t SetTrigger() override;
    // Queues the quit message and joins the worker: every message queued before it has been
    // processed when Stop returns. Later calls do nothing.
    void Stop();

protected:
    // The derived class's work on one message's times (count >= 1); on the worker thread.
    // A cv::Exception is printed as "ocv-Excption\n %s\n", an IException reported; the
    // worker goes on with the next message either way.
    virtual HRESULT XPerform(const MediaTime* times, int32_t count) = 0;

private:
    struct CTimeCodeMessage {
        const MediaTime* Times;
        int32_t Count;
        Tessary::CAutoResetEvent* Done;
        bool OwnsTimes;
    };

    // What the thread runs: a member of its own, complete before the thread starts, so the
    // thread never reads this object's vptr while a derived constructor is writing it.
    class CEntry final : public Tessary::IThreadFunction {
    public:
        explicit CEntry(COcvTimeCodePreProcessor* owner) : owner_(owner) {}
        int32_t Run(void* argument) override { return owner_->ThreadFunc(argument); }
        int32_t Abort() override { return 0; }

    private:
        COcvTimeCodePreProcessor* owner_;
    };

    // The worker loop.
    int32_t ThreadFunc(void* argument);
    // Queues under the lock and wakes the worker; false after Stop.
    bool Enqueue(const CTimeCodeMessage& message);
    HRESULT SendAndWait(const MediaTime* times, int32_t count, const char* function);
    void Perform(const MediaTime* times, int32_t count);
    void Teardown();

    CEntry entry_{this};
    Tessary::MacThread* thread_ = nullptr;
    Tessary::CAutoResetEvent wake_;
    Tessary::CAutoResetEvent trigger_;
    std::mutex queueLock_;
    std::deque<CTimeCodeMessage> queue_;
    bool stopped_ = false;  // under queueLock_: the quit message is queued
    std::mutex stopLock_;   // one Stop joins at a time
};

}  // namespace Orvane::Media
