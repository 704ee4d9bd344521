// Movie writer of the benchmarks, on the application's platform writer (QuilPlatform::
// MovieWriter): 32-bit colour frames as cv::Mat, encoded with libx264 (4:2:0, BT.709 tagged)
// into the container of the file name (.mp4, .mov, .m4v, .mkv).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "bench/media/MovieReader.h"

namespace QuillaneBench {

struct MovieWriterOptions {
    int RateNum = 30;            // frame rate as a fraction
    int RateDen = 1;
    int Crf = 18;                // libx264 constant rate factor; 0 is lossless
    std::string Preset = "veryfast";
    int Threads = 0;             // 0 lets the encoder choose
    ColourLayout Layout = ColourLayout::BGRA;  // byte order of the frames handed to Write
};

// The movie is written under a new temporary name beside the file (".<name>.<random>.part") and takes its
// name only when Close finishes it without a failure: a run that fails or stops half-way
// leaves no movie behind, and no movie of an earlier run is replaced by a broken one.
class MovieWriter {
public:
    MovieWriter();
    ~MovieWriter();  // abandons a movie that was not closed
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Starts the movie. Width and height must be even.
    bool Open(const std::string& path, int width, int height, const MovieWriterOptions& options = {});
    // Encodes one CV_8UC4 frame of the opened size (a view into a larger matrix is fine) in
    // the layout of the options. The first failure ends the movie: Close then fails.
    bool Write(const cv::Mat& frame);
    // Drains the encoder, finishes the movie and gives it its name; false (and no movie left
    // behind) when any step failed.
    bool Close();
    // Stops and removes the movie being written.
    void Abandon();

    int64_t FramesWritten() const;
    const std::string& Error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QuillaneBench
