#include "bench/media/MovieReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace QuillaneBench {

void QuietMovieLibraries() { av_log_set_level(AV_LOG_ERROR); }

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

namespace {

// Opens a file for demuxing and selects its first real video stream (attached cover
// pictures excluded); every other stream is discarded by the demuxer.
int OpenVideoInput(const std::string& path, AVFormatContext** fmt, int* streamIndex, std::string* error) {
    *fmt = nullptr;
    int rc = avformat_open_input(fmt, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        *error = "cannot open " + path + ": " + AvErrorText(rc);
        return rc;
    }
    rc = avformat_find_stream_info(*fmt, nullptr);
    if (rc < 0) {
        *error = "cannot read stream information of " + path + ": " + AvErrorText(rc);
        avformat_close_input(fmt);
        return rc;
    }
    *streamIndex = -1;
    for (unsigned i = 0; i < (*fmt)->nb_streams; ++i) {
        AVStream* st = (*fmt)->streams[i];
        const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                           !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
        if (video && *streamIndex < 0) {
            *streamIndex = static_cast<int>(i);
        } else {
            st->discard = AVDISCARD_ALL;
        }
    }
    if (*streamIndex < 0) {
        *error = path + " has no video stream";
        avformat_close_input(fmt);
        return AVERROR_STREAM_NOT_FOUND;
    }
    return 0;
}

}  // namespace

struct MovieReader::Impl {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* greySws = nullptr;
    SwsContext* colourSws = nullptr;
    int stream = -1;
    bool inputDone = false;   // demuxer exhausted, decoder flushed with a null packet
    bool decoderDone = false;
    int64_t framesRead = 0;
    MovieInfo info;
    std::string error;

    ~Impl() { Release(); }

    void Release() {
        sws_freeContext(greySws);
        sws_freeContext(colourSws);
        greySws = colourSws = nullptr;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
        stream = -1;
        inputDone = decoderDone = false;
        framesRead = 0;
    }

    // Next decoded frame into `frame`; false at the end or on an error.
    bool DecodeNext() {
        for (;;) {
            int rc = avcodec_receive_frame(dec, frame);
            if (rc == 0) return true;
            if (rc == AVERROR_EOF) {
                decoderDone = true;
                return false;
            }
            if (rc != AVERROR(EAGAIN)) {
                error = "decoding failed: " + AvErrorText(rc);
                return false;
            }
            if (inputDone) {
                decoderDone = true;  // EAGAIN after the flush: nothing more will come
                return false;
            }
            rc = av_read_frame(fmt, packet);
            if (rc == AVERROR_EOF) {
                inputDone = true;
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            if (rc < 0) {
                error = "reading failed: " + AvErrorText(rc);
                return false;
            }
            if (packet->stream_index == stream) {
                rc = avcodec_send_packet(dec, packet);
                if (rc < 0 && rc != AVERROR_INVALIDDATA) {
                    av_packet_unref(packet);
                    error = "decoding failed: " + AvErrorText(rc);
                    return false;
                }
            }
            av_packet_unref(packet);
        }
    }

    // Converts the decoded frame; the matrices are (re)allocated to the frame size.
    bool Convert(SwsContext** ctx, AVPixelFormat target, cv::Mat* out, int type) {
        auto source = static_cast<AVPixelFormat>(frame->format);
        // The full-range "J" formats are their plain twins with the range given explicitly.
        bool sourceFullRange = frame->color_range == AVCOL_RANGE_JPEG;
        switch (source) {
        case AV_PIX_FMT_YUVJ420P:
            source = AV_PIX_FMT_YUV420P;
            sourceFullRange = true;
            break;
        case AV_PIX_FMT_YUVJ422P:
            source = AV_PIX_FMT_YUV422P;
            sourceFullRange = true;
            break;
        case AV_PIX_FMT_YUVJ444P:
            source = AV_PIX_FMT_YUV444P;
            sourceFullRange = true;
            break;
        default:
            break;
        }
        *ctx = sws_getCachedContext(*ctx, frame->width, frame->height, source, frame->width, frame->height, target,
                                    SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (*ctx == nullptr) {
            error = "no conversion from pixel format " + std::to_string(frame->format);
            return false;
        }
        // Matrix coefficients from the stream's tags; untagged HD material is taken as BT.709.
        int space = SWS_CS_DEFAULT;
        if (frame->colorspace == AVCOL_SPC_BT709 ||
            (frame->colorspace == AVCOL_SPC_UNSPECIFIED && frame->height >= 720)) {
            space = SWS_CS_ITU709;
        }
        sws_setColorspaceDetails(*ctx, sws_getCoefficients(space), sourceFullRange ? 1 : 0, sws_getCoefficients(space), 1, 0,
                                 1 << 16, 1 << 16);
        out->create(frame->height, frame->width, type);
        uint8_t* planes[4] = {out->data, nullptr, nullptr, nullptr};
        int pitches[4] = {static_cast<int>(out->step[0]), 0, 0, 0};
        sws_scale(*ctx, frame->data, frame->linesize, 0, frame->height, planes, pitches);
        return true;
    }
};

MovieReader::MovieReader() : impl_(std::make_unique<Impl>()) {}
MovieReader::~MovieReader() = default;

bool MovieReader::Open(const std::string& path, int threads) {
    Impl& m = *impl_;
    m.Release();
    m.error.clear();
    m.info = MovieInfo{};
    if (OpenVideoInput(path, &m.fmt, &m.stream, &m.error) < 0) return false;

    AVStream* st = m.fmt->streams[m.stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) {
        m.error = "no decoder for the video stream of " + path;
        m.Release();
        return false;
    }
    m.dec = avcodec_alloc_context3(codec);
    m.packet = av_packet_alloc();
    m.frame = av_frame_alloc();
    if (m.dec == nullptr || m.packet == nullptr || m.frame == nullptr) {
        m.error = "out of memory";
        m.Release();
        return false;
    }
    int rc = avcodec_parameters_to_context(m.dec, st->codecpar);
    if (rc >= 0) {
        m.dec->thread_count = threads;
        m.dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        rc = avcodec_open2(m.dec, codec, nullptr);
    }
    if (rc < 0) {
        m.error = "cannot open the decoder: " + AvErrorText(rc);
        m.Release();
        return false;
    }

    MovieInfo& info = m.info;
    info.Width = st->codecpar->width;
    info.Height = st->codecpar->height;
    const AVRational rate = av_guess_frame_rate(m.fmt, st, nullptr);
    info.RateNum = rate.num;
    info.RateDen = rate.den;
    const AVRational sar = av_guess_sample_aspect_ratio(m.fmt, st, nullptr);
    info.PixelAspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    info.FrameCountHint = st->nb_frames;
    info.Codec = codec->name;
    return true;
}

void MovieReader::Close() { impl_->Release(); }

bool MovieReader::IsOpen() const { return impl_->dec != nullptr; }

const MovieInfo& MovieReader::Info() const { return impl_->info; }

bool MovieReader::Read(cv::Mat* grey, cv::Mat* colour, ColourLayout layout) {
    Impl& m = *impl_;
    if (m.dec == nullptr) {
        if (m.error.empty()) m.error = "not open";
        return false;
    }
    if (m.decoderDone || !m.DecodeNext()) return false;
    bool ok = true;
    if (grey != nullptr) ok = m.Convert(&m.greySws, AV_PIX_FMT_GRAY8, grey, CV_8UC1);
    if (ok && colour != nullptr) {
        ok = m.Convert(&m.colourSws, layout == ColourLayout::BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB, colour,
                       CV_8UC4);
    }
    av_frame_unref(m.frame);
    if (ok) ++m.framesRead;
    return ok;
}

int64_t MovieReader::FramesRead() const { return impl_->framesRead; }

const std::string& MovieReader::Error() const { return impl_->error; }

int64_t MovieReader::CountFrames(const std::string& path, std::string* error) {
    AVFormatContext* fmt = nullptr;
    int stream = -1;
    std::string text;
    if (OpenVideoInput(path, &fmt, &stream, &text) < 0) {
        if (error != nullptr) *error = text;
        return -1;
    }
    AVPacket* packet = av_packet_alloc();
    int64_t count = 0;
    while (packet != nullptr && av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == stream) ++count;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return count;
}

}  // namespace QuillaneBench
