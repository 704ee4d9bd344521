/*
 * Sets a settings pane to a 320 px column with its second view hidden, and shows the pool's
 * selected clip at once and again when the selection is announced.
 */
#include "QuilSettingsPaneBase.h"

#include <QWidget>

#include "model/QuilMediaPool.h"

namespace QuilShell {

QuilSettingsPaneBase::QuilSettingsPaneBase(std::shared_ptr<QuilModel::QuilMediaPool> pool, QObject* parent)
    : QuilSplitViewController(parent), pool_(pool) {}

QuilSettingsPaneBase::~QuilSettingsPaneBase() { observer_.removeAll(); }

// Call this last in viewDidLoad: it ends in the subclass's setCurrentClip, which fills widgets
// that must exist by then.
void QuilSettingsPaneBase::finishLoad() {
    view1()->setFixedWidth(320);
    view2()->hide();
    view()->setFixedWidth(320);
    if (auto pool = pool_.lock()) observer_.observe(pool, "selectedClip", [this](const auto&) { setCurrentClip(); });
    setCurrentClip();
}

}  // namespace QuilShell
