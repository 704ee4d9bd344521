/*
 * Builds the preview pane with display-mode radios and trim buttons, and keeps both in step with
 * the model and transport. A radio click goes to the model; the model's "previewMode" announcement
 * then checks the radio and passes the mode to the application controller. Trim flags are
 * recomputed from the transport in updateEditStates and reach the buttons through updateControls,
 * which also calls the base version. Widgets are built before the observers start, and a direct
 * refresh ends the loading.
 */
#include "QuilPreviewSplitViewLx.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include "QuilPanels.h"
#include "QuilSettingsSplitViewLx.h"
#include "model/TransportObject.h"
#include "shell/QuilAppController.h"
#include "shell/QuilModel.h"

namespace QuilShell {

using namespace QuilModel;

QuilPreviewSplitViewControllerLx::QuilPreviewSplitViewControllerLx(std::shared_ptr<QuilModelObject> model,
                                                                   std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilPreviewPaneBase(std::move(model), std::move(transport), parent) {}

QuilSettingsSplitViewControllerLx* QuilPreviewSplitViewControllerLx::settingsPane() const {
    return qobject_cast<QuilSettingsSplitViewControllerLx*>(viewController2());
}

void QuilPreviewSplitViewControllerLx::viewDidLoad() {
    setViewController2(new QuilSettingsSplitViewControllerLx(model_ ? model_->mediaPool() : nullptr));
    view2()->setFixedWidth(320);

    buildPreviewAndBar();
    QHBoxLayout* row = barRow();
    // Group ids equal the mode numbers 0 to 3, so the clicked id goes to setViewMode unchanged:
    // "L|R" is id 2 and sets mode 2.
    modeGroup_ = new QButtonGroup(this);
    const char* tips[4] = {"Unprocessed", "Stabilized", "Split: unprocessed left", "Split: unprocessed top"};
    const char* titles[4] = {"Src", "Stab", "L|R", "T/B"};
    for (int m = 0; m < 4; ++m) {
        modes_[m] = new QRadioButton(tr(titles[m]), bar());
        modes_[m]->setObjectName(QString("viewMode%1").arg(m));
        modes_[m]->setToolTip(tr(tips[m]));
        modeGroup_->addButton(modes_[m], m);
        row->addWidget(modes_[m]);
    }
    // idClicked follows a user's click and not setChecked, so checking a radio from the model's
    // announcement does not write the mode back.
    connect(modeGroup_, &QButtonGroup::idClicked, this, [this](int m) {
        if (model_) model_->setViewMode(static_cast<uint32_t>(m));
    });
    row->addStretch(1);
    // Null when the pane has no transport. updateEditStates, at the end of loading, then leaves
    // the three trim buttons disabled, so a click does not reach these lambdas.
    TransportObject* t = transport_.get();
    addBarButton("setInPoint", tr("In"), [t] { t->trimStart(); });
    addBarButton("setOutPoint", tr("Out"), [t] { t->trimEnd(); });
    addBarButton("resetEdit", tr("Reset"), [t] { t->resetTrim(); });
    QPushButton* analyze = addBarButton("analyzeItem", tr("Analyze"), [this] {
        // Outside storyboard mode the current clip is analysed in its own panel.
        if (model_ && !model_->storyboardMode() && model_->currentClip()) {
            if (auto clip = model_->currentClip(); !clip->analyzed() && !clip->runInFlight()) QuilPanes::OpenAnalyzeClipPanel(clip, view());
            return;
        }
        // Reached in storyboard mode and also when there is no current clip. An already analysed
        // clip has returned above without starting anything.
        if (model_) model_->analyze();
    });
    // Told apart from the top bar's Analyze (every clip) by what it reads to assistive technology.
    analyze->setAccessibleName(tr("Analyze this clip"));
    analyze->setAccessibleDescription(tr("Analyses the clip in the preview"));

    if (model_) {
        observer_.observe(model_, "previewMode", [this](const auto&) {
            setVideoPreviewModeInternal(model_->previewMode());
            updateScreenMode();
        });
        observer_.observe(model_, "canSetPreviewMode", [this](const auto&) {
            canSetPreviewMode_ = model_->canSetPreviewMode();
            updateControls();
        }, true);
    }
    observeTransport();
    if (transport_)
        for (const char* key : {"canResetTrim", "canTrimStart", "canTrimEnd", "offline"})
            observer_.observe(transport_, key, [this](const auto&) { updateEditStates(); });
    applyLimits();
    clipChanged();
    // Applies the model's present mode once, so the radio and the controller's screen mode match
    // it from loading on.
    if (model_) setVideoPreviewModeInternal(model_->previewMode());
    updateViewModeStates();
    updateAnalyzedStates();
    updateEditStates();
}

void QuilPreviewSplitViewControllerLx::updateEditStates() {
    // Without both a clip and a transport the three trim flags are false, and the transport is not
    // dereferenced.
    const bool has = currentClip_ && transport_;
    canResetEdit_ = has && transport_->canResetTrim();
    canSetInPoint_ = has && transport_->canTrimStart();
    canSetOutPoint_ = has && transport_->canTrimEnd();
    updateControls();
}

void QuilPreviewSplitViewControllerLx::updateControls() {
    // The flags may change before the view exists; they stay stored, and a call after loading
    // applies them.
    if (!isViewLoaded()) return;
    for (QRadioButton* r : modes_)
        if (r) r->setEnabled(canSetPreviewMode_ && viewModeEnabled());
    if (auto* b = button("setInPoint")) b->setEnabled(canSetInPoint_);
    if (auto* b = button("setOutPoint")) b->setEnabled(canSetOutPoint_);
    if (auto* b = button("resetEdit")) b->setEnabled(canResetEdit_);
    QuilPreviewPaneBase::updateControls();
}

void QuilPreviewSplitViewControllerLx::setVideoPreviewModeInternal(uint32_t mode) {
    // A mode above 3 has no radio, so the checked one stays, but the value still goes to the
    // controller.
    if (mode <= 3 && modes_[mode]) modes_[mode]->setChecked(true);
    QuilAppController::sharedAppController().setScreenMode(static_cast<int64_t>(mode));
}

}  // namespace QuilShell
