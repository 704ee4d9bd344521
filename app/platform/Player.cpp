#include "Player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CompositionReader.h"
#include "Dispatch.h"
#include "PreviewAudio.h"

namespace QuilPlatform {

using Clock = std::chrono::steady_clock;

MediaTime PlayerItem::duration() const {
    return composition_ ? composition_->duration() : MediaTime::zero();
}

MediaTime PlayerItem::frameDuration() const {
    if (videoComposition_ && videoComposition_->frameDuration.isNumeric() && videoComposition_->frameDuration.value > 0)
        return videoComposition_->frameDuration;
    return MediaTime::make(1, 30);
}

namespace {

// The composition time `count` frames from t where the lead video follows its source's frame
// table (frames off the rate's grid): from table frame to table frame within the segment;
// nullopt where the frames lie on the rate's grid.
std::optional<MediaTime> StepOnFrameTable(const Composition& composition, MediaTime t, int count) {
    const auto videos = composition.tracksWithMediaType(MediaType::Video);
    if (videos.empty() || videos.front()->segments().empty()) return std::nullopt;
    const CompositionSegment* segment = videos.front()->segmentForTime(t);
    if (segment == nullptr) segment = &videos.front()->segments().back();
    const AssetTrack& track = *segment->sourceTrack;
    if (!track.followsFrameTable()) return std::nullopt;
    const MediaTime src = segment->sourceRange.start + (t - segment->targetRange.start);
    const int64_t first = track.framesBefore(segment->sourceRange.start);
    const int64_t end = track.framesBefore(segment->sourceRange.end());
    if (end <= first) return std::nullopt;
    const int64_t next = std::clamp<int64_t>(track.frameAtTime(src) + count, first, end - 1);
    MediaTime at = track.frameTime(next);
    if (at < segment->sourceRange.start) at = segment->sourceRange.start;
    return segment->targetRange.start + (at - segment->sourceRange.start);
}

}  // namespace

QVariant Player::valueForKey(const std::string& key) const {
    if (key == "rate") return QVariant(rate());
    if (key == "status") return QVariant(static_cast<int>(status()));
    if (key == "currentItem") return QVariant(currentItem() != nullptr);
    if (key == "error") return QVariant(QString::fromStdString(error()));
    return Observable::valueForKey(key);
}

// Everything the worker thread and the main queue share, under one mutex.
struct CompositionPlayer::Worker {
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    std::thread ticker;  // the time report while playing, however slow the frames come
    std::weak_ptr<CompositionPlayer> owner;
    bool quit = false;

    // Only the worker uses a reader once it is handed over; readers of replaced items wait
    // here for the worker to cancel them.
    std::shared_ptr<CompositionReader> reader;
    std::shared_ptr<const Composition> composition;  // the item's, for its frame table
    std::vector<std::shared_ptr<CompositionReader>> retired;
    double duration = 0;       // seconds
    MediaTime frameDuration = MediaTime::make(1, 30);
    double fd = 1.0 / 30;      // seconds

    float rate = 0;
    Clock::time_point anchorWall;
    double anchorMedia = 0;
    MediaTime pausedTime = MediaTime::zero();

    uint64_t generation = 0;   // bumped by item changes and seeks
    bool seekPending = false;
    MediaTime seekTarget;
    uint64_t seekSerial = 0;   // 0: an internal seek without a completion
    bool redraw = false;
    std::optional<ComposedFrame> held;  // decoded ahead, not yet due when play paused

    PixelBufferRef shownFrame;
    MediaTime shownTime = MediaTime::invalid();
    bool shownSinceAnchor = false;  // a frame of the current clock is on screen
    bool idle = false;              // in run()'s wait for work
    uint64_t shown = 0, dropped = 0;
    std::atomic<bool> framePosted{false};

    // The last frame's index on the rate's grid.
    int64_t lastIndex() const { return std::max<int64_t>(0, static_cast<int64_t>(std::ceil(duration / fd - 1e-9)) - 1); }
    // The frame a seek to `target` shows, by its start, where the paused player then rests (its
    // time is the time of the frame on screen): on a frame table the start of the frame whose
    // span holds the time (the segment's first frame before its start); on the rate's grid the
    // time itself, but the last frame's start for a time past it (at or past the end too), and
    // a frame's start for a time a hair from it (a clip's frame time on a coarser clock than
    // the frames', which may fall just before the frame).
    MediaTime restingTime(MediaTime target) const {
        if (!target.isNumeric() || target < MediaTime::zero()) return MediaTime::zero();
        if (composition) {
            if (const auto onTable = StepOnFrameTable(*composition, target, 0)) return *onTable;
        }
        const int64_t last = lastIndex();
        const double steps = target.seconds() / fd;
        const int64_t nearest = std::llround(steps);
        if (steps > last || (std::fabs(steps - double(nearest)) < 1e-3 && nearest <= last))
            return MediaTime::make(frameDuration.value * std::min(nearest, last), frameDuration.timescale);
        return target;
    }

    double clockLocked() const {
        if (rate == 0) return pausedTime.seconds();
        const double elapsed = std::chrono::duration<double>(Clock::now() - anchorWall).count();
        return std::clamp(anchorMedia + elapsed * rate, 0.0, duration);
    }
    void reanchor(double media) {
        anchorMedia = media;
        anchorWall = Clock::now();
    }
    void tick() {
        std::unique_lock lk(m);
        while (!quit) {
            cv.wait_for(lk, std::chrono::milliseconds(50));
            if (!quit && rate != 0) post([](CompositionPlayer& p) { p.reportTime(); });
        }
    }

    template <typename F>
    void post(F f) {
        DispatchQueue::main().async([weak = owner, f]() {
            if (auto p = weak.lock()) f(*p);
        });
    }

    void show(const ComposedFrame& f) {
        shownFrame = f.buffer;
        shownTime = f.time;
        shownSinceAnchor = true;
        ++shown;
        if (!framePosted.exchange(true)) post([](CompositionPlayer& p) { p.onFrameShown(); });
    }

    // A frame that failed: its cause goes to the player's error.
    void failed(const ComposedFrame& f) {
        const uint64_t gen = generation;
        post([gen, text = f.error](CompositionPlayer& p) { p.onFailure(gen, text); });
    }

    void run();
    void doSeek(std::unique_lock<std::mutex>& lk, MediaTime target, uint64_t serial);
    void forwardStep(std::unique_lock<std::mutex>& lk);
    void reverseStep(std::unique_lock<std::mutex>& lk);
    void ended();
};

void CompositionPlayer::Worker::run() {
    std::unique_lock lk(m);
    while (!quit) {
        if (!retired.empty()) {
            auto old = std::move(retired);
            retired.clear();
            lk.unlock();
            for (auto& r : old) r->cancelReading();
            old.clear();
            lk.lock();
            continue;
        }
        if (seekPending) {
            seekPending = false;
            doSeek(lk, seekTarget, seekSerial);
            continue;
        }
        if (redraw) {
            redraw = false;
            doSeek(lk, rate == 0 ? pausedTime : MediaTime::makeWithSeconds(clockLocked(), 90000), 0);
            continue;
        }
        if (rate == 0 || !reader) {
            idle = true;
            cv.wait(lk, [&] { return quit || seekPending || redraw || !retired.empty() || (rate != 0 && reader); });
            idle = false;
            continue;
        }
        if (rate > 0)
            forwardStep(lk);
        else
            reverseStep(lk);
    }
}

void CompositionPlayer::Worker::doSeek(std::unique_lock<std::mutex>& lk, MediaTime target, uint64_t serial) {
    const uint64_t gen = ++generation;
    held.reset();
    auto r = reader;
    if (!r) {
        if (serial) post([serial](CompositionPlayer& p) { p.onSeekDone(serial, false); });
        return;
    }
    // A time at or past the end shows the last frame; on a frame table, every time shows the
    // frame whose span holds it. The player rests on the start of the frame shown.
    const MediaTime shownAt = restingTime(target);
    lk.unlock();
    r->seek(shownAt);
    ComposedFrame f = r->copyNextFrame();
    lk.lock();
    if (gen != generation || seekPending || quit) {
        if (serial) post([serial](CompositionPlayer& p) { p.onSeekDone(serial, false); });
        return;
    }
    if (f.status == ComposedFrame::Status::Frame) show(f);
    if (f.status == ComposedFrame::Status::Error) failed(f);
    pausedTime = shownAt;
    reanchor(pausedTime.seconds());
    post([serial](CompositionPlayer& p) {
        if (serial) p.onSeekDone(serial, true);
        p.reportTime();
    });
}

void CompositionPlayer::Worker::ended() {
    pausedTime = shownSinceAnchor && shownTime.isValid() ? shownTime : MediaTime::makeWithSeconds(clockLocked(), 90000);
    rate = 0;
    held.reset();
    const uint64_t gen = generation;
    post([gen](CompositionPlayer& p) { p.onPlaybackEnded(gen); });
}

void CompositionPlayer::Worker::forwardStep(std::unique_lock<std::mutex>& lk) {
    const uint64_t gen = generation;
    ComposedFrame f;
    if (held) {
        f = std::move(*held);
        held.reset();
    } else {
        auto r = reader;
        lk.unlock();
        f = r->copyNextFrame();
        lk.lock();
        if (gen != generation || seekPending || quit || rate <= 0) return;
    }
    if (f.status == ComposedFrame::Status::Cancelled) return;
    if (f.status != ComposedFrame::Status::Frame) {
        if (f.status == ComposedFrame::Status::Error) failed(f);
        ended();
        return;
    }
    const double ft = f.time.seconds();
    const double clock = clockLocked();
    // A late frame is dropped, but never the last: play that reaches the end rests on it.
    if (ft + fd <= clock && ft + fd < duration - 1e-9) {
        ++dropped;
        if (clock - ft > 0.5) {
            // Far behind (a high rate or a slow render): jump to the clock instead of decoding
            // every frame in between.
            auto r = reader;
            const MediaTime to = MediaTime::makeWithSeconds(clock, 90000);
            lk.unlock();
            r->seek(to);
            lk.lock();
        }
        return;
    }
    const auto due = anchorWall + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((ft - anchorMedia) / rate));
    const float rateAtStart = rate;
    cv.wait_until(lk, due, [&] { return quit || seekPending || redraw || gen != generation || rate != rateAtStart; });
    if (quit || seekPending || redraw || gen != generation) return;
    // Paused meanwhile: the pause took the frame on screen as its time, so this one waits for
    // the next play even when it was due; a new rate re-times a frame not yet due.
    if (rate == 0 || (rate != rateAtStart && Clock::now() < due)) {
        held = std::move(f);
        return;
    }
    show(f);
}

void CompositionPlayer::Worker::reverseStep(std::unique_lock<std::mutex>& lk) {
    held.reset();  // a frame kept for forward play is behind a clock that runs back
    const uint64_t gen = generation;
    const double clock = clockLocked();
    const int64_t index = static_cast<int64_t>(std::floor(clock / fd + 1e-9));
    const int64_t shownIndex = shownTime.isValid() ? static_cast<int64_t>(std::llround(shownTime.seconds() / fd)) : -1;
    if (index >= shownIndex && shownIndex >= 0) {
        if (index <= 0 || clock <= 0) {
            ended();
            return;
        }
        // Wait until the clock falls into the frame before the shown one.
        const double wait = (clock - shownIndex * fd) / -rate;
        const float rateAtStart = rate;
        cv.wait_for(lk, std::chrono::duration<double>(std::max(wait, 0.001)),
                    [&] { return quit || seekPending || redraw || gen != generation || rate != rateAtStart; });
        return;
    }
    MediaTime target = MediaTime::make(frameDuration.value * index, frameDuration.timescale);
    if (const auto onTable = composition ? StepOnFrameTable(*composition, target, 0) : std::nullopt) target = *onTable;
    auto r = reader;
    lk.unlock();
    r->seek(target);
    ComposedFrame f = r->copyNextFrame();
    lk.lock();
    if (gen != generation || seekPending || quit || rate >= 0) return;
    if (f.status == ComposedFrame::Status::Error) {
        failed(f);
        ended();
        return;
    }
    if (f.status == ComposedFrame::Status::Frame) {
        const int64_t now = static_cast<int64_t>(std::floor(clockLocked() / fd + 1e-9));
        if (now < index - 1) ++dropped;
        show(f);
    }
}

std::shared_ptr<CompositionPlayer> CompositionPlayer::create() {
    std::shared_ptr<CompositionPlayer> p(new CompositionPlayer());
    p->start();
    return p;
}

void CompositionPlayer::start() {
    w_ = std::make_shared<Worker>();
    w_->owner = weak_from_this();
    w_->thread = std::thread([w = w_] { w->run(); });
    w_->ticker = std::thread([w = w_] { w->tick(); });
    audio_ = PreviewAudio::create([weak = std::weak_ptr<Worker>(w_)] {
        PlaybackClock clock;
        if (auto w = weak.lock()) {
            std::lock_guard lk(w->m);
            clock.rate = w->rate;
            clock.seconds = w->clockLocked();
            clock.generation = w->generation;
        }
        return clock;
    });
}

CompositionPlayer::~CompositionPlayer() {
    audio_.reset();
    {
        std::lock_guard lk(w_->m);
        w_->quit = true;
    }
    w_->cv.notify_all();
    w_->thread.join();  // after the frame in hand at most
    w_->ticker.join();
    for (auto& r : w_->retired) r->cancelReading();
    if (w_->reader) w_->reader->cancelReading();
}

float CompositionPlayer::rate() const {
    std::lock_guard lk(w_->m);
    return w_->rate;
}

void CompositionPlayer::setRate(float rate) {
    {
        std::lock_guard lk(w_->m);
        if (w_->rate == rate) return;
    }
    willChangeValueForKey("rate");
    {
        std::lock_guard lk(w_->m);
        const double clock = w_->clockLocked();
        if (rate == 0) {
            // Paused on the frame on screen, when it belongs to this play.
            w_->pausedTime = w_->shownSinceAnchor && w_->shownTime.isValid() ? w_->shownTime : MediaTime::makeWithSeconds(clock, 90000);
        }
        if (w_->rate == 0 && rate != 0) {
            w_->reanchor(w_->pausedTime.seconds());
        } else {
            w_->reanchor(clock);
        }
        w_->rate = rate;
    }
    w_->cv.notify_all();
    didChangeValueForKey("rate");
    if (rate == 0) reportTime();
}

void CompositionPlayer::replaceCurrentItem(PlayerItemRef item) {
    std::shared_ptr<CompositionReader> reader;
    PlayerStatus status = PlayerStatus::Unknown;
    if (item && item->composition() && item->videoComposition()) {
        reader = CompositionReader::create(item->composition(), item->videoComposition());
        if (reader) {
            reader->setMaxRequestsInFlight(3);
            status = reader->startReading() ? PlayerStatus::ReadyToPlay : PlayerStatus::Failed;
            if (status != PlayerStatus::ReadyToPlay) reader.reset();
        } else {
            status = PlayerStatus::Failed;
        }
    } else if (item) {
        status = PlayerStatus::Failed;
    }
    const bool wasPlaying = rate() != 0;
    if (wasPlaying) willChangeValueForKey("rate");
    willChangeValueForKey("currentItem");
    {
        std::lock_guard lk(w_->m);
        if (w_->reader) w_->retired.push_back(std::move(w_->reader));
        w_->reader = reader;
        w_->composition = item ? item->composition() : nullptr;
        w_->rate = 0;
        w_->duration = item ? std::max(0.0, item->duration().seconds()) : 0;
        w_->frameDuration = item ? item->frameDuration() : MediaTime::make(1, 30);
        w_->fd = w_->frameDuration.seconds();
        w_->pausedTime = MediaTime::zero();
        w_->shownFrame.reset();
        w_->shownTime = MediaTime::invalid();
        w_->shownSinceAnchor = false;
        w_->shown = w_->dropped = 0;
        w_->held.reset();
        ++w_->generation;
        w_->redraw = false;
        w_->seekPending = reader != nullptr;  // shows the first frame
        w_->seekTarget = MediaTime::zero();
        w_->seekSerial = 0;
    }
    w_->cv.notify_all();
    if (audio_) audio_->setComposition(item ? item->composition() : nullptr);
    item_ = std::move(item);
    setValue("error", error_, std::string());
    for (auto& [serial, completion] : std::exchange(seekCompletions_, {}))
        if (completion) completion(false);
    didChangeValueForKey("currentItem");
    if (wasPlaying) didChangeValueForKey("rate");
    setStatus(status);
}

void CompositionPlayer::setStatus(PlayerStatus status) {
    if (status_ == status) return;
    willChangeValueForKey("status");
    status_ = status;
    didChangeValueForKey("status");
}

MediaTime CompositionPlayer::currentTime() const {
    std::lock_guard lk(w_->m);
    if (w_->rate == 0) return w_->pausedTime;
    return MediaTime::makeWithSeconds(w_->clockLocked(), 90000);
}

void CompositionPlayer::seekToTime(MediaTime time, SeekCompletion completion) {
    if (!item_ || status_ != PlayerStatus::ReadyToPlay || !time.isNumeric()) {
        if (completion) completion(false);
        return;
    }
    uint64_t serial;
    {
        std::lock_guard lk(w_->m);
        serial = ++w_->seekSerial == 0 ? ++w_->seekSerial : w_->seekSerial;
        w_->seekPending = true;
        w_->seekTarget = time;
        // The playhead moves at once, so that steps in a row add up; to the start of the frame
        // shown there.
        if (w_->rate == 0) w_->pausedTime = w_->restingTime(time);
        w_->shownSinceAnchor = false;
    }
    w_->cv.notify_all();
    for (auto& [old, c] : std::exchange(seekCompletions_, {}))
        if (c) c(false);
    seekCompletions_[serial] = std::move(completion);
}

void CompositionPlayer::stepByCount(int count) {
    if (!item_ || status_ != PlayerStatus::ReadyToPlay) return;
    setRate(0);
    MediaTime target;
    {
        std::lock_guard lk(w_->m);
        if (const auto onTable = item_->composition() ? StepOnFrameTable(*item_->composition(), w_->pausedTime, count) : std::nullopt) {
            target = *onTable;
        }
    }
    if (target.isNumeric()) {
        seekToTime(target, nullptr);
        return;
    }
    {
        std::lock_guard lk(w_->m);
        const int64_t last = w_->lastIndex();
        const int64_t index = std::llround(w_->pausedTime.seconds() / w_->fd);
        const int64_t next = std::clamp<int64_t>(index + count, 0, last);
        target = MediaTime::make(w_->frameDuration.value * next, w_->frameDuration.timescale);
    }
    seekToTime(target, nullptr);
}

int CompositionPlayer::addPeriodicTimeObserver(double intervalSeconds, TimeCallback callback) {
    if (intervalSeconds > 0) timeInterval_ = intervalSeconds;
    const int token = nextToken_++;
    timeObservers_[token] = std::move(callback);
    return token;
}

void CompositionPlayer::removeTimeObserver(int token) { timeObservers_.erase(token); }

void CompositionPlayer::forceFrameRedraw() {
    {
        std::lock_guard lk(w_->m);
        if (!w_->reader) return;
        w_->redraw = true;
    }
    w_->cv.notify_all();
}

PixelBufferRef CompositionPlayer::shownFrame() const {
    std::lock_guard lk(w_->m);
    return w_->shownFrame;
}

MediaTime CompositionPlayer::shownTime() const {
    std::lock_guard lk(w_->m);
    return w_->shownTime;
}

uint64_t CompositionPlayer::shownFrames() const {
    std::lock_guard lk(w_->m);
    return w_->shown;
}

bool CompositionPlayer::workerIdle() const {
    std::lock_guard lk(w_->m);
    return w_->idle && !w_->seekPending && !w_->redraw && w_->retired.empty() && (w_->rate == 0 || !w_->reader);
}

uint64_t CompositionPlayer::droppedFrames() const {
    std::lock_guard lk(w_->m);
    return w_->dropped;
}

void CompositionPlayer::onFrameShown() {
    w_->framePosted = false;
    PixelBufferRef frame;
    MediaTime time;
    {
        std::lock_guard lk(w_->m);
        frame = w_->shownFrame;
        time = w_->shownTime;
    }
    if (frameHandler_ && frame) frameHandler_(frame, time);
}

void CompositionPlayer::onPlaybackEnded(uint64_t generation) {
    {
        std::lock_guard lk(w_->m);
        if (generation != w_->generation) return;
    }
    // The worker stopped the clock already; observers learn it here, on the main queue.
    willChangeValueForKey("rate");
    didChangeValueForKey("rate");
    reportTime();
}

void CompositionPlayer::onFailure(uint64_t generation, const std::string& text) {
    {
        std::lock_guard lk(w_->m);
        if (generation != w_->generation) return;
    }
    setValue("error", error_, text.empty() ? std::string("a frame could not be composed") : text);
}

void CompositionPlayer::onSeekDone(uint64_t serial, bool finished) {
    auto it = seekCompletions_.find(serial);
    if (it == seekCompletions_.end()) return;
    SeekCompletion completion = std::move(it->second);
    seekCompletions_.erase(it);
    if (completion) completion(finished);
}

void CompositionPlayer::reportTime() {
    const MediaTime t = currentTime();
    auto observers = timeObservers_;
    for (auto& [token, callback] : observers)
        if (timeObservers_.count(token) && callback) callback(t);
}

}  // namespace QuilPlatform
