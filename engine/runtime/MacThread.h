// Threads of the system layer: the function object a thread runs and the joinable thread
// object that runs it. Neither is reference counted; owners create and destroy them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Orvane::Tessary {

// What a MacThread (or a thread pool) runs.
class IThreadFunction {
public:
    virtual ~IThreadFunction() = default;
    // The thread's work; its result becomes the thread's result.
    virtual int32_t Run(void* argument) = 0;
    // Asks a running Run to end early; the result is ignored.
    virtual int32_t Abort() = 0;
};

// Thread status values.
inline constexpr int32_t Status_Unknown = -1;  // created, never started
inline constexpr int32_t Status_Ready = 0;
inline constexpr int32_t Status_Running = 1;
inline constexpr int32_t Status_Stopping = 2;
inline constexpr int32_t Status_Stopped = 3;
inline constexpr int32_t Status_Suspended = 4;
inline constexpr int32_t Status_Failed = 5;

// "Status_Running" and the like; "*unknown*" for any other value.
const char* GetThreadStatusName(int32_t status);

// Low 32 bits of a pointer or a thread handle, for the "0x%x" and "%5d" trace forms.
inline unsigned TracePointer(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
inline int TraceThread(pthread_t t) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uintptr_t>(t)));
}

class MacThread {
public:
    static constexpr int kMaxNameLength = 63;

    virtual ~MacThread();
    // Destroys the object (waits for a thread that is still held).
    virtual void Release();
    // Starts a new joinable thread that runs function->Run(argument); false while a run is
    // in progress or when the thread cannot be created (status Status_Failed).
    virtual bool Start(IThreadFunction* function, void* argument);
    // Asks a running thread to end (status Status_Stopping, the function's Abort); never
    // waits. True when the status is now Status_Stopped or Status_Failed.
    virtual bool Stop();
    virtual int32_t GetStatus();
    // Markers only: nothing is suspended.
    virtual bool Suspend();
    virtual bool Resume();
    // Waits for the thread to end and reclaims it.
    virtual void Join();
    // The native handle; 0 before Start and after Join.
    virtual pthread_t GetThreadHandle();
    virtual bool SetTrace(bool on);
    // -2..2 (lowest to highest); applied at once to a running thread.
    virtual void SetPriority(int32_t priority);

    const char* GetName() const { return name_; }
    // The last run's result.
    int32_t GetResult() const { return result_.load(std::memory_order_acquire); }

private:
    friend MacThread* CreateMacThread(const char* name, bool trace);
    MacThread(const char* name, bool trace);
    MacThread(const MacThread&) = delete;
    MacThread& operator=(const MacThread&) = delete;

    struct StartBlock {
        MacThread* self;
        IThreadFunction* function;
        void* argument;
    };

    static void* ThreadFunc(void* block);
    void ApplyPriority();
    void SetFinalStatus();
    bool Tracing() const { return trace_.load(std::memory_order_relaxed); }
    int TraceId() const { return traceId_.load(std::memory_order_relaxed); }

    std::atomic<int32_t> status_{Status_Unknown};
    pthread_t handle_{};
    std::atomic<bool> hasHandle_{false};
    std::atomic<int> traceId_{0};  // the handle's low bits for trace lines, kept after Join
    std::atomic<IThreadFunction*> function_{nullptr};
    std::atomic<int32_t> result_{0};
    char name_[kMaxNameLength + 1] = {};
    std::atomic<bool> trace_{false};
    std::atomic<int32_t> priority_{0};
    bool started_ = false;
    std::atomic<bool> ended_{true};
    StartBlock block_{};
};

// A new thread object (not started), owned by the caller; null when memory runs out.
MacThread* CreateMacThread(const char* name, bool trace);
// Number of existing MacThread objects.
int32_t GetMacThreadCount();

// Status of a run that ended with result: Status_Failed for a negative result other
// than 0x80000007, else Status_Stopped.
int32_t GetFinalThreadStatus(int32_t result);

}  // namespace Orvane::Tessary
