/*
 * Lists the media pool's clips in a table and switches that table between two modes, following the
 * transport's storyboardMode. Outside storyboard mode it shows the whole pool and takes dropped
 * movie files; inside it shows the storyboard's clips in their order and lets the user drag them
 * to new places. updateInStoryboard sets the filter, sorting and drag types for the mode, and
 * reloadRows rebuilds the rows and cells from them. The table turns mouse events into rows and
 * leaves the decisions to the controller. Observers on the pool, its clips, the storyboard and the
 * transport keep the rows and the canAnalyze_ and canExport_ flags current.
 */
#include "QuilMediaBrowserSplitView.h"

#include <algorithm>

#include <QAbstractListModel>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include "QuilClipCells.h"
#include "QuilPreviewSplitView.h"
#include "model/QuilMediaManager.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"
#include "shell/QuilModel.h"

namespace QuilShell {

using namespace QuilModel;

// Marks a drag that began in this list. The payload is the row number as text, but the drop goes
// by draggedClip_ and does not read it.
const char* const QuilMediaBrowserSplitViewController::kStoryboardRowType = "application/x-quillane-storyboard-row";

// The rows: one per listed clip; the cells are the rows' index widgets.
class QuilClipListModel : public QAbstractListModel {
public:
    explicit QuilClipListModel(QObject* parent) : QAbstractListModel(parent) {}
    // The list is flat, so a valid parent has no children.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : count_; }
    // Nothing is drawn from the model, as the cell widgets cover the rows.
    QVariant data(const QModelIndex&, int) const override { return {}; }
    // The count changes between the begin and end calls, so the view drops its old indexes and
    // index widgets along with it.
    void reset(int count) {
        beginResetModel();
        count_ = count;
        endResetModel();
    }

private:
    int count_ = 0;
};

// The list: drops go to the pane; storyboard rows start a move-only drag of the private type.
class QuilMediaBrowserTable : public QTableView {
public:
    QuilMediaBrowserTable(QuilMediaBrowserSplitViewController* pane, QWidget* parent) : QTableView(parent), pane_(pane) {
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
        setDropIndicatorShown(true);
    }

protected:
    // Gives the gap to insert at, not the row hit: the upper half of a row means before it, the
    // lower half after it. If row 2 spans y 80 to 119, its centre is 99, so y 99 gives 2 and y 100
    // gives 3. Below the last row the result is the row count.
    int dropRow(const QPoint& pos) const {
        const QModelIndex index = indexAt(pos);
        if (!index.isValid()) return model() ? model()->rowCount() : 0;
        const QRect r = visualRect(index);
        return pos.y() > r.center().y() ? index.row() + 1 : index.row();
    }
    bool takes(const QMimeData* data) const {
        for (const QString& type : pane_->registeredDragTypes())
            if (data->hasFormat(type)) return true;
        // Files arrive as a URI list; their types are checked in validation.
        return !pane_->storyboardMode() && data->hasUrls();
    }
    // A drag from anywhere but this table yields IgnoreAction, which acceptDrop refuses in
    // storyboard mode.
    Qt::DropActions sourceMask(const QDropEvent* event) const {
        return event->source() == this || event->source() == viewport() ? event->possibleActions() : Qt::IgnoreAction;
    }
    void answer(QDropEvent* event) {
        const Qt::DropAction action = takes(event->mimeData()) ? pane_->validateDrop(event->mimeData(), dropRow(event->position().toPoint()))
                                                              : Qt::IgnoreAction;
        // The pane's choice must also be among the actions the source offers: a source that allows
        // just a move cannot drop files here, since they are taken as a copy.
        if (action == Qt::IgnoreAction || !(event->possibleActions() & action)) {
            event->ignore();
            return;
        }
        event->setDropAction(action);
        event->accept();
    }
    void dragEnterEvent(QDragEnterEvent* event) override { answer(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { answer(event); }
    void dropEvent(QDropEvent* event) override {
        if (!takes(event->mimeData())) {
            event->ignore();
            return;
        }
        if (pane_->acceptDrop(event->mimeData(), dropRow(event->position().toPoint()), sourceMask(event)))
            event->acceptProposedAction();
        else
            event->ignore();
    }
    // Replaces the view's own drag, which would take its data from the model.
    void startDrag(Qt::DropActions) override {
        if (!pane_->storyboardMode()) return;
        std::vector<int> rows;
        for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
        // With nothing selected, the current row is dragged instead. After sorting, the topmost
        // row is the one that supplies the data.
        if (rows.empty() && currentIndex().isValid()) rows.push_back(currentIndex().row());
        if (rows.empty()) return;
        std::sort(rows.begin(), rows.end());
        QMimeData* data = pane_->pasteboardWriterForRow(rows.front());
        if (!data) return;
        // This must come before exec, which does not return until the drag is over; the drop in
        // between needs the remembered clip.
        pane_->draggingSessionWillBegin(rows);
        auto* drag = new QDrag(this);
        // The drag takes ownership of the data.
        drag->setMimeData(data);
        drag->exec(Qt::MoveAction);
    }

private:
    QuilMediaBrowserSplitViewController* pane_;
};

// ---- movie files ----

const QStringList& QuilMediaBrowserSplitViewController::MovieTypes() {
    static const QStringList types = {"video/quicktime", "video/mp4", "video/x-m4v", "video/3gpp"};
    return types;
}

// Directories and missing paths fail at once. A recognised type must be, or derive from, one of
// MovieTypes; the suffix decides just when the database has no better answer than its default
// type. Lower-casing lets "MOV" match "mov".
bool QuilMediaBrowserSplitViewController::IsMovieFile(const std::string& path) {
    const QFileInfo info(QString::fromStdString(path));
    if (!info.isFile()) return false;
    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(info);
    for (const QString& movie : MovieTypes())
        if (type.inherits(movie)) return true;
    if (!type.isDefault()) return false;
    static const QStringList extensions = {"mov", "qt", "mp4", "m4v", "3gp", "3gpp"};
    return extensions.contains(info.suffix().toLower());
}

// Keeps the order of the URLs and leaves out remote ones and files that are not movies. Null data
// or data without URLs gives an empty list.
std::vector<std::string> QuilMediaBrowserSplitViewController::MovieFiles(const QMimeData* data) {
    std::vector<std::string> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const std::string path = url.toLocalFile().toStdString();
        if (IsMovieFile(path)) files.push_back(path);
    }
    return files;
}

// ---- the pane ----

QuilMediaBrowserSplitViewController::QuilMediaBrowserSplitViewController(std::shared_ptr<QuilModelObject> model,
                                                                         std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilSplitViewController(parent), model_(std::move(model)), transport_(std::move(transport)) {
    if (model_) {
        mediaPool_ = model_->mediaPool();
        storyboard_ = model_->storyboard();
    }
    // The transport's storyboard is the fallback when the model is absent or has none.
    if (!storyboard_ && transport_) storyboard_ = transport_->storyboard();
    storyboardMode_ = transport_ && transport_->storyboardMode();
    // The movie types from the start (outside storyboard mode).
    dragTypes_ = MovieTypes();
    updateAnalyze();
    updateExport();
}

QuilMediaBrowserSplitViewController::~QuilMediaBrowserSplitViewController() {
    storyboardObserver_.removeAll();
    analyzedObserver_.removeAll();
    observer_.removeAll();
}

QuilPreviewSplitViewController* QuilMediaBrowserSplitViewController::previewPane() const {
    return qobject_cast<QuilPreviewSplitViewController*>(viewController2());
}

QTableView* QuilMediaBrowserSplitViewController::mediaBrowserTableView() const { return table_; }

// Returns null before viewDidLoad and for a row outside the list, so callers must check.
QuilPanes::MediaCellView* QuilMediaBrowserSplitViewController::cellAt(int row) const {
    if (!table_ || !listModel_ || row < 0 || row >= listModel_->rowCount({})) return nullptr;
    return qobject_cast<QuilPanes::MediaCellView*>(table_->indexWidget(listModel_->index(row)));
}

void QuilMediaBrowserSplitViewController::viewDidLoad() {
    // A second pane that was set beforehand is kept.
    if (!viewController2()) setViewController2(new QuilPreviewSplitViewController(model_, transport_));
    table_ = new QuilMediaBrowserTable(this, view1());
    table_->setObjectName("mediaBrowserTableView");
    listModel_ = new QuilClipListModel(table_);
    table_->setModel(listModel_);
    table_->horizontalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setDragDropMode(QAbstractItemView::DropOnly);
    QPalette pal = table_->palette();
    pal.setColor(QPalette::Base, QuilColors::quilTimelineBackgroundColor());
    table_->setPalette(pal);
    auto* layout = new QVBoxLayout(view1());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);
    applyLimits();

    updateAnalyze();
    updateExport();
    // A changed pool needs both steps: new clips must be watched for analysis, and the rows must
    // match the new list.
    if (auto pool = mediaPool_.lock())
        observer_.observe(pool, "clips", [this](const auto&) {
            observeAnalyzedList();
            reloadRows();
        });
    if (storyboard_) observer_.observe(storyboard_, "clips", [this](const auto&) { reloadRows(); });
    if (transport_) observer_.observe(transport_, "storyboardMode", [this](const auto&) { updateInStoryboard(); });
    observeAnalyzedList();
    if (storyboardMode_) {
        // Woken inside storyboard mode: switch as if it had just been entered.
        storyboardMode_ = false;
        updateInStoryboard();
    }
    reloadRows();
}

void QuilMediaBrowserSplitViewController::observeAnalyzedList() {
    // Starting from nothing keeps clips that stay in the pool from being observed twice, and lets
    // go of those that left.
    analyzedObserver_.removeAll();
    if (auto pool = mediaPool_.lock())
        for (const auto& clip : pool->clips())
            analyzedObserver_.observe(clip, "analyzed", [this](const auto&) {
                updateAnalyze();
                updateExport();
            });
    updateAnalyze();
    updateExport();
}

// Rebuilds rows_ from the pool, then makes a new cell for each row. If the pool is gone the list
// becomes empty. Before viewDidLoad only rows_ is filled.
void QuilMediaBrowserSplitViewController::reloadRows() {
    rows_.clear();
    if (auto pool = mediaPool_.lock()) {
        for (const auto& clip : pool->clips())
            if (!filterPredicate_ || filterPredicate_(*clip)) rows_.push_back(clip);
        // The sorts are stable and run one after another, so the last descriptor weighs most and
        // earlier ones settle its ties.
        for (const auto& sorter : sortDescriptor_)
            std::stable_sort(rows_.begin(), rows_.end(), [&](const QuilClipRef& a, const QuilClipRef& b) { return sorter(*a, *b); });
    }
    if (!listModel_) return;
    // The view releases the old cells (deleted later, so a cell may be the sender of the
    // action that reloads).
    listModel_->reset(static_cast<int>(rows_.size()));
    // The model must already hold the new count, or index would give invalid indexes for these
    // rows. The table takes ownership of the cells.
    for (size_t row = 0; row < rows_.size(); ++row) {
        auto* cell = new QuilPanes::MediaCellView(storyboard_);
        cell->setObjectValue(rows_[row]);
        connect(cell, &QuilPanes::MediaCellView::removeAssetItem, this, [this](QWidget* s) { removeAssetItem(s); });
        connect(cell, &QuilPanes::MediaCellView::addToStoryboard, this, [this](QWidget* s) { addToStoryboard(s); });
        table_->setIndexWidget(listModel_->index(static_cast<int>(row)), cell);
        table_->setRowHeight(static_cast<int>(row), cell->minimumHeight());
    }
}

void QuilMediaBrowserSplitViewController::setFlag(bool& field, bool value) { field = value; }

// In storyboard mode analysis is offered exactly while the storyboard cannot be exported.
// Otherwise one unanalysed clip in the pool is enough.
void QuilMediaBrowserSplitViewController::updateAnalyze() {
    if (storyboardMode_) {
        setFlag(canAnalyze_, !(storyboard_ && storyboard_->canExport()));
        return;
    }
    bool any = false;
    if (auto pool = mediaPool_.lock())
        any = std::any_of(pool->clips().begin(), pool->clips().end(), [](const QuilClipRef& c) { return !c->analyzed(); });
    setFlag(canAnalyze_, any);
}

// The counterpart of updateAnalyze. Outside storyboard mode both flags can hold at once: with
// three clips of which one is analysed, both are true; with an empty pool both are false.
void QuilMediaBrowserSplitViewController::updateExport() {
    if (storyboardMode_) {
        setFlag(canExport_, storyboard_ && storyboard_->canExport());
        return;
    }
    bool any = false;
    if (auto pool = mediaPool_.lock())
        any = std::any_of(pool->clips().begin(), pool->clips().end(), [](const QuilClipRef& c) { return c->analyzed(); });
    setFlag(canExport_, any);
}

// Modes 0 and 1 are passed to the transport, whose notification then drives updateInStoryboard;
// other values are just stored. Returning early on an equal mode ends the loop, since
// updateInStoryboard writes mode_ too.
void QuilMediaBrowserSplitViewController::setMode(int64_t mode) {
    if (mode == mode_) return;
    mode_ = mode;
    if (transport_ && (mode == 0 || mode == 1)) transport_->setStoryboardMode(mode == 1);
}

// Takes the mode from the transport and does nothing if it matches storyboardMode_, so a repeated
// notification does not rebuild the cells.
void QuilMediaBrowserSplitViewController::updateInStoryboard() {
    const bool on = transport_ && transport_->storyboardMode();
    if (on == storyboardMode_) return;
    storyboardMode_ = on;
    if (on) {
        mode_ = 1;
        if (storyboard_)
            storyboardObserver_.observe(storyboard_, "canExport", [this](const auto&) {
                updateAnalyze();
                updateExport();
            });
        sourceMask_ = Qt::MoveAction;
        dragTypes_ = QStringList{kStoryboardRowType};
        filterPredicate_ = [](const QuilClip& c) { return c.storyboard(); };
        // Timeline order: the storyboard lays its clips out back to back in its own order (and
        // announces a change of that order before it has moved the clips' positions).
        sortDescriptor_ = {[sb = std::weak_ptr<QuilStoryboard>(storyboard_)](const QuilClip& a, const QuilClip& b) {
            // The weak pointer keeps the sorter from holding the storyboard alive; once that is
            // gone, timeline positions decide.
            const auto board = sb.lock();
            if (!board) return a.timelinePos() < b.timelinePos();
            const auto& clips = board->clips();
            const auto at = [&](const QuilClip& c) {
                // A clip is ranked by its index in the storyboard. One that is not found ranks as
                // the clip count, so with three clips it gets 3 and sorts last.
                return std::find_if(clips.begin(), clips.end(), [&](const QuilClipRef& r) { return r.get() == &c; }) - clips.begin();
            };
            return at(a) < at(b);
        }};
    } else {
        mode_ = 0;
        // Outside storyboard mode the flags depend on the pool's clips, so canExport need not be
        // followed.
        storyboardObserver_.removeAll();
        sourceMask_ = Qt::IgnoreAction;
        dragTypes_ = MovieTypes();
        filterPredicate_ = nullptr;
        sortDescriptor_.clear();
    }
    // The mode can change before viewDidLoad has made the table.
    if (table_) table_->setDragDropMode(on ? QAbstractItemView::DragDrop : QAbstractItemView::DropOnly);
    if (table_) table_->setDragEnabled(on);
    updateAnalyze();
    updateExport();
    // Comes last because it uses the filter and sorting chosen above.
    reloadRows();
}

QStringList QuilMediaBrowserSplitViewController::registeredDragTypes() const { return dragTypes_; }

Qt::DropActions QuilMediaBrowserSplitViewController::localDraggingSourceOperationMask() const { return sourceMask_; }

// The row indexes the storyboard's clips, not rows_, so the listed rows must match the
// storyboard's order. Returns null outside storyboard mode or for a row out of range, and
// startDrag then starts nothing.
QMimeData* QuilMediaBrowserSplitViewController::pasteboardWriterForRow(int row) const {
    if (!storyboardMode_ || !storyboard_ || row < 0 || size_t(row) >= storyboard_->clips().size()) return nullptr;
    const QuilClipRef& clip = storyboard_->clips()[size_t(row)];
    QMimeData* data = clip->mimeData();
    if (!data) data = new QMimeData;
    data->setData(kStoryboardRowType, QByteArray::number(row));
    return data;
}

// Remembers the clip itself rather than its row, so a change of order during the drag cannot make
// the drop move another clip. A row out of range leaves no clip, and the drop is then refused.
void QuilMediaBrowserSplitViewController::draggingSessionWillBegin(const std::vector<int>& rows) {
    if (!storyboardMode_) return;
    draggedClip_.reset();
    if (rows.empty() || !storyboard_) return;
    const int row = rows.front();
    if (row >= 0 && size_t(row) < storyboard_->clips().size()) draggedClip_ = storyboard_->clips()[size_t(row)];
}

Qt::DropAction QuilMediaBrowserSplitViewController::validateDrop(const QMimeData* data, int, int* validItems) const {
    // The table has already matched the private row type in takes, so the data is not examined
    // here.
    if (storyboardMode_) return Qt::MoveAction;
    // One movie is enough to accept the drop: two movies and a text file give a count of 2 and a
    // copy, and acceptDrop later leaves the text file out.
    const size_t n = MovieFiles(data).size();
    if (validItems) *validItems = static_cast<int>(n);
    return n > 0 ? Qt::CopyAction : Qt::IgnoreAction;
}

// Gives one flag per URL in the order of the data, so a local movie, a text file and a remote
// address give true, false, false. The result is empty in storyboard mode or without URLs.
std::vector<bool> QuilMediaBrowserSplitViewController::updateDraggingItemsForDrag(const QMimeData* data) const {
    std::vector<bool> keeps;
    if (storyboardMode_ || !data || !data->hasUrls()) return keeps;
    for (const QUrl& url : data->urls()) keeps.push_back(url.isLocalFile() && IsMovieFile(url.toLocalFile().toStdString()));
    return keeps;
}

bool QuilMediaBrowserSplitViewController::acceptDrop(const QMimeData* data, int row, Qt::DropActions sourceMask) {
    if (storyboardMode_) {
        const QuilClipRef clip = draggedClip_.lock();
        // The remembered clip serves one drop, whether or not that drop succeeds.
        draggedClip_.reset();
        if (!clip || sourceMask != Qt::DropActions(Qt::MoveAction) || !storyboard_ || row < 0) return false;
        // row is the gap from dropRow, counted before the clip is taken out; a drop below the last
        // of four clips passes 4.
        return storyboard_->moveClip(clip, size_t(row));
    }
    if (model_ && model_->mediaManager()) model_->mediaManager()->addMedia(MovieFiles(data));
    return true;
}

// ---- cell actions ----

QuilClipRef QuilMediaBrowserSplitViewController::clipOfSender(QWidget* sender) const {
    // The sender may be the cell or a widget nested in it, so the search climbs the parents until
    // it meets a cell. Without one the result is null and the actions below do nothing.
    for (QWidget* w = sender; w; w = w->parentWidget())
        if (auto* cell = qobject_cast<QuilPanes::MediaCellView*>(w)) return cell->objectValue();
    return nullptr;
}

void QuilMediaBrowserSplitViewController::removeAssetItem(QWidget* sender) {
    const QuilClipRef clip = clipOfSender(sender);
    if (!clip) return;
    // The storyboard lets go of the clip before the pool does, so it does not keep a clip the pool
    // no longer has. The local reference keeps the clip alive through both removals.
    if (clip->storyboard() && storyboard_) storyboard_->removeClip(clip);
    if (auto pool = mediaPool_.lock()) pool->removeClip(clip);
}

// Works as a toggle: a clip already in the storyboard is taken out, and it stays in the pool.
void QuilMediaBrowserSplitViewController::addToStoryboard(QWidget* sender) {
    const QuilClipRef clip = clipOfSender(sender);
    if (!clip || !storyboard_) return;
    if (clip->storyboard())
        storyboard_->removeClip(clip);
    else
        storyboard_->addClip(clip);
}

// Unlike addToStoryboard this never adds, and unlike removeAssetItem it leaves the pool untouched.
void QuilMediaBrowserSplitViewController::removeFromStoryboard(QWidget* sender) {
    const QuilClipRef clip = clipOfSender(sender);
    if (clip && storyboard_) storyboard_->removeClip(clip);
}

}  // namespace QuilShell
