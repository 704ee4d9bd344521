/*
 * Feeds a timeline and its transport bar from two observed objects, the media pool and the
 * transport. A pool change runs through assetChanged into setClip, which moves the clip observers
 * to the new clip and refreshes the time codes; a transport change goes to updateTransportState,
 * which sets the buttons. Button clicks travel the other way, to the transport. Observing starts
 * in the constructor but the widgets exist only from viewDidLoad on, so the update methods have to
 * cope with null views.
 */
#include "QuilTimelineViewSplitViewControllerLx.h"

#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "QuilTimelineView.h"
#include "QuilTransportView.h"
#include "model/QuilClip.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"

namespace QuilShell {

using QuilPlatform::ObservedChange;

QuilTimelineViewSplitViewController::QuilTimelineViewSplitViewController(std::shared_ptr<QuilModel::TransportObject> transport,
                                                                         std::shared_ptr<QuilModel::QuilMediaPool> mediaPool,
                                                                         QObject* parent)
    : QuilSplitViewController(parent), pool_(mediaPool), transport_(std::move(transport)) {
    // The pool announces "selection" before it updates the selected clip, so both are followed.
    if (mediaPool)
        for (const char* key : {"selection", "selectedClip"})
            poolObserver_.observe(mediaPool, key, [this](const ObservedChange&) { assetChanged(); });
    // The parameter was moved from in the initialiser list, so only the member may be used here;
    // mediaPool was copied and stays usable above.
    if (transport_) {
        for (const char* key : {"playing", "clip", "storyboardMode"})
            transportObserver_.observe(transport_, key, [this](const ObservedChange&) { updateTransportState(); });
    }
}

// The callbacks capture a raw this, so they are removed before the members they reach are
// destroyed.
QuilTimelineViewSplitViewController::~QuilTimelineViewSplitViewController() {
    clipObserver_.removeAll();
    transportObserver_.removeAll();
    poolObserver_.removeAll();
}

void QuilTimelineViewSplitViewController::viewDidLoad() {
    view2()->hide();
    auto* layout = new QVBoxLayout(view1());
    layout->setContentsMargins(0, 0, 0, 0);
    timelineView_ = new QuilPanes::QuilTimelineView(transport_, view1());
    if (auto pool = pool_.lock()) timelineView_->setMediaPool(pool);
    layout->addWidget(timelineView_);
    // The bar is a child of the timeline view and is deleted with it; the QPointer members then
    // read as null.
    transportView_ = new QuilPanes::TransportView(timelineView_);
    timelineView_->setTransportView(transportView_);
    const struct {
        const char* name;
        void (QuilTimelineViewSplitViewController::*action)();
    } actions[] = {{"rtz", &QuilTimelineViewSplitViewController::rtz},
                   {"seekToEnd", &QuilTimelineViewSplitViewController::seekToEnd},
                   {"stepForward", &QuilTimelineViewSplitViewController::stepForward},
                   {"play", &QuilTimelineViewSplitViewController::play},
                   {"stop", &QuilTimelineViewSplitViewController::stop},
                   {"stepBackward", &QuilTimelineViewSplitViewController::stepBackward}};
    // Buttons are looked up by object name, so these names must match those set in TransportView.
    // A name without a button is skipped silently and its action stays unconnected.
    for (const auto& a : actions)
        if (QPushButton* b = transportView_->button(a.name)) connect(b, &QPushButton::clicked, this, a.action);
    view1()->setFixedHeight(150);
    // These need transportView_ to be set: calls made before that point return without touching a
    // label or button.
    updateClipStartEnd();
    updateTransportState();
    assetChanged();
}

QPushButton* QuilTimelineViewSplitViewController::playButton() const {
    return transportView_ ? transportView_->playButton() : nullptr;
}

void QuilTimelineViewSplitViewController::setClip(const std::shared_ptr<QuilModel::QuilClip>& clip) {
    // One selection change can arrive under both pool keys; the second call finds the same clip
    // and stops here.
    if (currentClip_.lock() == clip) return;
    clipObserver_.removeAll();
    // Set before updateClipStartEnd, which reads the clip back from this member. The weak
    // reference does not keep the clip alive.
    currentClip_ = clip;
    if (clip) {
        clipObserver_.observe(clip, "quilChange", [](const ObservedChange&) {});
        clipObserver_.observe(clip, "analyzed", [](const ObservedChange&) {});
        clipObserver_.observe(clip, "startTime", [this](const ObservedChange&) { updateClipStartEnd(); });
        clipObserver_.observe(clip, "endTime", [this](const ObservedChange&) { updateClipStartEnd(); });
    }
    updateClipStartEnd();
    if (timelineView_) timelineView_->setClip(clip);
}

void QuilTimelineViewSplitViewController::assetChanged() {
    auto pool = pool_.lock();
    // A pool that is gone counts as no selection, so the clip is cleared.
    setClip(pool ? pool->selectedClip() : nullptr);
}

void QuilTimelineViewSplitViewController::updateClipStartEnd() {
    // In storyboard mode this method leaves both labels as they are.
    if (!transportView_ || (transport_ && transport_->storyboardMode())) return;
    auto clip = currentClip_.lock();
    auto item = clip ? clip->assetItem() : nullptr;
    using QuilModel::TransportObject;
    if (clip && item) {
        transportView_->setClipPosStart(QString::fromStdString(TransportObject::clipFrameToHMSF(*clip, clip->startFrame(), 0)));
        transportView_->setClipPosEnd(QString::fromStdString(TransportObject::clipFrameToHMSF(*clip, clip->endFrame(), 0)));
    } else {
        // No clip, or a clip without an asset item, shows time zero at both ends, formatted at 30
        // frames per second.
        const QString zero = QString::fromStdString(TransportObject::timeToHMSF(QuilPlatform::MediaTime::zero(), 30.0, false));
        transportView_->setClipPosStart(zero);
        transportView_->setClipPosEnd(zero);
    }
}

void QuilTimelineViewSplitViewController::updateTransportState() {
    // Without a clip (or the storyboard) the transport buttons show as off.
    if (transportView_)
        for (QPushButton* button : transportView_->findChildren<QPushButton*>())
            button->setEnabled(transport_ && (transport_->clip() || transport_->storyboardMode()));
    QPushButton* b = playButton();
    if (!b) return;
    // Any rate other than zero counts as playing, so reverse playback at -1 also checks the
    // button.
    const bool on = transport_ && transport_->player() && transport_->player()->rate() != 0;
    // setChecked does not emit clicked, the signal play() is connected to, so this cannot start or
    // stop playback.
    b->setChecked(on);
}

// Matches the whole string, colon included: "rtzTransport:" is accepted, "rtzTransport" is not.
bool QuilTimelineViewSplitViewController::IsTransportAction(const std::string& action) {
    static const char* const kActions[] = {"toggleTransport:",      "reverseTransport:",     "stopPlayback:", "forwardTransport:",
                                           "stepForwardTransport:", "stepBackwardTransport:", "rtzTransport:", "seekToEndTransport:"};
    for (const char* a : kActions)
        if (action == a) return true;
    return false;
}

// Without a transport every action is refused too.
bool QuilTimelineViewSplitViewController::validateMenuItem(const std::string& action) const {
    return IsTransportAction(action) && transport_ && !transport_->offline();
}

void QuilTimelineViewSplitViewController::rtz() {
    if (transport_) transport_->rtz();
}
void QuilTimelineViewSplitViewController::seekToEnd() {
    if (transport_) transport_->seekToEnd();
}
void QuilTimelineViewSplitViewController::stepForward() {
    if (transport_) transport_->stepForward();
}
void QuilTimelineViewSplitViewController::play() {
    if (transport_) transport_->togglePlay();
    // The play button is checkable, so a click has already flipped it. This sets it back to the
    // player's real state, for instance unchecked if the rate is still 0 after the toggle.
    updateTransportState();
}
void QuilTimelineViewSplitViewController::stop() {
    if (transport_) transport_->stop();
}
void QuilTimelineViewSplitViewController::stepBackward() {
    if (transport_) transport_->stepReverse();
}

}  // namespace QuilShell
