// What both settings panes share: a fixed 320 px column beside the preview that shows the
// clip selected in the media pool and follows the pool's "selectedClip". Main thread only.
#pragma once

#include <memory>

#include "shell/KeyObserver.h"
#include "shell/QuilViewController.h"

namespace QuilModel {
class QuilMediaPool;
}

namespace QuilShell {

class QuilSettingsPaneBase : public QuilSplitViewController {
    Q_OBJECT
public:
    ~QuilSettingsPaneBase() override;
    double minWidth() const override { return 320; }
    double minHeight() const override { return 320; }
    double minView1Width() const override { return 320; }
    double maxView1Width() const override { return 320; }
    double constrainMinCoordinate(double, int) const override { return 320; }
    double constrainMaxCoordinate(double, int) const override { return 320; }
    // Shows the pool's selected clip.
    virtual void setCurrentClip() = 0;

protected:
    QuilSettingsPaneBase(std::shared_ptr<QuilModel::QuilMediaPool> pool, QObject* parent);
    // Fixes the pane at 320 px with view1 alone, follows the pool's selection and shows it.
    void finishLoad();

    std::weak_ptr<QuilModel::QuilMediaPool> pool_;
    KeyObserver observer_;
};

}  // namespace QuilShell
