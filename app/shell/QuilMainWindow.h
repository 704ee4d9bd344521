// The main window and the panes that carry the others: the toolbar pane (a 28 px row with the
// title and the import, analyse, export and close buttons, above the master pane), the master
// pane (the preview pane above a 150 px timeline slot) and the window controller, which keeps
// the window's minimum size in step with the pane tree and builds the menus from the model's
// menu table (QActions by tag, enabled by the model's validation).
#pragma once

#include <memory>
#include <vector>

#include <QMainWindow>
#include <QMargins>
#include <QRect>

#include "KeyObserver.h"
#include "QuilViewController.h"
#include "panes/QuilTimelineViewSplitViewControllerLx.h"

class QAction;
class QPushButton;

namespace QuilModel {
class QuilClip;
class TransportObject;
}

namespace QuilShell {

class QuilModelObject;
class QuilPreviewSplitViewControllerLx;

class QuilMasterSplitViewController : public QuilSplitViewController {
    Q_OBJECT
public:
    QuilMasterSplitViewController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                                  QObject* parent = nullptr);
    double minWidth() const override { return 1280; }
    double minHeight() const override { return 632; }
    QuilPreviewSplitViewControllerLx* previewPane() const;
    QuilTimelineViewSplitViewController* timelinePane() const;

protected:
    bool verticalSplit() const override { return false; }
    bool savesGeometry() const override { return false; }
    void viewDidLoad() override;

private:
    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
};

class QuilToolbarSplitViewController : public QuilSplitViewController {
    Q_OBJECT
public:
    QuilToolbarSplitViewController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                                   QObject* parent = nullptr);
    double minWidth() const override { return 1280; }
    double minHeight() const override { return 28; }
    double constrainMinCoordinate(double, int) const override { return 28; }
    double constrainMaxCoordinate(double, int) const override { return 28; }
    QuilMasterSplitViewController* masterPane() const;
    QPushButton* button(const char* name) const;
    bool canAnalyze() const { return canAnalyze_; }
    bool canExport() const { return canExport_; }
    bool canClose() const { return canClose_; }
    bool canSetPreviewMode() const { return canSetPreviewMode_; }
    // Storyboard flags for the toolbar's controls: no code sets them (storyboard mode is not
    // reachable from the window); the toolbar follows the model's and the transport's
    // storyboard state without changing them.
    bool storyboardMode() const { return storyboardMode_; }
    bool videoOffMode() const { return videoOffMode_; }
    void setVideoOffMode(bool on) { videoOffMode_ = on; }

protected:
    bool verticalSplit() const override { return false; }
    void viewDidLoad() override;

private:
    void update();
    void updateOnSetStoryboardModeActive() {}
    void setStoryBoardModeInternal(bool) {}
    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    KeyObserver observer_;
    bool canAnalyze_ = false, canExport_ = false, canClose_ = false, canSetPreviewMode_ = false;
    bool storyboardMode_ = false, videoOffMode_ = false;
};

class QuilWindowController : public QMainWindow {
    Q_OBJECT
public:
    QuilWindowController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                         QWidget* parent = nullptr);
    ~QuilWindowController() override;
    QuilToolbarSplitViewController* toolbarViewController() const { return toolbar_; }
    QWidget* rootViewContainer() const { return root_; }
    // 1280x739 (a 1280x720 picture area under the menu bar), with room for the window
    // manager's frame (kAssumedFrame until it is known) within the screen's free area.
    QSize DefaultSize() const;
    static const QMargins kAssumedFrame;
    // The window's geometry (without its frame) that puts its frame within `available`: the
    // size bounded by the room left for the frame (never below `least`), the frame moved
    // inside; a window that fits stays where it is.
    static QRect FitFrame(const QRect& geometry, const QMargins& frame, const QRect& available, const QSize& least);
    // Fits the window's frame into its screen's free area once the frame is known (after the
    // window manager framed the shown window); true when it was known.
    bool fitFrameToScreen();
    // Both splits are stacked: the panes' widths give the width, the heights add up.
    QSize calculateMinSize() const;
    void updateWindowMinMaxSizes();
    // The action of a menu tag pair, or null.
    QAction* menuAction(int menuTag, int itemTag) const;
    void validateMenus();
    // The transport menu's eight items, validated by the timeline pane.
    void validateTransportMenu();
    // Analysed clips of the pool whose stabilised movie was not exported (neither marked
    // exported nor written by a clip export since this window opened): their analyses go when
    // the application quits.
    int unexportedAnalysedClips() const;
    // Help > About Quillane Lx: the application's name and version and the engine's version.
    QString aboutText() const;
    // Help > Check for Updates: asks the update server and tells the outcome, also when the
    // build names no server or nothing newer is offered (a newer offer opens the update window).
    void checkForUpdatesAndTell();

protected:
    // File > Quit and the window's close control: with unexported analysed clips, the user is
    // asked first; the application ends when this, its last window, closes.
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    bool framePending_ = false;  // the first show's frame is still to be fitted
    bool shownOnce_ = false;     // the first show happened
    void buildMenus();
    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    QWidget* root_ = nullptr;
    QuilToolbarSplitViewController* toolbar_ = nullptr;
    KeyObserver observer_;
    std::vector<std::weak_ptr<QuilModel::QuilClip>> written_;  // clips whose movies were written
};

}  // namespace QuilShell
