// The process-wide recursive lock: guards object names, the singleton's map and the
// storing of the singleton pointer. The same thread may enter it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Orvane::Tessary {

class CRecursiveLock {
public:
    constexpr CRecursiveLock() = default;
    CRecursiveLock(const CRecursiveLock&) = delete;
    CRecursiveLock& operator=(const CRecursiveLock&) = delete;

    void Enter();
    void Leave();
    bool IsHeldByCurrentThread() const;
    int32_t Depth() const { return depth_.load(); }

private:
    std::atomic<int32_t> depth_{0};
    std::mutex mutex_;
    std::atomic<const void*> owner_{nullptr};  // a per-thread marker address
};

extern CRecursiveLock gbGlobalLock;

// Enters a recursive lock for the scope; left on every path out, exceptions included.
class CRecursiveLockGuard {
public:
    explicit CRecursiveLockGuard(CRecursiveLock& lock) : lock_(lock) { lock_.Enter(); }
    ~CRecursiveLockGuard() { lock_.Leave(); }
    CRecursiveLockGuard(const CRecursiveLockGuard&) = delete;
    CRecursiveLockGuard& operator=(const CRecursiveLockGuard&) = delete;

private:
    CRecursiveLock& lock_;
};

class CGlobalLockGuard : public CRecursiveLockGuard {
public:
    CGlobalLockGuard() : CRecursiveLockGuard(gbGlobalLock) {}
};

// A 32-bit spin word: 0 free, 1 held; taken by a compare-and-swap loop.
class CSpinWord {
public:
    constexpr CSpinWord() = default;
    void Lock() noexcept {
        int32_t expected = 0;
        while (!word_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            std::this_thread::yield();
        }
    }
    void Unlock() noexcept { word_.store(0, std::memory_order_release); }
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }

private:
    std::atomic<int32_t> word_{0};
};

}  // namespace Orvane::Tessary
