// Reading an asset's samples in presentation order: one AssetReader per decode run, with one
// track output. A video output decodes frame-exactly from the start of the reader's time range
// (seek to the key frame before it, decode forward, drop earlier frames) and delivers every
// frame at the track's size (or the requested size) in the requested pixel format, whatever
// size the stream's frames take on the way (each is scaled to the output's size): 32,
// "BGRA", "2vuy", "yuvs", "24BG", 24 and "L008" ("L008" from 8-bit YUV is the decoded luma
// plane itself, no copy). It decodes a few frames ahead on a thread of its own. An output
// without settings delivers the track's raw samples (time-code tracks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MediaAsset.h"
#include "MediaTime.h"
#include "PixelBuffer.h"

namespace QuilPlatform {

class SampleBuffer {
public:
    MediaTime presentationTime;
    MediaTime duration;
    std::shared_ptr<const FormatDescription> formatDescription;
    PixelBufferRef imageBuffer;  // video samples
    std::vector<uint8_t> data;   // raw samples
};
using SampleBufferRef = std::shared_ptr<SampleBuffer>;

struct OutputSettings {
    uint32_t pixelFormat = 0;  // 0: the layer's choice ("BGRA")
    bool hasSize = false;
    int width = 0;
    int height = 0;
    int decoderThreads = 0;  // 0: the decoder's choice
    int readAhead = 0;       // frames decoded ahead of the consumer; 0: the layer's default (3)
};

// True for the formats a video output delivers directly.
bool IsDeliveredPixelFormat(uint32_t format);

enum class AssetReaderStatus { Unknown, Reading, Completed, Failed, Cancelled };

class AssetReader;

class AssetReaderTrackOutput {
public:
    // settings: nullopt for raw samples.
    static std::shared_ptr<AssetReaderTrackOutput> create(AssetTrackRef track, std::optional<OutputSettings> settings);
    const AssetTrackRef& track() const { return track_; }
    const std::optional<OutputSettings>& settings() const { return settings_; }
    // The next sample, or null at the end, after a failure or cancel (see the reader's status).
    // A decode error, a damaged frame or movie data that ends before the track does fails the
    // reader once the frames decoded before it are taken; its error names the file, the track
    // and the frame reached.
    SampleBufferRef copyNextSampleBuffer();

private:
    AssetTrackRef track_;
    std::optional<OutputSettings> settings_;
    std::weak_ptr<AssetReader> reader_;
    friend class AssetReader;
};

class AssetReader : public std::enable_shared_from_this<AssetReader> {
public:
    // Null (with *error set) when the asset cannot be loaded.
    static std::shared_ptr<AssetReader> create(MediaAssetRef asset, std::string* error = nullptr);
    ~AssetReader();

    // [start, start + duration); the default is the whole asset. Only before startReading.
    void setTimeRange(MediaTimeRange range);
    // One output per reader; false when there is one already or reading has started.
    bool addOutput(const std::shared_ptr<AssetReaderTrackOutput>& output);
    // Opens the file, seeks and starts decoding; false (status Failed, error() set) otherwise.
    bool startReading();
    // Stops decoding and waits for the decoding thread; status Cancelled unless already
    // Completed or Failed.
    void cancelReading();
    AssetReaderStatus status() const;
    std::string error() const;
    const MediaAssetRef& asset() const { return asset_; }

    struct Run;

private:
    explicit AssetReader(MediaAssetRef asset);
    SampleBufferRef next();
    MediaAssetRef asset_;
    MediaTimeRange range_{MediaTime::zero(), MediaTime::positiveInfinity()};
    std::shared_ptr<AssetReaderTrackOutput> output_;
    std::unique_ptr<Run> run_;
    friend class AssetReaderTrackOutput;
};

// Frames of a video track at chosen times, as stills: one open file and decoder serve every
// request; a request decodes on from the previous one unless a seek lands on a key frame
// beyond what was read (or, without an index, unless it lies kReadOnLimitSeconds or more
// ahead), and only the frame returned is converted. Frames come in the settings' format and
// size, as a reader's would. Calls come one at a time; no thread of its own.
class AssetFrameSeeker {
public:
    static constexpr double kReadOnLimitSeconds = 2.0;

    // Null (with *error set) when the asset cannot be loaded or the decoder not opened.
    static std::unique_ptr<AssetFrameSeeker> create(MediaAssetRef asset, AssetTrackRef track, const OutputSettings& settings,
                                                    std::string* error = nullptr);
    ~AssetFrameSeeker();
    AssetFrameSeeker(const AssetFrameSeeker&) = delete;
    AssetFrameSeeker& operator=(const AssetFrameSeeker&) = delete;

    // The frame shown at `time`: the last one starting at or before time + tolerance (seconds);
    // the first frame for earlier times, the last frame up to a frame and a half after its
    // start. A time past a point where the movie's data fails gives the last frame that decoded
    // before it, with *error naming the failure (the movie and the frame reached). Null with
    // *error set when there is none or decoding failed (the next request then seeks afresh).
    SampleBufferRef copyFrameAtTime(const MediaTime& time, double tolerance, std::string* error = nullptr);
    // Frames from now on in `format` (0: "BGRA"), at the same size; the frame already decoded is
    // converted again, not decoded again. False, with nothing changed, for a format that is not
    // delivered.
    bool setPixelFormat(uint32_t format);

    struct State;

private:
    AssetFrameSeeker();
    std::unique_ptr<State> s_;
};

}  // namespace QuilPlatform
