// The single-clip analysis panel: a modal window that starts one clip's analysis as soon as it
// is made and closes itself when the clip is analysed or its analysis was cancelled or could
// not start; a run that failed (analyzeFailed) leaves it open with the cause in place of the
// remaining time and the button reading Close. Meanwhile it shows the clip's properties, the
// media time of the frame reached, a live still of that frame (read by a reader of its own at
// the view's width), the pass the run is in and the remaining time, each value beside its
// caption; Cancel stops the analysis. Closing the window
// leaves the analysis running and removes every observation of the clip. Main thread only.
#pragma once

#include <memory>

#include "model/QuilClip.h"
#include "QuilPanelSupport.h"
#include "shell/KeyObserver.h"

class QLabel;
class QPushButton;
class QuilAVVideoReader;

namespace QuilPanes {

class QuilAnalyzeClipPanel : public QuilPanelDialog {
    Q_OBJECT
public:
    QuilAnalyzeClipPanel(QuilModel::QuilClipRef clip, const QRect& centerFrame, QWidget* parent = nullptr);
    ~QuilAnalyzeClipPanel() override;

    void cancel();
    void onAnalyzedFrame();
    void onTimeRemainChanged();

    QuilModel::QuilClipRef currentClip() const { return clip_.lock(); }
    QuilPlatform::Size readSize() const { return readSize_; }
    QLabel* analyzeTime() const { return time_; }
    QLabel* remainingTime() const { return remain_; }
    QLabel* analyzePass() const { return pass_; }
    QLabel* image() const { return image_; }
    QLabel* resolution() const { return resolution_; }
    const std::shared_ptr<QuilAVVideoReader>& reader() const { return reader_; }
    // Frames whose still was asked for, in order.
    const std::vector<int64_t>& requestedStills() const { return requested_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closing() override;

private:
    void setAssetItem(const QuilModel::QuilClipRef& clip);
    void end(bool analyzedEnd);
    void teardown();

    std::weak_ptr<QuilModel::QuilClip> clip_;
    QRect centerFrame_;
    bool centred_ = false;
    QLabel *resolution_ = nullptr, *rate_ = nullptr, *in_ = nullptr, *out_ = nullptr, *range_ = nullptr,
           *time_ = nullptr, *remain_ = nullptr, *pass_ = nullptr, *image_ = nullptr;
    QPushButton* cancel_ = nullptr;
    int64_t lastFrame_ = -1, lastImageFrame_ = -1;
    QuilPlatform::Size readSize_;
    std::shared_ptr<QuilAVVideoReader> reader_;
    std::vector<int64_t> requested_;
    QuilShell::KeyObserver observer_;
};

}  // namespace QuilPanes
