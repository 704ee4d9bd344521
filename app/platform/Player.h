// A media player over one composition at a time. `Player` is what a transport drives: rate,
// status, the current item, exact seeks, frame steps and a periodic time report, all on the
// main queue (observable keys "status", "rate", "currentItem" and "error"). `CompositionPlayer` plays
// through a CompositionReader on a worker thread with a wall clock: frames decoded ahead wait
// in the reader's short queue, a frame that is late for the clock is dropped, reverse rates
// seek back to the clock's frame, and shown frames reach the frame handler on the main queue;
// at rate 1 the item's sound follows the clock (PreviewAudio.h), muted without an audio device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Composition.h"
#include "MediaTime.h"
#include "Observable.h"
#include "PixelBuffer.h"

namespace QuilPlatform {

class PreviewAudio;

// What a player plays: a composition and the video composition that renders it.
class PlayerItem {
public:
    PlayerItem(std::shared_ptr<const Composition> composition, std::shared_ptr<const VideoComposition> videoComposition)
        : composition_(std::move(composition)), videoComposition_(std::move(videoComposition)) {}
    const std::shared_ptr<const Composition>& composition() const { return composition_; }
    const std::shared_ptr<const VideoComposition>& videoComposition() const { return videoComposition_; }
    // The composition's duration (zero without one).
    MediaTime duration() const;
    // The video composition's frame duration (1/30 s without a positive one).
    MediaTime frameDuration() const;

private:
    std::shared_ptr<const Composition> composition_;
    std::shared_ptr<const VideoComposition> videoComposition_;
};
using PlayerItemRef = std::shared_ptr<PlayerItem>;

enum class PlayerStatus { Unknown = 0, ReadyToPlay = 1, Failed = 2 };

class Player : public Observable {
public:
    using TimeCallback = std::function<void(MediaTime)>;
    using SeekCompletion = std::function<void(bool finished)>;

    virtual PlayerStatus status() const = 0;
    virtual float rate() const = 0;
    // Any rate; 0 pauses. Announces "rate" when it changes.
    virtual void setRate(float rate) = 0;
    void play() { setRate(1.0f); }
    void pause() { setRate(0.0f); }
    virtual PlayerItemRef currentItem() const = 0;
    // Announces "currentItem" and, when it changes, "status".
    virtual void replaceCurrentItem(PlayerItemRef item) = 0;
    virtual MediaTime currentTime() const = 0;
    // An exact seek; the completion runs once on the main queue, with false when a later seek
    // or an item change superseded it. Without an item it runs at once with false. Where the
    // item's lead video follows its frame table, the frame whose span holds the time is shown
    // and the current time becomes that frame's start; a time at or past the last frame's start
    // shows the last frame and the current time becomes its start (the time of the frame on
    // screen, from which steps count).
    virtual void seekToTime(MediaTime time, SeekCompletion completion) = 0;
    // Pauses and moves by `count` frames, kept inside the item.
    virtual void stepByCount(int count) = 0;
    // `callback` runs on the main queue about every `intervalSeconds` while the time moves
    // and once after each seek or step. Returns a token for removeTimeObserver.
    virtual int addPeriodicTimeObserver(double intervalSeconds, TimeCallback callback) = 0;
    virtual void removeTimeObserver(int token) = 0;
    // Renders the shown frame again (after a change of the stabilisation settings).
    virtual void forceFrameRedraw() {}
    // Why the item's frames stopped coming (a movie whose data ends early: the reader's
    // message names the movie and the frame reached); empty while they come. Play that
    // reaches such a frame stops on the last frame shown. Cleared by a new item.
    virtual std::string error() const { return {}; }

    QVariant valueForKey(const std::string& key) const override;
};
using PlayerRef = std::shared_ptr<Player>;

class CompositionPlayer : public Player, public std::enable_shared_from_this<CompositionPlayer> {
public:
    using FrameHandler = std::function<void(const PixelBufferRef&, MediaTime)>;

    static std::shared_ptr<CompositionPlayer> create();
    ~CompositionPlayer() override;

    PlayerStatus status() const override { return status_; }
    float rate() const override;
    void setRate(float rate) override;
    PlayerItemRef currentItem() const override { return item_; }
    void replaceCurrentItem(PlayerItemRef item) override;
    MediaTime currentTime() const override;
    void seekToTime(MediaTime time, SeekCompletion completion) override;
    void stepByCount(int count) override;
    int addPeriodicTimeObserver(double intervalSeconds, TimeCallback callback) override;
    void removeTimeObserver(int token) override;
    void forceFrameRedraw() override;
    std::string error() const override { return error_; }

    // The handler gets every shown frame on the main queue.
    void setFrameHandler(FrameHandler handler) { frameHandler_ = std::move(handler); }
    // The last shown frame and its time (null before the first).
    PixelBufferRef shownFrame() const;
    MediaTime shownTime() const;
    // The item's sound plays at rate 1 on the default audio output (when there is one).
    bool hasAudioOutput() const { return audio_ != nullptr; }
    // Frames shown and frames dropped as late since the item was set.
    uint64_t shownFrames() const;
    uint64_t droppedFrames() const;
    // The worker waits for work with none pending (paused or without an item): every frame
    // it was about to show is shown.
    bool workerIdle() const;

    struct Worker;

private:
    CompositionPlayer() = default;
    void start();
    void setStatus(PlayerStatus status);
    void onFrameShown();
    void onPlaybackEnded(uint64_t generation);
    void onSeekDone(uint64_t serial, bool finished);
    void onFailure(uint64_t generation, const std::string& text);
    void reportTime();

    std::shared_ptr<Worker> w_;
    std::unique_ptr<PreviewAudio> audio_;  // null: a silent preview
    PlayerItemRef item_;
    PlayerStatus status_ = PlayerStatus::Unknown;
    std::string error_;
    FrameHandler frameHandler_;
    std::map<int, TimeCallback> timeObservers_;
    double timeInterval_ = 0.05;
    int nextToken_ = 1;
    std::map<uint64_t, SeekCompletion> seekCompletions_;
};

}  // namespace QuilPlatform
