// Movie writer on FFmpeg's libraries: encodes 32-bit colour frames with libx264 (4:2:0,
// BT.709 tagged) into a container chosen by the file name (.mp4, .mov, .mkv).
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
    int Crf = 18;                // libx264 constant rate factor
    std::string Preset = "veryfast";
    int Threads = 0;             // 0 lets the encoder choose
    ColourLayout Layout = ColourLayout::BGRA;  // byte order of the frames handed to Write
};

class MovieWriter {
public:
    MovieWriter();
    ~MovieWriter();  // closes (and finishes) an open movie
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Creates the file. Width and height must be even. A file that cannot be started is
    // removed again.
    bool Open(const std::string& path, int width, int height, const MovieWriterOptions& options = {});
    // Encodes one CV_8UC4 frame of the opened size in the layout of the options.
    bool Write(const cv::Mat& frame);
    // Drains the encoder and finishes the file; false when any step failed.
    bool Close();

    int64_t FramesWritten() const;
    const std::string& Error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QuillaneBench
