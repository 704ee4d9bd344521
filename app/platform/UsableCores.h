// The processors this process may use: its affinity mask, and the CPU quota of its control
// groups (a container's limit) rounded up. Thread pools and time estimates are sized by it.
#pragma once

#include <string>

namespace QuilPlatform {

// The cores this process may run on now: its affinity mask (as FFmpeg's decoders count them),
// no more than its control groups' CPU quota allows; at least 1.
int UsableCores();

// Cores granted by the CPU quota of the control groups named in `cgroupFile` (the form of
// /proc/self/cgroup) under the hierarchy mounted at `cgroupRoot`: the lowest quota of each group
// and its parents (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us), rounded up;
// 0 when none is set.
int QuotaCores(const std::string& cgroupFile = "/proc/self/cgroup", const std::string& cgroupRoot = "/sys/fs/cgroup");

}  // namespace QuilPlatform
