// The timeline pane of the main window: the timeline view with its transport bar. It follows
// the media pool's selection and hands the selected clip to the timeline, keeps the bar's
// start and end time codes of the clip current, shows the playback state in the play button
// and answers the transport buttons and menu items. Its height is fixed at 150; its width
// follows the window. Main thread only.
#pragma once

#include <memory>
#include <string>

#include <QPointer>

#include "QuilTimelineView.h"
#include "QuilTransportView.h"
#include "shell/KeyObserver.h"
#include "shell/QuilViewController.h"

class QPushButton;

namespace QuilModel {
class QuilClip;
class QuilMediaPool;
class TransportObject;
}  // namespace QuilModel


namespace QuilShell {

class QuilTimelineViewSplitViewController : public QuilSplitViewController {
    Q_OBJECT
public:
    QuilTimelineViewSplitViewController(std::shared_ptr<QuilModel::TransportObject> transport,
                                        std::shared_ptr<QuilModel::QuilMediaPool> mediaPool, QObject* parent = nullptr);
    ~QuilTimelineViewSplitViewController() override;

    double minWidth() const override { return 0; }
    double maxWidth() const override { return 0; }
    double minHeight() const override { return 150; }
    double maxHeight() const override { return 150; }

    std::shared_ptr<QuilModel::QuilMediaPool> mediaPool() const { return pool_.lock(); }
    const std::shared_ptr<QuilModel::TransportObject>& transport() const { return transport_; }
    std::shared_ptr<QuilModel::QuilClip> currentClip() const { return currentClip_.lock(); }
    QuilPanes::QuilTimelineView* timelineView() const { return timelineView_; }
    QuilPanes::TransportView* tranportView() const { return transportView_; }
    QPushButton* playButton() const;

    void setClip(const std::shared_ptr<QuilModel::QuilClip>& clip);
    void assetChanged();
    void updateClipStartEnd();
    void updateTransportState();
    // The eight transport actions are enabled unless the transport is offline; any other
    // action is not.
    bool validateMenuItem(const std::string& action) const;
    static bool IsTransportAction(const std::string& action);

    void rtz();
    void seekToEnd();
    void stepForward();
    void play();
    void stop();
    void stepBackward();

protected:
    void viewDidLoad() override;

private:
    std::weak_ptr<QuilModel::QuilMediaPool> pool_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    std::weak_ptr<QuilModel::QuilClip> currentClip_;
    QPointer<QuilPanes::QuilTimelineView> timelineView_;
    QPointer<QuilPanes::TransportView> transportView_;
    KeyObserver poolObserver_, transportObserver_, clipObserver_;
};

}  // namespace QuilShell
