/*
 * Puts real movie files, broken ones and things that are no files through the media pool and its
 * manager, and compares the clips, items, selection, alerts and notices that result. A file goes
 * in by one of two ways: through the manager, which ends with importing() false and may raise an
 * alert, or straight into the pool, which ends with addFilesCompleted(). Either way the test has
 * to pump the main queue before it looks at the result. The fixture observes the pool's keys
 * during each test, so the notices and the observation count can be checked as well.
 */
#include <chrono>
#include <filesystem>
#include <fstream>

#include <tuple>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "platform/Composition.h"
#include "platform/CompositionValidation.h"
#include "platform/MediaProbe.h"
#include "platform/Player.h"
#include "../support/HangGuard.h"
#include "../support/PesTimes.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

// A transport stream of HEVC pictures whose packets carry no time, and whose stream states no
// frame rate (the demuxer's guess is its clock's tick): nothing places its frames.
std::string UntimedStream(const std::string& folder) {
    // Made in two passes: the encoder leaves the frame rate out of the HEVC stream, but the
    // transport stream still gets packet times from ffmpeg, so a script then writes a second file
    // without them.
    const std::string timed = folder + "/timed.ts";
    const std::string out = folder + "/untimed.ts";
    EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x96:rate=30 -t 1 -c:v libx265 "
                                  "-x265-params vui-timing-info=0:log-level=error -f mpegts '" + timed + "'").c_str()),
              0);
    { std::ofstream(folder + "/untime.py") << kNoPesTimes; }
    // The script was written in a block of its own, so its stream is closed and its text on disk
    // before python3 reads it.
    EXPECT_EQ(std::system(("python3 '" + folder + "/untime.py' '" + timed + "' '" + out + "'").c_str()), 0);
    return out;
}

// Records every notice of the observed keys, and whether it came on the main thread.
class Recorder : public IObserver {
public:
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void*) override {
        keys.push_back(key);
        // TearDown expects this to be 0, so every test of the fixture also checks the thread its
        // notices come on.
        if (!IsMainThread()) ++offMain;
    }
    size_t count(const std::string& key) const { return size_t(std::count(keys.begin(), keys.end(), key)); }
    std::vector<std::string> keys;
    int offMain = 0;
};

// Keeps the alerts in the order they come and returns at once; a test that counts them per import
// clears the list first.
class Presenter : public IQuilAlertPresenter {
public:
    void presentAlert(const QuilAlert& alert) override { alerts.push_back(alert); }
    std::vector<QuilAlert> alerts;
};

// SetUp and TearDown walk this same list. Its six keys are the whole observation count of the pool
// while the manager observes nothing, which is how the tests tell that the manager let go.
const char* const kPoolKeys[] = {"importingInProgress", "addFilesCompleted", "filesToAdd", "currentImportURL", "clips", "selection"};

class MediaPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = QuilMediaPool::create();
        manager_ = QuilMediaManager::create(pool_);
        presenter_ = std::make_shared<Presenter>();
        manager_->setAlertPresenter(presenter_);
        folder_ = ModelTest::NewFolder("import");
        for (const char* key : kPoolKeys) pool_->addObserver(&recorder_, key, ObserveNew, this);
    }
    void TearDown() override {
        // The pool was given the plain address of recorder_, which is declared last and so
        // destroyed first; the observers have to go before that. Key, observer and context must
        // match those of SetUp.
        for (const char* key : kPoolKeys) pool_->removeObserver(&recorder_, key, this);
        EXPECT_EQ(recorder_.offMain, 0);
        // Runs what is still queued while the pool and the manager exist.
        MainQueuePump();
    }

    // Imports through the manager and waits until the import has ended.
    void Import(const std::vector<std::string>& paths) {
        // A failed ASSERT in a helper leaves only the helper: the test goes on and its own checks
        // run too.
        ASSERT_TRUE(manager_->addMedia(paths));
        ASSERT_TRUE(MainQueuePumpUntil([&] { return !manager_->importing(); }, kHangGuard));
        // One more round for whatever was queued behind the step that ended the import.
        MainQueuePump();
    }
    // One file straight into the pool.
    void AddFile(const std::string& path) {
        pool_->addFile(path);
        // Completed does not mean loaded: a refused file ends the wait too, and
        // failedToLoadMedia() tells the two apart.
        ASSERT_TRUE(MainQueuePumpUntil([&] { return pool_->addFilesCompleted(); }, kHangGuard));
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& clip : pool_->clips()) names.push_back(clip->clipName());
        return names;
    }

    // Declared first, so it is there before SetUp makes the pool and is destroyed after the pool
    // and the manager.
    ModelTest::FakeBridge bridge_;
    std::shared_ptr<QuilMediaPool> pool_;
    std::shared_ptr<QuilMediaManager> manager_;
    std::shared_ptr<Presenter> presenter_;
    std::string folder_;
    Recorder recorder_;
};

TEST_F(MediaPoolTest, ProbesTellPlayableFromProtectedAndBroken) {
    struct Case {
        std::string path;
        bool readable, isProtected, hasVideo, playable;
    };
    // Being readable and having video is not enough: the protected movie has both and is not
    // playable. The movie with cut data is playable, so its shortened end has to be told of
    // separately, at the import.
    const Case cases[] = {
        {TestMovies::Path("model_25.mov"), true, false, true, true},
        {TestMovies::Path("model_protected.mp4"), true, true, true, false},
        {TestMovies::Path("audio.mp4"), true, false, false, false},
        {ModelTest::WriteGarbage(folder_, "garbage.mov"), false, false, false, false},
        {TestMovies::Path("cut_data.mp4"), true, false, true, true},
    };
    for (const Case& c : cases) {
        const MovieProbe probe = ProbeMovie(MediaAsset::createWithPath(c.path));
        EXPECT_EQ(probe.readable, c.readable) << c.path;
        EXPECT_EQ(probe.isProtected, c.isProtected) << c.path;
        EXPECT_EQ(probe.hasVideo, c.hasVideo) << c.path;
        EXPECT_EQ(probe.playable, c.playable) << c.path;
    }
}

TEST_F(MediaPoolTest, ImportKeepsOrderAndListsFailuresOnce) {
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder_, "a.mov");
    const std::string garbage = ModelTest::WriteGarbage(folder_, "garbage.mov");
    const std::string b = ModelTest::CopyFixture("model_2997.mp4", folder_, "b.mov");
    // The broken file stands between two good ones, so the result shows both that the import goes
    // on after a failure and that the order is kept.
    Import({a, garbage, b});
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pool_->assets().size(), 2u);
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(presenter_->alerts[0].title, "Import Media Completion");
    EXPECT_EQ(presenter_->alerts[0].message, "The following files failed to load:");
    EXPECT_EQ(presenter_->alerts[0].informativeText, "garbage.mov: not a movie\n");
    EXPECT_EQ(pool_->observationCount(), 1u * std::size(kPoolKeys));  // the manager let go
    // Only a lower bound: more than two notices for each of the three files.
    EXPECT_GT(recorder_.count("importingInProgress"), 6u);
    // One notice per file, the failed one included.
    EXPECT_EQ(recorder_.count("addFilesCompleted"), 3u);

    // Files that all load show no alert; a file named twice comes once; the import replaces
    // the clips that are not on the storyboard.
    pool_->clips()[1]->setStoryboard(true);
    // Of the clips a and b only b is on the storyboard, so a goes and b stays. The path named
    // three times then loads once and comes after b. Within one import a repeated path is dropped,
    // whereas adding a used path again makes a clone.
    Import({a, a, a});
    EXPECT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(MediaPoolTest, RefusedFilesEndTheImportWithTheCounterAtZero) {
    const std::string audio = ModelTest::CopyFixture("audio.mp4", folder_, "sound.mp4");
    const std::string locked = ModelTest::CopyFixture("model_protected.mp4", folder_, "locked.mp4");
    for (const std::string& path : {audio, locked}) {
        AddFile(path);
        EXPECT_EQ(pool_->filesToAdd(), 0u);
        EXPECT_TRUE(pool_->addFilesCompleted());
        // The list holds the latest file only: on the second pass the sound file is no longer in
        // it.
        EXPECT_EQ(pool_->failedToLoadMedia(), std::vector<std::string>{path});
        EXPECT_TRUE(pool_->clips().empty());
    }
    // The manager gathers the failures of the whole import: two refused files give one alert with
    // a line for each, in the order of the list.
    Import({audio, locked});
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(presenter_->alerts[0].informativeText, "sound.mp4: no video track\nlocked.mp4: protected\n");
}

TEST_F(MediaPoolTest, AnImportReplacesTheClipsOnlyOnceAFileHasLoaded) {
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder_, "a.mov");
    const std::string b = ModelTest::CopyFixture("model_2997.mp4", folder_, "b.mp4");
    AddFile(a);
    AddFile(a);  // a clone, selected
    // A copy of the list, so the old clips can still be compared and asked for their item after
    // the pool has replaced them.
    const auto before = pool_->clips();
    pool_->setSelection({1});
    ASSERT_EQ(pool_->selectedClip(), before[1]);

    // Files that load nothing leave the clips, the selection and the items; the alert names
    // each file with its cause.
    struct Case {
        std::string path, line;
    };
    // One file for each cause of refusal. The copies get names of their own because the alert
    // names the file as it was imported. One side over the limit is enough: wide.mov is 8200
    // pixels wide, 8 too many, and only 16 high. The file gone.mov is never made.
    const Case cases[] = {
        {ModelTest::CopyFixture("not_a_movie.mp4", folder_, "notes.mp4"), "notes.mp4: not a movie\n"},
        {ModelTest::CopyFixture("empty.mp4", folder_, "empty.mp4"), "empty.mp4: not a movie\n"},
        {ModelTest::CopyFixture("cut_index.mp4", folder_, "noindex.mp4"),
         "noindex.mp4: the movie's index is missing: the file may be cut short\n"},
        {folder_ + "/gone.mov", "gone.mov: cannot be read\n"},
        {ModelTest::CopyFixture("audio.mp4", folder_, "sound.mp4"), "sound.mp4: no video track\n"},
        {ModelTest::CopyFixture("model_protected.mp4", folder_, "locked.mp4"), "locked.mp4: protected\n"},
        {ModelTest::CopyFixture("wide.mov", folder_, "wide.mov"),
         "wide.mov: frames of 8200x16 pixels, larger than the 8192 pixels a side that can be stabilised\n"},
        {UntimedStream(folder_), "untimed.ts: no picture has a time and no frame rate is stated: its frames cannot be placed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        presenter_->alerts.clear();
        Import({c.path});
        EXPECT_EQ(pool_->clips(), before);
        // The clip and its clone share one item, and a refused file must not leave a second one
        // behind.
        EXPECT_EQ(pool_->assets().size(), 1u);
        EXPECT_EQ(pool_->selection(), std::set<size_t>{1});
        EXPECT_EQ(pool_->selectedClip(), before[1]);
        // The selection is kept in three places that must agree: the pool's index set, its
        // selected clip and the clip's own flag.
        EXPECT_TRUE(before[1]->selected());
        ASSERT_EQ(presenter_->alerts.size(), 1u);
        EXPECT_EQ(presenter_->alerts[0].informativeText, c.line);
    }

    // The first file that loads replaces them: here the second one, and a file the replaced
    // clips used loads afresh (no clone of a clip that goes).
    presenter_->alerts.clear();
    // The first file fails and changes nothing; b loads and drives out both old clips; a then
    // finds no clip that uses its path and is loaded, not cloned. That leaves b and a, with an
    // item each.
    Import({cases[0].path, b, a});
    EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(pool_->assets().size(), 2u);
    EXPECT_NE(pool_->clips()[1]->assetItem(), before[0]->assetItem());
    // The old selection was index 1. Replacing the clips selects the first new one instead of
    // keeping the number.
    EXPECT_EQ(pool_->selection(), std::set<size_t>{0});
    EXPECT_EQ(pool_->selectedClip(), pool_->clips()[0]);
    EXPECT_TRUE(pool_->clips()[0]->selected());
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(presenter_->alerts[0].informativeText, "notes.mp4: not a movie\n");
}

// A movie whose data ends early is told of at its import, by Import… (replacing the clips) and
// by Import Files… (adding to them) alike, once, whatever its container.
TEST_F(MediaPoolTest, BothImportsTellOfAMovieCutShort) {
    // The presenter is set on the shared manager as well as on manager_, so an alert raised
    // through either lands in the same list and the count of one covers both.
    QuilMediaManager::mediaManager()->setAlertPresenter(presenter_);
    // The flag is addMedia's `replace`. Each round copies its fixture to a new name, because a
    // path that a clip already uses would be cloned instead of loaded, and because the alert has
    // to name this very file.
    for (const auto& [fixture, replace, name] : {std::tuple{"cut_data.mp4", true, "cut1.mp4"}, std::tuple{"cut_data.mp4", false, "cut2.mp4"},
                                                 std::tuple{"cut_last.mkv", false, "cut3.mkv"}, std::tuple{"cut_reordered.mkv", true, "cut4.mkv"}}) {
        SCOPED_TRACE(name);
        const std::string path = ModelTest::CopyFixture(fixture, folder_, name);
        presenter_->alerts.clear();
        ASSERT_TRUE(manager_->addMedia({path}, replace));
        ASSERT_TRUE(MainQueuePumpUntil([&] { return !manager_->importing(); }, kHangGuard));
        MainQueuePump();
        // The cut is told of in this alert alone; no alert about failed files comes with it.
        ASSERT_EQ(presenter_->alerts.size(), 1u);
        EXPECT_EQ(presenter_->alerts[0].title, "The Movie Data Ends Early");
        EXPECT_NE(presenter_->alerts[0].message.find(name), std::string::npos) << presenter_->alerts[0].message;
        EXPECT_NE(presenter_->alerts[0].message.find("cut short"), std::string::npos) << presenter_->alerts[0].message;
    }
    // The shared manager is not the fixture's own, so the presenter is taken off it again.
    QuilMediaManager::mediaManager()->setAlertPresenter(nullptr);
}

TEST_F(MediaPoolTest, AnEmptyListEndsAtOnce) {
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder_, "a.mov");
    AddFile(a);
    ASSERT_EQ(pool_->clips().size(), 1u);
    // Accepted, yet nothing starts: importing() is false without any pumping, no observation is
    // left on the pool, and the clip stays although this kind of import replaces clips.
    EXPECT_TRUE(manager_->addMedia({}));
    EXPECT_FALSE(manager_->importing());
    EXPECT_EQ(pool_->observationCount(), std::size(kPoolKeys));
    EXPECT_EQ(pool_->clips().size(), 1u);
    // The next import is seen once per file.
    const size_t before = recorder_.count("addFilesCompleted");
    // An observation or a file left over from the empty import would show here as a second notice.
    Import({a});
    EXPECT_EQ(recorder_.count("addFilesCompleted"), before + 1);
}

// What is no regular file is refused without being opened, with its cause: a named pipe nobody
// writes to (whose opening would wait forever), a device, a socket, a folder, a link to a pipe.
TEST_F(MediaPoolTest, WhatIsNoRegularFileIsRefusedAtOnceWithItsCause) {
    // The pipe has no writer, so opening it for reading would block. Should that happen in an
    // import, the hang guard ends the wait and the test fails.
    const ModelTest::NamedPipe pipe(folder_, "pipe.mp4");
    const std::string link = folder_ + "/link.mov";
    std::filesystem::create_symlink(pipe.path(), link);
    const std::string socket = ModelTest::LocalSocket(folder_, "socket.mp4");
    ASSERT_FALSE(socket.empty());
    const std::string folder = folder_ + "/folder.mov";
    std::filesystem::create_directory(folder);
    const std::string pipeCause = "not a regular file but a named pipe (FIFO): reading it could wait forever";
    struct Case {
        std::string path, cause;
    };
    // The names end in .mp4 or .mov where the test can choose them, so it is the kind of file that
    // decides and not its extension. The link has a cause of its own, which tells what it leads
    // to.
    const Case cases[] = {
        {pipe.path(), pipeCause},
        {"/dev/null", "not a regular file but a character device"},
        {socket, "not a regular file but a socket"},
        {link, "not a regular file but a link to a named pipe (FIFO): reading it could wait forever"},
        {folder, "not a regular file but a folder"},
    };
    std::string lines;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Asked directly and through the pool, the cause must be the same text.
        EXPECT_EQ(NotRegularFileCause(c.path), c.cause);
        AddFile(c.path);
        EXPECT_EQ(pool_->failedToLoadMedia(), std::vector<std::string>{c.path});
        EXPECT_EQ(pool_->failureCauses(), std::vector<std::string>{c.cause});
        EXPECT_TRUE(pool_->clips().empty());
        // Builds the text expected of the joint import below from file names and causes; the
        // device, for example, gives "null: not a regular file but a character device".
        lines += std::filesystem::path(c.path).filename().string() + ": " + c.cause + "\n";
        paths.push_back(c.path);
    }
    // An empty cause means no objection. It is also the answer for a missing path, whose failure
    // is left to the reading and then told of as "cannot be read".
    EXPECT_EQ(NotRegularFileCause(TestMovies::Path("model_25.mov")), "");
    EXPECT_EQ(NotRegularFileCause(folder_ + "/gone.mov"), "") << "a missing file fails when it is read";

    // One import of them all: one alert, a line for each, in order.
    Import(paths);
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(presenter_->alerts[0].informativeText, lines);
    EXPECT_TRUE(pool_->clips().empty());
}

// Imports asked for while one runs (or while its alert is shown) follow it in the order asked
// for, each with its own alert and its own replacing; none is dropped.
TEST_F(MediaPoolTest, AnImportAskedForWhileOneRunsFollowsIt) {
    const ModelTest::NamedPipe pipe(folder_, "pipe.mov");
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder_, "a.mov");
    const std::string b = ModelTest::CopyFixture("model_2997.mp4", folder_, "b.mp4");
    const std::string c = ModelTest::CopyFixture("model_25.mov", folder_, "c.mov");
    // Records each alert with the pool's clip count at that moment; at the alert numbered
    // `askAt` it asks for an import of `next`.
    struct Watcher : IQuilAlertPresenter {
        std::shared_ptr<QuilMediaPool> pool;
        // Weak, so the watcher does not keep alive the manager it is set on.
        std::weak_ptr<QuilMediaManager> manager;
        std::vector<QuilAlert> alerts;
        std::vector<size_t> clipsAtAlert;
        size_t askAt = 0;
        std::string next;
        void presentAlert(const QuilAlert& alert) override {
            alerts.push_back(alert);
            // Taken while the alert is being presented, so it shows whether a waiting import has
            // already touched the clips.
            clipsAtAlert.push_back(pool->clips().size());
            // The alert is counted before this test, so the count is at least 1 and an `askAt` of
            // 0 never asks.
            if (alerts.size() == askAt) {
                if (auto m = manager.lock()) {
                    // The request comes from inside the manager's own call to the presenter; it
                    // has to be accepted without starting before that call returns.
                    EXPECT_TRUE(m->addMedia({next}));
                }
            }
        }
    };
    auto watcher = std::make_shared<Watcher>();
    watcher->pool = pool_;
    watcher->manager = manager_;
    manager_->setAlertPresenter(watcher);

    // Import… of the pipe, then Import Files… of a and b, asked for before the first has ended.
    ASSERT_TRUE(manager_->addMedia({pipe.path()}));
    // Still true because nothing has been pumped since the request, so the next two requests are
    // sure to meet a running import.
    EXPECT_TRUE(manager_->importing());
    EXPECT_TRUE(manager_->addMedia({a}, false));
    EXPECT_TRUE(manager_->addMedia({b}, false));
    // One wait for all three imports: importing() has to stay true from one to the next until the
    // last has ended.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !manager_->importing(); }, kHangGuard));
    MainQueuePump();
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(watcher->alerts.size(), 1u);
    EXPECT_EQ(watcher->alerts[0].informativeText,
              "pipe.mov: not a regular file but a named pipe (FIFO): reading it could wait forever\n");
    EXPECT_EQ(watcher->clipsAtAlert, std::vector<size_t>{0}) << "the pipe's alert comes before the next import";
    EXPECT_EQ(pool_->observationCount(), std::size(kPoolKeys)) << "the manager let go";

    // An import asked for while an alert is shown waits for it to close; an Import… that
    // follows replaces the clips as it starts.
    watcher->askAt = 2;
    watcher->next = c;
    EXPECT_TRUE(manager_->addMedia({pipe.path()}, false));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !manager_->importing(); }, kHangGuard));
    MainQueuePump();
    EXPECT_EQ(watcher->alerts.size(), 2u);
    // The pipe was added without replacing, so a and b are still there at its alert, which gives
    // the 2. The import of c asked for at that moment replaces by default and leaves c alone.
    EXPECT_EQ(watcher->clipsAtAlert, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(Names(), std::vector<std::string>{"c"});
}

TEST_F(MediaPoolTest, AUsedPathClonesWithNumberedNames) {
    const std::string beach = ModelTest::CopyFixture("model_25.mov", folder_, "Beach.mov");
    AddFile(beach);
    auto first = pool_->clips()[0];
    // A trim other than the whole movie, so that the clone's 10 and 60 can only have come from
    // this clip.
    first->setStartFrame(10);
    first->setEndFrame(60);
    AddFile(beach);  // loads nothing: a clone right after the clip
    ASSERT_EQ(pool_->clips().size(), 2u);
    EXPECT_EQ(pool_->assets().size(), 1u);
    auto clone = pool_->clips()[1];
    EXPECT_EQ(clone->assetItem(), first->assetItem());
    EXPECT_EQ(clone->startFrame(), 10);
    EXPECT_EQ(clone->endFrame(), 60);
    // The clone has an analysis object of its own that was filled from the first clip's.
    EXPECT_EQ(std::static_pointer_cast<ModelTest::FakeAnalysis>(clone->quilAnalysis())->copiedFrom, first->quilAnalysis().get());
    // A path already in use is no failure, even though no file was loaded for it.
    EXPECT_TRUE(pool_->failedToLoadMedia().empty());
    // Cloning a clone counts on from the base name: "Beach (1)" gives "Beach (2)", not "Beach (1)
    // (1)".
    pool_->cloneClip(clone);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Beach", "Beach (1)", "Beach (2)"}));
    // Cloning the first clip inserts right after it.
    pool_->cloneClip(first);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Beach", "Beach (3)", "Beach (1)", "Beach (2)"}));
    ASSERT_TRUE(pool_->removeClip(first));
    // The clip now in front is "Beach (3)". Its clone takes the plain name, which the removal has
    // just freed, rather than the next higher number.
    EXPECT_EQ(pool_->cloneClip(pool_->clips()[0])->clipName(), "Beach");
    EXPECT_EQ(pool_->cloneClip(nullptr), nullptr);
}

TEST_F(MediaPoolTest, RemovalDropsUnusedItemsAndKeepsExportingClips) {
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder_, "a.mov");
    const std::string b = ModelTest::CopyFixture("model_2997.mp4", folder_, "b.mp4");
    AddFile(a);
    AddFile(a);
    AddFile(b);
    ASSERT_EQ(pool_->clips().size(), 3u);
    ASSERT_EQ(pool_->assets().size(), 2u);
    // A copy in the order a, its clone, b: the indices below are into this list and do not shift
    // as the pool's own list shrinks.
    auto clips = pool_->clips();
    pool_->setSelection({2});
    EXPECT_TRUE(clips[2]->selected());

    // Removing a clip before the selected one moves the selection with its clip: b was at index 2
    // and is now at 1.
    EXPECT_TRUE(pool_->removeClip(clips[0]));
    EXPECT_EQ(pool_->assets().size(), 2u);  // the clone still uses the item
    EXPECT_EQ(pool_->selectedClip(), clips[2]);
    EXPECT_EQ(pool_->selection(), std::set<size_t>{1});
    // A clip that is no longer in the pool is refused, and nothing else changes.
    EXPECT_FALSE(pool_->removeClip(clips[0]));

    clips[1]->setExporting(true);
    // A clip being exported stays in the pool until its flag is cleared.
    EXPECT_FALSE(pool_->removeClip(clips[1]));
    clips[1]->setExporting(false);

    // Removing a clip cancels its running analysis.
    ASSERT_TRUE(clips[1]->analyze());
    // Held here so that its count of cancels can be read after the clip has left the pool.
    auto analysis = std::static_pointer_cast<ModelTest::FakeAnalysis>(clips[1]->quilAnalysis());
    EXPECT_TRUE(pool_->removeClip(clips[1]));
    EXPECT_EQ(analysis->cancels, 1);
    EXPECT_EQ(pool_->assets().size(), 1u);  // the item went with its last clip
    // Ends the analysis after its clip was removed, as a late report would; the pool must go on
    // working.
    analysis->finish(false);

    // One clip gives one instruction and the movie's own size. Building with no clip clears both
    // compositions instead of keeping the last ones.
    pool_->buildCompositionObjectsForPlaybackWithClip(clips[2]);
    ASSERT_TRUE(pool_->composition());
    EXPECT_EQ(pool_->videoComposition()->instructions.size(), 1u);
    EXPECT_EQ(pool_->videoComposition()->renderSize, (Size{320, 240}));
    pool_->buildCompositionObjectsForPlaybackWithClip(nullptr);
    EXPECT_FALSE(pool_->composition());
    EXPECT_FALSE(pool_->videoComposition());

    // The last clip takes the selection and its item with it.
    EXPECT_TRUE(pool_->removeClip(clips[2]));
    EXPECT_TRUE(pool_->selection().empty());
    EXPECT_EQ(pool_->selectedClip(), nullptr);
    EXPECT_TRUE(pool_->assets().empty());
}

TEST_F(MediaPoolTest, StoryboardModeSelectsArrangedPositions) {
    const std::string a = ModelTest::CopyFixture("model_25.mov", folder_, "a.mov");
    // The first call loads and each later one clones the first clip right behind it, so the newest
    // clone comes second: a, a (1), then a, a (2), a (1), and so on.
    for (int i = 0; i < 4; ++i) AddFile(a);
    auto clips = pool_->clips();  // a, a (3), a (2), a (1)
    clips[1]->setStoryboard(true);
    clips[3]->setStoryboard(true);
    // The positions run against the pool's order, so the arranged order is clips[3], clips[1] and
    // an index of one list cannot pass for an index of the other.
    clips[1]->setTimelinePos(5);
    clips[3]->setTimelinePos(0);
    pool_->setStoryboardFilter([](const QuilClip& c) { return c.storyboard(); });
    pool_->setStoryboardSorter([](const QuilClip& x, const QuilClip& y) { return x.timelinePos() < y.timelinePos(); });
    // Takes an index into all the clips and stores the arranged position. Clip 1 is second on the
    // storyboard, so the set holds 1; clip 3, selected further down, is first and gives 0.
    pool_->selectClip(1);
    EXPECT_EQ(pool_->selection(), std::set<size_t>{1});
    EXPECT_EQ(pool_->selectedClip(), clips[1]);
    // Reads by arranged position, as the selection does.
    EXPECT_EQ(pool_->objectInClipsAtIndex(0), clips[3]);
    pool_->selectClip(0);  // not on the storyboard: nothing
    EXPECT_EQ(pool_->selectedClip(), clips[1]);
    pool_->selectClip(3);
    EXPECT_EQ(pool_->selection(), std::set<size_t>{0});
    EXPECT_TRUE(clips[3]->selected());
    EXPECT_FALSE(clips[1]->selected());
    pool_->setSelection({});
    EXPECT_FALSE(clips[3]->selected());
    EXPECT_EQ(pool_->selectedClip(), nullptr);

    // An import keeps the storyboard clips.
    pool_->setStoryboardFilter({});
    pool_->setStoryboardSorter({});
    // The filter is off by now, so what saves the two clips is their own storyboard flag. A second
    // call finds nothing more to remove.
    pool_->removeAll();
    EXPECT_EQ(pool_->clips().size(), 2u);
    pool_->removeAll();
    EXPECT_EQ(pool_->clips().size(), 2u);
}

TEST_F(MediaPoolTest, PlayerItemsOfTheSelectedClip) {
    // An empty pool answers each request with null and builds nothing.
    EXPECT_EQ(pool_->getPlayerItemWithClip(nullptr), nullptr);
    EXPECT_EQ(pool_->composition(), nullptr);
    EXPECT_EQ(pool_->videoComposition(), nullptr);
    EXPECT_EQ(pool_->getPlayerItem(), nullptr);  // no clips
    pool_->touchCurrentComp();                    // no video composition: nothing

    AddFile(TestMovies::Path("model_25_10s.mov"));
    ASSERT_EQ(pool_->clips().size(), 1u);
    const QuilClipRef clip = pool_->clips().front();
    // Frames 50 to 125 are 75 frames, 3 s at 25 a second: the length both player items must have.
    clip->setStartFrame(50);
    clip->setEndFrame(125);
    std::vector<std::string> log;
    // The sink writes into the local `log`, so it is taken off again before the test ends.
    SetSystemLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
    const PlayerItemRef item = pool_->getPlayerItemWithClip(clip);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->composition(), pool_->composition());
    EXPECT_EQ(item->videoComposition(), pool_->videoComposition());
    EXPECT_NEAR(item->duration().seconds(), 3.0, 1e-9);  // the trim
    EXPECT_TRUE(log.empty()) << testing::PrintToString(log);  // a sound composition logs nothing
    // Every request builds afresh.
    EXPECT_NE(pool_->getPlayerItemWithClip(clip)->composition(), item->composition());

    // Having a clip is not enough: without a selection there is no item, and the pool does not
    // fall back on its first clip.
    EXPECT_EQ(pool_->getPlayerItem(), nullptr);  // nothing selected
    pool_->selectClip(0);
    const PlayerItemRef selected = pool_->getPlayerItem();
    ASSERT_TRUE(selected);
    EXPECT_NEAR(selected->duration().seconds(), 3.0, 1e-9);

    // A wrong size put in on purpose, so that the next call can be seen to set it back from the
    // selected clip.
    pool_->videoComposition()->renderSize = Size{1, 1};
    pool_->touchCurrentComp();
    EXPECT_EQ(pool_->videoComposition()->renderSize, (Size{320, 240}));
    EXPECT_EQ(pool_->composition()->naturalSize, (Size{320, 240}));
    pool_->setSelection({});
    pool_->touchCurrentComp();
    // With nothing selected the same call empties the size, which is why it is set again before
    // the validation below.
    EXPECT_EQ(pool_->videoComposition()->renderSize, Size{});

    // A hole before the only instruction is logged and the composition dumped.
    pool_->videoComposition()->renderSize = Size{320, 240};
    // A reference to the pool's own list, so the assignment below changes the composition that is
    // validated.
    auto& instructions = pool_->videoComposition()->instructions;
    ASSERT_EQ(instructions.size(), 1u);
    const int32_t track = pool_->composition()->tracksWithMediaType(MediaType::Video).front()->trackID();
    // Starts at 1 s and lasts 2 s, so it ends with the 3 s composition and leaves just the first
    // second uncovered. The log gives that hole as start 0/1 and duration 1/1.
    auto late = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(
        track, MediaTimeRange::make(MediaTime::make(1, 1), MediaTime::make(2, 1)));
    // Both roles name the same track, so the instruction requires one source track and the dump
    // shows a single id.
    late->setForegroundTrackID(track);
    late->setUnprocessedTrackID(track);
    instructions = {late};
    EXPECT_FALSE(ValidateVideoComposition(*pool_->videoComposition(), *pool_->composition(), pool_.get()));
    SetSystemLogSinkForTesting(nullptr);
    // The first two lines are read by index below, so the test stops here if they are not there.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("shouldContinueValidatingAfterFindingEmptyTimeRange: <VideoComposition", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "{{0/1 = 0.000}, {1/1 = 1.000}}");
    auto has = [&](const std::string& prefix) {
        // Counts the lines that begin with the prefix; what follows it can differ from run to run.
        return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(has("composition: <Composition"), 1);
    EXPECT_EQ(has("composition.duration: {"), 1);
    EXPECT_EQ(has("track: <CompositionTrack"), 2);  // video and sound
    // The video and the sound track each have one segment, and both come from the same file.
    EXPECT_EQ(has("segment.sourceURL: " + TestMovies::Path("model_25_10s.mov")), 2);
    EXPECT_EQ(has("instruction.requiredSourceTrackIDs: (" + std::to_string(track) + ")"), 1);
    EXPECT_EQ(has("videoComposition: <VideoComposition"), 1);
}

}  // namespace
