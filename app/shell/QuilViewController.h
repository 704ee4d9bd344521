// The main window is a tree of panes. A QuilViewController owns a view (built on first ask),
// keeps a list of child controllers and its parent, puts its view into a container widget and
// takes it out again, and answers minimum and maximum sizes (0: no limit). A
// QuilSplitViewController owns a two-pane splitter whose containers hold two child panes; it
// turns its children's limits into divider limits and writes its frame and divider position
// into QSettings under "<Class>SplitViewFrame" ("{{x, y}, {w, h}}") and
// "<Class>SplitViewPosition". Main thread only.
#pragma once

#include <vector>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QSplitter;

namespace QuilShell {

class QuilViewController : public QObject {
    Q_OBJECT
public:
    explicit QuilViewController(QObject* parent = nullptr);
    ~QuilViewController() override;

    // The view, built (viewWillLoad, loadView, viewDidLoad) on the first ask.
    QWidget* view();
    bool isViewLoaded() const { return view_ != nullptr; }

    const std::vector<QuilViewController*>& subviewControllers() const { return children_; }
    QuilViewController* containerViewController() const { return container_; }
    // Appends the child and makes this controller its container.
    void addSubviewController(QuilViewController* child);
    // Nothing for null or a controller that is not a child; else the child's view leaves its
    // container and the child is detached.
    void removeSubviewController(QuilViewController* child);
    // Puts the view (loaded when needed) into the container, filling it.
    void insertViewIntoContainerView(QWidget* container);
    // Tears the subtree down: children first, then this view leaves its container.
    void removeViewFromContainerView();

    virtual double minWidth() const { return 0; }
    virtual double maxWidth() const { return 0; }
    virtual double minHeight() const { return 0; }
    virtual double maxHeight() const { return 0; }

protected:
    // Builds the view; the default is an empty widget.
    virtual QWidget* loadView();
    virtual void viewWillLoad() {}
    virtual void viewDidLoad() {}
    virtual void viewWillUnload();
    virtual void viewDidUnload() {}

private:
    QPointer<QWidget> view_;
    std::vector<QuilViewController*> children_;
    QuilViewController* container_ = nullptr;
};

class QuilSplitViewController : public QuilViewController {
    Q_OBJECT
public:
    explicit QuilSplitViewController(QObject* parent = nullptr);
    ~QuilSplitViewController() override;

    QSplitter* splitView() const { return splitView_; }
    QWidget* view1() const { return view1_; }
    QWidget* view2() const { return view2_; }
    QuilViewController* viewController1() const { return vc1_; }
    QuilViewController* viewController2() const { return vc2_; }
    // Side by side ("vertical" divider) or stacked.
    bool isVertical() const;

    // Limits along the split axis ("width" means that extent).
    double minWidthOfSubviewController(const QuilViewController* c) const;
    virtual double minView1Width() const;
    virtual double maxView1Width() const;
    virtual double minView2Width() const;
    virtual double maxView2Width() const;
    const QuilSplitViewController* nestedSubview2SplitViewControllerWithSameIsVerticalOrientationAsParent(
        const QuilSplitViewController* start) const;
    // Divider limits for divider 0 (other dividers keep the proposed coordinate).
    virtual double constrainMinCoordinate(double proposed, int divider) const;
    virtual double constrainMaxCoordinate(double proposed, int divider) const;

    QString savedSplitViewIdentifier() const;
    QString savedSplitViewFrameIdentifier() const { return savedSplitViewIdentifier() + "Frame"; }
    QString savedSplitViewPositionIdentifier() const { return savedSplitViewIdentifier() + "Position"; }
    void saveSize();
    void restoreSavedSize();
    static QString RectText(const QRect& r);
    static QRect RectFromText(const QString& text);

protected:
    // The split view's orientation: side by side when true.
    virtual bool verticalSplit() const { return true; }
    // Whether this pane writes its geometry.
    virtual bool savesGeometry() const { return true; }
    QWidget* loadView() override;
    // Follows the pattern of every pane: create, store, load, add, insert.
    void setViewController1(QuilViewController* child);
    void setViewController2(QuilViewController* child);
    // Applies the limits to the containers (after the children are in).
    void applyLimits();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeChild(QuilViewController* child, QWidget* container);
    QSplitter* splitView_ = nullptr;
    QWidget* view1_ = nullptr;
    QWidget* view2_ = nullptr;
    QPointer<QuilViewController> vc1_, vc2_;
    bool restoringSavedSize_ = false;
};

}  // namespace QuilShell
