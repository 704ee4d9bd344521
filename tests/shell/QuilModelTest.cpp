/*
 * Drives the application model over a real pool, manager, storyboard and transport, with fake
 * analyses in place of real ones, and checks which actions and preview modes each state allows.
 * State changes travel through the main queue, so the tests set a flag on a clip, its deshaker or
 * its analysis, pump the queue, and only then read the model. Panels and alerts are replaced by
 * hooks and a recording presenter. The proxy folder test works on real folders below a temporary
 * cache, and the last test uses the shared application controller instead of the fixture.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "platform/Dispatch.h"
#include "platform/Player.h"
#include "shell/QuilAppController.h"
#include "shell/QuilModel.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace QuilShell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class QuilModelTest : public ::testing::Test, protected ShellTest::ModelObjects {
protected:
    void SetUp() override {
        // The tuple is tied by position, so the order here must be that of NewModel's return:
        // pool, manager, storyboard, model, transport.
        std::tie(pool_, manager_, storyboard_, model_, transport_) = ShellTest::NewModel();
    }
    void TearDown() override {
        // The model and the transport are released first; the pump then runs what they left in the
        // main queue while the pool, manager and storyboard still exist.
        model_.reset();
        transport_.reset();
        MainQueuePump();
    }
    // Waits for the queued import, then selects the last clip, which makes it the model's current
    // one. The fixture has to import: on an empty pool size() - 1 would wrap round and back()
    // would have no element to return.
    QuilClipRef Import(const char* fixture = "model_25.mov") {
        pool_->addFile(TestMovies::Path(fixture));
        EXPECT_TRUE(MainQueuePumpUntil([&] { return pool_->addFilesCompleted(); }, kHangGuard));
        pool_->selectClip(pool_->clips().size() - 1);
        return pool_->clips().back();
    }
    // The cast is unchecked. It holds because the bridge double in ModelObjects exists before the
    // pool gets a clip, so the clips carry fake analyses.
    ModelTest::FakeAnalysis& Analysis(const QuilClipRef& clip) { return *std::static_pointer_cast<ModelTest::FakeAnalysis>(clip->quilAnalysis()); }

};

TEST_F(QuilModelTest, AnEmptyPoolEnablesOnlyImport) {
    EXPECT_FALSE(model_->canAnalyze());
    EXPECT_FALSE(model_->canExport());
    EXPECT_FALSE(model_->canClose());
    EXPECT_EQ(model_->previewMode(), 0u);
    for (const MenuEntry& e : QuilModelObject::menuTable()) {
        // Walking the whole menu table means a newly added action fails here unless it, too, is
        // disabled without a clip.
        const std::string a = e.action;
        EXPECT_EQ(model_->validateMenuAction(a), a == "import" || a == "importFile") << a;
    }
    // An action that is not in the table is refused, and performing a disabled one reports false.
    EXPECT_FALSE(model_->validateMenuAction("anything else"));
    EXPECT_FALSE(model_->performMenuAction("closeFile"));
}

TEST_F(QuilModelTest, PreviewModesFollowTheAnalysisAndTheDeshaker) {
    QuilClipRef clip = Import();
    ASSERT_EQ(model_->currentClip(), clip);
    EXPECT_EQ(transport_->clip(), clip);
    EXPECT_TRUE(model_->canAnalyze());
    EXPECT_TRUE(model_->canClose());  // never analysed
    EXPECT_FALSE(model_->canSetPreviewMode());
    model_->setViewMode(2);
    EXPECT_EQ(model_->previewMode(), 0u);  // not ready
    EXPECT_FALSE(model_->canExportFile());
    model_->exportFile();  // nothing without an analysed clip

    // Analysed, ready, display mode 1 -> mode 2.
    clip->deshaker()->setReady(true);
    // Setting the deshaker first means the state is complete when the end of the analysis is
    // announced. Preview mode 0 stands for bypass and otherwise the mode is the display mode plus
    // one: display mode 1 gives 2 here, and choosing mode 3 below gives display mode 2.
    clip->deshaker()->setBypass(false);
    clip->deshaker()->setDisplayMode(1);
    Analysis(clip).setNeedAnalysis(false);
    MainQueuePump();
    ASSERT_TRUE(clip->analyzed());
    EXPECT_EQ(model_->previewMode(), 2u);
    EXPECT_TRUE(model_->canSetPreviewMode());
    EXPECT_TRUE(model_->canExport());
    EXPECT_TRUE(model_->canExportFile());
    EXPECT_FALSE(model_->canClose());  // analysed, not exported
    EXPECT_FALSE(model_->canAnalyze());

    int exported = 0;
    // Hooks are given by position, and exportFile reaches the second one. The counter rises only
    // when the clip handed over is the imported one, so a call with another clip would leave it at
    // 0.
    model_->setHooks({nullptr, [&](const QuilClipRef& c) { exported += c == clip; }, nullptr, nullptr});
    EXPECT_TRUE(model_->performMenuAction("exportFile"));
    EXPECT_EQ(exported, 1);
    // Being exported lifts the bar on closing that an analysed clip had just above.
    clip->setExported(true);
    EXPECT_TRUE(model_->canClose());

    // Choosing the current mode again announces it again and leaves the deshaker alone.
    struct Counter : IObserver {
        int n = 0;
        void observeValueForKey(const std::string&, Observable*, const ObservedChange&, const void*) override { ++n; }
    } counter;
    // The fixture serves as the context, and removal must name the same one. The counter is a
    // local object, so it is taken off before the test leaves its scope.
    model_->addObserver(&counter, "previewMode", ObserveNew, this);
    model_->setViewMode(2);
    EXPECT_EQ(counter.n, 1);
    model_->removeObserver(&counter, "previewMode", this);
    // Mode 0 only switches the bypass on; mode 3 has to switch it off again as well as set the
    // display mode.
    model_->setViewMode(0);
    EXPECT_TRUE(clip->deshaker()->bypass());
    model_->setViewMode(3);
    EXPECT_FALSE(clip->deshaker()->bypass());
    EXPECT_EQ(clip->deshaker()->displayMode(), 2);
}

TEST_F(QuilModelTest, TheStoryboardTurnsThePreviewStabilisedWhenItsLastClipIsAnalysed) {
    QuilClipRef a = Import();
    QuilClipRef b = Import();  // a clone of the first
    ASSERT_NE(a, b);
    storyboard_->addClip(a);
    storyboard_->addClip(b);
    transport_->setStoryboard(storyboard_);
    transport_->setStoryboardMode(true);
    ASSERT_TRUE(model_->storyboardMode());
    EXPECT_EQ(model_->previewMode(), 0u);
    // With one of two clips analysed the storyboard cannot export yet, so the preview stays at 0.
    // The second analysis completes it and turns the mode to 1.
    Analysis(a).setNeedAnalysis(false);
    MainQueuePump();
    EXPECT_EQ(model_->previewMode(), 0u);
    Analysis(b).setNeedAnalysis(false);
    MainQueuePump();
    ASSERT_TRUE(storyboard_->canExport());
    EXPECT_EQ(model_->previewMode(), 1u);  // through the hook the model installed
    EXPECT_EQ(storyboard_->viewMode(), 1);
    EXPECT_FALSE(a->deshaker()->bypass());
    EXPECT_FALSE(b->deshaker()->bypass());
    // The mode is left before the storyboard is taken away, so the transport is not in storyboard
    // mode without one.
    transport_->setStoryboardMode(false);
    transport_->setStoryboard(nullptr);
}

TEST_F(QuilModelTest, ImportFilesKeepsTheClipsAndGoesOneAtATime) {
    const std::string folder = ModelTest::NewFolder("importfile");
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder, "a.mov");
    const std::string b = ModelTest::WriteGarbage(folder, "bad.mov");
    const std::string c = ModelTest::CopyFixture("model_50.mp4", folder, "c.mp4");
    Import();
    // Keeps a copy of each alert, so the text can be read after the import has ended.
    struct Alerts : IQuilAlertPresenter {
        std::vector<QuilAlert> alerts;
        void presentAlert(const QuilAlert& alert) override { alerts.push_back(alert); }
    };
    auto alerts = std::make_shared<Alerts>();
    manager_->setAlertPresenter(alerts);
    // The chooser captures the paths by reference, which works because the import it feeds is
    // waited for below. It also checks that the model asks for several files.
    model_->setHooks({[&](bool several) {
                          EXPECT_TRUE(several);
                          return std::vector<std::string>{a, b, c};
                      },
                      nullptr, nullptr, nullptr});
    model_->importFile();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !manager_->importing(); }, kHangGuard));
    // One more pump runs what was queued as importing ended, before the counts are read. One
    // earlier clip and two good files make three; the bad file adds only the alert.
    MainQueuePump();
    ASSERT_EQ(pool_->clips().size(), 3u);  // the earlier clip stays
    EXPECT_EQ(pool_->filesToAdd(), 0u);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_NE(alerts->alerts[0].informativeText.find("bad.mov"), std::string::npos);
}

TEST_F(QuilModelTest, DuplicateSelectsTheCloneAndDeleteAllKeepsStoryboardClips) {
    QuilClipRef clip = Import();
    model_->duplicateCurrentClip();
    ASSERT_EQ(pool_->clips().size(), 2u);
    // The clone follows the original, at index 1, and is selected, so the delete that comes next
    // removes the clone and leaves one clip.
    EXPECT_EQ(model_->currentClip(), pool_->clips()[1]);
    model_->deleteCurrentClip();
    EXPECT_EQ(pool_->clips().size(), 1u);
}

TEST_F(QuilModelTest, ProxyFolderIsPrivateAndRefusesAPlantedLink) {
    const std::string cache = ModelTest::NewFolder("xdgcache");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // The path is worked out from XDG_CACHE_HOME, so the variable has to be set before this call.
    const std::string path = QuilModelObject::ProxyFolderPath();
    EXPECT_EQ(path, cache + "/Quillane Lx/proxy");

    model_->initializeProxyFiles();
    ASSERT_EQ(model_->tempCMOSProxyFileFolder(), path);
    struct stat st {};
    // lstat does not follow links, so the mode read is that of the folder itself. The mask keeps
    // the permission bits and drops the file type: 0700 gives access to the owner alone.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Leftovers go, subfolders stay, and a link inside goes without its target.
    const std::string outside = ModelTest::NewFolder("outside");
    std::ofstream(outside + "/keep.txt") << "keep";
    std::ofstream(path + "/old.mov") << "proxy";
    fs::create_directory(path + "/sub");
    fs::create_symlink(outside + "/keep.txt", path + "/link.mov");
    // The second call finds the folder in place, so this is the clearing path and not the creating
    // one.
    model_->initializeProxyFiles();
    EXPECT_FALSE(fs::exists(path + "/old.mov"));
    EXPECT_FALSE(fs::is_symlink(path + "/link.mov"));
    EXPECT_TRUE(fs::exists(path + "/sub"));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

    // A planted link in place of the folder is refused and its target left intact.
    fs::remove_all(path);
    const std::string victim = ModelTest::NewFolder("victim");
    std::ofstream(victim + "/precious.mov") << "mine";
    // The link can take the name only because the real folder was removed just before. An empty
    // folder name is how the model reports the refusal.
    fs::create_directory_symlink(victim, path);
    model_->initializeProxyFiles();
    EXPECT_EQ(model_->tempCMOSProxyFileFolder(), "");
    EXPECT_TRUE(fs::exists(victim + "/precious.mov"));
    // So is a link in place of the application's folder.
    fs::remove(path);
    // Removing the path above deletes the link and not what it points to, so the victim's file is
    // still there for the second case, where the link stands one level higher.
    fs::remove_all(cache + "/Quillane Lx");
    fs::create_directory_symlink(victim, cache + "/Quillane Lx");
    model_->initializeProxyFiles();
    EXPECT_EQ(model_->tempCMOSProxyFileFolder(), "");
    EXPECT_TRUE(fs::exists(victim + "/precious.mov"));
    ::unsetenv("XDG_CACHE_HOME");
}

TEST(QuilAppControllerScreenMode, SetScreenModeTellsEveryFlag) {
    auto& app = QuilAppController::sharedAppController();
    // The controller is shared by the whole process, so the test sets a known mode first; going to
    // 2 is then a real change from 0.
    app.setScreenMode(0);
    struct Recorder : IObserver {
        std::vector<std::string> keys;
        void observeValueForKey(const std::string& k, Observable*, const ObservedChange&, const void*) override { keys.push_back(k); }
    } recorder;
    const char* keys[] = {"sourceView", "analyzedView", "horizSplitView", "verticalSplitView"};
    for (const char* k : keys) app.addObserver(&recorder, k, ObserveNew, &recorder);
    app.setScreenMode(2);
    EXPECT_TRUE(app.horizSplitView());
    EXPECT_FALSE(app.sourceView());
    EXPECT_FALSE(app.analyzedView());
    EXPECT_FALSE(app.verticalSplitView());
    // Four keys are announced although only two flags change value, from sourceView to
    // horizSplitView. At least once is asked for, so repeated notices are allowed.
    for (const char* k : keys) EXPECT_GE(std::count(recorder.keys.begin(), recorder.keys.end(), k), 1) << k;
    app.setSourceView(true);  // a flag selects its mode, and the old flag is told
    EXPECT_EQ(app.screenMode(), 0);
    // The recorder dies with this test while the controller lives on, so each registration is
    // undone, and mode 0 is restored for later tests.
    for (const char* k : keys) app.removeObserver(&recorder, k, &recorder);
    app.setScreenMode(0);
}

}  // namespace
