// The second preview pane: the preview with the transport buttons, the time code and the
// analyse button, and the four-row settings pane (320 px) beside it. It has no display-mode
// radios and no trim buttons: the preview mode is chosen through the model's view actions,
// and a change of it only shows or hides the logo and redraws the paused frame. Its flags
// follow the transport, the model and the shown clip. Main thread only.
#pragma once

#include <memory>

#include "model/QuilClip.h"
#include "shell/KeyObserver.h"
#include "shell/QuilViewController.h"

class QLabel;
class QPushButton;

namespace QuilModel {
class TransportObject;
}

namespace QuilShell {

class QuilModelObject;
class QuilPreview;
class QuilSettingsSplitViewController;

class QuilPreviewSplitViewController : public QuilSplitViewController {
    Q_OBJECT
public:
    QuilPreviewSplitViewController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                                   QObject* parent = nullptr);
    ~QuilPreviewSplitViewController() override;

    double minWidth() const override { return 638; }
    double minHeight() const override { return 500; }
    double minView1Width() const override { return minWidth(); }
    double minView2Width() const override;
    double maxView2Width() const override { return minView2Width(); }

    QuilPreview* preview() const { return preview_; }
    QuilSettingsSplitViewController* settingsPane() const;
    QPushButton* button(const char* name) const;
    QLabel* timeLabel() const { return time_; }
    QuilModel::QuilClipRef currentClip() const { return currentClip_; }

    bool viewModeEnabled() const { return viewModeEnabled_; }
    bool viewModeVisible() const { return viewModeVisible_; }
    bool analyzeEnabled() const { return analyzeEnabled_; }
    bool analyzeVisible() const { return analyzeVisible_; }
    bool playing() const;

    void updateViewModeStates();
    void updateAnalyzedStates();
    // Storyboard mode: the analysis queue over the storyboard; otherwise the single-clip
    // analysis of the current clip.
    void analyzeItem();
    // Re-renders the paused frame (always with `force`, else when the clip's settings changed).
    void forceFrameRedraw(bool force);
    // How many times the paused frame was asked to redraw.
    int frameRedraws() const { return frameRedraws_; }

protected:
    void viewDidLoad() override;

private:
    void setClip(const QuilModel::QuilClipRef& clip);
    void clipChanged();
    void analyzedChanged();
    void updateScreenMode();
    void updateControls();
    bool storyboardMode() const;

    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    QuilModel::QuilClipRef currentClip_;
    KeyObserver observer_;
    KeyObserver clipObserver_;
    QuilPreview* preview_ = nullptr;
    QLabel* time_ = nullptr;
    bool viewModeEnabled_ = false, viewModeVisible_ = false;
    bool analyzeEnabled_ = false, analyzeVisible_ = false;
    int frameRedraws_ = 0;
};

}  // namespace QuilShell
