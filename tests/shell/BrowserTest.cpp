// The media browser and what it carries, in windows the tests build around them: the media
// and storyboard cells (storyboard rule, trim bar, selection frame, texts), the browser's
// drops of real movie files, storyboard reordering, cell actions, mode switching and flags,
// the second preview pane and the four-row settings pane.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTableWidget>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "bridge/QuilAnalysis.h"
#include "shell/QuilLaunch.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "panes/QuilAnalyzeClipPanel.h"
#include "panes/QuilClipCells.h"
#include "panes/QuilMediaBrowserSplitView.h"
#include "panes/QuilPreviewSplitView.h"
#include "panes/QuilSettingsSplitView.h"
#include "panes/QuilSettingsSplitViewLx.h"
#include "platform/Dispatch.h"
#include "shell/QuilAppController.h"
#include "shell/QuilColors.h"
#include "shell/QuilModel.h"
#include "shell/QuilPreview.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPanes;
using namespace QuilPlatform;
using namespace QuilShell;
using namespace std::chrono_literals;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return ShellTest::WaitFor(done, timeout, {20, 5, true});
}

// The pixel colour of a widget's picture.
QColor PixelOf(QWidget& w, int x, int y) { return w.grab().toImage().pixelColor(x, y); }

// A double of a clip's rolling-shutter methods that announces its method like the analysis.
class NotifyingCmos : public IQuilCmosMethods, public Observable {
public:
    explicit NotifyingCmos(int64_t count) : count_(count) {}
    int64_t unshearMethodType() const override { return index_; }
    // An index outside 0 to count_ - 1 is dropped without a notification: with three methods, 3
    // and -1 change nothing. Setting the present index again still notifies.
    void setUnshearMethodType(int64_t i) override {
        if (i < 0 || i >= count_) return;
        // The will and did calls must enclose the assignment, so that an observer told of the
        // change reads the new index.
        willChangeValueForKey("unshearMethodType");
        index_ = i;
        didChangeValueForKey("unshearMethodType");
    }
    int64_t methodCount() const override { return count_; }
    // Uses the aliasing constructor: the result shares ownership with the object's other pointers
    // but points at its Observable part. An instance built without Make has an empty self_, and
    // then the pointer would own nothing.
    std::shared_ptr<Observable> methodNotifier() const override {
        return std::shared_ptr<Observable>(self_.lock(), const_cast<NotifyingCmos*>(this));
    }
    static std::shared_ptr<NotifyingCmos> Make(int64_t count, int64_t index) {
        auto c = std::make_shared<NotifyingCmos>(count);
        c->index_ = index;
        c->self_ = c;
        return c;
    }

private:
    int64_t count_;
    int64_t index_ = 0;
    // Weak, because a shared pointer to itself would keep the object alive for good.
    std::weak_ptr<NotifyingCmos> self_;
};

// Gives each test a fresh set of model objects, a folder for copied movies and a list of windows
// to delete. Model objects come first in SetUp because panes and cells are built on them.
class BrowserTest : public ::testing::Test, protected ShellTest::ModelObjects {
protected:
    void SetUp() override {
        std::tie(pool_, manager_, storyboard_, model_, transport_) = ShellTest::NewModel();
        folder_ = ModelTest::NewFolder("browser");
    }
    void TearDown() override {
        // The factory of the method-menu test captures that test's locals by reference, and they
        // are gone by now, so it is withdrawn before the rest is taken down.
        SetCmosMethodsFactory(nullptr);
        // Windows go while the model is still alive, since their panes observe it. Deleting a
        // window deletes the panes parented to it.
        for (auto* w : windows_) delete w;
        windows_.clear();
        ShellTest::Flush();
        // Storyboard mode is switched off while the model still exists; only then are model and
        // transport released, and the last pump lets queued work run out.
        if (transport_ && transport_->storyboardMode()) transport_->setStoryboardMode(false);
        model_.reset();
        transport_.reset();
        MainQueuePump();
    }
    // A copy under its own name lets several clips come from one fixture and still be told apart
    // as files.
    QuilClipRef ImportCopy(const std::string& fixture, const std::string& name) {
        return Import(ModelTest::CopyFixture(TestMovies::Path(fixture), folder_, name));
    }
    // Starts a run and ends it at once through the fake. The cast is unchecked, so this works only
    // for clips whose analysis is a FakeAnalysis. The wait covers the time until the result has
    // reached the clip; a failed assertion leaves this helper, not the calling test.
    void Analyse(const QuilClipRef& clip) {
        clip->analyze();
        std::static_pointer_cast<ModelTest::FakeAnalysis>(clip->quilAnalysis())->finish(true);
        ASSERT_TRUE(WaitFor([&] { return clip->analyzed() && !clip->runInFlight(); }, kHangGuard));
    }
    // A window around a pane's view.
    QWidget* Hold(QuilViewController* pane, QSize size) {
        // The window becomes the pane's parent and is deleted in TearDown, so tests create panes
        // with new and never delete them.
        auto* window = new QWidget;
        pane->setParent(window);
        pane->insertViewIntoContainerView(window);
        window->resize(size);
        window->show();
        windows_.push_back(window);
        return window;
    }
    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = folder_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the path is returned.
        std::ofstream(path) << text;
        return path;
    }

    std::string folder_;
    std::vector<QWidget*> windows_;
};

// ---- cells ----

TEST(ClipCellTexts, TrimmedLengthTexts) {
    // Hours appear only when there are some: 3725.25 is 3600 + 2 * 60 + 5.25. Rounding to
    // hundredths happens before the split into minutes, so 59.999 carries over to 1m 00.00s and
    // does not read 0m 60.00s.
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case& c : {Case{75.5, "1m 15.50s"}, Case{3725.25, "1h 2m 05.25s"}, Case{0, "0m 00.00s"}, Case{59.999, "1m 00.00s"}, Case{10.01, "0m 10.01s"}})
        EXPECT_EQ(QuilClipCellBase::DurationText(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST_F(BrowserTest, MediaCellStoryboardRuleFollowsTheStoryboardSize) {
    QuilClipRef small = ImportCopy("model_720p.mp4", "small.mp4");
    QuilClipRef large = ImportCopy("model_1080p.mp4", "large.mp4");
    MediaCellView smallCell(storyboard_), largeCell(storyboard_), notAClip(storyboard_);
    smallCell.setObjectValue(small);
    largeCell.setObjectValue(large);
    // An empty storyboard takes every clip.
    EXPECT_TRUE(smallCell.canAddToStoryBoard());
    EXPECT_TRUE(largeCell.canAddToStoryBoard());
    EXPECT_FALSE(largeCell.assetInStoryBoard());
    EXPECT_FALSE(notAClip.assetInStoryBoard());

    // No cell is called here, yet the button states below change: the cells follow the storyboard
    // by themselves.
    storyboard_->addClip(large);  // the storyboard becomes 1920 x 1080
    EXPECT_FALSE(smallCell.canAddToStoryBoard());
    EXPECT_TRUE(largeCell.canAddToStoryBoard());  // already on it
    EXPECT_TRUE(largeCell.assetInStoryBoard());
    EXPECT_TRUE(largeCell.storyBoardButton()->isChecked());
    EXPECT_FALSE(smallCell.storyBoardButton()->isEnabled());

    storyboard_->removeClip(large);
    // Without clips the storyboard has no size again, so the small clip is accepted once more.
    EXPECT_TRUE(smallCell.canAddToStoryBoard());
    EXPECT_FALSE(largeCell.assetInStoryBoard());

    // The cell's observations go with it and move with its value.
    const size_t observed = small->observationCount();
    {
        MediaCellView transient(storyboard_);
        transient.setObjectValue(small);
        // smallCell already observes this clip, so the earlier count serves as a baseline and the
        // transient cell's six observations are checked as a difference.
        EXPECT_EQ(small->observationCount(), observed + 6);
        // Moving to another clip drops all six from the old one at once, before the cell is
        // destroyed.
        transient.setObjectValue(large);
        EXPECT_EQ(small->observationCount(), observed);
    }
    EXPECT_EQ(small->observationCount(), observed);

    // No clip: the cell empties, keeps its storyboard answer and observes nothing.
    storyboard_->addClip(large);
    ASSERT_TRUE(largeCell.assetInStoryBoard());
    largeCell.setObjectValue(nullptr);
    EXPECT_TRUE(largeCell.canAddToStoryBoard());
    EXPECT_FALSE(largeCell.assetInStoryBoard());
    EXPECT_EQ(largeCell.analysisColor(), QColor(Qt::lightGray));
    EXPECT_TRUE(largeCell.trimRect().isNull());
    EXPECT_EQ(largeCell.observationCount(), 0u);
}

TEST_F(BrowserTest, MediaCellTrimBarSelectionFrameAndRotation) {
    QuilClipRef clip = ImportCopy("model_25_10s.mov", "ten.mov");
    ASSERT_NEAR(clip->assetItem()->streamLength(), 10.0, 1e-6);
    // At 25 frames per second frame 125 lies at 5 s. The start is set before the cell gets the
    // clip, so the first layout already shows the trimmed half.
    clip->setStartFrame(125);  // the second half of the 10-s movie
    MediaCellView cell(storyboard_);
    cell.resize(cell.minimumSize());
    cell.setObjectValue(clip);
    const QRect still = cell.imageView()->geometry();
    ASSERT_EQ(still.width(), 160);
    // A 4:3 still fills the 160 x 120 view: no centring offset, 16 px per second.
    EXPECT_EQ(cell.trimRect().x(), still.x() + 80);
    EXPECT_EQ(cell.trimRect().width(), 80);
    EXPECT_EQ(cell.clipInPoint()->text(), "00:00:05:00");
    EXPECT_EQ(cell.clipOutPoint()->text(), "00:00:10:00");
    EXPECT_EQ(cell.clipTimeRange()->text(), "0m 05.00s");
    // The bar is drawn in orange along its rectangle.
    const QColor bar = PixelOf(cell, cell.trimRect().x() + 40, cell.trimRect().y());
    EXPECT_GT(bar.red(), 200);
    EXPECT_LT(bar.blue(), 60);

    // Unanalysed and selected: a red frame, and the red analysis colour.
    EXPECT_EQ(cell.analysisColor(), QColor(Qt::red));
    pool_->setSelection({});  // the pool selected the imported clip
    MainQueuePump();
    EXPECT_FALSE(cell.selectionFrameColor().isValid());
    Select(clip);
    ASSERT_TRUE(clip->selected());
    EXPECT_EQ(cell.selectionFrameColor(), QuilColors::quilClipBoarderNotAnalyzed());
    EXPECT_EQ(PixelOf(cell, 0, 60), QColor(Qt::red));
    Analyse(clip);
    EXPECT_EQ(cell.analysisColor(), QColor(Qt::lightGray));
    EXPECT_EQ(cell.selectionFrameColor(), QuilColors::quilClipBoarderSelected());
    EXPECT_EQ(PixelOf(cell, 0, 60), QColor(Qt::green));

    // A rotation replaces the still and the bar: a 3:4 still is 90 px wide, centred.
    const int stills = cell.frameImageUpdates();
    clip->setRotation(1);
    EXPECT_EQ(cell.frameImageUpdates(), stills + 1);
    EXPECT_EQ(cell.imageView()->image().width(), 90);
    // 90 px for 10 s is 9 px per second, so the last 5 s take 45 px. The narrower still leaves
    // (160 - 90) / 2 = 35 px on the left, and the bar starts at 45 + 35.
    EXPECT_EQ(cell.trimRect().width(), 45);
    EXPECT_EQ(cell.trimRect().x(), still.x() + 45 + 35);
}

TEST_F(BrowserTest, StoryboardCellBarFrameAndUpdates) {
    QuilClipRef clip = ImportCopy("model_25_10s.mov", "board.mov");
    clip->setStartFrame(125);
    QuilStoryboardCellView cell;
    cell.resize(cell.minimumSize());
    cell.setObjectValue(clip);
    const QRect still = cell.imageView()->geometry();
    // The bar runs along the image view's lower edge over the trimmed half.
    EXPECT_EQ(cell.trimRect(), QRect(still.x() + 80, still.y() + still.height(), 80, 6));
    EXPECT_EQ(cell.analysisColor(), QuilColors::quilNotAnalzedColor());
    EXPECT_EQ(cell.clipTimeRange()->text(), "0m 05.00s");

    // Selection frame in the unanalysed, then the analysed colour; none once deselected.
    clip->selectClip(true);
    EXPECT_EQ(PixelOf(cell, 0, 60), QuilColors::quilClipBoarderNotAnalyzed());
    Analyse(clip);
    EXPECT_EQ(cell.analysisColor(), QuilColors::quilAnalzedColor());
    EXPECT_EQ(PixelOf(cell, 0, 60), QuilColors::quilClipBoarderSelected());
    clip->selectClip(false);
    EXPECT_FALSE(cell.selectionFrameColor().isValid());
    EXPECT_NE(PixelOf(cell, 0, 60), QuilColors::quilClipBoarderSelected());

    // A new end changes only the bar and the texts; a new start also replaces the still.
    const int stills = cell.frameImageUpdates();
    // (200 - 125) / 25 is 3 s, and 3 * 16 px make the 48 px expected below.
    clip->setEndFrame(200);
    EXPECT_EQ(cell.frameImageUpdates(), stills);
    EXPECT_EQ(cell.trimRect().width(), 48);
    EXPECT_EQ(cell.clipTimeRange()->text(), "0m 03.00s");
    EXPECT_EQ(cell.clipOutPoint()->text().toStdString(), TransportObject::framesToHMSF(200, 25, false));
    // 50 / 25 is 2 s, so the bar starts at 32 px; the 150 frames up to 200 are 6 s or 96 px.
    clip->setStartFrame(50);
    EXPECT_EQ(cell.frameImageUpdates(), stills + 1);
    EXPECT_EQ(cell.trimRect(), QRect(still.x() + 32, still.y() + still.height(), 96, 6));
    EXPECT_EQ(cell.clipInPoint()->text().toStdString(), TransportObject::framesToHMSF(50, 25, false));
}

// ---- the media browser ----

TEST(BrowserMovieTypes, MoviesByContentTypeAndExtension) {
    const std::string folder = ModelTest::NewFolder("types");
    struct Case {
        std::string path;
        bool movie;
    };
    // The false rows show that the extension alone does not decide: a folder named like a movie
    // and a path where nothing exists are refused. Among the accepted rows the same MP4 content
    // stands under three extensions.
    const Case cases[] = {
        {ModelTest::CopyFixture(TestMovies::Path("model_25.mov"), folder, "a.mov"), true},
        {ModelTest::CopyFixture(TestMovies::Path("model_50.mp4"), folder, "b.mp4"), true},
        {ModelTest::CopyFixture(TestMovies::Path("model_50.mp4"), folder, "c.m4v"), true},
        {ModelTest::CopyFixture(TestMovies::Path("model_50.mp4"), folder, "d.3gp"), true},
        {ModelTest::WriteGarbage(folder, "notes.txt"), false},
        {ModelTest::NewFolder("types/folder.mov"), false},
        {folder + "/missing.mov", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QuilMediaBrowserSplitViewController::IsMovieFile(c.path), c.movie) << c.path;
}

TEST_F(BrowserTest, DropOfMoviesImportsThemAndRefusesOtherFiles) {
    auto* pane = new QuilMediaBrowserSplitViewController(model_, transport_);
    QWidget* window = Hold(pane, {1000, 600});
    QTableView* table = pane->mediaBrowserTableView();
    ASSERT_NE(table, nullptr);
    // In pool mode the list takes movie files from outside and is no drag source itself.
    EXPECT_EQ(pane->registeredDragTypes(), QuilMediaBrowserSplitViewController::MovieTypes());
    EXPECT_EQ(pane->localDraggingSourceOperationMask(), Qt::DropActions(Qt::IgnoreAction));
    EXPECT_EQ(table->width(), 320);

    const std::vector<std::string> movies = {ModelTest::CopyFixture(TestMovies::Path("model_25.mov"), folder_, "one.mov"),
                                             ModelTest::CopyFixture(TestMovies::Path("model_50.mp4"), folder_, "two.mp4"),
                                             ModelTest::CopyFixture(TestMovies::Path("model_2997.mp4"), folder_, "three.m4v")};
    const std::string image = folder_ + "/still.png";
    QImage(64, 48, QImage::Format_RGB32).save(QString::fromStdString(image));
    QMimeData drag;
    QList<QUrl> urls;
    for (const auto& m : movies) urls << QUrl::fromLocalFile(QString::fromStdString(m));
    // The picture goes to index 1, so the order is one.mov, still.png, two.mp4, three.m4v. That
    // gives the flags true, false, true, true and three valid files; a mixed drag is accepted for
    // its movies.
    urls.insert(1, QUrl::fromLocalFile(QString::fromStdString(image)));
    drag.setUrls(urls);

    int valid = -1;
    EXPECT_EQ(pane->validateDrop(&drag, 0, &valid), Qt::CopyAction);
    EXPECT_EQ(valid, 3);
    EXPECT_EQ(pane->updateDraggingItemsForDrag(&drag), (std::vector<bool>{true, false, true, true}));

    // Through the list's own drop events, as a drag from another program arrives.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &drag, Qt::LeftButton, Qt::NoModifier);
    // Qt delivers drag and drop of an item view to its viewport, so the events are sent there and
    // not to the table.
    QCoreApplication::sendEvent(table->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &drag, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(table->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Importing goes on after the drop event returns. Both conditions are needed: the count may be
    // reached while the manager is still busy.
    ASSERT_TRUE(WaitFor([&] { return pool_->clips().size() == 3 && !manager_->importing(); }, kHangGuard));
    std::vector<std::string> names;
    for (const auto& c : pool_->clips()) names.push_back(c->assetItem()->filename());
    EXPECT_EQ(names, (std::vector<std::string>{"one.mov", "two.mp4", "three.m4v"}));
    // One row, with its cell, per clip.
    ASSERT_TRUE(WaitFor([&] { return pane->rows().size() == 3; }, kHangGuard));
    for (int row = 0; row < 3; ++row) {
        ASSERT_NE(pane->cellAt(row), nullptr);
        EXPECT_EQ(pane->cellAt(row)->objectValue(), pool_->clips()[size_t(row)]);
    }

    // Runs only when the variable names an output file. It trims and selects the second clip to
    // make the picture; the checks after it look at drags alone and do not depend on that.
    if (const char* png = std::getenv("QUIL_SCREENSHOT_BROWSER")) {
        pool_->clips()[1]->setStartFrame(10);
        Select(pool_->clips()[1]);
        // The condition is never true, so this is a pure delay of 200 ms that gives the window
        // time to paint.
        WaitFor([] { return false; }, 200ms);
        EXPECT_TRUE(window->grab().save(png)) << png;
    }

    // A folder or a text file: nothing valid, and no drag image.
    QMimeData others;
    others.setUrls({QUrl::fromLocalFile(QString::fromStdString(ModelTest::NewFolder("browser/dropped"))),
                    QUrl::fromLocalFile(QString::fromStdString(WriteFile("readme.txt", "not a movie\n")))});
    EXPECT_EQ(pane->validateDrop(&others, 0, &valid), Qt::IgnoreAction);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(pane->updateDraggingItemsForDrag(&others), (std::vector<bool>{false, false}));
    QDragEnterEvent refused(QPoint(20, 20), Qt::CopyAction, &others, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(table->viewport(), &refused);
    EXPECT_FALSE(refused.isAccepted());
}

TEST_F(BrowserTest, StoryboardModeSwitchesRowsAndDragsAndReorders) {
    // loose stays off the storyboard, which makes the filtered list differ from the pool's.
    QuilClipRef loose = ImportCopy("model_25.mov", "loose.mov");
    QuilClipRef a = ImportCopy("model_25.mov", "a.mov");
    QuilClipRef b = ImportCopy("model_25.mov", "b.mov");
    QuilClipRef c = ImportCopy("model_25.mov", "c.mov");
    for (const auto& clip : {a, b, c}) storyboard_->addClip(clip);
    auto* pane = new QuilMediaBrowserSplitViewController(model_, transport_);
    Hold(pane, {1000, 600});
    EXPECT_EQ(pane->rows(), (std::vector<QuilClipRef>{loose, a, b, c}));
    EXPECT_FALSE(pane->filterPredicate());
    EXPECT_TRUE(pane->sortDescriptor().empty());
    EXPECT_EQ(pane->pasteboardWriterForRow(0), nullptr);  // pool rows do not drag

    pane->setMode(1);  // through the transport
    EXPECT_TRUE(transport_->storyboardMode());
    EXPECT_TRUE(pane->storyboardMode());
    EXPECT_EQ(pane->mode(), 1);
    EXPECT_TRUE(pane->filterPredicate());
    EXPECT_EQ(pane->sortDescriptor().size(), 1u);
    EXPECT_EQ(pane->registeredDragTypes(), QStringList{QuilMediaBrowserSplitViewController::kStoryboardRowType});
    EXPECT_EQ(pane->localDraggingSourceOperationMask(), Qt::DropActions(Qt::MoveAction));
    EXPECT_EQ(pane->rows(), (std::vector<QuilClipRef>{a, b, c}));

    // The first row dropped below the last goes to the end.
    std::unique_ptr<QMimeData> row(pane->pasteboardWriterForRow(0));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->hasFormat(QuilMediaBrowserSplitViewController::kStoryboardRowType));
    // The dragged rows are remembered here, and an accepted drop uses them up: the same data
    // dropped again without a new session is refused below.
    pane->draggingSessionWillBegin({0});
    EXPECT_EQ(pane->validateDrop(row.get(), 3), Qt::MoveAction);
    // Target 3 is the gap below the last row, counted before a is taken out. Removing row 0 leaves
    // b, c and moves that gap to 2, so the result is b, c, a.
    EXPECT_TRUE(pane->acceptDrop(row.get(), 3, Qt::MoveAction));
    EXPECT_EQ(storyboard_->clips(), (std::vector<QuilClipRef>{b, c, a}));
    EXPECT_EQ(pane->rows(), (std::vector<QuilClipRef>{b, c, a}));
    EXPECT_EQ(pane->cellAt(2)->objectValue(), a);
    // A drop that did not start as this list's move is refused.
    EXPECT_FALSE(pane->acceptDrop(row.get(), 0, Qt::MoveAction));  // nothing remembered
    pane->draggingSessionWillBegin({0});
    // The session is open again, so only the operation mask, which also allows copying, is left to
    // refuse the drop.
    EXPECT_FALSE(pane->acceptDrop(row.get(), 3, Qt::CopyAction | Qt::MoveAction));
    EXPECT_EQ(storyboard_->clips(), (std::vector<QuilClipRef>{b, c, a}));

    pane->setMode(0);
    EXPECT_FALSE(transport_->storyboardMode());
    EXPECT_EQ(pane->mode(), 0);
    EXPECT_FALSE(pane->filterPredicate());
    EXPECT_TRUE(pane->sortDescriptor().empty());
    EXPECT_EQ(pane->registeredDragTypes(), QuilMediaBrowserSplitViewController::MovieTypes());
    EXPECT_EQ(pane->localDraggingSourceOperationMask(), Qt::DropActions(Qt::IgnoreAction));
    EXPECT_EQ(pane->rows().size(), 4u);
}

TEST_F(BrowserTest, CellActionsFindTheirClipThroughTheirRow) {
    QuilClipRef keep = ImportCopy("model_25.mov", "keep.mov");
    QuilClipRef board = ImportCopy("model_25.mov", "board.mov");
    storyboard_->addClip(board);
    auto* pane = new QuilMediaBrowserSplitViewController(model_, transport_);
    Hold(pane, {1000, 600});
    ASSERT_EQ(pane->rows().size(), 2u);

    // The storyboard button of the first row puts that clip on, and takes it off again.
    pane->cellAt(0)->storyBoardButton()->click();
    EXPECT_TRUE(keep->storyboard());
    pane->cellAt(0)->storyBoardButton()->click();
    EXPECT_FALSE(keep->storyboard());
    // The sender need not be the action's own button: the remove button is passed to the
    // storyboard action, and the clip is still found from its row.
    pane->removeFromStoryboard(pane->cellAt(1)->removeButton());
    EXPECT_FALSE(board->storyboard());
    storyboard_->addClip(board);

    // Removing a storyboard clip takes it off the storyboard and out of the pool.
    pane->cellAt(1)->removeButton()->click();
    EXPECT_TRUE(storyboard_->clips().empty());
    EXPECT_EQ(pool_->clips(), std::vector<QuilClipRef>{keep});
    ShellTest::Flush();  // the old cells go
    EXPECT_EQ(pane->rows(), std::vector<QuilClipRef>{keep});
    // A sender outside any cell does nothing.
    QPushButton stray;
    pane->removeAssetItem(&stray);
    pane->addToStoryboard(&stray);
    EXPECT_EQ(pool_->clips().size(), 1u);
    EXPECT_FALSE(keep->storyboard());
}

TEST_F(BrowserTest, AnalyseAndExportFlagsInBothModes) {
    auto* pane = new QuilMediaBrowserSplitViewController(model_, transport_);
    Hold(pane, {1000, 600});
    struct Step {
        const char* what;
        bool storyboardMode;
        bool canAnalyze;
        bool canExport;
    };
    // Sets the mode first and then reads the flags, so a step's result does not depend on the mode
    // left by the step before.
    auto check = [&](const Step& s) {
        transport_->setStoryboardMode(s.storyboardMode);
        EXPECT_EQ(pane->storyboardMode(), s.storyboardMode) << s.what;
        EXPECT_EQ(pane->canAnalyze(), s.canAnalyze) << s.what;
        EXPECT_EQ(pane->canExport(), s.canExport) << s.what;
    };
    // In pool mode analysing needs at least one clip without an analysis and exporting at least
    // one with it, so with one of each both are on. In storyboard mode exporting needs the whole
    // storyboard analysed, and the two flags are opposites in the cases here; an empty storyboard
    // counts as analysable.
    check({"no clips", false, false, false});
    check({"no clips, storyboard", true, true, false});
    transport_->setStoryboardMode(false);
    QuilClipRef one = ImportCopy("model_25.mov", "one.mov");
    check({"unanalysed clip", false, true, false});
    storyboard_->addClip(one);
    check({"unanalysed storyboard", true, true, false});
    Analyse(one);
    check({"analysed storyboard", true, false, true});
    check({"analysed clip", false, false, true});
    QuilClipRef two = ImportCopy("model_25.mov", "two.mov");
    check({"one of two analysed", false, true, true});
    storyboard_->addClip(two);
    check({"storyboard with an unanalysed clip", true, true, false});
    // The flags follow an analysis that ends while the mode holds.
    Analyse(two);
    EXPECT_FALSE(pane->canAnalyze());
    EXPECT_TRUE(pane->canExport());
}

// ---- the second preview pane ----

TEST_F(BrowserTest, SecondPreviewFollowsThePreviewModeWithoutRadiosOrScreenMode) {
    auto* browser = new QuilMediaBrowserSplitViewController(model_, transport_);
    QWidget* window = Hold(browser, {1400, 700});
    QuilPreviewSplitViewController* preview = browser->previewPane();
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(preview->settingsPane(), nullptr);
    // findChildren searches the whole window, so neither the browser nor its preview may hold a
    // radio button.
    EXPECT_TRUE(window->findChildren<QRadioButton*>().isEmpty());
    EXPECT_EQ(preview->button("setInPoint"), nullptr);
    EXPECT_EQ(preview->minView2Width(), 320);

    QuilClipRef clip = ImportCopy("model_25.mov", "shown.mov");
    Analyse(clip);
    clip->deshaker()->setReady(true);
    Select(clip);
    ASSERT_EQ(preview->currentClip(), clip);
    // The controller is shared by the process. A known value is set, so the comparison after the
    // mode change shows that this preview leaves the screen mode alone.
    QuilAppController::sharedAppController().setScreenMode(0);
    const int redraws = preview->frameRedraws();
    model_->setViewMode(2);
    ASSERT_EQ(model_->previewMode(), 2u);
    EXPECT_FALSE(preview->preview()->watermarkHidden());
    EXPECT_GT(preview->frameRedraws(), redraws);
    EXPECT_EQ(QuilAppController::sharedAppController().screenMode(), 0);
    model_->setViewMode(0);
    EXPECT_TRUE(preview->preview()->watermarkHidden());
}

TEST_F(BrowserTest, SecondPreviewAnalyzeItemOpensTheSingleClipPanel) {
    auto* browser = new QuilMediaBrowserSplitViewController(model_, transport_);
    QWidget* window = Hold(browser, {1400, 700});
    QuilClipRef clip = ImportCopy("model_25.mov", "todo.mov");
    Select(clip);
    QuilPreviewSplitViewController* preview = browser->previewPane();
    ASSERT_TRUE(WaitFor([&] { return preview->analyzeVisible(); }, kHangGuard));
    preview->button("analyzeItem")->click();
    const auto panels = window->findChildren<QuilAnalyzeClipPanel*>();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels.front()->currentClip(), clip);
    // The fake run does not end by itself, so it is still in flight here and stays so until finish
    // is called.
    EXPECT_TRUE(clip->runInFlight());
    std::static_pointer_cast<ModelTest::FakeAnalysis>(clip->quilAnalysis())->finish(true);
    // The panel may be deleted or only hidden. The search is done first, so panels.front() is
    // followed only while some panel is still found in the window.
    EXPECT_TRUE(WaitFor([&] { return window->findChildren<QuilAnalyzeClipPanel*>().isEmpty() || !panels.front()->isVisible(); }, kHangGuard));
}

// ---- the four-row settings pane ----

TEST_F(BrowserTest, FourRowsForTheSelectedClipAlsoInStoryboardMode) {
    QuilClipRef loose = ImportCopy("model_25.mov", "loose.mov");
    QuilClipRef a = ImportCopy("model_25.mov", "a.mov");
    QuilClipRef b = ImportCopy("model_25.mov", "b.mov");
    auto* settings = new QuilSettingsSplitViewController(pool_);
    Hold(settings, {320, 700});
    // The pool selects its first clip when clips arrive; clear that to start from none.
    pool_->setSelection({});
    MainQueuePump();
    EXPECT_EQ(settings->numberOfRows(), 0);
    EXPECT_EQ(settings->tableView()->rowCount(), 0);

    Select(a);
    ASSERT_EQ(settings->numberOfRows(), 4);
    for (int row = 0; row < 4; ++row) {
        ASSERT_NE(settings->cell(row), nullptr) << row;
        EXPECT_EQ(settings->cell(row)->objectName().toStdString(), QuilSettingsSplitViewController::kRowIdentifiers[row]);
        EXPECT_EQ(settings->cell(row)->objectValue(), a) << row;
    }

    // In storyboard mode the pool's list is filtered: the selected storyboard clip is shown,
    // not the clip at the same place of the pool's own list.
    storyboard_->addClip(b);
    // The storyboard order is b, a while the pool's is loose, a, b. Row 0 of the filtered list is
    // b, but index 0 of the pool is loose, so a row number applied to the wrong list would show
    // loose.
    storyboard_->addClip(a);
    transport_->setStoryboardMode(true);
    Select(b);
    ASSERT_EQ(pool_->selectedClip(), b);
    for (int row = 0; row < 4; ++row) EXPECT_EQ(settings->cell(row)->objectValue(), b) << row;
    EXPECT_NE(settings->cameraCell()->objectValue(), loose);
    transport_->setStoryboardMode(false);
}

TEST_F(BrowserTest, MethodMenuFollowsTheShownClipOnly) {
    QuilClipRef a = ImportCopy("model_25.mov", "a.mov");
    QuilClipRef b = ImportCopy("model_25.mov", "b.mov");
    // The two doubles differ in both method count and current method, so the menu shows which one
    // it was filled from.
    auto cmosA = NotifyingCmos::Make(3, 2);
    auto cmosB = NotifyingCmos::Make(2, 1);
    // Set before the pane exists, since the camera row asks for a clip's methods when it shows the
    // clip. Clips other than a and b have none.
    SetCmosMethodsFactory([&](const QuilClipRef& clip) -> std::shared_ptr<IQuilCmosMethods> {
        if (clip == a) return cmosA;
        if (clip == b) return cmosB;
        return nullptr;
    });
    auto* settings = new QuilSettingsSplitViewController(pool_);
    Hold(settings, {320, 700});
    Select(a);
    QuilCameraSettingsCellView* cell = settings->cameraCell();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->count(), 3);
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentIndex(), 2);
    EXPECT_EQ(cmosA->observationCount(), 1u);

    Select(b);
    // The row's cell is reused for the next clip, so it has to let go of A's notifier itself.
    EXPECT_EQ(settings->cameraCell(), cell);
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->count(), 2);  // B's own menu
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentIndex(), 1);
    EXPECT_EQ(cmosA->observationCount(), 0u);
    cmosA->setUnshearMethodType(0);  // A no longer moves the pop-up
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentIndex(), 1);
    cmosB->setUnshearMethodType(0);  // B does
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentIndex(), 0);

    // From method 2 the toggle selects "Standard".
    Select(a);
    // A was left at 0 above; this moves it to 2 through a notification, which also shows that
    // observing resumed.
    cmosA->setUnshearMethodType(2);
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentIndex(), 2);
    EXPECT_TRUE(cell->cmosState());
    // cmosState is true for method 2, so the first toggle goes to 0 and the second away from it.
    cell->toggleCMOS();
    EXPECT_EQ(cmosA->unshearMethodType(), 0);
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentText(), "Standard");
    cell->toggleCMOS();
    EXPECT_EQ(cell->cmosOptionsPopUpButton()->currentText(), "Quick Repair");
    // Choosing in the pop-up runs setCMOS.
    cell->cmosOptionsPopUpButton()->activated(2);
    EXPECT_EQ(cmosA->unshearMethodType(), 2);

    // Without a selection the rows, and their observations, go.
    pool_->setSelection({});
    MainQueuePump();
    // Removed cells are deleted late, so the flush comes before the observation count is read.
    ShellTest::Flush();
    EXPECT_EQ(settings->numberOfRows(), 0);
    EXPECT_EQ(cmosA->observationCount(), 0u);
}

}  // namespace

namespace {

// With the engine bridge's own analysis the settings rows edit and follow its settings.
TEST_F(BrowserTest, SettingsRowsEditTheBridgeAnalysis) {
    // The application is prepared before the import. The clip must carry the bridge's own analysis
    // here, not the fake of the other tests, and the null check stops the test otherwise.
    QuilShell::PrepareApplication();
    QuilClipRef clip = ImportCopy("model_25.mov", "bridge.mov");
    ASSERT_NE(BridgeAnalysisOf(clip), nullptr);
    auto analysis = BridgeAnalysisOf(clip);
    auto* settings = new QuilSettingsSplitViewController(pool_);
    Hold(settings, {320, 900});
    Select(clip);
    ASSERT_EQ(settings->numberOfRows(), 4);
    EXPECT_EQ(settings->cameraCell()->cmosOptionsPopUpButton()->count(), 3);
    EXPECT_EQ(settings->cameraCell()->cmosOptionsPopUpButton()->currentText(), "Standard");
    for (int row = 1; row < 4; ++row) EXPECT_TRUE(settings->cell(row)->isEnabled()) << row;

    // The cast is unchecked and relies on the row at index 3 being an analysis settings cell. The
    // control itself goes through qobject_cast, which turns a wrong kind of widget into null for
    // the assertion.
    auto* balances = static_cast<QuilAnalysisSettingsCell*>(settings->cell(3));
    auto* zoom = qobject_cast<QCheckBox*>(balances->control("zoomEnabled"));
    ASSERT_NE(zoom, nullptr);
    // The starting state is read, not assumed, so the click is checked as an inversion.
    const bool before = analysis->zoomEnabled();
    EXPECT_EQ(zoom->isChecked(), before);
    zoom->click();
    EXPECT_EQ(analysis->zoomEnabled(), !before);
    analysis->setZoomFactor(40);  // the slider follows the analysis
    auto* factor = qobject_cast<QSlider*>(balances->control("zoomFactor"));
    ASSERT_NE(factor, nullptr);
    EXPECT_EQ(factor->value(), 40);
    auto* pan = static_cast<QuilAnalysisSettingsCell*>(settings->cell(1));
    // Written to the analysis without touching the row; the inverted value makes sure there is a
    // change to follow.
    analysis->setDynamicCamEnabled(!analysis->dynamicCamEnabled());
    EXPECT_EQ(qobject_cast<QCheckBox*>(pan->control("dynamicCamEnabled"))->isChecked(), analysis->dynamicCamEnabled());
    // The rows let go of the analysis with the clip.
    const size_t observed = analysis->observationCount();
    pool_->setSelection({});
    MainQueuePump();
    // Compared as less-than, since other observers of the analysis may stay.
    EXPECT_LT(analysis->observationCount(), observed);
}

}  // namespace
