/*
 * Runs an IThreadFunction on a joinable POSIX thread and tracks how the run ends. Start fills the
 * shared fields and creates the thread; ThreadFunc calls Run, stores the result and final status,
 * and sets ended_ last; Join or the destructor reclaims the handle. Stop only requests an end,
 * through the status and Abort, so a caller that needs the thread gone follows it with Join.
 * Status, result and flags are atomics shared with the running thread, while handle_, started_ and
 * block_ are plain fields, so Start, Join and destruction must not overlap.
 */
#include "runtime/MacThread.h"

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/Status.h"
#include "runtime/System.h"

namespace Orvane::Tessary {

namespace {

// Raised in CreateMacThread after a successful allocation and lowered in the destructor, so it
// counts objects, not running threads.
std::atomic<int32_t> gbMacThreadCount{0};

// Attributes of every thread: joinable, default stack.
struct CThreadAttributes {
    pthread_attr_t attr;
    bool valid;
    CThreadAttributes() {
        valid = pthread_attr_init(&attr) == 0;
        if (valid) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    }
    ~CThreadAttributes() {
        if (valid) pthread_attr_destroy(&attr);
    }
};

// Built once, on first use. When initialization failed, the null result makes pthread_create use
// its default attributes, which are also joinable.
const pthread_attr_t* ThreadAttributes() {
    static CThreadAttributes attributes;
    return attributes.valid ? &attributes.attr : nullptr;
}

bool IsFinal(int32_t status) {
    return status == Status_Stopped || status == Status_Failed;
}

}  // namespace

const char* GetThreadStatusName(int32_t status) {
    switch (status) {
        case Status_Unknown:
            return "Status_Unknown";
        case Status_Ready:
            return "Status_Ready";
        case Status_Running:
            return "Status_Running";
        case Status_Stopping:
            return "Status_Stopping";
        case Status_Stopped:
            return "Status_Stopped";
        case Status_Suspended:
            return "Status_Suspended";
        case Status_Failed:
            return "Status_Failed";
        default:
            return "*unknown*";
    }
}

// An abort is an expected way to end, so E_SYS_ABORTED counts as stopped although it is negative;
// E_UNEXPECTED, which ThreadFunc stores for an escaped exception, gives Status_Failed.
int32_t GetFinalThreadStatus(int32_t result) {
    return (result < 0 && result != E_SYS_ABORTED) ? Status_Failed : Status_Stopped;
}

MacThread* CreateMacThread(const char* name, bool trace) {
    MacThread* thread = new (std::nothrow) MacThread(name, trace);
    if (thread) gbMacThreadCount.fetch_add(1);
    return thread;
}

int32_t GetMacThreadCount() {
    return gbMacThreadCount.load();
}

MacThread::MacThread(const char* name, bool trace) : trace_(trace) {
    if (name) {
        std::strncpy(name_, name, kMaxNameLength);
        // strncpy adds no terminator when the name fills the limit: a 70-character name keeps its
        // first 63 characters and gets its zero here.
        name_[kMaxNameLength] = '\0';
    }
}

MacThread::~MacThread() {
    if (started_) {
        const bool trace = Tracing();
        const int32_t status = status_.load();
        bool alreadyStopped = false;
        if (trace) {
            if (IsFinal(status) && ended_.load()) {
                alreadyStopped = true;
                DebugOutputF("delete MacPool this:0x%x Thread:%5d %s Already Stopped\n", TracePointer(this), TraceId(),
                             name_);
            } else {
                DebugOutputF("delete MacPool this:0x%x Thread:%5d %s %s %s\n", TracePointer(this), TraceId(), name_,
                             GetThreadStatusName(status), ended_.load() ? "" : "Quick WAIT for thread-termination");
            }
        }
        // The thread uses this object's fields until it returns, so the destructor waits for it
        // without asking it to stop; a Run that never ends blocks here. Call Stop first to shorten
        // the wait.
        if (hasHandle_.load()) {
            const int rc = pthread_join(handle_, nullptr);
            // EDEADLK means the thread is destroying its own object; it cannot wait for itself, so
            // it is detached.
            if (rc == EDEADLK) pthread_detach(handle_);
            hasHandle_.store(false);
        }
        if (!ended_.load()) {
            DebugOutputF("delete WinPool this:0x%x Thread:%5d %s %s thread is not terminated\n", TracePointer(this),
                         TraceId(), name_, GetThreadStatusName(status_.load()));
        }
        if (trace && !alreadyStopped) {
            DebugOutputF("delete WinPool this:0x%x Thread:%5d %s finished\n", TracePointer(this), TraceId(), name_);
        }
    }
    gbMacThreadCount.fetch_sub(1);
}

void MacThread::Release() {
    delete this;
}

bool MacThread::Start(IThreadFunction* function, void* argument) {
    // ended_ is true in a new object and again after each run, so it tells whether the object is
    // free for another run.
    const bool running = !ended_.load(std::memory_order_acquire);
    if (Tracing()) {
        DebugOutputF("WinThread::Start() this:0x%x %s %s\n", TracePointer(this), name_,
                     running ? "Thread alredy started - failed" : "");
    }
    if (running) return false;
    // A previous run that ended but was not joined yet: reclaim its thread first.
    if (hasHandle_.load()) {
        pthread_join(handle_, nullptr);
        hasHandle_.store(false);
        handle_ = pthread_t{};
    }

    // The new thread receives a pointer to this block, so it lives in the object rather than on
    // Start's stack, which may be gone by the time the thread reads it.
    block_ = StartBlock{this, function, argument};
    result_.store(0);
    started_ = true;
    // The running state is set before pthread_create because the thread may finish before that
    // call returns; setting it afterwards would overwrite the final status of a short run.
    ended_.store(false);
    function_.store(function);
    status_.store(Status_Running);

    pthread_t handle{};
    if (pthread_create(&handle, ThreadAttributes(), &MacThread::ThreadFunc, &block_) != 0) {
        // Undoes the running state, so the destructor and Join find nothing to wait for and a
        // later Start can try again.
        started_ = false;
        ended_.store(true);
        function_.store(nullptr);
        status_.store(Status_Failed);
        DebugOutputF("MacThread %s pthread_create failed\n", name_);
        return false;
    }
    handle_ = handle;
    traceId_.store(TraceThread(handle), std::memory_order_relaxed);
    // Published after handle_ is written, so code that sees the flag set also sees a valid handle.
    hasHandle_.store(true);
    ApplyPriority();
    if (Tracing()) {
        DebugOutputF("MacThread::Status %s this:0x%x Thread:%5d %s\n", name_, TracePointer(this), TraceId(),
                     GetThreadStatusName(status_.load()));
    }
    return true;
}

void* MacThread::ThreadFunc(void* arg) {
    const StartBlock block = *static_cast<StartBlock*>(arg);
    MacThread* self = block.self;
    const int self32 = TraceThread(pthread_self());
    const bool trace = self->Tracing();

    // A Stop that arrived before the function was entered skips Run altogether; result_ keeps the
    // 0 from Start, which also maps to Status_Stopped.
    if (self->status_.load() == Status_Stopping) {
        if (trace) {
            DebugOutputF("MacThread::ThreadFunc this:0x%x Thread:%5d %s %s : befor enter user function\n",
                         TracePointer(self), self32, self->name_, GetThreadStatusName(Status_Stopping));
        }
        self->status_.store(Status_Stopped);
        self->ended_.store(true, std::memory_order_release);
        return nullptr;
    }

    if (trace) {
        DebugOutputF("MacThread::ThreadFunc this:0x%x Thread:%5d %s enter user function\n", TracePointer(self), self32,
                     self->name_);
    }
    const double begin = trace ? GetTimeSeconds() : 0.0;
    int32_t result = 0;
    bool escaped = false;
    // An exception leaving a thread's start function would terminate the process, so both kinds
    // are caught and turned into E_UNEXPECTED. IException is thrown by pointer, and its reference
    // is released here.
    try {
        result = block.function->Run(block.argument);
    } catch (IException* e) {
        if (e) e->Release();
        escaped = true;
    } catch (...) {
        escaped = true;
    }
    if (escaped) {
        result = E_UNEXPECTED;
        DebugOutputF("Thread::Run this:0x%x Thread:%5d - Exception for %s: \n", TracePointer(self), self32,
                     self->name_);
    }
    self->result_.store(result, std::memory_order_release);
    // A concurrent Stop only moves a running status to Status_Stopping, so this store wins.
    self->status_.store(GetFinalThreadStatus(result));
    if (trace) {
        DebugOutputF("MacThread::ThreadFunc this:0x%x Thread:%5d %s %s : leave user function: %0.5f sec.\n",
                     TracePointer(self), self32, self->name_, GetThreadStatusName(GetFinalThreadStatus(result)),
                     GetTimeSeconds() - begin);
    }
    // Must be the last access to the object's state: once it is true, Start may reset the fields
    // for another run. The release order makes result_ visible to a thread that reads ended_ with
    // acquire.
    self->ended_.store(true, std::memory_order_release);
    return nullptr;
}

void MacThread::SetFinalStatus() {
    status_.store(GetFinalThreadStatus(result_.load(std::memory_order_acquire)));
}

bool MacThread::Stop() {
    const int32_t status = status_.load();
    if (hasHandle_.load() && !IsFinal(status)) {
        if (!ended_.load(std::memory_order_acquire)) {
            // Only a status that is not final yet becomes Status_Stopping; the end of the run
            // may overtake us at any moment.
            int32_t current = status_.load();
            bool stopping = false;
            // A failed exchange reloads current, so each pass tests the latest status; the loop
            // ends either with Status_Stopping stored or with a final status left untouched.
            while (!IsFinal(current)) {
                if (status_.compare_exchange_weak(current, Status_Stopping)) {
                    stopping = true;
                    break;
                }
            }
            IThreadFunction* function = function_.load();
            if (stopping && function) {
                if (Tracing()) {
                    DebugOutputF("MacThread::Stop() this:0x%x Thread:%5d %s : call IThreadFunction::Abort()\n",
                                 TracePointer(this), TraceId(), name_);
                }
                // Runs on the thread that called Stop, while Run may still be executing, so Abort
                // has to tolerate that concurrency.
                function->Abort();
            } else if (Tracing()) {
                DebugOutputF("MacThread::Stop() this:0x%x Thread:%5d %s %s %s\n", TracePointer(this), TraceId(), name_,
                             "", GetThreadStatusName(status_.load()));
            }
        } else {
            SetFinalStatus();
            if (Tracing()) {
                DebugOutputF("MacThread::Stop() this:0x%x Thread:%5d %s %s %s\n", TracePointer(this), TraceId(), name_,
                             "terminated", GetThreadStatusName(status_.load()));
            }
        }
        // Makes Abort a one-time request: a second Stop during the same run still finds
        // Status_Stopping but a null function, and calls nothing. Run is unaffected, since
        // ThreadFunc works from its own copy of the block.
        function_.store(nullptr);
    } else if (Tracing()) {
        DebugOutputF("MacThread::Stop() this:0x%x Thread:%5d %s : Already stopped\n", TracePointer(this), TraceId(),
                     name_);
    }
    // Usually false right after a request, because Run has yet to return.
    return IsFinal(status_.load());
}

int32_t MacThread::GetStatus() {
    return status_.load(std::memory_order_acquire);
}

bool MacThread::Suspend() {
    if (Tracing()) {
        DebugOutputF("MacThread::Suspend() this:0x%x Thread:%5d %s\n", TracePointer(this), TraceId(), name_);
    }
    DebugOutputF("ERR %s:%d: %s\n", __FILE__, __LINE__, "unsupported");
    // Only a running status is marked, so a stopping or final one is kept. A repeated call still
    // returns true, as the result tests the status and not the exchange.
    int32_t expected = Status_Running;
    status_.compare_exchange_strong(expected, Status_Suspended);
    return status_.load() == Status_Suspended;
}

bool MacThread::Resume() {
    if (Tracing()) {
        DebugOutputF("MacThread::Resume() this:0x%x Thread:%5d %s\n", TracePointer(this), TraceId(), name_);
    }
    DebugOutputF("ERR %s:%d: %s\n", __FILE__, __LINE__, "unsupported");
    int32_t expected = Status_Suspended;
    status_.compare_exchange_strong(expected, Status_Running);
    // True whatever the status was, even when nothing had been marked as suspended.
    return true;
}

void MacThread::Join() {
    if (!started_) return;
    const bool hadEnded = ended_.load(std::memory_order_acquire);
    const bool trace = Tracing();
    const int thread32 = TraceId();
    const double begin = trace ? GetTimeSeconds() : 0.0;
    if (hasHandle_.load()) {
        if (trace && !hadEnded) {
            DebugOutputF("MacThread::Join() this:0x%x Thread:%5d %s %s : waiting...\n", TracePointer(this), thread32,
                         name_, GetThreadStatusName(status_.load()));
        }
        const int rc = pthread_join(handle_, nullptr);
        // Any outcome of pthread_join, errors included, leads to dropping the handle below,
        // because joining the same handle twice is undefined.
        if (rc == EDEADLK) {
            DebugOutputF("ERR %s:%d: %s\n", __FILE__, __LINE__, "pthread_join EDEADLK");
            pthread_detach(handle_);  // joining itself: let the system reclaim it when it ends
        } else if (rc == EINVAL) {
            DebugOutputF("ERR %s:%d: %s\n", __FILE__, __LINE__, "pthread_join EINVAL");
        } else if (rc != 0 && rc != ESRCH) {
            DebugOutputF("ERR %s:%d: %s\n", __FILE__, __LINE__, "pthread_join");
        }
        hasHandle_.store(false);
        handle_ = pthread_t{};
    }
    // After a self-join the run is still going and ended_ is false, so the status is left for
    // ThreadFunc to settle.
    if (ended_.load(std::memory_order_acquire)) SetFinalStatus();
    if (trace) {
        if (hadEnded && result_.load() >= 0) {
            DebugOutputF("MacThread::Join() this:0x%x Thread:%5d %s : Already stopped\n", TracePointer(this), thread32,
                         name_);
        } else {
            DebugOutputF("MacThread::Join() this:0x%x Thread:%5d %s %s : finished after %0.5f sec.\n",
                         TracePointer(this), thread32, name_, GetThreadStatusName(status_.load()),
                         GetTimeSeconds() - begin);
        }
    }
}

pthread_t MacThread::GetThreadHandle() {
    return hasHandle_.load() ? handle_ : pthread_t{};
}

bool MacThread::SetTrace(bool on) {
    // Returns the previous setting, so a caller can restore it.
    return trace_.exchange(on);
}

void MacThread::SetPriority(int32_t priority) {
    // Kept even without a thread, because Start applies the stored value to each thread it
    // creates.
    priority_.store(priority);
    if (hasHandle_.load()) ApplyPriority();
}

void MacThread::ApplyPriority() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(handle_, &policy, &param) != 0) return;
    // Threads under another policy, such as a real-time one, keep their priority.
    if (policy != SCHED_OTHER) return;
    int value = 0;
    switch (priority_.load()) {
        case -2:
            value = -20;
            break;
        case -1:
            value = -5;
            break;
        case 1:
            value = 5;
            break;
        case 2:
            value = 20;
            break;
        // Level 0 and values outside -2..2 all become 0.
        default:
            value = 0;
            break;
    }
    // The default policy admits a single static priority on Linux; stay inside its range.
    value = std::max(value, sched_get_priority_min(policy));
    value = std::min(value, sched_get_priority_max(policy));
    param.sched_priority = value;
    pthread_setschedparam(handle_, policy, &param);  // a refusal is ignored
}

}  // namespace Orvane::Tessary
