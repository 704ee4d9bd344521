/*
 * Implements a wake-up event on a pthread mutex and condition, and a per-thread record of entry
 * depth and flags. Set raises a signal byte under the mutex and a waiter clears it under the same
 * mutex, so several Sets before one wait count as one. The monitor keeps its map behind a spin
 * word, held just for short map operations; a thread's entry stays in the map at depth 0 after it
 * leaves.
 */
#include "runtime/AutoResetEvent.h"

#include <errno.h>
#include <time.h>

#include "runtime/DebugOutput.h"
#include "runtime/System.h"

namespace Orvane::Tessary {

// Overwrites the state without freeing anything, so it must not run on an initialised event. The
// setter counter rests at -1; 0 means one Set is running.
void CAutoResetEvent::Construct() {
    initialised = 0;
    signalled = 0;
    settersInProgress.store(-1);
    mutex = pthread_mutex_t{};
    condition = pthread_cond_t{};
}

// A repeated call changes nothing. On failure, whatever was created is destroyed again and
// initialised stays 0.
bool CAutoResetEvent::Init() {
    if (initialised) return true;
    if (pthread_mutex_init(&mutex, nullptr) != 0) return false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        pthread_mutex_destroy(&mutex);
        return false;
    }
    // Timed waits measure against the monotonic clock, immune to wall-clock changes.
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&condition, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) {
        pthread_mutex_destroy(&mutex);
        return false;
    }
    signalled = 0;
    initialised = 1;
    return true;
}

void CAutoResetEvent::Reset() {
    pthread_mutex_lock(&mutex);
    signalled = 0;
    pthread_mutex_unlock(&mutex);
}

void CAutoResetEvent::Wait() {
    pthread_mutex_lock(&mutex);
    while (!signalled) pthread_cond_wait(&condition, &mutex);
    signalled = 0;
    pthread_mutex_unlock(&mutex);
}

void CAutoResetEvent::WaitTimeout(uint32_t ms) {
    // The deadline is absolute and computed once, so spurious wakeups do not lengthen the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carry into seconds: 1700 ms added to 0.5 s gives 1 s plus 1200000000 ns, stored as 2 s and
    // 200000000 ns. An unnormalised value would fail with EINVAL, which the loop below does not
    // treat as a timeout.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&mutex);
    while (!signalled) {
        if (pthread_cond_timedwait(&condition, &mutex, &deadline) == ETIMEDOUT) break;
    }
    // Runs after a timeout too, so a Set arriving just as the wait expires is consumed here.
    signalled = 0;
    pthread_mutex_unlock(&mutex);
}

void CAutoResetEvent::Set() {
    // Counted until after the signal call: a woken waiter may call Destroy once the mutex is free,
    // and must not destroy the condition while it is still being signalled.
    settersInProgress.fetch_add(1);
    pthread_mutex_lock(&mutex);
    signalled = 1;
    pthread_mutex_unlock(&mutex);
    pthread_cond_signal(&condition);
    settersInProgress.fetch_sub(1);
}

void CAutoResetEvent::Destroy() {
    if (!initialised) return;
    while (settersInProgress.load() >= 0) SleepMilliseconds(1);
    initialised = 0;
    pthread_mutex_destroy(&mutex);
    pthread_cond_destroy(&condition);
}

// ---------------------------------------------------------------------------------------

namespace {
uint64_t CurrentThreadId() {
    return static_cast<uint64_t>(pthread_self());
}
}  // namespace

void CThreadMonitorSection::Acquire() {
    int32_t expected = 0;
    while (!lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange stores the current value in expected; left at 1, the next try would
        // match a lock someone else holds.
        expected = 0;
        SpinPause();
    }
}

// Each successful entry needs one LeaveSection, a refused one none. With (1, 1) twice, the first
// call stores depth 1 and flag 1, and the second is refused with depth still 1. A depth limit of 2
// refuses the third nested entry.
bool CThreadMonitorSection::EnterSection(uint32_t flags, uint32_t refused) {
    const uint64_t tid = CurrentThreadId();
    Acquire();
    bool entered = false;
    // An exception escaping here would skip Free and leave other threads spinning.
    try {
        auto it = entries.find(tid);
        if (it == entries.end()) {
            entries.emplace(tid, Entry{1, flags});
            entered = true;
        } else if (depthLimit > 0 && it->second.depth >= depthLimit) {
            entered = false;
        } else if (it->second.flags & refused) {
            entered = false;
        } else {
            it->second.flags |= flags;
            it->second.depth += 1;
            entered = true;
        }
    } catch (...) {
        entered = false;  // no memory for a new entry
    }
    Free();
    return entered;
}

bool CThreadMonitorSection::LeaveSection(uint32_t flags) {
    const uint64_t tid = CurrentThreadId();
    Acquire();
    auto it = entries.find(tid);
    if (it == entries.end()) {
        // Released before logging, so other threads do not spin during the output.
        Free();
        DebugOutputF("ERROR LeaveSection CThreadMonitorSection<%p> TID:%p: unknown Thread\n",
                     static_cast<void*>(this), reinterpret_cast<void*>(static_cast<uintptr_t>(tid)));
        return false;
    }
    if (it->second.depth <= 0) {
        Free();
        DebugOutputF("ERROR LeaveSection CThreadMonitorSection<%p> TID:%p: missing EnterSection() call\n",
                     static_cast<void*>(this), reinterpret_cast<void*>(static_cast<uintptr_t>(tid)));
        return false;
    }
    it->second.depth -= 1;
    // Flags are bits, not counts: after two entries with flag 2, one leave clears it although
    // depth is still 1.
    it->second.flags &= ~flags;
    Free();
    return true;
}

bool CThreadMonitorSection::IsAnyEntered() {
    Acquire();
    bool any = false;
    for (const auto& [tid, entry] : entries) {
        // Left entries remain in the map, so depth decides, not presence.
        if (entry.depth != 0) {
            any = true;
            break;
        }
    }
    Free();
    return any;
}

int32_t CThreadMonitorSection::GetDepth() {
    const uint64_t tid = CurrentThreadId();
    Acquire();
    auto it = entries.find(tid);
    const int32_t depth = it == entries.end() ? 0 : it->second.depth;
    Free();
    return depth;
}

uint32_t CThreadMonitorSection::GetFlags() {
    const uint64_t tid = CurrentThreadId();
    Acquire();
    auto it = entries.find(tid);
    const uint32_t flags = it == entries.end() ? 0 : it->second.flags;
    Free();
    return flags;
}

// Applies to later entries; threads already deeper keep their depth.
void CThreadMonitorSection::SetDepthLimit(int32_t limit) {
    Acquire();
    depthLimit = limit;
    Free();
}

}  // namespace Orvane::Tessary
