// QuilAssetItem: one imported movie file. At creation it opens a frame reader over the asset,
// reads the movie's properties once, builds the texts shown for it (resolution, duration,
// frame rate) and closes the reader again. Afterwards it serves the clips' frame and time
// arithmetic, the user's quarter-turn rotation, still images and the thumbnail generator.
//
// Created on any thread; from its first publication on it belongs to the main queue (every
// setter and every observation runs there). The fixed properties may be read on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>

#include "bridge/QuilAVVideoReader.h"
#include "platform/ImageGenerator.h"
#include "platform/MediaAsset.h"
#include "platform/MediaTime.h"
#include "platform/Observable.h"

namespace QuilModel {

using QuilPlatform::AffineTransform;
using QuilPlatform::MediaTime;
using QuilPlatform::MediaTimeRange;
using QuilPlatform::Size;

class QuilAssetItem : public QuilPlatform::Observable, public IQuilAssetItem, public std::enable_shared_from_this<QuilAssetItem> {
public:
    // Null for a null asset.
    static std::shared_ptr<QuilAssetItem> createWithURLAsset(QuilPlatform::MediaAssetRef asset);
    ~QuilAssetItem() override;

    // ---- IQuilAssetItem ----
    QuilPlatform::MediaAssetRef urlAsset() const override { return asset_; }
    uint8_t rotation() const override;

    // The file's path (the item's URL) and its last component.
    const std::string& url() const { return url_; }
    std::string filename() const;
    std::shared_ptr<QuilAVVideoReader> reader() const { return reader_; }

    MediaTimeRange timeRange() const { return timeRange_; }
    double streamLength() const { return streamLength_; }
    const std::string& duration() const { return duration_; }
    int64_t frameCount() const { return frameCount_; }
    double frameRate() const { return frameRate_; }
    const std::string& fps() const { return fps_; }
    Size frameSize() const { return frameSize_; }
    double pixelAspectRatio() const { return pixelAspectRatio_; }
    double horizSpacing() const { return horizSpacing_; }
    double verticalSpacing() const { return verticalSpacing_; }
    std::string resolution() const;
    int64_t bitRate() const { return bitRate_; }
    const std::string& formatName() const { return formatName_; }
    uint32_t fourCharCode() const { return fourCharCode_; }
    const std::string& codecName() const { return codecName_; }
    uint32_t videoCodecType() const { return videoCodecType_; }
    const std::vector<QuilPlatform::MetadataItem>& metadata() const { return metadata_; }
    uint32_t timecode() const { return timecode_; }
    bool isDropFrame() const { return isDropFrame_; }
    const std::string& colorSampling() const { return colorSampling_; }
    int32_t timeScale() const { return timeScale_; }
    MediaTime minFrameDuration() const { return minFrameDuration_; }
    // One frame at the item's frame rate, in its time scale: the minimum frame duration for a
    // movie whose frames come at that rate; for one whose frames lie off the rate's grid (its
    // frame table says so; without a table, the shortest step below 0.99 of a frame at the
    // average rate), a frame at the average rate, so that a composition holds one frame per
    // frame of the movie.
    MediaTime frameDuration() const;
    // Whether the frames keep the times of the movie's frame table instead of the rate's grid.
    bool followsFrameTable() const { return video_ && video_->followsFrameTable(); }
    // Frame n's start in seconds: by the rate (frameStartSeconds) where the frames lie on its
    // grid, else the frame table's time (0 for the first frame, the track's end for n at or
    // past the frame count).
    double frameSeconds(int64_t frame) const;
    // The frame shown at a time: the inverse of frameSeconds (by the rate, rounded, where the
    // frames lie on its grid).
    int64_t frameAtSeconds(double seconds) const;
    // The first frame at or after a time (a trim's bound: the frames whose times lie in a range
    // are those from the bound of its start to the bound of its end); by the rate, rounded,
    // where the frames lie on its grid.
    int64_t frameFromSeconds(double seconds) const;
    // Frame n's start in 100-ns units, for time codes (which count from a frame): by the rate
    // where the frames lie on its grid, else the frame table's time converted and rounded once
    // (the first frame's own time too, where frameSeconds counts it from 0; the track's end for
    // n at or past the frame count).
    int64_t frameNano(int64_t frame) const;
    // The form of the item's time codes, decided once from its frame table: 0 where the frames
    // lie on the rate's grid and the format of the rate gives every frame a label of its own
    // (a frame count; at most one frame a count of its time code); else the digits after the
    // "." of each frame's own time ("hh:mm:ss.fff": 3 for milliseconds, more where two frames
    // lie less than a millisecond apart), so that no two frames share a time code.
    int timeCodeDigits() const { return timeCodeDigits_; }
    int64_t scanType() const { return scanType_; }
    // The reader's current user transform (identity without a reader).
    AffineTransform transform() const;
    static const std::vector<std::string>& rotations();

    // Quarter turns (0..3, the reader's sense); a change replaces `resolution`.
    void setRotation(int quarterTurns);

    std::string exportCodec() const;
    void setExportCodec(const std::string& codec);
    std::string exportCodecName() const;
    void setExportCodecName(const std::string& name);
    std::vector<QImage> thumbNails() const;
    void setThumbNails(const std::vector<QImage>& images);
    std::string proxyURL() const;
    void setProxyURL(const std::string& url);
    bool failedCreation() const;
    void setFailedCreation(bool failed);
    void setResolution(const std::string& text);

    // The thumbnail generator, turned by the item's rotation, at the given maximum size. Its
    // failures are reported as data failures (times past a failure of the movie's data get
    // the last frame before it).
    std::shared_ptr<QuilPlatform::ImageGenerator> thumbsImageGenerator(Size maximumSize);
    // The first failure of the movie's data that import, playback or thumbnails met (the
    // reader's message: the movie, the cause and the frame reached; playback and thumbnails
    // stop at the last frame before it); empty while none. The first report is also shown to
    // the user, once, in an alert through the shared media manager, with `consequence` (what
    // the failure means for the clip) below it. Main queue; observable "dataFailure".
    std::string dataFailure() const;
    static constexpr const char* kFailsThere =
        "Playback and thumbnails stop at the last frame that can be read; an analysis or export of the clip fails there.";
    void reportDataFailure(const std::string& message, const std::string& consequence = kFailsThere);
    // The image of a frame, synchronously (a null image when the frame cannot be read). A
    // maximum size with a zero side is taken as the display size times 0.25 on that side:
    // (0, 0) gives the full frame.
    QImage getImageAtFrame(uint64_t frame, Size maximumSize);
    // Orders by lower-case file name: < 0, 0, > 0.
    int compare(const QuilAssetItem& other) const;

    // "%dm %02d.%02ds" below an hour, "%dh %dm %02d.%02ds" from one on, rounded to the
    // nearest hundredth (halves up) on whole microseconds: 10.2 s (10.1999...) reads
    // "0m 10.20s", 59.999 s "1m 00.00s".
    static std::string durationText(double seconds);
    // The frame's start in seconds: floor(n * 10^7 / fps + 10^-5) * 10^-7.
    static double frameStartSeconds(int64_t frame, double fps);
    // The frame at a time by the rate: round(floor(seconds * 10^7) * 10^-7 * fps).
    static int64_t frameAtSecondsByRate(double seconds, double fps);

    QVariant valueForKey(const std::string& key) const override;

private:
    explicit QuilAssetItem(QuilPlatform::MediaAssetRef asset);
    void load();
    std::string displayResolution(bool rounded) const;
    int decideTimeCodeDigits() const;

    QuilPlatform::MediaAssetRef asset_;
    std::string url_;
    std::shared_ptr<QuilAVVideoReader> reader_;
    QuilPlatform::AssetTrackRef video_;  // the first video track
    MediaTime assetDuration_;
    MediaTimeRange timeRange_ = MediaTimeRange::zero();
    double streamLength_ = 0;
    std::string duration_;
    int64_t frameCount_ = 0;
    double frameRate_ = 0;
    std::string fps_;
    Size frameSize_;
    double pixelAspectRatio_ = 1;
    double horizSpacing_ = 1;
    double verticalSpacing_ = 1;
    int64_t bitRate_ = 0;
    std::string formatName_;
    uint32_t fourCharCode_ = 0;
    std::string codecName_;
    uint32_t videoCodecType_ = 0;
    std::vector<QuilPlatform::MetadataItem> metadata_;
    uint32_t timecode_ = 0;
    bool isDropFrame_ = false;
    std::string colorSampling_;
    int32_t timeScale_ = 0;
    MediaTime minFrameDuration_;
    int64_t scanType_ = 0;
    int timeCodeDigits_ = 0;

    mutable std::mutex mutex_;  // the changeable properties below
    int rotation_ = 0;
    std::string resolution_;
    AffineTransform storedTransform_;
    std::string exportCodec_;
    std::string exportCodecName_;
    std::vector<QImage> thumbNails_;
    std::string proxyURL_;
    bool failedCreation_ = false;
    std::shared_ptr<QuilPlatform::ImageGenerator> thumbsGenerator_;
    std::string dataFailure_;
    std::shared_ptr<QuilPlatform::ImageGenerator> stillGenerator_;
};

using QuilAssetItemRef = std::shared_ptr<QuilAssetItem>;

}  // namespace QuilModel
