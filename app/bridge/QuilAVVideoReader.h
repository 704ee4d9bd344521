// QuilAVVideoReader: the frames of one movie's first video track by frame number, in a pixel
// format the caller chooses, with the track's properties, user quarter-turn rotation and
// still images. Built on the platform layer's asset and asset reader.
//
// Frame reads go through one cursor (the read position); a reader is meant for one user at a
// time, and every operation takes the reader's own lock so that still generation and another
// user never corrupt its state. Every failing operation keeps its cause in lastError()
// (file, track, the media library's message) and logs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "platform/AssetReader.h"
#include "platform/Dispatch.h"
#include "platform/ImageOps.h"
#include "platform/MediaAsset.h"
#include "platform/PixelBuffer.h"

// What the reader uses of an imported asset item: its asset and the user's quarter turns.
class IQuilAssetItem {
public:
    virtual ~IQuilAssetItem() = default;
    virtual QuilPlatform::MediaAssetRef urlAsset() const = 0;
    virtual uint8_t rotation() const = 0;
};

class QuilAVVideoReader : public std::enable_shared_from_this<QuilAVVideoReader> {
public:
    using MediaTime = QuilPlatform::MediaTime;
    using MediaTimeRange = QuilPlatform::MediaTimeRange;
    using PixelBufferRef = QuilPlatform::PixelBufferRef;
    using SampleBufferRef = QuilPlatform::SampleBufferRef;
    using AffineTransform = QuilPlatform::AffineTransform;
    using Size = QuilPlatform::Size;

    // Reader over the item's asset, without buffer cache, user rotation from the item;
    // null for a null item.
    static std::shared_ptr<QuilAVVideoReader> createVideoReader(const IQuilAssetItem* item);
    // Reader over a new asset of the file, with the 4-frame buffer cache; null for an empty path.
    static std::shared_ptr<QuilAVVideoReader> createVideoReaderWithURL(const std::string& path);
    ~QuilAVVideoReader();
    QuilAVVideoReader(const QuilAVVideoReader&) = delete;
    QuilAVVideoReader& operator=(const QuilAVVideoReader&) = delete;

    // 0, or -1 when the asset is gone or unreadable, the reader is already open, there is no
    // video track or format description, or the frame rate is not a finite number above 0.
    int32_t open();
    // Always 0: drops the decode run, the cache and the current frame.
    int32_t close();
    bool isOpen() const;

    // ---- properties ----------------------------------------------------------------------
    double frameRate();
    int64_t frameCount() const { return frameCount_; }
    MediaTimeRange timeRange() const;
    double streamLength() const;
    Size frameSize();
    void setFrameReadSize(Size size, bool use);
    // Decoder threads of the next decode run (0, the default: the decoder's choice). Readers
    // that decode side by side share the cores this way.
    void setDecoderThreads(int threads) { decoderThreads_ = threads < 0 ? 0 : threads; }
    int decoderThreads() const { return decoderThreads_.load(); }
    // Frames the next decode run decodes ahead of the reads (0, the default: the media
    // layer's choice). A reader that reads every frame in order lets decoding run on this
    // far while its caller works on the frame it has.
    void setReadAhead(int frames) { readAhead_ = frames < 0 ? 0 : frames; }
    int readAhead() const { return readAhead_.load(); }
    int64_t bitRate() const;
    double pixelAspectRatioHorizSpacing() const;
    double pixelAspectRatioVerticalSpacing() const;
    double pixelAspectRatio() const;
    // 0 progressive, 1 top field first, 2 bottom field first.
    int64_t scanType() const;
    std::string formatName() const;
    uint32_t fourCharCode() const;
    uint32_t videoCodecType() const;
    static std::string codecName(uint32_t code);
    std::string colorSampling() const;
    int32_t naturalTimeScale() const;
    MediaTime minFrameDuration() const;
    int64_t currentReadPosition() const { return currentReadPosition_.load(); }
    uint32_t pixelFormatType() const;
    void setPixelFormatType(uint32_t format);
    std::map<uint32_t, uint32_t> formatMaps() const;
    void setFormatMaps(const std::map<uint32_t, uint32_t>& maps);
    // The track's preferred transform (identity without a track); derives rotationConstant once.
    AffineTransform transform();
    uint8_t rotationConstant() const { return rotationConstant_; }
    AffineTransform userTransform() const;
    uint8_t userRotationConstant() const { return userRotationConstant_.load(); }
    // 0..3; other values keep the previous rotation.
    void setUserRotationConstant(uint8_t quarterTurns);
    // The asset's QuickTime metadata items; nullopt when the asset offers no such format.
    std::optional<std::vector<QuilPlatform::MetadataItem>> getMetadata() const;
    // Start time code as a frame number (wrapped into one day), and the time-code flags.
    int32_t timecode(uint32_t* flags);
    bool useRandomAccess() const { return false; }
    QuilPlatform::MediaAssetRef urlAsset() const { return urlAsset_.lock(); }
    std::string lastError() const;

    // ---- format negotiation ----------------------------------------------------------------
    // Frames requested in `format` are decoded in `readFormat` and converted.
    void mapFormat(uint32_t format, uint32_t readFormat);
    // Only while closed (else false): opens, decodes one frame in `format`, closes. Probes in a
    // row share one decode of the first frame (each converts it), until the reader is opened.
    bool doesSupportFormat(uint32_t format);
    // Only while closed (else false): opens, decodes one frame in `readFormat` (shared as
    // above), converts it to `format`, closes.
    bool testMapFormat(uint32_t format, uint32_t readFormat);

    // ---- frame reads (0 on success) --------------------------------------------------------
    // The frame in the requested format. *planeCount 0 means one packed plane in element 0.
    // The addresses stay valid until the next read or close (cached frames: until they
    // leave the cache).
    int32_t getFrame(int64_t frame, int32_t* planeCount, uint8_t* buffer[3], int32_t width[3], int32_t height[3],
                     int32_t bytesPerRow[3]);
    // The decoded sample itself, unconverted and unrotated.
    int32_t getFrame(int64_t frame, SampleBufferRef* sample);
    // The frame in the requested format as a buffer the caller may keep (the same pixels the
    // first getFrame gives): the decoded buffer itself when it needs no conversion or
    // rotation, so no copy is made. Null when the read fails.
    PixelBufferRef getFrameBuffer(int64_t frame);
    // A copy of the frame's bytes into the caller's buffer: packed frames row by row (at most
    // the shorter of the two rows), "BGRA" frames as planar 4:2:0. Refused (non-zero) for a
    // buffer smaller than the frame needs.
    int32_t getFrame(int64_t frame, uint8_t* buffer, size_t bufferSize, int32_t width, int32_t height);
    PixelBufferRef getFrameImage(const void* unused = nullptr) const;

    // Packed B,G,R,A (width x 4 bytes per row) to planar 4:2:0: Y (width x height), then Cb and
    // Cr of ceil(width/2) x ceil(height/2) each. Nothing happens for a width of 1 or less.
    static int32_t convertRGBA32ToI420(uint32_t width, uint32_t height, const uint8_t* src, uint8_t* dst);
    static size_t I420Size(uint32_t width, uint32_t height);

    // ---- stills ------------------------------------------------------------------------------
    // Renders the frame as an image on the low-priority global queue and calls `handler` with
    // it on the main queue. A request while another still runs, after a cancel, or whose
    // frame cannot be read is dropped (the handler is never called).
    void generateCGImageAsynchronouslyForFrame(int64_t frame, std::function<void(QImage)> handler);
    // Drops every later still request until the reader is opened again.
    void cancelGenerateCGImage();
    // The buffer turned by the user rotation (counter-clockwise quarter turns) into a new
    // buffer sized by the transform; the buffer itself for the identity, for formats other
    // than 1- and 4-byte ones, or when the transform's size does not fit the turn.
    PixelBufferRef applyTransform(const PixelBufferRef& buffer, const AffineTransform& transform);
    // An image over the buffer's memory (kept alive with it) for "L008" and "BGRA", a converted
    // copy for 32, a null image otherwise.
    static QImage createCGImageFromCVPixelBuffer(const PixelBufferRef& buffer);

    // Stages of still generation, reported to a test probe.
    enum class StillEvent { DroppedBusy, DroppedCancelled, DroppedUnreadable, Locked, Done };
    void setStillProbe(std::function<void(StillEvent)> probe);

    // ---- rules -------------------------------------------------------------------------------
    // The time-code count wrapped into one day of frames at `quanta` (less the dropped frame
    // numbers with the drop-frame flag); never below 0; 0 for a quanta of 0.
    static int32_t wrapTimecode(int64_t value, uint32_t flags, uint32_t quanta);
    // The conversion of a decoded frame to a requested format (32, "BGRA" or "2vuy" decoded);
    // null for a pair outside the table.
    static PixelBufferRef convertPixelBuffer(const PixelBufferRef& source, uint32_t format);

    // Number of decode runs started since creation (diagnostics and tests).
    int64_t decodeRunCount() const { return decodeRuns_.load(); }

private:
    QuilAVVideoReader() = default;

    int32_t seekVideo(int64_t frame);
    int32_t updateReader(int64_t frame);
    int32_t readFrame(int64_t frame, bool rotate, bool copyOnly);
    bool reading() const;
    double calcFrameRate();
    void calcFrameCount();
    SampleBufferRef nextSample();
    // The first frame in the requested format (through the format maps) for a format probe;
    // null, with the cause reported, when it cannot be had.
    SampleBufferRef probeSample();
    void pushCache(const SampleBufferRef& sample);
    PixelBufferRef takeFromCache(int64_t frame);
    PixelBufferRef rotateForRead(const PixelBufferRef& buffer) const;
    void report(const std::string& text) const;
    void dropRun();
    void closeLocked();
    int32_t openLocked();

    mutable std::recursive_mutex stateMutex_;
    std::weak_ptr<QuilPlatform::MediaAsset> urlAsset_;
    QuilPlatform::MediaAssetRef fileURLAsset_;
    QuilPlatform::AssetTrackRef track_;
    std::shared_ptr<const QuilPlatform::FormatDescription> formatDescription_;
    std::shared_ptr<QuilPlatform::AssetReader> videoReader_;
    std::shared_ptr<QuilPlatform::AssetReaderTrackOutput> trackOutput_;
    SampleBufferRef sampleBufferRef_;
    PixelBufferRef imageBufferRef_;
    std::atomic<int64_t> currentReadPosition_{-1};
    uint32_t pixelFormatType_ = 0;
    int64_t frameCount_ = 0;
    bool useReadSize_ = false;
    Size frameReadSize_;
    std::optional<Size> frameSize_;
    double horizSpacing_ = 1.0;
    double verticalSpacing_ = 1.0;
    bool opened_ = false;
    std::deque<PixelBufferRef> bufferCache_;
    bool useBufferCache_ = false;
    QuilPlatform::DispatchQueue imageGenSerializationQueue_;
    std::mutex imageGenMutex_;
    std::atomic<bool> cancelGenerateCGImage_{false};
    std::function<void(StillEvent)> stillProbe_;
    std::map<uint32_t, uint32_t> formatMaps_;
    bool useCalcFrameRate_ = false;
    double calcFrameRate_ = 0;
    MediaTime minFrameDuration_;
    uint8_t rotationConstant_ = 0;
    std::atomic<uint8_t> userRotationConstant_{0};
    AffineTransform userTransform_;
    mutable std::string lastError_;
    std::atomic<int64_t> decodeRuns_{0};
    // Format probes decode the first frame once, on one decoder thread, and convert it for
    // each probe that follows while the reader stays closed; opening drops it.
    std::unique_ptr<QuilPlatform::AssetFrameSeeker> probeSeeker_;
    QuilPlatform::AssetTrackRef probeTrack_;
    std::atomic<int> decoderThreads_{0};
    std::atomic<int> readAhead_{0};
};

// Picks the first of ARGB32, BGRA32 and UYVY422 the reader decodes to as its base format and
// maps Grey8, BGR24 and BGRA32 onto it where the reader lacks them; with `decodeToBase` the
// reader also decodes to the base format. Does nothing when none of the three is supported.
void MapRequiredFormats(QuilAVVideoReader& reader, bool decodeToBase);


// Turns a 4-bytes-per-pixel image by `quarterTurns` counter-clockwise quarter turns into
// *out, sized by the transform {a, b, c, d}: width = round(|a w + c h|), height =
// round(|b w + d h|). 0 on success; -1 for a null image or when memory runs out; -2 when
// the transform's size does not fit the turn count.
int64_t RotateCGImageQuarterTurns(const QImage& image, QImage* out, uint8_t quarterTurns, const QuilPlatform::AffineTransform& transform);
