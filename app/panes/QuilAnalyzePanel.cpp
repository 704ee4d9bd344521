/*
 * Analyses a pool's clips one at a time and shows each listed clip as a table row. Pressing the
 * button enters queueNextItem, which picks the first queued clip in pool order, observes its end
 * and starts it; that end is queued back into queueNextItem, which records the result and picks
 * again. Which clips are listed or queued is computed afresh from the clips themselves, while the
 * rows hold what is displayed and how each run ended. Pool and clip changes lead to a deferred
 * rebuild of the rows, and closing the window cancels the run.
 */
#include "QuilAnalyzePanel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "QuilClipCells.h"
#include "QuilPanelSupport.h"
#include "model/QuilAssetItem.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

using namespace QuilModel;

namespace {
void Fill(QWidget* w, const QColor& c) {
    FillBackground(w, c, Qt::lightGray, true);
}
}  // namespace

// ---- row ----

QuilAnalyzeCellView::QuilAnalyzeCellView(QuilClipRef clip, QWidget* parent) : QuilClipRow(parent), clip_(std::move(clip)) {
    setObjectName("MediaCell");
    Fill(this, QuilColors::quilCellViewBackgroundColor());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 4, 6, 4);
    chosen_ = new QCheckBox(this);
    chosen_->setObjectName("shouldAnalyze");
    chosen_->setAccessibleName(L("Analyze this clip"));
    image_ = new QLabel(this);
    image_->setFixedSize(96, 54);
    image_->setAccessibleName(L("First frame"));
    name_ = new QuilElidedLabel(this);
    name_->setObjectName("clipName");
    // Each value that shows without a caption says what it is to assistive technology.
    auto value = [this](const char* name, const char* what) {
        auto* l = new QLabel(this);
        if (*name) l->setObjectName(name);
        l->setAccessibleDescription(L(what));
        return l;
    };
    resolution_ = value("videoResolution", "Size");
    rate_ = value("videoRate", "Frame rate");
    in_ = value("clipInPoint", "In point");
    out_ = value("clipOutPoint", "Out point");
    range_ = value("clipTimeRange", "Length");
    time_ = value("currentAnalyzeTime", "Reached");
    remain_ = new QLabel(this);
    remain_->setObjectName("analyzeTimeRemain");
    ReserveRemainingTimeRoom(remain_, RemainingStyle::Short);
    state_ = new QLabel(this);
    state_->setObjectName("currentState");
    // The column is as wide as the longest translated state, so the row does not shift when the
    // state changes.
    int stateWidth = 0;
    for (const char* text : {"Waiting", "Analyzing", "Cancelled", "Failed"})
        stateWidth = std::max(stateWidth, state_->fontMetrics().horizontalAdvance(L(text)));
    state_->setMinimumWidth(stateWidth + 8);
    cancel_ = new QPushButton(L("Cancel"), this);
    cancel_->setObjectName("cancel");
    cancel_->setAutoDefault(false);  // Return is the panel's Analyze
    cancel_->setEnabled(false);       // nothing to cancel before the row's clip waits or runs
    grid->addWidget(chosen_, 0, 0, 2, 1);
    grid->addWidget(image_, 0, 1, 2, 1);
    grid->addWidget(name_, 0, 2);
    grid->addWidget(resolution_, 0, 3);
    grid->addWidget(rate_, 0, 4);
    grid->addWidget(in_, 1, 2);
    grid->addWidget(out_, 1, 3);
    grid->addWidget(range_, 1, 4);
    grid->addWidget(state_, 0, 5);
    grid->addWidget(time_, 0, 6);
    grid->addWidget(remain_, 1, 5, 1, 2);
    grid->addWidget(cancel_, 0, 7, 2, 1);
    // The failure line takes grid row 2 from column 2 to column 7, below the texts, and needs
    // height only when it is shown.
    failure_ = NewFailureLine(this, "analyzeFailure");
    grid->addWidget(failure_, 2, 2, 1, 6);
    grid->setColumnStretch(6, 1);
    // A row without a clip keeps its empty widgets and observes nothing; the callbacks below rely
    // on clip_ being set.
    if (!clip_) return;
    // Set before the connection is made, so that taking over the clip's choice does not count as a
    // change by the user.
    chosen_->setChecked(clip_->shouldAnalyze());
    connect(chosen_, &QCheckBox::toggled, this, [this](bool on) {
        clip_->setShouldAnalyze(on);
        emit shouldAnalyzeChanged();
    });
    // The row does not cancel by itself, because the panel has to tell the running clip from one
    // that waits.
    connect(cancel_, &QPushButton::clicked, this, [this] { emit cancelRequested(clip_); });
    // Progress may be announced from any thread: handled on the main thread, later.
    observer_.observe(clip_, "analyzedFrame", [this](const auto&) {
        QMetaObject::invokeMethod(
            this, [this] { onAnalyzedFrame(); }, Qt::QueuedConnection);
    });
    observer_.observe(clip_, "timeRemain", [this](const auto&) {
        QMetaObject::invokeMethod(
            this, [this] { onTimeRemainChanged(); }, Qt::QueuedConnection);
    });
    // A failed run shows its whole cause on a line of its own below the row.
    observer_.observe(clip_, "analyzeFailed", [this](const auto&) {
        if (!clip_->analyzeFailed()) return;
        remain_->clear();
        failure_->setText(Q(clip_->analyzeError()));
        // Shown before heightChanged is emitted, because the panel then fits the table row to the
        // cell, which has to include this line.
        failure_->show();
        updateRowTexts();
        emit heightChanged();
    });
    observer_.observe(clip_, "shouldAnalyze", [this](const auto&) {
        // Keeps the clip's value from being written back to it through toggled. This also holds
        // back shouldAnalyzeChanged, so code that changes the choice on the clip must call
        // updateAllDone itself, as cancelRow does.
        QSignalBlocker block(chosen_);
        chosen_->setChecked(clip_->shouldAnalyze());
    });
    if (clip_->assetItem()) {
        const QImage still = clip_->getImageAtStart({double(image_->width()), double(image_->height())});
        if (!still.isNull()) image_->setPixmap(QPixmap::fromImage(still));
    }
    updateInfo();
}

QuilAnalyzeCellView::~QuilAnalyzeCellView() {
    observer_.removeAll();
}

void QuilAnalyzeCellView::updateInfo() {
    const auto& item = clip_ ? clip_->assetItem() : nullptr;
    if (!item) return;
    name_->setText(Q(clip_->clipName()));
    resolution_->setText(Q(item->resolution()));
    rate_->setText(Q(item->fps()));
    ShowClipFrameRange(clip_, in_, out_, range_);
    // No frame has been reached yet, so the time starts at the in point.
    time_->setText(in_->text());
    updateRowTexts();
}

void QuilAnalyzeCellView::onAnalyzedFrame() {
    if (!clip_ || !clip_->assetItem()) return;
    const int64_t f = clip_->analyzedFrame();
    if (f < 0) {
        lastFrame_ = f;  // a pass starts at the clip's first frame
        time_->setText(in_->text());
        updateRowTexts();
        return;
    }
    // Updates are queued and read the newest frame, so the same number can come more than once.
    if (f == lastFrame_) return;
    lastFrame_ = f;
    time_->setText(FrameTimeCode(*clip_, f));
    updateRowTexts();
}

void QuilAnalyzeCellView::onTimeRemainChanged() {
    if (!clip_) return;
    remain_->setText(Q(RemainingTimeText(clip_->timeRemain(), RemainingStyle::Short)));
    updateRowTexts();
}

// Changes what the row displays and not the clip. Cancel can be pressed while the clip waits or
// runs; the other states disable it, and None leaves the text empty.
void QuilAnalyzeCellView::showState(RunState state) {
    runState_ = state;
    QString text;
    switch (state) {
        case RunState::Waiting: text = L("Waiting"); break;
        case RunState::Analyzing: text = L("Analyzing"); break;
        case RunState::Cancelled: text = L("Cancelled"); break;
        case RunState::Failed: text = L("Failed"); break;
        case RunState::None: break;
    }
    state_->setText(text);
    SetTextColor(state_, state == RunState::Failed ? PathRed() : QColor(Qt::lightGray));
    cancel_->setEnabled(state == RunState::Waiting || state == RunState::Analyzing);
    updateRowTexts();
}

void QuilAnalyzeCellView::updateRowTexts() {
    // What the row shows, in reading order, each value with what it is.
    auto said = [](const QLabel* l) {
        // A value is joined to its description, so "In point" and "00:00:01:00" read as "In point
        // 00:00:01:00". An empty value gives an empty string, not a bare description.
        return l->text().isEmpty() ? QString() : l->accessibleDescription() + " " + l->text();
    };
    // isHidden tells whether the line itself was hidden, and so works before the panel is on
    // screen, when isVisible would be false for every child.
    setRowTexts(clip_ ? Q(clip_->clipName()) : QString(),
                {said(resolution_), said(rate_), said(in_), said(out_), said(range_), state_->text(), said(time_),
                 remain_->text().trimmed(), failure_->isHidden() ? QString() : failure_->text()});
}

// ---- panel ----

QuilAnalyzePanel::QuilAnalyzePanel(std::shared_ptr<QuilMediaPool> pool, bool storyboardMode, bool autoStart,
                                   QWidget* parent)
    : QuilPanelDialog(parent), pool_(std::move(pool)), storyboardMode_(storyboardMode) {
    setObjectName("QuilAnalyzePanel");
    setWindowTitle(L("Analyze"));
    Fill(this, QuilColors::quilAppColor());
    auto* layout = new QVBoxLayout(this);
    table_ = CreateClipTable(this);
    Fill(table_, QuilColors::quilAppColor());
    layout->addWidget(table_, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    button_ = new QPushButton(L("Analyze"), this);
    button_->setObjectName("analyze");
    button_->setDefault(true);
    row->addWidget(button_);
    layout->addLayout(row);
    resize(760, 420);
    connect(button_, &QPushButton::clicked, this, &QuilAnalyzePanel::analyze);

    if (pool_) {
        // Opening the panel chooses all listed clips, whatever was chosen before. It happens
        // before the rows are made, so their boxes start ticked.
        for (const auto& clip : pool_->clips())
            if (listed(*clip)) clip->setShouldAnalyze(true);
        poolObserver_.observe(pool_, "clips", [this](const auto&) { scheduleRebuild(); });
    }
    rebuildRows();
    updateAllDone();
    // Auto start runs as soon as the panel's opener has shown it.
    if (autoStart)
        QMetaObject::invokeMethod(
            this, [this] { analyze(); }, Qt::QueuedConnection);
}

QuilAnalyzePanel::~QuilAnalyzePanel() {
    clipObserver_.removeAll();
    poolObserver_.removeAll();
}

// A clip is listed until it is analysed; in storyboard mode it must also be in the storyboard. An
// unticked clip stays listed but is not queued.
bool QuilAnalyzePanel::listed(const QuilClip& clip) const {
    return !clip.analyzed() && (!storyboardMode_ || clip.storyboard());
}
bool QuilAnalyzePanel::queued(const QuilClip& clip) const {
    return listed(clip) && clip.shouldAnalyze();
}

std::vector<QuilClipRef> QuilAnalyzePanel::listedClips() const {
    std::vector<QuilClipRef> out;
    if (pool_)
        for (const auto& clip : pool_->clips())
            if (listed(*clip)) out.push_back(clip);
    return out;
}

QuilAnalyzeCellView* QuilAnalyzePanel::cellView(const QuilClipRef& clip) const {
    return FindClipCell<QuilAnalyzeCellView>(table_, clip);
}

// Gathers a burst of changes into one rebuild: five clips announcing in the same turn of the event
// loop cause one pass. The delay also keeps rebuildRows from removing observations from inside one
// of their own callbacks.
void QuilAnalyzePanel::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the rebuild, so that a change announced during it schedules another.
            rebuildPending_ = false;
            rebuildRows();
            updateAllDone();
        },
        Qt::QueuedConnection);
}

void QuilAnalyzePanel::rebuildRows() {
    // Every pool clip is watched, so that a clip leaves the list when it is analysed.
    poolObserver_.removeAll();
    if (pool_) {
        poolObserver_.observe(pool_, "clips", [this](const auto&) { scheduleRebuild(); });
        for (const auto& clip : pool_->clips()) {
            poolObserver_.observe(clip, "analyzed", [this](const auto&) { scheduleRebuild(); });
            if (storyboardMode_) poolObserver_.observe(clip, "storyboard", [this](const auto&) { scheduleRebuild(); });
        }
    }
    // The rows of clips still listed stay as they are (with how their runs ended); rows go for
    // clips no longer listed and come for new ones, in the pool's order.
    const auto clips = listedClips();
    auto clipAt = [this](int r) {
        auto* cell = qobject_cast<QuilAnalyzeCellView*>(table_->cellWidget(r, 0));
        return cell ? cell->clip() : QuilClipRef();
    };
    // Goes from the bottom up, because removing a row moves the ones below it.
    for (int r = table_->rowCount() - 1; r >= 0; --r)
        if (std::find(clips.begin(), clips.end(), clipAt(r)) == clips.end()) table_->removeRow(r);
    // After step r, rows 0 to r match the clips. If the rows are A, B, C and the pool now has C,
    // A, B, a new C is inserted at row 0, A and B match where they stand, and the old C is left
    // over at row 3 for the trim below.
    for (int r = 0; r < int(clips.size()); ++r) {
        if (r < table_->rowCount() && clipAt(r) == clips[size_t(r)]) continue;
        table_->insertRow(r);
        auto* cell = new QuilAnalyzeCellView(clips[size_t(r)]);
        connect(cell, &QuilAnalyzeCellView::shouldAnalyzeChanged, this, &QuilAnalyzePanel::updateAllDone);
        connect(cell, &QuilAnalyzeCellView::cancelRequested, this, &QuilAnalyzePanel::cancelRow);
        connect(cell, &QuilAnalyzeCellView::heightChanged, this, [this, cell] { FitRowToCell(table_, cell); });
        // The table takes ownership of the cell, so removing the row also disposes of it.
        table_->setCellWidget(r, 0, cell);
        FitRowToCell(table_, cell);
    }
    // A row of a clip that moved in the pool stands again at its place: its old row goes.
    while (table_->rowCount() > int(clips.size())) table_->removeRow(table_->rowCount() - 1);
}

// Two separate questions: whether anything is left to run, and whether anything is left to show.
// With two clips analysed and a third unticked, allDone_ is true and the button reads Done, but
// canClose_ is false and the panel stays open. Without a pool both are true.
void QuilAnalyzePanel::updateAllDone() {
    bool anyQueued = false, anyListed = false;
    if (pool_)
        for (const auto& clip : pool_->clips()) {
            anyQueued = anyQueued || queued(*clip);
            anyListed = anyListed || listed(*clip);
        }
    allDone_ = !anyQueued;
    canClose_ = !anyListed;
    updateButton();
}

void QuilAnalyzePanel::updateButton() {
    button_->setText(allDone_ ? L("Done") : L("Analyze"));
    button_->setEnabled(!analyzing_);
    updateWaitingRows();
}

void QuilAnalyzePanel::updateWaitingRows() {
    using RunState = QuilAnalyzeCellView::RunState;
    for (int r = 0; r < table_->rowCount(); ++r) {
        auto* cell = qobject_cast<QuilAnalyzeCellView*>(table_->cellWidget(r, 0));
        // The current clip's state belongs to queueNextItem, which sets it at the start and at the
        // end of its run.
        if (!cell || !cell->clip() || cell->clip() == current_) continue;
        // Rows only move between Waiting and None here: unticking a waiting clip during a run
        // clears its text, while a Failed or Cancelled result stays as long as the clip is not
        // queued again.
        const bool waiting = analyzing_ && !cancelAnalysis_ && queued(*cell->clip());
        if (waiting && cell->state() != RunState::Waiting)
            cell->showState(RunState::Waiting);
        else if (!waiting && cell->state() == RunState::Waiting)
            cell->showState(RunState::None);
    }
}

void QuilAnalyzePanel::cancelRow(const QuilClipRef& clip) {
    if (!clip) return;
    if (clip == current_ && analyzing_) {
        clip->cancelAnalyze();  // the queue moves on when the clip reports the cancellation
        return;
    }
    auto* cell = cellView(clip);
    // Other states have no pending run to withdraw.
    if (!cell || cell->state() != QuilAnalyzeCellView::RunState::Waiting) return;
    // A waiting clip leaves the run before it starts: unchosen, its row says so.
    clip->setShouldAnalyze(false);
    // Set before updateAllDone, which resets rows that still read Waiting but are no longer
    // queued; the other way round, the row would be cleared before it could say Cancelled.
    cell->showState(QuilAnalyzeCellView::RunState::Cancelled);
    updateAllDone();
}

void QuilAnalyzePanel::analyze() {
    if (analyzing_) return;
    // With nothing queued the button reads Done, and pressing it closes the panel.
    if (allDone_) {
        poolObserver_.removeAll();
        close();
        return;
    }
    // Set before updateButton, which disables the button and marks the queued rows as waiting on
    // the strength of this flag.
    analyzing_ = true;
    updateButton();
    queueNextItem(nullptr);
}

// Takes the clip whose run has just ended, or null for the first step of a run.
void QuilAnalyzePanel::queueNextItem(const QuilClipRef& finished) {
    if (cancelAnalysis_) {
        analyzing_ = false;
        updateButton();
        return;
    }
    if (finished) {
        // The finished clip must not report again while the next one runs, since clipObserver_
        // follows one clip at a time.
        clipObserver_.removeAll();
        // An analysed clip leaves the list; one that stays tells how its run ended.
        if (auto* cell = cellView(finished))
            cell->showState(finished->analyzeFailed()     ? QuilAnalyzeCellView::RunState::Failed
                            : finished->analyzeCanceled() ? QuilAnalyzeCellView::RunState::Cancelled
                                                          : QuilAnalyzeCellView::RunState::None);
    }
    // The ended run may have changed what is listed or queued, so both answers are worked out
    // again before the next choice.
    updateAllDone();
    if (allDone_) {
        analyzing_ = false;
        current_.reset();
        updateButton();
        // Clips that failed, were cancelled or were left unticked are still listed and keep the
        // panel open, so their results can be read.
        if (canClose_) close();
        return;
    }
    // Searches from the start of the pool each time instead of keeping an index, so clips that
    // were added, moved or unticked during the run are taken as they now stand.
    QuilClipRef next;
    if (pool_)
        for (const auto& clip : pool_->clips())
            if (queued(*clip)) {
                next = clip;
                break;
            }
    if (!next || cancelAnalysis_) {
        analyzing_ = false;
        updateButton();
        return;
    }
    // Set before the clip starts, because the queued end handler accepts only the current clip.
    current_ = next;
    std::weak_ptr<QuilClip> weak = next;
    auto ended = [this, weak](const auto&) {
        // Queued so that queueNextItem does not remove these observations from inside their own
        // callback, and so that a series of clips failing at once does not nest one call in
        // another.
        QMetaObject::invokeMethod(
            this,
            [this, weak] {
                auto clip = weak.lock();
                // A clip may announce more than one of the three keys. The first moves the queue
                // on; a later one finds another current clip, or no run, and is dropped.
                if (!clip || clip != current_ || !analyzing_) return;
                queueNextItem(clip);
            },
            Qt::QueuedConnection);
    };
    clipObserver_.observe(next, "analyzed", ended);
    clipObserver_.observe(next, "analyzeCanceled", ended);
    clipObserver_.observe(next, "analyzeFailed", ended);
    // The row may be absent while a rebuild is pending; the run goes on without it.
    if (auto* cell = cellView(next)) {
        cell->showState(QuilAnalyzeCellView::RunState::Analyzing);
        for (int r = 0; r < table_->rowCount(); ++r)
            if (table_->cellWidget(r, 0) == cell) table_->scrollTo(table_->model()->index(r, 0));
    }
    next->analyze();  // one that cannot start ends at once as failed, which moves the queue on
    // Refreshes the other rows now that current_ has moved on, so the remaining queued clips show
    // as waiting.
    updateButton();
}

void QuilAnalyzePanel::cancelAll() {
    if (analyzing_) {
        // The flag is set and the observations are removed before the clip is cancelled, so its
        // cancellation does not start the next clip.
        cancelAnalysis_ = true;
        clipObserver_.removeAll();
        if (current_ && current_->assetItem()) current_->cancelAnalyze();
        analyzing_ = false;
    }
    poolObserver_.removeAll();
}

// Closing the window ends the whole run, unlike the single-clip panel, whose analysis goes on.
void QuilAnalyzePanel::closing() {
    cancelAll();
}

}  // namespace QuilPanes
