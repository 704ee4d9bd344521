/*
 * Exports the pool's analysed clips one at a time and keeps a table row for each in step with the
 * model. Observed changes of pool, clips or export format end in updateTargets, which derives
 * every row's file, RowState and canExport and pushes them to the row widgets. A run is a loop
 * across event-loop turns: exportClips starts it, queueNextItem hands one clip to the exporter,
 * and onExportDone records the result, unchooses the clip and posts the next queueNextItem.
 * states_ and reasons_, keyed by clip pointer, carry results between those steps and survive a
 * rebuild of the rows.
 */
#include "QuilExportClipsPanel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>

#include "QuilClipCells.h"
#include "QuilPanelSupport.h"
#include "export/QuilExportFilenameFormatter.h"
#include "export/QuilExporter.h"
#include "model/ModelPaths.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

using namespace QuilExport;
using namespace QuilModel;
namespace fs = std::filesystem;

namespace {
void Fill(QWidget* w, const QColor& c) {
    FillBackground(w, c, Qt::lightGray, true);
}
}  // namespace

// ---- row ----

OutputsCellView::OutputsCellView(QuilClipRef clip, QWidget* parent) : QuilClipRow(parent), clip_(std::move(clip)) {
    setObjectName("OutputCell");
    Fill(this, QuilColors::quilCellViewBackgroundColor());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 4, 6, 4);
    chosen_ = new QCheckBox(this);
    chosen_->setObjectName("shouldExport");
    chosen_->setAccessibleName(L("Export this clip"));
    image_ = new QLabel(this);
    image_->setFixedSize(96, 54);
    image_->setAccessibleName(L("First frame"));
    name_ = new QLineEdit(this);
    name_->setObjectName("outputName");
    name_->setAccessibleName(L("Output name"));
    // QLineEdit does not own its validator, so the field is also given as its parent and deletes
    // it.
    name_->setValidator(new QuilExportFilenameFormatter(name_));
    // The row's texts keep their width whatever the row shows.
    name_->setFixedWidth(name_->fontMetrics().averageCharWidth() * 34);
    path_ = new QuilElidedLabel(this);
    path_->setObjectName("outputPath");
    path_->setAccessibleDescription(L("Output file"));
    status_ = new QLabel(this);
    status_->setObjectName("status");
    // The label is as wide as its longest translated text plus 8 pixels, so the columns do not
    // shift when a state changes: widths of 58, 52, 38 and 60 would give 68.
    int statusWidth = 0;
    for (const char* text : {"Exporting", "Exported", "Failed", "Cancelled"})
        statusWidth = std::max(statusWidth, status_->fontMetrics().horizontalAdvance(L(text)));
    status_->setFixedWidth(statusWidth + 8);
    time_ = new QLabel(this);
    time_->setObjectName("currentExportTime");
    remain_ = new QLabel(this);
    remain_->setObjectName("exportTimeRemain");
    ReserveRemainingTimeRoom(remain_, RemainingStyle::Short);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setMaximumWidth(120);
    // The box and the still span the two text rows. The path runs under both name and status
    // (columns 2 and 3), and the reason line takes columns 2 to 5 of a third row, which has no
    // height while that line is hidden.
    grid->addWidget(chosen_, 0, 0, 2, 1);
    grid->addWidget(image_, 0, 1, 2, 1);
    grid->addWidget(name_, 0, 2);
    grid->addWidget(status_, 0, 3, Qt::AlignLeft);  // its column (and the path) takes the room a wide panel has
    grid->addWidget(path_, 1, 2, 1, 2);
    grid->addWidget(time_, 0, 4);
    grid->addWidget(remain_, 1, 4);
    grid->addWidget(progress_, 0, 5);
    reason_ = NewFailureLine(this, "reason");
    grid->addWidget(reason_, 2, 2, 1, 4);
    grid->setColumnStretch(3, 1);
    // The run's progress shows in room the row keeps while it is hidden.
    for (QWidget* w : std::initializer_list<QWidget*>{time_, remain_, progress_}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    // Comes before the null test, so that a row without a clip hides its progress widgets too;
    // updateRowTexts copes with a null clip_.
    showProgress(false);
    if (!clip_) return;
    // The widgets are filled before the signals are connected, so building a row does not write
    // back to the clip.
    chosen_->setChecked(clip_->shouldExport());
    name_->setText(Q(clip_->clipOutputName()));
    updateRowTexts();
    // toggled also fires on setChecked from code, which is why updateTargets blocks the box's
    // signals when it copies the model's value into it.
    connect(chosen_, &QCheckBox::toggled, this, [this](bool on) {
        clip_->setShouldExport(on);
        emit shouldExportChanged();
    });
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& text) { clip_->setClipOutputName(CutName(text.toStdString())); });
    if (clip_->assetItem()) {
        const auto view = clip_->transformedViewSize();
        const double w = image_->width();
        // The height follows the clip's aspect: a 1920 by 1080 view gives 96 by 54. A view without
        // width asks for a square instead of dividing by zero.
        const QImage still = clip_->getImageAtStart({w, view.width > 0 ? w * view.height / view.width : w});
        if (!still.isNull()) image_->setPixmap(QPixmap::fromImage(still));
    }
}

// Sets refusal_, the half of the reason line that comes from the target; showResult sets the other
// half, failure_. A state that is no refusal clears it, so an old refusal goes as soon as the name
// or folder is put right.
void OutputsCellView::showTarget(const std::string& path, RowState state, bool exists) {
    // The path stands on its line whatever the row's state (cut in its middle when narrow); a
    // refused row says why, once and whole, on the line below.
    path_->setText(Q(path));
    switch (state) {
        case RowState::SameAsSource: refusal_ = L("Cannot overwrite clip media file"); break;
        case RowState::Duplicate: refusal_ = L("Another clip is exported to this file"); break;
        case RowState::Folder: refusal_ = L("A folder has this name"); break;
        case RowState::NameTooLong: refusal_ = L("Name too long: ") + Q(QuilExporter::NameRefusal(path)); break;
        default: refusal_.clear(); break;
    }
    // The condition groups as (refused or existing), so a row that is Ready is red too when its
    // file is already there.
    SetTextColor(path_, !refusal_.isEmpty() || exists ? PathRed() : QColor(Qt::lightGray));
    showReason();
}

// Only Failed keeps the reason passed in; with another state it is dropped, even if the exporter
// left an error text. Ready and the refused states leave the status empty, which wipes an earlier
// result.
void OutputsCellView::showResult(RowState state, const std::string& reason) {
    QString text;
    QColor color = Qt::lightGray;
    switch (state) {
        case RowState::Exporting:
            text = L("Exporting");
            break;
        case RowState::Exported:
            text = L("Exported");
            color = Qt::green;
            break;
        case RowState::Failed:
            text = L("Failed");
            color = PathRed();
            break;
        case RowState::Cancelled:
            text = L("Cancelled");
            break;
        default:  // a refused row tells it on its reason line
            break;
    }
    status_->setText(text);
    SetTextColor(status_, color);
    failure_ = state == RowState::Failed ? Q(reason) : QString();
    showReason();
}

// A refusal wins over a failure's cause. heightChanged goes out only when the line's text or
// visibility really changes, because updateTargets comes through here twice per row on every
// change.
void OutputsCellView::showReason() {
    const QString reason = !refusal_.isEmpty() ? refusal_ : failure_;
    const bool shown = !reason.isEmpty();
    // isVisibleTo(this) tells whether the line would show if the row did; isVisible would be false
    // for every line until the panel itself is on screen.
    if (shown != reason_->isVisibleTo(this) || reason != reason_->text()) {
        reason_->setText(reason);
        SetTextColor(reason_, PathRed());
        reason_->setVisible(shown);
        emit heightChanged();
    }
    updateRowTexts();
}

// The three widgets are emptied on showing, so a clip exported a second time does not start with
// the old time and bar.
void OutputsCellView::showProgress(bool on) {
    time_->setVisible(on);
    remain_->setVisible(on);
    progress_->setVisible(on);
    if (on) {
        time_->clear();
        remain_->clear();
        progress_->setValue(0);
    }
    updateRowTexts();
}

void OutputsCellView::showTime(const QString& text) {
    time_->setText(text);
    updateRowTexts();
}

void OutputsCellView::showRemaining(const QString& text) {
    remain_->setText(text);
    updateRowTexts();
}

void OutputsCellView::updateRowTexts() {
    // What the row shows, in reading order: the file, the state, the reason, the progress.
    const bool running = !time_->isHidden();
    // Stays empty until the first frame is reported, so that "Reached:" is not read out without a
    // time.
    const QString reached = running && !time_->text().isEmpty() ? L("Reached:") + " " + time_->text() : QString();
    setRowTexts(clip_ ? Q(clip_->clipName()) : QString(),
                {path_->text(), status_->text(), reason_->isHidden() ? QString() : reason_->text(), reached,
                 running ? remain_->text().trimmed() : QString()});
}

// ---- panel ----

QuilExportClipsPanel::QuilExportClipsPanel(std::shared_ptr<QuilMediaPool> pool, std::shared_ptr<QuilExporter> exporter,
                                           QWidget* parent)
    : QuilPanelDialog(parent), pool_(std::move(pool)), exporter_(std::move(exporter)) {
    setObjectName("QuilExportClips");
    setWindowTitle(L("Export"));
    Fill(this, QuilColors::quilAppColor());
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    folder_ = new QPushButton(L("Folder…"), this);
    folder_->setObjectName("selectOutputPath");
    folderLabel_ = new QLabel(this);
    folderLabel_->setObjectName("folder");
    top->addWidget(folder_);
    top->addWidget(folderLabel_, 1);
    layout->addLayout(top);
    table_ = CreateClipTable(this);
    layout->addWidget(table_, 1);
    auto* buttons = new QHBoxLayout;
    close_ = new QPushButton(L("Close"), this);
    close_->setObjectName("close");
    cancel_ = new QPushButton(L("Cancel"), this);
    cancel_->setObjectName("cancel");
    export_ = new QPushButton(L("Export"), this);
    export_->setObjectName("export");
    buttons->addWidget(close_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(export_);
    layout->addLayout(buttons);
    resize(820, 460);
    // Return answers with Export, and with Done once the run is over: the folder button is only
    // pressed when asked for.
    for (QPushButton* b : {folder_, close_, cancel_}) b->setAutoDefault(false);
    export_->setDefault(true);
    export_->setFocus();
    connect(export_, &QPushButton::clicked, this, &QuilExportClipsPanel::exportClips);
    connect(cancel_, &QPushButton::clicked, this, &QuilExportClipsPanel::cancel);
    connect(close_, &QPushButton::clicked, this, &QuilExportClipsPanel::close);
    connect(folder_, &QPushButton::clicked, this, &QuilExportClipsPanel::selectOutputPath);

    // Only a starting value: showFolder replaces it as soon as the listed clips share a folder,
    // and it remains when there are none.
    outputPath_ = DesktopFolder();
    if (pool_) {
        // Runs before rebuildRows, which builds the rows from these values and sets the clip
        // observations only afterwards.
        for (const auto& clip : pool_->clips()) {
            if (!clip->analyzed()) continue;
            clip->setShouldExport(true);
            clip->setClipOutputName(CutName(clip->clipName()));  // once, when the panel opens
        }
    }
    if (exporter_) observer_.observe(exporter_, "exportFormat", [this](const auto&) { updateTargets(); });
    rebuildRows();
}

QuilExportClipsPanel::~QuilExportClipsPanel() {
    // The observer callbacks hold a plain this, so both observers are emptied before the members
    // go.
    exportObserver_.removeAll();
    observer_.removeAll();
}

// Read afresh from the pool on each call and in pool order. That order decides which of two clips
// with the same target keeps it, and which clip is exported next.
std::vector<QuilClipRef> QuilExportClipsPanel::listedClips() const {
    std::vector<QuilClipRef> out;
    if (pool_)
        for (const auto& clip : pool_->clips())
            if (clip->analyzed()) out.push_back(clip);
    return out;
}

// Callers must test for null: a clip just added to the pool is listed before the queued
// rebuildRows has given it a row.
OutputsCellView* QuilExportClipsPanel::cellView(const QuilClipRef& clip) const {
    return FindClipCell<OutputsCellView>(table_, clip);
}

// Uses find, so asking about a clip without an entry answers Ready and adds nothing to states_.
RowState QuilExportClipsPanel::rowState(const QuilClipRef& clip) const {
    const auto it = states_.find(clip.get());
    return it == states_.end() ? RowState::Ready : it->second;
}

// Renews all observations for the clips now listed, but replaces the row widgets only if the list
// differs, so an unchanged list keeps its fields and their focus.
void QuilExportClipsPanel::rebuildRows() {
    observer_.removeAll();
    if (exporter_) observer_.observe(exporter_, "exportFormat", [this](const auto&) { updateTargets(); });
    const auto clips = listedClips();
    if (pool_) {
        // Queued, because rebuildRows removes the very observation that is being delivered and may
        // delete row widgets.
        observer_.observe(pool_, "clips", [this](const auto&) {
            QMetaObject::invokeMethod(
                this, [this] { rebuildRows(); }, Qt::QueuedConnection);
        });
        for (const auto& clip : clips) {
            observer_.observe(clip, "clipOutputName", [this](const auto&) { updateTargets(); });
            observer_.observe(clip, "outputPath", [this](const auto&) { updateTargets(); });
            observer_.observe(clip, "shouldExport", [this](const auto&) { updateTargets(); });
        }
    }
    // The rows are kept only when the count matches and each clip's cell sits in its own row; two
    // clips that swapped places have the same count but fail the second test.
    bool same = int(clips.size()) == table_->rowCount();
    for (int r = 0; same && r < table_->rowCount(); ++r) same = cellView(clips[size_t(r)]) == table_->cellWidget(r, 0);
    if (!same) {
        // Going through zero makes the table drop every old cell widget along with its row. The
        // table also takes ownership of the new ones passed to setCellWidget.
        table_->setRowCount(0);
        table_->setRowCount(int(clips.size()));
        for (int r = 0; r < int(clips.size()); ++r) {
            auto* cell = new OutputsCellView(clips[size_t(r)]);
            connect(cell, &OutputsCellView::shouldExportChanged, this, &QuilExportClipsPanel::updateAllDone);
            connect(cell, &OutputsCellView::heightChanged, this, [this, cell] { FitRowToCell(table_, cell); });
            table_->setCellWidget(r, 0, cell);
        }
    }
    updateTargets();
}

// Walks the rows in pool order, so a row can only lose its target to an earlier one. The setters
// are called only for values that differ, which spares the clips' observers needless notices.
void QuilExportClipsPanel::updateTargets() {
    if (!exporter_) return;
    const std::string ext = ExtensionForFormat(exporter_->exportFormat());
    // Keys of the targets claimed so far. With two chosen clips named "a" in one folder, the first
    // inserts its key and stays Ready; the second finds the key and becomes Duplicate with
    // canExport false.
    std::set<std::string> taken;
    for (const auto& clip : listedClips()) {
        const std::string path = OutputFile(clip->outputPath(), clip->clipOutputName(), ext);
        if (clip->outputURL() != path) clip->setOutputURL(path);
        // A clip seen for the first time gets Ready here, the enum's zero value. The reference
        // stays valid through the loop, as std::map does not move its elements.
        RowState& state = states_[clip.get()];
        // A settled row keeps its result on show while canExport is still worked out anew, so a
        // Failed row can be refused without its label saying so.
        const bool settled = state == RowState::Exporting || state == RowState::Exported || state == RowState::Failed ||
                             state == RowState::Cancelled;
        const std::string key = TargetKey(path);
        // An empty name has no RowState of its own; it only makes the row not exportable.
        bool can = !clip->clipOutputName().empty();
        // The error_code overloads return false on failure instead of throwing, so a path that
        // cannot be read counts as no folder and no existing file.
        std::error_code ec;
        if (!QuilExporter::NameRefusal(path).empty()) {
            can = false;
            if (!settled) state = RowState::NameTooLong;
        } else if (QuilExporter::RefusesOutput(*clip, path)) {
            can = false;
            if (!settled) state = RowState::SameAsSource;
        } else if (fs::is_directory(path, ec)) {
            can = false;
            if (!settled) state = RowState::Folder;
        } else if (taken.count(key) && clip.get() != current_.get()) {
            // The running clip is exempt: renaming an earlier row to its target must not withdraw
            // canExport from an export already under way.
            can = false;
            if (!settled) state = RowState::Duplicate;
        } else if (!settled) {
            state = RowState::Ready;
        }
        // A target stays taken by a chosen row, the running one and one already written.
        if (can && (clip->shouldExport() || state == RowState::Exporting || state == RowState::Exported))
            taken.insert(key);
        if (clip->canExport() != can) clip->setCanExport(can);
        if (auto* cell = cellView(clip)) {
            if (cell->chosen()->isChecked() != clip->shouldExport()) {
                // Without the blocker, setChecked would emit toggled, which writes the value back
                // to the clip and reports it as a user's choice.
                const QSignalBlocker quiet(cell->chosen());  // the box shows the queue's choice
                cell->chosen()->setChecked(clip->shouldExport());
            }
            cell->showTarget(path, state, fs::exists(path, ec));
            cell->showResult(state, reasons_[clip.get()]);
        }
    }
    showFolder();
    updateAllDone();
}

void QuilExportClipsPanel::updateAllDone() {
    // Once a run has ended, a chosen row that is refused does not hold the panel open: Done
    // when no chosen row can be exported. Before that, Done when no row is chosen.
    const auto clips = listedClips();
    // ran_ makes the difference. With one chosen row left and that one refused, allDone_ is false
    // before a run and the disabled button still says Export; after a run the same row gives true
    // and Done.
    allDone_ = std::none_of(clips.begin(), clips.end(),
                            [this](const QuilClipRef& c) { return c->shouldExport() && (!ran_ || c->canExport()); });
    updateButtons();
}

// Reads allDone_, so updateAllDone must have set it first. Done is enabled even though nothing is
// exportable, since it then closes the panel.
void QuilExportClipsPanel::updateButtons() {
    const auto clips = listedClips();
    const bool exportable = std::any_of(clips.begin(), clips.end(),
                                        [](const QuilClipRef& c) { return c->shouldExport() && c->canExport(); });
    export_->setText(allDone_ ? L("Done") : L("Export"));
    export_->setEnabled(!exporting_ && (allDone_ || exportable));
    cancel_->setEnabled(exporting_);
    folder_->setEnabled(!exporting_);
}

void QuilExportClipsPanel::showFolder() {
    // The folder the rows are written to: the one every listed clip has (chosen here before, or
    // the clips' default), so the header and the rows never disagree.
    std::string common;
    // Folders A, A, B set several, and outputPath_ then keeps its former value, which the folder
    // dialog still uses as its starting place.
    bool several = false;
    for (const auto& clip : listedClips()) {
        if (common.empty()) common = clip->outputPath();
        else if (clip->outputPath() != common) several = true;
    }
    if (!common.empty() && !several) outputPath_ = common;
    const QString text = several ? L("Each row's own folder") : Q(outputPath_);
    if (folderLabel_->text() != text) folderLabel_->setText(text);
}

void QuilExportClipsPanel::selectOutputPath() {
    if (exporting_) return;
    const QString folder = PanelDialogs::chooseFolder()(this, L("Export Path"), Q(outputPath_));
    if (folder.isEmpty()) return;
    outputPath_ = folder.toStdString();
    // Each call can trigger updateTargets through the outputPath observation, so the rows pass
    // through mixed folders until the loop is done.
    for (const auto& clip : listedClips()) clip->setOutputPath(outputPath_);
    // All rows are cleared, not only the chosen ones, because a run unchooses each clip it
    // finishes and those are the rows that carry results.
    clearResults(false);
}

// Resets only finished results. Exporting is left alone, and the refused states are worked out
// again by updateTargets at the end.
void QuilExportClipsPanel::clearResults(bool chosenOnly) {
    for (const auto& clip : listedClips()) {
        if (chosenOnly && !clip->shouldExport()) continue;
        RowState& state = states_[clip.get()];
        if (state == RowState::Exported || state == RowState::Failed || state == RowState::Cancelled)
            state = RowState::Ready;
        reasons_.erase(clip.get());
    }
    updateTargets();
}

void QuilExportClipsPanel::exportClips() {
    if (exporting_) return;
    // The button reads Done in this state, so pressing it closes the panel instead of starting a
    // run.
    if (allDone_) {
        observer_.removeAll();
        close();
        return;
    }
    // Set before clearResults, whose updateTargets ends in updateButtons and already locks Export
    // and the folder button.
    exporting_ = true;
    current_.reset();
    // A chosen row that failed earlier would otherwise keep its old label while it waits for its
    // turn.
    clearResults(true);
    updateButtons();
    queueNextItem();
}

// Stops the running clip only. onExportDone reads a result that is neither Succeeded nor Failed as
// Cancelled and then goes on with the next chosen clip.
void QuilExportClipsPanel::cancel() {
    if (exporter_ && exporter_->exporting() && current_) exporter_->cancel();
}

void QuilExportClipsPanel::onExportDone() {
    // A notice that arrives while exportDone is false ends nothing.
    if (!exporter_->exportDone()) return;
    exportObserver_.removeAll();
    if (current_) {
        RowState state = RowState::Cancelled;
        if (exporter_->result() == ExportResult::Succeeded) state = RowState::Exported;
        if (exporter_->result() == ExportResult::Failed) state = RowState::Failed;
        // State and reason are stored before setShouldExport, whose observation leads to
        // updateTargets and so shows them. Unchoosing is what ends the loop: queueNextItem takes
        // the first chosen clip that can be exported, and would take a failed one again and again.
        states_[current_.get()] = state;
        reasons_[current_.get()] = exporter_->errorText();
        if (auto* cell = cellView(current_)) cell->showProgress(false);
        if (state == RowState::Exported) current_->setExported(true);
        current_->setShouldExport(false);  // the queue moves on whatever the result
    }
    // The next clip starts on a later turn, after the exporter has finished its own notices.
    QMetaObject::invokeMethod(
        this, [this] { queueNextItem(); }, Qt::QueuedConnection);
}

void QuilExportClipsPanel::queueNextItem() {
    // Catches a call that was already posted when the panel closed.
    if (cancelExport_) {
        exporting_ = false;
        return;
    }
    exportObserver_.removeAll();
    current_.reset();
    // Comes after current_ is reset and before the choice, so canExport reflects the disk and
    // names as they are now, with no row exempt from the duplicate test.
    updateTargets();
    const auto clips = listedClips();
    // A clip written stays `exported` (the model lets it be closed); the rows keep their own
    // states.
    auto stop = [this] {
        // Both flags must be set before updateTargets, because the button's text depends on ran_
        // and its enabled state on exporting_.
        exporting_ = false;
        ran_ = true;
        updateTargets();
        if (export_->isEnabled()) export_->setFocus();
    };
    std::vector<QuilClipRef> queue;
    for (const auto& c : clips)
        if (c->shouldExport()) queue.push_back(c);
    if (queue.empty()) return stop();
    // Refused clips are passed over but stay chosen: with A refused and B and C exportable, B is
    // next. If all are refused, the run ends.
    QuilClipRef next;
    for (const auto& c : queue)
        if (c->canExport()) {
            next = c;
            break;
        }
    if (!next || cancelExport_) return stop();

    // Set before the observations below, whose callbacks look up the row through current_.
    current_ = next;
    const std::string sizeName = next->assetItem() ? SourceSizeName(*next->assetItem()) : std::string();
    resolutionNames_ = ResolutionNamesWith(exporter_->resoltionNames(), sizeName);
    exporter_->setExportResolutionName(sizeName);
    // Recorded before exportClip is called, so a clip the exporter turns down is in this list too.
    started_.push_back({next, sizeName});
    states_[next.get()] = RowState::Exporting;
    // No frame has this number, so frame 0 still counts as a change and shows its time.
    lastFrame_ = -1;
    OutputsCellView* cell = cellView(next);
    if (cell) {
        cell->showResult(RowState::Exporting, {});
        cell->showProgress(true);
        for (int r = 0; r < table_->rowCount(); ++r)
            if (table_->cellWidget(r, 0) == cell) table_->scrollTo(table_->model()->index(r, 0));
    }
    // The observations are in place before exportClip, so a notice sent during that call is not
    // missed. Each callback looks the row up again, as rebuildRows may have replaced the widget
    // meanwhile.
    exportObserver_.observe(exporter_, "exportedFrame", [this](const auto&) {
        auto* c = cellView(current_);
        if (!c || !current_->assetItem()) return;
        const int64_t n = int64_t(exporter_->exportedFrame().value_or(0));
        if (n == lastFrame_) return;
        lastFrame_ = n;
        c->showTime(FrameTimeCode(*current_, n));
    });
    exportObserver_.observe(exporter_, "timeRemain", [this](const auto&) {
        if (auto* c = cellView(current_)) c->showRemaining(Q(RemainingTimeText(exporter_->timeRemain(), RemainingStyle::Short)));
    });
    exportObserver_.observe(exporter_, "exportProgress", [this](const auto&) {
        if (auto* c = cellView(current_)) c->progress()->setValue(int(exporter_->exportProgress()));
    });
    exportObserver_.observe(exporter_, "exportDone", [this](const auto&) { onExportDone(); });
    // A refused start ends the whole run, not just this clip. The clip stays chosen, so it can be
    // tried again with Export.
    if (!exporter_->exportClip(next)) {
        exportObserver_.removeAll();
        states_[next.get()] = RowState::Failed;
        reasons_[next.get()] = "the exporter is busy";
        if (cell) cell->showProgress(false);
        current_.reset();
        stop();
        return;
    }
    updateButtons();
}

// The exporter itself is not told to stop. Without exportObserver_ the clip's end no longer
// reaches onExportDone, so nothing posts another queueNextItem, and cancelExport_ stops one
// already posted.
void QuilExportClipsPanel::cancelAll() {
    if (exporting_) cancelExport_ = true;
    exportObserver_.removeAll();
    observer_.removeAll();
}

void QuilExportClipsPanel::closing() {
    cancelAll();
}

}  // namespace QuilPanes
