/*
 * Builds pane views on demand, links controllers into a tree and takes subtrees apart again. The
 * split variant must have its view loaded before children are set, because loadView creates the
 * two containers they go into; the children's minimum sizes are then copied onto those containers.
 * Resizes and divider drags both lead to saveSize, and restoreSavedSize reads the values back,
 * outer splits before nested ones. A flag keeps the resizes caused by restoring from being saved.
 */
#include "QuilViewController.h"

#include <QPainter>
#include <QSplitterHandle>

#include <algorithm>

#include <QEvent>
#include <QRegularExpression>
#include <QSettings>
#include <QSplitter>
#include <QVBoxLayout>

namespace QuilShell {

// ---- QuilViewController ----

QuilViewController::QuilViewController(QObject* parent) : QObject(parent) {}

// Only unlinks the tree. Children whose QObject parent is this controller are still alive here,
// since ~QObject deletes them after this body has run.
QuilViewController::~QuilViewController() {
    for (QuilViewController* child : children_) child->container_ = nullptr;
    children_.clear();
    container_ = nullptr;
}

// view_ is assigned only after loadView returns, so loadView must not call view(): it would start
// building again. If the widget is deleted elsewhere, the QPointer turns null and the next call
// builds a new one.
QWidget* QuilViewController::view() {
    if (!view_) {
        viewWillLoad();
        view_ = loadView();
        if (view_) viewDidLoad();
    }
    return view_;
}

QWidget* QuilViewController::loadView() { return new QWidget(); }

void QuilViewController::viewWillUnload() {
    // removeSubviewController erases from children_, which would invalidate a loop over the list
    // itself.
    const auto copy = children_;
    for (QuilViewController* child : copy) removeSubviewController(child);
}

// Stores a plain pointer and takes no ownership; placeChild sets the QObject parent separately.
void QuilViewController::addSubviewController(QuilViewController* child) {
    if (!child) return;
    children_.push_back(child);
    child->container_ = this;
}

void QuilViewController::removeSubviewController(QuilViewController* child) {
    const auto it = std::find(children_.begin(), children_.end(), child);
    if (!child || it == children_.end()) return;
    child->removeViewFromContainerView();
    child->container_ = nullptr;
    // Searched again because the teardown above runs overridable hooks that may alter the list and
    // invalidate the first iterator.
    children_.erase(std::find(children_.begin(), children_.end(), child));
}

void QuilViewController::insertViewIntoContainerView(QWidget* container) {
    QWidget* v = view();
    if (!container || !v) return;
    if (!container->layout()) {
        auto* layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    v->resize(container->size());
    container->layout()->addWidget(v);
}

// The widget is detached but not deleted, so isViewLoaded() stays true and a later insertion
// reuses it without another loadView. The children leave the list in viewWillUnload, so an
// override that skips the base version keeps them listed.
void QuilViewController::removeViewFromContainerView() {
    for (QuilViewController* child : children_) {
        child->removeViewFromContainerView();
        child->container_ = nullptr;
    }
    viewWillUnload();
    if (view_) {
        if (QWidget* parent = view_->parentWidget(); parent && parent->layout()) parent->layout()->removeWidget(view_);
        view_->setParent(nullptr);
    }
    viewDidUnload();
}

// ---- QuilSplitViewController ----

namespace {
// Dividers drawn black. (A style sheet would do the same but take the panes' palettes from
// every widget below it.)
class BlackDivider : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

class BlackDividerSplitter : public QSplitter {
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle* createHandle() override { return new BlackDivider(orientation(), this); }
};
}  // namespace

QuilSplitViewController::QuilSplitViewController(QObject* parent) : QuilViewController(parent) {}

QuilSplitViewController::~QuilSplitViewController() {
    if (isViewLoaded() && view()) view()->removeEventFilter(this);
}

QWidget* QuilSplitViewController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // Qt names the direction in which the panes are laid out, not that of the divider: a vertical
    // divider is Qt::Horizontal.
    splitView_ = new BlackDividerSplitter(verticalSplit() ? Qt::Horizontal : Qt::Vertical, root);
    splitView_->setObjectName(savedSplitViewIdentifier());
    splitView_->setChildrenCollapsible(false);
    splitView_->setHandleWidth(1);
    view1_ = new QWidget(splitView_);
    view2_ = new QWidget(splitView_);
    // The order gives view1_ index 0 and view2_ index 1, which setSizes in restoreSavedSize relies
    // on.
    splitView_->addWidget(view1_);
    splitView_->addWidget(view2_);
    layout->addWidget(splitView_);
    root->installEventFilter(this);
    connect(splitView_, &QSplitter::splitterMoved, this, [this] { saveSize(); });
    return root;
}

bool QuilSplitViewController::eventFilter(QObject* watched, QEvent* event) {
    // The loaded check comes first because view() would otherwise build a view just to compare it.
    if (event->type() == QEvent::Resize && isViewLoaded() && watched == view()) saveSize();
    return QuilViewController::eventFilter(watched, event);
}

bool QuilSplitViewController::isVertical() const { return splitView_ ? splitView_->orientation() == Qt::Horizontal : verticalSplit(); }

// The child becomes owned by this controller even when it has no view, but only a child with a
// view joins the tree.
void QuilSplitViewController::placeChild(QuilViewController* child, QWidget* container) {
    if (!child) return;
    child->setParent(this);
    if (child->view()) {
        addSubviewController(child);
        child->insertViewIntoContainerView(container);
    }
}

void QuilSplitViewController::setViewController1(QuilViewController* child) {
    // The first child keeps the slot and later calls do nothing, until that child is deleted and
    // the QPointer reads null.
    if (vc1_) return;
    vc1_ = child;
    placeChild(child, view1_);
}

void QuilSplitViewController::setViewController2(QuilViewController* child) {
    if (vc2_) return;
    vc2_ = child;
    placeChild(child, view2_);
}

double QuilSplitViewController::minWidthOfSubviewController(const QuilViewController* c) const {
    if (!c) return 0;
    if (splitView_ && !isVertical()) return c->minHeight();
    return c->minWidth();
}

// Without a first child the controller's own minimum stands in.
double QuilSplitViewController::minView1Width() const { return minWidthOfSubviewController(vc1_ ? vc1_.data() : this); }

// Only a divider drag caps a pane; a window resize caps none.
double QuilSplitViewController::maxView1Width() const { return 0; }
// Zero means no limit, so the maximum branches of the constrain methods take effect only in a
// subclass that overrides these.
double QuilSplitViewController::maxView2Width() const { return 0; }

// Follows second panes downwards and returns the first split below start oriented like this one.
// For a side-by-side split holding a stacked split that holds another side-by-side split, the
// innermost is returned; the walk ends with null at a second pane that is no split.
const QuilSplitViewController* QuilSplitViewController::nestedSubview2SplitViewControllerWithSameIsVerticalOrientationAsParent(
    const QuilSplitViewController* start) const {
    const QuilSplitViewController* c = start;
    while (c) {
        auto* next = qobject_cast<const QuilSplitViewController*>(c->viewController2());
        if (!next) return nullptr;
        if (next->isVertical() == isVertical()) return next;
        c = next;
    }
    return nullptr;
}

double QuilSplitViewController::minView2Width() const {
    const QuilViewController* c = vc2_;
    if (auto* split = qobject_cast<const QuilSplitViewController*>(c); split && split != this) {
        const QuilSplitViewController* n = nestedSubview2SplitViewControllerWithSameIsVerticalOrientationAsParent(this);
        if (!n) n = split;
        // Both panes of the nested split must fit into this one pane: minima of 200 and 300 ask
        // for 500. A sum of 0 falls through to the child's own minimum.
        const double sum = n->minView1Width() + n->minView2Width();
        if (sum != 0) return sum;
    }
    return c ? minWidthOfSubviewController(c) : 0;
}

// Lowest divider position: the first pane's minimum, else what the second pane's maximum leaves.
// With an extent of 1000, no first minimum and a second maximum of 300, that is 700.
double QuilSplitViewController::constrainMinCoordinate(double proposed, int divider) const {
    if (divider != 0) return proposed;
    const double extent = splitView_ ? (isVertical() ? splitView_->width() : splitView_->height()) : 0;
    double r = proposed;
    if (minView1Width() != 0)
        r = minView1Width();
    else if (maxView2Width() != 0)
        r = extent - maxView2Width();
    return r == 0 ? proposed : r;
}

// Highest divider position, the mirror case: an extent of 1000 and a second minimum of 300 give
// 700.
double QuilSplitViewController::constrainMaxCoordinate(double proposed, int divider) const {
    if (divider != 0) return proposed;
    const double extent = splitView_ ? (isVertical() ? splitView_->width() : splitView_->height()) : 0;
    double r = proposed;
    if (maxView1Width() != 0)
        r = maxView1Width();
    else if (minView2Width() != 0)
        r = extent - minView2Width();
    return r == 0 ? proposed : r;
}

// The limits are copied as whole pixels, so a child whose minimum changes later needs another
// call.
void QuilSplitViewController::applyLimits() {
    if (!splitView_) return;
    const int min1 = static_cast<int>(minView1Width());
    const int min2 = static_cast<int>(minView2Width());
    if (isVertical()) {
        view1_->setMinimumWidth(min1);
        view2_->setMinimumWidth(min2);
    } else {
        view1_->setMinimumHeight(min1);
        view2_->setMinimumHeight(min2);
    }
}

// metaObject() yields the run-time class, so a subclass needs Q_OBJECT to get its own key.
// Instances of one class share their saved values, and renaming the class abandons them.
QString QuilSplitViewController::savedSplitViewIdentifier() const { return QString(metaObject()->className()).section("::", -1) + "SplitView"; }

QString QuilSplitViewController::RectText(const QRect& r) {
    return QString("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Fractions are cut off, so "{{10.5, 0}, {800, 600}}" gives x = 10; text that does not match gives
// a null rectangle.
QRect QuilSplitViewController::RectFromText(const QString& text) {
    static const QRegularExpression re(R"(\{\{\s*(-?[\d.]+),\s*(-?[\d.]+)\},\s*\{\s*(-?[\d.]+),\s*(-?[\d.]+)\}\})");
    const auto m = re.match(text);
    if (!m.hasMatch()) return {};
    return QRect(int(m.captured(1).toDouble()), int(m.captured(2).toDouble()), int(m.captured(3).toDouble()), int(m.captured(4).toDouble()));
}

void QuilSplitViewController::saveSize() {
    if (!splitView_ || restoringSavedSize_ || !savesGeometry()) return;
    QSettings settings;
    settings.setValue(savedSplitViewFrameIdentifier(), RectText(view()->geometry()));
    settings.setValue(savedSplitViewPositionIdentifier(), float(isVertical() ? view1_->width() : view1_->height()));
    settings.sync();
}

void QuilSplitViewController::restoreSavedSize() {
    if (!splitView_) return;
    // Setting the frame below can trigger a resize and thus saveSize, which would overwrite the
    // stored position before it is read.
    restoringSavedSize_ = true;
    QSettings settings;
    const QString frame = settings.value(savedSplitViewFrameIdentifier()).toString();
    if (!frame.isEmpty()) view()->setGeometry(RectFromText(frame));
    const float position = settings.value(savedSplitViewPositionIdentifier()).toFloat();
    if (position != 0) {
        const int total = isVertical() ? splitView_->width() : splitView_->height();
        // A saved 300 in a total of 1000 gives 300 and 700; in a total of 250 the second size
        // stops at 0 instead of going negative.
        splitView_->setSizes({int(position), std::max(0, total - int(position))});
    }
    for (QuilViewController* c : {vc1_.data(), vc2_.data()})
        if (auto* s = qobject_cast<QuilSplitViewController*>(c); s && s != this) s->restoreSavedSize();
    restoringSavedSize_ = false;
}

}  // namespace QuilShell
