// Dispatch queues: the main queue on Qt's event loop, serial and concurrent queues (with
// barriers) and global queues by priority on thread pools that grow while every thread is
// busy, and dispatch groups. Queues are cheap copyable handles; blocks run in FIFO order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "UsableCores.h"

namespace QuilPlatform {

using DispatchBlock = std::function<void()>;

enum class QueuePriority { High = 0, Default = 1, Low = 2, Background = 3 };

class DispatchQueue {
public:
    struct State;

    // Blocks run one at a time, in order.
    static DispatchQueue createSerial(std::string label);
    // Blocks run side by side; a barrier block waits for every earlier block and holds every
    // later one until it has run.
    static DispatchQueue createConcurrent(std::string label);
    // The process-wide concurrent queue of a priority (barriers act as plain blocks there).
    static DispatchQueue global(QueuePriority priority);
    // The main queue: blocks run on the main thread, from Qt's event loop when a
    // QCoreApplication exists and from MainQueuePump() in any case.
    static DispatchQueue main();

    DispatchQueue() = default;
    explicit operator bool() const { return s_ != nullptr; }

    void async(DispatchBlock block) const;
    // Runs the block on the queue and waits for it. Called from a block of this very queue
    // (or on the main thread for the main queue) the block runs at once instead of deadlocking.
    void sync(DispatchBlock block) const;
    void barrierAsync(DispatchBlock block) const;
    void barrierSync(DispatchBlock block) const;

    const std::string& label() const;
    bool isMain() const;
    friend bool operator==(const DispatchQueue& a, const DispatchQueue& b) { return a.s_ == b.s_; }

private:
    explicit DispatchQueue(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void submit(DispatchBlock block, bool barrier) const;
    // Runs the block on the queue and waits for it; at once when already on the queue (or on
    // main for the main queue), so a sync onto the current queue cannot deadlock.
    void submitAndWait(DispatchBlock block, bool barrier) const;
    std::shared_ptr<State> s_;
};


// Makes the calling thread the main thread (done implicitly by the first main-queue use
// when a QCoreApplication exists: its thread). Tests without an event loop call it once.
void BindMainQueueToCurrentThread();
bool IsMainThread();
// Runs the main queue's pending blocks on the calling (main) thread; returns how many ran.
// Blocks queued while pumping run in the same call.
size_t MainQueuePump();
// Pumps until `done` answers true or the timeout passes; true when done.
bool MainQueuePumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Counts outstanding work; notification blocks run once the count returns to zero.
class DispatchGroup {
public:
    DispatchGroup();
    void enter() const;
    // A leave without a matching enter is ignored (and asserted in debug builds).
    void leave() const;
    // Queues `block` on `queue` when the count is (or next becomes) zero; once.
    void notify(const DispatchQueue& queue, DispatchBlock block) const;
    // Waits until the count is zero; false on timeout (a negative timeout waits for ever).
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) const;
    // enter, run `block` on `queue`, leave.
    void async(const DispatchQueue& queue, DispatchBlock block) const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Number of threads a global queue's pool has started (for tests and diagnostics).
size_t GlobalQueueThreadCount(QueuePriority priority);

}  // namespace QuilPlatform
