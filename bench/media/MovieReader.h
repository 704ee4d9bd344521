// Sequential movie reader of the benchmarks, on the application's platform layer (MediaAsset,
// AssetReader): the first video track of a file, frame after frame, in one format chosen at
// Open: 8-bit grey (the luma) or 32-bit BGRA or ARGB. Every frame comes at the track's size,
// whatever size the stream's frames take on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace QuillaneBench {

// Byte order of a 32-bit colour frame in memory.
enum class ColourLayout { BGRA, ARGB };

// The frames a reader delivers: CV_8UC1 for Grey, CV_8UC4 otherwise.
enum class FrameFormat { Grey, BGRA, ARGB };

inline FrameFormat ColourFormat(ColourLayout layout) {
    return layout == ColourLayout::BGRA ? FrameFormat::BGRA : FrameFormat::ARGB;
}

struct MovieInfo {
    int Width = 0;
    int Height = 0;
    int RateNum = 0;  // frame rate as a fraction; 0/0 when unknown
    int RateDen = 0;
    double PixelAspect = 1.0;
    std::string Codec;
    double FrameRate() const { return RateDen > 0 && RateNum > 0 ? double(RateNum) / RateDen : 0.0; }
};

class MovieReader {
public:
    MovieReader();
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // Opens the file's first video track. decoderThreads 0 lets the decoder choose. False with
    // Error() naming the file and the cause.
    bool Open(const std::string& path, FrameFormat format, int decoderThreads = 0);
    void Close();
    bool IsOpen() const;

    const MovieInfo& Info() const;

    // The next frame, copied into *frame (whose memory is reused when it has the size and
    // type already). False at the end of the track, or on a failure: Error() then names the
    // file, the cause and the frame reached, and the frames before it were delivered.
    bool Read(cv::Mat* frame);

    // Frames delivered so far.
    int64_t FramesRead() const;
    const std::string& Error() const;

    // Counts the samples of the first video track by demuxing alone (one sample is one frame;
    // data that ends in a read error counts up to there). -1 with *error set when the file
    // cannot be read as a movie with video or holds no video sample.
    static int64_t CountFrames(const std::string& path, std::string* error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text of an FFmpeg error code.
std::string AvErrorText(int code);

// Limits FFmpeg's own log output (process-wide) to errors.
void QuietMovieLibraries();

}  // namespace QuillaneBench
