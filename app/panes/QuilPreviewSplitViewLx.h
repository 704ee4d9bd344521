// The preview pane: the preview with the transport buttons, the time code, the four display
// mode radios, the in/out/reset trim buttons and the analyse button; the settings pane
// (320 px) beside it. Its flags follow the transport, the model and the shown clip; the trim
// buttons follow the transport's canResetTrim, canTrimStart and canTrimEnd.
#pragma once

#include <memory>

#include "model/QuilClip.h"
#include "shell/KeyObserver.h"
#include "shell/QuilViewController.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;

namespace QuilModel {
class QuilMediaPool;
class TransportObject;
}  // namespace QuilModel

namespace QuilShell {

class QuilModelObject;
class QuilPreview;
class QuilSettingsSplitViewControllerLx;

class QuilPreviewSplitViewControllerLx : public QuilSplitViewController {
    Q_OBJECT
public:
    QuilPreviewSplitViewControllerLx(std::shared_ptr<QuilModelObject> model,
                                     std::shared_ptr<QuilModel::TransportObject> transport, QObject* parent = nullptr);
    ~QuilPreviewSplitViewControllerLx() override;

    double minWidth() const override { return 960; }
    double minHeight() const override { return 540; }
    double minView1Width() const override { return minWidth(); }
    double minView2Width() const override;
    double maxView2Width() const override { return minView2Width(); }

    QuilPreview* preview() const { return preview_; }
    QuilSettingsSplitViewControllerLx* settingsPane() const;
    QRadioButton* modeButton(int mode) const { return modes_[mode]; }
    QPushButton* button(const char* name) const;
    QLabel* timeLabel() const { return time_; }

    bool canSetPreviewMode() const { return canSetPreviewMode_; }
    bool viewModeEnabled() const { return viewModeEnabled_; }
    bool viewModeVisible() const { return viewModeVisible_; }
    bool analyzeEnabled() const { return analyzeEnabled_; }
    bool analyzeVisible() const { return analyzeVisible_; }
    bool canResetEdit() const { return canResetEdit_; }
    bool canSetInPoint() const { return canSetInPoint_; }
    bool canSetOutPoint() const { return canSetOutPoint_; }

    void updateViewModeStates();
    void updateAnalyzedStates();
    void updateEditStates();
    // Re-renders the paused frame (always with `force`, else when the clip's settings changed).
    void forceFrameRedraw(bool force);

protected:
    void viewDidLoad() override;

private:
    void setClip(const QuilModel::QuilClipRef& clip);
    void clipChanged();
    void analyzedChanged();
    void setVideoPreviewModeInternal(uint32_t mode);
    void updateScreenMode();
    void updateControls();
    bool storyboardMode() const;

    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    QuilModel::QuilClipRef currentClip_;
    KeyObserver observer_;
    KeyObserver clipObserver_;
    QuilPreview* preview_ = nullptr;
    QRadioButton* modes_[4] = {};
    QButtonGroup* modeGroup_ = nullptr;
    QLabel* time_ = nullptr;
    bool canSetPreviewMode_ = false, viewModeEnabled_ = false, viewModeVisible_ = false;
    bool analyzeEnabled_ = false, analyzeVisible_ = false;
    bool canResetEdit_ = false, canSetInPoint_ = false, canSetOutPoint_ = false;
};

}  // namespace QuilShell
