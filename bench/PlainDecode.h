// The plain FFmpeg decode the benchmarks measure their readers against: demux a movie's best
// video stream and decode every frame (decoder threads: the decoder's choice), nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace BenchDecode {

struct Decoded {
    int64_t frames = -1;  // -1: the movie could not be opened, has no video or no decoder
    double seconds = 0;   // the demux and decode loop, opening excluded
};

// Decodes every video frame of `path`, handing each to `onFrame` (with its index) before it is
// released; the time spent in `onFrame` is part of the loop's.
inline Decoded DecodeEveryFrame(const std::string& path, const std::function<void(AVFrame*, int64_t)>& onFrame = {}) {
    Decoded result;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return result;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    const int vi = avformat_find_stream_info(fmt, nullptr) >= 0
                       ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                       : AVERROR_STREAM_NOT_FOUND;
    const AVCodec* codec = vi >= 0 ? avcodec_find_decoder(fmt->streams[vi]->codecpar->codec_id) : nullptr;
    if (codec != nullptr) dec = avcodec_alloc_context3(codec);
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    bool ready = dec != nullptr && pkt != nullptr && frame != nullptr &&
                 avcodec_parameters_to_context(dec, fmt->streams[vi]->codecpar) >= 0;
    if (ready) {
        dec->thread_count = 0;
        dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        ready = avcodec_open2(dec, codec, nullptr) >= 0;
    }
    if (ready) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (int(i) != vi) fmt->streams[i]->discard = AVDISCARD_ALL;
        }
        const auto t0 = std::chrono::steady_clock::now();
        int64_t n = 0;
        bool flushing = false;
        for (;;) {
            const int rc = avcodec_receive_frame(dec, frame);
            if (rc == 0) {
                if (onFrame) onFrame(frame, n);
                ++n;
                av_frame_unref(frame);
                continue;
            }
            if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && flushing) || (rc < 0 && rc != AVERROR(EAGAIN))) break;
            if (av_read_frame(fmt, pkt) < 0) {
                avcodec_send_packet(dec, nullptr);
                flushing = true;
                continue;
            }
            if (pkt->stream_index == vi) avcodec_send_packet(dec, pkt);
            av_packet_unref(pkt);
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        result.frames = n;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return result;
}

}  // namespace BenchDecode
