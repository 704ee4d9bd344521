// The level-1 and level-2 pools: published once, race-free, and kept.
#include <atomic>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/ThreadPool.h"
#include "runtime/ThreadPoolBox.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The boxes the Validate functions make are shared instances that stay for the process:
// the test's baseline takes them in.
class ThreadPoolBoxesTest : public TessaryTest {
protected:
    void AcceptSharedBoxes(int32_t objectsBefore) {
        const int32_t added = GetLiveObjectCount() - objectsBefore;
        EXPECT_GE(added, 0);
        EXPECT_LE(added, 2);
        baselineObjects_ += added;
    }
};

// Concurrent first calls all succeed and all see the one pool of each shared box; run
// under ThreadSanitizer this also checks the publication.
TEST_F(ThreadPoolBoxesTest, ConcurrentValidationPublishesOnePoolPerLevel) {
    const int32_t before = GetLiveObjectCount();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<HRESULT> results(kThreads * 2, -1);
    std::vector<IThreadPool*> seen(kThreads * 2, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            results[2 * i] = ValidateThreadPoolBoxLevel1();
            seen[2 * i] = gThreadPoolLevel1;
            results[2 * i + 1] = ValidateThreadPoolBoxLevel2();
            seen[2 * i + 1] = gThreadPoolLevel2;
        });
    }
    for (std::thread& t : threads) t.join();
    AcceptSharedBoxes(before);

    IThreadPool* level1 = GetThreadPoolLevel1();
    IThreadPool* level2 = GetThreadPoolLevel2();
    ASSERT_NE(level1, nullptr);
    ASSERT_NE(level2, nullptr);
    EXPECT_NE(level1, level2);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[2 * i], S_OK);
        EXPECT_EQ(results[2 * i + 1], S_OK);
        EXPECT_EQ(seen[2 * i], level1);
        EXPECT_EQ(seen[2 * i + 1], level2);
    }
    // The level-1 pool is also the framework's, and both are the shared boxes' pools.
    EXPECT_EQ(GetLevel1ThreadPool(), level1);
    for (const auto& [clsid, pool] : {std::pair{CLSID_CommonThreadPoolBox, level1},
                                      std::pair{CLSID_CommonThreadPoolBox2, level2}}) {
        ComPtr<IThreadPoolBox> box;
        ASSERT_EQ(GetSharedInstance(clsid, &box), S_OK);
        IThreadPool* boxPool = nullptr;
        ASSERT_EQ(box->GetThreadPool(&boxPool), S_OK);
        EXPECT_EQ(boxPool, pool);
    }
    EXPECT_GE(level1->GetThreadCount(), 1);
}

TEST_F(ThreadPoolBoxesTest, LaterCallsKeepThePool) {
    const int32_t before = GetLiveObjectCount();
    ASSERT_EQ(ValidateThreadPoolBoxLevel1(), S_OK);
    IThreadPool* first = GetThreadPoolLevel1();
    AcceptSharedBoxes(before);
    EXPECT_EQ(ValidateThreadPoolBoxLevel1(), S_OK);
    EXPECT_EQ(GetThreadPoolLevel1(), first);
    EXPECT_EQ(GetLiveObjectCount(), baselineObjects_);
}

}  // namespace
