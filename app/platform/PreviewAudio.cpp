/*
 * Turns a player's clock into sound by topping up a sink in small steps. Each step the feeder
 * either stops, restarts the mix at the clock or reads more samples from its reader and writes
 * them on; `position_` carries the mix time from one step to the next. A new composition only
 * clears the old state, and the reader is built by the first step that plays it. The runner owns a
 * thread whose timer makes those steps, and other threads hand compositions over through a
 * mutex-guarded slot.
 */
#include "PreviewAudio.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>

#if QUIL_HAVE_QT_MULTIMEDIA
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>
#endif

namespace QuilPlatform {

namespace {
// One sample for each channel: with stereo float, 2 * 4 = 8 bytes.
constexpr int64_t kFrameBytes = AudioMixReader::kChannels * int64_t(sizeof(float));
}

// ---- the feeder ----------------------------------------------------------------------------

void PreviewAudioFeeder::setComposition(std::shared_ptr<const Composition> composition) {
    // Clearing `active_` here is what makes the next step at rate 1 resync, even when the clock's
    // generation has not changed.
    stop();
    composition_ = std::move(composition);
    reader_.reset();
    hasAudio_ = composition_ && !composition_->tracksWithMediaType(MediaType::Audio).empty();
}

// Resets the sink only on the way out of playing. A paused player calls this at every step, and
// the device would otherwise be restarted each time.
void PreviewAudioFeeder::stop() {
    if (active_ && sink_) sink_->reset();
    active_ = false;
    ended_ = false;
}

// Starts the mix again at `seconds`, with a new reader. When no reader can be made, `hasAudio_`
// goes false, so later steps stop early instead of trying again until setComposition.
bool PreviewAudioFeeder::resync(double seconds) {
    if (sink_) sink_->reset();
    reader_ = AudioMixReader::create(composition_);
    if (!reader_) {
        hasAudio_ = false;
        active_ = false;
        return false;
    }
    const MediaTime duration = composition_->duration();
    const MediaTime start = MediaTime::makeWithSeconds(std::max(0.0, seconds), AudioMixReader::kSampleRate);
    // A start at or past the end, or a duration that is not numeric, gets an empty range rather
    // than a negative length.
    if (duration.isNumeric() && start < duration) reader_->setTimeRange(MediaTimeRange::make(start, duration - start));
    else reader_->setTimeRange(MediaTimeRange::make(start, MediaTime::zero()));
    // Taken from the clamped start, so a clock before zero begins at 0.
    position_ = start.seconds();
    active_ = true;
    ended_ = false;
    ++resyncs_;
    return true;
}

int64_t PreviewAudioFeeder::feed(const PlaybackClock& clock) {
    if (!sink_ || !hasAudio_ || clock.rate != 1.0f) {
        stop();
        generation_ = clock.generation;
        return 0;
    }
    // The mix time leaving the sink now: with `position_` at 5.20 s and 0.15 s queued it is 5.05
    // s. A clock at 5.00 is within `kMaxDrift`; one at 5.20 is 0.15 s off and causes a resync.
    const double heard = position_ - sink_->bufferedSeconds();
    // Drift is ignored once the mix has ended: `position_` stands still while the clock runs on,
    // and each step would resync. A new generation still restarts it.
    if (!active_ || clock.generation != generation_ || (!ended_ && std::fabs(heard - clock.seconds) > kMaxDrift)) {
        generation_ = clock.generation;
        if (!resync(clock.seconds)) return 0;
    }
    if (ended_) return 0;
    int64_t written = 0;
    for (;;) {
        const int64_t room = sink_->bytesFree() / kFrameBytes;
        // Frames left before the lead reaches `kMaxAhead`. At 44.1 kHz, with the clock at 10.00 s
        // and `position_` at 10.24 s, 0.01 s remains, or 441 frames; at 10.25 s it is 0 and the
        // loop ends.
        const int64_t ahead = std::llround((clock.seconds + kMaxAhead - position_) * AudioMixReader::kSampleRate);
        const int64_t want = std::min({room, ahead, kChunkFrames});
        if (want <= 0) break;
        chunk_.resize(size_t(want * AudioMixReader::kChannels));
        const int64_t got = reader_->readSamples(chunk_.data(), want);
        if (got <= 0) {
            ended_ = true;  // the end of the mix, or a segment that does not decode: silence
            break;
        }
        const int64_t bytes = got * kFrameBytes;
        const int64_t accepted = sink_->write(reinterpret_cast<const char*>(chunk_.data()), bytes);
        // A negative result from the sink, its error answer, counts as nothing written.
        const int64_t frames = std::max<int64_t>(0, accepted) / kFrameBytes;
        position_ += double(got) / AudioMixReader::kSampleRate;
        written += frames;
        if (accepted < bytes) break;  // the rest is dropped; the drift check catches up
    }
    return written;
}

// ---- the device runner ---------------------------------------------------------------------

#if QUIL_HAVE_QT_MULTIMEDIA

namespace {

class QtAudioSinkDevice : public AudioSinkDevice {
public:
    // Opens the sink in push mode: start() returns a QIODevice that the sink owns, or null when
    // the device can't be opened.
    explicit QtAudioSinkDevice(const QAudioDevice& device) {
        QAudioFormat format;
        format.setSampleRate(AudioMixReader::kSampleRate);
        format.setChannelCount(AudioMixReader::kChannels);
        format.setSampleFormat(QAudioFormat::Float);
        sink_ = std::make_unique<QAudioSink>(device, format);
        // At 44.1 kHz stereo this is 44100 * 8 / 5 = 70560 bytes.
        sink_->setBufferSize(int(AudioMixReader::kSampleRate * kFrameBytes / 5));  // 0.2 s
        io_ = sink_->start();
    }
    ~QtAudioSinkDevice() override {
        if (sink_) sink_->stop();
    }
    bool ok() const { return io_ != nullptr; }
    int64_t bytesFree() const override { return io_ ? sink_->bytesFree() : 0; }
    int64_t write(const char* data, int64_t bytes) override { return io_ ? io_->write(data, bytes) : 0; }
    double bufferedSeconds() const override {
        if (!io_) return 0;
        return double(std::max<int64_t>(0, sink_->bufferSize() - sink_->bytesFree())) / double(AudioMixReader::kSampleRate * kFrameBytes);
    }
    // Each start() gives another QIODevice, so `io_` must be replaced here; the old pointer is not
    // valid after the restart.
    void reset() override {
        sink_->stop();
        io_ = sink_->start();
    }

private:
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr;
};

}  // namespace

// `m` guards `pending` and `changed`. The flag is separate because a null composition is a real
// value, meaning play none. `clock` is called on the audio thread, so the source must allow that.
struct PreviewAudio::Impl {
    QThread thread;
    std::mutex m;
    ClockSource clock;
    std::shared_ptr<const Composition> pending;
    bool changed = false;
    // Made, used and destroyed on the audio thread.
    QTimer* timer = nullptr;
    std::shared_ptr<QtAudioSinkDevice> device;
    std::unique_ptr<PreviewAudioFeeder> feeder;
};

std::unique_ptr<PreviewAudio> PreviewAudio::create(ClockSource clock) {
    if (!QCoreApplication::instance() || !clock) return nullptr;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->clock = std::move(clock);
    Impl* p = impl.get();
    impl->thread.setObjectName("PreviewAudio");
    // Connected without a context object, so the lambda runs on the new thread, which emits the
    // signal. The timer made in it therefore belongs to that thread's event loop.
    QObject::connect(&impl->thread, &QThread::started, [p, device] {
        p->device = std::make_shared<QtAudioSinkDevice>(device);
        // A device that did not open leaves the feeder with no sink, and its steps then write
        // nothing.
        p->feeder = std::make_unique<PreviewAudioFeeder>(p->device->ok() ? p->device : nullptr);
        p->timer = new QTimer();
        p->timer->setInterval(10);
        QObject::connect(p->timer, &QTimer::timeout, [p] {
            std::shared_ptr<const Composition> next;
            bool changed = false;
            {
                // The lock covers only the hand-over, so setComposition does not wait while the
                // feeder decodes or writes.
                std::lock_guard lk(p->m);
                std::swap(changed, p->changed);
                if (changed) next = std::move(p->pending);
            }
            if (changed) p->feeder->setComposition(std::move(next));
            p->feeder->feed(p->clock());
        });
        p->timer->start();
    });
    // Runs on the audio thread as it ends. The feeder goes first because it shares the device,
    // whose last reference is then dropped here, on the thread that made it.
    QObject::connect(&impl->thread, &QThread::finished, [p] {
        delete p->timer;
        p->timer = nullptr;
        p->feeder.reset();
        p->device.reset();
    });
    impl->thread.start();
    return std::unique_ptr<PreviewAudio>(new PreviewAudio(std::move(impl)));
}

PreviewAudio::~PreviewAudio() {
    // wait() returns after the finished handler has run, so nothing uses `impl_` or calls the
    // clock source once the destructor is done.
    impl_->thread.quit();
    impl_->thread.wait();
}

// Takes effect at the next timer step; of several calls before it, the last one counts.
void PreviewAudio::setComposition(std::shared_ptr<const Composition> composition) {
    std::lock_guard lk(impl_->m);
    impl_->pending = std::move(composition);
    impl_->changed = true;
}

#else

struct PreviewAudio::Impl {};

// Without Qt Multimedia no object is ever made, so the two members below have nothing to do.
std::unique_ptr<PreviewAudio> PreviewAudio::create(ClockSource) { return nullptr; }
PreviewAudio::~PreviewAudio() = default;
void PreviewAudio::setComposition(std::shared_ptr<const Composition>) {}

#endif

// Placed after both forms of `Impl`, since the unique_ptr needs the complete type here.
PreviewAudio::PreviewAudio(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

}  // namespace QuilPlatform
