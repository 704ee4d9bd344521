#include "AudioMixReader.h"
#include "MovieInput.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace QuilPlatform {

namespace {

constexpr int kRate = AudioMixReader::kSampleRate;
constexpr int kCh = AudioMixReader::kChannels;

int64_t ToSamples(const MediaTime& t) { return RoundHalfAwayFromZero(t.seconds() * kRate); }

// One segment's samples from a source time on, as 44.1 kHz stereo float.
class SegmentDecoder {
public:
    ~SegmentDecoder() { close(); }

    bool open(const CompositionSegment& segment, double at, std::string* error) {
        close();
        const AssetTrack& track = *segment.sourceTrack;
        if (OpenMovieInput(segment.asset->path(), &fmt_).code < 0 || track.streamIndex < 0 ||
            track.streamIndex >= int(fmt_->nb_streams)) {
            *error = "cannot open the sound of " + segment.asset->path();
            return false;
        }
        stream_ = track.streamIndex;
        AVStream* st = fmt_->streams[stream_];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        dec_ = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        if (dec_ == nullptr || avcodec_parameters_to_context(dec_, st->codecpar) < 0 || avcodec_open2(dec_, codec, nullptr) < 0) {
            *error = "no decoder for the sound of " + segment.asset->path();
            return false;
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        timeBase_ = av_q2d(st->time_base);
        first_ = track.firstTimestamp;
        target_ = std::max(0.0, at);
        // A movie whose times break (joined recordings) is read from its start; after each
        // break its sound moves as far as its pictures do.
        continued_ = track.continuedTimes;
        shifts_ = track.breakShifts;
        breaksSeen_ = 0;
        lastRaw_ = AV_NOPTS_VALUE;
        emitted_ = 0;
        failures_ = 0;
        leap_ = (fmt_->iformat->flags & AVFMT_TS_DISCONT) != 0 ? int64_t(kJoinLeapSeconds / timeBase_) : 0;
        if (target_ > 0 && !continued_) {
            av_seek_frame(fmt_, stream_, first_ + int64_t(target_ / timeBase_), AVSEEK_FLAG_BACKWARD);
        }
        return true;
    }

    // Up to n frames into out; fewer at the end of the stream; -1 on a decode failure.
    int64_t read(float* out, int64_t n, std::string* error) {
        int64_t done = 0;
        while (done < n) {
            if (offset_ >= buffer_.size()) {
                buffer_.clear();
                offset_ = 0;
                if (ended_) break;
                if (!decodeMore(error)) return -1;
                continue;
            }
            const int64_t take = std::min<int64_t>(n - done, int64_t(buffer_.size() - offset_) / kCh);
            std::copy_n(buffer_.data() + offset_, take * kCh, out + done * kCh);
            offset_ += size_t(take * kCh);
            done += take;
        }
        return done;
    }

private:
    void close() {
        swr_free(&swr_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&dec_);
        avformat_close_input(&fmt_);
    }

    // Decodes the next frame into buffer_ (or sets ended_); false on failure.
    bool decodeMore(std::string* error) {
        for (;;) {
            int rc = avcodec_receive_frame(dec_, frame_);
            if (rc == 0) {
                failures_ = 0;
                const bool ok = convert(frame_);
                av_frame_unref(frame_);
                if (!ok) *error = "sound conversion failed";
                return ok;
            }
            if (rc == AVERROR_EOF) {
                flush();
                ended_ = true;
                return true;
            }
            if (rc != AVERROR(EAGAIN)) {
                // A packet the decoder refuses (the last one of a file cut inside it) is skipped
                // like a damaged one; sound that fails on and on fails the reading.
                if (++failures_ < kFailuresInARow) continue;
                *error = "the sound cannot be decoded: " + AvErrorText(rc);
                return false;
            }
            rc = av_read_frame(fmt_, packet_);
            if (rc < 0) {
                avcodec_send_packet(dec_, nullptr);
                continue;
            }
            if (packet_->stream_index == stream_) {
                rc = avcodec_send_packet(dec_, packet_);
                av_packet_unref(packet_);
                // A damaged packet is skipped; the decoder goes on with the next one.
                if (rc < 0 && rc != AVERROR(EAGAIN)) continue;
            } else {
                av_packet_unref(packet_);
            }
        }
    }

    static constexpr int kFailuresInARow = 32;
    int failures_ = 0;  // packets refused since the last frame

    bool convert(AVFrame* frame) {
        if (swr_ == nullptr) {
            AVChannelLayout out{};
            av_channel_layout_default(&out, kCh);
            AVChannelLayout in{};
            if (frame->ch_layout.nb_channels > 0) {
                av_channel_layout_copy(&in, &frame->ch_layout);
            } else {
                av_channel_layout_default(&in, std::max(1, dec_->ch_layout.nb_channels));
            }
            if (in.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, in.nb_channels);
            const int rc = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_FLT, kRate, &in, AVSampleFormat(frame->format),
                                               frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&in);
            av_channel_layout_uninit(&out);
            if (rc < 0 || swr_init(swr_) < 0) return false;
        }
        const int capacity = swr_get_out_samples(swr_, frame->nb_samples);
        std::vector<float> converted(size_t(std::max(0, capacity)) * kCh);
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(converted.data())};
        const int got = swr_convert(swr_, outPlanes, capacity, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (got < 0) return false;
        converted.resize(size_t(got) * kCh);
        if (!started_) {
            // Place the first frame on the wanted source time: drop what lies before it, or
            // lead in with silence when the stream starts later.
            started_ = true;
            const int64_t pts = frame->best_effort_timestamp;
            const double t0 = pts == AV_NOPTS_VALUE ? target_ : double(pts - first_) * timeBase_;
            const int64_t shift = RoundHalfAwayFromZero((target_ - t0) * kRate);
            if (shift > 0) skip_ = shift;
            if (shift < 0) {
                buffer_.assign(size_t(-shift) * kCh, 0.0f);
                emitted_ = -shift;
            }
            lastRaw_ = pts;
        } else if (continued_) {
            followBreak(frame->best_effort_timestamp);
        }
        append(converted);
        return true;
    }

    // A frame whose time goes back or leaps from the one before starts the next recording: it
    // lies where that recording's pictures were moved, the sound before it cut or padded with
    // silence to meet it.
    void followBreak(int64_t pts) {
        if (pts == AV_NOPTS_VALUE) return;
        const bool broke = lastRaw_ != AV_NOPTS_VALUE && (pts <= lastRaw_ || (leap_ > 0 && pts - lastRaw_ > leap_));
        lastRaw_ = pts;
        if (!broke) return;
        if (breaksSeen_ < shifts_.size()) {
            const double t = double(pts - first_) * timeBase_ + shifts_[breaksSeen_];
            // Where the next sample would lie on the movie's timeline.
            const double next = target_ + double(emitted_ - skip_) / kRate;
            int64_t gap = RoundHalfAwayFromZero((t - next) * kRate);
            if (gap > 0) {
                const int64_t cancelled = std::min(skip_, gap);
                skip_ -= cancelled;
                gap -= cancelled;
                buffer_.insert(buffer_.end(), size_t(gap) * kCh, 0.0f);
                emitted_ += gap;
            } else {
                skip_ -= gap;
            }
        }
        ++breaksSeen_;
    }

    void flush() {
        if (swr_ == nullptr) return;
        const int capacity = swr_get_out_samples(swr_, 0);
        if (capacity <= 0) return;
        std::vector<float> converted(size_t(capacity) * kCh);
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(converted.data())};
        const int got = swr_convert(swr_, outPlanes, capacity, nullptr, 0);
        if (got <= 0) return;
        converted.resize(size_t(got) * kCh);
        append(converted);
    }

    void append(const std::vector<float>& samples) {
        const int64_t frames = int64_t(samples.size()) / kCh;
        const int64_t dropped = std::min(skip_, frames);
        skip_ -= dropped;
        emitted_ += frames - dropped;
        buffer_.insert(buffer_.end(), samples.begin() + dropped * kCh, samples.end());
    }

    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    double timeBase_ = 1;
    int64_t first_ = 0;
    double target_ = 0;
    bool started_ = false;
    bool ended_ = false;
    int64_t skip_ = 0;
    bool continued_ = false;            // the movie's times break
    std::vector<double> shifts_;        // how far the times after each break move, s
    size_t breaksSeen_ = 0;
    int64_t lastRaw_ = AV_NOPTS_VALUE;  // the previous frame's own time
    int64_t leap_ = 0;                  // a step ahead longer than this is a break (0: none)
    int64_t emitted_ = 0;               // samples put out from the wanted start on
    std::vector<float> buffer_;
    size_t offset_ = 0;
};

}  // namespace

struct AudioMixReader::TrackState {
    CompositionTrackRef track;
    int segment = -1;
    int64_t next = -1;  // composition sample the decoder delivers next
    SegmentDecoder decoder;
};

std::shared_ptr<AudioMixReader> AudioMixReader::create(std::shared_ptr<const Composition> composition) {
    if (!composition) return nullptr;
    std::shared_ptr<AudioMixReader> reader(new AudioMixReader());
    for (const auto& track : composition->tracksWithMediaType(MediaType::Audio)) {
        if (track->segments().empty()) continue;
        auto state = std::make_unique<TrackState>();
        state->track = track;
        reader->tracks_.push_back(std::move(state));
    }
    if (reader->tracks_.empty()) return nullptr;
    reader->range_ = MediaTimeRange::make(MediaTime::zero(), composition->duration());
    reader->composition_ = std::move(composition);
    QuietMediaLibraries();
    return reader;
}

AudioMixReader::~AudioMixReader() = default;

void AudioMixReader::setTimeRange(MediaTimeRange range) {
    if (range.start.isNumeric() && range.duration.isNumeric()) range_ = range;
}

int64_t AudioMixReader::sampleCount() const { return std::max<int64_t>(0, ToSamples(range_.duration)); }

bool AudioMixReader::fillTrack(TrackState& state, float* mix, int64_t from, int64_t count) {
    const auto& segments = state.track->segments();
    std::vector<float> scratch;
    int64_t q = from;
    const int64_t end = from + count;
    while (q < end) {
        int index = -1;
        int64_t s0 = 0, s1 = 0, next = end;
        for (size_t i = 0; i < segments.size(); ++i) {
            const int64_t a = ToSamples(segments[i].targetRange.start);
            const int64_t b = ToSamples(segments[i].targetRange.end());
            if (q >= a && q < b) {
                index = int(i);
                s0 = a;
                s1 = b;
                break;
            }
            if (a > q) next = std::min(next, a);
        }
        if (index < 0) {  // silence up to the next segment
            q = next;
            continue;
        }
        const CompositionSegment& segment = segments[size_t(index)];
        if (state.segment != index || state.next != q) {
            const double at = segment.sourceRange.start.seconds() + double(q - s0) / kRate;
            state.segment = -1;
            if (!state.decoder.open(segment, at, &error_)) return false;
            state.segment = index;
        }
        const int64_t n = std::min(end, s1) - q;
        scratch.assign(size_t(n) * kCh, 0.0f);
        const int64_t got = state.decoder.read(scratch.data(), n, &error_);
        if (got < 0) return false;
        float* dst = mix + (q - from) * kCh;
        for (int64_t i = 0; i < got * kCh; ++i) dst[i] += scratch[size_t(i)];
        q += n;  // what the stream lacks stays silent
        state.next = q;
    }
    return true;
}

int64_t AudioMixReader::readSamples(float* interleaved, int64_t maxFrames) {
    if (!error_.empty()) return -1;
    if (interleaved == nullptr || maxFrames <= 0) return 0;
    const int64_t n = std::min(maxFrames, sampleCount() - position_);
    if (n <= 0) return 0;
    std::fill_n(interleaved, n * kCh, 0.0f);
    const int64_t from = ToSamples(range_.start) + position_;
    for (auto& track : tracks_) {
        if (!fillTrack(*track, interleaved, from, n)) return -1;
    }
    if (tracks_.size() > 1) {
        for (int64_t i = 0; i < n * kCh; ++i) interleaved[i] = std::clamp(interleaved[i], -1.0f, 1.0f);
    }
    position_ += n;
    return n;
}

}  // namespace QuilPlatform
