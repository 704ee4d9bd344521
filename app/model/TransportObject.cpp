/*
 * Drives one player for either a single clip or a storyboard and publishes its time, play state
 * and trim flags through key-value observation. Setting a clip or switching the mode leads through
 * updatePlayer to setPlayerItem, which hands the player its item. The player reports back through
 * the periodic time callback and observeValueForKey, which also receives changes of the clip's
 * range and routes them to setPosition, so the playhead keeps its media frame. The exact position_
 * serves frame calculations while timeSec_ and timePos_ serve observers, and in hover mode
 * hoverPosition_ takes the place of position_. Observers must be removed with the keys and context
 * they were added with.
 */
#include "TransportObject.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "QuilMediaPool.h"
#include "QuilStoryboard.h"
#include "QuilTimeFormat.h"
#include "platform/Dispatch.h"

namespace QuilModel {

using namespace QuilPlatform;

namespace {
const char* const kPlayerContext = "PlayerBindingContext";
const char* const kClipContext = "ClipBindingContext";
const char* const kStoryboardContext = "StoryboardBindingContext";
const char* const kFlagKeys[] = {"canResetTrim", "canTrimStart", "canTrimEnd"};

MediaTime ItemDuration(const PlayerRef& player) {
    const auto item = player ? player->currentItem() : nullptr;
    return item ? item->duration() : MediaTime::zero();
}
}  // namespace

const std::shared_ptr<TransportObject>& TransportObject::sharedTransport() {
    static const std::shared_ptr<TransportObject> shared = create();
    return shared;
}

// A null player is replaced by a new CompositionPlayer. setPlayer comes last because it registers
// the observers and publishes the first times, which overwrites earlier state.
std::shared_ptr<TransportObject> TransportObject::create(PlayerRef player) {
    std::shared_ptr<TransportObject> t(new TransportObject());
    t->setPlaying(false);
    t->setHoverMode(false);
    // Set as a plain field: the setter would also run updatePlayer and announce the flags.
    t->storyboardMode_ = false;
    t->setPlayer(player ? std::move(player) : CompositionPlayer::create());
    return t;
}

// The clip and storyboard are held weakly and may be gone already, in which case there is nothing
// to unregister. Callbacks still pending in the player hold a weak reference to alive_ and return
// once it has expired.
TransportObject::~TransportObject() {
    removeClipObserver();
    if (auto sb = storyboard_.lock()) sb->removeObserver(this, "playerItem", kStoryboardContext);
    removePlayerObserver();
}

std::shared_ptr<QuilMediaPool> TransportObject::mediaPool() const {
    auto pool = pool_.lock();
    return pool ? pool : QuilMediaPool::mediaPool();
}

// ---- what is played ----

void TransportObject::setPlayer(PlayerRef player) {
    // Setting the same player again must stop here, or its observers would be torn down and the
    // published time reset for nothing.
    if (player == player_) return;
    // Works on player_, so it has to run while that is still the old player.
    removePlayerObserver();
    willChangeValueForKey("player");
    player_ = std::move(player);
    didChangeValueForKey("player");
    observePlayer();
}

void TransportObject::observePlayer() {
    if (!player_) return;
    std::weak_ptr<bool> alive = alive_;
    // While hovering, the player's time is the pointer's, so it goes to hoverTimeSec and timeSec
    // keeps the playhead. The time code text follows whichever is shown.
    timeObserver_ = player_->addPeriodicTimeObserver(0.05, [this, alive](MediaTime t) {
        if (alive.expired()) return;
        if (hoverMode())
            setHoverTimeSec(t);
        else
            setTimeSec(t);
        setTimePos(CMTimeToHMSF(t));
    });
    MediaTime start = MediaTime::zero();
    // A paused player with an item keeps its place; a running or empty one starts at zero.
    if (player_->currentItem() && player_->rate() == 0) start = player_->currentTime();
    setTimeSec(MediaTime::zero());
    if (start.isNumeric() && start.seconds() != 0) setTimeSec(start);
    setTimePos(CMTimeToHMSF(start));
    for (const char* key : {"status", "rate", "currentItem", "error"}) player_->addObserver(this, key, ObserveNew, kPlayerContext);
    setOffline(player_->status() != PlayerStatus::ReadyToPlay);
    announceFlags();
}

// The key list must match the one in observePlayer. A paused player leaves its last time
// published, a running one leaves zero.
void TransportObject::removePlayerObserver() {
    if (!player_) return;
    for (const char* key : {"status", "rate", "currentItem", "error"}) player_->removeObserver(this, key, kPlayerContext);
    if (timeObserver_) {
        player_->removeTimeObserver(timeObserver_);
        timeObserver_ = 0;
        const MediaTime t = player_->rate() == 0 ? player_->currentTime() : MediaTime::zero();
        setTimeSec(t.isNumeric() ? t : MediaTime::zero());
        setTimePos(CMTimeToHMSF(t.isNumeric() ? t : MediaTime::zero()));
    }
}

void TransportObject::setClip(const QuilClipRef& clip) {
    // clip_ is weak, so a null clip also counts as equal when the former clip has been destroyed.
    if (clip == clip_.lock()) return;
    // Reads clip_ to find the clip to unregister from, so it must come before the assignment.
    removeClipObserver();
    willChangeValueForKey("clip");
    clip_ = clip;
    didChangeValueForKey("clip");
    observeClip(clip);
    // In storyboard mode the item comes from the storyboard, and a new clip does not interrupt it.
    if (!storyboardMode_) updatePlayer();
    announceFlags();
}

void TransportObject::observeClip(const QuilClipRef& clip) {
    if (!clip) return;
    clip->addObserver(this, "analyzed", ObserveNew, kClipContext);
    // The old value is requested because onClipStartTimeChanged needs it to work out how far the
    // start moved.
    clip->addObserver(this, "startTime", ObserveNew | ObserveOld, kClipContext);
    clip->addObserver(this, "endTime", ObserveNew | ObserveOld, kClipContext);
    for (const char* key : {"editing", "proxyURLAsset", "rotation"}) clip->addObserver(this, key, ObserveNew, kClipContext);
}

void TransportObject::removeClipObserver() {
    auto clip = clip_.lock();
    if (!clip) return;
    for (const char* key : {"analyzed", "startTime", "endTime", "editing", "proxyURLAsset", "rotation"})
        clip->removeObserver(this, key, kClipContext);
}

void TransportObject::setStoryboard(const std::shared_ptr<QuilStoryboard>& storyboard) {
    if (auto old = storyboard_.lock()) old->removeObserver(this, "playerItem", kStoryboardContext);
    storyboard_ = storyboard;
    if (storyboard) storyboard->addObserver(this, "playerItem", ObserveNew | ObserveInitial, kStoryboardContext);
}

// There is no test for an unchanged value: a repeated call stops playback and fetches the item
// again.
void TransportObject::setStoryboardMode(bool on) {
    willChangeValueForKey("storyboardMode");
    storyboardMode_ = on;
    didChangeValueForKey("storyboardMode");
    updatePlayer();
    announceFlags();
}

// Stops playback, then fetches the item for the current mode. With no storyboard or clip the item
// stays null, which empties the player and turns it offline. The playhead is not restored here;
// setPosition does that when it matters.
void TransportObject::updatePlayer() {
    if (!player_) return;
    if (player_->rate() != 0) player_->setRate(0);
    PlayerItemRef item;
    if (storyboardMode_) {
        if (auto sb = storyboard_.lock()) item = sb->playerItem();
    } else if (auto clip = clip_.lock()) {
        item = mediaPool()->getPlayerItemWithClip(clip);
    }
    setPlayerItem(std::move(item));
}

void TransportObject::setPlayerItem(PlayerItemRef item) {
    willChangeValueForKey("playerItem");
    playerItem_ = item;
    didChangeValueForKey("playerItem");
    if (player_) player_->replaceCurrentItem(item);
    // Online takes a player, an item and the ready status together; editPoint refuses edits
    // otherwise.
    setOffline(!(player_ && item && player_->status() == PlayerStatus::ReadyToPlay));
    announceFlags();
}

// ---- published state ----

void TransportObject::setTimeSec(MediaTime t) {
    // A time that is not numeric counts as zero. position_ keeps the full precision for frame
    // calculations, as a float near one hour resolves only about 0.00024 s.
    willChangeValueForKey("timeSec");
    position_ = t.isNumeric() ? t : MediaTime::zero();
    timeSec_ = static_cast<float>(position_.seconds());
    didChangeValueForKey("timeSec");
}

void TransportObject::setHoverTimeSec(MediaTime t) {
    willChangeValueForKey("hoverTimeSec");
    hoverPosition_ = t.isNumeric() ? t : MediaTime::zero();
    hoverTimeSec_ = static_cast<float>(hoverPosition_.seconds());
    didChangeValueForKey("hoverTimeSec");
}

// The trim flags depend on the playhead, so they are announced with the text. Call this after
// setTimeSec or setHoverTimeSec, because observers may read the flags as soon as they are told.
void TransportObject::setTimePos(const std::string& text) {
    for (const char* key : kFlagKeys) willChangeValueForKey(key);
    willChangeValueForKey("timePos");
    timePos_ = text;
    didChangeValueForKey("timePos");
    for (const char* key : kFlagKeys) didChangeValueForKey(key);
}

void TransportObject::setPlaying(bool playing) {
    willChangeValueForKey("playing");
    playing_ = playing;
    didChangeValueForKey("playing");
}

void TransportObject::setOffline(bool offline) {
    willChangeValueForKey("offline");
    offline_ = offline;
    didChangeValueForKey("offline");
}

// The flags have no stored value; valueForKey computes them. An empty change pair is enough to
// make observers read them again.
void TransportObject::announceFlags() {
    for (const char* key : kFlagKeys) {
        willChangeValueForKey(key);
        didChangeValueForKey(key);
    }
}

// ---- seeking and commands ----

void TransportObject::internalSeek(MediaTime t, bool fromCommand) {
    if (!player_ || !player_->currentItem()) return;
    std::weak_ptr<bool> alive = alive_;
    player_->seekToTime(t, [this, alive, t, fromCommand](bool finished) {
        if (alive.expired() || !finished || !fromCommand) return;
        setTimeSec(t);
        if (hoverMode()) postHoverRestoreTime_ = t;
        setTimePos(CMTimeToHMSF(t));
    });
}

void TransportObject::seekTo(MediaTime t) {
    const bool paused = !playing_ && player_ && player_->currentItem() && player_->status() == PlayerStatus::ReadyToPlay;
    internalSeek(t, paused);
    if (hoverMode()) postHoverRestoreTime_ = t;
    // stop() returns to this place.
    startTime_ = t;
    if (paused) {
        // The playhead moves at once (the trim commands read it); the published time and its
        // time code follow when the player shows the frame there.
        position_ = player_->currentTime();
    } else if (!playing_ && player_) {
        const MediaTime now = player_->currentTime();
        setTimeSec(now);
        setTimePos(CMTimeToHMSF(now));
    }
}

void TransportObject::togglePlay() {
    if (!player_ || !player_->currentItem()) return;
    if (player_->rate() != 0) {
        player_->pause();
        // Pausing here moves the return point, so a later seekTo or togglePlay starts from where
        // playback halted.
        startTime_ = player_->currentTime();
        return;
    }
    // Playback starts from the remembered playhead, not from the frame under the pointer.
    if (hoverMode()) {
        internalSeek(postHoverRestoreTime_, true);
        startTime_ = postHoverRestoreTime_;
        // Cleared directly, since setHoverMode(false) would issue a second seek to the same time.
        hoverMode_ = false;
    } else {
        startTime_ = player_->currentTime();
    }
    // At the last frame or beyond, play from the start.
    const auto item = player_->currentItem();
    auto clip = storyboardMode_ ? nullptr : clip_.lock();
    // endFrame is exclusive, so with an end of 50 frame 49 already counts as the end. Without a
    // clip the item's times decide: 10 s long with 0.04 s frames, 9.96 s or later starts over.
    const bool atEnd = clip ? clip->frameAtPlayhead(startTime_.seconds()) >= clip->endFrame() - 1
                            : startTime_ + item->frameDuration() >= item->duration();
    if (atEnd) {
        internalSeek(MediaTime::zero(), true);
        startTime_ = MediaTime::zero();
    }
    player_->play();
}

// Unlike the pause in togglePlay, this goes back to startTime_, the place where togglePlay last
// began or seekTo last went.
void TransportObject::stop() {
    if (!playing_ || !player_ || !player_->currentItem()) return;
    player_->pause();
    seekTo(startTime_);
}

void TransportObject::stepForward() {
    if (hoverMode() || !player_ || !player_->currentItem()) return;
    player_->stepByCount(1);
}

void TransportObject::stepReverse() {
    if (hoverMode() || !player_ || !player_->currentItem()) return;
    player_->stepByCount(-1);
}

void TransportObject::forwardTransport() {
    if (!player_ || !player_->currentItem()) return;
    const float rate = player_->rate();
    if (rate >= 4.0f) return;
    // Goes 1, 1.5, 2 and so on up to 4. From a standstill or reverse play it jumps straight to 1.
    // startTime_ is left alone, so stop() returns to the place recorded earlier.
    player_->setRate(rate > 0 ? rate + 0.5f : 1.0f);
}

void TransportObject::reverseTransport() {
    if (!player_ || !player_->currentItem()) return;
    const float rate = player_->rate();
    if (rate <= -4.0f) return;
    player_->setRate(rate < 0 ? rate - 0.5f : -1.0f);
}

void TransportObject::rtz() {
    if (hoverMode() || !player_ || !player_->currentItem()) return;
    internalSeek(MediaTime::zero(), true);
}

void TransportObject::seekToEnd() {
    if (hoverMode() || !player_ || !player_->currentItem()) return;
    // The storyboard's target is the full duration of its item; in clip mode this is replaced
    // below, with zero when there is no clip.
    MediaTime end = ItemDuration(player_);
    if (!storyboardMode_) {
        // The end of the clip shows its last frame: the playhead goes to that frame's start.
        auto clip = clip_.lock();
        end = clip ? clip->snapPlayhead(clip->timeRange().duration.seconds()) : MediaTime::zero();
    }
    internalSeek(end, true);
}

void TransportObject::forceFrameRedraw() {
    if (player_) player_->forceFrameRedraw();
}

// ---- hover ----

void TransportObject::setHoverMode(bool on) {
    // Playback and hovering exclude each other: while playing, hover mode is held off without a
    // seek.
    if (playing_) {
        hoverMode_ = false;
        return;
    }
    if (on == hoverMode_) return;
    willChangeValueForKey("hoverMode");
    hoverMode_ = on;
    didChangeValueForKey("hoverMode");
    if (on)
        postHoverRestoreTime_ = player_ ? player_->currentTime() : MediaTime::zero();
    else
        internalSeek(postHoverRestoreTime_, false);
}

void TransportObject::setHoverTime(double seconds) {
    if (playing_) return;
    auto clip = clip_.lock();
    const MediaTime t = clip ? clip->snapPlayhead(seconds) : MediaTime::makeWithSeconds(seconds, 600);
    // Passing false keeps the pointer's time from being published as the playhead.
    internalSeek(t, false);
}

// ---- trims ----

bool TransportObject::editPoint(Edit& edit) const {
    if (storyboardMode_ || offline_) return false;
    edit.clip = clip_.lock();
    if (!edit.clip) return false;
    edit.s = edit.clip->startFrame();
    edit.e = edit.clip->endFrame();
    // Zero without an item, which makes canTrimEnd and canSplitClip fail for clips starting at
    // frame 0 or later.
    edit.frames = edit.clip->assetItem() ? edit.clip->assetItem()->frameCount() : 0;
    // The frame on screen: the playhead's, or the pointer's in hover mode.
    edit.n = edit.clip->frameAtPlayhead((hoverMode() ? hoverPosition_ : position_).seconds());
    edit.p = edit.n - edit.s;
    return true;
}

int64_t TransportObject::playheadFrame() const {
    Edit d;
    return editPoint(d) ? d.n : -1;
}

bool TransportObject::canResetTrim() const {
    Edit d;
    return editPoint(d) && (d.s != 0 || d.e != d.frames);
}

// A new start keeps at least three frames and stays inside the item.
bool TransportObject::canTrimStart() const {
    Edit d;
    // With an end of 10, frame 7 is the last possible start: 7, 8 and 9 remain. p = 0 would change
    // nothing.
    return editPoint(d) && d.p != 0 && d.n >= 0 && d.n < d.e - 2;
}

// A new end keeps at least three frames and stays inside the item.
bool TransportObject::canTrimEnd() const {
    Edit d;
    // The end is exclusive, so the frame at the playhead is cut off: with start 0 the earliest end
    // is 3, keeping 0, 1 and 2.
    return editPoint(d) && d.n != d.e && d.n > d.s + 2 && d.n <= d.frames;
}

// Both halves keep at least three frames.
bool TransportObject::canSplitClip() const {
    Edit d;
    // The shortest clip that can be split has six frames: at n = 3 the halves are 0 to 2 and 3 to
    // 5.
    return editPoint(d) && d.n > d.s + 2 && d.n < d.e - 2 && d.n <= d.frames;
}

void TransportObject::trimStart() {
    Edit d;
    // canTrimStart works on an Edit of its own, so d still has to be filled here.
    if (!canTrimStart() || !editPoint(d)) return;
    d.clip->setStartFrame(d.n);
    announceFlags();
}

void TransportObject::trimEnd() {
    Edit d;
    if (!canTrimEnd() || !editPoint(d)) return;
    d.clip->setEndFrame(d.n);
    announceFlags();
}

void TransportObject::splitClip() {
    Edit d;
    if (!canSplitClip() || !editPoint(d)) return;
    auto pool = mediaPool();
    QuilClipRef clone = pool->cloneClip(d.clip);
    // Leaving before the first change keeps the clip whole when cloning fails.
    if (!clone) return;
    // The end is exclusive, so both halves meet at n without a gap or overlap: 0 to 100 split at
    // 40 gives 0 to 39 and 40 to 99.
    d.clip->setEndFrame(d.n);
    clone->setStartFrame(d.n);
    const auto& clips = pool->clips();
    const auto it = std::find(clips.begin(), clips.end(), clone);
    // If the clone is not in the pool's list, the selection stays as it was.
    if (it != clips.end()) pool->setSelection({static_cast<size_t>(it - clips.begin())});
}

void TransportObject::resetTrim() {
    Edit d;
    if (!editPoint(d) || !d.clip->assetItem()) return;
    const MediaTimeRange range = d.clip->assetItem()->timeRange();
    d.clip->setStartTime(range.start);
    d.clip->setEndTime(range.duration);
    announceFlags();
}

// Fetches the item again after a range change and puts the playhead at the given time, measured
// from the clip's start.
void TransportObject::setPosition(double seconds) {
    auto clip = clip_.lock();
    // On the start of the frame shown there (the last frame kept where the range now ends
    // before it).
    const MediaTime t = clip ? clip->snapPlayhead(seconds) : MediaTime::makeWithSeconds(seconds, 600);
    // Otherwise leaving hover mode would seek to a time measured in the old range.
    if (hoverMode()) postHoverRestoreTime_ = t;
    updatePlayer();
    if (player_ && player_->currentItem() && player_->status() == PlayerStatus::ReadyToPlay) {
        // The new item starts at its beginning; keep the playhead on the same media frame. The
        // trim commands read the playhead's frame at once; the published time and its time code
        // follow when the player shows that frame, so they never name it while the picture
        // still shows the one before.
        position_ = t;
        internalSeek(t, true);
    } else {
        setTimeSec(t);
        setTimePos(CMTimeToHMSF(t));
    }
    announceFlags();
}

void TransportObject::onClipStartTimeChanged(MediaTime oldStart) {
    auto clip = clip_.lock();
    if (storyboardMode_ || !clip) return;
    const double o = oldStart.isNumeric() ? oldStart.seconds() : 0.0;
    // Times count from the clip's start, so they shift against it: playhead at 5 s, start moved
    // from 2 to 3, gives 4, the same media time 7. A start moved past the playhead gives 0.
    setPosition(std::max(0.0, position_.seconds() + o - clip->startTimeSeconds()));
}

void TransportObject::onClipEndTimeChanged(MediaTime) {
    auto clip = clip_.lock();
    if (storyboardMode_ || !clip) return;
    // The playhead stays where it was unless the new end cut it off.
    const double length = std::max(0.0, clip->endTimeSeconds() - clip->startTimeSeconds());
    // A clip from 2 s to 10 s has length 8: a playhead at 9 is brought back to 8, one at 5 stays.
    setPosition(std::min<double>(position_.seconds(), length));
}

// ---- observation ----

void TransportObject::observeValueForKey(const std::string& key, Observable* object, const ObservedChange& change, const void* context) {
    // Contexts are compared by address, so registration must use these same constants, not equal
    // text.
    if (context == kPlayerContext) {
        if (key == "status") {
            setOffline(!player_ || player_->status() != PlayerStatus::ReadyToPlay || !player_->currentItem());
            announceFlags();
        } else if (key == "rate") {
            const bool playing = player_ && player_->rate() != 0;
            // Speed changes such as 1 to 1.5 are not announced; starting and stopping are.
            if (playing != playing_) setPlaying(playing);
        } else if (key == "currentItem") {
            announceFlags();
        } else if (key == "error" && player_ && !player_->error().empty()) {
            // Playback stopped at the last frame before a failure of the movie's data.
            if (auto clip = clip_.lock(); clip && clip->assetItem()) clip->assetItem()->reportDataFailure(player_->error());
        }
    } else if (context == kClipContext) {
        // Ignores notices from a clip that is no longer the current one.
        if (object != clip_.lock().get()) return;
        if (key == "startTime")
            onClipStartTimeChanged(change.oldValue.isValid() ? MediaTime::makeWithSeconds(change.oldValue.toDouble(), 90000)
                                                             : MediaTime::zero());
        else if (key == "endTime")
            onClipEndTimeChanged(MediaTime::zero());
        else if (key == "editing" || key == "proxyURLAsset" || key == "rotation") {
            // An editing change concerns clip playback alone, while a new proxy or rotation also
            // refreshes the storyboard's item.
            if (!storyboardMode_ || key != "editing") updatePlayer();
        }
    } else if (context == kStoryboardContext) {
        // The initial notice sent on registration is skipped; later changes refresh the player
        // while the storyboard is being played.
        if (storyboardMode_ && !change.initial) updatePlayer();
    }
}

QVariant TransportObject::valueForKey(const std::string& key) const {
    if (key == "timeSec") return timeSec_;
    if (key == "timePos") return QString::fromStdString(timePos_);
    if (key == "hoverTimeSec") return hoverTimeSec_;
    if (key == "hoverMode") return hoverMode();
    if (key == "playing") return playing_;
    if (key == "offline") return offline_;
    if (key == "storyboardMode") return storyboardMode_;
    // Computed at the time of the call from the clip and playhead, so the answer is current even
    // between announcements.
    if (key == "canResetTrim") return canResetTrim();
    if (key == "canTrimStart") return canTrimStart();
    if (key == "canTrimEnd") return canTrimEnd();
    return Observable::valueForKey(key);
}

// ---- time texts ----

namespace {
// A dot marks rates without a standard, a semicolon drop-frame numbering, a colon the rest. The
// width of the frame field follows fps, not the number: at 120 fps frame 7 prints as 007.
std::string Format(const SMPTEVAL& v, int32_t formatType, double fps) {
    const char sep = (formatType == FormatFractional || formatType == FormatWhole) ? '.' : formatType == Format2997Drop ? ';' : ':';
    char text[64];
    std::snprintf(text, sizeof text, fps >= 100 ? "%02u:%02u:%02u%c%03u" : "%02u:%02u:%02u%c%02u", v.hours, v.minutes, v.seconds, sep,
                  v.frames);
    return text;
}
}  // namespace

std::string TransportObject::framesToHMSF(int64_t frames, double fps, bool dropFrame) {
    // Written this way so that NaN, like zero and negative rates, ends in the all-zero text.
    if (!(fps > 0)) return nanoToHMSF(0, fps, dropFrame);
    // The time is cut to 100 ns here; timeCodeCount's margin then restores the frame it belongs
    // to.
    return nanoToHMSF(static_cast<int64_t>(std::floor(static_cast<double>(frames) * 1e7 / fps + 1e-5)), fps, dropFrame);
}

std::string TransportObject::nanoToHMSF(int64_t nano, double fps, bool dropFrame) {
    const int32_t d = QuilTimeFormat::posFmtTypeByFramerate(fps, dropFrame);
    SMPTEVAL v;
    v.type = QuilTimeFormat::smpteTypeForFormatType(d);
    if (fps > 0) QuilTimeFormat::timeFormat().frameCountToSMPTE(v, static_cast<uint32_t>(QuilTimeFormat::timeCodeCount(nano, fps, dropFrame)));
    return Format(v, d, fps);
}

std::string TransportObject::ownTimeToHMSF(int64_t nano, int digits) {
    digits = std::clamp(digits, 1, 7);
    int64_t unit = 1;
    // The number of 100-ns units in the last printed digit. With 3 digits it is 10000, so 12345678
    // prints as 00:00:01.234, cut and not rounded.
    for (int i = digits; i < 7; ++i) unit *= 10;
    const int64_t t = std::max<int64_t>(0, nano);
    const int64_t seconds = t / 10000000;
    char text[64];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%0*u", unsigned(seconds / 3600 % 24), unsigned(seconds / 60 % 60), unsigned(seconds % 60),
                  digits, unsigned(t % 10000000 / unit));
    return text;
}

std::string TransportObject::clipFrameToHMSF(const QuilClip& clip, int64_t frame, int64_t origin) {
    const auto& item = clip.assetItem();
    if (!item) return framesToHMSF(0, 30, false);
    if (item->timeCodeDigits() == 0) return framesToHMSF(frame - origin, item->frameRate(), item->isDropFrame());
    // Subtracting two frame times, rather than taking the time of the frame difference, stays
    // right when frames differ in length.
    return ownTimeToHMSF(item->frameNano(frame) - item->frameNano(origin), item->timeCodeDigits());
}

std::string TransportObject::secondsToHMSF(double seconds, double fps, bool dropFrame) {
    const int32_t d = QuilTimeFormat::posFmtTypeByFramerate(fps, dropFrame);
    SMPTEVAL v;
    v.type = QuilTimeFormat::smpteTypeForFormatType(d);
    // Negative, infinite and NaN times show as zero; casting NaN to an integer would be undefined.
    const double x = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    QuilTimeFormat::timeFormat().nanoTimeToHMSF(static_cast<int64_t>(std::floor(x * 1e7)), v, fps);
    return Format(v, d, fps);
}

std::string TransportObject::CMTimeToHMSF(MediaTime t) const {
    const double seconds = t.isNumeric() ? t.seconds() : 0.0;
    auto clip = clip_.lock();
    // Storyboard time runs from zero across its item, so the clip lends its frame rate but not its
    // start frame.
    if (clip && clip->assetItem() && storyboardMode_)
        return framesToHMSF(clip->secondsToFrames(seconds), clip->assetItem()->frameRate(), clip->assetItem()->isDropFrame());
    if (clip && clip->assetItem()) return clipFrameToHMSF(*clip, clip->frameAtPlayhead(seconds), clip->startFrame());
    // Without a clip the time is counted at 30 fps: 1.5 s is 15000000 units, times 3e-6 is 45
    // frames, shown as 00:00:01:15.
    const int64_t frames = seconds == 0 ? 0 : std::llround(std::floor(seconds * 1e7) * 3e-6);
    return framesToHMSF(frames, 30, false);
}

}  // namespace QuilModel
