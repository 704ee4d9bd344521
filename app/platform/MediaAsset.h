// A movie file as an asset with tracks, on FFmpeg's demuxers. The asset is loaded once
// (thread-safe, on first use); afterwards every property is constant, so one asset can be
// shared by several readers and threads. Track times are relative to the movie's start (the
// earliest first presentation time of its pictures and sound), so every track's time range
// starts at 0 and a track that starts later keeps its offset.
//
// Decided mapping of FFmpeg's stream data: nominal frame rate = the average frame rate (of a
// table of continued times, over its continued timeline), else the base rate; minimum frame duration = the smallest positive step between the
// sample table's times, else 1 / rate; natural time scale = the time base's denominator;
// preferred transform = the stored track matrix; pixel aspect = the sample aspect ratio;
// field order TT, TB -> top first, BB, BT -> bottom first; format name = the codec's long
// name. Data streams other than time code are not tracks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ImageOps.h"
#include "MediaTime.h"

struct AVCodecParameters;

namespace QuilPlatform {

enum class MediaType { Video, Audio, TimeCode };

// In a stream without an index (a transport stream, where recordings are joined byte for byte),
// a step ahead longer than this between two frames is a break between recordings.
constexpr double kJoinLeapSeconds = 10.0;

enum class FieldDetail { None, TemporalTopFirst, TemporalBottomFirst, SpatialFirstLineEarly, SpatialFirstLineLate };

struct TimeCodeFlags {
    static constexpr uint32_t DropFrame = 1;
    static constexpr uint32_t TwentyFourHourMax = 2;
    static constexpr uint32_t NegTimesOK = 4;
};

struct FormatDescription {
    MediaType mediaType = MediaType::Video;
    uint32_t mediaSubType = 0;  // four-character code, e.g. 'avc1', 'apcn', 'jpeg', 'tmcd'
    // Video
    int width = 0;  // presentation dimensions (no aspect or clean-aperture correction)
    int height = 0;
    bool hasPixelAspectRatio = false;
    int horizontalSpacing = 0;
    int verticalSpacing = 0;
    bool hasFieldCount = false;
    int fieldCount = 0;  // 1 progressive, 2 interlaced
    FieldDetail fieldDetail = FieldDetail::None;
    std::string formatName;  // empty when none
    // Time code
    uint32_t timeCodeFlags = 0;
    uint32_t frameQuanta = 0;
    MediaTime frameDuration;
};

struct MetadataItem {
    std::string key;
    std::string value;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

class AssetTrack {
public:
    int trackID = 0;      // 1-based
    int streamIndex = -1; // the demuxer's stream
    MediaType mediaType = MediaType::Video;
    float nominalFrameRate = 0;
    // The samples of a QuickTime/MPEG-4 track's sample table that are presented (edit lists
    // applied); 0 for other containers, whose index need not list every sample.
    int64_t sampleCount = 0;
    // Some samples that the sample table lists lie beyond the end of the file (a file cut
    // short with its index kept).
    bool dataCut = false;
    MediaTime minFrameDuration;
    MediaTimeRange timeRange = MediaTimeRange::zero();
    int32_t naturalTimeScale = 0;
    Size naturalSize;
    float estimatedDataRate = 0;  // bits per second
    AffineTransform preferredTransform;
    std::vector<std::shared_ptr<const FormatDescription>> formatDescriptions;

    // Demuxer details the readers need.
    int64_t firstTimestamp = 0;  // stream time base
    int timeBaseNum = 1;
    int timeBaseDen = 1;
    std::shared_ptr<AVCodecParameters> codecParameters;

    // The frame table of a video track: the presentation time of every picture the decoder
    // delivers, in order, in stream ticks from the movie's start (firstTimestamp). Built at
    // load from the container's packets (no decoding; empty chunks and discarded samples hold
    // no picture); a tail that does not decode is left out. Empty when the container gives no
    // times, and for other tracks.
    std::vector<int64_t> frameTicks;
    // Every frame of the table starts at n / nominalFrameRate to within a tick of the
    // track's clock: the constant-rate arithmetic places each frame where the table does.
    bool regularFrameTimes = true;
    // The container's times break (joined recordings, a restart, a leap, equal or decreasing
    // times), so the table's times are continued ones, not the container's: a reader knows a
    // frame by its place, the n-th picture the decoder delivers being frame n, and reads from
    // the track's first frame on. A sound track of such a movie is read from its start on, its
    // samples one after another.
    bool continuedTimes = false;
    // No picture has a time and the stream states no frame rate (only its clock's tick): no
    // frame of the track can be placed.
    bool untimed = false;
    // Where the times break between recordings (a join, a restart, a leap), in order: how far
    // the times after each break move, in seconds (the pictures', which the sound shares).
    std::vector<double> breakShifts;

    bool hasFrameTable() const { return !frameTicks.empty(); }
    // Frames follow the table, not the rate's grid (a varying rate, a long or dropped frame, a
    // track that starts after the movie).
    bool followsFrameTable() const { return hasFrameTable() && !regularFrameTimes; }
    // Frame n's presentation time from the movie's start; invalid outside the table.
    MediaTime frameTime(int64_t n) const;
    // The frame shown at t: the last one whose table time lies at or before t (within a
    // microsecond); 0 before the first, frameTicks.size() at or after the track's end.
    int64_t frameAtTime(const MediaTime& t) const;
    // The frames whose table time lies before t.
    int64_t framesBefore(const MediaTime& t) const;
};
using AssetTrackRef = std::shared_ptr<const AssetTrack>;

class MediaAsset {
public:
    static constexpr const char* QuickTimeMetadataFormat = "com.apple.quicktime.mdta";

    static std::shared_ptr<MediaAsset> createWithPath(std::string path);

    const std::string& path() const { return path_; }
    // Loads the asset on first call; false when the file cannot be read as a movie
    // (error() names the cause).
    bool load() const;
    std::string error() const;

    std::vector<AssetTrackRef> tracks() const;
    std::vector<AssetTrackRef> tracksWithMediaType(MediaType type) const;
    MediaTime duration() const;
    // "com.apple.quicktime.mdta" for a QuickTime/MPEG-4 file with metadata items; else none.
    std::vector<std::string> availableMetadataFormats() const;
    std::vector<MetadataItem> metadataForFormat(const std::string& format) const;

private:
    explicit MediaAsset(std::string path) : path_(std::move(path)) {}
    std::string path_;
    mutable std::once_flag once_;
    mutable bool loaded_ = false;
    mutable std::string error_;
    mutable std::vector<AssetTrackRef> tracks_;
    mutable MediaTime duration_;
    mutable bool quickTime_ = false;
    mutable std::vector<MetadataItem> metadata_;
};
using MediaAssetRef = std::shared_ptr<MediaAsset>;

// The text of an FFmpeg error code.
std::string AvErrorText(int code);
// Limits FFmpeg's own console output to errors (process-wide).
void QuietMediaLibraries();

}  // namespace QuilPlatform
