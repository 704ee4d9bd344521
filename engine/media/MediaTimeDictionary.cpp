// The spin word and the key order of the media-time dictionaries.
#include "media/MediaTimeDictionary.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Orvane::Quillane {

namespace {

inline void CpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Failed tries before a waiter starts yielding its time slice.
constexpr int kSpinsBeforeYield = 256;

}  // namespace

void CMediaTimeSpinLock::LockSlow() noexcept {
    int spins = 0;
    for (;;) {
        // Test before the compare-and-swap, so waiters spin on a shared cache line.
        if (word_.load(std::memory_order_relaxed) == 0) {
            int32_t expected = 0;
            if (word_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
        }
        if (++spins < kSpinsBeforeYield) {
            CpuPause();
        } else {
            std::this_thread::yield();
        }
    }
}

bool MediaTimeLess::operator()(const MediaTime& a, const MediaTime& b) const noexcept {
    return Media::CompareMediaTime(&a, &b) < 0;
}

}  // namespace Orvane::Quillane
