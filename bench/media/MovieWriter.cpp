#include "bench/media/MovieWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace QuillaneBench {

struct MovieWriter::Impl {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* enc = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    std::string path;      // the movie's name
    std::string partPath;  // the file being written
    bool headerWritten = false;
    bool failed = false;
    int64_t frames = 0;
    ColourLayout layout = ColourLayout::BGRA;
    std::string error;

    ~Impl() { Free(); }

    void Free() {
        sws_freeContext(sws);
        sws = nullptr;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&enc);
        if (fmt != nullptr) {
            if (!(fmt->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
            fmt = nullptr;
        }
        stream = nullptr;
        headerWritten = false;
    }

    bool Fail(const std::string& text) {
        if (error.empty()) error = text;
        failed = true;
        return false;
    }

    // Sends one frame (null drains) and writes every packet the encoder gives back.
    bool Encode(AVFrame* in) {
        int rc = avcodec_send_frame(enc, in);
        if (rc < 0) return Fail("encoding failed: " + AvErrorText(rc));
        for (;;) {
            rc = avcodec_receive_packet(enc, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return Fail("encoding failed: " + AvErrorText(rc));
            av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            rc = av_interleaved_write_frame(fmt, packet);  // takes the packet's reference
            if (rc < 0) return Fail("writing failed: " + AvErrorText(rc));
        }
    }
};

MovieWriter::MovieWriter() : impl_(std::make_unique<Impl>()) {}

MovieWriter::~MovieWriter() { Abandon(); }

void MovieWriter::Abandon() {
    Impl& m = *impl_;
    const bool created = m.fmt != nullptr && m.fmt->pb != nullptr;
    m.Free();
    if (created) std::remove(m.partPath.c_str());
}

bool MovieWriter::Open(const std::string& path, int width, int height, const MovieWriterOptions& options) {
    Impl& m = *impl_;
    Abandon();
    m.error.clear();
    m.failed = false;
    m.frames = 0;
    m.path = path;
    m.partPath = path + ".part";
    m.layout = options.Layout;
    if (width <= 0 || height <= 0 || (width | height) & 1) return m.Fail("frame size must be positive and even");
    if (options.RateNum <= 0 || options.RateDen <= 0) return m.Fail("frame rate must be positive");

    auto abandon = [this, &m](const std::string& text) {
        Abandon();
        return m.Fail(text);
    };

    // The container follows the movie's name, not the temporary one.
    int rc = avformat_alloc_output_context2(&m.fmt, av_guess_format(nullptr, path.c_str(), nullptr), nullptr, path.c_str());
    if (rc < 0 || m.fmt == nullptr) return abandon("no container for " + path + ": " + AvErrorText(rc));
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return abandon("the libx264 encoder is not available");
    m.enc = avcodec_alloc_context3(codec);
    m.frame = av_frame_alloc();
    m.packet = av_packet_alloc();
    if (m.enc == nullptr || m.frame == nullptr || m.packet == nullptr) return abandon("out of memory");

    AVCodecContext* enc = m.enc;
    enc->width = width;
    enc->height = height;
    enc->time_base = AVRational{options.RateDen, options.RateNum};
    enc->framerate = AVRational{options.RateNum, options.RateDen};
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->gop_size = static_cast<int>(2.0 * options.RateNum / options.RateDen + 0.5);
    enc->thread_count = options.Threads;
    enc->colorspace = AVCOL_SPC_BT709;
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = AVCOL_TRC_BT709;
    enc->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(enc->priv_data, "preset", options.Preset.c_str(), 0);
    av_opt_set_int(enc->priv_data, "crf", options.Crf, 0);
    if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(enc, codec, nullptr);
    if (rc < 0) return abandon("cannot open libx264: " + AvErrorText(rc));

    m.stream = avformat_new_stream(m.fmt, nullptr);
    if (m.stream == nullptr) return abandon("out of memory");
    rc = avcodec_parameters_from_context(m.stream->codecpar, enc);
    if (rc < 0) return abandon("cannot describe the stream: " + AvErrorText(rc));
    m.stream->time_base = enc->time_base;
    m.stream->avg_frame_rate = enc->framerate;

    if (!(m.fmt->oformat->flags & AVFMT_NOFILE)) {
        rc = avio_open(&m.fmt->pb, m.partPath.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) return abandon("cannot create " + path + ": " + AvErrorText(rc));
    }
    rc = avformat_write_header(m.fmt, nullptr);
    if (rc < 0) return abandon("cannot write the header of " + path + ": " + AvErrorText(rc));
    m.headerWritten = true;

    m.frame->format = enc->pix_fmt;
    m.frame->width = width;
    m.frame->height = height;
    rc = av_frame_get_buffer(m.frame, 0);
    if (rc < 0) return abandon("out of memory");
    const AVPixelFormat source = options.Layout == ColourLayout::BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
    m.sws = sws_getContext(width, height, source, width, height, enc->pix_fmt, SWS_BILINEAR | SWS_ACCURATE_RND,
                           nullptr, nullptr, nullptr);
    if (m.sws == nullptr) return abandon("no conversion to 4:2:0");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(m.sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return true;
}

bool MovieWriter::Write(const cv::Mat& image) {
    Impl& m = *impl_;
    if (m.enc == nullptr) return m.Fail("not open");
    if (m.failed) return false;
    if (image.type() != CV_8UC4 || image.cols != m.enc->width || image.rows != m.enc->height) {
        return m.Fail("frames must be CV_8UC4 of the opened size");
    }
    int rc = av_frame_make_writable(m.frame);
    if (rc < 0) return m.Fail("out of memory");
    const uint8_t* planes[4] = {image.data, nullptr, nullptr, nullptr};
    const int pitches[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
    sws_scale(m.sws, planes, pitches, 0, image.rows, m.frame->data, m.frame->linesize);
    m.frame->pts = m.frames;
    if (!m.Encode(m.frame)) return false;
    ++m.frames;
    return true;
}

bool MovieWriter::Close() {
    Impl& m = *impl_;
    if (m.enc == nullptr) return !m.failed;
    if (!m.failed) m.Encode(nullptr);
    if (!m.failed && m.headerWritten) {
        const int rc = av_write_trailer(m.fmt);
        if (rc < 0) m.Fail("cannot finish " + m.path + ": " + AvErrorText(rc));
    }
    if (!m.failed && !(m.fmt->oformat->flags & AVFMT_NOFILE)) {
        const int rc = avio_closep(&m.fmt->pb);
        if (rc < 0) m.Fail("cannot finish " + m.path + ": " + AvErrorText(rc));
    }
    if (m.failed) {
        Abandon();
        return false;
    }
    m.Free();
    if (std::rename(m.partPath.c_str(), m.path.c_str()) != 0) {
        std::remove(m.partPath.c_str());
        return m.Fail("cannot name the movie " + m.path + ": " + std::strerror(errno));
    }
    return true;
}

int64_t MovieWriter::FramesWritten() const { return impl_->frames; }

const std::string& MovieWriter::Error() const { return impl_->error; }

}  // namespace QuillaneBench
