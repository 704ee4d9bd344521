// The media browser pane: a 320-px list of clips, one MediaCellView per row, beside the
// second preview pane. Outside storyboard mode it lists the pool's clips and takes dropped
// movie files ("text/uri-list" of local QuickTime, MPEG-4, M4V or 3GPP files) as an import
// through the media manager; in storyboard mode (the transport's) it lists the storyboard's
// clips in timeline order, and rows dragged within the list (a private type, move only)
// reorder the storyboard. The cells' buttons remove a clip or put it on or off the
// storyboard. canAnalyze and canExport say whether an analysis or an export is possible.
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QStringList>

#include "model/QuilMediaPool.h"
#include "shell/KeyObserver.h"
#include "shell/QuilViewController.h"

class QMimeData;
class QTableView;

namespace QuilModel {
class QuilStoryboard;
class TransportObject;
}  // namespace QuilModel

namespace QuilPanes {
class MediaCellView;
}

namespace QuilShell {

class QuilModelObject;
class QuilPreviewSplitViewController;
class QuilMediaBrowserTable;
class QuilClipListModel;

class QuilMediaBrowserSplitViewController : public QuilSplitViewController {
    Q_OBJECT
public:
    // The type under which storyboard rows are dragged within the list.
    static const char* const kStoryboardRowType;
    // The movie types a drop takes outside storyboard mode.
    static const QStringList& MovieTypes();
    // Whether the path is a local movie file of one of those types (by its content type, the
    // extension as fallback); folders and other files are not.
    static bool IsMovieFile(const std::string& path);
    // The local movie files among a drag's "text/uri-list".
    static std::vector<std::string> MovieFiles(const QMimeData* data);

    QuilMediaBrowserSplitViewController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                                        QObject* parent = nullptr);
    ~QuilMediaBrowserSplitViewController() override;

    double minWidth() const override { return 320; }
    double minHeight() const override { return 500; }
    double minView1Width() const override { return minWidth(); }
    double maxView1Width() const override { return minWidth(); }

    QuilPreviewSplitViewController* previewPane() const;
    QTableView* mediaBrowserTableView() const;
    // The listed clips, in row order.
    const std::vector<QuilModel::QuilClipRef>& rows() const { return rows_; }
    QuilPanes::MediaCellView* cellAt(int row) const;

    // 0 clips, 1 storyboard; a change switches the transport's storyboard mode (which then
    // switches the pane).
    int64_t mode() const { return mode_; }
    void setMode(int64_t mode);
    bool storyboardMode() const { return storyboardMode_; }
    bool canAnalyze() const { return canAnalyze_; }
    bool canExport() const { return canExport_; }
    void updateAnalyze();
    void updateExport();
    void updateInStoryboard();
    // The row filter and order: the storyboard's clips by timeline position in storyboard
    // mode; none (all pool clips in pool order) otherwise.
    const QuilModel::QuilMediaPool::Filter& filterPredicate() const { return filterPredicate_; }
    const std::vector<QuilModel::QuilMediaPool::Sorter>& sortDescriptor() const { return sortDescriptor_; }
    // What the list takes in drops, and what its rows may be dragged as.
    QStringList registeredDragTypes() const;
    Qt::DropActions localDraggingSourceOperationMask() const;

    // ---- dragging and dropping ----
    // The row's clip as a drag (storyboard mode only; null otherwise).
    QMimeData* pasteboardWriterForRow(int row) const;
    // Remembers the storyboard clip at the first dragged row (storyboard mode only).
    void draggingSessionWillBegin(const std::vector<int>& rows);
    // Storyboard mode: move. Otherwise copy when the drag holds at least one movie file, none
    // otherwise; `validItems` gets the number of movie files.
    Qt::DropAction validateDrop(const QMimeData* data, int row, int* validItems = nullptr) const;
    // Per dragged URL: whether it keeps its drag image (it is a movie); outside storyboard
    // mode only (empty in it).
    std::vector<bool> updateDraggingItemsForDrag(const QMimeData* data) const;
    // Storyboard mode: moves the remembered clip to the drop row when the drag is this list's
    // own move. Otherwise imports the drag's movie files through the media manager (YES).
    bool acceptDrop(const QMimeData* data, int row, Qt::DropActions sourceMask);

    // ---- cell actions: the clip is the one of the row the sender sits in ----
    void removeAssetItem(QWidget* sender);
    void addToStoryboard(QWidget* sender);
    void removeFromStoryboard(QWidget* sender);

protected:
    void viewDidLoad() override;

private:
    QuilModel::QuilClipRef clipOfSender(QWidget* sender) const;
    void reloadRows();
    void observeAnalyzedList();
    void setFlag(bool& field, bool value);

    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    std::weak_ptr<QuilModel::QuilMediaPool> mediaPool_;
    std::shared_ptr<QuilModel::QuilStoryboard> storyboard_;
    KeyObserver observer_;
    KeyObserver analyzedObserver_;
    KeyObserver storyboardObserver_;
    QuilMediaBrowserTable* table_ = nullptr;
    QuilClipListModel* listModel_ = nullptr;
    std::vector<QuilModel::QuilClipRef> rows_;
    std::weak_ptr<QuilModel::QuilClip> draggedClip_;
    int64_t mode_ = 0;
    bool storyboardMode_ = false;
    bool canAnalyze_ = false, canExport_ = false;
    QuilModel::QuilMediaPool::Filter filterPredicate_;
    std::vector<QuilModel::QuilMediaPool::Sorter> sortDescriptor_;
    QStringList dragTypes_;
    Qt::DropActions sourceMask_ = Qt::IgnoreAction;
};

}  // namespace QuilShell
