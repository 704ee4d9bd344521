// Whether another thread of this process is asleep in the kernel (blocked on a lock, in a
// condition wait): a test that must act while a thread waits inside a call reads the
// thread's state from /proc instead of sleeping and hoping it got there.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace TestThreads {

// The calling thread's kernel id.
inline pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Thread `tid`'s state letter from /proc (R, S, D, ...); 0 once it has ended.
inline char State(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const size_t close = stat.rfind(')');  // the name may hold spaces and parentheses
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' ? 0 : state;
}

// True when thread `tid` of this process sleeps (state S or D); false when it runs, is
// runnable or has ended.
inline bool Sleeps(pid_t tid) {
    const char state = State(tid);
    return state == 'S' || state == 'D';
}

// Polls until thread `tid` sleeps; false when it ends first or `guard` passes.
inline bool WaitUntilSleeps(pid_t tid, std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    for (;;) {
        const char state = State(tid);
        if (state == 'S' || state == 'D') return true;
        if (state == 0 || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The same for a thread that publishes its id in `tid` once it starts: waits for the id first.
inline bool WaitUntilSleeps(const std::atomic<pid_t>& tid, std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (tid.load() == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return WaitUntilSleeps(tid.load(), std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
}

// Polls until every other thread of this process sleeps at once (the process has come to
// rest: whatever was runnable has run into a wait); false when `guard` passes first.
inline bool WaitUntilOthersSleep(std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    const pid_t self = CurrentTid();
    for (;;) {
        bool resting = true;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            const char state = State(tid);
            if (tid != self && state != 0 && state != 'S' && state != 'D') {
                resting = false;
                break;
            }
        }
        if (resting && !ec) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace TestThreads
