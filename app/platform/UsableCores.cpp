#include "UsableCores.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace QuilPlatform {

namespace {

// Cores granted by a quota file (microseconds per period; "max" or -1 for none) and its period,
// read from `periodFile` or, when that is empty, after the quota in the same file.
double Granted(const std::string& quotaFile, const std::string& periodFile) {
    std::ifstream in(quotaFile), other;
    std::string quota;
    double period = 0.0;
    if (!periodFile.empty()) other.open(periodFile);
    if (!(in >> quota) || !((periodFile.empty() ? in : other) >> period) || period <= 0.0) return 0.0;
    const double q = std::atof(quota.c_str());
    return q > 0.0 ? q / period : 0.0;
}

}  // namespace

int QuotaCores(const std::string& cgroupFile, const std::string& cgroupRoot) {
    std::ifstream in(cgroupFile);
    double cores = 0.0;
    std::string line;
    // Lines "id:controllers:path"; cgroup v2 names no controllers.
    while (std::getline(in, line)) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const bool v2 = controllers.empty();
        if (!v2 && ("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
        // v1 mounts the cpu controller under its joined name, or as "cpu" beside it.
        const std::vector<std::string> bases =
            v2 ? std::vector<std::string>{cgroupRoot} : std::vector<std::string>{cgroupRoot + "/" + controllers, cgroupRoot + "/cpu"};
        for (const std::string& base : bases) {
            // The group and each parent up to the mount (in a container the path may name the
            // host's group: the mount itself is the container's).
            for (std::string path = line.substr(b + 1);; path = path.substr(0, path.rfind('/'))) {
                const std::string dir = base + path;
                const double granted =
                    v2 ? Granted(dir + "/cpu.max", "") : Granted(dir + "/cpu.cfs_quota_us", dir + "/cpu.cfs_period_us");
                if (granted > 0.0) cores = cores > 0.0 ? std::min(cores, granted) : granted;
                if (path.empty() || path == "/") break;
            }
        }
    }
    return cores > 0.0 ? std::max(1, int(std::ceil(cores - 1e-9))) : 0;
}

int UsableCores() {
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) cores = CPU_COUNT(&set);
    // A container's quota does not change while the process runs.
    static const int quota = QuotaCores();
    return quota > 0 ? std::min(cores, quota) : cores;
}

}  // namespace QuilPlatform
