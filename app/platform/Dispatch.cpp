/*
 * Runs blocks with the order and overlap their queue allows, on worker threads shared by the
 * queues of a priority, or on the main thread. A submitted block goes to the main queue's list,
 * straight to a pool, or into the queue's own items, from which schedule() starts whatever may
 * run; each block that finishes there calls schedule() again. MainQueuePump runs the main queue's
 * list, called by the application's event loop or by hand. Waiting submissions and groups build on
 * this with their own condition variables.
 */
#include "Dispatch.h"

#include <pthread.h>
#include <sched.h>

#include <cassert>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace QuilPlatform {

namespace {

// A pool of worker threads that starts a new thread whenever a block arrives that no idle
// thread is left to take (up to a cap), so blocks that wait on each other do not starve the
// queue. An idle thread that was woken counts as idle until it runs again: every waiting block
// beyond the idle threads gets a thread of its own, however late the woken ones wake.
class WorkerPool {
public:
    WorkerPool(std::string name, size_t maxThreads) : name_(std::move(name)), maxThreads_(maxThreads) {}
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Blocks still queued are dropped, since a woken worker tests stop_ before it takes a
            // task; blocks already running are waited for by the joins.
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void submit(DispatchBlock block) {
        std::unique_lock<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(block));
        // With one idle thread, a first block gives 1 > 1, so that thread is notified. A second
        // block arriving before it wakes gives 2 > 1 and starts a new thread. At the cap the block
        // stays queued until a worker comes back for its next task.
        if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
            threads_.emplace_back([this] { run(); });
        } else {
            cv_.notify_one();
        }
    }

    size_t threadCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (tasks_.empty() && !stop_) {
                ++idle_;
                cv_.wait(lock);
                --idle_;
            }
            if (stop_) return;
            DispatchBlock block = std::move(tasks_.front());
            tasks_.pop_front();
            // Unlocked while the block runs, so that other workers go on and the block may submit
            // to this pool. The block must not throw: an exception leaving a thread's function
            // ends the process.
            lock.unlock();
            block();
            // Frees what the block captured before the mutex is taken again, since a captured
            // object's destructor may submit to this pool.
            block = nullptr;
            lock.lock();
        }
    }

    std::string name_;
    size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<DispatchBlock> tasks_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

WorkerPool& PoolFor(QueuePriority priority) {
    static const size_t cap = std::max<size_t>(64, size_t(UsableCores()) * 4);
    // Never destroyed: blocks may still be submitted while the process exits (players and
    // readers owned by other statics), so the pools outlive every static destructor.
    static WorkerPool* const pools = new WorkerPool[4]{WorkerPool("quil.global.hi", cap), WorkerPool("quil.global.def", cap),
                                                       WorkerPool("quil.global.low", cap), WorkerPool("quil.global.bg", cap)};
    return pools[static_cast<int>(priority)];
}

// ---- main queue ---------------------------------------------------------------------------
struct MainState {
    std::mutex mutex;
    std::deque<DispatchBlock> blocks;
    std::thread::id mainThread;
    bool bound = false;
};

// Never destroyed, like the pools: workers may still post to the main queue while the process
// exits.
MainState& Main() {
    static MainState* const state = new MainState;
    return *state;
}

std::thread::id MainThreadId() {
    MainState& m = Main();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Until a thread is bound, the answer is the default id, which no running thread has, so
    // IsMainThread() is false everywhere. The first call made on the application's own thread
    // binds it.
    if (!m.bound) {
        if (QCoreApplication* app = QCoreApplication::instance(); app != nullptr && app->thread() == QThread::currentThread()) {
            m.mainThread = std::this_thread::get_id();
            m.bound = true;
        }
    }
    return m.bound ? m.mainThread : std::thread::id();
}

void MainAsync(DispatchBlock block) {
    MainState& m = Main();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.blocks.push_back(std::move(block));
    }
    // One pump may run several blocks and leave the later posted calls nothing to do. Without an
    // application object the block waits in the list until MainQueuePump() is called directly.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [] { MainQueuePump(); }, Qt::QueuedConnection);
    }
}

// The serial, concurrent or global queue whose block this thread is running, which submitAndWait()
// compares with its own. Main queue blocks do not set it.
thread_local const DispatchQueue::State* tCurrentQueue = nullptr;

}  // namespace

// ---- queues -------------------------------------------------------------------------------
struct DispatchQueue::State : std::enable_shared_from_this<DispatchQueue::State> {
    enum class Kind { Serial, Concurrent, Global, Main };
    struct Item {
        DispatchBlock block;
        bool barrier;
    };
    Kind kind = Kind::Serial;
    QueuePriority priority = QueuePriority::Default;
    std::string label;
    std::mutex mutex;
    std::deque<Item> items;
    int running = 0;
    bool barrierRunning = false;

    // Starts whatever may run now; called with the mutex held.
    void schedule() {
        const int width = kind == Kind::Serial ? 1 : INT_MAX;
        // On a concurrent queue holding A, B, barrier C and D, A and B may overlap; C waits at the
        // front until running is 0, then keeps D back until it ends. Nothing behind a waiting
        // barrier overtakes it.
        while (!items.empty() && !barrierRunning) {
            Item& front = items.front();
            if (front.barrier) {
                if (running > 0) break;
                barrierRunning = true;
            } else if (running >= width) {
                break;
            }
            ++running;
            Item item = std::move(front);
            items.pop_front();
            // Keeps the queue's state alive until the block has finished, even when every
            // DispatchQueue handle is gone.
            std::shared_ptr<State> self = shared_from_this();
            PoolFor(priority).submit([self, item = std::move(item)]() mutable {
                const State* outer = tCurrentQueue;
                tCurrentQueue = self.get();
                item.block();
                // The captures are released while the block still counts as running, so the next
                // serial block starts after that, and outside the mutex, so a destructor may
                // submit to this queue.
                item.block = nullptr;
                tCurrentQueue = outer;
                std::lock_guard<std::mutex> lock(self->mutex);
                --self->running;
                if (item.barrier) self->barrierRunning = false;
                self->schedule();
            });
        }
    }
};

DispatchQueue DispatchQueue::createSerial(std::string label) {
    auto s = std::make_shared<State>();
    s->kind = State::Kind::Serial;
    s->label = std::move(label);
    return DispatchQueue(s);
}

DispatchQueue DispatchQueue::createConcurrent(std::string label) {
    auto s = std::make_shared<State>();
    s->kind = State::Kind::Concurrent;
    s->label = std::move(label);
    return DispatchQueue(s);
}

DispatchQueue DispatchQueue::global(QueuePriority priority) {
    static const char* names[4] = {"global.high", "global.default", "global.low", "global.background"};
    static std::shared_ptr<State>* const queues = new std::shared_ptr<State>[4];  // never destroyed
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 4; ++i) {
            queues[i] = std::make_shared<State>();
            queues[i]->kind = State::Kind::Global;
            queues[i]->priority = static_cast<QueuePriority>(i);
            queues[i]->label = names[i];
        }
    });
    return DispatchQueue(queues[static_cast<int>(priority)]);
}

DispatchQueue DispatchQueue::main() {
    static const std::shared_ptr<State>* const state = new std::shared_ptr<State>([] {  // never destroyed
        auto s = std::make_shared<State>();
        s->kind = State::Kind::Main;
        s->label = "main";
        return s;
    }());
    return DispatchQueue(*state);
}

const std::string& DispatchQueue::label() const {
    static const std::string none;
    return s_ ? s_->label : none;
}

bool DispatchQueue::isMain() const { return s_ && s_->kind == State::Kind::Main; }

void DispatchQueue::submit(DispatchBlock block, bool barrier) const {
    if (!s_ || !block) return;
    switch (s_->kind) {
    case State::Kind::Main:
        MainAsync(std::move(block));
        return;
    case State::Kind::Global: {
        // Global queues keep no item list: the barrier flag has no effect and blocks may overlap
        // up to the pool's cap.
        std::shared_ptr<State> self = s_;
        PoolFor(s_->priority).submit([self, block = std::move(block)] {
            const State* outer = tCurrentQueue;
            tCurrentQueue = self.get();
            block();
            tCurrentQueue = outer;
        });
        return;
    }
    default: {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->items.push_back({std::move(block), barrier});
        s_->schedule();
        return;
    }
    }
}

void DispatchQueue::async(DispatchBlock block) const { submit(std::move(block), false); }
void DispatchQueue::barrierAsync(DispatchBlock block) const { submit(std::move(block), true); }

void DispatchQueue::submitAndWait(DispatchBlock block, bool barrier) const {
    if (!s_ || !block) return;
    // Waiting on a serial queue from its own block, or on the main queue from the main thread,
    // would never end, so the block runs right here instead. Only the innermost queue on this
    // thread is known.
    const bool inline_ = s_->kind == State::Kind::Main ? IsMainThread() : tCurrentQueue == s_.get();
    if (inline_) {
        block();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    submit(
        [&] {
            block();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            // Notified under the lock, so the waiter cannot return and destroy cv while this call
            // is still using it.
            cv.notify_one();
        },
        barrier);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

void DispatchQueue::barrierSync(DispatchBlock block) const { submitAndWait(std::move(block), true); }
void DispatchQueue::sync(DispatchBlock block) const { submitAndWait(std::move(block), false); }

void BindMainQueueToCurrentThread() {
    MainState& m = Main();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.mainThread = std::this_thread::get_id();
    m.bound = true;
}

bool IsMainThread() { return MainThreadId() == std::this_thread::get_id(); }

size_t MainQueuePump() {
    // The calling thread is not checked, so the caller must be on the main thread.
    MainState& m = Main();
    size_t count = 0;
    for (;;) {
        DispatchBlock block;
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            if (m.blocks.empty()) return count;
            block = std::move(m.blocks.front());
            m.blocks.pop_front();
        }
        // Run unlocked, so a block may post to the main queue; what it adds can be run and counted
        // in this same call.
        block();
        ++count;
    }
}

bool MainQueuePumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MainQueuePump();
        // Tested after a pump and before the clock, so even a timeout of 0 runs the queue once and
        // can succeed. A long block can overrun the timeout, which is looked at only between
        // pumps.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

size_t GlobalQueueThreadCount(QueuePriority priority) { return PoolFor(priority).threadCount(); }

// ---- groups -------------------------------------------------------------------------------
struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<DispatchQueue, DispatchBlock>> notifications;
};

DispatchGroup::DispatchGroup() : s_(std::make_shared<State>()) {}

void DispatchGroup::enter() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->count;
}

void DispatchGroup::leave() const {
    std::vector<std::pair<DispatchQueue, DispatchBlock>> fire;
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        assert(s_->count > 0 && "DispatchGroup::leave without enter");
        if (s_->count <= 0) return;
        if (--s_->count == 0) {
            // Taken out under the lock and submitted after it: each notification fires once, and
            // the queues' locks are not taken while the group's is held.
            fire.swap(s_->notifications);
            s_->cv.notify_all();
        }
    }
    for (auto& [queue, block] : fire) queue.async(std::move(block));
}

void DispatchGroup::notify(const DispatchQueue& queue, DispatchBlock block) const {
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        // Tested and stored under one lock, so the last leave() cannot fall between and miss the
        // block. With nothing entered, the block is queued at once.
        if (s_->count > 0) {
            s_->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

bool DispatchGroup::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(s_->mutex);
    // A negative timeout waits without limit; 0 only reports whether the count is zero now.
    if (timeout.count() < 0) {
        s_->cv.wait(lock, [&] { return s_->count == 0; });
        return true;
    }
    return s_->cv.wait_for(lock, timeout, [&] { return s_->count == 0; });
}

void DispatchGroup::async(const DispatchQueue& queue, DispatchBlock block) const {
    // Entered before the block is queued; otherwise a wait() right after this call could see a
    // count of 0 and return too early. The copied handle keeps the group's state alive until
    // leave().
    enter();
    DispatchGroup self = *this;
    queue.async([self, block = std::move(block)] {
        block();
        self.leave();
    });
}

}  // namespace QuilPlatform
