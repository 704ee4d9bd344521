// The preview's sound: a composition's audio mix played at rate 1 in step with a player's
// clock, muted at every other rate and when there is no audio device.
//
// `PreviewAudioFeeder` is the logic (no device of its own): at every step it compares the
// player's clock with what the sink will play next and, after a seek, an item change, a pause
// or a drift of more than a tenth of a second, starts the mix again at the clock. It fills the
// sink in short chunks, never more than a quarter second ahead of the clock.
//
// `PreviewAudio` runs a feeder on a thread of its own (a Qt event loop with a 10 ms timer)
// over the default audio output of Qt Multimedia. `PreviewAudio::create` answers null when
// Qt Multimedia is not built in, there is no application object or no audio output device:
// the preview is then silent and nothing else changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioMixReader.h"
#include "Composition.h"

namespace QuilPlatform {

// Where the sound goes: interleaved 44.1 kHz stereo float.
class AudioSinkDevice {
public:
    virtual ~AudioSinkDevice() = default;
    virtual int64_t bytesFree() const = 0;
    virtual int64_t write(const char* data, int64_t bytes) = 0;
    // Queued and not heard yet.
    virtual double bufferedSeconds() const = 0;
    // Drops whatever is queued (pause, seek).
    virtual void reset() = 0;
};

// What the feeder follows: the player's rate, its clock and a counter that changes with every
// seek and item change.
struct PlaybackClock {
    float rate = 0;
    double seconds = 0;
    uint64_t generation = 0;
};

class PreviewAudioFeeder {
public:
    static constexpr double kMaxDrift = 0.1;   // seconds
    static constexpr double kMaxAhead = 0.25;  // seconds beyond the clock
    static constexpr int64_t kChunkFrames = 1024;

    explicit PreviewAudioFeeder(std::shared_ptr<AudioSinkDevice> sink) : sink_(std::move(sink)) {}
    // The composition now played (null: none); the mix starts again at the next step.
    void setComposition(std::shared_ptr<const Composition> composition);
    // One step; returns the sample frames written.
    int64_t feed(const PlaybackClock& clock);
    // Composition seconds of the next sample frame to be written.
    double position() const { return position_; }
    // The sink is being fed (rate 1, a composition with sound).
    bool active() const { return active_; }
    uint64_t resyncs() const { return resyncs_; }

private:
    void stop();
    bool resync(double seconds);

    std::shared_ptr<AudioSinkDevice> sink_;
    std::shared_ptr<const Composition> composition_;
    std::shared_ptr<AudioMixReader> reader_;
    bool hasAudio_ = false;
    bool active_ = false;
    bool ended_ = false;
    uint64_t generation_ = 0;
    double position_ = 0;
    uint64_t resyncs_ = 0;
    std::vector<float> chunk_;
};

class PreviewAudio {
public:
    using ClockSource = std::function<PlaybackClock()>;
    // Null (silent preview) without Qt Multimedia, an application object or an output device.
    static std::unique_ptr<PreviewAudio> create(ClockSource clock);
    ~PreviewAudio();
    void setComposition(std::shared_ptr<const Composition> composition);

    struct Impl;

private:
    explicit PreviewAudio(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace QuilPlatform
