// Resident memory of this process, for the benchmarks' memory figures (Linux).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace QuillaneKit {

// A figure of /proc/self/status in KiB ("VmHWM:" the peak, "VmRSS:" now); -1 when absent.
inline long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    }
    return -1;
}

// Resets the peak to the current resident set (Linux 4.0 and later).
inline void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace QuillaneKit
