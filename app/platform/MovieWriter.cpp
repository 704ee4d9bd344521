/*
 * Encodes packed 32-bit frames and float audio with FFmpeg into a partial file beside the
 * destination, renamed into place once it is complete. Inputs are added first, startWriting opens
 * encoders and muxer, appends follow, and a finish or cancel ends the movie. Video is converted on
 * the appending thread, then passes through a short queue to an encoding thread; audio is encoded
 * within its append. Locks are taken in the order conversion, state, queue, and the encoding
 * thread is joined without the state mutex, which it needs itself.
 */
#include "MovieWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "BandScaler.h"
#include "MediaAsset.h"
#include "PathLimits.h"
#include "PixelFormat.h"
#include "UsableCores.h"

namespace QuilPlatform {

std::optional<MovieFileType> MovieFileTypeForPath(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // Lower case makes "Clip.MOV" a QuickTime movie too; the unsigned char parameter keeps bytes
    // above 127 from reaching tolower as negative numbers.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".mov") return MovieFileType::QuickTime;
    if (ext == ".mp4") return MovieFileType::MPEG4;
    if (ext == ".m4v") return MovieFileType::M4V;
    if (ext == ".mkv") return MovieFileType::Matroska;
    return std::nullopt;
}

namespace {

constexpr size_t kRandomLetters = kPartialLetters;

// ".<name>." of the partial files of `target`: <name> is its file name, cut (on a character
// boundary) so that the partial file's name and path fit in its folder as well as the movie's.
std::string PartialPrefixOf(const std::filesystem::path& target) {
    return PartialPrefix(target.string(), PathLimitsOf(target.parent_path().string()));
}

bool IsPartialName(const std::string& name, const std::string& prefix) {
    const size_t suffix = std::strlen(kPartialSuffix);
    // The exact length is tested first, so the suffix offset below cannot wrap around for a name
    // shorter than the suffix.
    if (name.size() != prefix.size() + kRandomLetters + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kPartialSuffix) != 0)
        return false;
    return std::all_of(name.begin() + long(prefix.size()), name.end() - long(suffix),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The descriptor is open on the file that `path` names now (it was not removed or replaced).
bool StillNamed(const std::string& path, int fd) {
    // Device and inode together identify a file; lstat keeps a symbolic link at the path from
    // counting as the file it points to.
    struct stat byPath {}, byFd {};
    return ::lstat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
           byPath.st_ino == byFd.st_ino;
}

// Creates a new empty file beside `path`, named ".<name>.<random>.part", by exclusive
// creation (never an existing file, whoever made it); its mode follows the umask like any new
// file's. The file is held by an exclusive lock on `lockFd` while it is written, so that a
// partial file nobody holds is known to be left over (RemoveLeftOverPartials). Returns its
// path, or empty with `error` set.
std::string CreateTemporaryBeside(const std::string& path, int& lockFd, std::string& error) {
    const std::filesystem::path target(path);
    const std::string prefix = PartialPrefixOf(target);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread needs no lock, and it is seeded once, at the thread's first use.
    thread_local std::mt19937_64 random{std::random_device{}() ^ uint64_t(::getpid())};
    // The bounds are inclusive and sizeof counts the closing zero: 62 letters make 63 bytes, so
    // the last index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string letters(kRandomLetters, 'x');
        for (char& c : letters) c = kLetters[pick(random)];
        const std::string candidate = (target.parent_path() / (prefix + letters + kPartialSuffix)).string();
        // O_EXCL makes an existing name fail with EEXIST. O_CLOEXEC keeps a program started
        // meanwhile from inheriting the descriptor, which would hold the lock after this writer
        // has closed it.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Another writer's clean-up may take the file between its creation and the lock:
            // then it is gone (or locked by that clean-up, which removes it), and another name
            // is tried. A file system without locks keeps the file unlocked, and its clean-ups
            // then remove nothing.
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if ((locked || errno != EWOULDBLOCK) && StillNamed(candidate, fd)) {
                lockFd = fd;
                return candidate;
            }
            ::close(fd);
            continue;
        }
        // A taken name is worth another try; a missing folder or a denied permission would fail
        // the same way again, so its text is returned at once.
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return {};
        }
    }
    error = "no free temporary name";
    return {};
}

// Removes the partial files of `path` that no writer holds: those a writer left when it ended
// without removing its file (a killed or crashed process). Partial files being written, by
// this process or another, are held and stay; so does every file where locks cannot be taken.
// Failures leave a file as it is.
void RemoveLeftOverPartials(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string prefix = PartialPrefixOf(target);
    // A bare file name such as "a.mov" has an empty parent path, which cannot be listed; "."
    // stands for the current folder.
    const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
    // With an error code the iterator does not throw; a listing error ends the clean-up, which is
    // optional work.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code statError;
        if (!IsPartialName(name, prefix) || !it->is_regular_file(statError) || it->is_symlink(statError)) continue;
        const std::string partial = it->path().string();
        // The name may have changed hands since the checks above: O_NOFOLLOW refuses a link, and
        // O_NONBLOCK keeps the open from waiting on a pipe.
        const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // The lock fails at once while a writer holds the file. The second test makes sure that
        // the name still belongs to the file locked here, not to one that took its place, and the
        // lock is kept until the name is gone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(partial, fd)) ::unlink(partial.c_str());
        ::close(fd);
    }
}

}  // namespace

// The state behind a writer, divided among three locks. The writer's state mutex covers status,
// error, encoders and muxer; its conversion mutex covers the scaler, convertSessionStart and
// lastVideoPts; queueMutex covers the two frame lists and their flags. An append can thus convert
// a frame while the previous one is being encoded.
struct MovieWriter::Impl {
    std::string path;  // the movie's destination, named in every failure of the file
    std::optional<VideoSettings> video;
    std::optional<AudioSettings> audio;
    MovieWriterStatus status = MovieWriterStatus::Unknown;
    std::string error;
    std::string tempPath;
    int tempLock = -1;  // holds tempPath's lock while the movie is written

    AVFormatContext* fmt = nullptr;
    AVCodecContext* venc = nullptr;
    AVStream* vstream = nullptr;
    // The video conversion (in bands on its slice threads), started by the appending thread under
    // the writer's conversion mutex.
    SwsContext* sws = nullptr;
    // The pixel format `sws` was built for; a frame in another format has the scaler rebuilt.
    AVPixelFormat swsSource = AV_PIX_FMT_NONE;
    // openVideo sets the size, format, range and timescale before `accepting` turns true, and they
    // stay fixed, so an append that has seen `accepting` reads them without the state mutex.
    int videoWidth = 0, videoHeight = 0;
    AVPixelFormat videoFormat = AV_PIX_FMT_NONE;
    bool videoFullRange = false;
    int32_t videoTimescale = 0;
    // A copy of sessionStart under the conversion mutex, so an append need not wait for the state
    // mutex while a frame is encoded.
    MediaTime convertSessionStart = MediaTime::zero();
    // In ticks of videoTimescale; the lowest value lets a first frame lie at zero or before it.
    int64_t lastVideoPts = INT64_MIN;

    // Converted frames on their way to the encoding thread; at most kQueuedFrames wait, so an
    // appender that outruns the encoder waits (frames in flight stay bounded).
    static constexpr size_t kQueuedFrames = 2;
    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<AVFrame*> queued;
    // Frames the encoding thread is done with, kept so that their buffers can be used again. Both
    // lists own their frames, and the destructor frees what is left.
    std::vector<AVFrame*> spare;
    // Turned off by stopEncoding and by the encoding thread when a frame could not be encoded; an
    // append waiting for room watches it.
    bool accepting = false;  // appends allowed
    bool stopEncoder = false;
    std::thread encoder;
    AVCodecContext* aenc = nullptr;
    AVStream* astream = nullptr;
    AVFrame* aframe = nullptr;
    SwrContext* swr = nullptr;
    // Collects planar samples until they fill an encoder frame, since appends come in any length.
    AVAudioFifo* fifo = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;

    MediaTime sessionStart = MediaTime::zero();
    // Frames the encoder has taken; finishLocked compares them with videoPackets.
    int64_t videoFrames = 0;
    int64_t videoPackets = 0;  // of the video, in the file
    // Also the timestamp of the next audio frame, so the sound runs from zero without gaps,
    // whatever the session start.
    int64_t audioSamples = 0;  // samples sent to the encoder

    // The encoding thread must have been joined before this runs, as it uses these members; the
    // writer's destructor sees to that through cancelWriting.
    ~Impl() {
        unlockTemporary();
        release();
        releaseConversion();
        for (AVFrame* f : queued) av_frame_free(&f);
        for (AVFrame* f : spare) av_frame_free(&f);
    }

    bool fail(const std::string& text) {
        // The first text is kept because later failures tend to follow from it. The result is
        // always false, so that a caller can fail and return in one statement.
        if (error.empty()) error = text;
        status = MovieWriterStatus::Failed;
        return false;
    }

    // The conversion state; only with the conversion mutex held (or no appender left).
    void releaseConversion() {
        sws_freeContext(sws);
        sws = nullptr;
        swsSource = AV_PIX_FMT_NONE;
    }

    // Encoders and muxer; the conversion state stays (an append may be converting).
    void release() {
        swr_free(&swr);
        if (fifo != nullptr) av_audio_fifo_free(fifo);
        // This free function takes the pointer by value, unlike its neighbours, so the field is
        // cleared by hand against a second free.
        fifo = nullptr;
        av_frame_free(&aframe);
        av_packet_free(&packet);
        avcodec_free_context(&venc);
        avcodec_free_context(&aenc);
        if (fmt != nullptr) {
            // Freeing the context does not close its file, so that comes first. After finishLocked
            // has closed it, `pb` is null and this does nothing.
            if (!(fmt->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
            fmt = nullptr;
        }
        // The streams belonged to the format context and went with it.
        vstream = astream = nullptr;
        headerWritten = false;
    }

    // Frees everything and removes the unfinished movie.
    void discard() {
        release();
        // The path is empty when the failure came before the partial file was made.
        if (!tempPath.empty()) {
            std::error_code ec;
            std::filesystem::remove(tempPath, ec);
            tempPath.clear();
        }
        // The lock goes last, so that no other writer's clean-up finds the file unlocked while it
        // still has its name.
        unlockTemporary();
    }

    // Lets go of the temporary file's lock (once it is removed or renamed).
    void unlockTemporary() {
        if (tempLock >= 0) ::close(tempLock);
        tempLock = -1;
    }

    // Sends one frame (null drains) and writes every packet the encoder gives back.
    bool encode(AVCodecContext* enc, AVStream* stream, AVFrame* frame) {
        int rc = avcodec_send_frame(enc, frame);
        // A second drain reports end of file, which is no failure; for a real frame the same code
        // is one.
        if (rc < 0 && !(frame == nullptr && rc == AVERROR_EOF)) {
            return fail("cannot encode " + path + ": " + AvErrorText(rc));
        }
        for (;;) {
            rc = avcodec_receive_packet(enc, packet);
            // EAGAIN means the encoder wants more input before its next packet, EOF that it is
            // drained; both end the loop normally, perhaps without a packet.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return fail("cannot encode " + path + ": " + AvErrorText(rc));
            // The muxer may have changed the stream's time base when it wrote the header. With an
            // encoder base of 1/25 and a stream base of 1/12800, a timestamp of 3 becomes 1536.
            av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, so the same one
            // serves the next round.
            rc = av_interleaved_write_frame(fmt, packet);
            if (rc < 0) return fail("cannot write " + path + ": " + AvErrorText(rc));
            if (stream == vstream) ++videoPackets;
        }
    }

    bool openVideo(MovieFileType type);
    bool openAudio();
    bool encodeAudioFrames(bool flush);
};

bool MovieWriter::Impl::openVideo(MovieFileType type) {
    const VideoSettings& s = *video;
    if (s.width <= 0 || s.height <= 0) return fail("the video size must be positive");
    if (!s.frameDuration.isNumeric() || s.frameDuration.value <= 0) return fail("the frame duration must be positive");
    const char* name = nullptr;
    AVPixelFormat pix = AV_PIX_FMT_NONE;
    switch (s.codec) {
    case VideoCodec::ProRes422:
        if (type != MovieFileType::QuickTime) return fail("ProRes is written into .mov only");
        // 4:2:2 halves the colour planes across but not down, so an odd height is accepted.
        if (s.width % 2 != 0) return fail("ProRes 4:2:2 needs an even width");
        name = "prores_ks";
        pix = AV_PIX_FMT_YUV422P10LE;
        break;
    case VideoCodec::H264:
        name = "libx264";
        pix = AV_PIX_FMT_YUV420P;
        break;
    case VideoCodec::JPEG:
        name = "mjpeg";
        pix = AV_PIX_FMT_YUVJ420P;
        break;
    }
    // The OR has its lowest bit set when either size is odd, so 1920x1081 is refused here.
    if (pix != AV_PIX_FMT_YUV422P10LE && ((s.width | s.height) & 1) != 0) {
        return fail("4:2:0 video needs an even width and height");
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return fail(std::string("the encoder ") + name + " is not available");
    venc = avcodec_alloc_context3(codec);
    if (venc == nullptr) return fail("out of memory");
    const int32_t timescale = s.frameDuration.timescale;
    venc->width = s.width;
    venc->height = s.height;
    venc->pix_fmt = pix;
    // One tick is one unit of the frame duration's timescale: for a duration of 1001/30000, frames
    // at an even pace lie 1001 ticks apart.
    venc->time_base = AVRational{1, timescale};
    venc->framerate = AVRational{timescale, int(s.frameDuration.value)};
    // The rate is the inverse of the frame duration in lowest terms: 20/600 of a second gives
    // 30/1, and 1001/30000 stays 30000/1001. This result replaces the unreduced rate set above.
    av_reduce(&venc->framerate.num, &venc->framerate.den, timescale, s.frameDuration.value, INT32_MAX);
    if (s.pixelAspectRatio > 0 && s.pixelAspectRatio != 1.0) {
        // A ratio of 1, zero or less leaves the field unset; any other becomes a fraction with
        // terms of at most a million.
        venc->sample_aspect_ratio = av_d2q(s.pixelAspectRatio, 1000000);
    }
    venc->colorspace = AVCOL_SPC_BT709;
    venc->color_primaries = AVCOL_PRI_BT709;
    venc->color_trc = AVCOL_TRC_BT709;
    // The same choice reaches the colour conversion through videoFullRange, so the pixels agree
    // with how the stream is labelled.
    venc->color_range = s.codec == VideoCodec::JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    switch (s.codec) {
    case VideoCodec::ProRes422:
        // prores_ks ignores the context's profile; its own option picks 'apcn'.
        av_opt_set_int(venc->priv_data, "profile", 2, 0);
        venc->thread_count = s.encoderThreads > 0 ? s.encoderThreads : UsableCores();
        break;
    case VideoCodec::H264:
        av_opt_set(venc->priv_data, "preset", s.h264Preset.c_str(), 0);
        av_opt_set_int(venc->priv_data, "crf", s.h264Crf, 0);
        // A key frame at least every two seconds, rounded to whole frames: 30000/1001 per second
        // gives 59.94 + 0.5, cut to 60.
        venc->gop_size = std::max(1, int(2.0 * venc->framerate.num / std::max(1, venc->framerate.den) + 0.5));
        // One frame thread per core: libx264's own choice (1.5 per core) holds a third more
        // frames in flight at no gain in speed.
        venc->thread_count = s.encoderThreads > 0 ? s.encoderThreads : UsableCores();
        break;
    case VideoCodec::JPEG:
        venc->flags |= AV_CODEC_FLAG_QSCALE;
        // The setting is a quantiser, so a smaller number means a better picture and a larger
        // file; the encoder takes it in lambda units.
        venc->global_quality = FF_QP2LAMBDA * std::clamp(s.jpegQuality, 1, 31);
        venc->thread_count = s.encoderThreads > 0 ? s.encoderThreads : UsableCores();
        break;
    }
    // Some containers keep the codec's headers in their own header instead of the stream. The
    // encoder has to know before it is opened, because it builds those headers then.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(venc, codec, nullptr);
    if (rc < 0) {
        return fail(std::string("the encoder ") + name + " cannot take frames of " + std::to_string(s.width) + "x" +
                    std::to_string(s.height) + " pixels (" + AvErrorText(rc) + ")");
    }
    vstream = avformat_new_stream(fmt, nullptr);
    if (vstream == nullptr) return fail("out of memory");
    // Copied after the encoder is opened, so that the headers it built are included.
    rc = avcodec_parameters_from_context(vstream->codecpar, venc);
    if (rc < 0) return fail("cannot describe the video: " + AvErrorText(rc));
    // A wish to the muxer, which may settle on another base; encode() rescales for that reason.
    vstream->time_base = venc->time_base;
    vstream->avg_frame_rate = venc->framerate;
    vstream->sample_aspect_ratio = venc->sample_aspect_ratio;
    videoWidth = s.width;
    videoHeight = s.height;
    videoFormat = pix;
    videoFullRange = venc->color_range == AVCOL_RANGE_JPEG;
    videoTimescale = timescale;
    return true;
}

bool MovieWriter::Impl::openAudio() {
    const AudioSettings& s = *audio;
    if (s.sampleRate <= 0 || s.channels <= 0 || s.channels > 8) return fail("unsupported audio format");
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return fail("the encoder aac is not available");
    aenc = avcodec_alloc_context3(codec);
    aframe = av_frame_alloc();
    if (aenc == nullptr || aframe == nullptr) return fail("out of memory");
    aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    aenc->sample_rate = s.sampleRate;
    av_channel_layout_default(&aenc->ch_layout, s.channels);
    aenc->bit_rate = s.bitRate;
    // One tick per sample, which lets a running sample count serve as the timestamp.
    aenc->time_base = AVRational{1, s.sampleRate};
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(aenc, codec, nullptr);
    if (rc < 0) return fail("cannot open aac: " + AvErrorText(rc));
    astream = avformat_new_stream(fmt, nullptr);
    if (astream == nullptr) return fail("out of memory");
    rc = avcodec_parameters_from_context(astream->codecpar, aenc);
    if (rc < 0) return fail("cannot describe the audio: " + AvErrorText(rc));
    astream->time_base = aenc->time_base;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, s.channels);
    // Rate and channel layout are equal on both sides; the conversion just separates interleaved
    // floats into one plane per channel, as the encoder wants them.
    rc = swr_alloc_set_opts2(&swr, &aenc->ch_layout, AV_SAMPLE_FMT_FLTP, s.sampleRate, &layout, AV_SAMPLE_FMT_FLT,
                             s.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || swr_init(swr) < 0) return fail("no audio conversion");
    // 4096 samples is a starting size; the buffer grows when more is written.
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, 4096);
    if (fifo == nullptr) return fail("out of memory");
    return true;
}

bool MovieWriter::Impl::encodeAudioFrames(bool flush) {
    // An encoder that reports 0 takes frames of any size, and then 1024 is used.
    const int frameSize = aenc->frame_size > 0 ? aenc->frame_size : 1024;
    // Of 2500 samples with a frame size of 1024, two frames go out and 452 samples wait for the
    // next append. With `flush` they go out as a short last frame, which has to be the final one.
    while (av_audio_fifo_size(fifo) >= frameSize || (flush && av_audio_fifo_size(fifo) > 0)) {
        const int n = std::min(frameSize, av_audio_fifo_size(fifo));
        // Each frame gets a fresh buffer, since the encoder may still hold a reference to the last
        // one.
        av_frame_unref(aframe);
        aframe->format = AV_SAMPLE_FMT_FLTP;
        aframe->sample_rate = aenc->sample_rate;
        aframe->nb_samples = n;
        if (av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout) < 0 || av_frame_get_buffer(aframe, 0) < 0) {
            return fail("out of memory");
        }
        if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(aframe->data), n) != n) return fail("audio buffer failed");
        aframe->pts = audioSamples;
        audioSamples += n;
        if (!encode(aenc, astream, aframe)) return false;
    }
    return true;
}

std::shared_ptr<MovieWriter> MovieWriter::create(const std::string& path, std::optional<MovieFileType> type,
                                                 std::string* error) {
    // A type given by the caller wins over the path's extension.
    if (!type) type = MovieFileTypeForPath(path);
    if (!type || path.empty()) {
        if (error) *error = "no movie type for " + path;
        return nullptr;
    }
    return std::shared_ptr<MovieWriter>(new MovieWriter(path, *type));
}

MovieWriter::MovieWriter(std::string path, MovieFileType type)
    : path_(std::move(path)), type_(type), impl_(std::make_unique<Impl>()) {
    impl_->path = path_;
}

// Cancelling joins the encoding thread, which uses this object. A completed movie stays in place,
// as cancelWriting returns before it would discard anything.
MovieWriter::~MovieWriter() { cancelWriting(); }

bool MovieWriter::addVideoInput(const VideoSettings& settings) {
    std::lock_guard lock(mutex_);
    // One input of each kind, and none once startWriting has been tried. A refusal here leaves the
    // writer usable.
    if (impl_->status != MovieWriterStatus::Unknown || impl_->video) return false;
    if (settings.codec == VideoCodec::ProRes422 && type_ != MovieFileType::QuickTime) return false;
    impl_->video = settings;
    return true;
}

bool MovieWriter::addAudioInput(const AudioSettings& settings) {
    std::lock_guard lock(mutex_);
    if (impl_->status != MovieWriterStatus::Unknown || impl_->audio) return false;
    impl_->audio = settings;
    return true;
}

bool MovieWriter::startWriting() {
    std::lock_guard lock(mutex_);
    Impl& m = *impl_;
    // A writer starts once; after a failed start the status is Failed, so another attempt needs a
    // new writer.
    if (m.status != MovieWriterStatus::Unknown) return false;
    if (!m.video && !m.audio) return m.fail("the movie has no input");
    // A name the folder cannot take would fail only when the finished movie is moved into place.
    if (const std::string refusal = PathLengthRefusal(path_); !refusal.empty()) {
        return m.fail("cannot create " + path_ + ": " + refusal);
    }
    // The finished movie is moved over its path, which a folder refuses: said now, before any
    // frame is encoded, as any other path where no movie can be created.
    struct stat target {};
    if (::stat(path_.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        return m.fail("cannot create " + path_ + ": " + std::strerror(EISDIR));
    }
    QuietMediaLibraries();
    const char* muxer = "mov";
    if (type_ == MovieFileType::MPEG4) muxer = "mp4";
    if (type_ == MovieFileType::M4V) muxer = (m.video && m.video->codec == VideoCodec::JPEG) ? "mp4" : "ipod";
    if (type_ == MovieFileType::Matroska) muxer = "matroska";
    int rc = avformat_alloc_output_context2(&m.fmt, nullptr, muxer, path_.c_str());
    if (rc < 0 || m.fmt == nullptr) return m.fail("no container: " + AvErrorText(rc));
    m.packet = av_packet_alloc();
    if (m.packet == nullptr) return m.fail("out of memory");
    if ((m.video && !m.openVideo(type_)) || (m.audio && !m.openAudio())) {
        // The failing opener has already recorded its reason, and discard leaves status and error
        // alone.
        m.discard();
        return false;
    }
    // The movie goes into a file of its own beside the target, made here and never shared;
    // what earlier writers to the target left behind goes first.
    RemoveLeftOverPartials(path_);
    std::string error;
    m.tempPath = CreateTemporaryBeside(path_, m.tempLock, error);
    if (m.tempPath.empty()) {
        m.discard();
        return m.fail("cannot create " + path_ + ": " + error);
    }
    av_freep(&m.fmt->url);
    // The context was made with the final path, but the file written is the partial one. The
    // string has to come from FFmpeg's allocator because the context frees it.
    m.fmt->url = av_strdup(m.tempPath.c_str());
    rc = avio_open(&m.fmt->pb, m.tempPath.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        m.discard();
        return m.fail("cannot create " + path_ + ": " + AvErrorText(rc));
    }
    rc = avformat_write_header(m.fmt, nullptr);
    if (rc < 0) {
        m.discard();
        return m.fail("cannot write the header of " + path_ + ": " + AvErrorText(rc));
    }
    m.headerWritten = true;
    m.status = MovieWriterStatus::Writing;
    // A movie without video gets no thread, and `accepting` stays false, so appended pixel buffers
    // are refused.
    if (m.venc != nullptr) {
        {
            std::lock_guard queue(m.queueMutex);
            m.accepting = true;
            m.stopEncoder = false;
        }
        m.encoder = std::thread([this] { encodeLoop(); });
    }
    return true;
}

void MovieWriter::startSession(MediaTime sourceTime) {
    std::lock_guard convert(convertMutex_);
    std::lock_guard lock(mutex_);
    // Each copy is read under its own mutex, hence both locks above. A time that is not numeric is
    // ignored and the earlier start stays.
    if (sourceTime.isNumeric()) impl_->sessionStart = impl_->convertSessionStart = sourceTime;
}

// The encoding thread: every converted frame into the encoder and its packets into the movie,
// in the order appended, until stopEncoding (after the frames still queued, unless dropped).
void MovieWriter::encodeLoop() {
    Impl& m = *impl_;
    for (;;) {
        AVFrame* frame = nullptr;
        {
            std::unique_lock queue(m.queueMutex);
            m.queueCv.wait(queue, [&] { return m.stopEncoder || !m.queued.empty(); });
            // An empty queue after the wait means a stop was asked for; frames still queued are
            // encoded before the thread ends.
            if (m.queued.empty()) return;
            frame = m.queued.front();
            m.queued.pop_front();
        }
        bool ok = false;
        {
            std::lock_guard lock(mutex_);
            // A failed audio append may have freed the encoders since this frame was queued; the
            // frame then goes unencoded and the thread closes the queue below.
            if (m.status == MovieWriterStatus::Writing && m.venc != nullptr) {
                ok = m.encode(m.venc, m.vstream, frame);
                if (ok) {
                    ++m.videoFrames;
                } else {
                    // The conversion state is left alone, since an append may be converting at
                    // this moment.
                    m.discard();
                }
            }
        }
        std::lock_guard queue(m.queueMutex);
        m.spare.push_back(frame);
        if (!ok) {
            // An append waiting for room wakes, sees this and returns false. The thread itself
            // goes on waiting until stopEncoding asks it to end, so it can still be joined.
            m.accepting = false;
            for (AVFrame* f : m.queued) m.spare.push_back(f);
            m.queued.clear();
        }
        // Tells a waiting append about the slot that pop_front freed, or about the failure.
        m.queueCv.notify_all();
    }
}

// Ends the encoding thread, after the queued frames or, with `drop`, without them. Callers hold
// the conversion mutex, so no two joins meet, but must not hold the state mutex: the thread takes
// it for each frame and the join would never return.
void MovieWriter::stopEncoding(bool drop) {
    Impl& m = *impl_;
    {
        std::lock_guard queue(m.queueMutex);
        m.accepting = false;
        m.stopEncoder = true;
        if (drop) {
            for (AVFrame* f : m.queued) m.spare.push_back(f);
            m.queued.clear();
        }
    }
    m.queueCv.notify_all();
    // A repeated call, or one for a movie without video, finds nothing to join.
    if (m.encoder.joinable()) m.encoder.join();
}

bool MovieWriter::failAppend(const std::string& text) {
    stopEncoding(true);
    std::lock_guard lock(mutex_);
    Impl& m = *impl_;
    // If the encoder or the audio failed first, that failure keeps its text and there is nothing
    // left to discard.
    if (m.status == MovieWriterStatus::Writing) {
        m.fail(text);
        m.discard();
    }
    return false;
}

bool MovieWriter::appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time) {
    // Held to the end of the append, so frames enter the queue in the order their times were
    // checked.
    std::lock_guard convert(convertMutex_);
    Impl& m = *impl_;
    {
        std::lock_guard queue(m.queueMutex);
        if (!m.accepting) return false;
    }
    if (!buffer || buffer->isPlanar() || buffer->width() != m.videoWidth || buffer->height() != m.videoHeight) {
        return failAppend("frames must be packed and of the video size");
    }
    const uint32_t format = buffer->pixelFormatType();
    const AVPixelFormat source = format == PixelFormat::ARGB32 ? AV_PIX_FMT_ARGB
                                 : format == PixelFormat::BGRA32 ? AV_PIX_FMT_BGRA
                                                                 : AV_PIX_FMT_NONE;
    const MediaTime rel = (time - m.convertSessionStart).convertScale(m.videoTimescale);
    // Times are compared after rounding to ticks: at a timescale of 30, both 0.50 s and 0.51 s
    // become 15, and the second frame is refused.
    if (source == AV_PIX_FMT_NONE || !rel.isValid() || rel.value <= m.lastVideoPts) {
        return failAppend(source == AV_PIX_FMT_NONE ? "frames must be 32-bit ARGB or BGRA" : "frame times must increase");
    }
    if (m.sws == nullptr || m.swsSource != source) {
        sws_freeContext(m.sws);
        m.sws = CreateBandedScaler(m.videoWidth, m.videoHeight, source, m.videoWidth, m.videoHeight, m.videoFormat,
                                   SWS_BILINEAR | SWS_ACCURATE_RND, BandCountFor(m.videoHeight));
        m.swsSource = source;
        if (m.sws == nullptr) return failAppend("no colour conversion");
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // The source is full-range RGB; the result is limited range except for JPEG. Brightness 0
        // and 1 << 16, which is 1.0 in fixed point, leave the picture unadjusted.
        sws_setColorspaceDetails(m.sws, bt709, 1, bt709, m.videoFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
    AVFrame* frame = nullptr;
    {
        // A used frame is taken before a new one is allocated, so a steady run of appends settles
        // on a few buffers.
        std::lock_guard queue(m.queueMutex);
        if (!m.spare.empty()) {
            frame = m.spare.back();
            m.spare.pop_back();
        }
    }
    if (frame == nullptr) {
        frame = av_frame_alloc();
        if (frame == nullptr) return failAppend("out of memory");
        frame->format = m.videoFormat;
        frame->width = m.videoWidth;
        frame->height = m.videoHeight;
        if (av_frame_get_buffer(frame, 0) < 0) {
            av_frame_free(&frame);
            return failAppend("out of memory");
        }
    }
    // The encoder may still hold the frame's memory (frame-threaded encoders): fresh memory then.
    if (av_frame_make_writable(frame) < 0) {
        av_frame_free(&frame);
        return failAppend("out of memory");
    }
    // The address is asked for and read between lock and unlock.
    buffer->lock();
    const uint8_t* planes[4] = {buffer->baseAddress(), nullptr, nullptr, nullptr};
    const int pitches[4] = {int(buffer->bytesPerRow()), 0, 0, 0};
    const bool converted = ScaleInBands(m.sws, planes, pitches, buffer->width(), buffer->height(), source, frame);
    buffer->unlock();
    if (!converted) {
        av_frame_free(&frame);
        return failAppend("the colour conversion failed");
    }
    frame->pts = rel.value;
    m.lastVideoPts = rel.value;
    std::unique_lock queue(m.queueMutex);
    // Holds back an appender that is faster than the encoder. Stopping needs the conversion mutex
    // held here, so during this wait it is the encoding thread that can turn `accepting` off.
    m.queueCv.wait(queue, [&] { return m.queued.size() < Impl::kQueuedFrames || !m.accepting; });
    if (!m.accepting) {
        // The frame returns to the spare list so that it is freed with the others; the failure has
        // been recorded already, so failAppend is not needed.
        m.spare.push_back(frame);
        return false;
    }
    m.queued.push_back(frame);
    m.queueCv.notify_all();
    return true;
}

bool MovieWriter::appendAudioSamples(const float* interleaved, int64_t frames) {
    // Held through conversion and encoding, so audio and video packets do not enter the muxer at
    // the same time.
    std::lock_guard lock(mutex_);
    Impl& m = *impl_;
    if (m.status != MovieWriterStatus::Writing || m.aenc == nullptr || interleaved == nullptr || frames < 0) return false;
    const int channels = m.audio->channels;
    std::vector<std::vector<float>> planes(static_cast<size_t>(channels));
    while (frames > 0) {
        // Work goes in pieces: 10000 frames become 4096, 4096 and 1808. Zero frames skip the loop
        // and count as success.
        const int n = int(std::min<int64_t>(frames, 4096));
        std::vector<uint8_t*> out;
        for (auto& p : planes) {
            p.resize(size_t(n));
            out.push_back(reinterpret_cast<uint8_t*>(p.data()));
        }
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(interleaved)};
        const int got = swr_convert(m.swr, out.data(), n, in, n);
        if (got < 0 || av_audio_fifo_write(m.fifo, reinterpret_cast<void**>(out.data()), got) != got) {
            m.fail("audio conversion failed");
            m.discard();
            return false;
        }
        if (!m.encodeAudioFrames(false)) {
            m.discard();
            return false;
        }
        // The samples are interleaved, so n frames take up n * channels floats.
        interleaved += int64_t(n) * channels;
        frames -= n;
    }
    return true;
}

// Expects the conversion and state mutexes held and the encoding thread joined, so that each
// queued frame has reached the encoder before it is drained.
bool MovieWriter::finishLocked() {
    Impl& m = *impl_;
    // Finishing a completed movie again reports success; a failed, cancelled or never started one
    // reports false.
    if (m.status != MovieWriterStatus::Writing) return m.status == MovieWriterStatus::Completed;
    bool ok = true;
    // A null frame makes the encoder give up the pictures it has held back; without it the last
    // ones would be missing.
    if (m.venc != nullptr) ok = m.encode(m.venc, m.vstream, nullptr);
    // Every frame given is in the movie, or the movie fails: a movie short of frames is no success.
    if (ok && m.venc != nullptr && m.videoPackets != m.videoFrames) {
        ok = m.fail("cannot finish " + path_ + ": it holds " + std::to_string(m.videoPackets) + " of the " +
                    std::to_string(m.videoFrames) + " frames given");
    }
    // The samples left in the buffer go in as a short frame first, because the encoder takes no
    // more input once drained.
    if (ok && m.aenc != nullptr) ok = m.encodeAudioFrames(true) && m.encode(m.aenc, m.astream, nullptr);
    if (ok) {
        const int rc = av_write_trailer(m.fmt);
        if (rc < 0) ok = m.fail("cannot finish " + path_ + ": " + AvErrorText(rc));
    }
    if (ok && !(m.fmt->oformat->flags & AVFMT_NOFILE)) {
        // Closing writes out what is still buffered, so a full disk may show up here; the result
        // is checked before the movie replaces anything.
        const int rc = avio_closep(&m.fmt->pb);
        if (rc < 0) ok = m.fail("cannot finish " + path_ + ": " + AvErrorText(rc));
    }
    if (!ok) {
        m.discard();
        return false;
    }
    m.release();
    std::error_code ec;
    // Source and destination share a folder, so the rename replaces an earlier movie in one step,
    // and until then that movie is untouched.
    std::filesystem::rename(m.tempPath, path_, ec);
    if (ec) {
        m.fail("cannot move the movie to " + path_ + ": " + ec.message());
        std::filesystem::remove(m.tempPath, ec);
        m.unlockTemporary();
        return false;
    }
    // Released after the rename, when the file no longer has a name that a clean-up would match.
    m.unlockTemporary();
    m.status = MovieWriterStatus::Completed;
    return true;
}

void MovieWriter::finishWriting(const DispatchQueue& queue, std::function<void()> completion) {
    // The task holds this reference, so the writer lives until the movie is finished even if the
    // caller lets go of it.
    auto self = shared_from_this();
    DispatchQueue::global(QueuePriority::Default).async([self, queue, completion = std::move(completion)] {
        {
            std::lock_guard convert(self->convertMutex_);
            self->stopEncoding(false);
            std::lock_guard lock(self->mutex_);
            self->finishLocked();
            self->impl_->releaseConversion();
        }
        // Runs after the locks are released, so the completion may ask for status or error.
        // Without a queue it runs on the background thread that finished the movie.
        if (completion) {
            if (queue) {
                queue.async(completion);
            } else {
                completion();
            }
        }
    });
}

bool MovieWriter::finishWritingAndWait() {
    std::lock_guard convert(convertMutex_);
    stopEncoding(false);
    std::lock_guard lock(mutex_);
    const bool done = finishLocked();
    // Frees the scaler whether or not the finish succeeded; the conversion mutex is still held, as
    // that requires.
    impl_->releaseConversion();
    return done;
}

void MovieWriter::cancelWriting() {
    std::lock_guard convert(convertMutex_);
    // Frames still queued are dropped; the one being encoded is completed first.
    stopEncoding(true);
    std::lock_guard lock(mutex_);
    Impl& m = *impl_;
    m.releaseConversion();
    if (m.status == MovieWriterStatus::Completed || m.status == MovieWriterStatus::Cancelled) return;
    m.discard();
    // A failed writer keeps its status, so the reason is not hidden by a later cancel or by the
    // destructor.
    if (m.status != MovieWriterStatus::Failed) m.status = MovieWriterStatus::Cancelled;
}

MovieWriterStatus MovieWriter::status() const {
    std::lock_guard lock(mutex_);
    return impl_->status;
}

std::string MovieWriter::error() const {
    std::lock_guard lock(mutex_);
    return impl_->error;
}

std::string MovieWriter::temporaryPath() const {
    std::lock_guard lock(mutex_);
    return impl_->tempPath;
}

int64_t MovieWriter::videoFramesWritten() const {
    std::lock_guard lock(mutex_);
    // Frames waiting in the queue are not counted yet.
    return impl_->videoFrames;
}

int MovieWriter::videoThreadCount() const {
    std::lock_guard lock(mutex_);
    // 0 before the encoder exists and again after it is freed by a finish, failure or cancel.
    return impl_->venc != nullptr ? impl_->venc->thread_count : 0;
}

int MovieWriter::videoFramesInFlight() const {
    std::lock_guard lock(mutex_);
    const AVCodecContext* venc = impl_->venc;
    if (venc == nullptr) return 0;
    // With frame threading each thread may hold a picture: 8 threads and the queue of 2 give 10.
    // Otherwise one is counted, which gives 3.
    const int held = (venc->active_thread_type & FF_THREAD_FRAME) != 0 ? venc->thread_count : 1;
    return int(Impl::kQueuedFrames) + held;
}

std::shared_ptr<PixelBufferAdaptor> PixelBufferAdaptor::create(std::shared_ptr<MovieWriter> writer, int width,
                                                               int height, uint32_t format) {
    // The two formats appendPixelBuffer accepts; any other would fail the movie at its first
    // frame, so it is refused here.
    if (!writer || (format != PixelFormat::ARGB32 && format != PixelFormat::BGRA32)) return nullptr;
    auto pool = PixelBufferPool::create(width, height, format);
    if (!pool) return nullptr;
    auto adaptor = std::make_shared<PixelBufferAdaptor>();
    adaptor->writer_ = std::move(writer);
    adaptor->pool_ = std::move(pool);
    return adaptor;
}

}  // namespace QuilPlatform
