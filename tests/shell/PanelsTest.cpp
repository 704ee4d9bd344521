// The analysis and export panels over fake analyses and the real exporter: queue order and
// ends, progress texts, the output-file rules, replace and failure handling, and the batch's
// per-row results.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QApplication>
#include <QHeaderView>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "export/QuilExporter.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "panes/QuilAnalyzeClipPanel.h"
#include "panes/QuilAnalyzePanel.h"
#include "panes/QuilClipCells.h"
#include "panes/QuilExportClipsPanel.h"
#include "panes/QuilExportLxPanel.h"
#include "panes/QuilExportStoryboardPanel.h"
#include "panes/QuilPanelSupport.h"
#include "platform/Dispatch.h"
#include "platform/MediaAsset.h"
#include "platform/Player.h"
#include "shell/QuilModel.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPanes;
using namespace QuilPlatform;
using namespace QuilShell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The polling options for the shared helper stand here once, so every wait that goes through this
// function behaves alike. The result is false when the condition did not come true within the
// timeout, which is why callers wrap it in ASSERT_TRUE where later steps depend on it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return ShellTest::WaitFor(done, timeout, {20, 5, true});
}
// A panel has closed (and is deleted, or about to be).
template <typename P>
bool Closed(const QPointer<P>& panel) {
    // The null test has to come first: a panel shown through Keep() deletes itself on close, which
    // empties the QPointer, and isVisible() may not be called through it then. Between the close
    // and the deferred deletion the panel still exists but is hidden, so that counts as closed
    // too.
    return panel.isNull() || !panel->isVisible();
}
// Handles what the last step posted (events, main-queue blocks); no time passes.
void Settle() { ShellTest::Flush(); }

// A folder in which this process cannot make files: a read-only one, or /sys where that does
// not stop it (a process of the super-user).
std::string UnwritableFolder() {
    // The mode is replaced, not added to, so the owner keeps read and search rights and loses
    // write. access() then asks whether that really stops this process: a super-user passes the
    // W_OK test whatever the mode says, and in that case /sys is returned instead.
    const std::string dir = ModelTest::NewFolder("readonly");
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return ::access(dir.c_str(), W_OK) != 0 ? dir : std::string("/sys");
}

// The four-character code of a movie's first video track ("apcn", "avc1").
std::string WrittenCodec(const std::string& path) {
    // An empty string stands for a movie that does not load, has no video track or has no format
    // description. A test comparing the result with "avc1" then fails with a readable difference
    // instead of stopping on a missing track.
    const auto asset = MediaAsset::createWithPath(path);
    if (!asset->load()) return {};
    const auto video = asset->tracksWithMediaType(MediaType::Video);
    if (video.empty() || video.front()->formatDescriptions.empty()) return {};
    // The code packs its four characters into one number with the first in the highest byte.
    // "avc1" is 0x61766331: shifting by 24 leaves 0x61 ('a'), by 16 and 8 the casts keep 0x76
    // ('v') and 0x63 ('c'), and the plain cast keeps 0x31 ('1').
    const uint32_t t = video.front()->formatDescriptions.front()->mediaSubType;
    return {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
}

// The entries come in menu order, so comparing the result with a list checks the order of the menu
// as well as its content.
std::vector<std::string> Items(const QComboBox* box) {
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i).toStdString());
    return items;
}

// Qt sends activated() for a user's choice, not for setCurrentIndex(), so the signal is sent by
// hand to make the panel react as it does to a real choice. A text that is not in the menu gives
// index -1 and a failure; that ASSERT leaves this helper only, and the calling test goes on.
void Choose(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    box->setCurrentIndex(i);
    emit box->activated(i);
}

// A file that does not exist or cannot be opened reads as an empty string. The tests that compare
// with "old contents" therefore also notice a target that vanished, not just one whose contents
// changed.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names of the files in a folder, sorted.
std::vector<std::string> FileNames(const std::string& folder) {
    // A directory iterator gives entries in no particular order, so they are sorted to compare
    // with a fixed list. Entries of every kind are listed, folders as well, but nothing inside
    // those folders.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
// What assistive technology reads (the interfaces the accessibility bus exports).
QAccessibleInterface* Accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }
// Every interface under `iface`, depth first.
void Descendants(QAccessibleInterface* iface, std::vector<QAccessibleInterface*>& out) {
    // A null interface ends the loop before its child count is read, so callers may pass the
    // result of a failed lookup. Each child is stored before its own children are visited, which
    // gives the top-down order that FindAccessible() relies on for "first"; children without an
    // interface are skipped.
    for (int i = 0; iface && i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (!child) continue;
        out.push_back(child);
        Descendants(child, out);
    }
}
// The first interface under `iface` of the role whose name is `name` (any name when empty).
QAccessibleInterface* FindAccessible(QAccessibleInterface* iface, QAccessible::Role role, const QString& name = {}) {
    // The whole tree is collected first and then searched in that order, so a match nearer the
    // start of the tree wins. The name must match in full, and a null `iface` has no descendants,
    // which ends in nullptr; callers assert on the result before using it.
    std::vector<QAccessibleInterface*> all;
    Descendants(iface, all);
    for (QAccessibleInterface* a : all)
        if (a->role() == role && (name.isEmpty() || a->text(QAccessible::Name) == name)) return a;
    return nullptr;
}
// The names of the shown texts under `iface`.
QStringList ShownTexts(QAccessibleInterface* iface) {
    // Hidden labels stay in the accessible tree with their invisible state set, so that state is
    // tested here. A label with no text has an empty name and is left out as well, which lets a
    // test tell a text that is on screen from one that is merely present.
    std::vector<QAccessibleInterface*> all;
    Descendants(iface, all);
    QStringList texts;
    for (QAccessibleInterface* a : all)
        if (a->role() == QAccessible::StaticText && !a->state().invisible && !a->text(QAccessible::Name).isEmpty())
            texts << a->text(QAccessible::Name);
    return texts;
}
// A clip list read as assistive technology reads it: a list of one item per row, each the
// child of the list; the rows' names.
QStringList ListItems(QTableWidget* table) {
    // The structure is checked with EXPECT, so a wrong role or parent is reported while the names
    // are still collected for the caller's own comparison. The loop follows the list's own child
    // count, and an item without an interface is reported and left out, making the result shorter
    // than the table.
    QAccessibleInterface* list = Accessible(table);
    QStringList names;
    if (!list) return names;
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->childCount(), table->rowCount());
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* row = list->child(i);
        if (!row) {
            ADD_FAILURE() << "no item " << i;
            continue;
        }
        EXPECT_EQ(row->role(), QAccessible::ListItem) << i;
        // A row is one widget in column 0 that spans its content, so the list item has to stand
        // for exactly that widget. Otherwise a screen reader would find the box, the button and
        // the texts of another row beneath it.
        EXPECT_EQ(row->object(), table->cellWidget(i, 0)) << i;
        EXPECT_TRUE(row->parent() && row->parent()->object() == table) << "item " << i << "'s parent is the list";
        EXPECT_EQ(list->indexOfChild(row), i);
        names << row->text(QAccessible::Name);
    }
    return names;
}
// The description is one string whose parts are joined by "; ", and several tests cut it apart at
// that mark. `row` is the row's present index: when a finished clip leaves the list, the rows
// below it move up by one.
QString Described(QTableWidget* table, int row) {
    QAccessibleInterface* item = Accessible(table)->child(row);
    return item ? item->text(QAccessible::Description) : QString();
}

// The analyses behind the clips are fakes that end when a test says so, while the exporter is real
// and writes files. The dialogs are replaced by functions that record the call and give a prepared
// answer, so no test stops at a modal window. Panels are registered through Keep(), which lets
// TearDown() remove those still open.
class PanelsTest : public ::testing::Test, protected ShellTest::ModelObjects {
protected:
    void SetUp() override {
        std::tie(pool_, manager_, storyboard_, model_, transport_) = ShellTest::NewModel();
        exporter_ = QuilExporter::create();
        folder_ = ModelTest::NewFolder("panels");
        // The answer is read when the question is asked, so a test can switch `replace_` between
        // two clicks. The recorded paths show both that the question came and which file it named;
        // an empty list shows that a refusal came before any question. The functions refer to this
        // fixture, so each SetUp() installs them anew.
        PanelDialogs::askReplace() = [this](QWidget*, const QString& path) {
            asked_.push_back(path.toStdString());
            return replace_;
        };
        // An empty `chosenFolder_` plays the user who cancels the chooser, and that is also the
        // value each test starts with. The titles are recorded to check the wording and to count
        // how often the chooser opened.
        PanelDialogs::chooseFolder() = [this](QWidget*, const QString& title, const QString&) {
            folderTitles_.push_back(title.toStdString());
            return QString::fromStdString(chosenFolder_);
        };
    }
    // The order matters. The panels go first, so none of them reacts to the cancel that follows;
    // those that closed themselves are null here and are skipped. A run still going is cancelled
    // and waited for, because the cancel itself returns before the run has ended. Then the model
    // goes, and the queue is pumped so that blocks still waiting run within this test.
    void TearDown() override {
        for (auto& p : panels_)
            if (p) delete p.data();
        if (exporter_->exporting()) {
            exporter_->cancel();
            WaitFor([&] { return !exporter_->exporting(); }, 60s);
        }
        model_.reset();
        transport_.reset();
        MainQueuePump();
    }
    template <typename P>
    P* Keep(P* panel) {
        // With this attribute close() leads to the panel's deletion, as the closing tests expect.
        // `panels_` holds it by QPointer, so a panel that deleted itself is not deleted a second
        // time. A test that looks at a panel after it may have closed needs a QPointer of its own,
        // because the returned pointer would dangle.
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->show();
        panels_.push_back(panel);
        return panel;
    }
    // Each copy lies in a new folder under its own name, so one fixture movie can serve as several
    // different clips. The name without its extension becomes the clip's name ("a.mp4" is listed
    // as "a"), and output written beside the source does not land among the fixtures.
    QuilClipRef ImportCopy(const std::string& fixture, const std::string& name) {
        return Import(ModelTest::CopyFixture(fixture, ModelTest::NewFolder("src"), name));
    }
    // The cast is not checked at run time: it holds because the clips of this fixture are made
    // with fake analyses. Through the result a test reports progress, ends the run with finish()
    // or fail(), and reads what the panel asked for in `runs` and `cancels`.
    static ModelTest::FakeAnalysis& Analysis(const QuilClipRef& clip) {
        return *std::static_pointer_cast<ModelTest::FakeAnalysis>(clip->quilAnalysis());
    }
    // Takes a clip through a whole successful analysis without a panel. Both conditions are waited
    // for, so that the clip is marked as analysed and also at rest when the next step uses it; the
    // batch panel, for one, lists only analysed clips.
    void Analyse(const QuilClipRef& clip) {
        clip->analyze();
        Analysis(clip).finish(true);
        ASSERT_TRUE(WaitFor([&] { return clip->analyzed() && !clip->runInFlight(); }, kHangGuard));
    }

    // One exporter serves all panels of a test, one after another. Its format, last result and
    // last exported frame outlive a panel, which several tests use when they open a second panel
    // over a finished run.
    std::shared_ptr<QuilExporter> exporter_;
    std::string folder_;
    std::vector<QPointer<QWidget>> panels_;
    std::vector<std::string> asked_, folderTitles_;
    // The answer to the replace question. It starts as yes, so tests about other things are not
    // held up by a file that exists.
    bool replace_ = true;
    std::string chosenFolder_;
};

// ---- shared rules ----

TEST(PanelRules, RemainingTimeNamesAndSizes) {
    // The expected texts show where the units change. 3725 s is 1 hour and 125 s, so it reads 1h
    // 2m and the 5 s left over are dropped. Exactly 3600 s still reads as 60 minutes and exactly
    // 60 s as 60 seconds: the larger unit begins above the limit, not on it. One second takes the
    // singular, and a negative value means that there is no estimate yet.
    struct Case {
        double t;
        const char* shortText;
        const char* fullText;
    };
    const Case cases[] = {{3725, "1h 2m", "1 hour, 2 minutes"},
                          {3600, "60m 0s", "60 minutes, 0 seconds"},
                          {125, "2m 5s", "2 minutes, 5 seconds"},
                          {60, "60s", "60 seconds"},
                          {45, "45s", "45 seconds"},
                          {1, "1s", "1 second"},
                          {-1, "calculating...", "calculating..."}};
    for (const auto& c : cases) {
        EXPECT_EQ(RemainingValueText(c.t, RemainingStyle::Short), c.shortText) << c.t;
        EXPECT_EQ(RemainingValueText(c.t, RemainingStyle::Full, false), c.fullText) << c.t;
    }
    // The text ends with a space after the value. Labels are compared with that space throughout
    // these tests, while the description read by assistive technology has none.
    EXPECT_EQ(RemainingTimeText(3725, RemainingStyle::Short), "Remaining time: 1h 2m ");
    EXPECT_EQ(RemainingTimeText(-1, RemainingStyle::Full, false), "Remaining time: calculating... ");

    // The name ends before the first character that is not allowed, and the rest is dropped, not
    // replaced. A leading slash leaves an empty name, which the panels have to handle, and a colon
    // is allowed.
    EXPECT_EQ(CutName("take/one"), "take");
    EXPECT_EQ(CutName("a<b"), "a");
    EXPECT_EQ(CutName("/x"), "");
    EXPECT_EQ(CutName("plain: name"), "plain: name");
    EXPECT_EQ(ExtensionForFormat(kFileTypeMPEG4), "mp4");
    EXPECT_EQ(ExtensionForFormat(kFileTypeAppleM4V), "m4v");
    // A format that is not known gets the QuickTime extension, so an output path does not end up
    // without one.
    EXPECT_EQ(ExtensionForFormat("unknown"), "mov");

    const auto names = QuilExporter::create()->resoltionNames();
    // A size that is missing from the list goes in by width, largest first: 1440 belongs between
    // 1920 and 1280. The iterator is checked against both ends before its neighbours are read. A
    // size already listed is not added a second time, so the last count stays as it was.
    const auto with = ResolutionNamesWith(names, "1440x1080");
    const auto at = std::find(with.begin(), with.end(), "1440x1080");
    ASSERT_NE(at, with.end());
    ASSERT_NE(at, with.begin());
    EXPECT_EQ(*(at - 1), "1920x1080");
    EXPECT_EQ(*(at + 1), "1280x720");
    EXPECT_EQ(ResolutionNamesWith(names, "1920x1080").size(), names.size());
}

// ---- analysis queue ----

TEST_F(PanelsTest, QueueAnalysesChosenClipsInPoolOrderThenClosesItself) {
    const std::string movie = TestMovies::Path("export_43.mp4");
    // The three are imported one after another in the order they are declared, and that is the
    // pool order which the test compares with at its end. The two copies make them separate files
    // although the movie is the same.
    auto a = Import(movie), b = ImportCopy("export_43.mp4", "b.mp4"), c = ImportCopy("export_43.mp4", "c.mp4");
    ASSERT_EQ(pool_->clips().size(), 3u);
    // With both flags off the panel lists the clips of the whole pool and waits for its button.
    // The storyboard test turns both on.
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    EXPECT_EQ(panel->listedClips().size(), 3u);
    EXPECT_EQ(panel->table()->rowCount(), 3);
    for (const auto& clip : {a, b, c}) EXPECT_TRUE(clip->shouldAnalyze());
    EXPECT_EQ(panel->analyzeButton()->text(), "Analyze");
    QTest::mouseClick(panel->analyzeButton(), Qt::LeftButton);
    EXPECT_TRUE(panel->analyzing());
    EXPECT_FALSE(panel->analyzeButton()->isEnabled());
    std::vector<QuilClipRef> order;
    for (int i = 0; i < 3; ++i) {
        // The panel may close and delete itself once its last clip has ended, so the pointer is
        // tested on every poll before it is used. Waiting for the run itself, and not just for a
        // current clip, matters because finish() needs a run to end.
        ASSERT_TRUE(WaitFor([&] { return panel && panel->currentClip() && panel->currentClip()->runInFlight(); }, kHangGuard));
        auto current = panel->currentClip();
        order.push_back(current);
        // Only one clip runs at a time.
        for (const auto& clip : pool_->clips()) EXPECT_EQ(clip->runInFlight(), clip == current);
        Analysis(current).finish(true);
        ASSERT_TRUE(WaitFor([&] { return current->analyzed(); }, kHangGuard));
        // Lets the panel handle the end of this clip, so that the next turn of the loop looks for
        // the one that follows.
        Settle();
    }
    EXPECT_EQ(order, (std::vector<QuilClipRef>{a, b, c}));
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard)) << "the panel closes after the last listed clip";
}

// Four clips, four ends: a is cancelled while it runs, b succeeds, c refuses to start and d is not
// chosen. Only b leaves the list. The other three keep the panel open, and its button then reads
// "Done" and closes it.
TEST_F(PanelsTest, QueueUnchosenCancelledAndRefusedRowsMoveOnAndLeaveDone) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4"),
         c = ImportCopy("export_43.mp4", "c.mp4"), d = ImportCopy("export_43.mp4", "d.mp4");
    Analysis(c).refuseRuns = true;  // cannot start
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    panel->cellView(d)->chosen()->setChecked(false);  // unchosen
    EXPECT_FALSE(d->shouldAnalyze());
    panel->analyze();
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == a && a->runInFlight(); }, kHangGuard));
    // The row's cancel button cancels the running clip; the analysis reports it.
    QTest::mouseClick(panel->cellView(a)->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(Analysis(a).cancels, 1);
    // The cancel is just a request, which the fake counts; the run stays in flight until it
    // reports its end. `false` is that report, and it makes the queue take a out of the choice and
    // start b.
    Analysis(a).finish(false);
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == b && b->runInFlight(); }, kHangGuard));
    EXPECT_FALSE(a->shouldAnalyze());
    Analysis(b).finish(true);
    // c cannot start: it ends as failed at once and the queue ends.
    ASSERT_TRUE(WaitFor([&] { return !panel->analyzing(); }, kHangGuard));
    EXPECT_TRUE(c->analyzeCanceled());
    // An empty `runs` proves that the unticked clip was not even started, which a mere "not
    // analysed" would leave open.
    EXPECT_TRUE(Analysis(d).runs.empty());
    EXPECT_EQ(panel->analyzeButton()->text(), "Done");
    EXPECT_TRUE(panel->analyzeButton()->isEnabled());
    Settle();
    ASSERT_FALSE(Closed(panel)) << "listed clips are left, so the panel stays";
    const auto listed = panel->listedClips();
    EXPECT_EQ(listed, (std::vector<QuilClipRef>{a, c, d}));
    QTest::mouseClick(panel->analyzeButton(), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
}

// While a run is under way, every chosen row not yet started says "Waiting" and its Cancel is
// available; Cancel there takes the clip out of the run before it starts: unchosen, the row
// reads "Cancelled", the running clip goes on, the queue skips it and it stays unanalysed.
TEST_F(PanelsTest, QueueCancelOnAWaitingRowTakesItsClipOutOfTheRun) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4"),
         c = ImportCopy("export_43.mp4", "c.mp4");
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // Splits the row's description at "; " and takes part 5, counting from 0: size, frame rate, in
    // point, out point and length are parts 0 to 4. Before a run there is no state, so part 5 is
    // the "Reached ..." text instead, and rfind() with position 0 tests that it starts with that
    // word.
    auto state = [&](int row) { return Described(panel->table(), row).section("; ", 5, 5).toStdString(); };
    // Before the run no row waits and there is nothing to cancel.
    for (int row = 0; row < 3; ++row) EXPECT_EQ(state(row).rfind("Reached ", 0), 0u) << state(row);
    for (const auto& clip : {a, b, c}) EXPECT_FALSE(panel->cellView(clip)->cancelButton()->isEnabled());
    panel->analyze();
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == a && a->runInFlight(); }, kHangGuard));
    Settle();
    EXPECT_EQ(state(0), "Analyzing");
    EXPECT_EQ(state(1), "Waiting");
    EXPECT_EQ(state(2), "Waiting");
    EXPECT_TRUE(panel->cellView(b)->stateLabel()->isVisible());
    EXPECT_EQ(panel->cellView(b)->stateLabel()->text().toStdString(), "Waiting");
    ASSERT_TRUE(panel->cellView(b)->cancelButton()->isEnabled());

    // The click comes while a is running, so two things have to hold at once: b is out of the run,
    // and a's analysis has received no cancel.
    QTest::mouseClick(panel->cellView(b)->cancelButton(), Qt::LeftButton);
    Settle();
    EXPECT_FALSE(b->shouldAnalyze());
    EXPECT_FALSE(panel->cellView(b)->chosen()->isChecked());
    EXPECT_EQ(state(1), "Cancelled");
    EXPECT_FALSE(panel->cellView(b)->cancelButton()->isEnabled());
    EXPECT_EQ(state(2), "Waiting");
    EXPECT_EQ(Analysis(a).cancels, 0) << "the running clip goes on";
    EXPECT_TRUE(a->runInFlight());

    Analysis(a).finish(true);
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == c && c->runInFlight(); }, kHangGuard));
    Settle();
    EXPECT_FALSE(b->runInFlight());
    // The analysed clip a has left the table, so the rows have moved up: from here on state(0) is
    // b and state(1) is c.
    EXPECT_EQ(ListItems(panel->table()), (QStringList{"b", "c"}));
    EXPECT_EQ(state(0), "Cancelled");
    EXPECT_EQ(state(1), "Analyzing");
    Analysis(c).finish(true);
    ASSERT_TRUE(WaitFor([&] { return !panel->analyzing(); }, kHangGuard));
    Settle();
    // b was cancelled before its turn, so its analysis must not have been asked to run at all.
    // Checking `analyzed()` alone would miss a run that was started and then stopped.
    EXPECT_TRUE(Analysis(b).runs.empty()) << "the cancelled waiting clip was analysed";
    EXPECT_FALSE(b->analyzed());
    EXPECT_EQ(panel->listedClips(), (std::vector<QuilClipRef>{b}));
    EXPECT_EQ(state(0), "Cancelled");
    EXPECT_EQ(panel->analyzeButton()->text(), "Done");
    ASSERT_FALSE(Closed(panel)) << "the cancelled clip is still listed";
}

// A row ticked during a run waits; one unticked while it waits no longer does.
TEST_F(PanelsTest, QueueRowsTickedOrUntickedDuringARunWaitOrNot) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4"),
         c = ImportCopy("export_43.mp4", "c.mp4");
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    panel->cellView(c)->chosen()->setChecked(false);
    panel->analyze();
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == a && a->runInFlight(); }, kHangGuard));
    // Looks the row up by its clip and not by its index, so the rows that move up when a clip
    // leaves do not matter here. An empty text means that the row neither runs nor waits.
    auto state = [&](const QuilClipRef& clip) { return panel->cellView(clip)->stateLabel()->text().toStdString(); };
    EXPECT_EQ(state(b), "Waiting");
    EXPECT_EQ(state(c), "");
    EXPECT_FALSE(panel->cellView(c)->cancelButton()->isEnabled());
    // The two boxes change in opposite directions while a runs. The queue therefore has to read
    // the choice when it looks for its next clip: a list fixed at the start would run b after a,
    // and c not at all.
    panel->cellView(b)->chosen()->setChecked(false);
    panel->cellView(c)->chosen()->setChecked(true);
    EXPECT_EQ(state(b), "");
    EXPECT_FALSE(panel->cellView(b)->cancelButton()->isEnabled());
    EXPECT_EQ(state(c), "Waiting");
    Analysis(a).finish(true);
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == c && c->runInFlight(); }, kHangGuard));
    Analysis(c).finish(true);
    ASSERT_TRUE(WaitFor([&] { return !panel->analyzing(); }, kHangGuard));
    EXPECT_TRUE(Analysis(b).runs.empty());
    EXPECT_EQ(state(b), "");
}

// A run that fails shows its whole cause in its row, on a line of its own that the row grows to
// hold, however long the cause and however narrow the panel; the queue goes on.
TEST_F(PanelsTest, QueueFailedRowShowsItsWholeCause) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4");
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    // The panel is made narrow and the cause below is long, so the text has to wrap onto several
    // lines. In a wide panel the height checks could pass without the row having grown.
    panel->resize(640, panel->height());
    panel->analyze();
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == a && a->runInFlight(); }, kHangGuard));
    const std::string cause =
        "/tmp/some folder/holiday-walk-0042.mov, track 1: the movie data ends inside a frame (file cut short); stopped at "
        "frame 264 of 315";
    Analysis(a).fail(cause);
    ASSERT_TRUE(WaitFor([&] { return a->analyzeFailed(); }, kHangGuard));
    // The queue must go on by itself after a failure, with no further click; b's run is also what
    // lets the test end the queue properly.
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == b && b->runInFlight(); }, kHangGuard));
    Settle();
    QuilAnalyzeCellView* cell = panel->cellView(a);
    ASSERT_TRUE(cell);
    QLabel* failure = cell->failure();
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text().toStdString(), cause);
    EXPECT_TRUE(cell->remainingTime()->text().isEmpty());
    // Every line of the cause lies inside the row the table shows.
    EXPECT_GE(failure->height(), failure->heightForWidth(failure->width())) << failure->width() << " px wide";
    // The table gives row heights by index, so the cell's row is looked up. The failed clip has to
    // be still listed; if it were not, `row` would stay at -1 and the test would stop here.
    int row = -1;
    for (int r = 0; r < panel->table()->rowCount(); ++r)
        if (panel->table()->cellWidget(r, 0) == cell) row = r;
    ASSERT_GE(row, 0);
    // The label's geometry is relative to its cell, so its lower edge can be compared directly
    // with the height the table gives the row. The next check shows that this height is more than
    // the default, which means that the row really grew.
    EXPECT_LE(failure->geometry().bottom(), panel->table()->rowHeight(row));
    EXPECT_GT(panel->table()->rowHeight(row), panel->table()->verticalHeader()->defaultSectionSize());
    Analysis(b).finish(true);
    ASSERT_TRUE(WaitFor([&] { return !panel->analyzing(); }, kHangGuard));
}

// A screen reader reads the queue's rows: a list item per row named by its clip, described by
// what the row shows (size, rate, in and out points, length, the run's state, the time reached,
// the remaining time, a failure's cause); the row's box, button and texts are its children.
TEST_F(PanelsTest, QueueRowsReadAsListItemsWithTheirTexts) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4");
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_EQ(ListItems(panel->table()), (QStringList{"a", "b"}));
    auto* cell = panel->cellView(a);
    ASSERT_TRUE(cell);
    const auto& item = *a->assetItem();
    const QString in = cell->inPoint()->text();
    // The first five parts of the description stay the same through all states of the row. Built
    // once from the clip and the row's own labels, they let each later check spell out just the
    // part that changes.
    const QString facts = QString("Size %1; Frame rate %2; In point %3; Out point %4; Length %5")
                              .arg(Q(item.resolution()), Q(item.fps()), in, cell->outPoint()->text(),
                                   QuilClipCellBase::DurationText(a->timeRange().duration.seconds()));
    EXPECT_EQ(Described(panel->table(), 0), facts + "; Reached " + in);
    QAccessibleInterface* row = Accessible(panel->table())->child(0);
    QAccessibleInterface* box = FindAccessible(row, QAccessible::CheckBox, "Analyze this clip");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->state().checked);
    EXPECT_TRUE(FindAccessible(row, QAccessible::Button, "Cancel"));

    panel->analyze();
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == a && a->runInFlight(); }, kHangGuard));
    // Frame 5 is reported as reached and 75 s as left, which the short style writes as 1m 15s. The
    // label carries the trailing space of the remaining text, the description does not.
    Analysis(a).progress(20, 5);
    Analysis(a).setTimeRemain(75);
    Settle();
    EXPECT_EQ(Described(panel->table(), 0),
              facts + "; Analyzing; Reached " + FrameTimeCode(*a, 5) + "; Remaining time: 1m 15s");
    EXPECT_TRUE(ShownTexts(row).contains("Remaining time: 1m 15s ")) << ShownTexts(row).join(" | ").toStdString();

    const std::string cause = "the movie data ends inside frame 9 (file cut short)";
    Analysis(a).fail(cause);
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == b && b->runInFlight(); }, kHangGuard));
    Settle();
    // After a failure the reached time stays at frame 5, and the cause takes the place of the
    // remaining time. A reader of the row thus learns how far the run came and why it stopped.
    EXPECT_EQ(Described(panel->table(), 0), facts + "; Failed; Reached " + FrameTimeCode(*a, 5) + "; " + Q(cause));
    EXPECT_TRUE(ShownTexts(row).contains(Q(cause)));
    // Negative section numbers count from the end, so this takes the last two parts. b has
    // reported no frame yet, so its reached time is still its in point.
    EXPECT_EQ(Described(panel->table(), 1).section("; ", -2), "Analyzing; Reached " + panel->cellView(b)->inPoint()->text());

    // The analysed clip leaves the list; the failed one stays, its state kept.
    Analysis(b).finish(true);
    ASSERT_TRUE(WaitFor([&] { return !panel->analyzing(); }, kHangGuard));
    Settle();
    EXPECT_EQ(ListItems(panel->table()), (QStringList{"a"}));
    EXPECT_TRUE(Described(panel->table(), 0).contains("; Failed; "));
}

// Closing the queue asks the running analysis to stop but cannot end it at once. The end reported
// afterwards meets a panel that has closed, and the queue must not take it as the signal to start
// b.
TEST_F(PanelsTest, QueueClosingDuringARunCancelsItAndStartsNoOther) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4");
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, false, false));
    panel->analyze();
    ASSERT_TRUE(WaitFor([&] { return a->runInFlight(); }, kHangGuard));
    panel->close();
    EXPECT_EQ(Analysis(a).cancels, 1);
    Analysis(a).finish(false);
    Settle();
    EXPECT_TRUE(Analysis(b).runs.empty());
    EXPECT_FALSE(b->runInFlight());
}

TEST_F(PanelsTest, QueueStoryboardModeListsStoryboardClipsAndStartsAtOnce) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4"),
         c = ImportCopy("export_43.mp4", "c.mp4");
    // The clips are added in the opposite order to the pool, c before a, so the expected list {a,
    // c} shows that the queue follows the pool and not the storyboard. b is not on the storyboard
    // and must neither be listed nor run.
    storyboard_->addClip(c);
    storyboard_->addClip(a);
    Settle();
    // With both flags on the panel lists the storyboard's clips and starts by itself: nothing
    // clicks its button in this test.
    QPointer<QuilAnalyzePanel> panel = Keep(new QuilAnalyzePanel(pool_, true, true));
    EXPECT_EQ(panel->listedClips(), (std::vector<QuilClipRef>{a, c}));  // pool order
    ASSERT_TRUE(WaitFor([&] { return panel->currentClip() == a && a->runInFlight(); }, kHangGuard));

    // The row reads the trim start, then "calculating..." until an estimate, then the time.
    auto* cell = panel->cellView(a);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->analyzeTime()->text(), cell->inPoint()->text());
    Analysis(a).setTimeRemain(-1);
    Analysis(a).progress(10, -1);  // a pass starts: nothing shown for -1
    Settle();
    EXPECT_EQ(cell->analyzeTime()->text(), cell->inPoint()->text());
    EXPECT_EQ(cell->remainingTime()->text(), "Remaining time: calculating... ");
    Analysis(a).progress(20, 5);
    Analysis(a).setTimeRemain(75);
    Settle();
    EXPECT_EQ(cell->analyzeTime()->text().toStdString(),
              TransportObject::framesToHMSF(5, a->assetItem()->frameRate(), a->assetItem()->isDropFrame()));
    EXPECT_EQ(cell->remainingTime()->text(), "Remaining time: 1m 15s ");
    Analysis(a).finish(true);
    ASSERT_TRUE(WaitFor([&] { return panel && panel->currentClip() == c && c->runInFlight(); }, kHangGuard));
    Analysis(c).finish(true);
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
    EXPECT_TRUE(Analysis(b).runs.empty());
}

// ---- clip rows ----

// Duration is Out − In, whatever the first frame's own time: a phone's 33.32 ms steps with AAC
// sound in MP4 (first frame at 0) and copied to Matroska, where the sound's priming puts the
// first frame at 0.021 s (millisecond times); trimmed from the first frame, from inside, to the
// track's end; In, Out and Duration as the rows and the settings pane show them.
TEST_F(PanelsTest, DurationIsOutMinusInWhateverTheFirstFramesTime) {
    const std::string dir = ModelTest::NewFolder("first_frame_late");
    const std::string mp4 = dir + "/phone.mp4", mkv = dir + "/phone.mkv";
    // Makes 305 frames, each 2999 ticks of 1/90000 s after the one before, or about 33.32 ms. The
    // matching encoder and track time bases keep those steps exact. The sound is made longer (11
    // s) than the picture, and -shortest cuts it off near the picture's end. The command needs
    // ffmpeg with libx264 on the path.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=gray:size=160x96:rate=30 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000:duration=11 -vf \"trim=end_frame=305,settb=1/90000,"
                           "setpts='2999*N'\" -fps_mode passthrough -enc_time_base 1/90000 -video_track_timescale 90000 "
                           "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -shortest '" + mp4 + "'").c_str()), 0);
    // The streams are copied without being encoded again, so both files hold the same pictures and
    // differ in how the container stores their times.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i '" + mp4 + "' -c copy '" + mkv + "'").c_str()), 0);
    // `out` is the frame after the last one kept, so 305 is the end of the track. In 10 and Out
    // 100 span 90 steps: 90 × 2999 / 90000 = 2.999 s, shown as 03.00. In 1 and Out 305 span 304
    // steps, 10.130 s, shown as 10.13.
    const struct {
        int in, out;
        const char* duration;
    } trims[] = {{0, 305, "0m 10.16s"}, {0, 100, "0m 03.33s"}, {0, 3, "0m 00.10s"}, {10, 100, "0m 03.00s"}, {1, 305, "0m 10.13s"}};
    for (const std::string& path : {mp4, mkv}) {
        auto clip = Import(path);
        ASSERT_TRUE(clip) << path;
        ASSERT_EQ(clip->assetItem()->frameCount(), 305) << path;
        QLabel in, out, length;
        for (const auto& t : trims) {
            clip->setStartFrame(t.in);
            clip->setEndFrame(t.out);
            // The pair is checked once both ends are set. In between the start can lie past the
            // previous end: after the trim 0 to 3, frame 10 is set as the start while the end is
            // still 3.
            ASSERT_EQ(clip->startFrame(), t.in);
            ASSERT_EQ(clip->endFrame(), t.out);
            ShowClipFrameRange(clip, &in, &out, &length);
            EXPECT_EQ(length.text().toStdString(), t.duration) << path << ": In " << in.text().toStdString() << ", Out "
                                                               << out.text().toStdString();
            // Frame n starts 2999 n / 90000 s after the first; the track ends a step after the last.
            EXPECT_NEAR(clip->trimmedSeconds(), (t.out - t.in) * 2999.0 / 90000, 0.0015) << path << ": In " << t.in << ", Out " << t.out;
        }
    }
}

// ---- single-clip analysis ----

TEST_F(PanelsTest, SingleClipAnalysisReadSizeProgressAndEnds) {
    auto wide = Import(TestMovies::Path("model_1080p.mp4"));
    ASSERT_TRUE(wide);
    {
        // The panel starts the analysis as it opens, without a click, so the run is in flight on
        // the checks just below.
        QPointer<QuilAnalyzeClipPanel> panel = Keep(new QuilAnalyzeClipPanel(wide, QRect(0, 0, 1280, 800)));
        // A landscape frame is read 320 wide with its own shape kept: 320 × 9 / 16 = 180. The
        // portrait clip further down is read at the full 320 by 240.
        EXPECT_EQ(panel->readSize().width, 320);
        EXPECT_EQ(panel->readSize().height, 180);
        ASSERT_TRUE(wide->runInFlight());
        // The analysis has to work with the panel's own reader; with another one the panel would
        // show different frames from those being analysed.
        EXPECT_EQ(Analysis(wide).formatsReader, panel->reader());
        Analysis(wide).progress(1, 3);
        Settle();
        const QString shown = panel->analyzeTime()->text();
        EXPECT_EQ(shown.toStdString(), TransportObject::framesToHMSF(3, 25, false));
        Analysis(wide).progress(2, -1);  // a new pass starts at the clip's first frame
        Settle();
        EXPECT_EQ(panel->analyzeTime()->text().toStdString(), TransportObject::framesToHMSF(0, 25, false));
        Analysis(wide).progress(3, 0);
        Settle();
        EXPECT_EQ(panel->analyzeTime()->text().toStdString(), TransportObject::framesToHMSF(0, 25, false));
        Analysis(wide).progress(4, 3);  // the same number as before the restart shows again
        Settle();
        EXPECT_EQ(panel->analyzeTime()->text(), shown);
        Analysis(wide).setTimeRemain(3725);
        Settle();
        // This window has room for the full style, where the rows of the queue use the short one.
        // The estimate of 3725 s reads as hours and minutes, its seconds dropped.
        EXPECT_EQ(panel->remainingTime()->text(), "Remaining time: 1 hour, 2 minutes ");
        Analysis(wide).setTimeRemain(-1);
        Settle();
        EXPECT_EQ(panel->remainingTime()->text(), "Remaining time: calculating... ");
        Analysis(wide).finish(true);
        EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard)) << "closes on analyzed";
    }
    auto tall = ImportCopy("model_25.mov", "tall.mov");
    // A quarter turn makes the landscape movie a portrait one without a second fixture.
    tall->setRotation(1);
    {
        QPointer<QuilAnalyzeClipPanel> panel = Keep(new QuilAnalyzeClipPanel(tall, QRect()));
        EXPECT_EQ(panel->readSize().width, 320);
        EXPECT_EQ(panel->readSize().height, 240) << "portrait reads at the view's size";
        // The cancel goes to the clip and not to the panel, so the panel has to learn of it by
        // watching the clip, and closes when the analysis reports its end.
        tall->cancelAnalyze();
        Analysis(tall).finish(false);
        EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard)) << "closes on analyzeCanceled";
    }
    auto other = ImportCopy("export_43.mp4", "other.mp4");
    // The count before the panel opens is the base line. It has to rise while the panel watches
    // the clip and fall back to the same number after the close; anything above it would be an
    // observer still referring to a panel that is gone.
    const size_t observations = other->observationCount();
    {
        QPointer<QuilAnalyzeClipPanel> panel = Keep(new QuilAnalyzeClipPanel(other, QRect()));
        ASSERT_TRUE(other->runInFlight());
        EXPECT_GT(other->observationCount(), observations);
        // Closing this window leaves the run alone, unlike closing the queue, which cancels it.
        // The clip still has to become analysed afterwards with no panel there to watch it.
        panel->close();
        Settle();
        EXPECT_TRUE(Closed(panel));
        EXPECT_EQ(other->observationCount(), observations) << "no observer behind";
        EXPECT_TRUE(other->runInFlight()) << "closing leaves the analysis running";
        EXPECT_EQ(Analysis(other).cancels, 0);
        Analysis(other).finish(true);
        EXPECT_TRUE(WaitFor([&] { return other->analyzed(); }, kHangGuard));
    }
}

// The window names what each value is, and the pass the remaining time is in; the pass's
// changing text keeps the window's width.
TEST_F(PanelsTest, SingleClipAnalysisNamesItsValuesAndThePass) {
    auto clip = Import(TestMovies::Path("model_1080p.mp4"));
    ASSERT_TRUE(clip);
    QPointer<QuilAnalyzeClipPanel> panel = Keep(new QuilAnalyzeClipPanel(clip, QRect(0, 0, 1280, 800)));
    panel->show();
    ASSERT_TRUE(clip->runInFlight());
    // Each value label is found by its object name, and its caption by the same name with
    // "Caption" added. Renaming one of the two in the panel without the other makes the lookup
    // fail here.
    const struct {
        const char* value;
        const char* caption;
    } named[] = {{"videoResolution", "Size:"},     {"videoRate", "Frame rate:"},       {"clipInPoint", "In:"},
                 {"clipOutPoint", "Out:"},         {"clipTimeRange", "Length:"},       {"currentAnalyzeTime", "Reached:"},
                 {"analyzePass", "Pass:"}};
    for (const auto& n : named) {
        SCOPED_TRACE(n.value);
        auto* value = panel->findChild<QLabel*>(n.value);
        auto* caption = panel->findChild<QLabel*>(QString(n.value) + "Caption");
        ASSERT_TRUE(value && caption);
        EXPECT_EQ(caption->text().toStdString(), n.caption);
        // The buddy link is what ties a caption to its value for assistive technology; the
        // position alone tells a screen reader nothing.
        EXPECT_EQ(caption->buddy(), value);
        EXPECT_TRUE(caption->isVisible());
        // Beside its value, on its left.
        EXPECT_LT(caption->geometry().right(), value->geometry().left());
        EXPECT_NEAR(caption->geometry().center().y(), value->geometry().center().y(), 2);
    }
    Analysis(clip).progress(10, 40);
    // Measured once progress has arrived but before any pass is named, so each later step is
    // compared with the same width. The texts below differ in length, and a window that followed
    // them would jump at every change of pass.
    const int width = panel->width();
    const struct {
        double remain;
        const char* pass;
        const char* shown;
    } steps[] = {{-1, "rows (1 of 4)", "Remaining time: calculating... "},
                 {27, "rows (1 of 4)", "Remaining time: 27 seconds "},
                 {19, "rows (2 of 4)", "Remaining time: 19 seconds "},
                 {75, "motion (3 of 4)", "Remaining time: 1 minute, 15 seconds "},
                 {2, "stream (4 of 4)", "Remaining time: 2 seconds "}};
    for (const auto& step : steps) {
        Analysis(clip).setTimeRemain(step.remain, step.pass);
        Settle();
        EXPECT_EQ(panel->analyzePass()->text().toStdString(), step.pass);
        EXPECT_EQ(panel->remainingTime()->text().toStdString(), step.shown);
        EXPECT_EQ(panel->width(), width) << step.pass;
        if (std::string(step.pass) == "motion (3 of 4)") {
            EXPECT_TRUE(ShellTest::SaveArtefact(panel, "analysis-window-pass"));
        }
    }
    Analysis(clip).finish(true);
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
}

// ---- single-clip export ----

TEST_F(PanelsTest, ExportPanelProposesContainerCodecSizeAndPath) {
    // The extension is in capitals on purpose: the format still has to be recognised as MPEG-4,
    // and the proposed path gets the small ".mp4" of that format.
    auto clip = ImportCopy("export_43.mp4", "Take.MP4");
    Select(clip);
    ASSERT_EQ(model_->currentClip(), clip);
    auto* panel = Keep(new QuilExportLxPanel(model_, exporter_));
    EXPECT_EQ(panel->formatBox()->currentText(), "MPEG-4 (mp4)");
    EXPECT_EQ(panel->codecBox()->currentText(), "H.264 (avc1)");
    EXPECT_EQ(panel->sizeBox()->currentText(), "320x240");
    // The menu shows the clip's own 320x240, but the exporter is set to the media's size and not
    // to a fixed preset.
    EXPECT_EQ(exporter_->exportResolution(), kMediaResolution);
    EXPECT_TRUE(panel->pathLabel()->text().endsWith(".mp4")) << panel->pathLabel()->text().toStdString();
    EXPECT_EQ(model_->previewMode(), 0u) << "an unanalysed clip has no stabilised mode";
    EXPECT_TRUE(panel->exportButton()->isEnabled());

    // A slash cuts the typed name.
    QTest::keyClicks(panel->nameField(), "/more");
    panel->nameField()->setText("");
    // The text is typed key by key, as a user does it. What comes before the slash becomes the
    // clip's output name, and the path label and the output path follow it at once.
    QTest::keyClicks(panel->nameField(), "first/second");
    EXPECT_EQ(clip->clipOutputName(), "first");
    EXPECT_EQ(fs::path(clip->outputURL()).filename(), "first.mp4");
    EXPECT_EQ(panel->pathLabel()->text().toStdString(), clip->outputURL());

    // The format menu changes the extension.
    panel->formatBox()->setCurrentText("QuickTime Movie (mov)");
    emit panel->formatBox()->activated(panel->formatBox()->currentIndex());
    EXPECT_EQ(fs::path(clip->outputURL()).extension(), ".mov");

    // The folder chooser is titled as written; cancelling changes nothing.
    const std::string before = clip->outputPath();
    chosenFolder_.clear();
    panel->selectOutputPath();
    EXPECT_EQ(clip->outputPath(), before);
    ASSERT_EQ(folderTitles_.size(), 1u);
    EXPECT_EQ(folderTitles_[0], "Export Storyboard Path");
}

TEST_F(PanelsTest, ExportPanelUnknownExtensionAndProResSource) {
    const std::string dir = ModelTest::NewFolder("prores");
    const std::string src = dir + "/pro.mkv";
    // Makes ten small ProRes frames (0.4 s at 25 per second) in a Matroska file. That container is
    // not a format the panel writes, so the panel has to fall back to QuickTime, which can keep
    // the ProRes codec of the source.
    ModelTest::Capture(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -c:v prores_ks -profile:v 2 "
        "'" +
        src + "' 2>&1");
    // Stops here when ffmpeg could not make the movie, so that its failure is not mistaken for a
    // failed import.
    ASSERT_TRUE(fs::exists(src));
    auto clip = Import(src);
    ASSERT_TRUE(clip);
    Select(clip);
    auto* panel = Keep(new QuilExportLxPanel(model_, exporter_));
    EXPECT_EQ(panel->formatBox()->currentText(), "QuickTime Movie (mov)");
    EXPECT_EQ(panel->codecBox()->currentText(), "ProRes 422 (apcn)") << clip->assetItem()->formatName();
    EXPECT_EQ(fs::path(clip->outputURL()).extension(), ".mov");
}

// The preview box is 16:9; a 4:3 frame and a portrait one are shown whole, not cut to the box.
TEST_F(PanelsTest, ExportPanelShowsTheWholeFirstFrame) {
    // The same 4:3 movie is shown upright and turned by a quarter, which gives the shapes 320:240
    // and 240:320. A clip name per turn keeps the two apart.
    for (int turns : {0, 1}) {
        SCOPED_TRACE(turns);
        auto clip = ImportCopy("export_43.mp4", "whole" + std::to_string(turns) + ".mp4");
        clip->setRotation(turns);
        Analyse(clip);
        clip->deshaker()->setReady(true);
        clip->deshaker()->setBypass(false);
        Select(clip);
        auto* panel = Keep(new QuilExportLxPanel(model_, exporter_));
        const QLabel* frame = panel->frameLabel();
        ASSERT_TRUE(WaitFor([&] { return !frame->pixmap().isNull(); }, kHangGuard));
        const QSize shown = frame->pixmap().size();
        EXPECT_LE(shown.width(), frame->width());
        EXPECT_LE(shown.height(), frame->height());
        // Both shapes are narrower than the 16:9 box (4:3 is about 1.33 against 1.78), so the
        // height is what limits them and has to be used in full. A picture that was merely small
        // enough would pass the two checks above.
        EXPECT_EQ(shown.height(), frame->height()) << "as large as the box allows";
        const double aspect = turns ? 240.0 / 320.0 : 320.0 / 240.0;
        EXPECT_NEAR(double(shown.width()) / shown.height(), aspect, 0.02);
        // The panel of this turn closes before the next one opens over the same model and
        // exporter.
        panel->close();
        Settle();
    }
}

// The clip's proposed output has the same name and format as its source, so choosing the source's
// folder would write onto the file being read. Through the link the path has a different text but
// leads to the same file, so comparing the two texts would not be enough.
TEST_F(PanelsTest, ExportPanelRefusesTheSourceAlsoThroughALinkedFolder) {
    auto clip = ImportCopy("export_43.mp4", "self.mov");
    const fs::path source = clip->assetItem()->url();
    const fs::path link = fs::path(folder_) / "linked";
    fs::create_directory_symlink(source.parent_path(), link);
    Select(clip);
    auto* panel = Keep(new QuilExportLxPanel(model_, exporter_));
    ASSERT_EQ(panel->formatBox()->currentText(), "QuickTime Movie (mov)");
    for (const fs::path& folder : {source.parent_path(), link}) {
        SCOPED_TRACE(folder.string());
        clip->setOutputPath(folder.string());
        clip->setClipOutputName("self");
        EXPECT_EQ(panel->pathLabel()->text(), "Cannot overwrite clip media file");
        EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), PathRed());
        EXPECT_FALSE(clip->canExport());
        EXPECT_FALSE(panel->exportButton()->isEnabled());
        // exportCancel() starts the export when none is running. It is called directly because the
        // disabled button would swallow a click: the refusal has to hold here as well, with no run
        // started and no question asked.
        panel->exportCancel();
        EXPECT_FALSE(exporter_->exporting());
        EXPECT_TRUE(asked_.empty());
    }
    clip->setClipOutputName("other");
    EXPECT_TRUE(clip->canExport());
    EXPECT_TRUE(panel->exportButton()->isEnabled());
}

// A folder where the file would go is refused at once, with the reason; no question to replace.
TEST_F(PanelsTest, ExportPanelRefusesAFolderNameAtOnce) {
    auto clip = ImportCopy("export_43.mp4", "dir.mp4");
    Select(clip);
    clip->setOutputPath(folder_);
    // A folder may carry an extension like any file. It is made before the name is set, so the
    // check that runs on the name change finds it.
    fs::create_directory(fs::path(folder_) / "taken.mp4");
    auto* panel = Keep(new QuilExportLxPanel(model_, exporter_));
    clip->setClipOutputName("taken");
    EXPECT_TRUE(panel->pathLabel()->text().startsWith("A folder has this name")) << panel->pathLabel()->text().toStdString();
    EXPECT_TRUE(panel->pathLabel()->text().contains("taken.mp4"));
    EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), PathRed());
    EXPECT_FALSE(clip->canExport());
    EXPECT_FALSE(panel->exportButton()->isEnabled());
    panel->exportCancel();
    EXPECT_TRUE(asked_.empty()) << "asked to replace a folder";
    EXPECT_FALSE(exporter_->exporting());
    // Another name lifts the refusal again without the panel being reopened.
    clip->setClipOutputName("free");
    EXPECT_TRUE(clip->canExport());
    EXPECT_TRUE(panel->exportButton()->isEnabled());
}

// A name the folder cannot take is refused as it is typed, with the reason, as a folder name is
// (bytes count: "é" takes two); so is a path longer than the system takes. The longest name
// taken exports whole.
TEST_F(PanelsTest, ExportPanelRefusesANameTooLongForTheFolderAsItIsTyped) {
    auto clip = ImportCopy("export_43.mp4", "long.mp4");
    Select(clip);
    clip->setOutputPath(folder_);
    QPointer<QuilExportLxPanel> panel = Keep(new QuilExportLxPanel(model_, exporter_));
    ASSERT_EQ(panel->formatBox()->currentText(), "MPEG-4 (mp4)");
    // The limits are asked of the folder itself, since they depend on the file system. The path
    // limit counts the terminating zero byte, so the longest usable path is one less: 4096 gives
    // 4095.
    const size_t nameMax = size_t(::pathconf(folder_.c_str(), _PC_NAME_MAX));
    const size_t pathMax = size_t(::pathconf(folder_.c_str(), _PC_PATH_MAX)) - 1;
    // Checks a refused name from every side: the reason in full, its colour, the clip and the
    // button. Then it starts the export past the disabled button, which must neither run nor ask
    // to replace a file.
    auto refused = [&](const std::string& why) {
        EXPECT_EQ(panel->pathLabel()->text().toStdString(), "Name too long: " + why);
        EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), PathRed());
        EXPECT_FALSE(clip->canExport());
        EXPECT_FALSE(panel->exportButton()->isEnabled());
        panel->exportCancel();
        EXPECT_FALSE(exporter_->exporting());
        EXPECT_TRUE(asked_.empty());
    };
    auto taken = [&] {
        EXPECT_EQ(panel->pathLabel()->text().toStdString(), clip->outputURL());
        EXPECT_TRUE(clip->canExport());
        EXPECT_TRUE(panel->exportButton()->isEnabled());
    };

    // Typed up to the longest name taken, then one key more, and back; the panel does not widen.
    const int width = panel->sizeHint().width();
    // ".mp4" takes four bytes of the name. With a limit of 255 the longest name is 251 letters,
    // and one more makes 256.
    const std::string longest(nameMax - 4, 'n');
    panel->nameField()->setFocus();
    // All but the last letter are set at once and the last one is typed, so the limit is reached
    // and then passed by single keys, as in use. A backspace has to bring the name back to
    // allowed.
    panel->nameField()->setText(Q(longest.substr(0, longest.size() - 1)));
    QTest::keyClick(panel->nameField(), Qt::Key_N);
    EXPECT_EQ(clip->clipOutputName(), longest);
    taken();
    EXPECT_EQ(panel->sizeHint().width(), width) << "widened by the path of a long name";
    QTest::keyClick(panel->nameField(), Qt::Key_N);
    refused("the file name is " + std::to_string(nameMax + 1) + " bytes long; this folder takes at most " + std::to_string(nameMax));
    QTest::keyClick(panel->nameField(), Qt::Key_Backspace);
    taken();

    // Fewer characters than the limit, more bytes.
    std::string accented;
    // Each "é" is two bytes in UTF-8. With a limit of 255 this makes (255 - 4) / 2 + 1 = 126 of
    // them: 252 bytes and four for the extension give 256, although there are just 130 characters.
    // A check that counts characters would let it through.
    for (size_t i = 0; i < (nameMax - 4) / 2 + 1; ++i) accented += "é";
    clip->setClipOutputName(accented);
    refused("the file name is " + std::to_string(accented.size() + 4) + " bytes long; this folder takes at most " +
            std::to_string(nameMax));

    // A folder whose path leaves room for a name of 100 bytes: 101 are refused.
    std::string deep = (fs::path(folder_) / "deep").string();
    while (pathMax - 101 - deep.size() > 250) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(pathMax - 101 - deep.size() - 1, 'e');
    // The folder has to exist, so that the length of the path is what the panel refuses and not a
    // missing folder.
    fs::create_directories(deep);
    clip->setOutputPath(deep);
    clip->setClipOutputName(std::string(97, 'p'));
    refused("the path is " + std::to_string(pathMax + 1) + " bytes long; the system takes at most " + std::to_string(pathMax));
    clip->setClipOutputName(std::string(96, 'p'));
    taken();

    // The longest name exports whole, its partial file named to fit beside it.
    clip->setOutputPath(folder_);
    clip->setClipOutputName(longest);
    taken();
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    EXPECT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();
    EXPECT_TRUE(fs::exists(fs::path(folder_) / (longest + ".mp4")));
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
}

// One target goes through four stages: red because it exists, left alone when the question is
// declined, left alone when the run fails, and at last replaced by a run that succeeds. The old
// contents are compared after each stage.
TEST_F(PanelsTest, ExportPanelReplaceQuestionProgressSuccessAndFailure) {
    auto clip = ImportCopy("export_43.mp4", "r.mp4");
    Select(clip);
    clip->setOutputPath(folder_);
    QPointer<QuilExportLxPanel> panel = Keep(new QuilExportLxPanel(model_, exporter_));
    clip->setClipOutputName("out");
    const std::string target = clip->outputURL();
    { std::ofstream(target) << "old contents"; }
    clip->setClipOutputName("out");  // re-checks the existence
    EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), PathRed());

    // Cancel in the replace question changes nothing.
    replace_ = false;
    // The button can be clicked although the path is red: an existing file is a warning and leads
    // to the question, unlike the clip's own source, which disables the button.
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], target);
    EXPECT_FALSE(exporter_->exporting());
    EXPECT_EQ(Bytes(target), "old contents");

    // A failing run keeps the panel open with the exporter's error; the clip is not exported.
    exporter_->setArrangeHookForTesting([](const std::string& pump) {
        if (pump == "video") throw std::runtime_error("no video pump");
    });
    replace_ = true;
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    Settle();
    ASSERT_FALSE(Closed(panel));
    EXPECT_EQ(exporter_->result(), ExportResult::Failed);
    EXPECT_FALSE(panel->errorLabel()->text().isEmpty());
    EXPECT_EQ(panel->errorLabel()->text().toStdString(), exporter_->errorText());
    EXPECT_EQ(panel->errorLabel()->palette().color(QPalette::WindowText), PathRed());
    EXPECT_FALSE(clip->exported());
    EXPECT_EQ(Bytes(target), "old contents") << "a failed run leaves the old file";
    EXPECT_TRUE(panel->exportButton()->isEnabled());

    // OK replaces: the old file stays whole until the new one is complete. It is read where
    // each frame is written, on the run's own thread, before the run can end.
    exporter_->setArrangeHookForTesting(nullptr);
    // The counter and the flag are atomic because the hook runs on the export's thread while the
    // test reads them here. The hook holds them by shared pointer: if an ASSERT below leaves the
    // test early, a run still going does not write to variables that are gone.
    auto framesWritten = std::make_shared<std::atomic<int>>(0);
    auto oldIntactWhileRunning = std::make_shared<std::atomic<bool>>(true);
    exporter_->setFrameHookForTesting([target, framesWritten, oldIntactWhileRunning](uint64_t) {
        ++*framesWritten;
        if (Bytes(target) != "old contents") *oldIntactWhileRunning = false;
    });
    // Counts the frame notices that arrive before the export is done, so one final notice after
    // the end would not pass as progress.
    int progressNotices = 0;
    KeyObserver watch;
    watch.observe(exporter_, "exportedFrame", [&](const auto&) {
        if (exporter_->exporting() && !exporter_->exportDone()) ++progressNotices;
    });
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->exportButton()->isEnabled()) << "no second export while one runs";
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard)) << "the export's end";
    // The observer's function refers to the local counter, so it is removed as soon as the run is
    // over.
    watch.removeAll();
    exporter_->setFrameHookForTesting(nullptr);
    EXPECT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();
    EXPECT_GT(progressNotices, 0);
    // Without this check the next one could pass for no reason: the flag starts as true and would
    // stay so if the hook were not called once.
    EXPECT_GT(framesWritten->load(), 0);
    EXPECT_TRUE(oldIntactWhileRunning->load());
    EXPECT_NE(Bytes(target), "old contents");
    EXPECT_TRUE(clip->exported());
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard)) << "closes after a success";
}

TEST_F(PanelsTest, ExportPanelRepeatedFrameWritesTheTimeCodeOnce) {
    auto clip = ImportCopy("export_43.mp4", "t.mp4");
    Select(clip);
    clip->setOutputPath(folder_);
    QPointer<QuilExportLxPanel> panel = Keep(new QuilExportLxPanel(model_, exporter_));
    // Starts the run, as no other is going. What matters for the test is the state it leaves
    // behind: a finished exporter that still knows its last frame.
    panel->exportCancel();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    // A new panel over the finished exporter: the same frame number twice writes once.
    Select(clip);
    auto* second = Keep(new QuilExportLxPanel(model_, exporter_));
    // Both calls find the same frame number, so the first writes the time code and the second must
    // not. The counter, and not the text, tells the two cases apart, since the text would be the
    // same.
    second->onExportedFrame();
    second->onExportedFrame();
    EXPECT_EQ(second->timeCodeUpdates(), 1);
    EXPECT_EQ(second->timeLabel()->text().toStdString(),
              TransportObject::framesToHMSF(int64_t(*exporter_->exportedFrame()), 25, false));
    second->onTimeRemainChanged();
    EXPECT_TRUE(second->remainLabel()->text().startsWith("Remaining time: "));
}

// Each case goes the whole way from the menu to the finished movie, whose codec is then read back.
// The codec the menu shows, the one the exporter holds and the one in the file must agree.
TEST_F(PanelsTest, ExportPanelCodecMenuFollowsTheFormatAndTheMovieHasTheCodecShown) {
    auto clip = ImportCopy("export_43.mp4", "codec.mp4");
    clip->setOutputPath(folder_);
    struct Case {
        const char* format;
        const char* codec;  // chosen after the format; null: the one the format brings
        std::vector<std::string> codecs;
        const char* shown;
        const char* written;
    };
    const Case cases[] = {
        {"QuickTime Movie (mov)", nullptr, {"ProRes 422 (apcn)", "H.264 (avc1)"}, "ProRes 422 (apcn)", "apcn"},
        {"QuickTime Movie (mov)", "H.264 (avc1)", {"ProRes 422 (apcn)", "H.264 (avc1)"}, "H.264 (avc1)", "avc1"},
        {"Apple (m4v)", nullptr, {"H.264 (avc1)", "JPEG"}, "H.264 (avc1)", "avc1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + (c.codec ? c.codec : "-"));
        Select(clip);
        QPointer<QuilExportLxPanel> panel = Keep(new QuilExportLxPanel(model_, exporter_));
        // The movie is an mp4, so each new panel has to propose MPEG-4 again; the format chosen in
        // the turn before does not carry over.
        ASSERT_EQ(panel->formatBox()->currentText(), "MPEG-4 (mp4)");
        EXPECT_EQ(Items(panel->codecBox()), (std::vector<std::string>{"H.264 (avc1)", "JPEG"}));
        // The format comes first because it fills the codec menu. A codec chosen before it would
        // be looked up in the list of the old format.
        Choose(panel->formatBox(), c.format);
        if (c.codec) Choose(panel->codecBox(), c.codec);
        EXPECT_EQ(Items(panel->codecBox()), c.codecs) << "the codec menu follows the format at once";
        EXPECT_EQ(panel->codecBox()->currentText(), c.shown);
        EXPECT_EQ(exporter_->exportCodecName(), c.shown);
        panel->exportCancel();
        ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
        ASSERT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();
        EXPECT_EQ(WrittenCodec(exporter_->outputURL()), c.written) << exporter_->outputURL();
        EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
        // The first two cases write the same file name. With the movie removed, the second finds
        // no file there and takes the same road as the first.
        fs::remove(exporter_->outputURL());
    }
}

// Three runs' worth of state on one panel: a failure, a change of folder that clears it, and a
// cancel in the middle of a run. After each of them the bar and the texts must describe that
// situation and not the one before.
TEST_F(PanelsTest, ExportPanelProgressAndErrorDescribeTheCurrentRun) {
    auto clip = ImportCopy("model_25_10s.mov", "long.mov");
    Select(clip);
    clip->setOutputPath(UnwritableFolder());
    QPointer<QuilExportLxPanel> panel = Keep(new QuilExportLxPanel(model_, exporter_));
    QProgressBar* bar = panel->findChild<QProgressBar*>();
    ASSERT_TRUE(bar);
    // The state of a panel with no run to describe. It is checked after the failure, after the new
    // folder, right after the cancel and once more when the cancelled run has ended.
    auto clean = [&] {
        EXPECT_EQ(bar->value(), 0);
        EXPECT_TRUE(panel->timeLabel()->text().isEmpty()) << panel->timeLabel()->text().toStdString();
        EXPECT_TRUE(panel->remainLabel()->text().isEmpty()) << panel->remainLabel()->text().toStdString();
    };

    // The panel keeps its width through the run's texts and its error.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    Settle();
    const int width = panel->width();

    // A folder without write permission: the error in red, and no progress (never 100 %).
    std::vector<int> values;
    // Each value the bar takes is recorded, because the final value alone would hide a jump to 100
    // that was reset a moment later.
    const auto watch = QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int v) { values.push_back(v); });
    panel->exportCancel();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    Settle();
    QObject::disconnect(watch);
    ASSERT_EQ(exporter_->result(), ExportResult::Failed);
    ASSERT_FALSE(Closed(panel));
    EXPECT_EQ(panel->errorLabel()->text().toStdString(), exporter_->errorText());
    EXPECT_FALSE(panel->errorLabel()->text().isEmpty());
    clean();
    EXPECT_EQ(std::count(values.begin(), values.end(), 100), 0);
    EXPECT_EQ(panel->width(), width) << "with the error";
    // Saves a picture of the failed state for a person to look at, and only if the variable names
    // a file. Without it the test does the same checks.
    if (const char* shot = std::getenv("QUIL_FAILED_EXPORT_SCREENSHOT")) {
        panel->raise();
        panel->activateWindow();
        Settle();
        EXPECT_TRUE(panel->grab().save(QString::fromLocal8Bit(shot)));
    }

    // Another folder: the old error goes.
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    ASSERT_EQ(clip->outputPath(), folder_);
    EXPECT_TRUE(panel->errorLabel()->text().isEmpty());
    clean();
    EXPECT_TRUE(panel->exportButton()->isEnabled());

    // Cancel during a run: its progress and remaining time go at once, and stay gone. The run
    // holds after its fifth frame until the click, so that it cannot end first.
    std::promise<void> clicked;
    exporter_->setFrameHookForTesting([released = clicked.get_future().share()](uint64_t written) {
        if (written == 5) released.wait_for(std::chrono::seconds(60));
    });
    panel->exportCancel();
    // The result is kept and asserted only after the run has been released and the hook removed.
    // An ASSERT right here would leave the test while the run is still held. The bar is waited for
    // too, as it may follow the frame number a little later.
    const bool running = WaitFor([&] { return exporter_->exportedFrame().value_or(0) >= 5 && bar->value() > 0; }, 60s);
    EXPECT_TRUE(panel->remainLabel()->text().startsWith("Remaining time: "));
    EXPECT_FALSE(panel->timeLabel()->text().isEmpty());
    Settle();
    EXPECT_EQ(panel->width(), width) << "with the progress";
    QTest::mouseClick(panel->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    clicked.set_value();
    exporter_->setFrameHookForTesting(nullptr);
    ASSERT_TRUE(running);
    ASSERT_FALSE(Closed(panel));
    clean();
    // The run still has to wind down after the click and may send more notices as it does. The
    // second clean() shows that none of them puts the progress back.
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    Settle();
    EXPECT_EQ(exporter_->result(), ExportResult::Cancelled);
    clean();
    EXPECT_TRUE(panel->errorLabel()->text().isEmpty());
    EXPECT_TRUE(panel->exportButton()->isEnabled());
    EXPECT_FALSE(clip->exported());
}

// Destinations that no process can write into, also the super-user's: the failure reaches the
// panel in words, whole and readable (the panel grows to show them), whatever the file system
// answered. The panel opens as the program opens it.
struct UnwritableCase {
    // Used as the ending of the test's name, where GoogleTest takes letters and digits but no
    // spaces, and in the file name of the picture.
    const char* name;
    // Makes the folder; returns it (empty: the case cannot be made here).
    std::function<std::string()> make;
};

// GoogleTest finds this function by the type and uses it to print the parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

// Folders made immutable here, made mutable again when their test ends.
std::vector<std::string>& ImmutableFolders() {
    // Kept outside the fixture, because the functions in the table have no fixture to reach. A
    // folder is entered once it really is immutable, and TearDown() empties the list.
    static std::vector<std::string> folders;
    return folders;
}

class UnwritableExportTest : public PanelsTest, public ::testing::WithParamInterface<UnwritableCase> {
protected:
    void TearDown() override {
        // An immutable folder cannot be removed, not even by the super-user, so the attribute has
        // to go before anything tidies the test folders away. This also runs when the test has
        // failed.
        for (const auto& dir : ImmutableFolders()) std::system(("chattr -i '" + dir + "' 2>/dev/null").c_str());
        ImmutableFolders().clear();
        PanelsTest::TearDown();
    }
};

// The four destinations fail in different ways: a folder that takes no new entries, a path that
// leads through a file, folders that do not exist, and a folder the kernel provides. The system
// gives a different reason for each, and each has to reach the panel.
const UnwritableCase kUnwritableCases[] = {
    {"ImmutableFolder",
     [] {
         const std::string dir = ModelTest::NewFolder("immutable");
         // Setting the attribute takes special rights and a file system that knows it. Where it
         // works it stops the super-user too. Where it does not, the folder is made read-only
         // instead, and an empty result says that not even this stops the process, which skips the
         // test.
         if (std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) == 0) {
             ImmutableFolders().push_back(dir);
             return dir;
         }
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         return ::access(dir.c_str(), W_OK) != 0 ? dir : std::string();
     }},
    {"FolderIsAFile", [] { return ModelTest::WriteGarbage(ModelTest::NewFolder("file"), "notafolder"); }},
    {"MissingFolder", [] { return (fs::path(ModelTest::NewFolder("missing")) / "gone" / "deeper").string(); }},
    {"ProcessFolder", [] { return std::string("/proc/self"); }},
};

TEST_P(UnwritableExportTest, TheCauseIsShownWhole) {
    const std::string folder = GetParam().make();
    if (folder.empty()) GTEST_SKIP() << "this file system lets this process write anywhere";
    auto clip = ImportCopy("export_43.mp4", "cause.mp4");
    Select(clip);
    clip->setOutputPath(folder);
    auto* opened = new QuilExportLxPanel(model_, exporter_);
    // Modality and size are set before the panel is shown, so the size taken below is the one a
    // user first sees.
    opened->setWindowModality(Qt::ApplicationModal);
    FitToContents(opened);
    QPointer<QuilExportLxPanel> panel = Keep(opened);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    ASSERT_TRUE(panel->exportButton()->isEnabled());
    const QSize before = panel->size();

    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    Settle();
    ASSERT_EQ(exporter_->result(), ExportResult::Failed);
    ASSERT_FALSE(Closed(panel));
    EXPECT_FALSE(clip->exported());
    EXPECT_FALSE(fs::exists(clip->outputURL()));

    // In words: what could not be done to which file, and the system's reason.
    const QLabel* error = panel->errorLabel();
    const std::string text = error->text().toStdString();
    EXPECT_EQ(text, exporter_->errorText());
    EXPECT_NE(text.find(clip->outputURL()), std::string::npos) << text;
    // The last ": " in the text separates the system's reason from the rest; looking from the end
    // passes over earlier colons in the message or path. There has to be something behind it, so a
    // message that stops at the colon fails.
    const size_t colon = text.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << text;
    EXPECT_GT(text.size(), colon + 2) << "no reason: " << text;
    // Plainly an error (red) and readable on the panel: at least 4.5:1, as painted.
    const QColor red = error->palette().color(QPalette::WindowText);
    EXPECT_EQ(red, PathRed());
    // Hue is an angle, and red lies on both sides of zero, so it may be up to 10 or from 350 on.
    // The next check asks for a clear lead of red over the other two channels, which a greyish or
    // very pale tone would not have.
    EXPECT_TRUE(red.hue() <= 10 || red.hue() >= 350) << red.name().toStdString();
    EXPECT_GE(red.red() - std::max(red.green(), red.blue()), 100) << red.name().toStdString();
    const QColor ground = panel->palette().color(QPalette::Window);
    // 4.5 to 1 is the contrast usually asked for normal text. It is computed from the palette here
    // and measured on the painted label in the next line, since a style may paint something other
    // than the palette says.
    EXPECT_GE(ShellTest::Contrast(red.rgb(), ground.rgb()), 4.5) << red.name().toStdString() << " on " << ground.name().toStdString();
    EXPECT_GE(ShellTest::TextContrast(error), 4.5);

    // Whole: the label shows and has the height its wrapped text needs, inside the panel and
    // clear of every other control.
    EXPECT_TRUE(error->isVisible());
    // heightForWidth() gives the height the wrapped text needs at the label's present width. A
    // smaller label would cut off its last lines.
    EXPECT_GE(error->height(), error->heightForWidth(error->width())) << text;
    const QRect area(error->mapTo(panel.data(), QPoint(0, 0)), error->size());
    EXPECT_TRUE(panel->rect().contains(area));
    for (const QWidget* other : panel->findChildren<QWidget*>()) {
        // Controls with the same parent as the label are compared, because geometry() is relative
        // to the parent. Hidden ones take no room on screen.
        if (other == error || !other->isVisible() || other->parentWidget() != error->parentWidget()) continue;
        EXPECT_FALSE(area.intersects(other->geometry()))
            << other->metaObject()->className() << " " << other->objectName().toStdString() << " covers the cause";
    }
    EXPECT_GE(panel->height(), before.height());
    EXPECT_EQ(panel->width(), before.width()) << "the cause made the panel wider";
    if (std::string(GetParam().name) == "MissingFolder") ShellTest::SaveArtefact(panel, "export-panel-error");
    if (const char* dir = std::getenv("QUIL_UNWRITABLE_EXPORT_SCREENSHOTS")) {
        const QString shot = QString("%1/export-panel-%2.png").arg(QString::fromLocal8Bit(dir), GetParam().name);
        EXPECT_TRUE(panel->grab().save(shot)) << shot.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Destinations, UnwritableExportTest, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- storyboard export ----

TEST_F(PanelsTest, StoryboardPanelSizesNamesFormatsAndClosing) {
    auto a = ImportCopy("export_43.mp4", "sa.mp4");
    Analyse(a);
    storyboard_->addClip(a);
    storyboard_->setOutputPath(folder_);
    // This size is in the exporter's own list, so it selects the preset. The 1440 by 1080 set
    // further down is not in the list: it is inserted by width and exported as the media's size.
    storyboard_->setVideoSize({1920, 1080});
    {
        auto* panel = Keep(new QuilExportStoryboardPanel(storyboard_, exporter_));
        EXPECT_EQ(panel->sizeBox()->currentText(), "1920x1080");
        EXPECT_EQ(exporter_->exportResolution(), kPreset1920x1080);
        EXPECT_EQ(panel->resolutionNames(), exporter_->resoltionNames());
        panel->close();
    }
    storyboard_->setVideoSize({1440, 1080});
    auto* panel = Keep(new QuilExportStoryboardPanel(storyboard_, exporter_));
    const auto& names = panel->resolutionNames();
    const auto at = std::find(names.begin(), names.end(), "1440x1080");
    ASSERT_NE(at, names.end());
    EXPECT_EQ(*(at - 1), "1920x1080");
    EXPECT_EQ(*(at + 1), "1280x720");
    EXPECT_EQ(exporter_->exportResolution(), kMediaResolution);

    // Format change: extension and existence re-checked.
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    EXPECT_EQ(fs::path(panel->outputFile()).extension(), ".mp4");
    { std::ofstream(fs::path(panel->outputFile()).replace_extension(".mov")) << "x"; }
    // Only the .mov exists, so the .mp4 target is still drawn in the normal grey. After the switch
    // to QuickTime the same name leads to the existing file and turns red.
    EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), QColor(Qt::lightGray));
    exporter_->setExportFormatName("QuickTime Movie (mov)");
    EXPECT_EQ(fs::path(panel->outputFile()).extension(), ".mov");
    EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), PathRed());

    // Names are cut like clip names; an empty name disables Export.
    panel->nameField()->clear();
    QTest::keyClicks(panel->nameField(), "reel|two");
    EXPECT_EQ(storyboard_->name(), "reel");
    EXPECT_TRUE(panel->exportButton()->isEnabled());
    panel->nameField()->clear();
    QTest::keyClicks(panel->nameField(), "/");
    EXPECT_EQ(storyboard_->name(), "");
    EXPECT_FALSE(panel->exportButton()->isEnabled());
    // A name the folder cannot take is refused as it is typed.
    const size_t nameMax = size_t(::pathconf(folder_.c_str(), _PC_NAME_MAX));
    panel->nameField()->clear();
    // As many letters as the folder takes for a whole name, to which the extension adds four: with
    // a limit of 255 the message speaks of 259 bytes.
    QTest::keyClicks(panel->nameField(), Q(std::string(nameMax, 'r')));
    EXPECT_TRUE(panel->pathLabel()->text().startsWith("Name too long: the file name is " + QString::number(nameMax + 4) +
                                                      " bytes long"))
        << panel->pathLabel()->text().toStdString();
    EXPECT_EQ(panel->pathLabel()->palette().color(QPalette::WindowText), PathRed());
    EXPECT_FALSE(panel->exportButton()->isEnabled());
    panel->nameField()->clear();
    QTest::keyClicks(panel->nameField(), "reel");
    EXPECT_TRUE(panel->exportButton()->isEnabled());

    // Closing during an export cancels it; the panel's folder chooser is titled as written.
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    EXPECT_EQ(folderTitles_.back(), "Export Storyboard Path");
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    panel->exportStoryboard();
    ASSERT_TRUE(exporter_->exporting());
    // Closing this panel cancels its export, unlike the batch panel, where the running clip is
    // finished. `panel` is not used after this line because it deletes itself.
    panel->close();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    EXPECT_EQ(exporter_->result(), ExportResult::Cancelled);

    // After the end, closing cancels nothing.
    auto* again = Keep(new QuilExportStoryboardPanel(storyboard_, exporter_));
    again->exportStoryboard();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    EXPECT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();
    EXPECT_TRUE(again->errorLabel()->text().isEmpty());
    // The result is read again after the close: a cancel sent by a panel whose run is already over
    // would show up as a changed result.
    again->close();
    EXPECT_EQ(exporter_->result(), ExportResult::Succeeded);
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "reel.mp4"));
}

// A failed run must leave the bar at 0 and its text in red, and a new folder must take the error
// away. The run that follows on the same panel shows that nothing of the failure is left to stop
// it.
TEST_F(PanelsTest, StoryboardPanelFailureShowsNoProgressAndANewFolderClearsIt) {
    auto a = ImportCopy("export_43.mp4", "fa.mp4");
    Analyse(a);
    storyboard_->addClip(a);
    storyboard_->setOutputPath(UnwritableFolder());
    auto* panel = Keep(new QuilExportStoryboardPanel(storyboard_, exporter_));
    QProgressBar* bar = panel->findChild<QProgressBar*>();
    ASSERT_TRUE(bar);
    panel->exportStoryboard();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    Settle();
    ASSERT_EQ(exporter_->result(), ExportResult::Failed);
    EXPECT_EQ(panel->errorLabel()->text().toStdString(), exporter_->errorText());
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(panel->remainLabel()->text().isEmpty());

    chosenFolder_ = folder_;
    panel->selectOutputPath();
    EXPECT_TRUE(panel->errorLabel()->text().isEmpty());
    panel->exportStoryboard();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    EXPECT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();
    EXPECT_EQ(bar->value(), 100);
    EXPECT_TRUE(panel->errorLabel()->text().isEmpty());
}

// ---- batch export ----

TEST_F(PanelsTest, BatchExportsInPoolOrderAtOwnSizesWithPerRowResults) {
    auto a = ImportCopy("export_43.mp4", "a.mp4");
    auto rot = ImportCopy("export_43.mp4", "rot.mp4");
    auto c = ImportCopy("export_43.mp4", "c.mp4");
    auto unanalysed = ImportCopy("export_43.mp4", "u.mp4");
    // The turned clip has to be exported as 240x320, its own size after the turn, between two
    // clips of 320x240. A size taken from the clip before it would show here.
    rot->setRotation(1);
    for (const auto& clip : {a, rot, c}) Analyse(clip);
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    EXPECT_EQ(panel->listedClips(), (std::vector<QuilClipRef>{a, rot, c}));
    for (const auto& clip : panel->listedClips()) EXPECT_TRUE(clip->shouldExport());
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    EXPECT_EQ(folderTitles_.back(), "Export Path");
    // The chosen folder goes to every listed clip, although each clip keeps an output path of its
    // own that can be changed later.
    for (const auto& clip : panel->listedClips()) EXPECT_EQ(clip->outputPath(), folder_);
    EXPECT_TRUE(panel->exportButton()->isEnabled());
    EXPECT_EQ(panel->exportButton()->text(), "Export");

    // The middle export fails; the others go on.
    int runs = 0;
    // The test on the name comes first, so the counter rises just for the video part of each run.
    // It reaches 2 in the second export, which fails; the first and third find 1 and 3 and go
    // through.
    exporter_->setArrangeHookForTesting([&](const std::string& pump) {
        if (pump == "video" && ++runs == 2) throw std::runtime_error("disk full");
    });
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->exportButton()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, 120s));
    ASSERT_EQ(panel->started().size(), 3u);
    EXPECT_EQ(panel->started()[0].first, a);
    EXPECT_EQ(panel->started()[1].first, rot);
    EXPECT_EQ(panel->started()[2].first, c);
    // started() records each clip with the size it was started at, in order. The failed clip is
    // among them, since its run did begin.
    EXPECT_EQ(panel->started()[0].second, "320x240");
    EXPECT_EQ(panel->started()[1].second, "240x320");
    // The last clip's own size joined the size list in width order.
    const auto& sizes = panel->resolutionNames();
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), "320x240"), sizes.end());
    // atol() reads the digits up to the "x", which is the width. The comparison is "greater than",
    // so the list has to run from the widest to the narrowest.
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end(),
                               [](const std::string& x, const std::string& y) { return std::atol(x.c_str()) > std::atol(y.c_str()); }));
    EXPECT_EQ(panel->rowState(a), RowState::Exported);
    EXPECT_EQ(panel->rowState(rot), RowState::Failed);
    EXPECT_EQ(panel->cellView(rot)->statusLabel()->text(), "Failed");
    QLabel* failed = panel->cellView(rot)->statusLabel();
    EXPECT_EQ(failed->palette().color(failed->foregroundRole()), PathRed()) << "drawn red";
    // The cause, whole, on a line of its own inside the row the table shows.
    QLabel* cause = panel->cellView(rot)->reasonLine();
    EXPECT_TRUE(cause->isVisible());
    // The row gives the exporter's own account of the failure, not just the fact that it failed.
    EXPECT_TRUE(cause->text().contains("could not be arranged")) << cause->text().toStdString();
    EXPECT_GE(cause->height(), cause->heightForWidth(cause->width()));
    EXPECT_FALSE(panel->cellView(c)->reasonLine()->isVisible());
    EXPECT_EQ(panel->rowState(c), RowState::Exported);
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "a.mp4"));
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "rot.mp4"));
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "c.mp4"));
    // The failed clip has left the choice like the exported ones. To try it again its box has to
    // be ticked again.
    for (const auto& clip : panel->listedClips()) EXPECT_FALSE(clip->shouldExport());
    EXPECT_EQ(panel->exportButton()->text(), "Done");
    EXPECT_TRUE(panel->exportButton()->isEnabled());
    EXPECT_FALSE(panel->cellView(c)->progress()->isVisible()) << "only the running row shows progress";
    EXPECT_TRUE(Analysis(unanalysed).runs.empty());
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
}

// Return on a panel as it opens presses its main button (Analyze, Export), never the folder
// chooser or a row's Cancel.
TEST_F(PanelsTest, ReturnPressesEachPanelsMainButton) {
    auto a = ImportCopy("export_43.mp4", "ra.mp4"), b = ImportCopy("export_43.mp4", "rb.mp4");
    // The focus widget exists only in an active window, so that is waited for. The key goes to the
    // widget with the focus, as a real key press does, or to the panel itself if the focus is
    // elsewhere. The outcome therefore depends on the panel's own focus and default button.
    auto pressReturn = [](QWidget* panel) {
        EXPECT_TRUE(QTest::qWaitForWindowActive(panel));
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target && target->window() == panel ? target : panel, Qt::Key_Return);
    };
    {
        QPointer<QuilAnalyzePanel> queue = Keep(new QuilAnalyzePanel(pool_, false, false));
        pressReturn(queue);
        EXPECT_TRUE(queue->analyzing()) << "analysis queue";
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(WaitFor([&] { return queue && queue->currentClip() && queue->currentClip()->runInFlight(); }, kHangGuard));
            auto current = queue->currentClip();
            Analysis(current).finish(true);
            ASSERT_TRUE(WaitFor([&] { return current->analyzed(); }, kHangGuard));
            Settle();
        }
        ASSERT_TRUE(WaitFor([&] { return Closed(queue); }, kHangGuard));
    }
    // Counted before the export panels open, so that the comparison at the end shows whether a
    // Return reached the folder chooser instead.
    const size_t chooserCalls = folderTitles_.size();
    {
        Select(a);
        a->setOutputPath(folder_);
        QPointer<QuilExportLxPanel> single = Keep(new QuilExportLxPanel(model_, exporter_));
        const std::string target = a->outputURL();
        pressReturn(single);
        ASSERT_TRUE(WaitFor([&] { return !exporter_->exporting(); }, 120s));
        EXPECT_TRUE(fs::exists(target)) << "clip export";
        // After a successful export the panel closes by itself, so it may be gone by now and the
        // pointer is tested first.
        if (single) single->close();
    }
    {
        storyboard_->addClip(b);
        storyboard_->setOutputPath(folder_);
        QPointer<QuilExportStoryboardPanel> board = Keep(new QuilExportStoryboardPanel(storyboard_, exporter_));
        const std::string target = board->outputFile();
        pressReturn(board);
        ASSERT_TRUE(WaitFor([&] { return !exporter_->exporting(); }, 120s));
        EXPECT_TRUE(!target.empty() && fs::exists(target)) << "storyboard export to " << target;
        if (board) board->close();
    }
    EXPECT_EQ(folderTitles_.size(), chooserCalls) << "the folder chooser was opened";
}

// The keyboard goes the buttons' road: Return on the opened panel exports, and once the run is
// over Return is Done and closes it; the folder chooser opens only when asked for.
TEST_F(PanelsTest, BatchReturnExportsThenClosesWithDone) {
    auto a = ImportCopy("export_43.mp4", "a.mp4");
    Analyse(a);
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    // The chooser was just opened on purpose, so the count is taken after that call.
    const size_t chooserCalls = folderTitles_.size();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    auto pressReturn = [&] {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target && target->window() == panel ? target : panel.data(), Qt::Key_Return);
    };
    pressReturn();
    EXPECT_EQ(panel->started().size(), 1u) << "Return started the batch";
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, 120s));
    EXPECT_EQ(panel->rowState(a), RowState::Exported);
    EXPECT_EQ(panel->exportButton()->text(), "Done");
    // The end of the run has to be handled first, so that the button and the focus are those of
    // the finished panel when the second Return arrives.
    Settle();
    pressReturn();
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
    EXPECT_EQ(folderTitles_.size(), chooserCalls) << "the folder chooser was opened";
}

// Three clips and two kinds of refusal: a would overwrite its own source, and c aims at the file b
// is written to. A duplicate lasts only as long as the other clip is going to be exported, so
// cancelling b sets c free in the middle of the run.
TEST_F(PanelsTest, BatchSkipsSourceAndDuplicateTargetsCancelsAndKeepsTypedNames) {
    auto a = ImportCopy("export_43.mp4", "a.mp4");
    auto b = ImportCopy("export_43.mp4", "b.mp4");
    auto c = ImportCopy("export_43.mp4", "c.mp4");
    for (const auto& clip : {a, b, c}) Analyse(clip);
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    panel->resize(820, 160);  // room for about one row: the others scroll
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    // a writes over its own source; c takes b's target.
    a->setOutputPath(fs::path(a->assetItem()->url()).parent_path().string());
    b->setOutputPath(folder_);
    c->setOutputPath(folder_);
    auto* cellC = panel->cellView(c);
    cellC->nameField()->clear();
    QTest::keyClicks(cellC->nameField(), "b");
    EXPECT_EQ(c->clipOutputName(), "b");
    EXPECT_EQ(panel->rowState(a), RowState::SameAsSource);
    EXPECT_EQ(panel->cellView(a)->reasonLine()->text(), "Cannot overwrite clip media file");
    EXPECT_EQ(panel->cellView(a)->pathLabel()->text().toStdString(), a->assetItem()->url());
    EXPECT_EQ(panel->rowState(c), RowState::Duplicate);
    EXPECT_EQ(cellC->reasonLine()->text(), "Another clip is exported to this file");
    EXPECT_EQ(cellC->pathLabel()->text().toStdString(), (fs::path(folder_) / "b.mp4").string());
    EXPECT_EQ(cellC->pathLabel()->palette().color(QPalette::WindowText), PathRed());
    EXPECT_TRUE(cellC->statusLabel()->text().isEmpty());
    EXPECT_FALSE(a->canExport());
    EXPECT_TRUE(b->canExport());
    EXPECT_FALSE(c->canExport());

    // Typed names survive scrolling.
    panel->table()->verticalScrollBar()->setValue(panel->table()->verticalScrollBar()->maximum());
    Settle();
    panel->table()->verticalScrollBar()->setValue(0);
    Settle();
    EXPECT_EQ(cellC->nameField()->text(), "b");
    EXPECT_EQ(c->clipOutputName(), "b");

    // Cancel stops b and the queue moves on: with b out, its target is free for c. Then only a
    // is left, which is refused: the run ends, a stays chosen and the button reads "Done".
    panel->exportClips();
    ASSERT_TRUE(exporter_->exporting());
    EXPECT_EQ(panel->currentClip(), b);
    panel->cancel();
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, kHangGuard));
    // Two starts, b and then c; a was refused and did not begin. The b.mp4 found below is
    // therefore c's movie, as b itself was cancelled.
    ASSERT_EQ(panel->started().size(), 2u);
    EXPECT_EQ(panel->started()[1].first, c);
    EXPECT_EQ(panel->rowState(b), RowState::Cancelled);
    EXPECT_EQ(panel->cellView(b)->statusLabel()->text(), "Cancelled");
    EXPECT_EQ(panel->rowState(c), RowState::Exported);
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "b.mp4"));
    // a was passed over, not run, so it stays ticked and keeps its reason. That differs from a
    // failed clip, which leaves the choice.
    EXPECT_TRUE(a->shouldExport());
    EXPECT_TRUE(panel->cellView(a)->chosen()->isChecked());
    EXPECT_EQ(panel->rowState(a), RowState::SameAsSource);
    EXPECT_EQ(panel->exportButton()->text(), "Done");
    EXPECT_TRUE(panel->exportButton()->isEnabled());

    // A refused row that becomes exportable brings Export back; refused again, Done.
    a->setOutputPath(folder_);
    // The button follows the rows even after the run is over: one chosen row that can be exported
    // makes it "Export", and none makes it "Done".
    EXPECT_EQ(panel->rowState(a), RowState::Ready);
    EXPECT_EQ(panel->exportButton()->text(), "Export");
    a->setOutputPath(fs::path(a->assetItem()->url()).parent_path().string());
    EXPECT_EQ(panel->exportButton()->text(), "Done");
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Closed(panel); }, kHangGuard));
}

namespace {
// Pixels of the widget as drawn that are plainly red.
int RedPixels(QWidget* w) {
    // Counts what is really painted. A pixel needs a strong red that leads green and blue by at
    // least 60, so grey text and the blended edges of letters are mostly left out.
    const QImage image = w->grab().toImage();
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() >= 200 && c.red() - c.green() >= 60 && c.red() - c.blue() >= 60) ++red;
        }
    return red;
}
double Luminance(const QColor& c) {
    // The WCAG formula for relative luminance: each channel is turned from its stored value into
    // linear light, with a straight line for very dark values and a power curve above, and then
    // weighted, green the most.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The lighter colour goes on top, so the order of the arguments does not matter. Black on white
// gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1.
double Contrast(const QColor& a, const QColor& b) {
    const double x = Luminance(a), y = Luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
// The colour a widget's text is drawn on: an edit field's own base, else the nearest filled
// background around it.
QColor BackgroundOf(QWidget* w) {
    if (qobject_cast<QLineEdit*>(w)) return w->palette().color(QPalette::Base);
    if (qobject_cast<QPushButton*>(w)) return w->palette().color(QPalette::Button);
    // A label paints no background of its own as a rule, so the search goes up through its parents
    // to the first that fills its area. If none does, the widget's own background role has to
    // serve.
    for (QWidget* p = w; p; p = p->parentWidget())
        if (p->autoFillBackground()) return p->palette().color(p->backgroundRole());
    return w->palette().color(w->backgroundRole());
}
// The colour the widget draws its text with (a label in a list's row draws with its role).
QColor TextOf(QWidget* w) {
    if (qobject_cast<QLineEdit*>(w)) return w->palette().color(QPalette::Text);
    if (qobject_cast<QPushButton*>(w)) return w->palette().color(QPalette::ButtonText);
    return w->palette().color(w->foregroundRole());
}
// Every shown, enabled text of the window against what it is drawn on.
void ExpectReadable(QWidget* window, const char* when) {
    // Covers labels, edit fields and buttons, check boxes among them. Disabled controls are left
    // out, as they are meant to look faint, and an empty text has nothing to read.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled()) continue;
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        else continue;
        if (text.isEmpty()) continue;
        EXPECT_GE(Contrast(TextOf(w), BackgroundOf(w)), 4.5)
            << when << ": \"" << text.toStdString() << "\" (" << w->objectName().toStdString() << ")";
    }
}
}  // namespace

// The rows tell the truth about their targets: a file that exists is red (it is replaced), a
// refused row says why once and in red, the header shows the folder the rows are written to
// (also when the panel opens again), and the row texts keep their width and contrast.
TEST_F(PanelsTest, BatchRowsShowExistingAndRefusedTargetsAndTheFolderTheyAreWrittenTo) {
    auto exists = ImportCopy("export_43.mp4", "exists.mp4");
    auto folderName = ImportCopy("export_43.mp4", "folder.mp4");
    auto self = ImportCopy("export_43.mp4", "self.mp4");
    auto free = ImportCopy("export_43.mp4", "max-heromode.mp4");
    for (const auto& clip : {exists, folderName, self, free}) Analyse(clip);
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    { std::ofstream(fs::path(folder_) / "exists.mp4") << "an unrelated file of 33 bytes..."; }
    // A folder with the name the clip would be written under. The run must neither replace it nor
    // put anything in its place.
    fs::create_directory(fs::path(folder_) / "folder.mp4");

    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    auto* header = panel->findChild<QLabel*>("folder");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text().toStdString(), folder_);
    self->setOutputPath(fs::path(self->assetItem()->url()).parent_path().string());
    Settle();
    // As soon as one row goes elsewhere there is no single folder to show, so the header says so
    // instead of naming a folder that holds for just some of the rows.
    EXPECT_EQ(header->text().toStdString(), "Each row's own folder");

    struct Row {
        QuilClipRef clip;
        const char* reason;  // on the line below the path
        // Colour and permission are separate: a file that exists is red and can still be exported,
        // a refused target is red and cannot.
        bool red;
        bool canExport;
    };
    const Row rows[] = {
        {exists, "", true, true},
        {folderName, "A folder has this name", true, false},
        {self, "Cannot overwrite clip media file", true, false},
        {free, "", false, true},
    };
    // The width of each name field before the run. It is compared after the run and again in a
    // second panel, where a status text might otherwise take room from the field.
    std::map<const QuilClip*, int> widths;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.clip->clipName());
        auto* cell = panel->cellView(r.clip);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->pathLabel()->text().toStdString(), r.clip->outputURL());
        EXPECT_EQ(cell->reasonLine()->text().toStdString(), r.reason);
        EXPECT_EQ(cell->reasonLine()->isVisible(), *r.reason != 0);
        EXPECT_EQ(TextOf(cell->pathLabel()) == PathRed(), r.red);
        // The palette says which colour was asked for, the pixels which one was painted. Both are
        // checked because a style or a row's own drawing could ignore the palette.
        EXPECT_EQ(RedPixels(cell->pathLabel()) > 0, r.red) << "red drawn";
        EXPECT_TRUE(cell->statusLabel()->text().isEmpty()) << "the reason stands once: " << cell->statusLabel()->text().toStdString();
        EXPECT_EQ(r.clip->canExport(), r.canExport);
        widths[r.clip.get()] = cell->nameField()->width();
        EXPECT_EQ(cell->nameField()->text(), Q(r.clip->clipName()));
        EXPECT_GE(cell->nameField()->width(), cell->nameField()->fontMetrics().horizontalAdvance("max-heromode") + 12);
    }
    ExpectReadable(panel, "before the run");

    // The run replaces the existing file and writes the free row; the refused rows stay as they
    // were and no row's texts narrow.
    panel->exportClips();
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, 120s));
    Settle();
    EXPECT_EQ(panel->rowState(exists), RowState::Exported);
    EXPECT_EQ(panel->rowState(free), RowState::Exported);
    // The file has to be larger than the short text written at the start, which shows that a movie
    // took its place.
    EXPECT_GT(fs::file_size(fs::path(folder_) / "exists.mp4"), 33u);
    EXPECT_TRUE(fs::is_directory(fs::path(folder_) / "folder.mp4"));
    for (const Row& r : rows) {
        auto* cell = panel->cellView(r.clip);
        EXPECT_EQ(cell->nameField()->width(), widths[r.clip.get()]) << r.clip->clipName();
    }
    ExpectReadable(panel, "after the run");
    panel->close();
    ASSERT_TRUE(WaitFor([&] { return Closed(panel); }, 5s));

    // Opened again: the header shows where the rows go, and that is where Export writes.
    fs::remove(fs::path(folder_) / "max-heromode.mp4");
    QPointer<QuilExportClipsPanel> again = Keep(new QuilExportClipsPanel(pool_, exporter_));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
    auto* header2 = again->findChild<QLabel*>("folder");
    ASSERT_TRUE(header2);
    EXPECT_EQ(header2->text().toStdString(), fs::path(self->assetItem()->url()).parent_path().string() == folder_
                                                  ? folder_
                                                  : std::string("Each row's own folder"));
    // With the last row sent to the same folder as the others, the header can name that folder
    // again. The source of this clip lies elsewhere, so its target here is a new file and no
    // longer refused.
    self->setOutputPath(folder_);
    Settle();
    EXPECT_EQ(header2->text().toStdString(), folder_);
    for (const Row& r : rows) {
        auto* cell = again->cellView(r.clip);
        EXPECT_EQ(cell->nameField()->width(), widths[r.clip.get()]) << "reopened: " << r.clip->clipName();
    }
    again->exportClips();
    ASSERT_TRUE(WaitFor([&] { return !again->exporting(); }, 120s));
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "max-heromode.mp4"));
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "self.mp4"));
}

// A row whose name its folder cannot take is refused with the reason and skipped; the others
// export.
TEST_F(PanelsTest, BatchRefusesARowWhoseNameIsTooLongForTheFolder) {
    auto tooLong = ImportCopy("export_43.mp4", "long.mp4");
    auto fits = ImportCopy("export_43.mp4", "fits.mp4");
    for (const auto& clip : {tooLong, fits}) Analyse(clip);
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    const size_t nameMax = size_t(::pathconf(folder_.c_str(), _PC_NAME_MAX));
    // One byte too many: with a limit of 255 this is 252 letters, and ".mp4" makes it 256. The row
    // is refused before any run, not when the file is opened.
    tooLong->setClipOutputName(std::string(nameMax - 3, 'n'));
    Settle();
    EXPECT_EQ(panel->rowState(tooLong), RowState::NameTooLong);
    EXPECT_FALSE(tooLong->canExport());
    auto* cell = panel->cellView(tooLong);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->reasonLine()->text().toStdString(), "Name too long: the file name is " + std::to_string(nameMax + 1) +
                                                            " bytes long; this folder takes at most " + std::to_string(nameMax));
    EXPECT_EQ(cell->pathLabel()->palette().color(QPalette::WindowText), PathRed());
    EXPECT_EQ(panel->rowState(fits), RowState::Ready);

    panel->exportClips();
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, 120s));
    Settle();
    EXPECT_EQ(panel->rowState(fits), RowState::Exported);
    EXPECT_EQ(panel->rowState(tooLong), RowState::NameTooLong);
    ASSERT_EQ(panel->started().size(), 1u);
    EXPECT_EQ(panel->started()[0].first, fits);
    // The folder holds the one finished movie and nothing else, so neither a partial file nor a
    // shortened version of the refused name was left behind.
    EXPECT_EQ(FileNames(folder_), std::vector<std::string>{"fits.mp4"});

    // Cut back to what the folder takes, the row is free again.
    tooLong->setClipOutputName(std::string(nameMax - 4, 'n'));
    Settle();
    EXPECT_EQ(panel->rowState(tooLong), RowState::Ready);
    EXPECT_TRUE(tooLong->canExport());
}

// A screen reader reads the batch's rows: a list item per row named by its clip, described by
// the output file, the row's state, a refusal's reason whole, and while it runs the time
// reached and the remaining time; the row's box, name field and texts are its children.
TEST_F(PanelsTest, BatchRowsReadAsListItemsWithTheirTexts) {
    auto a = ImportCopy("export_43.mp4", "a.mp4"), b = ImportCopy("export_43.mp4", "b.mp4");
    for (const auto& clip : {a, b}) Analyse(clip);
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    const QString pathA = Q((fs::path(folder_) / "a.mp4").string()), pathB = Q((fs::path(folder_) / "b.mp4").string());
    fs::create_directory(pathB.toStdString());  // b's output is a folder: refused
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    QTableWidget* table = panel->table();
    EXPECT_EQ(ListItems(table), (QStringList{"a", "b"}));
    // A row that is ready has no state to tell, so its description is just the path. The refused
    // row adds its reason after the path.
    EXPECT_EQ(Described(table, 0), pathA);
    EXPECT_EQ(Described(table, 1), pathB + "; A folder has this name");
    QAccessibleInterface* rowB = Accessible(table)->child(1);
    EXPECT_TRUE(ShownTexts(rowB).contains(pathB)) << "the whole path";
    EXPECT_TRUE(ShownTexts(rowB).contains("A folder has this name"));
    QAccessibleInterface* box = FindAccessible(rowB, QAccessible::CheckBox, "Export this clip");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->state().checked);
    QAccessibleInterface* name = FindAccessible(rowB, QAccessible::EditableText, "Output name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(QAccessible::Value), "b");

    // The run holds after a's fifth frame: the row reads its progress.
    std::promise<void> release;
    // Holds the run after its fifth frame, so the texts of the running row can be read while they
    // stand still. The shared future and the time limit serve as in the cancel test of the single
    // export panel.
    exporter_->setFrameHookForTesting([released = release.get_future().share()](uint64_t written) {
        if (written == 5) released.wait_for(std::chrono::seconds(60));
    });
    panel->exportClips();
    const bool held = WaitFor(
        [&] { return exporter_->exportedFrame().value_or(0) >= 5 && !panel->cellView(a)->remainLabel()->text().isEmpty(); },
        60s);
    Settle();
    // The frame number, the description and the remaining time are all read before the run is
    // released. Read later, they could belong to different frames and the comparison would fail by
    // chance.
    const int64_t reached = int64_t(exporter_->exportedFrame().value_or(0));
    const QString running = Described(table, 0);
    const QString remaining = panel->cellView(a)->remainLabel()->text().trimmed();
    release.set_value();
    exporter_->setFrameHookForTesting(nullptr);
    ASSERT_TRUE(held);
    EXPECT_EQ(running, pathA + "; Exporting; Reached: " + FrameTimeCode(*a, reached) + "; " + remaining);
    EXPECT_TRUE(remaining.startsWith("Remaining time: ")) << remaining.toStdString();
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, 120s));
    Settle();
    EXPECT_EQ(Described(table, 0), pathA + "; Exported");
    EXPECT_EQ(Described(table, 1), pathB + "; A folder has this name");
    // b is still chosen, but a refused row cannot be run, so nothing is left to export and the
    // button offers to close.
    EXPECT_EQ(panel->exportButton()->text(), "Done");
}

// A refused row's reason stands whole at the width the panel opens at, however long its path:
// the path is cut in its middle (whole in its tool tip and to assistive technology), the
// reason wraps inside the row the table shows.
TEST_F(PanelsTest, BatchRefusedRowShowsItsWholeReasonBesideALongPath) {
    auto hero = ImportCopy("export_43.mp4", "max-heromode.mp4"), other = ImportCopy("export_43.mp4", "other.mp4");
    for (const auto& clip : {hero, other}) Analyse(clip);
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    const fs::path deep = fs::path(folder_) / "exports for the family archive, summer holidays" /
                          "second week on the coast, camera b" / "stabilised with quillane lx, take-b";
    const fs::path target = deep / "max-heromode.mp4";
    // The target itself is made as a folder, along with all the folders above it. That gives the
    // row its refusal together with a very long path.
    fs::create_directories(target);
    hero->setOutputPath(deep.string());
    other->setOutputPath(folder_);
    auto* opened = new QuilExportClipsPanel(pool_, exporter_);
    FitToContents(opened);  // the size the panel opens at
    QPointer<QuilExportClipsPanel> panel = Keep(opened);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    Settle();
    ASSERT_EQ(panel->rowState(hero), RowState::Folder);
    OutputsCellView* cell = panel->cellView(hero);
    ASSERT_TRUE(cell);

    QLabel* reason = cell->reasonLine();
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->text(), "A folder has this name");
    // The space the wrapped reason needs at the label's present width, worked out from the font.
    // If it is larger than the label's content area in either direction, part of the reason is not
    // visible.
    const QRect lines = reason->fontMetrics().boundingRect(reason->contentsRect(), Qt::TextWordWrap, reason->text());
    EXPECT_LE(lines.width(), reason->contentsRect().width()) << "the reason is cut";
    EXPECT_LE(lines.height(), reason->contentsRect().height()) << "the reason is cut";
    // Inside the row, and the row inside the list's view.
    const QRect inCell(reason->mapTo(cell, QPoint(0, 0)), reason->size());
    EXPECT_TRUE(cell->rect().contains(inCell)) << "the reason lies outside its row";
    int row = -1;
    for (int r = 0; r < panel->table()->rowCount(); ++r)
        if (panel->table()->cellWidget(r, 0) == cell) row = r;
    ASSERT_GE(row, 0);
    EXPECT_LE(inCell.bottom(), panel->table()->rowHeight(row));
    // The row must be high enough but not higher than its content asks for at this width; one
    // pixel is allowed for the table's grid or rounding.
    EXPECT_LE(panel->table()->rowHeight(row), cell->heightForWidth(cell->width()) + 1) << "the row is taller than its lines";
    EXPECT_LE(cell->geometry().right(), panel->table()->viewport()->width());

    QuilElidedLabel* path = cell->pathLabel();
    const QString whole = Q(target.string());
    // The label keeps the whole path as its text and shortens it just when painting, so the text,
    // the tool tip and the accessible name all give the full path. The width check below shows
    // that it is in fact too long to be painted whole.
    EXPECT_EQ(path->text(), whole);
    EXPECT_EQ(path->toolTip(), whole);
    EXPECT_EQ(Accessible(path)->text(QAccessible::Name), whole);
    EXPECT_LT(path->contentsRect().width(), path->fontMetrics().horizontalAdvance(whole)) << "the path is not cut";
    EXPECT_TRUE(cell->rect().contains(QRect(path->mapTo(cell, QPoint(0, 0)), path->size())));
    EXPECT_EQ(Described(panel->table(), row), whole + "; A folder has this name");
}

// Closing the batch stops the queue and not the running export: a is written to its end with no
// panel there, and b does not begin. The Settle() after the end gives a wrongly queued start the
// chance to show itself.
TEST_F(PanelsTest, BatchClosingLetsTheRunningClipFinishAndStartsNoOther) {
    auto a = ImportCopy("export_43.mp4", "a.mp4");
    auto b = ImportCopy("export_43.mp4", "b.mp4");
    for (const auto& clip : {a, b}) Analyse(clip);
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    panel->exportClips();
    ASSERT_TRUE(exporter_->exporting());
    panel->close();
    ASSERT_TRUE(WaitFor([&] { return exporter_->exportDone(); }, kHangGuard));
    Settle();
    EXPECT_EQ(exporter_->result(), ExportResult::Succeeded);
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "a.mp4"));
    EXPECT_FALSE(exporter_->exporting());
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "b.mp4"));
}

TEST_F(PanelsTest, BatchResultsGoWithANewFolderAndANewRun) {
    auto a = ImportCopy("export_43.mp4", "ra.mp4");
    Analyse(a);
    QPointer<QuilExportClipsPanel> panel = Keep(new QuilExportClipsPanel(pool_, exporter_));
    // The first run has to fail at its destination, so the row has a failure to forget when
    // another folder is chosen.
    chosenFolder_ = UnwritableFolder();
    panel->selectOutputPath();
    panel->exportClips();
    ASSERT_TRUE(WaitFor([&] { return !panel->exporting(); }, kHangGuard));
    ASSERT_EQ(panel->rowState(a), RowState::Failed);
    auto* cell = panel->cellView(a);
    EXPECT_EQ(cell->statusLabel()->text(), "Failed");
    EXPECT_FALSE(cell->reasonLine()->text().isEmpty());
    EXPECT_FALSE(cell->progress()->isVisible());

    // A new folder: the row no longer claims the failure.
    chosenFolder_ = folder_;
    panel->selectOutputPath();
    EXPECT_EQ(panel->rowState(a), RowState::Ready);
    EXPECT_TRUE(cell->statusLabel()->text().isEmpty()) << cell->statusLabel()->text().toStdString();
    EXPECT_FALSE(cell->reasonLine()->isVisible());

    // Chosen again (its box shows it left the queue), it runs afresh.
    EXPECT_FALSE(cell->chosen()->isChecked());
    cell->chosen()->setChecked(true);
    panel->exportClips();
    // The panel is allowed to be gone here, so that this wait ends in either case and the next
    // line reports a panel that closed when it should have stayed.
    ASSERT_TRUE(WaitFor([&] { return !panel || !panel->exporting(); }, kHangGuard));
    ASSERT_FALSE(Closed(panel));
    EXPECT_EQ(panel->rowState(a), RowState::Exported);
    EXPECT_EQ(cell->statusLabel()->text(), "Exported");
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "ra.mp4"));
}

}  // namespace
