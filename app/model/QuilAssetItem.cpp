/*
 * Loads a movie asset once through a video reader, then serves its facts together with display
 * texts, frame and time conversions, thumbnails and single stills. createWithURLAsset() builds the
 * item and runs load(), which opens the reader, copies what it reports into fields, derives the
 * rest and closes it again. Conversions between frames and time take the video track's frame table
 * when followsFrameTable() holds, and plain frame rate arithmetic otherwise. Values that can
 * change after loading are guarded by mutex_, and their setters send the change notices with the
 * lock released, because observers may read back through getters that take the same lock.
 */
#include "QuilAssetItem.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "ModelPaths.h"
#include "QuilTimeFormat.h"
#include "QuilMediaManager.h"
#include "platform/Dispatch.h"

using namespace QuilPlatform;

namespace QuilModel {

namespace {

std::string Format(const char* format, auto... args) {
    // Text beyond 127 characters is cut by snprintf, which still ends it with a zero.
    char text[128];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

// The size a (non-identity) transform gives a w x h frame.
Size Transformed(const AffineTransform& t, Size s) {
    // Translation is left out and the signs dropped, since only the side lengths matter. A quarter
    // turn (a 0, b 1, c -1, d 0) makes 1920 x 1080 into |-1080| x |1920|, that is 1080 x 1920.
    if (t.isIdentity()) return s;
    return {std::fabs(t.a * s.width + t.c * s.height), std::fabs(t.b * s.width + t.d * s.height)};
}

std::string Lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of UTF-8 text can be when char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

std::shared_ptr<QuilAssetItem> QuilAssetItem::createWithURLAsset(MediaAssetRef asset) {
    // A null asset ends here, as the constructor dereferences it at once to get the path.
    if (!asset) return nullptr;
    std::shared_ptr<QuilAssetItem> item(new QuilAssetItem(std::move(asset)));
    item->load();
    return item;
}

// The path is read through asset_, since the parameter has already been moved from. This relies on
// asset_ being declared before url_ in the class.
QuilAssetItem::QuilAssetItem(MediaAssetRef asset) : asset_(std::move(asset)), url_(asset_->path()) {}

QuilAssetItem::~QuilAssetItem() {
    if (thumbsGenerator_) thumbsGenerator_->cancelAllImageGeneration();
}

// Fills the fields without taking mutex_, which holds only while nobody else has the item, as in
// createWithURLAsset(). When the reader does not open, the lengths become zero and the reader's
// other facts keep their initial values.
void QuilAssetItem::load() {
    assetDuration_ = asset_->load() ? asset_->duration() : MediaTime::zero();
    DesktopFolder();  // the default output folder, made when missing
    reader_ = QuilAVVideoReader::createVideoReader(this);
    const bool open = reader_ && reader_->open() == 0;
    if (open) {
        const auto videos = asset_->tracksWithMediaType(QuilPlatform::MediaType::Video);
        if (!videos.empty()) video_ = videos.front();
    }

    timeRange_ = open ? reader_->timeRange() : MediaTimeRange::zero();
    // The range is only ever shortened: a track range of 10.04 s in an asset of 10.00 s becomes
    // 10.00 s, while a shorter track keeps its own length.
    if (assetDuration_.isNumeric() && MediaTime::compare(timeRange_.duration, assetDuration_) != 0) {
        timeRange_.duration = std::min(timeRange_.duration, assetDuration_);
    }
    const double rangeSeconds = timeRange_.duration.isNumeric() ? timeRange_.duration.seconds() : 0.0;
    streamLength_ = open ? std::min(rangeSeconds, reader_->streamLength()) : 0.0;
    duration_ = durationText(streamLength_);

    if (open) {
        frameCount_ = reader_->frameCount();
        frameRate_ = reader_->frameRate();
        frameSize_ = reader_->frameSize();
        pixelAspectRatio_ = reader_->pixelAspectRatio();
        horizSpacing_ = reader_->pixelAspectRatioHorizSpacing();
        verticalSpacing_ = reader_->pixelAspectRatioVerticalSpacing();
    }
    fps_ = Format("%.03f fps", frameRate_);

    // Display size for the resolution text: the stored size under the track's transform
    // (reading the transform also fixes the reader's own rotation).
    const AffineTransform preferred = open ? reader_->transform() : AffineTransform::identity();
    const Size display = Transformed(preferred, frameSize_);
    rotation_ = open ? reader_->rotationConstant() : 0;
    // The reader's own rotation is handed back to it as the user rotation before userTransform()
    // is asked, so the stored transform starts from the same turn as rotation_.
    if (reader_) reader_->setUserRotationConstant(uint8_t(rotation_));
    storedTransform_ = reader_ ? reader_->userTransform() : AffineTransform::identity();
    resolution_ = Format("%luX%lu: %.03f", (unsigned long)display.width, (unsigned long)display.height, double(float(pixelAspectRatio_)));

    if (open) {
        bitRate_ = reader_->bitRate();
        scanType_ = reader_->scanType();
        formatName_ = reader_->formatName();
        fourCharCode_ = reader_->fourCharCode();
        codecName_ = QuilAVVideoReader::codecName(fourCharCode_);
        videoCodecType_ = reader_->videoCodecType();
        metadata_ = reader_->getMetadata().value_or(std::vector<MetadataItem>{});
        uint32_t flags = 0;
        // The call fills flags, so the drop-frame bit (bit 0) can only be tested after it.
        timecode_ = uint32_t(reader_->timecode(&flags));
        isDropFrame_ = (flags & 1) != 0;
        colorSampling_ = reader_->colorSampling();
        timeScale_ = reader_->naturalTimeScale();
        minFrameDuration_ = reader_->minFrameDuration();
    }
    exportCodec_ = codecName_;
    // A frame duration under a millisecond (or none) is replaced by one frame at the rate,
    // cut to hundredths of a frame per second.
    const double minSeconds = minFrameDuration_.isNumeric() ? minFrameDuration_.seconds() : 0.0;
    // At 30000/1001 frames per second the rate gives 2997 hundredths, so the duration is 100/2997
    // s, or 1001 ticks at a time scale of 30000. A rate under 0.01 gives no hundredths and leaves
    // the duration invalid.
    if (int64_t(minSeconds * 1000) == 0) {
        const int32_t hundredths = int32_t(frameRate_ * 100);
        minFrameDuration_ = hundredths > 0 ? MediaTime::makeWithSeconds(MediaTime::make(100, hundredths).seconds(), timeScale_)
                                           : MediaTime::invalid();
    }
    // The reader is closed but kept, because setRotation() and transform() still ask it for the
    // user transform. The digits are decided last, as they depend on the frame count, rate,
    // drop-frame flag and time range set above.
    if (reader_) reader_->close();
    timeCodeDigits_ = decideTimeCodeDigits();
}

// Returns 0 when the rate's time code gives successive frames rising counts, otherwise the number
// of decimal digits (3 to 7) needed to tell frames apart. An item that follows its frame table
// always takes the digits. The loop visits every frame, so the cost grows with the length of the
// movie.
int QuilAssetItem::decideTimeCodeDigits() const {
    if (frameCount_ <= 0) return 0;
    // Frame by frame: the shortest step between two frames' starts and whether the rate's
    // format counts every frame one label on (a count depends only on the frames between, so
    // counting from frame 0 stands for counting from any In).
    bool ownLabels = !followsFrameTable() && frameRate_ > 0;
    // Stays at this maximum when there is a single frame, which then gives 3 digits if labels are
    // not used.
    int64_t shortest = INT64_MAX;
    int64_t previous = frameNano(0);
    int64_t previousCount = QuilTimeFormat::timeCodeCount(previous, frameRate_, isDropFrame_);
    for (int64_t n = 1; n < frameCount_; ++n) {
        const int64_t nano = frameNano(n);
        shortest = std::min(shortest, nano - previous);
        if (ownLabels) {
            const int64_t count = QuilTimeFormat::timeCodeCount(nano, frameRate_, isDropFrame_);
            ownLabels = count > previousCount;
            previousCount = count;
        }
        previous = nano;
    }
    if (ownLabels) return 0;
    // Frames a unit of the last field or more apart never share its value.
    int digits = 3;
    // Times are in units of 100 ns, so 10000 is one millisecond, the value of the third digit. A
    // shortest step of 4000 (0.4 ms) is under 10000 but not under 1000, which gives 4 digits; a
    // step of 0 runs on to 7.
    for (int64_t unit = 10000; digits < 7 && shortest < unit; unit /= 10) ++digits;
    return digits;
}

MediaTime QuilAssetItem::frameDuration() const {
    const double step = minFrameDuration_.isNumeric() ? minFrameDuration_.seconds() : 0.0;
    // With a frame table, irregular times decide; without one, a shortest step clearly under one
    // frame at the rate does. A step of 1/60 s at 30 frames per second gives 0.5, so 1/30 s is
    // returned instead; the margin of 0.99 lets rounding in a matching step pass.
    const bool offGrid = video_ && video_->hasFrameTable() ? !video_->regularFrameTimes : step * frameRate_ < 0.99;
    if (frameRate_ > 0 && timeScale_ > 0 && offGrid) return MediaTime::makeWithSeconds(1.0 / frameRate_, timeScale_);
    return minFrameDuration_;
}

double QuilAssetItem::frameSeconds(int64_t frame) const {
    if (!followsFrameTable()) return frameStartSeconds(frame, frameRate_);
    if (frame <= 0) return 0.0;
    // The frame just past the last one stands for the end of the movie, so an exclusive end
    // position gets the full duration. If the duration is not numeric, the last frame's start is
    // used.
    if (frame >= int64_t(video_->frameTicks.size())) {
        return timeRange_.duration.isNumeric() ? timeRange_.duration.seconds() : video_->frameTime(int64_t(video_->frameTicks.size()) - 1).seconds();
    }
    return video_->frameTime(frame).seconds();
}

int64_t QuilAssetItem::frameAtSeconds(double seconds) const {
    if (!followsFrameTable()) return frameAtSecondsByRate(seconds, frameRate_);
    if (seconds <= 0) return 0;
    // The time scale of 10000000 gives steps of 100 ns, the same unit as frameNano().
    return video_->frameAtTime(MediaTime::makeWithSeconds(seconds, 10000000));
}

int64_t QuilAssetItem::frameNano(int64_t frame) const {
    // The result counts units of 100 ns. The small addition keeps a quotient that lands a hair
    // under a whole number, such as 999999.9999999, from being floored to the number below.
    if (!followsFrameTable()) return frameRate_ > 0 ? int64_t(std::floor(double(frame) * 1e7 / frameRate_ + 1e-5)) : 0;
    const int64_t count = int64_t(video_->frameTicks.size());
    const MediaTime t = frame < count                     ? video_->frameTime(std::max<int64_t>(0, frame))
                        : timeRange_.duration.isNumeric() ? timeRange_.duration
                                                          : video_->frameTime(count - 1);
    if (!t.isNumeric() || t.timescale <= 0) return 0;
    // The product needs 128 bits, since a tick value above about 9.2e11 would overflow 64. Half
    // the time scale is then added, or subtracted for negative values, to round to the nearest
    // unit: 1001/30000 s is 333666.67 and becomes 333667.
    const __int128 scaled = __int128(t.value) * 10000000;
    return int64_t((scaled + (scaled >= 0 ? t.timescale / 2 : -(t.timescale / 2))) / t.timescale);
}

int64_t QuilAssetItem::frameFromSeconds(double seconds) const {
    if (!followsFrameTable()) return frameAtSeconds(seconds);
    if (seconds <= 0) return 0;
    // Undoes the end case of frameSeconds(): the duration maps back to the frame count, one past
    // the last frame. The tolerance of a microsecond absorbs the rounding of a time that went
    // through seconds.
    if (timeRange_.duration.isNumeric() && seconds >= timeRange_.duration.seconds() - 1e-6) return int64_t(video_->frameTicks.size());
    return video_->framesBefore(MediaTime::makeWithSeconds(seconds, 10000000));
}

uint8_t QuilAssetItem::rotation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uint8_t(rotation_);
}

std::string QuilAssetItem::filename() const { return std::filesystem::path(url_).filename().string(); }

std::string QuilAssetItem::resolution() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolution_;
}

AffineTransform QuilAssetItem::transform() const { return reader_ ? reader_->userTransform() : AffineTransform::identity(); }

// Indexed by the number of quarter turns, so entry 3 is 270°. The list is static, so the returned
// reference stays valid.
const std::vector<std::string>& QuilAssetItem::rotations() {
    static const std::vector<std::string> texts = {"0°", "90°", "180°", "270°"};
    return texts;
}

// An unchanged rotation returns without any notice. Otherwise both keys are announced, because the
// resolution text is derived from the rotation, and observers see the two change together once
// both are stored.
void QuilAssetItem::setRotation(int quarterTurns) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quarterTurns == rotation_) return;
    }
    willChangeValueForKey("rotation");
    willChangeValueForKey("resolution");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rotation_ = quarterTurns;
        // The reader must get the new turn before its user transform is read; the other order
        // would pair the new rotation with the old display size.
        if (reader_) reader_->setUserRotationConstant(uint8_t(quarterTurns));
        storedTransform_ = reader_ ? reader_->userTransform() : AffineTransform::identity();
        const Size display = Transformed(storedTransform_, frameSize_);
        resolution_ = Format("%dX%d: %.03f", int(std::lround(display.width)), int(std::lround(display.height)), pixelAspectRatio_);
    }
    didChangeValueForKey("resolution");
    didChangeValueForKey("rotation");
}

std::string QuilAssetItem::exportCodec() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exportCodec_;
}

// Like the simple setters below, this announces a change even when the value is the same. The lock
// covers only the assignment: holding it during a notice would deadlock an observer that calls the
// getter, as std::mutex is not recursive.
void QuilAssetItem::setExportCodec(const std::string& codec) {
    willChangeValueForKey("exportCodec");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exportCodec_ = codec;
    }
    didChangeValueForKey("exportCodec");
}

std::string QuilAssetItem::exportCodecName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exportCodecName_;
}

void QuilAssetItem::setExportCodecName(const std::string& name) {
    willChangeValueForKey("exportCodecName");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exportCodecName_ = name;
    }
    didChangeValueForKey("exportCodecName");
}

std::vector<QImage> QuilAssetItem::thumbNails() const {
    // The list is copied under the lock, so a caller can go through it while setThumbNails()
    // replaces it. The copies are cheap, since QImage shares its pixels.
    std::lock_guard<std::mutex> lock(mutex_);
    return thumbNails_;
}

void QuilAssetItem::setThumbNails(const std::vector<QImage>& images) {
    willChangeValueForKey("thumbNails");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        thumbNails_ = images;
    }
    didChangeValueForKey("thumbNails");
}

std::string QuilAssetItem::proxyURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyURL_;
}

void QuilAssetItem::setProxyURL(const std::string& url) {
    willChangeValueForKey("proxyURL");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        proxyURL_ = url;
    }
    didChangeValueForKey("proxyURL");
}

bool QuilAssetItem::failedCreation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedCreation_;
}

void QuilAssetItem::setFailedCreation(bool failed) {
    willChangeValueForKey("failedCreation");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failedCreation_ = failed;
    }
    didChangeValueForKey("failedCreation");
}

// The text lasts until the next change of rotation, which builds it anew from the frame size.
void QuilAssetItem::setResolution(const std::string& text) {
    willChangeValueForKey("resolution");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resolution_ = text;
    }
    didChangeValueForKey("resolution");
}

namespace {

// The asset's frames, with every failure reported to the item on the main queue.
class ReportingImageSource : public ImageSource {
public:
    // The item is held weakly because it owns the generator made from this source; a strong
    // pointer back could keep both alive for good.
    ReportingImageSource(std::shared_ptr<ImageSource> source, std::weak_ptr<QuilAssetItem> item)
        : source_(std::move(source)), item_(std::move(item)) {}
    PixelBufferRef copyFrameAtTime(const MediaTime& time, MediaTime* actual, std::string* error) override {
        // The cause is collected locally so that it is reported even when the caller passes no
        // error pointer. It is reported whether or not a frame came back, and on success the
        // caller's error text is cleared.
        std::string cause;
        PixelBufferRef frame = source_->copyFrameAtTime(time, actual, &cause);
        if (!cause.empty()) {
            DispatchQueue::main().async([item = item_, cause] {
                if (auto i = item.lock()) i->reportDataFailure(cause);
            });
        }
        if (error) *error = cause;
        return frame;
    }
    AffineTransform preferredTransform() const override { return source_->preferredTransform(); }
    void setDecodeSizeLimit(Size limit) override { source_->setDecodeSizeLimit(limit); }
    void endOfBatch() override { source_->endOfBatch(); }

private:
    std::shared_ptr<ImageSource> source_;
    std::weak_ptr<QuilAssetItem> item_;
};

}  // namespace

std::string QuilAssetItem::dataFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataFailure_;
}

void QuilAssetItem::reportDataFailure(const std::string& message, const std::string& consequence) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first message is kept and shown, so a damaged movie that fails on many frames
        // raises one alert. The test and the store take the lock separately, so calls must not
        // overlap; ReportingImageSource keeps to this by calling on the main queue.
        if (!dataFailure_.empty() || message.empty()) return;
    }
    willChangeValueForKey("dataFailure");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dataFailure_ = message;
    }
    didChangeValueForKey("dataFailure");
    QuilAlert alert;
    alert.style = 2;  // warning
    alert.title = "The Movie Data Ends Early";
    alert.message = message;
    alert.informativeText = consequence;
    // The job carries its own copy of the alert, so it can be shown even if the item is gone by
    // then.
    alert.buttons = {"Ok"};
    // Shown once the current notification and job have returned.
    DispatchQueue::main().async([alert] { QuilMediaManager::mediaManager()->presentAlert(alert); });
}

// The generator is made once and shared by later callers, so the latest maximum size applies to
// all of them. A change of rotation reaches it only at the next call here, since setRotation()
// does not touch it.
std::shared_ptr<ImageGenerator> QuilAssetItem::thumbsImageGenerator(Size maximumSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thumbsGenerator_) {
        auto source = std::make_shared<ReportingImageSource>(CreateAssetImageSource(asset_), weak_from_this());
        thumbsGenerator_ = asset_ ? ImageGenerator::createWithSource(source) : nullptr;
    }
    if (!thumbsGenerator_) return nullptr;
    thumbsGenerator_->setQuarterTurns(rotation_);
    thumbsGenerator_->setMaximumSize(maximumSize);
    return thumbsGenerator_;
}

QImage QuilAssetItem::getImageAtFrame(uint64_t frame, Size maximumSize) {
    std::shared_ptr<ImageGenerator> generator;
    int turns = 0;
    AffineTransform stored;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stills have a generator of their own, so their size and turn do not disturb the
        // thumbnails. The settings are copied under the lock and the image is made after its
        // release, which keeps a slow decode from blocking the getters.
        if (!stillGenerator_) stillGenerator_ = ImageGenerator::createWithAsset(asset_);
        generator = stillGenerator_;
        turns = rotation_;
        stored = storedTransform_;
    }
    if (!generator) return {};
    Size maximum = maximumSize;
    if (maximum.width == 0 || maximum.height == 0) {
        const Size t = Transformed(stored, maximum);
        maximum = {std::round(t.width) * 0.25, std::round(t.height) * 0.25};
    }
    const MediaTime time = MediaTime::makeWithSeconds(frameSeconds(int64_t(frame)), timeScale_);
    // The frame turned by the item's rotation (the track's own rotation included).
    generator->setQuarterTurns(turns);
    generator->setMaximumSize(maximum);
    return generator->copyImageAtTime(time);
}

// Only the file names count, without regard to case, so files of the same name in different
// folders compare as equal.
int QuilAssetItem::compare(const QuilAssetItem& other) const { return Lower(filename()).compare(Lower(other.filename())); }

std::string QuilAssetItem::durationText(double L) {
    // Whole microseconds first (10.2 is 10.1999... as a double), then hundredths rounded on
    // integers; a carry goes on into seconds, minutes and hours.
    const int64_t micro = std::isfinite(L) && L > 0 ? std::llround(L * 1e6) : 0;
    const int64_t hundredths = (micro + 5000) / 10000;
    const int64_t h = hundredths / 360000;
    const int m = int(hundredths / 6000 % 60);
    const int s = int(hundredths / 100 % 60);
    const int c = int(hundredths % 100);
    // Hours appear only when there are some: 3661.5 s is 366150 hundredths and reads "1h 1m
    // 01.50s".
    if (h > 0) return Format("%dh %dm %02d.%02ds", int(h), m, s, c);
    return Format("%dm %02d.%02ds", m, s, c);
}

int64_t QuilAssetItem::frameAtSecondsByRate(double seconds, double fps) {
    const double m = std::floor(seconds * 1e7);
    // Rounds to the nearest frame, not down: 0.02 s at 30 frames per second is 0.6 and gives frame
    // 1. This lets a start time cut by frameStartSeconds() find its frame again, as 0.0333333 s
    // gives 0.99999, which rounds to 1.
    return int64_t(std::llround(m * 1e-7 * fps));
}

double QuilAssetItem::frameStartSeconds(int64_t frame, double fps) {
    // Starts are cut down to whole units of 100 ns, so frame 1 at 30 frames per second starts at
    // 0.0333333 s.
    const int64_t k = int64_t(std::floor(double(frame) * 1e7 / fps + 1e-5));
    return double(k) * 1e-7;
}

// Reads through the locking getters, so it must not be called with mutex_ held. For the thumbnails
// it answers their number, not the images, and an unknown key gives an invalid QVariant.
QVariant QuilAssetItem::valueForKey(const std::string& key) const {
    if (key == "resolution") return QString::fromStdString(resolution());
    if (key == "rotation") return int(rotation());
    if (key == "exportCodec") return QString::fromStdString(exportCodec());
    if (key == "exportCodecName") return QString::fromStdString(exportCodecName());
    if (key == "thumbNails") return qulonglong(thumbNails().size());
    if (key == "proxyURL") return QString::fromStdString(proxyURL());
    if (key == "failedCreation") return failedCreation();
    if (key == "dataFailure") return QString::fromStdString(dataFailure());
    return {};
}

}  // namespace QuilModel
