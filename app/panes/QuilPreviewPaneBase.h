// What both preview panes share: the preview over a transport bar (return to zero, step,
// play, stop, step, seek to end and the time code), the flags that follow the transport, the
// model and the shown clip, and the redraw of the paused frame. Main thread only.
#pragma once

#include <memory>

#include <QString>
#include <functional>

#include "model/QuilClip.h"
#include "shell/KeyObserver.h"
#include "shell/QuilViewController.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace QuilModel {
class TransportObject;
}

namespace QuilShell {

class QuilModelObject;
class QuilPreview;

class QuilPreviewPaneBase : public QuilSplitViewController {
    Q_OBJECT
public:
    ~QuilPreviewPaneBase() override;

    double minView1Width() const override { return minWidth(); }
    double minView2Width() const override;
    double maxView2Width() const override { return minView2Width(); }

    QuilPreview* preview() const { return preview_; }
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
    // Re-renders the paused frame (always with `force`, else when the clip's settings changed).
    void forceFrameRedraw(bool force);
    // How many times the paused frame was asked to redraw.
    int frameRedraws() const { return frameRedraws_; }

protected:
    QuilPreviewPaneBase(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                        QObject* parent);

    // Builds the preview over the transport bar in view1 and hands the transport's player to it;
    // further controls go to the end of barRow().
    void buildPreviewAndBar();
    QWidget* bar() const { return bar_; }
    QHBoxLayout* barRow() const { return barRow_; }
    QPushButton* addBarButton(const char* name, const QString& title, std::function<void()> action);
    // Follows the transport's "playing", "storyboardMode", "clip", "timePos" and its
    // storyboard's "canExport".
    void observeTransport();

    void setClip(const QuilModel::QuilClipRef& clip);
    void clipChanged();
    void analyzedChanged();
    void updateScreenMode();
    // Brings the controls in line with the flags (the analyse and play buttons here).
    virtual void updateControls();
    // Called after the clip or its analysis changed, once the view-mode and analysed flags are set.
    virtual void clipStatesChanged() {}
    bool storyboardMode() const;

    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    QuilModel::QuilClipRef currentClip_;
    KeyObserver observer_;
    KeyObserver clipObserver_;
    QuilPreview* preview_ = nullptr;
    QLabel* time_ = nullptr;

private:
    QWidget* bar_ = nullptr;
    QHBoxLayout* barRow_ = nullptr;
    bool viewModeEnabled_ = false, viewModeVisible_ = false;
    bool analyzeEnabled_ = false, analyzeVisible_ = false;
    int frameRedraws_ = 0;
};

}  // namespace QuilShell
