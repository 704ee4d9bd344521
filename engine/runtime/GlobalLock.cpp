/*
 * Builds a recursive lock on a plain mutex by recording the owner as the address of a thread-local
 * byte; the owner's nested calls change only the depth, and the mutex is released when the depth
 * returns to zero.
 */
#include "runtime/GlobalLock.h"

namespace Orvane::Tessary {

constinit CRecursiveLock gbGlobalLock;

namespace {
thread_local char tThreadMarker;
const void* CurrentThreadMarker() { return &tThreadMarker; }
}  // namespace

void CRecursiveLock::Enter() {
    const void* self = CurrentThreadMarker();
    if (owner_.load(std::memory_order_acquire) == self) {
        depth_.fetch_add(1);
        return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_release);
    depth_.store(1);
}

void CRecursiveLock::Leave() {
    if (owner_.load(std::memory_order_acquire) != CurrentThreadMarker()) return;  // not entered
    if (depth_.fetch_sub(1) == 1) {
        // Clearing the owner after the unlock could erase the next owner's marker.
        owner_.store(nullptr, std::memory_order_release);
        mutex_.unlock();
    }
}

bool CRecursiveLock::IsHeldByCurrentThread() const {
    return owner_.load(std::memory_order_acquire) == CurrentThreadMarker();
}

}  // namespace Orvane::Tessary
