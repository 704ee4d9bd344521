// The cores the process may use: its affinity mask, and a container's CPU quota read from a
// control-group tree (v2 cpu.max, v1 cfs quota and period), the lowest of a group and its
// parents, rounded up.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "PlatformTestFolder.h"
#include "platform/UsableCores.h"

using QuilPlatform::QuotaCores;
using QuilPlatform::UsableCores;

namespace {

// What `count` answers on a thread allowed only the first `k` processors of this one's mask.
int OnProcessors(int k, int (*count)()) {
    // This stays -1 when an assertion in the thread fails, because ASSERT_EQ returns from the
    // lambda alone. No expected count is negative, so the caller's comparison then fails too.
    int answer = -1;
    // Pid 0 makes both affinity calls act on the calling thread, so the reduced mask ends with
    // this short-lived thread and the test's own thread keeps its full mask. The join comes before
    // `answer` is read.
    std::thread([&] {
        cpu_set_t all, some;
        CPU_ZERO(&some);
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        // Walks the processors that are set rather than taking 0 to k - 1, since the allowed ones
        // need not start at 0: with {2, 3, 6} allowed and k = 2, the new mask is {2, 3}.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < k; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        answer = count();
    }).join();
    return answer;
}

}  // namespace

TEST(UsableCoresTest, AReducedAffinityMaskIsCounted) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int quota = QuotaCores();
    const int mine = CPU_COUNT(&all);
    // The machine running the test may have a quota of its own, so the lower of the two is
    // expected. A quota of 0 means none is set and the mask alone counts.
    EXPECT_EQ(UsableCores(), quota > 0 ? std::min(mine, quota) : mine);
    for (int k : {1, 2}) {
        if (k > mine) continue;
        EXPECT_EQ(OnProcessors(k, &UsableCores), quota > 0 ? std::min(k, quota) : k) << k << " processors allowed";
    }
}

TEST(UsableCoresTest, AControlGroupsQuotaIsCounted) {
    struct Case {
        const char* name;
        const char* cgroup;                          // the process's /proc/self/cgroup
        std::map<std::string, std::string> files;  // under the hierarchy's mount
        int cores;
    };
    // The first case gives 150000 / 100000 = 1.5, rounded up to 2. In the second the group allows
    // 4 cores but its parent 0.5, so the parent decides and rounds up to 1.
    const Case cases[] = {
        {"v2, one and a half cores", "0::/box/app\n", {{"box/app/cpu.max", "150000 100000\n"}}, 2},
        {"v2, the parent's lower quota", "0::/box/app\n",
         {{"box/app/cpu.max", "400000 100000\n"}, {"box/cpu.max", "50000 100000\n"}}, 1},
        {"v2, no quota", "0::/box/app\n", {{"box/app/cpu.max", "max 100000\n"}}, 0},
        {"v2, a container's own mount", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
        {"v1, the host's path inside a container", "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 2},
        {"v1, mounted as cpu", "4:cpuacct,cpu:/a\n",
         {{"cpu/a/cpu.cfs_quota_us", "250000\n"}, {"cpu/a/cpu.cfs_period_us", "50000\n"}}, 5},
        {"v1, no quota", "4:cpu,cpuacct:/a\n",
         {{"cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}}, 0},
        {"no control groups", "", {}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = PlatformTest::Folder("cgroup" + std::to_string(n++));
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // QuotaCores reads it.
        std::ofstream(root / "self-cgroup") << c.cgroup;
        for (const auto& [path, text] : c.files) {
            std::filesystem::create_directories((root / "fs" / path).parent_path());
            std::ofstream(root / "fs" / path) << text;
        }
        EXPECT_EQ(QuotaCores((root / "self-cgroup").string(), (root / "fs").string()), c.cores);
    }
    // Missing files count as no quota, not as an error.
    EXPECT_EQ(QuotaCores("/nonexistent/cgroup", "/nonexistent"), 0);
}
