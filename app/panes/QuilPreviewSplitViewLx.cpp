#include "QuilPreviewSplitViewLx.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "QuilPanels.h"
#include "QuilSettingsSplitViewLx.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "platform/Player.h"
#include "shell/QuilAppController.h"
#include "shell/QuilColors.h"
#include "shell/QuilModel.h"
#include "shell/QuilPreview.h"

namespace QuilShell {

using namespace QuilModel;

QuilPreviewSplitViewControllerLx::QuilPreviewSplitViewControllerLx(std::shared_ptr<QuilModelObject> model,
                                                                   std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilSplitViewController(parent), model_(std::move(model)), transport_(std::move(transport)) {}

QuilPreviewSplitViewControllerLx::~QuilPreviewSplitViewControllerLx() {
    clipObserver_.removeAll();
    observer_.removeAll();
}

double QuilPreviewSplitViewControllerLx::minView2Width() const {
    auto* s = settingsPane();
    return s ? s->minWidth() : minWidth();
}

QuilSettingsSplitViewControllerLx* QuilPreviewSplitViewControllerLx::settingsPane() const {
    return qobject_cast<QuilSettingsSplitViewControllerLx*>(viewController2());
}

QPushButton* QuilPreviewSplitViewControllerLx::button(const char* name) const {
    return view1() ? view1()->findChild<QPushButton*>(name) : nullptr;
}

bool QuilPreviewSplitViewControllerLx::storyboardMode() const { return transport_ && transport_->storyboardMode(); }

void QuilPreviewSplitViewControllerLx::viewDidLoad() {
    setViewController2(new QuilSettingsSplitViewControllerLx(model_ ? model_->mediaPool() : nullptr));
    view2()->setFixedWidth(320);

    auto* column = new QVBoxLayout(view1());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    preview_ = new QuilPreview(view1());
    preview_->setObjectName("quilPreview");
    preview_->setMinimumSize(320, 180);
    column->addWidget(preview_, 1);
    auto* bar = new QWidget(view1());
    bar->setObjectName("transportView");
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, QuilColors::quilTimelineBackgroundColor());
    pal.setColor(QPalette::WindowText, Qt::white);
    bar->setPalette(pal);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 4, 6, 4);
    auto add = [&](const char* name, const QString& title, auto action) {
        auto* b = new QPushButton(title, bar);
        b->setObjectName(name);
        b->setMaximumWidth(64);
        connect(b, &QPushButton::clicked, this, action);
        row->addWidget(b);
        return b;
    };
    TransportObject* t = transport_.get();
    add("rtz", "|◀", [t] { t->rtz(); });
    add("stepBackward", "◀|", [t] { t->stepReverse(); });
    add("playButton", "▶", [t] { t->togglePlay(); })->setCheckable(true);
    add("stop", "■", [t] { t->stop(); });
    add("stepForward", "|▶", [t] { t->stepForward(); });
    add("seekToEnd", "▶|", [t] { t->seekToEnd(); });
    time_ = new QLabel(bar);
    time_->setObjectName("timePos");
    time_->setMinimumWidth(110);
    row->addWidget(time_);
    row->addStretch(1);
    modeGroup_ = new QButtonGroup(this);
    const char* tips[4] = {"Unprocessed", "Stabilized", "Split: unprocessed left", "Split: unprocessed top"};
    const char* titles[4] = {"Src", "Stab", "L|R", "T/B"};
    for (int m = 0; m < 4; ++m) {
        modes_[m] = new QRadioButton(tr(titles[m]), bar);
        modes_[m]->setObjectName(QString("viewMode%1").arg(m));
        modes_[m]->setToolTip(tr(tips[m]));
        modeGroup_->addButton(modes_[m], m);
        row->addWidget(modes_[m]);
    }
    connect(modeGroup_, &QButtonGroup::idClicked, this, [this](int m) {
        if (model_) model_->setViewMode(static_cast<uint32_t>(m));
    });
    row->addStretch(1);
    add("setInPoint", tr("In"), [t] { t->trimStart(); });
    add("setOutPoint", tr("Out"), [t] { t->trimEnd(); });
    add("resetEdit", tr("Reset"), [t] { t->resetTrim(); });
    add("analyzeItem", tr("Analyze"), [this] {
        // Outside storyboard mode the current clip is analysed in its own panel.
        if (model_ && !model_->storyboardMode() && model_->currentClip()) {
            if (auto clip = model_->currentClip(); !clip->analyzed() && !clip->runInFlight()) QuilPanes::OpenAnalyzeClipPanel(clip, view());
            return;
        }
        if (model_) model_->analyze();
    });
    column->addWidget(bar);

    if (auto player = std::dynamic_pointer_cast<QuilPlatform::CompositionPlayer>(transport_ ? transport_->player() : nullptr))
        preview_->setPlayer(player);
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
    if (transport_) {
        observer_.observe(transport_, "playing", [this](const auto&) { updateControls(); });
        observer_.observe(transport_, "storyboardMode", [this](const auto&) {
            updateScreenMode();
            updateViewModeStates();
            updateAnalyzedStates();
        });
        observer_.observe(transport_, "clip", [this](const auto&) { clipChanged(); });
        observer_.observe(transport_, "timePos", [this](const auto&) { time_->setText(QString::fromStdString(transport_->timePos())); });
        for (const char* key : {"canResetTrim", "canTrimStart", "canTrimEnd", "offline"})
            observer_.observe(transport_, key, [this](const auto&) { updateEditStates(); });
        if (auto sb = transport_->storyboard())
            observer_.observe(sb, "canExport", [this](const auto&) {
                if (!storyboardMode()) return;
                updateScreenMode();
                updateViewModeStates();
                updateAnalyzedStates();
            });
    }
    applyLimits();
    clipChanged();
    if (model_) setVideoPreviewModeInternal(model_->previewMode());
    updateViewModeStates();
    updateAnalyzedStates();
    updateEditStates();
}

void QuilPreviewSplitViewControllerLx::setClip(const QuilClipRef& clip) {
    if (clip == currentClip_) return;
    clipObserver_.removeAll();
    currentClip_ = clip;
    if (clip) {
        clipObserver_.observe(clip, "quilChange", [this](const auto&) { forceFrameRedraw(false); });
        for (const char* key : {"analyzed", "analyzing"})
            clipObserver_.observe(clip, key, [this](const auto&) {
                QMetaObject::invokeMethod(this, [this] { analyzedChanged(); }, Qt::QueuedConnection);
            });
    }
    updateViewModeStates();
    updateAnalyzedStates();
    updateEditStates();
}

void QuilPreviewSplitViewControllerLx::clipChanged() {
    if (storyboardMode()) return;
    setClip(transport_ ? transport_->clip() : nullptr);
    if (currentClip_)
        updateScreenMode();
    else if (preview_)
        preview_->setWatermarkHidden(true);
}

void QuilPreviewSplitViewControllerLx::analyzedChanged() {
    if (!storyboardMode() && model_) {
        auto pool = model_->mediaPool();
        auto clip = pool ? pool->selectedClip() : nullptr;
        const auto d = clip ? clip->deshaker() : nullptr;
        if (d && d->ready() && !d->bypass()) {
            const int64_t mode = d->displayMode();
            if (mode >= 0 && mode <= 2) model_->setViewMode(static_cast<uint32_t>(mode + 1));
        } else {
            model_->setViewMode(0);
        }
    }
    updateViewModeStates();
    updateAnalyzedStates();
    updateEditStates();
}

void QuilPreviewSplitViewControllerLx::updateViewModeStates() {
    if (storyboardMode()) {
        auto sb = transport_->storyboard();
        viewModeEnabled_ = viewModeVisible_ = sb && sb->canExport();
    } else if (currentClip_) {
        viewModeEnabled_ = currentClip_->deshaker() && currentClip_->deshaker()->ready();
        viewModeVisible_ = currentClip_->analyzed();
    } else {
        viewModeEnabled_ = viewModeVisible_ = false;
    }
    updateControls();
}

void QuilPreviewSplitViewControllerLx::updateAnalyzedStates() {
    if (!storyboardMode() && currentClip_) {
        analyzeEnabled_ = !currentClip_->analyzing();
        analyzeVisible_ = !currentClip_->analyzed() && !currentClip_->analyzing();
    } else {
        analyzeEnabled_ = analyzeVisible_ = false;
    }
    updateControls();
}

void QuilPreviewSplitViewControllerLx::updateEditStates() {
    const bool has = currentClip_ && transport_;
    canResetEdit_ = has && transport_->canResetTrim();
    canSetInPoint_ = has && transport_->canTrimStart();
    canSetOutPoint_ = has && transport_->canTrimEnd();
    updateControls();
}

void QuilPreviewSplitViewControllerLx::updateControls() {
    if (!isViewLoaded()) return;
    for (QRadioButton* r : modes_)
        if (r) r->setEnabled(canSetPreviewMode_ && viewModeEnabled_);
    if (auto* b = button("setInPoint")) b->setEnabled(canSetInPoint_);
    if (auto* b = button("setOutPoint")) b->setEnabled(canSetOutPoint_);
    if (auto* b = button("resetEdit")) b->setEnabled(canResetEdit_);
    if (auto* b = button("analyzeItem")) {
        b->setEnabled(analyzeEnabled_);
        b->setVisible(analyzeVisible_);
    }
    if (auto* b = button("playButton")) b->setChecked(transport_ && transport_->playing());
}

void QuilPreviewSplitViewControllerLx::setVideoPreviewModeInternal(uint32_t mode) {
    if (mode <= 3 && modes_[mode]) modes_[mode]->setChecked(true);
    QuilAppController::sharedAppController().setScreenMode(static_cast<int64_t>(mode));
}

void QuilPreviewSplitViewControllerLx::updateScreenMode() {
    if (preview_ && model_) preview_->setWatermarkHidden(model_->previewMode() == 0);
    forceFrameRedraw(true);
}

void QuilPreviewSplitViewControllerLx::forceFrameRedraw(bool force) {
    if (!transport_ || !transport_->player() || transport_->player()->rate() != 0) return;
    if (!currentClip_ || !(force || currentClip_->quilChange())) return;
    if (transport_->offline()) return;
    transport_->forceFrameRedraw();
}

}  // namespace QuilShell
