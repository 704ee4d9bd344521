// Reading a composition's sound as one stream: every segment of every audio track is
// decoded, resampled to 44.1 kHz stereo float and placed at its composition time; the tracks
// are summed (clipped to [-1, 1]) and gaps are silence. An exporter and a player pull the
// mix with readSamples in order from the start of the time range.
//
// Threads: one reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Composition.h"

namespace QuilPlatform {

class AudioMixReader {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;

    // Null when the composition has no audio segment (nothing to read).
    static std::shared_ptr<AudioMixReader> create(std::shared_ptr<const Composition> composition);
    ~AudioMixReader();
    AudioMixReader(const AudioMixReader&) = delete;
    AudioMixReader& operator=(const AudioMixReader&) = delete;

    // Before the first read: the part of the composition read (default: its whole duration).
    void setTimeRange(MediaTimeRange range);
    // Total sample frames of the range at kSampleRate.
    int64_t sampleCount() const;
    // Writes up to maxFrames interleaved stereo frames; returns how many (0 at the end), or
    // -1 when a segment cannot be opened or decoded (error() names it).
    int64_t readSamples(float* interleaved, int64_t maxFrames);
    std::string error() const { return error_; }

    struct TrackState;

private:
    AudioMixReader() = default;
    bool fillTrack(TrackState& track, float* mix, int64_t from, int64_t count);
    std::shared_ptr<const Composition> composition_;
    MediaTimeRange range_;
    int64_t position_ = 0;  // frames read from the range's start
    std::vector<std::unique_ptr<TrackState>> tracks_;
    std::string error_;
};

}  // namespace QuilPlatform
