// Compositions for the bridge's tests: clips laid one after another on one video track, each
// with its own stabilising instruction and deshake object, as playback and export build them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bridge/QuilCustomVideoCompositor.h"
#include "platform/Composition.h"
#include "platform/CompositionReader.h"

namespace TestCompositions {

struct Clip {
    QuilPlatform::MediaAssetRef asset;
    std::shared_ptr<QuilDeshakeObj> deshaker;
};

struct Built {
    std::shared_ptr<QuilPlatform::Composition> composition;
    std::shared_ptr<QuilPlatform::VideoComposition> video;
    std::vector<std::shared_ptr<QuilCustomVideoCompositionInstruction>> instructions;
    std::vector<Clip> clips;  // the instructions hold their deshake objects weakly
};

// The clips' whole video tracks one after another on one composition track, one instruction
// per clip (foreground and unprocessed track the same), render size of the first clip, its
// minimum frame duration, the stabilising compositor. Empty on failure.
Built Storyboard(const std::vector<Clip>& clips);

// Every frame of the movie's first video track as 8-bit four-channel pictures in the given
// pixel format (32 or "BGRA").
std::vector<cv::Mat> ReadFrames(const std::string& path, uint32_t format);

// Writes BGRA pictures as an H.264 movie at 30 frames per second; false on failure.
bool WriteMovie(const std::string& path, const std::vector<cv::Mat>& bgra);

// A shaky 640x360 clip: a steady pan with a position jitter of up to 4 pixels.
std::vector<cv::Mat> ShakyFrames(int frames);

}  // namespace TestCompositions
