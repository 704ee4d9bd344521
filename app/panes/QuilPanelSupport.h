// What the analysis and export panels share: the panel window's close handling, window
// centring, the background fill, the remaining-time text, the output-file rules (extension by
// container, names cut at the characters a file name cannot hold, the source-size name and the
// size list it joins), the export form with its menus, the clip list of the queue panels, and
// the two questions a panel asks the user (a folder, and whether to replace a file), which
// tests may answer instead.
#pragma once

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRect>
#include <QString>
#include <QTableWidget>
#include <functional>
#include <string>
#include <vector>

#include "model/QuilClip.h"
#include "platform/ImageGenerator.h"
#include "shell/KeyObserver.h"

class QCloseEvent;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace QuilExport {
class QuilExporter;
}

class QFileDialog;
class QMessageBox;

namespace QuilPanes {

// Moves the window so that its centre is the rectangle's centre; the size is unchanged.
void CenterInFrame(QWidget* window, const QRect& frame);
// Sizes the window to what its contents ask for, within nine tenths of its screen's free area.
void FitToContents(QWidget* window);
// Makes the window as tall as its contents need at its width (a text that appeared and wraps),
// never smaller.
void GrowToShow(QWidget* window);

// Widens a message box so that the window manager has room for its whole title.
void WidenToTitle(QMessageBox& box);

// The file dialog drawn by the toolkit (no desktop dialog): its size, type and date columns as
// wide as their texts, the dialog wide enough that the names keep room beside them.
void ShowFileColumnsWhole(QFileDialog& dialog);
// The import dialog ("Import"): one file of the QuickTime, MPEG-4, M4V and 3GPP types, or
// several of any movie container (and any file on request); the chosen paths, none when
// cancelled.
std::vector<std::string> ChooseMovieFiles(QWidget* parent, bool several);

enum class RemainingStyle { Short, Full };
// The value part: above 3600 s hours and minutes, above 60 s minutes and seconds, else seconds
// (zero units shown): short "1h 2m", "2m 5s", "45s"; full "1 hour, 2 minutes". Negative or
// not a number: "calculating..." (translated unless `localizeCalculating` is NO).
std::string RemainingValueText(double seconds, RemainingStyle style, bool localizeCalculating = true);
// "Remaining time: %@ " filled with the value text.
std::string RemainingTimeText(double seconds, RemainingStyle style, bool localizeCalculating = true);
// Keeps room in the label for the longest remaining time a run shows (under ten hours), so a
// row laid out before its run does not cut the text when the run starts.
void ReserveRemainingTimeRoom(QLabel* label, RemainingStyle style);

// "mov", "mp4" or "m4v" by the exporter's container; "mov" for anything else.
std::string ExtensionForFormat(const std::string& fileType);
// The text before the first of / \ ? * | " < >.
std::string CutName(const std::string& name);
// "WxH" of the item's frame size after its transform (1080x1920 for a quarter-turned
// 1920x1080 clip).
std::string SourceSizeName(const QuilModel::QuilAssetItem& item);
// The exporter's size names with `name` added when missing, widest first.
std::vector<std::string> ResolutionNamesWith(const std::vector<std::string>& names, const std::string& name);
// A clip's output file: folder/name.extension.
std::string OutputFile(const std::string& folder, const std::string& name, const std::string& extension);
// Lexically normal form of a path with its folder's links resolved, for comparing targets.
std::string TargetKey(const std::string& path);

// Frames of a composition through its custom compositor, for an image generator.
std::shared_ptr<QuilPlatform::ImageSource> CreateCompositionImageSource(
    std::shared_ptr<QuilPlatform::Composition> composition,
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition);

// Fills the widget's background with `window`; a valid `text` colours its text, and with
// `editors` set the edit fields' roles (Base, Text) follow.
void FillBackground(QWidget* w, const QColor& window, const QColor& text = QColor(), bool editors = false);

// The red of refused paths and errors: plainly red, at least 4.5:1 on the panels' grey.
QColor PathRed();
void SetTextColor(QLabel* label, const QColor& color);
// "Cannot overwrite clip media file" in red when the exporter refuses the file; else the
// path, red when the file exists.
// A path the export refuses: the reason in red in the path's place.
void ShowPathRefusal(QLabel* label, const QString& text);
void ShowOutputPath(QLabel* label, const std::string& path, bool refused);

// A one-line label for texts of any length (file paths): narrower than its text, it draws the
// text cut in the middle with an ellipsis; the whole text is its tool tip and its text().
class QuilElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The clip list of the queue panels: one column of row widgets; its size hint fits the widest
// row and up to five rows, so that a panel sized to its hint shows its rows whole. Assistive
// technology reads it as a list whose items are the rows (QuilClipRow) with their controls and
// texts; the table's own empty cells are not shown to it.
class QuilClipTable : public QTableWidget {
    Q_OBJECT
public:
    explicit QuilClipTable(QWidget* parent);
    QSize sizeHint() const override;
    // The rows, top to bottom.
    QList<QWidget*> rowWidgets() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

// A row of a clip list: a list item to assistive technology, named by its clip, described by
// its texts in reading order.
class QuilClipRow : public QWidget {
    Q_OBJECT
public:
    explicit QuilClipRow(QWidget* parent = nullptr);

protected:
    // Sets the row's accessible name and its description: the non-empty parts, joined.
    void setRowTexts(const QString& name, const QStringList& parts);
};

// A panel window whose close control and Escape both end it through closing().
class QuilPanelDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

protected:
    // What the panel lets go of when it ends.
    virtual void closing() {}
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
};

inline QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
// The localized text as a QString.
QString L(const char* s);

// The output controls of an export panel (parented to the panel, not laid out).
struct ExportForm {
    QComboBox *format = nullptr, *codec = nullptr, *size = nullptr;
    QLineEdit* name = nullptr;
    QPushButton* folder = nullptr;
    QLabel *path = nullptr, *error = nullptr, *time = nullptr, *remain = nullptr;
    QProgressBar* progress = nullptr;
};
ExportForm CreateExportForm(QWidget* panel);
// A menu choice goes to the exporter unless it is exporting; `codecChosen` follows a codec choice.
void ConnectExportMenus(QWidget* panel, const ExportForm& form, QuilExport::QuilExporter* exporter,
                        std::function<void()> codecChosen);
// The exporter's formats, its codecs in CodecLess order and `sizes`, each showing the current
// choice; no activation signals.
void FillExportMenus(const ExportForm& form, const QuilExport::QuilExporter& exporter,
                     const std::vector<std::string>& sizes);
// The menus, the name and the folder button.
void EnableExportChoices(const ExportForm& form, bool enabled);

// The one-column list of clip rows a queue panel shows: no headers, no selection, rows of 66.
QTableWidget* CreateClipTable(QWidget* panel);
// The row of a queue's cell as high as the cell's contents at its width (at least the table's
// default row height), after the cell showed or hid a line.
void FitRowToCell(QTableWidget* table, QWidget* cell);
// A word-wrapped line for the cause of a failed run or a refusal's reason, hidden until it has
// one.
QLabel* NewFailureLine(QWidget* cell, const char* objectName);
// The row view of `clip` in such a list, if any.
template <class Cell>
Cell* FindClipCell(const QTableWidget* table, const QuilModel::QuilClipRef& clip) {
    for (int r = 0; r < table->rowCount(); ++r)
        if (auto* cell = qobject_cast<Cell*>(table->cellWidget(r, 0)); cell && cell->clip() == clip) return cell;
    return nullptr;
}

// What the clip and storyboard export panels share: the exporter, the output controls with
// their menus, the Export button and the observations of the exporter.
class QuilExportFormPanel : public QuilPanelDialog {
    Q_OBJECT
public:
    QuilExportFormPanel(std::shared_ptr<QuilExport::QuilExporter> exporter, QWidget* parent);

    const std::vector<std::string>& resolutionNames() const { return resolutionNames_; }
    QComboBox* formatBox() const { return form_.format; }
    QComboBox* sizeBox() const { return form_.size; }
    QLineEdit* nameField() const { return form_.name; }
    QLabel* pathLabel() const { return form_.path; }
    QLabel* errorLabel() const { return form_.error; }
    QLabel* remainLabel() const { return form_.remain; }
    QPushButton* exportButton() const { return export_; }

protected:
    // The menus from the exporter, the size menu from resolutionNames_.
    void refreshMenus();
    // The menus follow every choice the exporter announces: a new format brings its codecs
    // (and its first codec) after its own notice.
    void observeMenus();
    // Progress bar, time code and remaining time of no run: what the form shows before a run,
    // after a cancel and after a failure.
    void resetProgress();
    // resetProgress and the last run's error: a new destination or a new run starts clean.
    void resetRunState();
    // Observes the run about to start (the form starts clean): each written frame goes to
    // `onFrame`, the remaining time and per cent to the form (the per cent of a run that
    // failed or was cancelled is never shown), and its end to `onDone`.
    void observeRun(std::function<void()> onFrame, std::function<void()> onDone);
    void showRemainingTime();
    // After an observed run ended: a failure shows its error and no progress, a cancel no
    // progress; a success leaves the form as it is.
    void showRunEnd();

    std::shared_ptr<QuilExport::QuilExporter> exporter_;
    std::vector<std::string> resolutionNames_;
    ExportForm form_;
    QPushButton* export_ = nullptr;
    int64_t lastFrame_ = -1;
    bool running_ = false;  // an export started here whose end is observed
    QuilShell::KeyObserver observer_;
    QuilShell::KeyObserver exportObserver_;  // the running export
};

// The questions; each may be replaced (tests answer them without a dialog).
struct PanelDialogs {
    // A folder (empty when cancelled): title, start folder, parent.
    static std::function<QString(QWidget*, const QString&, const QString&)>& chooseFolder();
    // YES to replace the existing file at path.
    static std::function<bool(QWidget*, const QString&)>& askReplace();
    // Shows a message and returns when it is dismissed: parent, title, text.
    static std::function<void(QWidget*, const QString&, const QString&)>& inform();
    // YES when the user takes the action named by the last argument: parent, title, text,
    // action (the other choice is Cancel).
    static std::function<bool(QWidget*, const QString&, const QString&, const QString&)>& confirm();
};

}  // namespace QuilPanes
