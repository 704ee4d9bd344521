#include "AssetReader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "MovieInput.h"
#include "PixelFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace QuilPlatform {

namespace {

constexpr size_t kDecodeAhead = 3;

AVPixelFormat AvFormatFor(uint32_t format) {
    switch (format) {
    case PixelFormat::ARGB32: return AV_PIX_FMT_ARGB;
    case PixelFormat::BGRA32: return AV_PIX_FMT_BGRA;
    case PixelFormat::BGR24: return AV_PIX_FMT_BGR24;
    case PixelFormat::RGB24: return AV_PIX_FMT_RGB24;
    case PixelFormat::Grey8: return AV_PIX_FMT_GRAY8;
    case PixelFormat::UYVY422: return AV_PIX_FMT_UYVY422;
    case PixelFormat::YUYV422: return AV_PIX_FMT_YUYV422;
    default: return AV_PIX_FMT_NONE;
    }
}

// 8-bit YUV formats whose plane 0 is the luma plane.
bool HasLumaPlane8(int format) {
    switch (format) {
    case AV_PIX_FMT_YUV420P: case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUV422P: case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV444P: case AV_PIX_FMT_YUVJ444P: case AV_PIX_FMT_YUV440P: case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUV411P: case AV_PIX_FMT_YUVJ411P: case AV_PIX_FMT_YUV410P: case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21: case AV_PIX_FMT_NV16: case AV_PIX_FMT_GRAY8: case AV_PIX_FMT_YUVA420P:
        return true;
    default:
        return false;
    }
}

bool IsRgbOutput(AVPixelFormat f) {
    return f == AV_PIX_FMT_ARGB || f == AV_PIX_FMT_BGRA || f == AV_PIX_FMT_BGR24 || f == AV_PIX_FMT_RGB24;
}

}  // namespace

bool IsDeliveredPixelFormat(uint32_t format) { return AvFormatFor(format) != AV_PIX_FMT_NONE; }

struct AssetReader::Run {
    AssetTrackRef track;
    std::optional<OutputSettings> settings;
    MediaTime start;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // One scaling context for the source size, format and colour details of the frames now
    // arriving; made again when any of them changes mid-stream.
    struct Scaler {
        SwsContext* ctx = nullptr;
        int width = 0;
        int height = 0;
        int format = AV_PIX_FMT_NONE;
        int space = -1;
        bool fullRange = false;
    } scaler;
    std::shared_ptr<PixelBufferPool> pool;
    // Frames from the decoding thread are converted on the consumer's thread, so that
    // conversion and decoding overlap; the consumer's conversions take this lock.
    std::mutex convertMutex;
    uint32_t outFormat = 0;
    int outWidth = 0;
    int outHeight = 0;
    bool inputDone = false;
    int64_t lastPacketEnd = 0;  // relative ticks
    int64_t lastPts = AV_NOPTS_VALUE;
    int64_t lastDts = AV_NOPTS_VALUE;  // of the last packet read: how far the input has gone
    int64_t framesMade = 0;      // samples made by the decoding thread
    int64_t passedPts = AV_NOPTS_VALUE;  // of the last frame decodeNext passed on
    int64_t delivered = 0;       // pictures the decoder delivered since the first frame (continued times)
    AVPacket* held = nullptr;    // a packet read ahead, taken before the next read
    bool holding = false;
    // The walk over a frame table (decodeTabled): pictures to pass on, each with its frame; the
    // latest picture decoded (passed on, or before the first frame wanted); the next frame to
    // pass on and the first one wanted.
    AVFrame* out = nullptr;
    std::deque<std::pair<AVFrame*, int64_t>> pending;
    AVFrame* previous = nullptr;
    bool hasPrevious = false;
    int64_t expect = 0;
    int64_t wanted = 0;
    // A reader's run moves back for the picture before its first frame (stepBack); a still's
    // seek does not (it seeks for a time, not a frame). -1: gone back to the first frame.
    bool stepsBackAllowed = true;
    int stepsBack = 0;
    int64_t tagged = 0;  // pictures' places carried through the decoder (tagsPictures)
    std::string cutMessage;       // why the input ended early, if it did
    std::string decodeFailure;   // the first decode error; input stops there

    // Shared with the consumer.
    mutable std::mutex mutex;
    std::condition_variable cv;
    // A decoded sample; `raw` holds its frame while the consumer has still to convert it.
    struct Ready {
        SampleBufferRef sample;
        AVFrame* raw = nullptr;
        int64_t index = 0;  // in the run, for messages
    };
    std::deque<Ready> ready;
    // At most `ahead` frames wait for the consumer; a decoding thread that found the queue
    // full goes on once the consumer has taken it down to `resume`, so that a consumer slower
    // than the decoder does not wake it for every frame.
    size_t ahead = kDecodeAhead;
    size_t resume = kDecodeAhead - 1;
    bool producerWaits = false;
    bool stop = false;
    bool producerDone = false;
    bool producerFailed = false;
    std::string error;
    AssetReaderStatus status = AssetReaderStatus::Unknown;
    std::thread worker;

    ~Run() {
        halt();
        for (Ready& r : ready) av_frame_free(&r.raw);
        for (auto& [f, k] : pending) av_frame_free(&f);
        sws_freeContext(scaler.ctx);
        av_frame_free(&frame);
        av_frame_free(&out);
        av_frame_free(&previous);
        av_packet_free(&packet);
        av_packet_free(&held);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }

    void halt() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_all();
        if (worker.joinable()) worker.join();
    }

    bool fail(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        error = text;
        status = AssetReaderStatus::Failed;
        return false;
    }

    // A failure on the decoding thread: the status changes once the consumer has taken every
    // frame decoded before it.
    void workerFail(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        error = text;
    }

    std::string where() const { return fmt != nullptr ? std::string(fmt->url) + ", track " + std::to_string(track->trackID) : std::string(); }

    bool open(const std::string& path) {
        if (!openInput(path)) return false;
        packet = av_packet_alloc();
        held = av_packet_alloc();
        if (packet == nullptr || held == nullptr) return fail("out of memory");
        if (settings) return openDecoder();
        return seek();
    }

    bool openInput(const std::string& path) {
        const MovieInputResult opened = OpenMovieInput(path, &fmt);
        if (fmt == nullptr) return fail("cannot open " + path + ": " + AvErrorText(opened.code));
        if (track->streamIndex < 0 || unsigned(track->streamIndex) >= fmt->nb_streams) {
            return fail(path + ": the track's stream is gone");
        }
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (int(i) != track->streamIndex) fmt->streams[i]->discard = AVDISCARD_ALL;
        }
        return true;
    }

    // A track of continued times is read from its first frame: the container's times cannot
    // place a seek (they restart or repeat), so the file is opened afresh.
    bool rewind() {
        const std::string path = fmt->url;
        avformat_close_input(&fmt);
        av_packet_unref(held);
        holding = false;
        delivered = 0;
        tagged = 0;
        return openInput(path);
    }

    bool openDecoder() {
        const AVCodecParameters* par = track->codecParameters.get();
        const AVCodec* codec = par != nullptr ? avcodec_find_decoder(par->codec_id) : nullptr;
        if (codec == nullptr) return fail(where() + ": no decoder for the video");
        dec = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        out = av_frame_alloc();
        previous = av_frame_alloc();
        if (dec == nullptr || frame == nullptr || out == nullptr || previous == nullptr) return fail("out of memory");
        int rc = avcodec_parameters_to_context(dec, par);
        if (rc >= 0) {
            dec->thread_count = settings->decoderThreads;
            dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            dec->pkt_timebase = AVRational{track->timeBaseNum, track->timeBaseDen};
            rc = avcodec_open2(dec, codec, nullptr);
        }
        if (rc < 0) return fail(where() + ": cannot open the decoder: " + AvErrorText(rc));
        outFormat = settings->pixelFormat != 0 ? settings->pixelFormat : PixelFormat::BGRA32;
        if (!IsDeliveredPixelFormat(outFormat)) {
            return fail(where() + ": pixel format " + PixelFormatName(outFormat) + " is not delivered");
        }
        outWidth = settings->hasSize ? settings->width : int(track->naturalSize.width);
        outHeight = settings->hasSize ? settings->height : int(track->naturalSize.height);
        if (outWidth <= 0 || outHeight <= 0) return fail(where() + ": the video has no size");
        resetWalk();
        return seek();
    }

    bool seek() {
        if (!start.isNumeric() || start.value <= 0 || track->continuedTimes) return true;
        const MediaTime ticks = start.convertScale(track->timeBaseDen);
        if (!ticks.isValid()) return true;
        const int64_t target = track->firstTimestamp + ticks.value / std::max(1, track->timeBaseNum);
        const int rc = av_seek_frame(fmt, track->streamIndex, target, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) {
            // Decode from the first frame and drop frames instead.
            av_seek_frame(fmt, track->streamIndex, firstFrameTimestamp(), AVSEEK_FLAG_BACKWARD);
        }
        return true;
    }

    MediaTime timeOf(int64_t relativeTicks) const {
        if (track->timeBaseNum == 1) return MediaTime::make(relativeTicks, track->timeBaseDen);
        return MediaTime::makeWithSeconds(double(relativeTicks) * track->timeBaseNum / track->timeBaseDen, track->timeBaseDen);
    }

    // Notes where the demuxer's data ended; a track whose sample table lists data beyond the
    // file's end, or that ends well before its stated duration, was cut short.
    void noteInputEnd(int rc) {
        inputDone = true;
        if (rc != AVERROR_EOF) {
            cutMessage = "reading failed (" + AvErrorText(rc) + ")";
            return;
        }
        // The frame table holds only the frames whose data is there: the data ending is no cut
        // (a run that starts past the table's last frame reads none of them).
        if (track->hasFrameTable()) return;
        const MediaTime duration = track->timeRange.duration;
        if (!duration.isNumeric()) return;
        const MediaTime end = timeOf(lastPacketEnd);
        const double frameSeconds = track->minFrameDuration.isNumeric() ? track->minFrameDuration.seconds() : 0.0;
        const double slack = std::max(2.0 * frameSeconds, 0.02 * duration.seconds());
        if (track->dataCut || end.seconds() + slack < duration.seconds()) {
            char text[160];
            std::snprintf(text, sizeof(text), "the movie data ends at %.3f s, before the track's end at %.3f s (file cut short)",
                          end.seconds(), duration.seconds());
            cutMessage = text;
        }
    }

    // The first decode error ends the input: the decoder is drained of the frames before it,
    // and the reader fails after them.
    void noteDecodeFailure(const std::string& cause) {
        if (decodeFailure.empty()) decodeFailure = cause;
        if (!inputDone) {
            inputDone = true;
            avcodec_send_packet(dec, nullptr);
        }
    }

    // Whether a packet's time lies after the frame table's last frame.
    bool pastTable(int64_t pts) const {
        return track->hasFrameTable() && !track->continuedTimes && pts != AV_NOPTS_VALUE && pts - track->firstTimestamp > track->frameTicks.back();
    }

    // The movie's number of the frame shown at a relative time: by the track's nominal rate
    // (-1 without one).
    int64_t frameNumberAt(const MediaTime& t) const {
        if (track->hasFrameTable()) return t.isNumeric() ? track->frameAtTime(t) : -1;
        const double rate = track->nominalFrameRate;
        if (!(rate > 0) || !t.isNumeric()) return -1;
        return std::max<int64_t>(0, int64_t(std::llround(t.seconds() * rate)));
    }

    // The reader's error: file, track, cause and the frame reached (the movie's number of the
    // first frame that was not delivered; the track's frame count when its sample table gives
    // it), and the frames this run decoded.
    std::string failureText() const {
        const std::string& cause = !decodeFailure.empty() ? decodeFailure : cutMessage;
        int64_t reached = 0;
        if (track->hasFrameTable()) {
            reached = expect;
        } else {
            reached = passedPts != AV_NOPTS_VALUE ? frameNumberAt(timeOf(passedPts - track->firstTimestamp)) + 1
                                                  : frameNumberAt(start.isNumeric() ? start : MediaTime::zero());
            if (reached < 0) reached = framesMade;
        }
        std::string text = where() + ": " + cause + "; stopped at frame " + std::to_string(reached);
        if (track->hasFrameTable()) text += " of " + std::to_string(track->frameTicks.size());
        else if (track->sampleCount > 0) text += " of " + std::to_string(track->sampleCount);
        return text + " (" + std::to_string(framesMade) + " frames decoded)";
    }

    bool dataFailed() const { return !cutMessage.empty() || !decodeFailure.empty(); }

    // The next frame at or after the start: for a track with a frame table one picture for every
    // frame of the table, in order (decodeTabled); else every picture the decoder delivers. Null
    // at the end of the data or on failure (failed set).
    AVFrame* decodeNext(bool* failed) {
        return track->hasFrameTable() ? decodeTabled(failed) : decodeUntabled(failed);
    }

    AVFrame* decodeUntabled(bool* failed) {
        for (;;) {
            AVFrame* f = decodePicture();
            if (f == nullptr) {
                if (dataFailed()) {
                    *failed = true;
                    workerFail(failureText());
                }
                return nullptr;
            }
            const int64_t pts = lastPts;
            if (timeOf(pts - track->firstTimestamp) < start) {
                av_frame_unref(f);
                continue;
            }
            if (Damaged(f)) {
                // No frame after a damaged one is delivered either: the run would skip it.
                av_frame_unref(f);
                noteDecodeFailure("the decoded frame is damaged");
                *failed = true;
                workerFail(failureText());
                return nullptr;
            }
            if (inputDone && dataFailed() && passedPts != AV_NOPTS_VALUE && track->minFrameDuration.isNumeric() &&
                timeOf(pts - passedPts).seconds() > 1.5 * track->minFrameDuration.seconds()) {
                // Drained after the data failed: a frame is missing before this one (its data was
                // lost), so the run ends at the gap instead of skipping it.
                av_frame_unref(f);
                *failed = true;
                workerFail(failureText());
                return nullptr;
            }
            passedPts = pts;
            return f;
        }
    }

    static bool Damaged(const AVFrame* f) { return (f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || f->decode_error_flags != 0; }

    // The table's frame of a picture the decoder delivered (its presentation time relative to the
    // track's start): the frame at that time, or the nearest within half a step; -1 for none.
    int64_t tableIndexOf(int64_t relative) const {
        const std::vector<int64_t>& table = track->frameTicks;
        const auto it = std::lower_bound(table.begin(), table.end(), relative);
        const int64_t at = int64_t(it - table.begin());
        if (it != table.end() && *it == relative) return at;
        int64_t best = -1;
        int64_t distance = 0;
        for (const int64_t k : {at - 1, at}) {
            if (k < 0 || k >= int64_t(table.size())) continue;
            const int64_t d = std::llabs(table[size_t(k)] - relative);
            // Half the step to the neighbour on the picture's side.
            const int64_t neighbour = table[size_t(k)] < relative ? k + 1 : k - 1;
            const int64_t step =
                neighbour >= 0 && neighbour < int64_t(table.size()) ? std::llabs(table[size_t(neighbour)] - table[size_t(k)]) : 0;
            if (step > 0 && 2 * d >= step) continue;
            if (step == 0 && d > 0) continue;
            if (best < 0 || d < distance) best = k, distance = d;
        }
        return best;
    }

    // The first frame of the table at or after the start.
    int64_t firstWanted() const {
        if (!start.isNumeric() || start.value <= 0) return 0;
        const std::vector<int64_t>& table = track->frameTicks;
        int64_t lo = 0, hi = int64_t(table.size());
        while (lo < hi) {
            const int64_t mid = (lo + hi) / 2;
            if (timeOf(table[size_t(mid)]) < start) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    // Forgets the pictures of the frame walk; it starts again at the first frame wanted.
    void resetWalk() {
        for (auto& [f, k] : pending) av_frame_free(&f);
        pending.clear();
        if (previous != nullptr) av_frame_unref(previous);
        hasPrevious = false;
        wanted = track->hasFrameTable() ? firstWanted() : 0;
        expect = wanted;
        stepsBack = 0;
    }

    // A run that started at a frame the decoder gives no picture for (a "not coded" frame where
    // a seek landed) needs the picture before it: the input moves back to an earlier key frame,
    // 1, 2, 4 ... frames further back each time, at last to the first frame. False when it went
    // back as far as it can.
    bool stepBack() {
        if (!stepsBackAllowed || track->continuedTimes || stepsBack < 0 || wanted <= 0) return false;
        const int64_t distance = int64_t(1) << std::min(stepsBack, 20);
        const int64_t to = std::max<int64_t>(0, wanted - distance);
        stepsBack = to == 0 ? -1 : stepsBack + 1;
        for (auto& [f, k] : pending) av_frame_free(&f);
        pending.clear();
        avcodec_flush_buffers(dec);
        inputDone = false;
        lastDts = AV_NOPTS_VALUE;
        av_packet_unref(held);
        holding = false;
        seekInput(to == 0 ? MediaTime::zero() : timeOf(track->frameTicks[size_t(to)]));
        return true;
    }

    // Moves the input to the key frame at or before `at` (the track's first frame at the latest).
    void seekInput(const MediaTime& at) {
        // The start of a stream of packets without an index (a transport or program stream)
        // is the file's first byte: a search by time there may land past its first key frame.
        // Other containers begin with headers, not frames, and are searched by time.
        const bool toStart = !at.isNumeric() || at.value <= 0;
        if (toStart && (fmt->iformat->flags & AVFMT_TS_DISCONT) != 0 && (fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0 &&
            av_seek_frame(fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
            return;
        // No earlier than the first frame: a demuxer that indexes as it reads (Matroska without
        // cues) finds no key frame before it.
        const int64_t first = firstFrameTimestamp();
        if (av_seek_frame(fmt, track->streamIndex, std::max(timestampOf(at), first), AVSEEK_FLAG_BACKWARD) < 0) {
            av_seek_frame(fmt, track->streamIndex, first, AVSEEK_FLAG_BACKWARD);
        }
    }

    // One picture for every frame of the table from the first wanted on, each at its frame's
    // time: the pictures the decoder delivers, placed by their times (or, where the container's
    // times break, by their order), and where it delivers none for a frame it took without a
    // word (a "not coded" frame, which a capture program writes for a dropped one), the picture
    // before it again (the next one at the very first frame). A frame that still gets no
    // picture (its data failed) fails the run there, naming it.
    AVFrame* decodeTabled(bool* failed) {
        const int64_t frames = int64_t(track->frameTicks.size());
        for (;;) {
            if (!pending.empty()) {
                auto [f, k] = pending.front();
                pending.pop_front();
                av_frame_unref(out);
                av_frame_move_ref(out, f);
                av_frame_free(&f);
                lastPts = passedPts = track->firstTimestamp + track->frameTicks[size_t(k)];
                return out;
            }
            AVFrame* f = decodePicture();
            if (f == nullptr) {
                if (expect < frames && !hasPrevious && expect > 0 && !dataFailed() && stepBack()) continue;
                if (expect < frames && !dataFailed() && hasPrevious) {
                    // The decoder gave no picture for the last frames it took (not coded).
                    for (int64_t k = expect; k < frames; ++k) pending.emplace_back(av_frame_clone(previous), k);
                    expect = frames;
                    if (!checkClones()) return failOutOfMemory(failed);
                    continue;
                }
                // (Data that fails past the table's last frame fails nothing the clip holds.)
                if (expect < frames) {
                    if (!dataFailed()) decodeFailure = "the decoder gives no picture for it";
                    *failed = true;
                    workerFail(failureText());
                }
                return nullptr;
            }
            int64_t k = -1;
            if (track->continuedTimes) {
                if (tagsPictures()) {
                    const int64_t tag = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
                    k = tag != AV_NOPTS_VALUE ? tag : delivered;
                    delivered = k + 1;
                } else {
                    k = delivered++;
                    if (k >= frames && track->dataCut) {
                        // Pictures the decoder held when the data ended: the clip ends before them.
                        av_frame_unref(f);
                        continue;
                    }
                    if (k >= frames) {
                        av_frame_unref(f);
                        noteDecodeFailure("the decoder delivers more pictures than the movie's frame table holds (" +
                                          std::to_string(frames) + ")");
                        continue;
                    }
                }
            } else {
                k = tableIndexOf(lastPts - track->firstTimestamp);
                // A time the table does not hold: the next frame; past the table's last frame, none.
                if (k < 0) k = lastPts - track->firstTimestamp > track->frameTicks.back() ? frames : expect;
            }
            if (k >= frames) {  // past the table (a tail that does not decode whole)
                av_frame_unref(f);
                continue;
            }
            if (k < expect) {
                // Before the first frame wanted (or a second picture for a frame passed on): the
                // picture a frame without one would show.
                av_frame_unref(previous);
                av_frame_move_ref(previous, f);
                hasPrevious = true;
                continue;
            }
            if (Damaged(f)) {
                // No frame after a damaged one is delivered either: the run would skip it.
                av_frame_unref(f);
                noteDecodeFailure("the decoded frame " + std::to_string(k) + " is damaged");
                *failed = true;
                workerFail(failureText());
                return nullptr;
            }
            if (k > expect) {
                if (!hasPrevious && expect > 0 && stepBack()) {
                    av_frame_unref(f);
                    continue;
                }
                if (dataFailed()) {
                    // Drained after the data failed: the frames before this one lost their data.
                    av_frame_unref(f);
                    *failed = true;
                    workerFail(failureText());
                    return nullptr;
                }
                if (!hasPrevious && expect > 0 && !stepsBackAllowed) {
                    expect = k;  // a still's seek: the frames before the first picture read are not wanted
                } else {
                    for (int64_t gap = expect; gap < k; ++gap) {
                        pending.emplace_back(av_frame_clone(hasPrevious ? previous : f), gap);
                    }
                }
            }
            pending.emplace_back(av_frame_clone(f), k);
            av_frame_unref(previous);
            av_frame_move_ref(previous, f);
            hasPrevious = true;
            expect = k + 1;
            if (!checkClones()) return failOutOfMemory(failed);
        }
    }

    bool checkClones() const {
        for (const auto& [f, k] : pending) {
            if (f == nullptr) return false;
        }
        return true;
    }

    AVFrame* failOutOfMemory(bool* failed) {
        for (auto& [f, k] : pending) av_frame_free(&f);
        pending.clear();
        *failed = true;
        workerFail("out of memory");
        return nullptr;
    }

    // A table of continued times knows a picture by its place among the pictures the container
    // holds; a codec that does not reorder its pictures carries that place through the decoder
    // (as the packet's time), so a frame it gives no picture for is known.
    bool tagsPictures() const {
        return track->continuedTimes && track->codecParameters && track->codecParameters->video_delay <= 0;
    }

    bool reorders() const { return track->codecParameters && track->codecParameters->video_delay > 0; }

    // Reads packets into the decoder until it delivers a picture (any time; `frame`, its time
    // in lastPts). Null at the end of the data; a failure of the data is noted (dataFailed) and
    // the decoder drained of the pictures before it first.
    AVFrame* decodePicture() {
        for (;;) {
            int rc = avcodec_receive_frame(dec, frame);
            if (rc == 0) {
                int64_t pts = frame->best_effort_timestamp;
                if (pts == AV_NOPTS_VALUE) pts = lastPts != AV_NOPTS_VALUE ? lastPts + std::max<int64_t>(1, frame->pkt_duration) : track->firstTimestamp;
                lastPts = pts;
                return frame;
            }
            if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && inputDone)) return nullptr;
            if (rc != AVERROR(EAGAIN)) {
                noteDecodeFailure("decoding failed (" + AvErrorText(rc) + ")");
                continue;
            }
            if (holding) {
                av_packet_move_ref(packet, held);
                holding = false;
                rc = 0;
            } else {
                rc = av_read_frame(fmt, packet);
            }
            if (rc < 0) {
                noteInputEnd(rc);
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            // (A picture the decoder reorders may need one after the table's last as its reference:
            // those go to the decoder, and their own pictures are left out.)
            if (packet->stream_index == track->streamIndex && (packet->flags & AV_PKT_FLAG_DISCARD) == 0 && !reorders() &&
                pastTable(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts)) {
                // A tail the frame table leaves out (its data does not decode): the input ends here.
                // (A sample the edit list discards is only decoded for the ones after it.)
                av_packet_unref(packet);
                if (!inputDone) {
                    inputDone = true;
                    avcodec_send_packet(dec, nullptr);
                }
                continue;
            }
            if (packet->stream_index == track->streamIndex) {
                if (packet->dts != AV_NOPTS_VALUE) lastDts = packet->dts;
                if (packet->pts != AV_NOPTS_VALUE) {
                    lastPacketEnd = std::max(lastPacketEnd, packet->pts - track->firstTimestamp + std::max<int64_t>(0, packet->duration));
                }
                if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                    // The demuxer flags a packet read short (the file ends inside it) or one whose
                    // stream was interrupted (a join of two recordings): the latter goes to the
                    // decoder, as a player gives it, and what decodes of it counts.
                    const int next = av_read_frame(fmt, held);
                    holding = next >= 0;
                    if (next < 0) {
                        av_packet_unref(packet);
                        noteDecodeFailure("the movie data ends inside a frame (file cut short)");
                        continue;
                    }
                }
                if (tagsPictures() && packet->size > 0 && (packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
                    packet->pts = packet->dts = tagged++;
                }
                rc = avcodec_send_packet(dec, packet);
                av_packet_unref(packet);
                if (rc < 0 && rc != AVERROR(EAGAIN)) noteDecodeFailure("decoding failed (" + AvErrorText(rc) + ")");
            } else {
                av_packet_unref(packet);
            }
        }
    }

    // Converts f into the buffer at the output's size (whatever the size of f), through the
    // scaling context of f's size and format.
    bool scale(const AVFrame* f, PixelBuffer& buffer) {
        AVPixelFormat source = AVPixelFormat(f->format);
        bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
        switch (source) {
        case AV_PIX_FMT_YUVJ420P: source = AV_PIX_FMT_YUV420P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ422P: source = AV_PIX_FMT_YUV422P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ444P: source = AV_PIX_FMT_YUV444P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ440P: source = AV_PIX_FMT_YUV440P; fullRange = true; break;
        default: break;
        }
        int space = SWS_CS_ITU601;
        if (f->colorspace == AVCOL_SPC_BT709 || (f->colorspace == AVCOL_SPC_UNSPECIFIED && f->height >= 720)) space = SWS_CS_ITU709;
        Scaler& s = scaler;
        if (s.ctx == nullptr || s.width != f->width || s.height != f->height || s.format != source || s.space != space ||
            s.fullRange != fullRange) {
            sws_freeContext(s.ctx);
            s = Scaler{};
            const AVPixelFormat target = AvFormatFor(outFormat);
            s.ctx = sws_getContext(f->width, f->height, source, outWidth, outHeight, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (s.ctx == nullptr) return false;
            s.width = f->width;
            s.height = f->height;
            s.format = source;
            s.space = space;
            s.fullRange = fullRange;
            const int dstRange = IsRgbOutput(target) ? 1 : (fullRange ? 1 : 0);
            sws_setColorspaceDetails(s.ctx, sws_getCoefficients(space), fullRange ? 1 : 0, sws_getCoefficients(space), dstRange, 0,
                                     1 << 16, 1 << 16);
        }
        if (buffer.width() != outWidth || buffer.height() != outHeight) return false;
        uint8_t* planes[4] = {buffer.baseAddress(), nullptr, nullptr, nullptr};
        int pitches[4] = {int(buffer.bytesPerRow()), 0, 0, 0};
        return sws_scale(s.ctx, f->data, f->linesize, 0, f->height, planes, pitches) == outHeight;
    }

    // The frame (of presentation time pts) as a sample in the output's format and size. With
    // `deferred`, a frame that needs converting is left to the consumer: the sample comes
    // without its image and *deferred holds a new reference to the frame.
    SampleBufferRef makeSample(AVFrame* f, int64_t pts, bool* failed, AVFrame** deferred = nullptr) {
        auto sample = std::make_shared<SampleBuffer>();
        sample->presentationTime = timeOf(pts - track->firstTimestamp);
        sample->duration = timeOf(f->pkt_duration > 0 ? f->pkt_duration : 0);
        sample->formatDescription = track->formatDescriptions.empty() ? nullptr : track->formatDescriptions.front();
        const bool lumaOnly = outFormat == PixelFormat::Grey8 && HasLumaPlane8(f->format) && f->width == outWidth && f->height == outHeight;
        if (deferred != nullptr && !lumaOnly) {
            *deferred = av_frame_clone(f);
            if (*deferred == nullptr) {
                *failed = true;
                workerFail("out of memory");
                return nullptr;
            }
            return sample;
        }
        if (lumaOnly) {
            AVFrame* ref = av_frame_clone(f);
            if (ref == nullptr) {
                *failed = true;
                workerFail("out of memory");
                return nullptr;
            }
            sample->imageBuffer = PixelBuffer::createWithBytes(outWidth, outHeight, outFormat, ref->data[0], size_t(ref->linesize[0]),
                                                               [ref]() mutable { av_frame_free(&ref); });
        } else {
            std::string problem;
            sample->imageBuffer = convert(f, framesMade, &problem);
            if (!sample->imageBuffer) {
                *failed = true;
                workerFail(problem);
                return nullptr;
            }
        }
        return sample;
    }

    // f in the output's format and size in a buffer of the pool; null with the reason in
    // *problem. The caller serialises calls (the decoding thread, or the consumers under
    // convertMutex).
    PixelBufferRef convert(const AVFrame* f, int64_t index, std::string* problem) {
        if (!pool) pool = PixelBufferPool::create(outWidth, outHeight, outFormat, ahead + 4);
        PixelBufferRef buffer = pool ? pool->createPixelBuffer() : nullptr;
        if (!buffer) {
            *problem = "out of memory";
            return nullptr;
        }
        if (!scale(f, *buffer)) {
            *problem = where() + ": no conversion of frame " + std::to_string(index) + " (" + std::to_string(f->width) + "x" +
                       std::to_string(f->height) + ", decoded pixel format " + std::to_string(f->format) + ")";
            return nullptr;
        }
        return buffer;
    }

    void produce() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (!stop && ready.size() >= ahead) {
                    producerWaits = true;
                    cv.wait(lock, [&] { return stop || ready.size() <= resume; });
                    producerWaits = false;
                }
                if (stop) return;
            }
            bool failed = false;
            SampleBufferRef sample;
            AVFrame* raw = nullptr;
            const int64_t index = framesMade;
            if (AVFrame* f = decodeNext(&failed)) {
                sample = makeSample(f, lastPts, &failed, &raw);
                av_frame_unref(f);
            }
            const bool got = sample != nullptr;
            if (got) ++framesMade;
            std::lock_guard<std::mutex> lock(mutex);
            if (got) {
                ready.push_back({std::move(sample), raw, index});
            } else {
                producerDone = true;
                producerFailed = failed;
            }
            cv.notify_all();
            if (!got) return;
        }
    }

    // The stream's timestamp of a time (relative to the track's start).
    int64_t timestampOf(const MediaTime& t) const {
        if (!t.isNumeric() || t.value <= 0) return track->firstTimestamp;
        const MediaTime ticks = t.convertScale(track->timeBaseDen);
        if (!ticks.isValid()) return track->firstTimestamp;
        return track->firstTimestamp + ticks.value / std::max(1, track->timeBaseNum);
    }

    // Starts decoding afresh in an open run without a decoding thread: the decoder is
    // flushed, the input moved to the key frame at or before `at`, and frames before `from`
    // are dropped.
    void reposition(const MediaTime& from, const MediaTime& at) {
        start = from;
        avcodec_flush_buffers(dec);
        inputDone = false;
        lastPacketEnd = 0;
        lastPts = AV_NOPTS_VALUE;
        lastDts = AV_NOPTS_VALUE;
        passedPts = AV_NOPTS_VALUE;
        cutMessage.clear();
        decodeFailure.clear();
        av_packet_unref(held);
        holding = false;
        resetWalk();
        if (track->continuedTimes) {
            if (!rewind()) {
                inputDone = true;
                decodeFailure = error;
            }
            return;
        }
        seekInput(at);
    }

    // The stream's timestamp of the track's first frame (its start without a frame table).
    int64_t firstFrameTimestamp() const {
        return track->firstTimestamp + (track->hasFrameTable() ? track->frameTicks.front() : 0);
    }

    // Whether the key frame a seek to `at` lands on lies beyond the input read so far, so
    // that seeking decodes less than reading on; nullopt when the stream has no index.
    std::optional<bool> seekSkipsAhead(const MediaTime& at) const {
        if (track->continuedTimes) return false;  // only a read from the first frame places a frame
        AVStream* st = fmt->streams[track->streamIndex];
        const int k = av_index_search_timestamp(st, timestampOf(at), AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* key = k >= 0 ? avformat_index_get_entry(st, k) : nullptr;
        if (key == nullptr) return std::nullopt;
        return lastDts == AV_NOPTS_VALUE || key->timestamp > lastDts;
    }

    // The time of the key frame before the one a seek to `at` lands on; nullopt when there is
    // none (or no index).
    std::optional<MediaTime> keyFrameBefore(const MediaTime& at) const {
        if (track->continuedTimes) return std::nullopt;
        AVStream* st = fmt->streams[track->streamIndex];
        const int k = av_index_search_timestamp(st, timestampOf(at), AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* key = k >= 0 ? avformat_index_get_entry(st, k) : nullptr;
        if (key == nullptr || key->timestamp <= track->firstTimestamp) return std::nullopt;
        const int before = av_index_search_timestamp(st, key->timestamp - 1, AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* earlier = before >= 0 ? avformat_index_get_entry(st, before) : nullptr;
        if (earlier == nullptr) return std::nullopt;
        return timeOf(std::max<int64_t>(0, earlier->timestamp - track->firstTimestamp));
    }

    // Raw samples: read on the consumer's thread.
    SampleBufferRef nextRaw() {
        for (;;) {
            const int rc = av_read_frame(fmt, packet);
            if (rc < 0) {
                std::lock_guard<std::mutex> lock(mutex);
                if (rc == AVERROR_EOF) {
                    status = AssetReaderStatus::Completed;
                } else {
                    status = AssetReaderStatus::Failed;
                    error = where() + ": reading failed: " + AvErrorText(rc);
                }
                return nullptr;
            }
            if (packet->stream_index != track->streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            auto sample = std::make_shared<SampleBuffer>();
            const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            sample->presentationTime = timeOf(pts == AV_NOPTS_VALUE ? 0 : pts - track->firstTimestamp);
            sample->duration = timeOf(std::max<int64_t>(0, packet->duration));
            sample->formatDescription = track->formatDescriptions.empty() ? nullptr : track->formatDescriptions.front();
            sample->data.assign(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
            return sample;
        }
    }

    SampleBufferRef nextVideo() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stop || !ready.empty() || producerDone; });
        if (!ready.empty()) {
            Ready r = std::move(ready.front());
            ready.pop_front();
            if (producerWaits && ready.size() <= resume) cv.notify_all();
            if (r.raw == nullptr) return r.sample;
            lock.unlock();
            std::string problem;
            {
                std::lock_guard<std::mutex> convertLock(convertMutex);
                r.sample->imageBuffer = convert(r.raw, r.index, &problem);
            }
            av_frame_free(&r.raw);
            if (r.sample->imageBuffer) return r.sample;
            lock.lock();
            error = problem;
            status = AssetReaderStatus::Failed;
            return nullptr;
        }
        if (producerDone && status == AssetReaderStatus::Reading) {
            status = producerFailed ? AssetReaderStatus::Failed : AssetReaderStatus::Completed;
        }
        return nullptr;
    }
};

std::shared_ptr<AssetReaderTrackOutput> AssetReaderTrackOutput::create(AssetTrackRef track, std::optional<OutputSettings> settings) {
    if (!track) return nullptr;
    auto output = std::shared_ptr<AssetReaderTrackOutput>(new AssetReaderTrackOutput());
    output->track_ = std::move(track);
    output->settings_ = settings;
    return output;
}

SampleBufferRef AssetReaderTrackOutput::copyNextSampleBuffer() {
    std::shared_ptr<AssetReader> reader = reader_.lock();
    return reader ? reader->next() : nullptr;
}

std::shared_ptr<AssetReader> AssetReader::create(MediaAssetRef asset, std::string* error) {
    if (!asset || !asset->load()) {
        if (error != nullptr) *error = asset ? asset->error() : "no asset";
        return nullptr;
    }
    return std::shared_ptr<AssetReader>(new AssetReader(std::move(asset)));
}

AssetReader::AssetReader(MediaAssetRef asset) : asset_(std::move(asset)) {}

AssetReader::~AssetReader() { run_.reset(); }

void AssetReader::setTimeRange(MediaTimeRange range) {
    if (!run_) range_ = range;
}

bool AssetReader::addOutput(const std::shared_ptr<AssetReaderTrackOutput>& output) {
    if (!output || output_ || run_) return false;
    output_ = output;
    output->reader_ = weak_from_this();
    return true;
}

bool AssetReader::startReading() {
    if (run_ || !output_) return false;
    run_ = std::make_unique<Run>();
    run_->track = output_->track();
    run_->settings = output_->settings();
    if (run_->settings && run_->settings->readAhead > 0) {
        run_->ahead = size_t(run_->settings->readAhead);
        run_->resume = run_->ahead <= kDecodeAhead ? run_->ahead - 1 : run_->ahead / 2;
    }
    run_->start = range_.start.isNumeric() ? range_.start : MediaTime::zero();
    if (!run_->open(asset_->path())) return false;
    {
        std::lock_guard<std::mutex> lock(run_->mutex);
        run_->status = AssetReaderStatus::Reading;
    }
    if (run_->settings) {
        Run* run = run_.get();
        run_->worker = std::thread([run] { run->produce(); });
    }
    return true;
}

void AssetReader::cancelReading() {
    if (!run_) return;
    run_->halt();
    std::lock_guard<std::mutex> lock(run_->mutex);
    if (run_->status == AssetReaderStatus::Reading || run_->status == AssetReaderStatus::Unknown) {
        run_->status = AssetReaderStatus::Cancelled;
    }
}

AssetReaderStatus AssetReader::status() const {
    if (!run_) return AssetReaderStatus::Unknown;
    std::lock_guard<std::mutex> lock(run_->mutex);
    return run_->status;
}

std::string AssetReader::error() const {
    if (!run_) return {};
    std::lock_guard<std::mutex> lock(run_->mutex);
    return run_->error;
}

SampleBufferRef AssetReader::next() {
    if (!run_) return nullptr;
    {
        std::lock_guard<std::mutex> lock(run_->mutex);
        if (run_->status != AssetReaderStatus::Reading) return nullptr;
    }
    return run_->settings ? run_->nextVideo() : run_->nextRaw();
}

struct AssetFrameSeeker::State {
    AssetReader::Run run;
    double step = 0.1;           // the track's shortest frame, seconds
    AVFrame* shown = nullptr;    // the last frame starting at or before the previous request
    int64_t shownPts = 0;
    AVFrame* next = nullptr;     // the frame after it, decoded ahead
    int64_t nextPts = 0;
    bool hasShown = false;
    bool hasNext = false;
    SampleBufferRef shownSample;  // `shown`, converted

    ~State() {
        av_frame_free(&shown);
        av_frame_free(&next);
    }

    double secondsOf(int64_t pts) const { return run.timeOf(pts - run.track->firstTimestamp).seconds(); }

    bool decodeInto(AVFrame* into, int64_t* pts, bool* failed) {
        AVFrame* f = run.decodeNext(failed);
        if (f == nullptr) return false;
        av_frame_unref(into);
        av_frame_move_ref(into, f);
        *pts = run.lastPts;
        ++run.framesMade;
        return true;
    }

    std::string failure() {
        std::lock_guard<std::mutex> lock(run.mutex);
        return run.error.empty() ? run.where() + ": decoding failed" : run.error;
    }
};

std::unique_ptr<AssetFrameSeeker> AssetFrameSeeker::create(MediaAssetRef asset, AssetTrackRef track, const OutputSettings& settings,
                                                           std::string* error) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<AssetFrameSeeker> {
        if (error != nullptr) *error = text;
        return nullptr;
    };
    if (!asset || !asset->load()) return fail(asset ? asset->error() : "no asset");
    if (!track) return fail("no track");
    std::unique_ptr<AssetFrameSeeker> seeker(new AssetFrameSeeker());
    State& s = *seeker->s_;
    s.run.track = std::move(track);
    s.run.settings = settings;
    s.run.stepsBackAllowed = false;  // the still's own seeks find the frame shown at a time
    s.run.start = MediaTime::zero();
    if (s.run.track->minFrameDuration.isNumeric() && s.run.track->minFrameDuration.seconds() > 0) {
        s.step = s.run.track->minFrameDuration.seconds();
    }
    s.shown = av_frame_alloc();
    s.next = av_frame_alloc();
    if (s.shown == nullptr || s.next == nullptr) return fail("out of memory");
    if (!s.run.open(asset->path())) return fail(s.run.error);
    return seeker;
}

AssetFrameSeeker::AssetFrameSeeker() : s_(std::make_unique<State>()) {}

AssetFrameSeeker::~AssetFrameSeeker() = default;

bool AssetFrameSeeker::setPixelFormat(uint32_t format) {
    State& s = *s_;
    const uint32_t out = format != 0 ? format : PixelFormat::BGRA32;
    if (!IsDeliveredPixelFormat(out)) return false;
    s.run.settings->pixelFormat = format;
    if (out == s.run.outFormat) return true;
    s.run.outFormat = out;
    sws_freeContext(s.run.scaler.ctx);
    s.run.scaler = AssetReader::Run::Scaler{};
    s.run.pool.reset();
    s.shownSample.reset();
    return true;
}

SampleBufferRef AssetFrameSeeker::copyFrameAtTime(const MediaTime& time, double tolerance, std::string* error) {
    State& s = *s_;
    if (!time.isNumeric()) {
        if (error != nullptr) *error = "the time is not a number";
        return nullptr;
    }
    // A time within the track past the frame table's last frame shows that frame.
    const AssetTrack& track = *s.run.track;
    double t = time.seconds();
    if (track.hasFrameTable() && track.timeRange.duration.isNumeric() && t <= track.timeRange.duration.seconds()) {
        t = std::min(t, track.frameTime(int64_t(track.frameTicks.size()) - 1).seconds());
    }
    const int32_t scale = s.run.track->naturalTimeScale > 0 ? s.run.track->naturalTimeScale : 90000;
    // Frames from 1.5 frames before the time on are kept, so that the frame covering it is
    // among them; the seek goes to the key frame at or before the time itself (one to `from`
    // would land a whole key-frame interval early when a key frame lies between the two).
    const MediaTime from = MediaTime::makeWithSeconds(std::max(0.0, t - 1.5 * s.step), scale);
    MediaTime at = MediaTime::makeWithSeconds(std::max(0.0, t + tolerance), scale);
    bool readOn = s.hasShown && s.secondsOf(s.shownPts) <= t + tolerance;
    if (readOn) {
        const std::optional<bool> skips = s.run.seekSkipsAhead(at);
        readOn = skips ? !*skips : t - s.secondsOf(s.shownPts) < kReadOnLimitSeconds;
    }
    // A seek whose first frame comes after the time (key frames shown later than their
    // index entries say) is made again to `from`.
    bool retry = false;
    if (!readOn) {
        s.run.reposition(from, at);
        s.hasShown = s.hasNext = false;
        s.shownSample.reset();
        retry = at.seconds() > from.seconds();
    }
    double backoff = readOn ? -1.0 : 0.0;  // seconds the last seek went back before the time
    for (;;) {
        if (!s.hasNext) {
            bool failed = false;
            s.hasNext = s.decodeInto(s.next, &s.nextPts, &failed);
            const bool late = !s.hasShown && (!s.hasNext || s.secondsOf(s.nextPts) > t + tolerance);
            if (retry && late) {
                retry = false;
                s.run.reposition(from, from);
                s.hasNext = false;
                continue;
            }
            retry = false;
            // A seek may land on any frame (an MPEG transport stream has no full index), and the
            // decoder shows nothing before the next key frame, which may lie after the time:
            // seek back further, one, two, four... seconds, at last to the start. Within the
            // track's stated length the frames from there on are kept: a time past the last frame
            // (a track whose stated end lies later) shows the last one.
            if (late && backoff >= 0.0 && from.seconds() > 0.0) {
                backoff = backoff == 0.0 ? 1.0 : 2.0 * backoff;
                const double back = std::max(0.0, t - backoff);
                const MediaTime length = s.run.track->timeRange.duration;
                const bool withinTrack = length.isNumeric() && t <= length.seconds() + s.step;
                s.run.reposition(withinTrack ? MediaTime::makeWithSeconds(back, scale) : from, MediaTime::makeWithSeconds(back, scale));
                s.hasNext = false;
                if (back == 0.0) backoff = -1.0;
                continue;
            }
            if (failed && !s.hasShown) {
                // Nothing decoded from this key frame before the data failed: the frames before
                // the failure lie further back.
                if (const std::optional<MediaTime> earlier = s.run.keyFrameBefore(at)) {
                    at = *earlier;
                    s.run.reposition(*earlier, *earlier);
                    continue;
                }
            }
            if (failed) {
                const std::string cause = s.failure();
                s.hasNext = false;
                // A time past the failure shows the last frame that decoded before it, with
                // the failure; a time inside that frame does not need what failed.
                if (s.hasShown) {
                    if (error != nullptr && t + tolerance >= s.secondsOf(s.shownPts) + s.step - 1e-6) *error = cause;
                    break;
                }
                if (error != nullptr) *error = cause;
                s.shownSample.reset();
                return nullptr;
            }
            if (!s.hasNext) break;  // the end of the track: the last frame stays shown
        }
        if (s.secondsOf(s.nextPts) > t + tolerance) {
            if (s.hasShown) break;
            // A time before the first frame shows the first frame.
        }
        std::swap(s.shown, s.next);
        s.shownPts = s.nextPts;
        s.hasShown = true;
        s.hasNext = false;
        s.shownSample.reset();
        if (s.secondsOf(s.shownPts) > t + tolerance) break;
    }
    if (!s.hasShown) {
        if (error != nullptr) *error = "no frame at that time";
        return nullptr;
    }
    if (!s.shownSample) {
        bool failed = false;
        s.shownSample = s.run.makeSample(s.shown, s.shownPts, &failed);
        if (!s.shownSample) {
            if (error != nullptr) *error = s.failure();
            return nullptr;
        }
    }
    return s.shownSample;
}

}  // namespace QuilPlatform
