// TransportObject: the application's one player and the commands that drive it. It plays the
// current clip (its playback composition from the media pool) or the storyboard, publishes
// the playhead as seconds (`timeSec`) and as time-code text (`timePos`), runs play/pause,
// stop, frame steps, shuttle rates, go to start or end, trims and splits the current clip at
// the playhead, supports the timeline's hover preview, and says which trims are possible.
// Playback that stops at a failure of the movie's data (the player's error) is reported to
// the current clip's asset item, which tells the user.
//
// Main queue only. Trims keep 0 <= start < end <= the item's frame count; every trim and the
// split act only when that holds afterwards, and the availability flags answer the same rule.
#pragma once

#include <memory>
#include <string>

#include "QuilClip.h"
#include "platform/Observable.h"
#include "platform/Player.h"

namespace QuilModel {

class QuilStoryboard;
class QuilMediaPool;

class TransportObject : public QuilPlatform::Observable, public QuilPlatform::IObserver {
public:
    // The shared transport, made on first use with a composition player.
    static const std::shared_ptr<TransportObject>& sharedTransport();
    // A transport over `player` (a composition player when null).
    static std::shared_ptr<TransportObject> create(QuilPlatform::PlayerRef player = nullptr);
    ~TransportObject() override;

    // ---- what is played ----
    QuilClipRef clip() const { return clip_.lock(); }
    void setClip(const QuilClipRef& clip);
    std::shared_ptr<QuilStoryboard> storyboard() const { return storyboard_.lock(); }
    void setStoryboard(const std::shared_ptr<QuilStoryboard>& storyboard);
    bool storyboardMode() const { return storyboardMode_; }
    void setStoryboardMode(bool on);
    // The pool whose playback compositions and clones the transport uses (the shared pool by
    // default).
    void setMediaPool(const std::shared_ptr<QuilMediaPool>& pool) { pool_ = pool; }
    std::shared_ptr<QuilMediaPool> mediaPool() const;
    const QuilPlatform::PlayerRef& player() const { return player_; }
    void setPlayer(QuilPlatform::PlayerRef player);
    const QuilPlatform::PlayerItemRef& playerItem() const { return playerItem_; }
    void setPlayerItem(QuilPlatform::PlayerItemRef item);

    // ---- state ----
    float timeSec() const { return timeSec_; }
    const std::string& timePos() const { return timePos_; }
    float hoverTimeSec() const { return hoverTimeSec_; }
    bool hoverMode() const { return playing_ ? false : hoverMode_; }
    void setHoverMode(bool on);
    void setHoverTime(double seconds);
    bool playing() const { return playing_; }
    bool offline() const { return offline_; }
    bool canResetTrim() const;
    bool canTrimStart() const;
    bool canTrimEnd() const;
    bool canSplitClip() const;
    // The item frame on screen by the transport's arithmetic: at the playhead, or at the
    // pointer in hover mode; -1 in storyboard mode, offline or without a clip.
    int64_t playheadFrame() const;

    // ---- commands ----
    void togglePlay();
    void stop();
    void stepForward();
    void stepReverse();
    void forwardTransport();
    void reverseTransport();
    void rtz();
    void seekToEnd();
    void seekTo(MediaTime t);
    void trimStart();
    void trimEnd();
    void splitClip();
    void resetTrim();
    // Renders the shown frame again (after a settings change while paused).
    void forceFrameRedraw();

    // ---- time texts ----
    static std::string framesToHMSF(int64_t frames, double fps, bool dropFrame);
    static std::string secondsToHMSF(double seconds, double fps, bool dropFrame);
    static std::string timeToHMSF(MediaTime t, double fps, bool dropFrame) { return secondsToHMSF(t.seconds(), fps, dropFrame); }
    // The time code of a time in 100-ns units, counted at the SMPTE rate of the format of fps.
    static std::string nanoToHMSF(int64_t nano, double fps, bool dropFrame);
    // The time code of the clip's item frame `frame` counted from frame `origin`, in the item's
    // form (QuilAssetItem::timeCodeDigits): the frame count in the format of the rate where
    // that gives every frame its own label, else the frame's own time with a fine enough last
    // field ("00:00:01.234"). Two frames never share a time code.
    static std::string clipFrameToHMSF(const QuilClip& clip, int64_t frame, int64_t origin);
    // "hh:mm:ss.f..." of a time in 100-ns units, with `digits` digits after the "." (cut, not
    // rounded; hours wrap at 24).
    static std::string ownTimeToHMSF(int64_t nano, int digits);
    // The time code of the frame shown at playhead t in the current clip's form (at or past
    // the clip's end its last frame's; 30 fps non-drop without a clip).
    std::string CMTimeToHMSF(MediaTime t) const;

    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void* context) override;
    QVariant valueForKey(const std::string& key) const override;

private:
    TransportObject() = default;
    void updatePlayer();
    void internalSeek(MediaTime t, bool fromCommand);
    void observePlayer();
    void removePlayerObserver();
    void observeClip(const QuilClipRef& clip);
    void removeClipObserver();
    void announceFlags();
    void setTimeSec(MediaTime t);
    void setHoverTimeSec(MediaTime t);
    void setTimePos(const std::string& text);
    void setPlaying(bool playing);
    void setOffline(bool offline);
    void onClipStartTimeChanged(MediaTime oldStart);
    void onClipEndTimeChanged(MediaTime oldEnd);
    void setPosition(double seconds);
    // The trim frames of the current clip and the playhead frame n = s + p; false in
    // storyboard mode, offline or without a clip.
    struct Edit {
        QuilClipRef clip;
        int64_t s = 0, e = 0, p = 0, n = 0, frames = 0;
    };
    bool editPoint(Edit& edit) const;

    std::weak_ptr<QuilClip> clip_;
    std::weak_ptr<QuilStoryboard> storyboard_;
    std::weak_ptr<QuilMediaPool> pool_;
    bool storyboardMode_ = false;
    QuilPlatform::PlayerRef player_;
    QuilPlatform::PlayerItemRef playerItem_;
    int timeObserver_ = 0;
    float timeSec_ = 0;
    // timeSec_ at full precision; after a seek or a trim change it names the new playhead at
    // once, while timeSec_ follows when the player shows that frame.
    MediaTime position_ = MediaTime::zero();
    MediaTime hoverPosition_ = MediaTime::zero();  // hoverTimeSec_ at full precision
    std::string timePos_;
    float hoverTimeSec_ = 0;
    bool hoverMode_ = false;
    bool playing_ = false;
    bool offline_ = true;
    MediaTime startTime_ = MediaTime::zero();
    MediaTime postHoverRestoreTime_ = MediaTime::zero();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace QuilModel
