// Sequential movie reader on FFmpeg's libraries: decodes the first video stream of a file
// into OpenCV matrices (8-bit grey and/or 32-bit BGRA or ARGB). Audio, time-code and data
// streams are discarded at the demuxer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace QuillaneBench {

// Byte order of a 32-bit colour frame in memory.
enum class ColourLayout { BGRA, ARGB };

struct MovieInfo {
    int Width = 0;
    int Height = 0;
    int RateNum = 0;        // frame rate as a fraction; 0/0 when unknown
    int RateDen = 0;
    double PixelAspect = 1.0;
    int64_t FrameCountHint = 0;  // from the container, 0 when not stored
    std::string Codec;
    double FrameRate() const { return RateDen > 0 && RateNum > 0 ? double(RateNum) / RateDen : 0.0; }
};

class MovieReader {
public:
    MovieReader();
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // Opens the file and its first video stream. threads 0 lets the decoder choose.
    bool Open(const std::string& path, int threads = 0);
    void Close();
    bool IsOpen() const;

    const MovieInfo& Info() const;

    // Decodes the next frame. Either output may be null. Returns false at the end of the
    // stream or on an error (Error() is then not empty).
    bool Read(cv::Mat* grey, cv::Mat* colour = nullptr, ColourLayout layout = ColourLayout::BGRA);

    // Frames delivered so far.
    int64_t FramesRead() const;
    const std::string& Error() const;

    // Counts the video packets of a file without decoding (one packet is one frame for the
    // codecs this bench meets). -1 when the file cannot be opened.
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
