#include "AssetReader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
    uint32_t outFormat = 0;
    int outWidth = 0;
    int outHeight = 0;
    bool inputDone = false;
    int64_t lastPacketEnd = 0;  // relative ticks
    int64_t lastPts = AV_NOPTS_VALUE;
    int64_t framesMade = 0;      // samples made by the decoding thread
    std::string cutMessage;       // why the input ended early, if it did
    std::string decodeFailure;   // the first decode error; input stops there

    // Shared with the consumer.
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<SampleBufferRef> ready;
    bool stop = false;
    bool producerDone = false;
    bool producerFailed = false;
    std::string error;
    AssetReaderStatus status = AssetReaderStatus::Unknown;
    std::thread worker;

    ~Run() {
        halt();
        sws_freeContext(scaler.ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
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
        int rc = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
        if (rc < 0) return fail("cannot open " + path + ": " + AvErrorText(rc));
        if (track->streamIndex < 0 || unsigned(track->streamIndex) >= fmt->nb_streams) {
            return fail(path + ": the track's stream is gone");
        }
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (int(i) != track->streamIndex) fmt->streams[i]->discard = AVDISCARD_ALL;
        }
        packet = av_packet_alloc();
        if (packet == nullptr) return fail("out of memory");
        if (settings) return openDecoder();
        return seek();
    }

    bool openDecoder() {
        const AVCodecParameters* par = track->codecParameters.get();
        const AVCodec* codec = par != nullptr ? avcodec_find_decoder(par->codec_id) : nullptr;
        if (codec == nullptr) return fail(where() + ": no decoder for the video");
        dec = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        if (dec == nullptr || frame == nullptr) return fail("out of memory");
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
        return seek();
    }

    bool seek() {
        if (!start.isNumeric() || start.value <= 0) return true;
        const MediaTime ticks = start.convertScale(track->timeBaseDen);
        if (!ticks.isValid()) return true;
        const int64_t target = track->firstTimestamp + ticks.value / std::max(1, track->timeBaseNum);
        const int rc = av_seek_frame(fmt, track->streamIndex, target, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) {
            // Decode from the beginning and drop frames instead.
            av_seek_frame(fmt, track->streamIndex, track->firstTimestamp, AVSEEK_FLAG_BACKWARD);
        }
        return true;
    }

    MediaTime timeOf(int64_t relativeTicks) const {
        if (track->timeBaseNum == 1) return MediaTime::make(relativeTicks, track->timeBaseDen);
        return MediaTime::makeWithSeconds(double(relativeTicks) * track->timeBaseNum / track->timeBaseDen, track->timeBaseDen);
    }

    // Notes where the demuxer's data ended; a track that ends well before its stated
    // duration was cut short.
    void noteInputEnd(int rc) {
        inputDone = true;
        if (rc != AVERROR_EOF) {
            cutMessage = "reading failed (" + AvErrorText(rc) + ")";
            return;
        }
        const MediaTime duration = track->timeRange.duration;
        if (!duration.isNumeric()) return;
        const MediaTime end = timeOf(lastPacketEnd);
        const double frameSeconds = track->minFrameDuration.isNumeric() ? track->minFrameDuration.seconds() : 0.0;
        const double slack = std::max(2.0 * frameSeconds, 0.02 * duration.seconds());
        if (end.seconds() + slack < duration.seconds()) {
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

    // The reader's error: file, track, cause and the frame reached (the first frame of the run
    // that was not delivered).
    std::string failureText() const {
        const std::string& cause = !decodeFailure.empty() ? decodeFailure : cutMessage;
        return where() + ": " + cause + "; stopped at frame " + std::to_string(framesMade) + " (" + std::to_string(framesMade) +
               " frames decoded)";
    }

    // Reads packets into the decoder until a frame at or after the start comes out. Null at
    // the end of the data or on failure (failed set).
    AVFrame* decodeNext(bool* failed) {
        for (;;) {
            int rc = avcodec_receive_frame(dec, frame);
            if (rc == 0) {
                int64_t pts = frame->best_effort_timestamp;
                if (pts == AV_NOPTS_VALUE) pts = lastPts != AV_NOPTS_VALUE ? lastPts + std::max<int64_t>(1, frame->pkt_duration) : track->firstTimestamp;
                lastPts = pts;
                if (timeOf(pts - track->firstTimestamp) < start) {
                    av_frame_unref(frame);
                    continue;
                }
                if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) {
                    // No frame after a damaged one is delivered either: the run would skip it.
                    av_frame_unref(frame);
                    noteDecodeFailure("the decoded frame is damaged");
                    *failed = true;
                    workerFail(failureText());
                    return nullptr;
                }
                return frame;
            }
            if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && inputDone)) {
                if (!cutMessage.empty() || !decodeFailure.empty()) {
                    *failed = true;
                    workerFail(failureText());
                }
                return nullptr;
            }
            if (rc != AVERROR(EAGAIN)) {
                noteDecodeFailure("decoding failed (" + AvErrorText(rc) + ")");
                continue;
            }
            rc = av_read_frame(fmt, packet);
            if (rc < 0) {
                noteInputEnd(rc);
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            if (packet->stream_index == track->streamIndex) {
                if (packet->pts != AV_NOPTS_VALUE) {
                    lastPacketEnd = std::max(lastPacketEnd, packet->pts - track->firstTimestamp + std::max<int64_t>(0, packet->duration));
                }
                if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                    // The demuxer read a frame's data short: the end of the file, or damage.
                    av_packet_unref(packet);
                    const int next = av_read_frame(fmt, packet);
                    if (next >= 0) av_packet_unref(packet);
                    noteDecodeFailure(next < 0 ? "the movie data ends inside a frame (file cut short)" : "the movie data of a frame is damaged");
                    continue;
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

    // The frame as a sample in the output's format and size.
    SampleBufferRef makeSample(AVFrame* f, bool* failed) {
        auto sample = std::make_shared<SampleBuffer>();
        sample->presentationTime = timeOf(lastPts - track->firstTimestamp);
        sample->duration = timeOf(f->pkt_duration > 0 ? f->pkt_duration : 0);
        sample->formatDescription = track->formatDescriptions.empty() ? nullptr : track->formatDescriptions.front();
        if (outFormat == PixelFormat::Grey8 && HasLumaPlane8(f->format) && f->width == outWidth && f->height == outHeight) {
            AVFrame* ref = av_frame_clone(f);
            if (ref == nullptr) {
                *failed = true;
                workerFail("out of memory");
                return nullptr;
            }
            sample->imageBuffer = PixelBuffer::createWithBytes(outWidth, outHeight, outFormat, ref->data[0], size_t(ref->linesize[0]),
                                                               [ref]() mutable { av_frame_free(&ref); });
        } else {
            if (!pool) pool = PixelBufferPool::create(outWidth, outHeight, outFormat, kDecodeAhead + 4);
            PixelBufferRef buffer = pool ? pool->createPixelBuffer() : nullptr;
            if (!buffer) {
                *failed = true;
                workerFail("out of memory");
                return nullptr;
            }
            if (!scale(f, *buffer)) {
                *failed = true;
                workerFail(where() + ": no conversion of frame " + std::to_string(framesMade) + " (" + std::to_string(f->width) + "x" +
                           std::to_string(f->height) + ", decoded pixel format " + std::to_string(f->format) + ")");
                return nullptr;
            }
            sample->imageBuffer = buffer;
        }
        return sample;
    }

    void produce() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return stop || ready.size() < kDecodeAhead; });
                if (stop) return;
            }
            bool failed = false;
            SampleBufferRef sample;
            if (AVFrame* f = decodeNext(&failed)) {
                sample = makeSample(f, &failed);
                av_frame_unref(f);
            }
            const bool got = sample != nullptr;
            if (got) ++framesMade;
            std::lock_guard<std::mutex> lock(mutex);
            if (got) {
                ready.push_back(std::move(sample));
            } else {
                producerDone = true;
                producerFailed = failed;
            }
            cv.notify_all();
            if (!got) return;
        }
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
            SampleBufferRef s = std::move(ready.front());
            ready.pop_front();
            cv.notify_all();
            return s;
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

}  // namespace QuilPlatform
