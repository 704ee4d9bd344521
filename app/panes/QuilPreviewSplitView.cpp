#include "QuilPreviewSplitView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "QuilPanels.h"
#include "QuilSettingsSplitView.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "platform/Player.h"
#include "shell/QuilColors.h"
#include "shell/QuilModel.h"
#include "shell/QuilPreview.h"

namespace QuilShell {

using namespace QuilModel;

QuilPreviewSplitViewController::QuilPreviewSplitViewController(std::shared_ptr<QuilModelObject> model,
                                                               std::shared_ptr<TransportObject> transport, QObject* parent)
    : QuilSplitViewController(parent), model_(std::move(model)), transport_(std::move(transport)) {}

QuilPreviewSplitViewController::~QuilPreviewSplitViewController() {
    clipObserver_.removeAll();
    observer_.removeAll();
}

double QuilPreviewSplitViewController::minView2Width() const {
    auto* s = settingsPane();
    return s ? s->minWidth() : minWidth();
}

QuilSettingsSplitViewController* QuilPreviewSplitViewController::settingsPane() const {
    return qobject_cast<QuilSettingsSplitViewController*>(viewController2());
}

QPushButton* QuilPreviewSplitViewController::button(const char* name) const {
    return view1() ? view1()->findChild<QPushButton*>(name) : nullptr;
}

bool QuilPreviewSplitViewController::storyboardMode() const { return transport_ && transport_->storyboardMode(); }

bool QuilPreviewSplitViewController::playing() const { return transport_ && transport_->playing(); }

void QuilPreviewSplitViewController::viewDidLoad() {
    setViewController2(new QuilSettingsSplitViewController(model_ ? model_->mediaPool() : nullptr));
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
    add("analyzeItem", tr("Analyze"), [this] { analyzeItem(); });
    column->addWidget(bar);

    if (auto player = std::dynamic_pointer_cast<QuilPlatform::CompositionPlayer>(transport_ ? transport_->player() : nullptr))
        preview_->setPlayer(player);
    // The preview mode only moves the logo and redraws: no radios here, and the application
    // controller's screen mode is left to the main preview pane.
    if (model_) observer_.observe(model_, "previewMode", [this](const auto&) { updateScreenMode(); });
    if (transport_) {
        observer_.observe(transport_, "playing", [this](const auto&) { updateControls(); });
        observer_.observe(transport_, "storyboardMode", [this](const auto&) {
            updateScreenMode();
            updateViewModeStates();
            updateAnalyzedStates();
        });
        observer_.observe(transport_, "clip", [this](const auto&) { clipChanged(); });
        observer_.observe(transport_, "timePos", [this](const auto&) { time_->setText(QString::fromStdString(transport_->timePos())); });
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
    updateViewModeStates();
    updateAnalyzedStates();
}

void QuilPreviewSplitViewController::analyzeItem() {
    if (!model_) return;
    if (storyboardMode()) {
        model_->analyze();
        return;
    }
    if (auto clip = model_->currentClip(); clip && !clip->analyzed() && !clip->runInFlight())
        QuilPanes::OpenAnalyzeClipPanel(clip, view());
}

void QuilPreviewSplitViewController::setClip(const QuilClipRef& clip) {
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
}

void QuilPreviewSplitViewController::clipChanged() {
    if (storyboardMode()) return;
    setClip(transport_ ? transport_->clip() : nullptr);
    if (currentClip_)
        updateScreenMode();
    else if (preview_)
        preview_->setWatermarkHidden(true);
}

void QuilPreviewSplitViewController::analyzedChanged() {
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
}

void QuilPreviewSplitViewController::updateViewModeStates() {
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

void QuilPreviewSplitViewController::updateAnalyzedStates() {
    if (!storyboardMode() && currentClip_) {
        analyzeEnabled_ = !currentClip_->analyzing();
        analyzeVisible_ = !currentClip_->analyzed() && !currentClip_->analyzing();
    } else {
        analyzeEnabled_ = analyzeVisible_ = false;
    }
    updateControls();
}

void QuilPreviewSplitViewController::updateControls() {
    if (!isViewLoaded()) return;
    if (auto* b = button("analyzeItem")) {
        b->setEnabled(analyzeEnabled_);
        b->setVisible(analyzeVisible_);
    }
    if (auto* b = button("playButton")) b->setChecked(playing());
}

void QuilPreviewSplitViewController::updateScreenMode() {
    if (preview_ && model_) preview_->setWatermarkHidden(model_->previewMode() == 0);
    forceFrameRedraw(true);
}

void QuilPreviewSplitViewController::forceFrameRedraw(bool force) {
    if (!transport_ || !transport_->player() || transport_->player()->rate() != 0) return;
    if (!currentClip_ || !(force || currentClip_->quilChange())) return;
    if (transport_->offline()) return;
    ++frameRedraws_;
    transport_->forceFrameRedraw();
}

}  // namespace QuilShell
