// The shared objects at the end of a process: a process whose shared pool was made before any
// analysis, and still holds an imported clip when it exits, ends cleanly. Each case runs in a
// process of its own (a fresh image of this binary), so that the exit handlers run after
// exactly what the case made.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "model/QuilClip.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilMediaPool.h"
#include "platform/Dispatch.h"

using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

// Stderr of a process that ended without a complaint about an observation.
class WithoutObservationComplaints : public ::testing::MatcherInterface<const std::string&> {
public:
    bool MatchAndExplain(const std::string& err, ::testing::MatchResultListener*) const override {
        return err.find("removeObserver") == std::string::npos && err.find("still registered") == std::string::npos;
    }
    void DescribeTo(std::ostream* os) const override { *os << "names no observation left or missing"; }
};

// Imports a copy of a movie through the shared pool (made here, before any analysis) and exits
// with the clip still held: 0 when the clip was there to hold.
[[noreturn]] void ImportAndExit() {
    const auto& pool = QuilMediaPool::mediaPool();
    InstallEngineBridgeFactory();
    const std::string home = ModelTest::Home();
    const std::string movie = ModelTest::CopyFixture("model_25.mov", ModelTest::NewFolder("exit"), "kept.mov");
    pool->addFile(movie);
    const bool imported =
        MainQueuePumpUntil([&] { return pool->addFilesCompleted() && !pool->clips().empty(); }, 60s);
    const bool held = imported && pool->clips().front()->quilAnalysis();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);  // the environment's tear-down does not run here
    std::fflush(stderr);
    std::exit(held ? 0 : 3);
}

TEST(SharedObjectsAtExit, APoolMadeBeforeAnyAnalysisHoldsItsClipToTheEnd) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ImportAndExit(), ::testing::ExitedWithCode(0),
                ::testing::Matcher<const std::string&>(new WithoutObservationComplaints));
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
