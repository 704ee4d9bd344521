/*
 * Builds the preview with its transport bar and keeps both in step with the transport and the
 * current clip. Notices from the transport, its storyboard and the clip end in the update methods,
 * which recompute the view-mode and analyse flags from the current state; updateControls then
 * copies the flags to the buttons. A change of clip, mode or settings also asks for the paused
 * frame again. The bar has to be built before time notices arrive, because their handler writes to
 * the time label unchecked.
 */
#include "QuilPreviewPaneBase.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "platform/Player.h"
#include "shell/QuilColors.h"
#include "shell/QuilModel.h"
#include "shell/QuilPreview.h"

namespace QuilShell {

using namespace QuilModel;

namespace {
// These must equal the object names given in buildPreviewAndBar: updateControls finds the buttons
// by them and silently passes over a name it does not find.
const char* const kTransportButtons[] = {"rtz", "stepBackward", "playButton", "stop", "stepForward", "seekToEnd"};
}  // namespace

QuilPreviewPaneBase::QuilPreviewPaneBase(std::shared_ptr<QuilModelObject> model, std::shared_ptr<TransportObject> transport,
                                         QObject* parent)
    : QuilSplitViewController(parent), model_(std::move(model)), transport_(std::move(transport)) {}

// The handlers capture a bare this, so both observers are emptied before any member is destroyed.
QuilPreviewPaneBase::~QuilPreviewPaneBase() {
    clipObserver_.removeAll();
    observer_.removeAll();
}

// maxView2Width returns this same value, so the second view has one fixed width: its controller's
// minimum, or the pane's own without a controller.
double QuilPreviewPaneBase::minView2Width() const {
    auto* s = viewController2();
    return s ? s->minWidth() : minWidth();
}

// Null before the first view exists as well as for an unknown name, so callers test the result.
QPushButton* QuilPreviewPaneBase::button(const char* name) const {
    return view1() ? view1()->findChild<QPushButton*>(name) : nullptr;
}

bool QuilPreviewPaneBase::storyboardMode() const { return transport_ && transport_->storyboardMode(); }

bool QuilPreviewPaneBase::playing() const { return transport_ && transport_->playing(); }

void QuilPreviewPaneBase::buildPreviewAndBar() {
    auto* column = new QVBoxLayout(view1());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    preview_ = new QuilPreview(view1());
    preview_->setObjectName("quilPreview");
    preview_->setMinimumSize(320, 180);
    column->addWidget(preview_, 1);
    bar_ = new QWidget(view1());
    bar_->setObjectName("transportView");
    QuilColors::PaintDark(bar_, QuilColors::quilTimelineBackgroundColor());
    barRow_ = new QHBoxLayout(bar_);
    barRow_->setContentsMargins(6, 4, 6, 4);
    // The button actions hold this bare pointer; the pane's share in transport_ keeps the object
    // alive.
    TransportObject* t = transport_.get();
    // The buttons show symbols; assistive technology reads what each one does.
    addBarButton("rtz", "|◀", [t] { t->rtz(); })->setAccessibleName(tr("Go to start"));
    addBarButton("stepBackward", "◀|", [t] { t->stepReverse(); })->setAccessibleName(tr("Step back"));
    QPushButton* play = addBarButton("playButton", "▶", [t] { t->togglePlay(); });
    // A checkable button flips itself on a click; updateControls sets it again from the
    // transport's playing state.
    play->setCheckable(true);
    play->setAccessibleName(tr("Play"));
    addBarButton("stop", "■", [t] { t->stop(); })->setAccessibleName(tr("Stop"));
    addBarButton("stepForward", "|▶", [t] { t->stepForward(); })->setAccessibleName(tr("Step forward"));
    addBarButton("seekToEnd", "▶|", [t] { t->seekToEnd(); })->setAccessibleName(tr("Go to end"));
    time_ = new QLabel(bar_);
    time_->setObjectName("timePos");
    // As wide as the widest time code (a clip off its rate's grid reads milliseconds), so that
    // the controls after it never move.
    time_->setFixedWidth(std::max(110, time_->fontMetrics().horizontalAdvance("00:00:00.000") + 12));
    barRow_->addWidget(time_);
    barRow_->addStretch(1);
    column->addWidget(bar_);

    // Only a composition player can feed the preview; with another kind the preview gets none
    // here.
    if (auto player = std::dynamic_pointer_cast<QuilPlatform::CompositionPlayer>(transport_ ? transport_->player() : nullptr))
        preview_->setPlayer(player);
}

// The name is the key button() searches for. The width is the title's plus 22, at least 36: a
// title of 10 pixels gives 36, one of 20 gives 42.
QPushButton* QuilPreviewPaneBase::addBarButton(const char* name, const QString& title, std::function<void()> action) {
    auto* b = new QPushButton(title, bar_);
    b->setObjectName(name);
    // As wide as the title needs (the style's 80-px least width of a text button would crowd
    // the bar).
    b->setFixedWidth(std::max(36, b->fontMetrics().horizontalAdvance(title) + 22));
    // A button that hides keeps its room: the others never move under the pointer.
    QSizePolicy policy = b->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    b->setSizePolicy(policy);
    connect(b, &QPushButton::clicked, this, std::move(action));
    barRow_->addWidget(b);
    return b;
}

void QuilPreviewPaneBase::observeTransport() {
    if (!transport_) return;
    observer_.observe(transport_, "playing", [this](const auto&) { updateControls(); });
    observer_.observe(transport_, "storyboardMode", [this](const auto&) {
        updateScreenMode();
        updateViewModeStates();
        updateAnalyzedStates();
    });
    observer_.observe(transport_, "clip", [this](const auto&) { clipChanged(); });
    observer_.observe(transport_, "timePos", [this](const auto&) {
        time_->setText(storyboardMode() || currentClip_ ? QString::fromStdString(transport_->timePos()) : QString());
    });
    if (auto sb = transport_->storyboard())
        observer_.observe(sb, "canExport", [this](const auto&) {
            // In clip mode the flags do not depend on the storyboard, so its notice changes
            // nothing.
            if (!storyboardMode()) return;
            updateScreenMode();
            updateViewModeStates();
            updateAnalyzedStates();
        });
}

// The same clip again returns at once, keeping its handlers. Otherwise the old clip's handlers go
// before the new clip's are added, so that a clip no longer shown cannot change the pane.
void QuilPreviewPaneBase::setClip(const QuilClipRef& clip) {
    if (clip == currentClip_) return;
    clipObserver_.removeAll();
    currentClip_ = clip;
    if (clip) {
        clipObserver_.observe(clip, "quilChange", [this](const auto&) { forceFrameRedraw(false); });
        for (const char* key : {"analyzed", "analyzing"})
            clipObserver_.observe(clip, key, [this](const auto&) {
                // Queued, so the update runs from the event loop after the notifying code has
                // returned, and reads the clip's state as it is then. With this as context, Qt
                // drops the call if the pane is gone.
                QMetaObject::invokeMethod(this, [this] { analyzedChanged(); }, Qt::QueuedConnection);
            });
    }
    updateViewModeStates();
    updateAnalyzedStates();
    clipStatesChanged();
}

// Storyboard mode ignores clip notices and leaves currentClip_ as it was. The null checks below
// allow a call before the preview and the bar are built.
void QuilPreviewPaneBase::clipChanged() {
    if (storyboardMode()) return;
    setClip(transport_ ? transport_->clip() : nullptr);
    if (currentClip_) {
        updateScreenMode();
    } else {
        // No clip (the last one closed): the empty pane of the start.
        if (preview_) {
            preview_->setWatermarkHidden(true);
            preview_->clearPicture();
        }
        if (time_) time_->clear();
    }
}

// Takes the view mode from the pool's selected clip, not from currentClip_. Display modes 0 to 2
// become view modes 1 to 3, so 2 gives 3, while a value such as 5 leaves the view mode alone.
// Without a ready deshaker, or with it bypassed, the view mode is 0. The flags are refreshed in
// every case.
void QuilPreviewPaneBase::analyzedChanged() {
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
    clipStatesChanged();
}

// For a clip the two flags have separate sources: one that is analyzed but whose deshaker is not
// ready shows the view-mode controls disabled.
void QuilPreviewPaneBase::updateViewModeStates() {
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

// A clip neither analyzed nor analyzing gets the button shown and enabled; while analyzing it is
// hidden and disabled; once analyzed it stays enabled but hidden.
void QuilPreviewPaneBase::updateAnalyzedStates() {
    if (!storyboardMode() && currentClip_) {
        analyzeEnabled_ = !currentClip_->analyzing();
        analyzeVisible_ = !currentClip_->analyzed() && !currentClip_->analyzing();
    } else {
        analyzeEnabled_ = analyzeVisible_ = false;
    }
    updateControls();
}

void QuilPreviewPaneBase::updateControls() {
    // The flags can change before the view is loaded; they keep their values, and a later call
    // applies them.
    if (!isViewLoaded()) return;
    if (auto* b = button("analyzeItem")) {
        b->setEnabled(analyzeEnabled_);
        b->setVisible(analyzeVisible_);
    }
    if (auto* b = button("playButton")) b->setChecked(playing());
    // The transport works on a clip (or the storyboard): without one it shows as off.
    const bool live = storyboardMode() || currentClip_;
    for (const char* name : kTransportButtons)
        if (auto* b = button(name)) b->setEnabled(live);
}

void QuilPreviewPaneBase::updateScreenMode() {
    if (preview_ && model_) preview_->setWatermarkHidden(model_->previewMode() == 0);
    forceFrameRedraw(true);
}

// Acts only on a paused player (rate 0) with a current clip and a transport that is not offline.
// Without force the clip must also report quilChange, so an unchanged picture is not rendered
// again. The counter rises only when all the checks pass.
void QuilPreviewPaneBase::forceFrameRedraw(bool force) {
    if (!transport_ || !transport_->player() || transport_->player()->rate() != 0) return;
    if (!currentClip_ || !(force || currentClip_->quilChange())) return;
    if (transport_->offline()) return;
    ++frameRedraws_;
    transport_->forceFrameRedraw();
}

}  // namespace QuilShell
