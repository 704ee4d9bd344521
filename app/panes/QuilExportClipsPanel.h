// The batch export panel: a modal window listing every analysed clip of the pool with its
// output name and folder, all chosen at first, which exports the chosen clips one after
// another in pool order, each at its own source size. The targets and each clip's canExport
// are computed for every row before the queue runs and on each change: a row whose file
// is the clip's own source ("Cannot overwrite clip media file") or the target of an earlier
// row ("Another clip is exported to this file") or a folder, or whose name is too long for the
// folder ("Name too long: …"), is skipped, its path in red and the reason whole on the line
// below; the path of a file that exists is red too (it is replaced). Each row shows its result
// (exported, failed with the reason, cancelled) until a new folder is chosen or a new run
// starts; only the running row shows progress. The button reads "Done" once a run has ended
// with no chosen row left that can be exported (refused rows may stay chosen). Closing the
// window lets the running clip finish and starts no other.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/QuilClip.h"
#include "QuilPanelSupport.h"
#include "shell/KeyObserver.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace QuilExport {
class QuilExporter;
}
namespace QuilModel {
class QuilMediaPool;
}

namespace QuilPanes {

// Folder: a folder stands where the row's file would be written. NameTooLong: the folder
// cannot take the file's name (or the system its path).
enum class RowState { Ready, SameAsSource, Duplicate, Folder, NameTooLong, Exporting, Exported, Failed, Cancelled };

// One row: the clip's still, its output name, the output file (cut in its middle when the row
// is narrow; the whole path is its tool tip and what assistive technology reads), the row's
// state and, on a line of its own, the whole reason a row is refused or its export failed.
class OutputsCellView : public QuilClipRow {
    Q_OBJECT
public:
    explicit OutputsCellView(QuilModel::QuilClipRef clip, QWidget* parent = nullptr);
    const QuilModel::QuilClipRef& clip() const { return clip_; }
    QCheckBox* chosen() const { return chosen_; }
    QLineEdit* nameField() const { return name_; }
    QuilElidedLabel* pathLabel() const { return path_; }
    QLabel* statusLabel() const { return status_; }
    // Why the row is refused, or the cause of its failed export, whole and wrapped, below the
    // row (hidden without one).
    QLabel* reasonLine() const { return reason_; }
    QLabel* timeLabel() const { return time_; }
    QLabel* remainLabel() const { return remain_; }
    QProgressBar* progress() const { return progress_; }
    void showTarget(const std::string& path, RowState state, bool exists);
    void showResult(RowState state, const std::string& reason);
    void showProgress(bool on);
    // The time code of the frame the export has reached, and the remaining time.
    void showTime(const QString& text);
    void showRemaining(const QString& text);

signals:
    void shouldExportChanged();
    // The row needs another height (a failure's cause shown or gone).
    void heightChanged();

private:
    // The reason line: the refusal, else a failure's cause.
    void showReason();
    void updateRowTexts();

    QuilModel::QuilClipRef clip_;
    QCheckBox* chosen_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel *image_ = nullptr, *status_ = nullptr, *time_ = nullptr, *remain_ = nullptr, *reason_ = nullptr;
    QuilElidedLabel* path_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QString refusal_, failure_;
};

class QuilExportClipsPanel : public QuilPanelDialog {
    Q_OBJECT
public:
    QuilExportClipsPanel(std::shared_ptr<QuilModel::QuilMediaPool> pool,
                         std::shared_ptr<QuilExport::QuilExporter> exporter, QWidget* parent = nullptr);
    ~QuilExportClipsPanel() override;

    // The Export/Done button.
    void exportClips();
    void cancel();
    void selectOutputPath();
    void cancelAll();
    void queueNextItem();
    // Targets and canExport of every listed clip.
    void updateTargets();

    bool exporting() const { return exporting_; }
    bool allDone() const { return allDone_; }
    const std::string& outputPath() const { return outputPath_; }
    const std::vector<std::string>& resolutionNames() const { return resolutionNames_; }
    QPushButton* exportButton() const { return export_; }
    QTableWidget* table() const { return table_; }
    std::vector<QuilModel::QuilClipRef> listedClips() const;
    OutputsCellView* cellView(const QuilModel::QuilClipRef& clip) const;
    RowState rowState(const QuilModel::QuilClipRef& clip) const;
    QuilModel::QuilClipRef currentClip() const { return current_; }
    // Clips in the order their exports started, with the size name each was given.
    const std::vector<std::pair<QuilModel::QuilClipRef, std::string>>& started() const { return started_; }

protected:
    void closing() override;

private:
    void rebuildRows();
    // The results of earlier runs (exported, failed, cancelled) of every row, or only of the
    // chosen ones, go: a new folder or a new run starts clean.
    void clearResults(bool chosenOnly);
    void updateAllDone();
    void updateButtons();
    // The header shows the folder the rows are written to.
    void showFolder();
    void onExportDone();

    std::shared_ptr<QuilModel::QuilMediaPool> pool_;
    std::shared_ptr<QuilExport::QuilExporter> exporter_;
    std::string outputPath_;
    std::vector<std::string> resolutionNames_;
    QTableWidget* table_ = nullptr;
    QPushButton *export_ = nullptr, *cancel_ = nullptr, *close_ = nullptr, *folder_ = nullptr;
    QLabel* folderLabel_ = nullptr;
    QuilModel::QuilClipRef current_;
    std::map<const QuilModel::QuilClip*, RowState> states_;
    std::map<const QuilModel::QuilClip*, std::string> reasons_;
    std::vector<std::pair<QuilModel::QuilClipRef, std::string>> started_;
    bool exporting_ = false, allDone_ = false, cancelExport_ = false;
    bool ran_ = false;  // a run has ended since the panel opened
    int64_t lastFrame_ = -1;
    QuilShell::KeyObserver observer_;        // pool, clips, exporter format
    QuilShell::KeyObserver exportObserver_;  // the running clip's export
};

}  // namespace QuilPanes
