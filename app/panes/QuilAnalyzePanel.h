// The analysis queue panel: a modal window listing the pool's clips that still need the
// motion analysis (in storyboard mode the storyboard's), all chosen at first, which analyses
// the chosen ones one after another in pool order. Each row shows the clip's first frame,
// its properties, the state of its run ("Waiting" while a run is under way and it has not
// started), the media time the analysis has reached and the remaining time, and has a cancel
// button that cancels the running clip or takes a waiting one out of the run. The panel closes itself when every listed clip is analysed; otherwise the
// button reads "Done" at the end and closes it. Closing the window cancels the running clip
// and starts no other. Main thread only; clip notices are handled on a later turn of the
// event loop.
#pragma once

#include <memory>
#include <vector>

#include "model/QuilClip.h"
#include "QuilPanelSupport.h"
#include "shell/KeyObserver.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace QuilModel {
class QuilMediaPool;
}

namespace QuilPanes {

// One row: the clip's still, name, size, rate, in and out points and length, the state of its
// run in this panel, the time the analysis has reached, the remaining time and, on a line of
// its own, the whole cause of a failed run.
class QuilAnalyzeCellView : public QuilClipRow {
    Q_OBJECT
public:
    // The row's run in this panel: Waiting while a run is under way and the row's clip is
    // chosen, not yet started.
    enum class RunState { None, Waiting, Analyzing, Cancelled, Failed };

    explicit QuilAnalyzeCellView(QuilModel::QuilClipRef clip, QWidget* parent = nullptr);
    ~QuilAnalyzeCellView() override;
    const QuilModel::QuilClipRef& clip() const { return clip_; }
    QCheckBox* chosen() const { return chosen_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* analyzeTime() const { return time_; }
    QLabel* remainingTime() const { return remain_; }
    QLabel* stateLabel() const { return state_; }
    // The cause of a failed run, on a line of its own below the row (hidden until then).
    QLabel* failure() const { return failure_; }
    QLabel* inPoint() const { return in_; }
    QLabel* outPoint() const { return out_; }
    QLabel* resolution() const { return resolution_; }
    void updateInfo();
    void onAnalyzedFrame();
    void onTimeRemainChanged();
    // Shows the state; the row's Cancel is available only while its clip is waiting or running.
    void showState(RunState state);
    RunState state() const { return runState_; }

signals:
    void shouldAnalyzeChanged();
    void cancelRequested(const QuilModel::QuilClipRef& clip);
    // The row needs another height (a failure's cause shown).
    void heightChanged();

private:
    void updateRowTexts();

    QuilModel::QuilClipRef clip_;
    QCheckBox* chosen_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel *image_ = nullptr, *resolution_ = nullptr, *rate_ = nullptr, *in_ = nullptr, *out_ = nullptr, *range_ = nullptr,
           *time_ = nullptr, *remain_ = nullptr, *state_ = nullptr, *failure_ = nullptr;
    QuilElidedLabel* name_ = nullptr;
    int64_t lastFrame_ = -1;
    RunState runState_ = RunState::None;
    QuilShell::KeyObserver observer_;
};

class QuilAnalyzePanel : public QuilPanelDialog {
    Q_OBJECT
public:
    QuilAnalyzePanel(std::shared_ptr<QuilModel::QuilMediaPool> pool, bool storyboardMode, bool autoStart,
                     QWidget* parent = nullptr);
    ~QuilAnalyzePanel() override;

    // The Analyze/Done button: "Done" closes, else the queue starts.
    void analyze();
    void queueNextItem(const QuilModel::QuilClipRef& finished);
    void updateAllDone();
    void cancelAll();

    bool analyzing() const { return analyzing_; }
    bool allDone() const { return allDone_; }
    QPushButton* analyzeButton() const { return button_; }
    QTableWidget* table() const { return table_; }
    std::vector<QuilModel::QuilClipRef> listedClips() const;
    QuilAnalyzeCellView* cellView(const QuilModel::QuilClipRef& clip) const;
    QuilModel::QuilClipRef currentClip() const { return current_; }

protected:
    void closing() override;

private:
    bool listed(const QuilModel::QuilClip& clip) const;
    bool queued(const QuilModel::QuilClip& clip) const;
    void rebuildRows();
    void scheduleRebuild();
    void updateButton();
    // Marks the chosen rows not yet started as waiting while a run is under way, and clears the
    // mark of rows that no longer wait.
    void updateWaitingRows();
    // A row's Cancel: the running clip's analysis is cancelled; a waiting clip leaves the run.
    void cancelRow(const QuilModel::QuilClipRef& clip);

    std::shared_ptr<QuilModel::QuilMediaPool> pool_;
    bool storyboardMode_ = false;
    QTableWidget* table_ = nullptr;
    QPushButton* button_ = nullptr;
    QuilModel::QuilClipRef current_;
    bool analyzing_ = false, allDone_ = false, cancelAnalysis_ = false, canClose_ = false, closing_ = false;
    bool rebuildPending_ = false;
    QuilShell::KeyObserver poolObserver_;
    QuilShell::KeyObserver clipObserver_;  // the running clip's end
};

}  // namespace QuilPanes
