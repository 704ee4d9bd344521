// The time-code worker: queue, worker loop, waits and stop.
#include "media/OcvTimeCodePreProcessor.h"

#include <algorithm>
#include <exception>
#include <new>

#include <opencv2/core.hpp>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Runs a derived class's work on batches of media times on one background thread. Senders append
// messages to a locked queue and set the wake event; the worker drains the queue, runs each batch,
// then signals the waiting sender, if there is one, and the trigger. The message's fields select
// its kind: null times mean quit, non-null times with count 0 mark an idle wait, and anything else
// is work. Stop queues the quit message last and joins, and only then may Teardown destroy the
// events the worker uses.
constexpr const char* kModule = "OcvTimeCodePreProcessor";

bool TraceWanted() { return (GetGlobalObserverLevel() & DebugLevel_Trace) != 0; }

// The line is a parameter so that the report names the caller's line and not this helper's.
[[noreturn]] void ThrowUnexpected(const char* function, int line, const char* text) {
    const SourceLocation where{kModule, line, function};
    throw CreateException(E_UNEXPECTED, &where, text);
}

}  // namespace

COcvTimeCodePreProcessor::COcvTimeCodePreProcessor(const char* threadName, uint32_t threadFlags) {
    thread_ = CreateMacThread(threadName, threadFlags != 0);
    if (!thread_) throw std::bad_alloc();
    // A constructor that throws gets no destructor call, so each failure path must run Teardown
    // itself.
    if (!wake_.Init() || !trigger_.Init()) {
        Teardown();
        ThrowUnexpected("COcvTimeCodePreProcessor", __LINE__, "Initialize");
    }
    if (!thread_->Start(&entry_, nullptr)) {
        Teardown();
        ThrowUnexpected("COcvTimeCodePreProcessor", __LINE__, "Start");
    }
}

COcvTimeCodePreProcessor::~COcvTimeCodePreProcessor() {
    Stop();
    Teardown();
}

// Needs a worker that never started or has been joined, since a live one would still use both
// events and the queue.
void COcvTimeCodePreProcessor::Teardown() {
    std::deque<CTimeCodeMessage> left;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        left.swap(queue_);
    }
    for (const CTimeCodeMessage& m : left) {
        if (m.Done) m.Done->Set();
        if (m.OwnsTimes) delete[] m.Times;
    }
    trigger_.Destroy();
    wake_.Destroy();
    if (thread_) {
        thread_->Release();
        thread_ = nullptr;
    }
}

bool COcvTimeCodePreProcessor::Enqueue(const CTimeCodeMessage& message) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // Tested under the same lock that Stop uses to queue its quit message, so no message can
        // land behind it and leave a sender waiting forever.
        if (stopped_) return false;
        queue_.push_back(message);
    }
    wake_.Set();
    return true;
}

HRESULT COcvTimeCodePreProcessor::Send(const MediaTime* times, int32_t count) {
    if (count == 0) return S_FALSE;
    if (count < 0) return E_INVALIDARG;
    if (!times) return E_POINTER;
    // The caller may reuse its array as soon as Send returns, so the worker gets a copy and frees
    // it; if queuing is refused, the copy is freed here.
    MediaTime* copy = new MediaTime[static_cast<size_t>(count)];
    std::copy(times, times + count, copy);
    if (!Enqueue({copy, count, nullptr, true})) {
        delete[] copy;
        return E_ACCESSDENIED;
    }
    return S_OK;
}

HRESULT COcvTimeCodePreProcessor::Send(const std::vector<MediaTime>& times) {
    if (times.empty()) return S_FALSE;
    if (times.size() > static_cast<size_t>(INT32_MAX)) return E_INVALIDARG;
    return Send(times.data(), static_cast<int32_t>(times.size()));
}

HRESULT COcvTimeCodePreProcessor::SendAndWait(const MediaTime* times, int32_t count, const char* function) {
    CAutoResetEvent done;
    if (!done.Init()) ThrowUnexpected(function, __LINE__, "Initialize");
    // Event and times stay the caller's and are only borrowed, which is sound because this call
    // does not return before the worker has signalled done.
    if (!Enqueue({times, count, &done, false})) {
        done.Destroy();
        return E_ACCESSDENIED;
    }
    done.Wait();
    done.Destroy();
    return S_FALSE;
}

HRESULT COcvTimeCodePreProcessor::SendAndWaitFinshed(const MediaTime* times, int32_t count) {
    if (count == 0) return S_FALSE;
    if (count < 0) return E_INVALIDARG;
    if (!times) return E_POINTER;
    return SendAndWait(times, count, "SendAndWaitFinshed");
}

HRESULT COcvTimeCodePreProcessor::SendAndWaitFinshed(const std::vector<MediaTime>& times) {
    if (times.empty()) return S_FALSE;
    if (times.size() > static_cast<size_t>(INT32_MAX)) return E_INVALIDARG;
    return SendAndWaitFinshed(times.data(), static_cast<int32_t>(times.size()));
}

HRESULT COcvTimeCodePreProcessor::WaitIdel() {
    TESSARY_TRACE(DebugLevel_Trace, "Enter WaitIdel COcvTimeCodePreProcessor\n");
    // The idle marker: no work (count 0), but a non-null array so it is not taken for quit.
    static const MediaTime marker{};
    // The queue is first-in-first-out, so by the time the worker reaches the marker, all earlier
    // messages are finished. The marker also sets the trigger, like any other message.
    const HRESULT hr = SendAndWait(&marker, 0, "WaitIdel");
    TESSARY_TRACE(DebugLevel_Trace, "Leave WaitIdel COcvTimeCodePreProcessor: hr=0x%x\n", static_cast<unsigned>(hr));
    return hr;
}

int32_t COcvTimeCodePreProcessor::WaitTrigger() {
    trigger_.Wait();
    return 0;
}

int32_t COcvTimeCodePreProcessor::WaitTriggerTimeout(uint32_t ms) {
    trigger_.WaitTimeout(ms);
    return 0;
}

int32_t COcvTimeCodePreProcessor::SetTrigger() {
    trigger_.Set();
    return 0;
}

void COcvTimeCodePreProcessor::Stop() {
    // Held through the join, so a second concurrent Stop returns only after the worker has ended.
    // queueLock_ is let go before the join, because the worker needs it to fetch messages.
    std::lock_guard<std::mutex> stopGuard(stopLock_);
    if (!thread_) return;
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (!stopped_) {
            stopped_ = true;
            queue_.push_back({nullptr, 0, nullptr, false});
            queued = true;
        }
    }
    if (!queued) return;  // stopped before: the worker has been joined
    wake_.Set();
    thread_->Join();
}

void COcvTimeCodePreProcessor::Perform(const MediaTime* times, int32_t count) {
    // An exception caught here costs only its own batch: the worker still frees the copy, signals
    // the sender and goes on. XPerform's returned status is not looked at.
    try {
        XPerform(times, count);
    } catch (const cv::Exception& e) {
        const SourceLocation where{kModule, __LINE__, "XPerform"};
        DebugOutputPrint(DebugLevel_Error, &where, "ocv-Excption\n %s\n", e.what());
    } catch (IException* e) {
        const SourceLocation where{kModule, __LINE__, "XPerform"};
        ReportException(&where, e);
        // The exception arrives as a counted pointer, so the handler gives up its reference after
        // reporting it.
        e->Release();
    } catch (const std::exception& e) {
        // Not the engine's kinds, but a waiting sender must still be released.
        const SourceLocation where{kModule, __LINE__, "XPerform"};
        DebugOutputPrint(DebugLevel_Error, &where, "XPerform: %s\n", e.what());
    }
}

int32_t COcvTimeCodePreProcessor::ThreadFunc(void*) {
    // Read once, so the enter and leave lines are printed as a pair even if the level changes in
    // between.
    const bool trace = TraceWanted();
    if (trace) {
        const SourceLocation where{kModule, __LINE__, "ThreadFunc"};
        DebugOutputPrint(DebugLevel_Trace, &where, "Enter COcvTimeCodePreProcessor::ThreadFunc\n");
    }
    bool running = true;
    while (running) {
        wake_.Wait();
        // Several sets of an auto-reset event can merge into one wake-up, so each wake-up empties
        // the queue; taking one message per wait could strand the rest.
        for (;;) {
            CTimeCodeMessage m{};
            {
                std::lock_guard<std::mutex> guard(queueLock_);
                if (queue_.empty()) break;
                m = queue_.front();
                // The message is copied and removed under the lock, which is then released, so
                // senders can queue while XPerform runs.
                queue_.pop_front();
            }
            if (!m.Times) {
                running = false;
            } else if (m.Count != 0) {
                Perform(m.Times, m.Count);
            }
            if (m.OwnsTimes) delete[] m.Times;
            // Once this is set the sender may return and its event and array end, so m's pointers
            // are not used after this line.
            if (m.Done) m.Done->Set();
            // Set after every message, including idle markers and quit, so a consumer woken by it
            // has to check for itself whether its data is ready.
            trigger_.Set();
        }
    }
    if (trace) {
        const SourceLocation where{kModule, __LINE__, "ThreadFunc"};
        DebugOutputPrint(DebugLevel_Trace, &where, "Leave COcvTimeCodePreProcessor::ThreadFunc\n");
    }
    return 0;
}

}  // namespace Orvane::Media
