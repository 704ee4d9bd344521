// Players for the model's and the shell's tests: one that does at once what it is told and
// reports time only when the test ticks it, and one that holds an item and does nothing else.
#pragma once

#include <utility>

#include "platform/Player.h"

namespace ModelTest {

using QuilPlatform::MediaTime;
using QuilPlatform::PlayerItemRef;
using QuilPlatform::PlayerStatus;

class FakePlayer : public QuilPlatform::Player {
public:
    // Derived from the item alone, so it can change only in replaceCurrentItem, which therefore
    // announces "status" along with "currentItem".
    PlayerStatus status() const override { return item_ ? PlayerStatus::ReadyToPlay : PlayerStatus::Unknown; }
    float rate() const override { return rate_; }
    void setRate(float rate) override {
        // Setting the rate it already has sends no notice, so observers hear of real changes only.
        if (rate == rate_) return;
        willChangeValueForKey("rate");
        rate_ = rate;
        didChangeValueForKey("rate");
    }
    PlayerItemRef currentItem() const override { return item_; }
    void replaceCurrentItem(PlayerItemRef item) override {
        // Both keys are opened before the item changes and closed after `now` is back at zero, so
        // an observer told of either change already reads the new item at time 0.
        willChangeValueForKey("currentItem");
        willChangeValueForKey("status");
        item_ = std::move(item);
        now = MediaTime::zero();
        didChangeValueForKey("status");
        didChangeValueForKey("currentItem");
    }
    MediaTime currentTime() const override { return now; }
    void seekToTime(MediaTime time, SeekCompletion completion) override {
        // The seek ends inside the call: `now` and `seeks` are up to date before the completion
        // runs, and no periodic report is made.
        now = time;
        ++seeks;
        if (completion) completion(true);
    }
    void stepByCount(int count) override { steps += count; }
    int addPeriodicTimeObserver(double, TimeCallback callback) override {
        // There is one slot: a second observer takes the place of the first under the same id, and
        // the interval is ignored.
        callback_ = std::move(callback);
        return 1;
    }
    void removeTimeObserver(int) override { callback_ = nullptr; }
    // The periodic report at `seconds`.
    void tick(double seconds) {
        // In units of 1/600 s, so tick(0.5) gives 300/600. Time moves even at rate 0.
        now = MediaTime::makeWithSeconds(seconds, 600);
        if (callback_) callback_(now);
    }
    MediaTime now = MediaTime::zero();
    int seeks = 0;
    int steps = 0;

private:
    PlayerItemRef item_;
    float rate_ = 0;
    TimeCallback callback_;
};

// Unlike FakePlayer it sends no notices, even when its item changes, and its rate and time stay at
// zero.
class NullPlayer : public QuilPlatform::Player {
public:
    PlayerStatus status() const override { return item_ ? PlayerStatus::ReadyToPlay : PlayerStatus::Unknown; }
    float rate() const override { return 0; }
    void setRate(float) override {}
    PlayerItemRef currentItem() const override { return item_; }
    void replaceCurrentItem(PlayerItemRef item) override { item_ = std::move(item); }
    MediaTime currentTime() const override { return MediaTime::zero(); }
    void seekToTime(MediaTime, SeekCompletion c) override {
        // Called at once, so a caller that goes on from the completion is not left waiting.
        if (c) c(true);
    }
    void stepByCount(int) override {}
    int addPeriodicTimeObserver(double, TimeCallback) override { return 1; }
    void removeTimeObserver(int) override {}

private:
    PlayerItemRef item_;
};

}  // namespace ModelTest
