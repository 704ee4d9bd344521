#include "TestMovies.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;

namespace TestMovies {

namespace {

const char* kLavfi = "ffmpeg -nostdin -v error -y ";

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Copies the video packets of `src` into a QuickTime movie, giving packet i the
// presentation/decode times times[i] (ticks of 1/30000 s); packets beyond the list are dropped.
bool RemuxWithTimes(const std::string& src, const std::string& dst, const std::vector<std::pair<int64_t, int64_t>>& times) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, src.c_str(), nullptr, nullptr) < 0) return false;
    avformat_find_stream_info(in, nullptr);
    AVFormatContext* out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, "mov", dst.c_str());
    AVStream* os = out ? avformat_new_stream(out, nullptr) : nullptr;
    bool ok = os != nullptr && avcodec_parameters_copy(os->codecpar, in->streams[0]->codecpar) >= 0;
    if (ok) {
        os->codecpar->codec_tag = 0;
        os->time_base = {1, 30000};
        ok = avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
    }
    AVPacket* pkt = av_packet_alloc();
    size_t i = 0;
    while (ok && i < times.size() && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == 0) {
            pkt->pts = times[i].first;
            pkt->dts = times[i].second;
            pkt->duration = 1000;
            pkt->stream_index = 0;
            pkt->pos = -1;
            av_packet_rescale_ts(pkt, AVRational{1, 30000}, os->time_base);
            ok = av_interleaved_write_frame(out, pkt) >= 0;
            ++i;
        }
        av_packet_unref(pkt);
    }
    if (ok) ok = av_write_trailer(out) >= 0;
    av_packet_free(&pkt);
    if (out && out->pb) avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return ok;
}

bool Cut(const std::string& src, const std::string& dst, double fraction) {
    std::ifstream in(src, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(dst, std::ios::binary);
    out.write(bytes.data(), std::streamsize(double(bytes.size()) * fraction));
    return bool(out);
}

// Copies `src` up to the middle of the data of its last video packet in file order: the
// file ends inside that frame.
bool CutInsideLastVideoFrame(const std::string& src, const std::string& dst) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, src.c_str(), nullptr, nullptr) < 0) return false;
    avformat_find_stream_info(in, nullptr);
    const int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    int64_t end = -1;
    while (video >= 0 && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == video && pkt->pos >= 0 && pkt->pos + pkt->size / 2 > end) end = pkt->pos + pkt->size / 2;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    if (end <= 0) return false;
    std::ifstream file(src, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::ofstream out(dst, std::ios::binary);
    out.write(bytes.data(), std::min<std::streamsize>(std::streamsize(bytes.size()), end));
    return bool(out);
}

std::string Bars() {
    std::string inputs, stack;
    int i = 0;
    for (const auto& c : BarColours()) {
        char colour[16];
        std::snprintf(colour, sizeof(colour), "0x%02X%02X%02X", c[0], c[1], c[2]);
        inputs += std::string("-f lavfi -i color=c=") + colour + ":s=16x48:r=25:d=0.4 ";
        stack += "[" + std::to_string(i++) + ":v]";
    }
    return inputs + "-filter_complex \"" + stack + "hstack=inputs=" + std::to_string(i) + ",format=rgb24\" ";
}

// How each fixture is made; `out` is the temporary output path.
bool Make(const std::string& name, const std::string& out) {
    const std::string lavfi = kLavfi;
    auto src = [](const std::string& size, const std::string& rate, const std::string& seconds) {
        return "-f lavfi -i testsrc2=size=" + size + ":rate=" + rate + " -t " + seconds + " ";
    };
    // Frame n carries n mod 256 in the luma of rows above 24 and (n / 256) * 64 below.
    auto counting = [](const std::string& size, const std::string& rate, const std::string& seconds) {
        return "-f lavfi -i color=c=black:s=" + size + ":r=" + rate + ":d=" + seconds + " ";
    };
    const std::string countingFilter = "-vf \"geq=lum='if(lt(Y,24),mod(N,256),floor(N/256)*64)':cb=128:cr=128\" ";
    static const std::map<std::string, std::string> commands = {
        {"h264_2997.mp4", src("64x48", "30000/1001", "1.001") + "-c:v libx264 -g 10 -pix_fmt yuv420p"},
        {"prores.mov", src("64x48", "25", "0.4") + "-c:v prores_ks -profile:v 2"},
        {"jpeg.mov", src("64x48", "25", "0.4") + "-c:v mjpeg -pix_fmt yuvj420p"},
        {"tff.mp4", src("64x48", "30000/1001", "0.4") + "-c:v libx264 -flags +ilme+ildct -x264opts tff=1 -pix_fmt yuv420p"},
        {"bff.mp4", src("64x48", "30000/1001", "0.4") + "-c:v libx264 -flags +ilme+ildct -x264opts bff=1 -pix_fmt yuv420p"},
        {"par.mp4", src("64x48", "25", "0.4") + "-vf setsar=10/11 -c:v libx264 -pix_fmt yuv420p"},
        {"timecode.mov", src("64x48", "30000/1001", "0.4") + "-c:v libx264 -pix_fmt yuv420p -timecode '01:00:00;00'"},
        {"metadata.mov", src("64x48", "25", "0.4") + "-c:v mjpeg -metadata title=Quillane -metadata comment=bars"},
        {"nometadata.mov", src("64x48", "25", "0.4") + "-c:v mjpeg -map_metadata -1 -fflags +bitexact"},
        {"odd.mp4", src("320x240", "25", "0.4") + "-vf scale=321:241 -c:v libx264 -pix_fmt yuv444p"},
        {"odd.mov", src("320x240", "25", "0.4") + "-vf scale=321:241 -c:v mjpeg -pix_fmt yuvj420p"},
        {"bars.mp4", Bars() + "-c:v libx264 -crf 4 -pix_fmt yuv444p"},
        {"counting.mp4", "-f lavfi -i color=c=black:s=64x48:r=30:d=10.66 "
                         "-vf \"geq=lum='if(lt(Y,24),mod(N,256),floor(N/256)*64)':cb=128:cr=128\" "
                         "-c:v libx264 -qp 0 -g 30 -pix_fmt yuv420p"},
        {"faststart.mp4", src("64x48", "25", "2") + "-c:v libx264 -g 5 -pix_fmt yuv420p -movflags +faststart"},
        {"moovlast.mp4", src("64x48", "25", "2") + "-c:v libx264 -pix_fmt yuv420p"},
        {"audio.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 -c:a aac"},
        {"allintra.mov", src("64x48", "30", "0.5") + "-c:v mjpeg"},
        // The media model's movies: the counting pattern at 320 x 240 with sound.
        {"model_25.mov", counting("320x240", "25", "3") + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 " +
                             countingFilter + "-c:v libx264 -qp 0 -g 25 -pix_fmt yuv420p -c:a aac -shortest"},
        {"model_25_10s.mov", counting("320x240", "25", "10") + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 " +
                                 countingFilter + "-c:v libx264 -qp 0 -g 25 -pix_fmt yuv420p -c:a aac -shortest"},
        {"model_50.mp4", counting("320x240", "50", "1") + countingFilter + "-c:v libx264 -qp 0 -g 50 -pix_fmt yuv420p"},
        {"model_720p.mp4", src("1280x720", "25", "0.2") + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
        {"model_1080p.mp4", src("1920x1080", "25", "0.2") + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
        // The exporter's movies: 3 s at 25 fps with AAC at 48 kHz, and a 29.97 clip of 10 s.
        {"export_25.mp4", std::string("-f lavfi -i testsrc2=size=640x360:rate=25:duration=3 ") + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 " +
                              "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest"},
        {"export_2997_5s.mp4", counting("320x240", "30000/1001", "5.005") + countingFilter +
                                   "-c:v libx264 -qp 0 -g 30 -pix_fmt yuv420p"},
        {"export_43.mp4", src("320x240", "25", "1") + "-c:v libx264 -g 25 -pix_fmt yuv420p"},
        // Other containers: 12 frames at 30 per second.
        {"msmpeg4v2.avi", src("64x48", "30", "0.4") + "-c:v msmpeg4v2"},
        {"mpeg4.avi", src("64x48", "30", "0.4") + "-c:v mpeg4"},
        {"mjpeg.avi", src("64x48", "30", "0.4") + "-c:v mjpeg"},
        {"h264.mkv", "-f lavfi -i testsrc2=size=64x48:rate=30:duration=0.4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.4 "
                     "-c:v libx264 -g 5 -pix_fmt yuv420p -c:a aac"},
        {"h264_nobf.mkv", src("64x48", "30", "0.4") + "-c:v libx264 -g 5 -bf 0 -pix_fmt yuv420p"},
        // Frames wider than the largest side taken (8192 pixels).
        {"wide.mov", "-f lavfi -i color=c=gray:s=8200x16:r=25:d=0.2 -c:v mjpeg"},
        {"model_2997.mp4", counting("320x240", "30000/1001", "1.001") + countingFilter + "-c:v libx264 -qp 0 -g 30 -pix_fmt yuv420p"},
    };
    if (name == "rot90.mp4" || name == "rot270.mp4" || name == "rot180.mp4") {
        // The tool's "rotate" tag turns the other way than the stored matrix: rotate=270
        // stores a +90 degree matrix.
        const std::string angle = name == "rot90.mp4" ? "270" : name == "rot270.mp4" ? "90" : "180";
        return Run(lavfi + "-i " + Path("h264_2997.mp4") + " -c copy -metadata:s:v:0 rotate=" + angle + " -f mp4 " + out);
    }
    if (name == "model_25_rot90.mp4") {
        // A display matrix of one counter-clockwise quarter turn (the tool's tag counts the
        // other way).
        return Run(lavfi + "-i " + Path("model_25.mov") + " -c copy -metadata:s:v:0 rotate=90 -f mp4 " + out);
    }
    if (name == "model_protected.mp4") {
        // Common encryption: the file carries encryption information on its streams.
        return Run(lavfi + "-i " + Path("model_25.mov") + " -c copy -encryption_scheme cenc-aes-ctr "
                   "-encryption_key 76a6c65c5ea762046bd749a2e632ccbb -encryption_kid a7e61c373e219033c21091fa607bf3b8 -f mp4 " + out);
    }
    int frames = 0, rateNum = 0, rateDen = 0;
    char kind = 0;
    if (std::sscanf(name.c_str(), "frames_%d_%d_%d_%c.mp4", &frames, &rateNum, &rateDen, &kind) == 4) {
        // Frame n's luma is 16 + 4n (mod 220) all over; 'v': frame n shown at (n + 0.2 sin 1.7n)
        // frame durations, so the steps between frames vary from 0.65 to 1.35 frames.
        std::string vf = "geq=lum='16+mod(4*N,220)':cb=128:cr=128";
        std::string timing;
        if (kind == 'v') {
            vf += ",settb=1/90000,setpts='(N+0.2*sin(N*1.7))/(FRAME_RATE*TB)'";
            timing = "-enc_time_base 1/90000 -fps_mode passthrough -video_track_timescale 90000 -bf 0 ";
        }
        return Run(lavfi + "-f lavfi -i color=c=black:s=64x48:r=" + std::to_string(rateNum) + "/" + std::to_string(rateDen) +
                   " -frames:v " + std::to_string(frames) + " -vf \"" + vf + "\" " + timing + "-c:v libx264 -qp 0 -pix_fmt yuv420p -f mp4 " +
                   out);
    }
    if (name == "phone_vfr.mp4") {
        // A phone's footage: 60 frames marked as the frames_ movies, ten 25 ms steps then ten
        // 45 ms steps (average 35 ms), the last at 2.055 s, with AAC sound to 2.09 s.
        const std::string pts = "0.7*floor(N/20)+if(lt(mod(N,20),10),0.025*mod(N,20),0.25+0.045*(mod(N,20)-10))";
        return Run(lavfi + "-f lavfi -i color=c=black:s=64x48:r=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.09 "
                   "-t 2.09 -vf \"geq=lum='16+mod(4*N,220)':cb=128:cr=128,settb=1/90000,setpts='(" + pts + ")/TB'\" "
                   "-enc_time_base 1/90000 -fps_mode passthrough -video_track_timescale 90000 -bf 0 "
                   "-c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac -f mp4 " + out);
    }
    // Cut inside the last frame in the file: the last presented frame (no reordering), or one
    // before it (B-frames, sound after it).
    if (name == "cut_last.mkv") return CutInsideLastVideoFrame(Path("h264_nobf.mkv"), out);
    if (name == "cut_reordered.mkv") return CutInsideLastVideoFrame(Path("h264.mkv"), out);
    if (name == "cut_index.mp4") return Cut(Path("moovlast.mp4"), out, 0.6);
    if (name == "cut_data.mp4") return Cut(Path("faststart.mp4"), out, 0.6);
    if (name == "not_a_movie.mp4") {
        std::ofstream f(out);
        f << "This is a text file, not a movie.\n";
        return bool(f);
    }
    if (name == "empty.mp4") {
        std::ofstream f(out);
        return bool(f);
    }
    if (name == "vfr.mov") {
        // 40 ms between the first two frames, 1/30 s after that, and one step of 0.5 ms.
        std::vector<std::pair<int64_t, int64_t>> times = {{0, 0}, {1200, 1200}};
        for (int64_t i = 2; i < 12; ++i) times.push_back({1200 + (i - 1) * 1000, 1200 + (i - 1) * 1000});
        times[5] = {times[4].first + 15, times[4].first + 15};
        return RemuxWithTimes(Path("allintra.mov"), out, times);
    }
    if (name == "same_time.mov") {
        // The first two samples at one presentation time and a step under 1 ms later on (the
        // frame table moves each to one frame step after the one before).
        std::vector<std::pair<int64_t, int64_t>> times = {{1, 0}, {1, 1}, {16, 2}};
        for (int64_t i = 3; i < 12; ++i) times.push_back({i * 1000, i * 1000});
        return RemuxWithTimes(Path("allintra.mov"), out, times);
    }
    auto it = commands.find(name);
    if (it == commands.end()) return false;
    const std::string extension = name.substr(name.rfind('.') + 1);
    const std::string format = extension == "mkv" ? "matroska" : extension;
    return Run(lavfi + it->second + " -f " + format + " " + out);
}

}  // namespace

const std::vector<std::array<int, 3>>& BarColours() {
    static const std::vector<std::array<int, 3>> colours = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {128, 128, 128}};
    return colours;
}

std::string Path(const std::string& name) {
    const fs::path dir = QUIL_TEST_MOVIE_DIR;
    const fs::path path = dir / name;
    if (name == "missing.mp4") return path.string();
    std::error_code ec;
    if (fs::exists(path, ec)) return path.string();
    fs::create_directories(dir, ec);
    const fs::path temp = dir / ("." + std::to_string(::getpid()) + "." + name);
    if (!Make(name, temp.string())) {
        fs::remove(temp, ec);
        std::fprintf(stderr, "could not make the test movie %s\n", name.c_str());
        return {};
    }
    fs::rename(temp, path, ec);
    return path.string();
}

std::string CameraClip() {
    const fs::path clip = fs::path(QUIL_TEST_CLIP_DIR) / "gopro_max-heromode.mp4";
    std::error_code ec;
    return fs::exists(clip, ec) ? clip.string() : std::string();
}

int CountedFrame(const uint8_t* grey, size_t bytesPerRow) {
    const int low = grey[10 * bytesPerRow + 10];
    const int high = grey[36 * bytesPerRow + 10];
    return low + ((high + 32) / 64) * 256;
}

}  // namespace TestMovies
