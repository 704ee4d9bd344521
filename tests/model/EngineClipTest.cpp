#include <chrono>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "model/QuilClip.h"
#include "model/QuilEngineBridge.h"

using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

class EngineClip : public ::testing::Test {
protected:
    void SetUp() override { InstallEngineBridgeFactory(); }
    void TearDown() override {
        SetBridgeFactory({});
        MainQueuePump();
    }
};

// Follows the deshaker from bypassed to ready: the bypass stays on until an analysis has
// succeeded. Only frames 10 to 40 are analysed, yet the progress ends at 100.
TEST_F(EngineClip, ATrimmedClipIsAnalysedThroughTheEngine) {
    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(TestMovies::Path("model_25.mov")));
    auto clip = QuilClip::createClip(item);
    ASSERT_TRUE(clip->quilAnalysis());
    ASSERT_TRUE(clip->deshaker());
    EXPECT_FALSE(clip->analyzed());
    EXPECT_TRUE(clip->deshaker()->bypass());
    clip->setStartFrame(10);
    clip->setEndFrame(40);
    clip->setShouldAnalyze(true);
    ASSERT_TRUE(clip->analyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s));
    EXPECT_FALSE(clip->analyzeCanceled());
    EXPECT_TRUE(clip->analyzed());
    EXPECT_FALSE(clip->analyzing());
    EXPECT_EQ(clip->analyzedProgress(), 100u);
    EXPECT_TRUE(clip->shouldAnalyze());
    EXPECT_FALSE(clip->deshaker()->bypass());
    EXPECT_TRUE(clip->deshaker()->ready());
    EXPECT_EQ(clip->quilAnalysis()->observationCount(), 5u);
}

TEST_F(EngineClip, ACancelledRunEndsOnceAndAReleasedClipLetsItsRunFinish) {
    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(TestMovies::Path("model_25.mov")));
    auto clip = QuilClip::createClip(item);
    clip->setShouldAnalyze(true);
    ASSERT_TRUE(clip->analyze());
    clip->cancelAnalyze();
    // This flag drops at once, while the run itself ends later, as the wait below shows.
    EXPECT_FALSE(clip->shouldAnalyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s));
    EXPECT_TRUE(clip->analyzeCanceled());
    EXPECT_FALSE(clip->analyzed());
    EXPECT_TRUE(clip->deshaker()->bypass());

    // Released while running: the run is cancelled and its objects stay until it has ended.
    ASSERT_TRUE(clip->analyze());
    // Held weakly, so that its expiry shows that the run has let go of it.
    std::weak_ptr<IQuilAnalysis> analysis = clip->quilAnalysis();
    clip.reset();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return analysis.expired(); }, 120s));
}

}  // namespace
