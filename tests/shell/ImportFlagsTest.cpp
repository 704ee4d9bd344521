// The application model around imports: a File > Import that loads nothing leaves the loaded
// clip, its selection, its analysis and what the transport shows; the enabling flags (Analyze,
// Export, Close) follow the pool through File > Import Files, analyses of any clip, clones
// and removals.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "platform/Dispatch.h"
#include "shell/QuilModel.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace QuilShell;
using namespace std::chrono_literals;

namespace {

// Runs the application model without a window: menu actions go in, and pool, selection, current
// clip, preview mode, flags and alerts are read back. The fixture builds a new set of model
// objects per test and puts a recording presenter in the media manager, so a failed import can be
// checked by its text. Results arrive through the main queue, so a test acts, waits for the import
// to end, pumps the queue and only then reads the flags.
struct Alerts : IQuilAlertPresenter {
    std::vector<QuilAlert> alerts;
    void presentAlert(const QuilAlert& alert) override { alerts.push_back(alert); }
};

class ImportFlagsTest : public ::testing::Test, protected ShellTest::ModelObjects {
protected:
    void SetUp() override {
        // The tuple is unpacked by position, so this order has to match what NewModel returns. The
        // members themselves come from ModelObjects.
        std::tie(pool_, manager_, storyboard_, model_, transport_) = ShellTest::NewModel();
        alerts_ = std::make_shared<Alerts>();
        manager_->setAlertPresenter(alerts_);
        folder_ = ModelTest::NewFolder("importflags");
    }
    void TearDown() override {
        // The fixture lets go of the model and transport first and pumps last, so work still
        // queued for the main queue runs within this test and not in the next one.
        model_.reset();
        transport_.reset();
        MainQueuePump();
    }
    // File > Import (one file, replacing) or File > Import Files (several, keeping), with the
    // chooser answering `files`; waits until the import has ended.
    void ChooseAndImport(const std::vector<std::string>& files, bool several) {
        // The chooser keeps its own copy of `files` because the model holds the hook after this
        // call returns. It ignores its argument and gives the same answer to both commands.
        model_->setHooks({[files](bool) { return files; }, nullptr, nullptr, nullptr});
        // A failed ASSERT leaves only this helper; the calling test runs on to its own checks.
        ASSERT_TRUE(model_->performMenuAction(several ? "importFile" : "import"));
        ASSERT_TRUE(ShellTest::WaitFor([&] { return !manager_->importing(); }, kHangGuard));
        MainQueuePump();
    }
    // Marks a clip as analysed without running an analysis: it clears the need on the fake and
    // pumps so the flags can follow. The unchecked cast requires that the clip carries a
    // FakeAnalysis.
    void Analyse(const QuilClipRef& clip) {
        std::static_pointer_cast<ModelTest::FakeAnalysis>(clip->quilAnalysis())->setNeedAnalysis(false);
        MainQueuePump();
        ASSERT_TRUE(clip->analyzed());
    }
    // The new name matters: alerts quote it and the clip name derives from it, as "dune.mp4" gives
    // "dune".
    std::string Copy(const char* fixture, const char* name) { return ModelTest::CopyFixture(fixture, folder_, name); }

    std::shared_ptr<Alerts> alerts_;
    std::string folder_;
};

TEST_F(ImportFlagsTest, AnImportThatLoadsNothingLeavesTheLoadedClip) {
    QuilClipRef clip = Import(Copy("model_25.mov", "beach.mov"));
    ASSERT_TRUE(clip);
    Select(clip);
    // Ready and not bypassed, the analysed clip previews in mode 1. A newly loaded clip has mode
    // 0, so a lost state would show in the checks below.
    clip->deshaker()->setReady(true);
    clip->deshaker()->setBypass(false);
    Analyse(clip);
    ASSERT_EQ(model_->currentClip(), clip);
    ASSERT_EQ(transport_->clip(), clip);
    ASSERT_EQ(model_->previewMode(), 1u);
    ASSERT_TRUE(model_->canExportFile());

    for (const auto& [file, line] : std::vector<std::pair<std::string, std::string>>{
             {Copy("not_a_movie.mp4", "notes.mp4"), "notes.mp4: not a movie\n"},
             {Copy("cut_index.mp4", "noindex.mp4"), "noindex.mp4: the movie's index is missing: the file may be cut short\n"}}) {
        SCOPED_TRACE(file);
        // Emptied per file, so a count of one means that this import raised exactly one alert.
        alerts_->alerts.clear();
        ChooseAndImport({file}, false);
        EXPECT_EQ(pool_->clips(), std::vector<QuilClipRef>{clip});
        EXPECT_EQ(pool_->selection(), std::set<size_t>{0});
        EXPECT_EQ(model_->currentClip(), clip);
        EXPECT_EQ(transport_->clip(), clip) << "the preview keeps its clip";
        EXPECT_TRUE(clip->analyzed());
        EXPECT_EQ(model_->previewMode(), 1u);
        EXPECT_TRUE(model_->canExportFile());
        ASSERT_EQ(alerts_->alerts.size(), 1u);
        EXPECT_EQ(alerts_->alerts[0].message, "The following files failed to load:");
        EXPECT_EQ(alerts_->alerts[0].informativeText, line);
    }

    // A file that loads replaces the clip, and the preview follows.
    ChooseAndImport({Copy("model_2997.mp4", "dune.mp4")}, false);
    // An ASSERT, since the next line indexes the pool.
    ASSERT_EQ(pool_->clips().size(), 1u);
    const QuilClipRef dune = pool_->clips()[0];
    EXPECT_EQ(dune->clipName(), "dune");
    EXPECT_EQ(model_->currentClip(), dune);
    EXPECT_EQ(transport_->clip(), dune);
    // The new clip has no analysis: mode 0, Analyze on, Export off. Nothing of the old clip's
    // state carries over.
    EXPECT_EQ(model_->previewMode(), 0u);
    EXPECT_TRUE(model_->canAnalyze());
    EXPECT_FALSE(model_->canExport());
}

// File > Import… and File > Import Files… refuse a named pipe, a device and a socket with their
// cause (the pipe's opening would wait forever for a writer); an import asked for while the
// pipe's runs comes after it and lands.
TEST_F(ImportFlagsTest, BothImportsRefuseWhatIsNoRegularFileAndTheNextImportLands) {
    // The pipe object is kept for the whole test because its path is imported again at the end.
    const ModelTest::NamedPipe pipe(folder_, "pipe.mov");
    const std::string socket = ModelTest::LocalSocket(folder_, "socket.mov");
    ASSERT_FALSE(socket.empty());
    const std::string pipeLine = "pipe.mov: not a regular file but a named pipe (FIFO): reading it could wait forever\n";
    for (const bool several : {false, true}) {
        for (const auto& [file, line] : std::vector<std::pair<std::string, std::string>>{
                 {pipe.path(), pipeLine},
                 {"/dev/null", "null: not a regular file but a character device\n"},
                 {socket, "socket.mov: not a regular file but a socket\n"}}) {
            SCOPED_TRACE(file + (several ? " by Import Files…" : " by Import…"));
            alerts_->alerts.clear();
            ChooseAndImport({file}, several);
            // Holds across all six rounds, three files by two commands, since no refused file may
            // leave a clip behind.
            EXPECT_TRUE(pool_->clips().empty());
            ASSERT_EQ(alerts_->alerts.size(), 1u);
            EXPECT_EQ(alerts_->alerts[0].informativeText, line);
        }
    }

    // Import… of the pipe, then Import Files… of a movie before the first import has ended.
    alerts_->alerts.clear();
    const std::string movie = Copy("model_25.mov", "beach.mov");
    // One hook serves both commands: `several` is false for "import", which gets the pipe, and
    // true for "importFile", which gets the movie.
    model_->setHooks({[&](bool several) { return std::vector<std::string>{several ? movie : pipe.path()}; }, nullptr, nullptr,
                      nullptr});
    ASSERT_TRUE(model_->performMenuAction("import"));
    ASSERT_TRUE(model_->performMenuAction("importFile"));
    // One wait covers both imports, so the checks below rely on importing() staying true until the
    // second has landed.
    ASSERT_TRUE(ShellTest::WaitFor([&] { return !manager_->importing(); }, kHangGuard));
    MainQueuePump();
    ASSERT_EQ(pool_->clips().size(), 1u);
    EXPECT_EQ(pool_->clips()[0]->clipName(), "beach");
    ASSERT_EQ(alerts_->alerts.size(), 1u);
    EXPECT_EQ(alerts_->alerts[0].informativeText, pipeLine);
}

TEST_F(ImportFlagsTest, TheFlagsFollowThePoolThroughImportsAnalysesClonesAndRemovals) {
    QuilClipRef a = Import(Copy("model_25.mov", "a.mov"));
    ASSERT_TRUE(a);
    Select(a);
    Analyse(a);
    std::vector<QuilClipRef> added;  // by File > Import Files, in order
    // A step is an action and the three flags expected after it; `what` names it in a failure.
    struct Step {
        const char* what;
        std::function<void()> run;
        bool canAnalyze, canExport, canClose;
    };
    // The steps build on each other, so their order is fixed. The pool goes from a to a, b, c,
    // then a, b, c and the clone at index 3, then back to three. Analyze is on while at least one
    // clip lacks an analysis: on after the import, still on with b done, off with c done, on again
    // for the clone, off once it is removed.
    const Step steps[] = {
        {"analysed clip alone", [] {}, false, true, false},
        {"import files beside it",
         [&] {
             ChooseAndImport({Copy("model_2997.mp4", "b.mp4"), Copy("model_50.mp4", "c.mp4")}, true);
             // The import keeps a at index 0, so the new clips are at 1 and 2. Later steps read
             // `added` by reference and need this one to have run.
             added = {pool_->clips()[1], pool_->clips()[2]};
         },
         true, true, false},
        {"analyse one that is not current", [&] { Analyse(added[0]); }, true, true, false},
        {"analyse the other", [&] { Analyse(added[1]); }, false, true, false},
        {"clone without selecting", [&] { pool_->cloneClip(added[1]); }, true, true, false},
        {"remove the clone", [&] { pool_->removeClip(pool_->clips()[3]); }, false, true, false},
        {"export the current clip", [&] { a->setExported(true); }, false, true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        // Cloning, removing and marking as exported do not pump by themselves, so the flags are
        // brought up to date here.
        MainQueuePump();
        // The current clip stays a throughout, which shows that Analyze answers for the whole pool
        // and not just for the clip shown.
        EXPECT_EQ(model_->currentClip(), a);
        EXPECT_EQ(model_->canAnalyze(), step.canAnalyze);
        EXPECT_EQ(model_->validateMenuAction("analyze"), step.canAnalyze) << "File > Analyze...";
        EXPECT_EQ(model_->canExport(), step.canExport);
        // Close stays off while a is analysed but not exported, and turns on only with the last
        // step.
        EXPECT_EQ(model_->canClose(), step.canClose);
    }
}

}  // namespace
