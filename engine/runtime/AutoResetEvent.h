// Synchronisation helpers of the system layer: an auto-reset event embedded by value and
// a per-thread re-entry monitor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>

namespace Orvane::Tessary {

// An auto-reset event: Set marks it signalled and wakes one waiter; a wait consumes the
// signal. Construct before Init, Destroy last; the other operations only while initialised.
// The waits return nothing: a timed wait cannot be told from a signal, so callers re-check
// their own condition in a loop.
struct CAutoResetEvent {
    CAutoResetEvent() { Construct(); }
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    void Construct();
    // Creates the mutex and the condition (timed waits on the monotonic clock).
    bool Init();
    void Reset();
    // Blocks until the event is signalled, then clears the signal.
    void Wait();
    // As Wait, but gives up after ms milliseconds.
    void WaitTimeout(uint32_t ms);
    void Set();
    // Waits until no Set is in progress, then frees mutex and condition.
    void Destroy();

    uint8_t initialised = 0;
    uint8_t signalled = 0;
    std::atomic<int32_t> settersInProgress{-1};
    pthread_mutex_t mutex{};
    pthread_cond_t condition{};
};

// Per-thread entry depth and flags under one spin word. EnterSection(1, 1) is a
// non-reentrant guard for flag 1; EnterSection(2, 3) enters with flag 2 unless the thread
// already holds flag 1 or 2.
struct CThreadMonitorSection {
    struct Entry {
        int32_t depth;
        uint32_t flags;
    };

    CThreadMonitorSection() = default;
    ~CThreadMonitorSection() = default;
    CThreadMonitorSection(const CThreadMonitorSection&) = delete;
    CThreadMonitorSection& operator=(const CThreadMonitorSection&) = delete;

    bool EnterSection(uint32_t flags, uint32_t refused);
    bool LeaveSection(uint32_t flags);
    bool IsAnyEntered();
    // Depth and flags of the calling thread (0 when it never entered).
    int32_t GetDepth();
    uint32_t GetFlags();
    // A limit <= 0 means none.
    void SetDepthLimit(int32_t limit);

    std::atomic<int32_t> lock{0};
    std::map<uint64_t, Entry> entries;
    int32_t depthLimit = -1;

private:
    void Acquire();
    void Free() { lock.store(0, std::memory_order_release); }
};

}  // namespace Orvane::Tessary
