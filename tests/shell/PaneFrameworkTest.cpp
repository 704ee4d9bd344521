/*
 * Checks split-view panes, colour helpers and the clip settings cell without the full application.
 * Leaf panes with fixed limits go into a test split, which installs them when its view loads, so
 * tests ask for the view before they read limits or children. The settings tests install a factory
 * that hands out one shared rolling-shutter double, so whatever the cell writes can be read back
 * from that object. Clips come from a real media pool, whose loading finishes only while the main
 * queue is pumped.
 */
#include <QLabel>
#include <QSettings>
#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "model/QuilMediaPool.h"
#include "panes/QuilSettingsSplitViewLx.h"
#include "platform/Dispatch.h"
#include "shell/QuilColors.h"
#include "shell/QuilViewController.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilShell;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

// A leaf pane with fixed limits.
class FakePane : public QuilViewController {
public:
    FakePane(double minW, double minH) : minW_(minW), minH_(minH) {}
    double minWidth() const override { return minW_; }
    double minHeight() const override { return minH_; }

private:
    double minW_, minH_;
};

// A two-pane split with configurable children and orientation.
class FakeSplit : public QuilSplitViewController {
public:
    // The pointers are only stored here; attachment waits for viewDidLoad. Either child may be
    // null, which leaves that side empty. The split's own minimums matter when the first pane is
    // missing.
    FakeSplit(bool vertical, QuilViewController* a, QuilViewController* b, double minW = 0, double minH = 0)
        : vertical_(vertical), a_(a), b_(b), minW_(minW), minH_(minH) {}
    double minWidth() const override { return minW_; }
    double minHeight() const override { return minH_; }
    using QuilSplitViewController::setViewController1;

protected:
    bool verticalSplit() const override { return vertical_; }
    void viewDidLoad() override {
        if (a_) setViewController1(a_);
        if (b_) setViewController2(b_);
    }

private:
    bool vertical_;
    QuilViewController* a_;
    QuilViewController* b_;
    double minW_, minH_;
};

TEST(PaneFramework, LimitsAlongTheSplitAxis) {
    // Side by side: widths; stacked: heights; a missing first pane answers for itself.
    FakeSplit side(true, new FakePane(300, 100), new FakePane(200, 50));
    side.view();
    EXPECT_EQ(side.minView1Width(), 300);
    EXPECT_EQ(side.minView2Width(), 200);
    EXPECT_EQ(side.maxView1Width(), 0);  // no drag: no cap
    FakeSplit stacked(false, new FakePane(300, 100), new FakePane(200, 50));
    stacked.view();
    // Despite its name, the method returns a height for a stacked split: 100 comes from the first
    // pane's minHeight, not its width of 300.
    EXPECT_EQ(stacked.minView1Width(), 100);
    EXPECT_EQ(stacked.minView2Width(), 50);
    FakeSplit empty(false, nullptr, new FakePane(10, 20), 640, 480);
    empty.view();
    // With no first pane the split's own minimum along the axis is used, so 480 and not 640.
    EXPECT_EQ(empty.minView1Width(), 480);

    // A nested split of the same orientation sums its panes.
    auto* inner = new FakeSplit(true, new FakePane(100, 1), new FakePane(50, 1));
    FakeSplit outer(true, new FakePane(10, 1), inner);
    outer.view();
    // The inner split's own minWidth is 0, so 150 can only come from adding its children, 100 +
    // 50.
    EXPECT_EQ(outer.minView2Width(), 150);
    // Divider 0 is constrained by the panes; other dividers keep the proposal.
    outer.view()->resize(1000, 100);
    // The proposal of 3 is raised to the first pane's minimum of 10.
    EXPECT_EQ(outer.constrainMinCoordinate(3, 0), 10);
    // The second pane must keep 150, so in a splitter 1000 wide a proposal of 990 would drop to
    // 850.
    EXPECT_EQ(outer.constrainMaxCoordinate(990, 0), outer.splitView()->width() - 150);
    EXPECT_EQ(outer.constrainMinCoordinate(3, 1), 3);
}

TEST(PaneFramework, RemovingAChildTwiceDetachesItOnce) {
    auto* a = new FakePane(1, 1);
    auto* b = new FakePane(1, 1);
    FakeSplit split(true, a, b);
    split.view();
    ASSERT_EQ(split.subviewControllers().size(), 2u);
    EXPECT_EQ(a->containerViewController(), &split);
    EXPECT_EQ(a->view()->parentWidget(), split.view1());
    split.removeSubviewController(a);
    EXPECT_EQ(split.subviewControllers().size(), 1u);
    EXPECT_EQ(a->containerViewController(), nullptr);
    EXPECT_EQ(a->view()->parentWidget(), nullptr);
    // Removing a child that has already left must not disturb b, which is still attached.
    split.removeSubviewController(a);
    EXPECT_EQ(split.subviewControllers().size(), 1u);
    FakePane stranger(1, 1);
    split.removeSubviewController(&stranger);
    split.removeSubviewController(nullptr);
    EXPECT_EQ(split.subviewControllers().size(), 1u);
    // Taking down the split's view also releases the children that remain, so b loses its
    // container without a removal call of its own.
    split.removeViewFromContainerView();
    EXPECT_TRUE(split.subviewControllers().empty());
    EXPECT_EQ(b->containerViewController(), nullptr);
}

TEST(PaneFramework, GeometryKeysAndRectText) {
    // The text holds origin, then size: 690 is the height, not the bottom edge.
    EXPECT_EQ(QuilSplitViewController::RectText(QRect(0, 28, 1280, 690)), "{{0, 28}, {1280, 690}}");
    EXPECT_EQ(QuilSplitViewController::RectFromText("{{0, 28}, {1280, 690}}"), QRect(0, 28, 1280, 690));
    EXPECT_EQ(QuilSplitViewController::RectFromText("nonsense"), QRect());
    QuilSettingsSplitViewControllerLx pane(nullptr);
    EXPECT_EQ(pane.savedSplitViewFrameIdentifier(), "QuilSettingsSplitViewControllerLxSplitViewFrame");
    EXPECT_EQ(pane.savedSplitViewPositionIdentifier(), "QuilSettingsSplitViewControllerLxSplitViewPosition");
}

TEST(Colours, Palette) {
    EXPECT_EQ(QuilColors::quilCellViewBackgroundColor(), QuilColors::quilToolbarBackgroundColor());
    // Alpha sits in the top byte: 0x80 gives 128, followed by red 0xFF, green 0 and blue 0.
    const QColor c = QuilColors::colorWithARGB(0x80FF0000u);
    EXPECT_EQ(c.red(), 255);
    EXPECT_EQ(c.green(), 0);
    EXPECT_EQ(c.blue(), 0);
    EXPECT_EQ(c.alpha(), 128);
    EXPECT_EQ(QuilColors::quilAppColor(), QColor(62, 62, 62));
}

// ---- the settings cell against a double of the rolling-shutter methods ----

class FakeCmos : public IQuilCmosMethods {
public:
    int64_t unshearMethodType() const override { return index; }
    // An index outside 0 to 2 is dropped silently and the last valid choice stays.
    void setUnshearMethodType(int64_t i) override {
        if (i >= 0 && i < 3) index = i;
    }
    int64_t methodCount() const override { return 3; }
    int64_t index = 0;
};

class SettingsCellTest : public ::testing::Test {
protected:
    void SetUp() override {
        cmos_ = std::make_shared<FakeCmos>();
        // The clip argument is ignored, so every clip shares one double and its index shows writes
        // made for any of them.
        SetCmosMethodsFactory([this](const QuilClipRef&) { return cmos_; });
        pool_ = QuilMediaPool::create();
    }
    void TearDown() override {
        // The factory captures this fixture, so it is cleared before the fixture goes away.
        // Pumping afterwards runs queued work while the pool and the double still exist.
        SetCmosMethodsFactory(nullptr);
        MainQueuePump();
    }
    QuilClipRef Add() {
        pool_->addFile(TestMovies::Path("model_25.mov"));
        // Adding a file completes asynchronously, so the queue is pumped until the pool reports
        // completion or the guard time runs out.
        EXPECT_TRUE(MainQueuePumpUntil([&] { return pool_->addFilesCompleted(); }, kHangGuard));
        return pool_->clips().back();
    }
    ModelTest::FakeBridge bridge_;
    std::shared_ptr<FakeCmos> cmos_;
    std::shared_ptr<QuilMediaPool> pool_;
};

TEST_F(SettingsCellTest, RollingShutterControlsAndTexts) {
    QuilClipRef clip = Add();
    QuilCameraSettingsCellViewLx cell;
    EXPECT_FALSE(cell.cmosState());
    cell.setCmosState(true);  // no clip: nothing
    EXPECT_EQ(cmos_->index, 0);
    cell.setObjectValue(clip);
    // Any non-zero method counts as on, but switching on always selects method 1, even when 2 was
    // active.
    cmos_->index = 2;
    EXPECT_TRUE(cell.cmosState());
    cell.setCmosState(true);
    EXPECT_EQ(cmos_->index, 1);
    cell.toggleCMOS();
    EXPECT_EQ(cmos_->index, 0);
    cell.toggleCMOS();
    EXPECT_EQ(cmos_->index, 1);
    cell.setCMOS(7);  // outside the menu
    EXPECT_EQ(cmos_->index, 1);
    EXPECT_EQ(cell.duration()->text(), "0m 03.00s");
    EXPECT_EQ(cell.inPoint()->text(), "00:00:00:00");
    // At 25 frames a second, frame 25 is one second in, so the in point moves to 00:00:01:00 and
    // the duration falls from 3 to 2 seconds. The cell picks this up without being given the clip
    // again.
    clip->setStartFrame(25);
    EXPECT_EQ(cell.inPoint()->text(), "00:00:01:00");
    EXPECT_EQ(cell.duration()->text(), "0m 02.00s");

    struct Case {
        double seconds;
        const char* text;
    };
    // Rounding to hundredths comes before the split into minutes, so 59.999 carries over to 1m
    // 00.00s instead of showing 60 seconds. Hours appear only once there is a full one.
    for (const Case& c : {Case{75.5, "1m 15.50s"}, Case{3600, "1h 0m 00.00s"}, Case{59.999, "1m 00.00s"}, Case{10.2, "0m 10.20s"}})
        EXPECT_EQ(QuilCameraSettingsCellViewLx::DurationText(c.seconds).toStdString(), c.text);

    // Reselecting keeps one set of observations; another clip moves them.
    const size_t observations = clip->observationCount();
    cell.setObjectValue(clip);
    EXPECT_EQ(cell.observationCount(), 3u);
    EXPECT_EQ(clip->observationCount(), observations);
    QuilClipRef other = pool_->cloneClip(clip);
    cell.setObjectValue(other);
    // The old clip must lose exactly the three observations the cell held, or it would keep
    // notifying a cell that shows another clip.
    EXPECT_EQ(clip->observationCount(), observations - 3);
    EXPECT_EQ(cell.observationCount(), 3u);
    cell.setObjectValue(nullptr);
    EXPECT_EQ(cell.observationCount(), 0u);
}

TEST_F(SettingsCellTest, ThePaneShowsThePoolsSelectedClipInStoryboardOrder) {
    QuilClipRef a = Add();
    QuilClipRef b = pool_->cloneClip(a);
    QuilSettingsSplitViewControllerLx pane(pool_);
    pane.view();
    EXPECT_EQ(pane.cell()->objectValue(), nullptr);
    pool_->setSelectedClip(b);
    EXPECT_EQ(pane.cell()->objectValue(), b);
    // Only b on the storyboard: its arranged position 0 is a different pool index.
    b->setStoryboard(true);
    pool_->setStoryboardFilter([](const QuilClip& c) { return c.storyboard(); });
    // Selection indexes count within the filtered arrangement; read as a pool index, 0 would show
    // a.
    pool_->setSelection({0});
    EXPECT_EQ(pane.cell()->objectValue(), b);
    pool_->setStoryboardFilter(nullptr);
    EXPECT_EQ(pane.view1()->width() <= 320, true);
}

}  // namespace
