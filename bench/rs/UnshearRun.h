// Rolling-shutter correction of a movie through the engine's six rolling-shutter exports, as
// the application's rolling-shutter pass drives them: the engine pulls frames through its
// frame callback, served from one movie reader per calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "bench/media/MovieReader.h"
#include "bench/media/MovieWriter.h"

namespace QuillaneKit {
class SkewedPan;
}

namespace QuillaneBench {

// Decoded frames of one movie by number, safe to call from several threads at once: each
// thread has its own reader, which reads forward and is reopened to go back.
class MovieFrameSupply {
public:
    explicit MovieFrameSupply(std::string path) : path_(std::move(path)) {}
    // Frame n as BGRA into *frame; false (with Error()) past the end or on a failure.
    bool Frame(int64_t n, cv::Mat* frame);
    int Readers();
    int64_t Opens() const { return opens_.load(); }
    std::string Error();

private:
    struct Slot {
        MovieReader reader;
        int64_t next = 0;  // number of the frame the reader delivers next
        cv::Mat last;
        int64_t lastNumber = -1;
    };
    std::string path_;
    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<Slot>> slots_;
    std::string error_;
    std::atomic<int64_t> opens_{0};
};

struct UnshearRunOptions {
    int32_t Method = 2;        // UJMthTyp_*
    int32_t RenderSystem = 0;  // UJRSYS_*; 0 leaves the default
    int32_t BorderFill = 1;    // UJBFILMD_*
    float FixedSpeed = 0.0f;   // above 0: this shutter speed, no estimate
    int64_t First = 0;
    int64_t End = -1;          // exclusive; -1: the whole movie
    bool Render = true;        // render every frame after the estimate
    // Each corrected frame (BGR) with its number, in order.
    std::function<void(int64_t, const cv::Mat&)> OnFrame;
};

struct UnshearRunResult {
    int32_t Status = 0;   // the first failing export's status
    std::string Failure;  // which export failed
    int32_t Method = 0;   // the method the engine uses
    float MeanSpeed = 0;  // UJVTyp_ShutterMeanSpeed after the estimate
    bool NeedsEstimation = true;
    double EstimateSeconds = 0;
    double RenderSeconds = 0;
    int64_t Rendered = 0;
    int64_t PassedThrough = 0;  // renders answered 1
};

// Needs QuillaneVersion() to have been called. The frame size and rate come from info.
UnshearRunResult RunUnshear(MovieFrameSupply& supply, const MovieInfo& info, int64_t frameCount,
                            const UnshearRunOptions& options);

// The pan's first frames as an H.264 movie at path; its path, or empty (said on stderr) on a failure.
std::string WriteClip(const QuillaneKit::SkewedPan& pan, const std::string& path, int frames,
                      const MovieWriterOptions& options = {});

}  // namespace QuillaneBench
