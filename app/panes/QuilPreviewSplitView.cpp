/*
 * Builds the second preview pane and routes its analyse button. Loading fills the second slot with
 * the settings pane, has the base class build the preview and bar, adds the button, starts the
 * observers and then refreshes the flags once by direct calls.
 */
#include "QuilPreviewSplitView.h"

#include <QPushButton>
#include <QWidget>

#include "QuilPanels.h"
#include "QuilSettingsSplitView.h"
#include "model/TransportObject.h"
#include "shell/QuilModel.h"

namespace QuilShell {

using namespace QuilModel;

QuilPreviewSplitViewController::QuilPreviewSplitViewController(std::shared_ptr<QuilModelObject> model,
                                                               std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilPreviewPaneBase(std::move(model), std::move(transport), parent) {}

QuilSettingsSplitViewController* QuilPreviewSplitViewController::settingsPane() const {
    return qobject_cast<QuilSettingsSplitViewController*>(viewController2());
}

void QuilPreviewSplitViewController::viewDidLoad() {
    // The settings pane gets the media pool rather than a clip, since it follows the pool's
    // selection itself. Without a model the pool is null and its table stays without rows.
    setViewController2(new QuilSettingsSplitViewController(model_ ? model_->mediaPool() : nullptr));
    view2()->setFixedWidth(320);

    buildPreviewAndBar();
    QPushButton* analyze = addBarButton("analyzeItem", tr("Analyze"), [this] { analyzeItem(); });
    analyze->setAccessibleName(tr("Analyze this clip"));
    analyze->setAccessibleDescription(tr("Analyses the clip in the preview"));

    // The preview mode only moves the logo and redraws: no radios here, and the application
    // controller's screen mode is left to the main preview pane.
    if (model_) observer_.observe(model_, "previewMode", [this](const auto&) { updateScreenMode(); });
    observeTransport();
    applyLimits();
    clipChanged();
    updateViewModeStates();
    updateAnalyzedStates();
}

void QuilPreviewSplitViewController::analyzeItem() {
    if (!model_) return;
    if (storyboardMode()) {
        model_->analyze();
        return;
    }
    // A clip that is already analysed or has a run in flight opens no panel, so the click does
    // nothing.
    if (auto clip = model_->currentClip(); clip && !clip->analyzed() && !clip->runInFlight())
        QuilPanes::OpenAnalyzeClipPanel(clip, view());
}

}  // namespace QuilShell
