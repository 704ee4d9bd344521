// Pool jobs of the trajectory engine: every pool thread that runs one takes work indices by
// atomic increment until the end index; a job with slots gives each thread a scratch slot
// first (slot 0 for the first thread), and a thread that finds no slot left claims no work.
// The first failure of an index stops the claims and is thrown again on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

template <class Fn>
class TTrajectoryJob final : public Tessary::IThreadFunction {
public:
    // Indices first .. end-1; slots 0: no slot limit (the slot argument is then 0).
    TTrajectoryJob(int32_t first, int32_t end, int32_t slots, Fn& fn)
        : next_(first - 1), end_(end), slots_(slots), fn_(fn) {}

    int32_t Run(void*) override {
        int32_t slot = 0;
        if (slots_ > 0) {
            slot = slot_.fetch_add(1, std::memory_order_relaxed);
            if (slot >= slots_) return 0;
        }
        try {
            for (;;) {
                if (failed_.load(std::memory_order_acquire)) return 0;
                const int32_t i = next_.fetch_add(1, std::memory_order_relaxed) + 1;
                if (i >= end_) return 0;
                fn_(i, slot);
            }
        } catch (...) {
            bool expected = false;
            if (claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                failure_ = std::current_exception();
                failed_.store(true, std::memory_order_release);
            }
        }
        return 0;
    }
    int32_t Abort() override { return 0; }

    // After the run: throws the first failure again.
    void Rethrow() {
        if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
    }

private:
    std::atomic<int32_t> next_;
    std::atomic<int32_t> slot_{0};
    const int32_t end_;
    const int32_t slots_;
    Fn& fn_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
};

// Runs fn(index, slot) for first .. end-1 on pool with every thread the pool has (null: on the
// calling thread) and waits. The pool's own status is not examined; a failed index is thrown.
template <class Fn>
void RunTrajectoryJob(Tessary::IThreadPool* pool, const char* name, int32_t first, int32_t end, int32_t slots,
                      Fn&& fn) {
    if (end <= first) return;
    TTrajectoryJob<std::remove_reference_t<Fn>> job(first, end, slots, fn);
    Tessary::PerformOnThreadPool(pool, &job, name, 0xFFFFFFFFu);
    job.Rethrow();
}

}  // namespace Orvane::Quillane
