// Timeline strip build time: a clip is handed to an offscreen timeline view of 600 and 1,800
// points and the time until its whole thumbnail row has arrived is measured (the item's cached
// strip is cleared first). Beside it, in the same run, a plain FFmpeg seek-and-decode of the
// same times (seek back to the key frame, decode up to the time, scale to the thumbnail size)
// and the ratio of the two. Movies: the real camera clip and a generated 10-s 4K H.264 clip
// (or the files given on the command line). Median of five runs each. Asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <QApplication>
#include <QTimer>

#include "model/QuilAssetItem.h"
#include "model/QuilClip.h"
#include "panes/QuilTimelineView.h"
#include "platform/Dispatch.h"
#include "platform/MediaAsset.h"

using namespace QuilPlatform;
using namespace QuilModel;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds until the view's strip for `clip` is complete.
double BuildStrip(QuilPanes::QuilTimelineView& view, const QuilClipRef& clip, std::vector<double>* times) {
    clip->assetItem()->setThumbNails({});
    view.setClip(nullptr);
    const auto t0 = Clock::now();
    view.setClip(clip);
    const size_t expected = view.requestedTimes().size();
    // The main thread sleeps between results, as in the application's event loop: a polling
    // loop would take a core from the decoder under load. The timer bounds each wait.
    QTimer tick;
    tick.start(20);
    while (view.images().size() < expected) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        MainQueuePump();
        if (Clock::now() - t0 > std::chrono::seconds(120)) return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (times) {
        times->clear();
        for (const MediaTime& t : view.requestedTimes()) times->push_back(t.seconds());
    }
    return s;
}

// The same frames through FFmpeg directly: seek, decode to the time, scale.
double PlainDecode(const std::string& path, const std::vector<double>& times, int width, int height) {
    const auto t0 = Clock::now();
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(fmt, nullptr);
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* st = fmt->streams[vi];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, st->codecpar);
    ctx->thread_count = 0;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint8_t> out(size_t(width) * height * 4);
    const double last = st->duration > 0 ? double(st->duration) * av_q2d(st->time_base) : 0;
    for (double t : times) {
        const double target = last > 0 ? std::min(t, last - 1.0 / std::max(1.0, av_q2d(st->avg_frame_rate))) : t;
        const int64_t pts = int64_t(target / av_q2d(st->time_base));
        av_seek_frame(fmt, vi, pts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        bool got = false, eof = false;
        while (!got) {
            if (!eof) {
                if (av_read_frame(fmt, pkt) < 0) {
                    eof = true;
                    avcodec_send_packet(ctx, nullptr);
                } else if (pkt->stream_index == vi) {
                    avcodec_send_packet(ctx, pkt);
                    av_packet_unref(pkt);
                } else {
                    av_packet_unref(pkt);
                    continue;
                }
            }
            while (avcodec_receive_frame(ctx, frame) == 0) {
                if (frame->best_effort_timestamp >= pts || eof) {
                    sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
                    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
                    int stride[4] = {width * 4, 0, 0, 0};
                    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
                    got = true;
                    break;
                }
            }
            if (eof && !got) break;
        }
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Bench(const std::string& path) {
    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path));
    if (!item) {
        std::printf("%s: cannot open\n", path.c_str());
        return;
    }
    QuilClipRef clip = QuilClip::createClip(item);
    std::printf("%s (%.0fx%.0f, %.3f fps, %.2f s)\n", std::filesystem::path(path).filename().c_str(), item->frameSize().width,
                item->frameSize().height, item->frameRate(), item->timeRange().duration.seconds());
    for (int width : {600, 1800}) {
        QuilPanes::QuilTimelineView view(nullptr);
        view.resize(width, 150);
        std::vector<double> times;
        BuildStrip(view, clip, &times);  // warm-up: file cache and decoder start
        std::vector<double> strip, plain;
        for (int run = 0; run < 5; ++run) {
            strip.push_back(BuildStrip(view, clip, nullptr));
            plain.push_back(PlainDecode(path, times, int(view.frameWidth() + 0.5f), 80));
        }
        const double s = Median(strip), p = Median(plain);
        std::printf("  %4d pt: %2zu thumbnails  strip %7.1f ms  plain seek+decode %7.1f ms  ratio %.2f\n", width, times.size(),
                    s * 1e3, p * 1e3, p > 0 ? s / p : 0);
    }
}

std::string Make4K() {
    const std::string path = (std::filesystem::temp_directory_path() / "quillane_timeline_bench_4k.mp4").string();
    if (std::filesystem::exists(path)) return path;
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=30 -t 10 -c:v libx264 -preset ultrafast "
                            "-g 30 -pix_fmt yuv420p '" + path + ".tmp.mp4' && mv '" + path + ".tmp.mp4' '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) movies.push_back(argv[i]);
    if (movies.empty()) {
        if (std::filesystem::exists(QUILLANE_REAL_CLIP)) movies.push_back(QUILLANE_REAL_CLIP);
        else std::printf("real clip not found: %s\n", QUILLANE_REAL_CLIP);
        const std::string k4 = Make4K();
        if (!k4.empty()) movies.push_back(k4);
    }
    for (const auto& m : movies) Bench(m);
    return 0;
}
