// A write that the system refuses part-way through a file, as on a full disk, without a file
// system of a given size: while a FileSizeLimit lives, this process's writes past `bytes` of a
// file fail with EFBIG ("File too large") instead of ENOSPC. SIGXFSZ, which such a write
// would also raise, is ignored meanwhile. The limit holds for the whole process: only for
// code that runs while no other test writes.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

namespace TestSupport {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        held_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
        if (!held_) return;
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = old_.rlim_max == RLIM_INFINITY ? bytes : std::min(bytes, old_.rlim_max);
        held_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (held_) ::setrlimit(RLIMIT_FSIZE, &old_);
        if (handler_ != SIG_ERR) std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // The limit is in force.
    bool held() const { return held_; }

private:
    rlimit old_{};
    bool held_ = false;
    void (*handler_)(int) = SIG_ERR;
};

}  // namespace TestSupport
