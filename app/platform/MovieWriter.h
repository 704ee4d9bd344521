// Writing movies (proxy movies and exports) on FFmpeg's encoders and muxers: one video input
// (ProRes 422, H.264 or JPEG) and optionally one AAC audio input, into .mov, .mp4, .m4v or
// .mkv.
//
// Use: create, add the inputs, startWriting, startSession, append frames (through a
// PixelBufferAdaptor or directly) and audio, then finishWriting with a completion on a queue
// of the caller's choice, or cancelWriting. The movie is written into a new file beside the
// path, created exclusively under a unique hidden name (".<name>.<random>.part", see
// temporaryPath), and renamed to its path only when finishing succeeded: a failed or cancelled
// movie leaves no file, an existing file of that name stays untouched, and no other file is
// ever overwritten.
//
// Containers: .mov QuickTime; .mp4 MPEG-4; .m4v the iPod flavour of MPEG-4, or plain MPEG-4
// under the .m4v name when the video is JPEG (the iPod flavour has no JPEG); .mkv Matroska.
// ProRes is written only into .mov. Encoders: ProRes 422 with prores_ks, profile "standard" ('apcn', 10-bit
// 4:2:2); H.264 with libx264 (4:2:0, BT.709 tagged); JPEG with mjpeg (full-range 4:2:0). The
// encoders use every core unless the settings name a thread count. The 4:2:0 encoders need an even width and height and ProRes an
// even width: other sizes are refused at startWriting.
//
// Threads: append calls and cancelWriting may come from different threads. A video append
// converts the frame in bands on the conversion's own slice threads (at most one band per
// usable core) while the calling thread waits (the buffer is free again when it returns) and
// hands it to the writer's encoding thread, frames in the order of the calls; at most two
// converted frames wait there, further appends wait for the encoder. Audio appends encode on
// the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Dispatch.h"
#include "MediaTime.h"
#include "PixelBuffer.h"

namespace QuilPlatform {

enum class MovieFileType { QuickTime, MPEG4, M4V, Matroska };
// The type of a path's extension (.mov, .mp4, .m4v, .mkv; any case); nothing for others.
std::optional<MovieFileType> MovieFileTypeForPath(const std::string& path);

enum class VideoCodec { ProRes422, H264, JPEG };

struct VideoSettings {
    VideoCodec codec = VideoCodec::H264;
    int width = 0;
    int height = 0;
    // Duration of one frame; its timescale is the movie's video timescale (e.g. 1001/30000).
    MediaTime frameDuration = MediaTime::make(1, 30);
    // Width of a pixel over its height, stored as the sample aspect ratio when not 1.
    double pixelAspectRatio = 1.0;
    int h264Crf = 18;
    std::string h264Preset = "veryfast";
    int jpegQuality = 3;  // mjpeg quantiser scale, 1 (best) .. 31
    int encoderThreads = 0;  // 0: one per core
};

struct AudioSettings {
    int sampleRate = 48000;
    int channels = 2;
    int64_t bitRate = 128000;
};

enum class MovieWriterStatus { Unknown, Writing, Completed, Failed, Cancelled };

class MovieWriter : public std::enable_shared_from_this<MovieWriter> {
public:
    // A writer for `path`; the type defaults to the path's extension. Null (with *error) for
    // an unknown type.
    static std::shared_ptr<MovieWriter> create(const std::string& path, std::optional<MovieFileType> type = std::nullopt,
                                               std::string* error = nullptr);
    ~MovieWriter();  // cancels an unfinished movie
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Before startWriting; false for a second input of the kind or ProRes into MPEG-4.
    bool addVideoInput(const VideoSettings& settings);
    bool addAudioInput(const AudioSettings& settings);

    // Opens the encoders and the file and writes the header; false (status Failed, error set,
    // no file left) otherwise. A path that names a folder is refused here ("cannot create
    // <path>: Is a directory"), as a folder where no file can be made is, and a name the folder
    // cannot take (PathLengthRefusal).
    bool startWriting();
    // The source time that becomes time 0 of the movie (default 0).
    void startSession(MediaTime sourceTime);

    // Encodes one frame (pixel format 32 or "BGRA", the video size) shown at `time`; times
    // must increase. False (the movie then fails) for a wrong buffer or an encoder failure.
    bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time);
    // Encodes interleaved float samples (channels of the audio input) that follow the ones
    // appended before.
    bool appendAudioSamples(const float* interleaved, int64_t frames);

    // Drains the encoders, writes the trailer and moves the movie into place on a background
    // queue, then runs `completion` on `queue` (status Completed or Failed).
    void finishWriting(const DispatchQueue& queue, std::function<void()> completion);
    // The same, waiting; true when the movie was completed.
    bool finishWritingAndWait();
    // Stops writing and removes the movie; status Cancelled (unless already finished).
    void cancelWriting();

    MovieWriterStatus status() const;
    // The failure's words; a failure of the file or an encoder names the path and the system's
    // reason ("cannot write <path>: No space left on device").
    std::string error() const;
    const std::string& path() const { return path_; }
    // The file being written while writing (empty before startWriting and after a failure).
    std::string temporaryPath() const;
    int64_t videoFramesWritten() const;
    // The encoder's thread count of the video input (0 until writing started).
    int videoThreadCount() const;
    // Video frames an append may hand on before they are encoded: the queue to the encoding
    // thread and the encoder's own frame threads (0 until writing started).
    int videoFramesInFlight() const;

    struct Impl;

private:
    MovieWriter(std::string path, MovieFileType type);
    bool finishLocked();
    void encodeLoop();
    // Closes the encoding queue and waits for the encoding thread, which first encodes the
    // frames queued unless `drop`. Not with mutex_ held.
    void stopEncoding(bool drop);
    // Stops encoding, fails the movie with `text` and removes it; false.
    bool failAppend(const std::string& text);
    std::string path_;
    MovieFileType type_;
    std::mutex convertMutex_;  // video conversion; taken before mutex_
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

// Frames for one writer's video input from a pool of buffers of its size.
class PixelBufferAdaptor {
public:
    // Null for a writer without video input or a format other than 32 or "BGRA".
    static std::shared_ptr<PixelBufferAdaptor> create(std::shared_ptr<MovieWriter> writer, int width, int height,
                                                      uint32_t format);
    const std::shared_ptr<PixelBufferPool>& pixelBufferPool() const { return pool_; }
    bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time) { return writer_->appendPixelBuffer(buffer, time); }

private:
    std::shared_ptr<MovieWriter> writer_;
    std::shared_ptr<PixelBufferPool> pool_;
};

}  // namespace QuilPlatform
