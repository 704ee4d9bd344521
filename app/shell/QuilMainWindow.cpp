/*
 * Assembles the main window from nested splits: a toolbar above a master split, which holds the
 * preview above the timeline. The window controller puts the toolbar's view into its root widget,
 * takes its minimum size from the split controllers' limits and then builds the menus. Changes of
 * observed model and transport keys lead to handlers that read the state afresh and enable or
 * disable buttons and actions found by object name, so those names tie the pieces together. After
 * the first show the window is fitted to the screen once its frame is known, and closing it asks
 * first if analysed clips would be lost.
 */
#include "QuilMainWindow.h"

#include <algorithm>

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QTimer>

#include "Quillane.h"

#include "QuilAppController.h"
#include "QuilColors.h"
#include "QuilModel.h"
#include "export/QuilExporter.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "panes/QuilPanelSupport.h"
#include "panes/QuilPreviewSplitViewLx.h"
#include "update/QuilUpdateModel.h"

namespace QuilShell {

using namespace QuilModel;

namespace {
void Fill(QWidget* w, const QColor& c) { QuilColors::PaintDark(w, c); }
// Transport > Split Clip: a clip to split, outside the storyboard.
bool CanSplitClip(const TransportObject* t) { return t && !t->storyboardMode() && t->clip(); }
}  // namespace

// ---- master ----

QuilMasterSplitViewController::QuilMasterSplitViewController(std::shared_ptr<QuilModelObject> model,
                                                             std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilSplitViewController(parent), model_(std::move(model)), transport_(std::move(transport)) {}

// Null until viewDidLoad has set the pane, and also if the controller there is of another type;
// callers have to check.
QuilPreviewSplitViewControllerLx* QuilMasterSplitViewController::previewPane() const {
    return qobject_cast<QuilPreviewSplitViewControllerLx*>(viewController1());
}

QuilTimelineViewSplitViewController* QuilMasterSplitViewController::timelinePane() const {
    return qobject_cast<QuilTimelineViewSplitViewController*>(viewController2());
}

void QuilMasterSplitViewController::viewDidLoad() {
    setViewController1(new QuilPreviewSplitViewControllerLx(model_, transport_));
    setViewController2(new QuilTimelineViewSplitViewController(transport_, model_->mediaPool()));
    Fill(view2(), QuilColors::quilTimelineBackgroundColor());
    view2()->setFixedHeight(150);  // a window resize goes to the preview
    // The preview takes the spare height and the timeline none, in keeping with its fixed height.
    splitView()->setStretchFactor(0, 1);
    splitView()->setStretchFactor(1, 0);
    view1()->setMinimumHeight(480);
}

// ---- toolbar ----

QuilToolbarSplitViewController::QuilToolbarSplitViewController(std::shared_ptr<QuilModelObject> model,
                                                               std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilSplitViewController(parent), model_(std::move(model)), transport_(std::move(transport)) {}

QuilMasterSplitViewController* QuilToolbarSplitViewController::masterPane() const {
    return qobject_cast<QuilMasterSplitViewController*>(viewController2());
}

// Finds a button by the object name that viewDidLoad gave it; null when there is none.
QPushButton* QuilToolbarSplitViewController::button(const char* name) const {
    return view1() ? view1()->findChild<QPushButton*>(name) : nullptr;
}

void QuilToolbarSplitViewController::viewDidLoad() {
    setViewController2(new QuilMasterSplitViewController(model_, transport_));
    // Less the 2 px margins above and below, this leaves 24 px for the buttons.
    view1()->setFixedHeight(28);
    splitView()->setStretchFactor(0, 0);
    splitView()->setStretchFactor(1, 1);
    Fill(view1(), QuilColors::quilToolbarBackgroundColor());
    auto* row = new QHBoxLayout(view1());
    row->setContentsMargins(8, 2, 8, 2);
    auto* title = new QLabel("Quillane Lx", view1());
    title->setObjectName("appTitle");
    row->addWidget(title);
    row->addStretch(1);
    // The name given here is the key that button() and update() look for. If the two differ, the
    // button still works but is no longer enabled or disabled with the model. With `this` as the
    // context, the connection ends with the controller.
    auto add = [&](const char* name, const QString& text, auto action) {
        auto* b = new QPushButton(text, view1());
        b->setObjectName(name);
        b->setFlat(true);
        connect(b, &QPushButton::clicked, this, action);
        row->addWidget(b);
        return b;
    };
    // The click handlers borrow this pointer; model_ keeps the model alive as long as the
    // controller they are connected through.
    QuilModelObject* m = model_.get();
    add("import", tr("Import"), [m] { m->import(); });
    // Told apart from the preview's Analyze (one clip) by what it reads to assistive technology.
    QPushButton* analyze = add("analyze", tr("Analyze"), [m] { m->analyze(); });
    analyze->setAccessibleName(tr("Analyze every clip"));
    analyze->setAccessibleDescription(tr("Analyses every clip in the analysis queue, one after another"));
    add("export", tr("Export"), [m] { m->exportFile(); });
    add("close", tr("Close"), [m] { m->closeFile(); });
    // One handler serves these keys, since update() reads its flags afresh from the model and does
    // not care which key changed.
    for (const char* key : {"canAnalyze", "canExport", "canExportFile", "previewMode", "canSetPreviewMode", "canClose"})
        observer_.observe(model_, key, [this](const auto&) { update(); }, true);
    observer_.observe(model_, "canSetStoryboardMode", [this](const auto&) { updateOnSetStoryboardModeActive(); }, true);
    // The transport may be null, in which case the storyboard mode is not followed; the handler
    // can then use transport_ without a test.
    if (transport_)
        observer_.observe(transport_, "storyboardMode", [this](const auto&) { setStoryBoardModeInternal(transport_->storyboardMode()); }, true);
    applyLimits();
}

// The Export button follows canExportFile, not canExport. A button that is not found is skipped,
// so the flags are up to date even without the row.
void QuilToolbarSplitViewController::update() {
    canAnalyze_ = model_->canAnalyze();
    canExport_ = model_->canExportFile();
    canClose_ = model_->canClose();
    canSetPreviewMode_ = model_->canSetPreviewMode();
    if (auto* b = button("analyze")) b->setEnabled(canAnalyze_);
    if (auto* b = button("export")) b->setEnabled(canExport_);
    if (auto* b = button("close")) b->setEnabled(canClose_);
}

// ---- window ----

QuilWindowController::QuilWindowController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<TransportObject> transport,
                                           QWidget* parent)
    : QMainWindow(parent), model_(std::move(model)), transport_(std::move(transport)) {
    setObjectName("QuilMainWindow");
    setWindowTitle("Quillane Lx");
    root_ = new QWidget(this);
    root_->setObjectName("rootViewContainer");
    Fill(root_, QuilColors::quilAppColor());
    setCentralWidget(root_);
    // Made before the menus, because buildMenus ends up asking this controller's timeline pane
    // which transport items are valid.
    toolbar_ = new QuilToolbarSplitViewController(model_, transport_, this);
    if (toolbar_->view()) {
        toolbar_->insertViewIntoContainerView(root_);
        updateWindowMinMaxSizes();
    }
    buildMenus();
    for (const char* key : {"canAnalyze", "canExport", "canClose", "canSetPreviewMode", "currentClip"})
        observer_.observe(model_, key, [this](const auto&) { validateMenus(); });
    // Sets the first state of the items by hand; from here on the observed keys and the opening of
    // a menu do it.
    validateMenus();
    // The quit question's own record of the clips whose movies were written: the export panels'
    // marks do not last (the batch panel clears them when its queue ends).
    const auto& exporter = QuilExport::QuilExporter::exporter();
    // The exporter is captured as a raw pointer so that the handler does not keep it alive.
    observer_.observe(exporter, "exportDone", [this, exporter = exporter.get()](const auto&) {
        // The key also changes when the flag is cleared, which says nothing about a written movie.
        if (!exporter->exportDone()) return;
        if (auto clip = exporter->writtenClip()) {
            // The records are weak, so they do not hold closed clips in memory; dead ones are
            // dropped before another is added. A clip exported twice may be listed twice, which
            // does no harm because the list is just searched for a match.
            std::erase_if(written_, [](const auto& w) { return w.expired(); });
            written_.push_back(clip);
        }
    });
    resize(DefaultSize());
}

// A title bar and thin borders, as most window managers draw them.
const QMargins QuilWindowController::kAssumedFrame(4, 32, 4, 4);

// Begins at 1280 x 739, grows to the layout's minimum hint, shrinks to the screen less the assumed
// frame, and lets minimumSize() win at the end. With 1280 x 720 free, the frame's 8 px and 36 px
// leave 1272 x 684, unless the minimum is larger.
QSize QuilWindowController::DefaultSize() const {
    QSize size = QSize(1280, 739).expandedTo(minimumSizeHint());
    if (const QScreen* s = screen())
        size = size.boundedTo(s->availableSize().shrunkBy(kAssumedFrame)).expandedTo(minimumSize());
    return size;
}

// `geometry` and the result are without the frame; the placing is done on the rectangle with it.
// Take 1280 x 739 at (100, 100), a frame of 4, 32, 4, 4 and a free area of 1280 x 720 at the
// origin: the size is cut to 1272 x 684, the framed rectangle moves from (96, 68) to (0, 0), and
// the result starts at (4, 32). Left and top are tested last so that they win when `least` makes
// the window larger than the area.
QRect QuilWindowController::FitFrame(const QRect& geometry, const QMargins& frame, const QRect& available, const QSize& least) {
    const QSize room = available.size().shrunkBy(frame);
    const QSize size = geometry.size().boundedTo(room).expandedTo(least);
    QRect outer(geometry.topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    // Inside the free area where it fits; else at its top left (the title bar stays reachable).
    if (outer.right() > available.right()) outer.moveRight(available.right());
    if (outer.bottom() > available.bottom()) outer.moveBottom(available.bottom());
    if (outer.left() < available.left()) outer.moveLeft(available.left());
    if (outer.top() < available.top()) outer.moveTop(available.top());
    return QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), size);
}

// True means that there is nothing left to wait for, not that something was moved: it is also
// returned without a screen and for a maximised or full-screen window, which is left as it is.
// False asks the caller to try again once the window manager has added its frame.
bool QuilWindowController::fitFrameToScreen() {
    const QRect frame = frameGeometry(), inner = geometry();
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
    if (margins.isNull()) return false;  // not framed yet
    const QScreen* s = screen();
    if (!s || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return true;
    const QRect fitted = FitFrame(inner, margins, s->availableGeometry(), minimumSize());
    if (fitted.size() != inner.size()) resize(fitted.size());
    // move() places a top-level window by its frame, while geometry() leaves the frame out, hence
    // the subtraction.
    if (fitted.topLeft() != inner.topLeft()) move(fitted.topLeft() - QPoint(margins.left(), margins.top()));
    return true;
}

void QuilWindowController::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous events come from the window system, for instance on restoring a minimised
    // window. They and later shows are passed over, so a place the user chose is kept.
    if (event->spontaneous() || framePending_ || shownOnce_) return;
    framePending_ = true;
    // The window manager frames the window after it shows; its frame is fitted once known.
    auto* poll = new QTimer(this);
    poll->setInterval(50);
    // Gives up after 60 ticks of 50 ms, about 3 s, since some platforms never report a frame.
    // framePending_ is shared with moveEvent: whichever fits the window first clears it, and the
    // next tick then removes the timer. deleteLater is used because the timer is still emitting
    // its signal here.
    connect(poll, &QTimer::timeout, this, [this, poll, ticks = 0]() mutable {
        if (framePending_ && fitFrameToScreen()) framePending_ = false;
        if (!framePending_ || ++ticks >= 60) {
            framePending_ = false;
            poll->deleteLater();
        }
    });
    poll->start();
    shownOnce_ = true;
}

void QuilWindowController::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Framing a window often moves it, so this can fit it sooner than the next tick of the timer.
    if (framePending_ && fitFrameToScreen()) framePending_ = false;
}

// The handlers capture `this` and read members, so they are removed before the members are
// destroyed.
QuilWindowController::~QuilWindowController() { observer_.removeAll(); }

// Takes the wider of toolbar and master as the width and stacks toolbar, preview and timeline for
// the height; the two view "widths" of the master count as heights here. Two dividers are added,
// one per split, both measured by the toolbar split's handle. Without a toolbar the result is an
// empty size.
QSize QuilWindowController::calculateMinSize() const {
    if (!toolbar_) return {};
    auto* master = toolbar_->masterPane();
    const int dividers = 2 * (toolbar_->splitView() ? toolbar_->splitView()->handleWidth() : 0);
    const double width = std::max(toolbar_->minWidth(), master ? master->minWidth() : 0.0);
    const double heights = toolbar_->minHeight() + (master ? master->minView1Width() + master->minView2Width() : 0.0);
    return QSize(int(width), int(heights) + dividers);
}

void QuilWindowController::updateWindowMinMaxSizes() {
    const QSize min = calculateMinSize();
    // Set on the central widget, so that QMainWindow's layout adds the menu bar's height on top.
    // An empty size leaves the old minimum in place.
    if (!min.isEmpty()) root_->setMinimumSize(min);
}

void QuilWindowController::buildMenus() {
    // Indexed by the menu tag of the model's table. Just 1, 2 and 8 have a menu, so an entry with
    // another tag needs its menu created here first, or the loop below would use a null pointer.
    QMenu* menus[9] = {};
    menus[1] = menuBar()->addMenu(tr("&File"));
    menus[2] = menuBar()->addMenu(tr("&Edit"));
    menus[8] = menuBar()->addMenu(tr("&View"));
    for (const MenuEntry& e : QuilModelObject::menuTable()) {
        QAction* a = menus[e.menuTag]->addAction(tr(e.title));
        // Tag 1 and item 3 give "menu_1_3". menuAction() builds the same string to find the
        // action, so the two must change together.
        a->setObjectName(QString("menu_%1_%2").arg(e.menuTag).arg(e.itemTag));
        a->setData(QString(e.action));
        if (e.shortcut[0]) a->setShortcut(QKeySequence(QString(e.shortcut)));
        // The handler gets its own copy of the text and does not depend on the table entry.
        const std::string action = e.action;
        connect(a, &QAction::triggered, this, [this, action] { model_->performMenuAction(action); });
    }
    QMenu* transport = menuBar()->addMenu(tr("&Transport"));
    TransportObject* t = transport_.get();
    // The "transport_" prefix marks an action for validateTransportMenu, which reads the action
    // name back from its data. An item added without a name would not be validated.
    auto add = [&](const QString& title, const QString& key, const char* action, auto f) {
        QAction* a = transport->addAction(title);
        a->setShortcut(QKeySequence(key));
        if (action) {
            a->setObjectName(QString("transport_") + action);
            a->setData(QString(action));
        }
        connect(a, &QAction::triggered, this, f);
    };
    add(tr("Play/Pause"), "Space", "toggleTransport:", [t] { t->togglePlay(); });
    add(tr("Stop"), "Ctrl+.", "stopPlayback:", [t] { t->stop(); });
    add(tr("Reverse"), "J", "reverseTransport:", [t] { t->reverseTransport(); });
    add(tr("Forward"), "L", "forwardTransport:", [t] { t->forwardTransport(); });
    add(tr("Step Forward"), "Right", "stepForwardTransport:", [t] { t->stepForward(); });
    add(tr("Step Backward"), "Left", "stepBackwardTransport:", [t] { t->stepReverse(); });
    add(tr("Go to Start"), "Home", "rtzTransport:", [t] { t->rtz(); });
    add(tr("Go to End"), "End", "seekToEndTransport:", [t] { t->seekToEnd(); });
    add(tr("Split Clip"), "Ctrl+B", "splitClip:", [t] {
        // Tested again when triggered, as the clip or the mode may have changed since the item was
        // last validated.
        if (CanSplitClip(t)) t->splitClip();
    });
    connect(transport, &QMenu::aboutToShow, this, &QuilWindowController::validateTransportMenu);
    // Opening the menu is not enough as a trigger: shortcuts work with the menu closed, and they
    // obey the enabled state set at the last validation.
    for (const char* key : {"offline", "clip", "storyboardMode"})
        observer_.observe(transport_, key, [this](const auto&) { validateTransportMenu(); });
    validateTransportMenu();
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    QAction* check = help->addAction(tr("Check for Updates..."));
    check->setObjectName("menu_checkForUpdate");
    connect(check, &QAction::triggered, this, &QuilWindowController::checkForUpdatesAndTell);
    QAction* about = help->addAction(tr("About Quillane Lx"));
    about->setObjectName("menu_about");
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this,
            [this] { QuilPanes::PanelDialogs::inform()(this, tr("About Quillane Lx"), aboutText()); });
    // Comes after the table's loop so that Quit ends up below the File entries.
    menus[1]->addSeparator();
    QAction* quit = menus[1]->addAction(tr("Quit Quillane Lx"));
    quit->setObjectName("menu_quit");
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    // Goes through close(), so that closeEvent can ask its question here too.
    connect(quit, &QAction::triggered, this, &QWidget::close);
    for (QMenu* m : menus)
        if (m) connect(m, &QMenu::aboutToShow, this, &QuilWindowController::validateMenus);
}

// A clip counts when it is analysed, not marked as exported and not among the written records. A
// record whose clip is gone locks to null and so matches no clip in the pool. Without a model or
// pool the count is 0, and the window closes without a question.
int QuilWindowController::unexportedAnalysedClips() const {
    auto pool = model_ ? model_->mediaPool() : nullptr;
    if (!pool) return 0;
    auto written = [this](const QuilClipRef& c) {
        return std::any_of(written_.begin(), written_.end(), [&](const auto& w) { return w.lock() == c; });
    };
    return int(std::count_if(pool->clips().begin(), pool->clips().end(),
                             [&](const QuilClipRef& c) { return c->analyzed() && !c->exported() && !written(c); }));
}

QString QuilWindowController::aboutText() const {
    // Four 16-bit fields, highest first: 0x0004000100020003 reads 4.1.2.3. Zero is shown as "not
    // started".
    const uint64_t v = QuillaneVersion();
    const QString engine = v == 0 ? tr("not started") : QString("%1.%2.%3.%4").arg(v >> 48).arg((v >> 32) & 0xFFFF).arg((v >> 16) & 0xFFFF).arg(v & 0xFFFF);
    return tr("Quillane Lx %1\nA video stabiliser.\n\nEngine: libOrvaneQuillane4 %2").arg(QUILLANE_APP_VERSION, engine);
}

void QuilWindowController::checkForUpdatesAndTell() {
    using QuilUpdate::CheckOutcome;
    // The answer may arrive after the window has been destroyed; the guarded pointer is then null
    // and nothing is shown.
    QPointer<QuilWindowController> self(this);
    QuilAppController::sharedAppController().updateModel()->checkForUpdates([self](CheckOutcome outcome) {
        if (!self) return;
        QString text;
        switch (outcome) {
            case CheckOutcome::NoServer:
                text = tr("This build of Quillane Lx names no update server, so it cannot check for updates.");
                break;
            case CheckOutcome::Failed:
                text = tr("The update server could not be reached or gave no valid answer. Try again later.");
                break;
            case CheckOutcome::NotOffered:
            case CheckOutcome::NotNewer:
                text = tr("Quillane Lx %1 is the newest version.").arg(QUILLANE_APP_VERSION);
                break;
            case CheckOutcome::Busy:     // the check already running tells
            case CheckOutcome::Offered:  // the update window shows the offer
                return;
        }
        QuilPanes::PanelDialogs::inform()(self, tr("Check for Updates"), text);
    });
}

void QuilWindowController::closeEvent(QCloseEvent* event) {
    // Reached both by the window's close button and by the Quit item. Refusing the question
    // ignores the event, which keeps the window open and the program running; with a count of 0
    // the user is not asked.
    const int n = unexportedAnalysedClips();
    if (n > 0 &&
        !QuilPanes::PanelDialogs::confirm()(this, tr("Quit Quillane Lx"),
                                            tr("%n analysed clip(s) have not been exported. Their analyses are lost when "
                                               "Quillane Lx quits.", "", n),
                                            tr("Quit"))) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

QAction* QuilWindowController::menuAction(int menuTag, int itemTag) const {
    return findChild<QAction*>(QString("menu_%1_%2").arg(menuTag).arg(itemTag));
}

void QuilWindowController::validateMenus() {
    // Entries whose action is not found are skipped, so this may be called before the menus are
    // complete.
    for (const MenuEntry& e : QuilModelObject::menuTable())
        if (QAction* a = menuAction(e.menuTag, e.itemTag)) a->setEnabled(model_->validateMenuAction(e.action));
}

// Searches the window's actions for the "transport_" prefix and puts each one's name to the
// timeline pane. While there is no pane these items are disabled, except Split Clip, which depends
// on the transport alone.
void QuilWindowController::validateTransportMenu() {
    auto* master = toolbar_ ? toolbar_->masterPane() : nullptr;
    auto* pane = master ? master->timelinePane() : nullptr;
    for (QAction* a : findChildren<QAction*>()) {
        if (!a->objectName().startsWith("transport_")) continue;
        const std::string action = a->data().toString().toStdString();
        if (action == "splitClip:")  // the application's own item
            a->setEnabled(CanSplitClip(transport_.get()));
        else
            a->setEnabled(pane && pane->validateMenuItem(action));
    }
}

}  // namespace QuilShell
