/*
 * Gives out the pictures of one video track by frame number, decoding forward in runs and
 * restarting the decoder only when a jump makes that necessary. A read goes through readFrame to
 * seekVideo, which serves it from the cache, decodes on, or starts a new run in updateReader; the
 * picture ends up in imageBufferRef_. These steps share currentReadPosition_, the number of the
 * next frame the run will deliver, with -1 meaning that a new run is needed. The pixel format has
 * to be chosen after opening, because opening resets it, while format probing works only on a
 * closed reader. The state mutex is recursive because locked methods call one another.
 */
#include "QuilAVVideoReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <QtGlobal>
#include <opencv2/imgproc.hpp>

#include "platform/PixelFormat.h"

using namespace QuilPlatform;

namespace {

// Converted frames kept behind the read position, so that short steps back need no new decode run.
constexpr size_t kCacheSize = 4;
// A forward jump shorter than this is decoded through; a longer one restarts the decoder. At
// position 10, frame 209 is reached by reading on and frame 210 by a new run.
constexpr int64_t kReadOnLimit = 200;

// Rates here come from divisions that can give infinity or NaN, which a plain comparison with zero
// would not catch in both cases.
bool IsFinitePositive(double v) { return std::isfinite(v) && v > 0; }

// A pixel buffer over the matrix's memory (kept alive by the buffer); a padded copy when the
// matrix rows are shorter than the format's rows.
PixelBufferRef WrapMat(const cv::Mat& mat, int width, int height, uint32_t format) {
    if (mat.empty()) return nullptr;
    // Rows that are long enough are wrapped without a copy. The lambda holds its own cv::Mat
    // header, whose reference count keeps the pixels alive until the buffer is released.
    if (mat.step[0] >= RowBytes(format, width)) {
        cv::Mat keep = mat;
        return PixelBuffer::createWithBytes(width, height, format, keep.data, keep.step[0], [keep]() mutable { keep.release(); });
    }
    PixelBufferRef buffer = PixelBuffer::create(width, height, format);
    if (!buffer) return nullptr;
    // Only the bytes that both rows have are copied, since the matrix row is the shorter one on
    // this path.
    const size_t row = std::min<size_t>(mat.step[0], buffer->bytesPerRow());
    for (int y = 0; y < height && y < mat.rows; ++y) std::memcpy(buffer->baseAddress() + size_t(y) * buffer->bytesPerRow(), mat.ptr(y), row);
    return buffer;
}

// Matrix over a 4:2:2 buffer in whole pairs (two pixels per Cb,Y,Cr,Y quad).
cv::Mat PairMat(const PixelBufferRef& b) {
    // An odd width is rounded up to a whole pair: 5 pixels give 3 pairs, so a matrix 6 columns
    // wide. The caller cuts the extra column off after the conversion.
    const int pairs = (b->width() + 1) / 2;
    return cv::Mat(b->height(), pairs * 2, CV_8UC2, b->baseAddress(), b->bytesPerRow());
}

}  // namespace

// ---- creation --------------------------------------------------------------------------------

std::shared_ptr<QuilAVVideoReader> QuilAVVideoReader::createVideoReader(const IQuilAssetItem* item) {
    if (item == nullptr) return nullptr;
    std::shared_ptr<QuilAVVideoReader> reader(new QuilAVVideoReader());
    // The asset has to be locked again before each use, so this reader does not keep it alive;
    // once its owner lets go, open() fails with "the asset is gone".
    reader->urlAsset_ = item->urlAsset();
    // The user rotation is applied on the uncached read path only, so a reader that carries a
    // rotation works without the cache.
    reader->useBufferCache_ = false;
    reader->setUserRotationConstant(item->rotation());
    return reader;
}

std::shared_ptr<QuilAVVideoReader> QuilAVVideoReader::createVideoReaderWithURL(const std::string& path) {
    if (path.empty()) return nullptr;
    std::shared_ptr<QuilAVVideoReader> reader(new QuilAVVideoReader());
    // Nobody else owns this asset, so the reader holds it in fileURLAsset_ and urlAsset_ refers to
    // the same object.
    reader->fileURLAsset_ = MediaAsset::createWithPath(path);
    reader->urlAsset_ = reader->fileURLAsset_;
    reader->useBufferCache_ = true;
    return reader;
}

QuilAVVideoReader::~QuilAVVideoReader() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    closeLocked();
}

void QuilAVVideoReader::report(const std::string& text) const {
    lastError_ = text;
    qWarning("QuilAVVideoReader: %s", text.c_str());
}

std::string QuilAVVideoReader::lastError() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return lastError_;
}

// ---- open and close ----------------------------------------------------------------------------

int32_t QuilAVVideoReader::open() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // The probing decoder is kept between format probes, which go straight to openLocked(). A real
    // open marks the end of probing, so it is released here.
    probeSeeker_.reset();
    return openLocked();
}

// Sets up the track, the rate and the frame count; the caller holds the lock. Opening an open
// reader is an error and leaves it open as it was. Format maps and a measured frame rate survive
// from an earlier opening.
int32_t QuilAVVideoReader::openLocked() {
    MediaAssetRef asset = urlAsset_.lock();
    if (!asset) {
        report("the asset is gone");
        return -1;
    }
    if (opened_) {
        report(asset->path() + ": the reader is already open");
        return -1;
    }
    if (!asset->load()) {
        report(asset->error());
        return -1;
    }
    const auto tracks = asset->tracksWithMediaType(MediaType::Video);
    if (tracks.empty()) {
        report(asset->path() + ": no video track");
        return -1;
    }
    track_ = tracks.front();
    if (track_->formatDescriptions.empty()) {
        report(asset->path() + ", track " + std::to_string(track_->trackID) + ": no format description");
        track_.reset();
        return -1;
    }
    formatDescription_ = track_->formatDescriptions.front();
    // A fresh opening starts with no read position, the decoder's own size and format 0, which
    // asks for no particular pixel format. Callers must therefore set format and read size after
    // this point.
    currentReadPosition_ = -1;
    useReadSize_ = false;
    pixelFormatType_ = 0;
    horizSpacing_ = pixelAspectRatioHorizSpacing();
    verticalSpacing_ = pixelAspectRatioVerticalSpacing();
    imageGenSerializationQueue_ = DispatchQueue::global(QueuePriority::Low);
    cancelGenerateCGImage_ = false;
    bufferCache_.clear();
    dropRun();
    sampleBufferRef_.reset();
    imageBufferRef_.reset();
    // This has to precede calcFrameRate(), which gives up with 0 on a reader that is not open.
    opened_ = true;
    // The return value is ignored on purpose: 0 can simply mean that no measuring was needed.
    // frameRate() below then chooses among the available sources.
    calcFrameRate();
    const double rate = frameRate();
    if (!IsFinitePositive(rate)) {
        report(asset->path() + ", track " + std::to_string(track_->trackID) + ": no usable frame rate (" + std::to_string(rate) + ")");
        // opened_ is already true here, and a measuring run may be active, so the failure has to
        // undo both.
        closeLocked();
        return -1;
    }
    // This comes after the rate is settled, because the count may be derived from it.
    calcFrameCount();
    return 0;
}

int32_t QuilAVVideoReader::close() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    closeLocked();
    return 0;
}

// Releases frames and the decode run but keeps track_ and formatDescription_, so size, rate and
// duration can still be asked for after closing. The caller holds the lock.
void QuilAVVideoReader::closeLocked() {
    sampleBufferRef_.reset();
    bufferCache_.clear();
    imageBufferRef_.reset();
    dropRun();
    opened_ = false;
}

bool QuilAVVideoReader::isOpen() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return opened_;
}

// Cancels before letting go of the run. The read position is left alone, so a caller that goes on
// reading has to deal with it.
void QuilAVVideoReader::dropRun() {
    if (videoReader_) videoReader_->cancelReading();
    trackOutput_.reset();
    videoReader_.reset();
}

// ---- properties ------------------------------------------------------------------------------

double QuilAVVideoReader::frameRate() {
    // A measured rate wins over the track's nominal rate, then a measurement is tried, and last
    // the shortest frame duration is inverted: 1001/30000 s gives about 29.97. The result is 0
    // when none of these is usable.
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (useCalcFrameRate_) return calcFrameRate_;
    if (track_ && track_->nominalFrameRate > 0) return track_->nominalFrameRate;
    const double measured = calcFrameRate();
    if (measured > 0) return measured;
    if (minFrameDuration_.isValid() && minFrameDuration_.value != 0) return double(minFrameDuration_.timescale) / double(minFrameDuration_.value);
    return 0;
}

// Measures the rate from the first two frames, once, and remembers it. A result of 0 means "not
// measured", which is not necessarily a failure. The caller holds the lock.
double QuilAVVideoReader::calcFrameRate() {
    if (useCalcFrameRate_) return calcFrameRate_;
    if (!opened_ || !track_) return 0;
    minFrameDuration_ = track_->minFrameDuration;
    const double d = minFrameDuration_.seconds();
    // A frame duration of at least one millisecond is considered usable and needs no decoding:
    // 1/25 s gives 40 and returns here. Zero, shorter and non-finite durations go on to the
    // measurement.
    if (std::isfinite(d) && std::trunc(d * 1000.0) != 0) return 0;
    setPixelFormatType(PixelFormat::ARGB32);
    if (updateReader(0) != 0) return 0;
    SampleBufferRef first = nextSample();
    SampleBufferRef second = first ? nextSample() : nullptr;
    if (!first || !second) return 0;
    // Frames shown at 0.00 s and 0.04 s give 25. Two equal times give infinity, which openLocked()
    // rejects when it checks the rate.
    const double rate = 1.0 / (second->presentationTime.seconds() - first->presentationTime.seconds());
    calcFrameRate_ = rate;
    useCalcFrameRate_ = true;
    if (IsFinitePositive(rate)) minFrameDuration_ = MediaTime::makeWithSeconds(1.0 / rate, naturalTimeScale());
    // nextSample() does not move the position, so the two frames taken from the run started at 0
    // are counted here.
    currentReadPosition_ += 2;
    return rate;
}

// Settles how many frame numbers seekVideo() accepts. The sources are tried from exact to derived:
// the frame table, the sample count, then duration times rate. The caller holds the lock.
void QuilAVVideoReader::calcFrameCount() {
    frameCount_ = 0;
    if (!track_) return;
    // The frame table lists every picture the decoder delivers.
    if (track_->hasFrameTable()) {
        frameCount_ = int64_t(track_->frameTicks.size());
        return;
    }
    MediaTime fd = track_->minFrameDuration;
    double d = fd.seconds();
    const MediaTime duration = track_->timeRange.duration;
    const double nominal = track_->nominalFrameRate;
    // The duration may be cut by up to a tick of its time scale, and a single-precision rate
    // is a hair off: products short of a whole number of frames by less than that count it.
    // A clock as coarse as the frames (an AVI's time base is the frame duration) cuts nothing
    // off: there the slack stays under half a frame, and an exact count stays exact.
    const double countRate = nominal > 0 ? nominal : frameRate();
    // This is one tick of the duration's clock, expressed in frames. Ten frames at 29.97 last
    // 200.2 ticks of 1/600 s, cut to 200, which makes 9.99 frames; the tick is worth 0.05 frames,
    // so the sum of 10.04 is rounded down to the right count of 10.
    const double tick = duration.isNumeric() && duration.timescale > 0 && std::isfinite(countRate) ? countRate / duration.timescale : 0.0;
    const double slack = std::min(tick, 0.5) + 1e-6;
    // A sample table counts the frames exactly, at a constant or a varying rate; it is taken
    // when it agrees with the track's duration to within two frames (a partial table does not).
    if (track_->sampleCount > 0 && nominal > 0 && duration.isNumeric() &&
        std::abs(double(track_->sampleCount) - duration.seconds() * nominal) < 2.0) {
        frameCount_ = track_->sampleCount;
        return;
    }
    // The shortest frame duration is of no use when it is under a millisecond or not finite, and a
    // measured rate outranks it. In these cases the duration is rebuilt from the rate.
    if (!std::isfinite(d) || std::trunc(d * 1000.0) == 0 || useCalcFrameRate_) {
        const float rate = float(frameRate());
        fd = MediaTime::makeWithSeconds(double(1.0f / rate), duration.timescale);
        d = fd.seconds();
    }
    int64_t n1 = 0;
    if (IsFinitePositive(d) && duration.isNumeric() && fd.isNumeric()) {
        // The quotient is carried as a media time whose seconds are really a number of frames,
        // rounded to the frame duration's time scale.
        const double s = duration.multiplyByFloat64(1.0 / d).convertScale(fd.timescale).seconds();
        if (std::isfinite(s) && s > 0) n1 = int64_t(std::floor(s + slack));
    }
    if (nominal > 0 && duration.isNumeric()) {
        const int64_t n2 = int64_t(std::floor(duration.seconds() * nominal + slack));
        // The smaller count wins, because the shortest frame duration overstates the number of
        // frames at a varying rate. Ten seconds with a shortest frame of 1/60 s and a nominal 30
        // give 600 and 300, so the count is 300.
        frameCount_ = std::max<int64_t>(0, std::min(n1, n2));
    } else {
        // Without a nominal rate the count rests on the frame duration alone.
        frameCount_ = n1;
    }
}

MediaTimeRange QuilAVVideoReader::timeRange() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return track_ ? track_->timeRange : MediaTimeRange::zero();
}

double QuilAVVideoReader::streamLength() const {
    const MediaTimeRange r = timeRange();
    return r.duration.isNumeric() ? r.duration.seconds() : 0.0;
}

QuilPlatform::Size QuilAVVideoReader::frameSize() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // The size is worked out once and remembered, with the format description preferred to the
    // track's natural size. Before either is known an empty size is returned and not remembered.
    if (frameSize_) return *frameSize_;
    if (formatDescription_) {
        frameSize_ = Size{double(formatDescription_->width), double(formatDescription_->height)};
    } else if (track_) {
        frameSize_ = track_->naturalSize;
    } else {
        return {};
    }
    return *frameSize_;
}

void QuilAVVideoReader::setFrameReadSize(Size size, bool use) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Repeating the current request keeps the decode run going. Otherwise the position becomes -1,
    // because the size is handed to the decoder only when a run starts.
    if (use == useReadSize_ && size == frameReadSize_) return;
    currentReadPosition_ = -1;
    useReadSize_ = use;
    frameReadSize_ = use ? size : frameSize();
}

int64_t QuilAVVideoReader::bitRate() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return track_ ? int64_t(track_->estimatedDataRate) : 0;
}

double QuilAVVideoReader::pixelAspectRatioHorizSpacing() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // The stored value answers until a format description exists; openLocked() refreshes it right
    // after setting one. A missing or zero spacing counts as 1, so the value can be used as a
    // divisor.
    if (!formatDescription_) return horizSpacing_;
    if (!formatDescription_->hasPixelAspectRatio || formatDescription_->horizontalSpacing == 0) return 1.0;
    return formatDescription_->horizontalSpacing;
}

double QuilAVVideoReader::pixelAspectRatioVerticalSpacing() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!formatDescription_) return verticalSpacing_;
    if (!formatDescription_->hasPixelAspectRatio || formatDescription_->verticalSpacing == 0) return 1.0;
    return formatDescription_->verticalSpacing;
}

double QuilAVVideoReader::pixelAspectRatio() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!formatDescription_ || !formatDescription_->hasPixelAspectRatio) return 1.0;
    const double h = formatDescription_->horizontalSpacing, v = formatDescription_->verticalSpacing;
    // Spacings of 40 and 33 give about 1.21, a pixel wider than it is high. A zero on either side
    // falls back to square pixels.
    return h != 0 && v != 0 ? h / v : 1.0;
}

// Returns 1 when the top or first line comes earlier and 2 when it comes later. 0 covers
// progressive material as well as two-field material whose order the format does not tell.
int64_t QuilAVVideoReader::scanType() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!formatDescription_ || !formatDescription_->hasFieldCount || formatDescription_->fieldCount != 2) return 0;
    switch (formatDescription_->fieldDetail) {
    case FieldDetail::TemporalTopFirst:
    case FieldDetail::SpatialFirstLineEarly:
        return 1;
    case FieldDetail::TemporalBottomFirst:
    case FieldDetail::SpatialFirstLineLate:
        return 2;
    default:
        return 0;
    }
}

std::string QuilAVVideoReader::formatName() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return formatDescription_ ? formatDescription_->formatName : std::string();
}

uint32_t QuilAVVideoReader::fourCharCode() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return formatDescription_ ? formatDescription_->mediaSubType : 0;
}

uint32_t QuilAVVideoReader::videoCodecType() const { return fourCharCode(); }

std::string QuilAVVideoReader::codecName(uint32_t code) {
    // The highest byte is the first character, so 0x61766331 reads "avc1". The explicit length of
    // 4 keeps zero bytes in the string instead of ending it there.
    char text[8];
    std::snprintf(text, sizeof(text), "%c%c%c%c", char((code >> 24) & 0xff), char((code >> 16) & 0xff), char((code >> 8) & 0xff),
                  char(code & 0xff));
    return std::string(text, 4);
}

// Only codes whose sampling is listed here get an answer; an empty string means it is not known
// from the code.
std::string QuilAVVideoReader::colorSampling() const {
    const uint32_t c = videoCodecType();
    if (c == FourCC('a', 'p', '4', 'h')) return "RGB 4:4:4 12";
    if (c == FourCC('a', 'p', 'c', 'h') || c == FourCC('a', 'p', 'c', 'n') || c == FourCC('a', 'p', 'c', 'o') || c == FourCC('a', 'p', 'c', 's')) {
        return "YCbCr 4:2:2 10";
    }
    return "";
}

int32_t QuilAVVideoReader::naturalTimeScale() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!track_) return 0;
    // The start time's scale stands in when the track names none. That can be 0 too, which is why
    // updateReader() has a fallback of its own.
    return track_->naturalTimeScale != 0 ? track_->naturalTimeScale : track_->timeRange.start.timescale;
}

QuilPlatform::MediaTime QuilAVVideoReader::minFrameDuration() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return minFrameDuration_;
}

uint32_t QuilAVVideoReader::pixelFormatType() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return pixelFormatType_;
}

void QuilAVVideoReader::setPixelFormatType(uint32_t format) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Setting the same format again must not disturb a running decode. A real change invalidates
    // the position, which also stops seekVideo() from handing out cached frames converted to the
    // old format.
    if (format == pixelFormatType_) return;
    pixelFormatType_ = format;
    currentReadPosition_ = -1;
}

std::map<uint32_t, uint32_t> QuilAVVideoReader::formatMaps() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return formatMaps_;
}

void QuilAVVideoReader::setFormatMaps(const std::map<uint32_t, uint32_t>& maps) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Merges into the existing map: entries whose keys are not given stay. The map is consulted
    // when a run starts, so a run already going keeps its decoder format.
    for (const auto& [k, v] : maps) formatMaps_[k] = v;
}

void QuilAVVideoReader::mapFormat(uint32_t format, uint32_t readFormat) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    formatMaps_[format] = readFormat;
}

QuilPlatform::AffineTransform QuilAVVideoReader::transform() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!track_) return AffineTransform::identity();
    const AffineTransform t = track_->preferredTransform;
    if (!t.isIdentity() && rotationConstant_ == 0) {
        // Turns the track's matrix into clockwise-counted quarter turns as a side effect of the
        // first query. An angle of 90 degrees becomes (360 - 90) / 90 = 3, while -90 becomes 1 and
        // 180 becomes 2.
        const long rc = std::lround(::atan2f(float(t.b), float(t.a)) * 57.29577951308232);
        rotationConstant_ = uint8_t((rc < 0 ? -rc : (360 - rc) % 360) / 90);
    }
    return t;
}

QuilPlatform::AffineTransform QuilAVVideoReader::userTransform() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return userTransform_;
}

void QuilAVVideoReader::setUserRotationConstant(uint8_t quarterTurns) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // A value above 3 is ignored and the former rotation stays. The matrix and the constant are
    // set together so that they describe the same turn.
    if (quarterTurns > 3) return;
    userRotationConstant_ = quarterTurns;
    userTransform_ = quarterTurns == 0 ? AffineTransform::identity() : AffineTransform::rotation(-M_PI / 2 * quarterTurns);
}

std::optional<std::vector<MetadataItem>> QuilAVVideoReader::getMetadata() const {
    // Only metadata in the QuickTime format is returned; a missing asset and an asset without that
    // format both give no value.
    MediaAssetRef asset = urlAsset();
    if (!asset) return std::nullopt;
    const auto formats = asset->availableMetadataFormats();
    for (const std::string& f : formats) {
        if (f == MediaAsset::QuickTimeMetadataFormat) return asset->metadataForFormat(f);
    }
    return std::nullopt;
}

// Brings a frame number into the range of one day. At 25 frames a second the day has 2160000
// frames, so the value 2160000 wraps to 0. A quanta of 0 leaves no day length to wrap by and gives
// 0.
int32_t QuilAVVideoReader::wrapTimecode(int64_t value, uint32_t flags, uint32_t quanta) {
    if (quanta == 0) return 0;
    int64_t perDay = int64_t(quanta) * 86400;
    // Drop-frame counting skips numbers in every minute except each tenth one, which makes 1440 -
    // 144 = 1296 minutes a day. At 30 two numbers are skipped each time, so a day has 2592000 -
    // 2592 = 2589408.
    if ((flags & TimeCodeFlags::DropFrame) != 0) {
        if (quanta == 30) perDay -= 2 * 1296;
        if (quanta == 60) perDay -= 4 * 1296;
    }
    // Where negative times are allowed they count back from midnight: -1 becomes the last frame of
    // the day. Without that flag they end up as 0 below.
    if ((flags & TimeCodeFlags::NegTimesOK) != 0 && value < 0) value = perDay - 1 - ((-value - 1) % perDay);
    if (value >= perDay) value %= perDay;
    if (value < 0) value = 0;
    return int32_t(value);
}

int32_t QuilAVVideoReader::timecode(uint32_t* flags) {
    MediaAssetRef asset = urlAsset();
    if (!asset) return 0;
    int32_t result = 0;
    for (const AssetTrackRef& track : asset->tracksWithMediaType(MediaType::TimeCode)) {
        std::string error;
        // The timecode track gets an asset reader of its own, so the video run and its position
        // are not disturbed.
        auto reader = AssetReader::create(asset, &error);
        auto output = AssetReaderTrackOutput::create(track, std::nullopt);
        if (!reader || !reader->addOutput(output) || !reader->startReading()) {
            report(reader ? reader->error() : error);
            continue;
        }
        while (SampleBufferRef s = output->copyNextSampleBuffer()) {
            // Four bytes are read below without another check, so shorter samples are passed over.
            if (s->data.size() <= 3) continue;
            const uint8_t* p = s->data.data();
            const FormatDescription* fd = s->formatDescription.get();
            int64_t value = 0;
            if (fd != nullptr && fd->mediaSubType == FourCC('t', 'm', 'c', 'd')) {
                // The bytes are stored highest first. The cast to a signed 32-bit value comes
                // before the widening, so 0xFFFFFFFF is -1 and can be wrapped as a negative time.
                value = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
            } else if (fd != nullptr && fd->mediaSubType == FourCC('t', 'c', '6', '4') && s->data.size() >= 8) {
                uint64_t v = 0;
                for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
                value = int64_t(v);
            }
            const uint32_t f = fd != nullptr ? fd->timeCodeFlags : 0;
            if (flags != nullptr) *flags = f;
            result = wrapTimecode(value, f, fd != nullptr ? fd->frameQuanta : 0);
        }
        reader->cancelReading();
    }
    return result;
}

// ---- decode runs -------------------------------------------------------------------------------

bool QuilAVVideoReader::reading() const { return videoReader_ && videoReader_->status() == AssetReaderStatus::Reading; }

// Takes the next decoded sample without touching currentReadPosition_; callers count it
// themselves. Null means the end of the run as well as a failure, and only a failure is reported.
SampleBufferRef QuilAVVideoReader::nextSample() {
    if (!trackOutput_) return nullptr;
    SampleBufferRef s = trackOutput_->copyNextSampleBuffer();
    if (!s && videoReader_ && videoReader_->status() == AssetReaderStatus::Failed) report(videoReader_->error());
    return s;
}

// Replaces the current run by one that starts at the given frame. The caller holds the lock and
// checks the frame number. The cache is not cleared here, so callers that use it do that first.
int32_t QuilAVVideoReader::updateReader(int64_t frame) {
    if (videoReader_) {
        videoReader_->cancelReading();
        // The status has to be read before the run is dropped. A failed run makes this one call
        // fail too; the next call finds no run and can start afresh.
        const bool failed = videoReader_->status() == AssetReaderStatus::Failed;
        trackOutput_.reset();
        videoReader_.reset();
        if (failed) return -1;
    }
    MediaAssetRef asset = urlAsset_.lock();
    std::string error;
    auto reader = asset ? AssetReader::create(asset, &error) : nullptr;
    if (!reader) {
        report(asset ? error : "the asset is gone");
        currentReadPosition_ = -1;
        return -1;
    }
    // Frame 0 starts at time zero without asking for a rate. calcFrameRate() depends on this,
    // since it starts a run at 0 in order to find the rate.
    MediaTime start = MediaTime::zero();
    // The number is clamped to the last table entry, so a frame past the table starts at its last
    // picture.
    if (frame != 0 && track_ && track_->hasFrameTable()) {
        // The frame's own time: the reader delivers the frames from there on.
        start = track_->frameTime(std::min<int64_t>(frame, int64_t(track_->frameTicks.size()) - 1));
    } else if (frame != 0) {
        const double rate = frameRate();
        if (!IsFinitePositive(rate)) {
            report(asset->path() + ": no usable frame rate");
            currentReadPosition_ = -1;
            return -1;
        }
        // The time is rounded down to units of 100 ns so that the run does not start after the
        // wanted frame: frame 1 at 30 gives 333333 units. The small addend keeps a quotient that
        // should be whole, but came out a hair low, from losing a unit.
        const double t = std::floor(double(frame) * 1e7 / rate + 1e-5);
        start = MediaTime::makeWithSeconds(t * 1e-7, naturalTimeScale() > 0 ? naturalTimeScale() : 600);
    }
    // The run is open-ended, so that later frames can be read from it without a restart.
    reader->setTimeRange({start, MediaTime::positiveInfinity()});
    OutputSettings settings;
    settings.decoderThreads = decoderThreads_.load();
    settings.readAhead = readAhead_.load();
    if (pixelFormatType_ != 0) {
        // A mapped format is decoded in its substitute; the read path then converts the picture to
        // the format that was asked for.
        auto it = formatMaps_.find(pixelFormatType_);
        settings.pixelFormat = it != formatMaps_.end() ? it->second : pixelFormatType_;
    }
    if (useReadSize_) {
        settings.hasSize = true;
        settings.width = int(std::lround(frameReadSize_.width));
        settings.height = int(std::lround(frameReadSize_.height));
    }
    auto output = AssetReaderTrackOutput::create(track_, settings);
    reader->addOutput(output);
    ++decodeRuns_;
    if (!reader->startReading()) {
        report(reader->error());
        currentReadPosition_ = -1;
        return -1;
    }
    // The run is stored only once it has started, so after a failed start there is no run and the
    // position is -1.
    videoReader_ = reader;
    trackOutput_ = output;
    currentReadPosition_ = frame;
    return 0;
}

// Makes sure that the frame can be taken next, either from the cache or from the run. A 0 does not
// promise a picture: the stream may have ended on the way, so callers test reading() afterwards.
int32_t QuilAVVideoReader::seekVideo(int64_t frame) {
    if (frame < 0 || frame >= frameCount_) return -1;
    const int64_t p = currentReadPosition_;
    if (frame == p) return 0;
    // The cache is taken to hold the frames just behind the position: at position 10 with four
    // entries, frames 6 to 9 need no seek.
    if (useBufferCache_ && p >= 0 && p - int64_t(bufferCache_.size()) <= frame && frame <= p) return 0;
    // Reading on requires a run that is still delivering, since a finished one cannot reach a
    // later frame.
    if (p >= 0 && p < frame && frame < p + kReadOnLimit && reading()) {
        while (currentReadPosition_ < frame) {
            SampleBufferRef s = nextSample();
            if (!s) break;
            // Frames passed over on the way are cached as well, so a step back right after the
            // jump is cheap.
            if (useBufferCache_) pushCache(s);
            ++currentReadPosition_;
            if (!reading()) break;
        }
        if (videoReader_->status() == AssetReaderStatus::Failed) {
            currentReadPosition_ = -1;
            return -1;
        }
        return 0;
    }
    // Cache entries are found by their distance from the read position. After a jump the old ones
    // would be taken for frames near the new position.
    bufferCache_.clear();
    return updateReader(frame);
}

void QuilAVVideoReader::pushCache(const SampleBufferRef& sample) {
    if (!sample || !sample->imageBuffer) return;
    // The oldest entry leaves first, which keeps the order that takeFromCache() computes its index
    // from.
    if (bufferCache_.size() >= kCacheSize) bufferCache_.pop_front();
    const PixelBufferRef& image = sample->imageBuffer;
    // A frame already in the requested format is kept as decoded: no copy. Nobody writes
    // into the decoded buffers, and each goes back to its decoder with its last holder.
    const PixelBufferRef entry = pixelFormatType_ == 0 || image->pixelFormatType() == pixelFormatType_
                                     ? image
                                     : convertPixelBuffer(image, pixelFormatType_);
    if (entry) bufferCache_.push_back(entry);
}

PixelBufferRef QuilAVVideoReader::takeFromCache(int64_t frame) {
    const int64_t p = currentReadPosition_;
    // The frame at the read position is not cached yet, so it is decoded now and handed out from
    // the back of the cache.
    if (frame == p) {
        SampleBufferRef s = nextSample();
        if (!s) return nullptr;
        pushCache(s);
        ++currentReadPosition_;
        return bufferCache_.empty() ? nullptr : bufferCache_.back();
    }
    // With position 10 and entries for frames 6 to 9, frame 7 gives 4 - (10 - 7) = 1, the second
    // entry.
    const int64_t index = int64_t(bufferCache_.size()) - (p - frame);
    if (index < 0 || index >= int64_t(bufferCache_.size())) return nullptr;
    return bufferCache_[size_t(index)];
}

PixelBufferRef QuilAVVideoReader::rotateForRead(const PixelBufferRef& buffer) const {
    const uint32_t f = buffer->pixelFormatType();
    int type = -1;
    if (f == PixelFormat::Grey8) type = CV_8UC1;
    else if (f == PixelFormat::UYVY422 || f == PixelFormat::YUYV422) type = CV_8UC2;
    else if (f == PixelFormat::YUV444) type = CV_8UC3;
    else if (f == PixelFormat::ARGB32 || f == PixelFormat::BGRA32 || f == PixelFormat::YUVA4444r || f == PixelFormat::YUVA4444 ||
             f == PixelFormat::YUVA4444y) type = CV_8UC4;
    // Planar buffers and formats without a matrix type listed above are returned unrotated.
    if (type < 0 || buffer->isPlanar()) return buffer;
    const cv::Mat src(buffer->height(), buffer->width(), type, buffer->baseAddress(), buffer->bytesPerRow());
    cv::Mat dst;
    RotateQuarterTurns(src, dst, userRotationConstant_, TurnSense::Clockwise);
    // When source and result share memory nothing was turned. The original buffer is returned,
    // because the source matrix does not own the pixels.
    if (dst.data == src.data) return buffer;
    // The matrix's own columns and rows are used, since a quarter turn swaps width and height.
    PixelBufferRef rotated = WrapMat(dst, dst.cols, dst.rows, f);
    return rotated ? rotated : buffer;
}

// ---- frame reads -------------------------------------------------------------------------------

int32_t QuilAVVideoReader::readFrame(int64_t frame, bool rotate, bool /*copyOnly*/) {
    // The core of the frame reads: leaves the picture in imageBufferRef_ and returns 0, or a
    // negative value. The caller holds the lock. Rotation applies to the uncached path only.
    const int32_t seek = seekVideo(frame);
    bool got = false;
    int32_t conversion = 0;
    if (seek == 0 && reading()) {
        if (useBufferCache_) {
            PixelBufferRef cached = takeFromCache(frame);
            if (cached) {
                imageBufferRef_ = cached;
                got = true;
            }
        } else {
            // The previous picture is let go before the next one is asked for, so that its decoder
            // buffer can be reused.
            imageBufferRef_.reset();
            sampleBufferRef_.reset();
            sampleBufferRef_ = nextSample();
            if (sampleBufferRef_ && sampleBufferRef_->imageBuffer) {
                const PixelBufferRef& image = sampleBufferRef_->imageBuffer;
                if (pixelFormatType_ == 0 || image->pixelFormatType() == pixelFormatType_) {
                    imageBufferRef_ = image;
                } else {
                    imageBufferRef_ = convertPixelBuffer(image, pixelFormatType_);
                    if (!imageBufferRef_) {
                        conversion = -1;
                        report("no conversion from " + PixelFormatName(image->pixelFormatType()) + " to " + PixelFormatName(pixelFormatType_));
                    }
                }
                if (imageBufferRef_ && rotate && userRotationConstant_ != 0) imageBufferRef_ = rotateForRead(imageBufferRef_);
                got = imageBufferRef_ != nullptr;
                // The sample is used up even if its conversion failed, so the position moves on in
                // either case.
                ++currentReadPosition_;
            }
        }
    }
    // A completed run is not treated as an error, because the call that delivered the last frame
    // may also have finished it. A missing, unstarted or failed run resets the position, so the
    // next read begins a new one.
    if (!videoReader_ || videoReader_->status() == AssetReaderStatus::Unknown || videoReader_->status() == AssetReaderStatus::Failed) {
        currentReadPosition_ = -1;
        if (videoReader_ && videoReader_->status() == AssetReaderStatus::Failed) report(videoReader_->error());
        return -1;
    }
    if (seek != 0) return seek;
    if (!got) return -1;
    return conversion;
}

int32_t QuilAVVideoReader::getFrame(int64_t frame, int32_t* planeCount, uint8_t* buffer[3], int32_t width[3], int32_t height[3],
                                    int32_t bytesPerRow[3]) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // The returned pointers lead into the buffer held by imageBufferRef_, so they stay usable only
    // while that buffer is held; the next read replaces it.
    const int32_t rc = readFrame(frame, !useBufferCache_, false);
    if (rc != 0 || !imageBufferRef_) return rc != 0 ? rc : -1;
    const PixelBufferRef& b = imageBufferRef_;
    const size_t planes = b->planeCount();
    if (planeCount != nullptr) *planeCount = int32_t(planes);
    for (size_t i = 0; i < 3; ++i) {
        // A packed picture reports zero planes and is presented as a single one in slot 0. The
        // remaining slots are filled with null and 0, and any output array may be null.
        const bool used = planes == 0 ? i == 0 : i < planes;
        if (buffer != nullptr) buffer[i] = used ? b->baseAddressOfPlane(i) : nullptr;
        if (width != nullptr) width[i] = used ? (planes == 0 ? b->width() : b->widthOfPlane(i)) : 0;
        if (height != nullptr) height[i] = used ? (planes == 0 ? b->height() : b->heightOfPlane(i)) : 0;
        if (bytesPerRow != nullptr) bytesPerRow[i] = used ? int32_t(b->bytesPerRowOfPlane(i)) : 0;
    }
    return 0;
}

QuilPlatform::PixelBufferRef QuilAVVideoReader::getFrameBuffer(int64_t frame) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    const int32_t rc = readFrame(frame, !useBufferCache_, false);
    // The caller gets a share of the same buffer, which may also be a cache entry, so it must be
    // treated as read-only.
    return rc == 0 ? imageBufferRef_ : nullptr;
}

int32_t QuilAVVideoReader::getFrame(int64_t frame, SampleBufferRef* sample) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (sample != nullptr) sample->reset();
    const int64_t p = currentReadPosition_;
    // A step back cannot go through seekVideo() here. At position 10 it would accept frame 8 as
    // cached and return 0, yet the next sample out of the run would be frame 10.
    if (useBufferCache_ && frame != p && !(p >= 0 && frame > p)) {
        // A cached frame is a converted copy; the decoded sample itself is decoded again.
        if (frame < 0 || frame >= frameCount_) return -1;
        bufferCache_.clear();
        const int32_t rc = updateReader(frame);
        if (rc != 0) return rc;
    } else {
        const int32_t rc = seekVideo(frame);
        if (rc != 0) return rc;
    }
    if (!reading()) {
        currentReadPosition_ = -1;
        return -1;
    }
    sampleBufferRef_ = nextSample();
    if (!sampleBufferRef_) {
        // At the end of the run or after a failure the position is dropped, so the next request
        // starts a new run instead of waiting on this one.
        if (!reading()) currentReadPosition_ = -1;
        return -1;
    }
    ++currentReadPosition_;
    if (sample != nullptr) *sample = sampleBufferRef_;
    return 0;
}

// Copies a frame into the caller's memory in one of three layouts: planar pictures as packed
// planes, BGRA32 converted to 4:2:0, and the rest row by row. The picture is not rotated on this
// path.
int32_t QuilAVVideoReader::getFrame(int64_t frame, uint8_t* buffer, size_t bufferSize, int32_t width, int32_t height) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (buffer == nullptr || bufferSize == 0 || width <= 0 || height <= 0) {
        report("getFrame: no buffer or no size");
        return -1;
    }
    const int32_t rc = readFrame(frame, false, true);
    if (rc != 0 || !imageBufferRef_) return rc != 0 ? rc : -1;
    const PixelBufferRef& b = imageBufferRef_;
    if (b->isPlanar()) {
        size_t needed = 0;
        // Counts one byte per sample, the same measure the copy below uses, so the check and the
        // writes agree.
        for (size_t i = 0; i < b->planeCount(); ++i) needed += size_t(b->widthOfPlane(i)) * size_t(b->heightOfPlane(i));
        if (bufferSize < needed) {
            report("getFrame: the buffer holds " + std::to_string(bufferSize) + " bytes, the frame needs " + std::to_string(needed));
            return -1;
        }
        uint8_t* out = buffer;
        for (size_t i = 0; i < b->planeCount(); ++i) {
            // Planes are written directly one after another without row padding, whatever the
            // padding in the source.
            const size_t row = size_t(b->widthOfPlane(i));
            for (int y = 0; y < b->heightOfPlane(i); ++y, out += row) {
                std::memcpy(out, b->baseAddressOfPlane(i) + size_t(y) * b->bytesPerRowOfPlane(i), std::min(row, b->bytesPerRowOfPlane(i)));
            }
        }
        return 0;
    }
    if (b->pixelFormatType() == PixelFormat::BGRA32) {
        // The caller receives 4:2:0 data for a BGRA32 picture, so less room is needed than for the
        // picture itself: 1920 by 1080 takes 3110400 bytes.
        const size_t needed = I420Size(uint32_t(b->width()), uint32_t(b->height()));
        if (bufferSize < needed) {
            report("getFrame: the buffer holds " + std::to_string(bufferSize) + " bytes, the 4:2:0 frame needs " + std::to_string(needed));
            return -1;
        }
        // The conversion takes no row length and expects pixels without gaps, so padded rows have
        // to go through the packed clone below.
        if (b->bytesPerRow() == size_t(b->width()) * 4) {
            return convertRGBA32ToI420(uint32_t(b->width()), uint32_t(b->height()), b->baseAddress(), buffer);
        }
        // Padded rows: pack them first.
        cv::Mat packed = b->mat().clone();
        return convertRGBA32ToI420(uint32_t(b->width()), uint32_t(b->height()), packed.data, buffer);
    }
    // The destination's row length is derived from its size: 921600 bytes for 480 rows make 1920
    // per row. Shorter rows crop the picture at the right, and longer ones keep their remaining
    // bytes untouched.
    const size_t dstRow = bufferSize / size_t(height);
    const size_t frameRow = RowBytes(b->pixelFormatType(), b->width());
    const int rows = std::min(height, b->height());
    if (dstRow == 0 || bufferSize < size_t(rows) * std::min(dstRow, frameRow)) {
        report("getFrame: the buffer is too small for the frame");
        return -1;
    }
    // The smallest of the three lengths bounds the copy, so neither the destination row nor the
    // source row is overrun.
    const size_t row = std::min({dstRow, frameRow, b->bytesPerRow()});
    for (int y = 0; y < rows; ++y) std::memcpy(buffer + size_t(y) * dstRow, b->baseAddress() + size_t(y) * b->bytesPerRow(), row);
    return 0;
}

PixelBufferRef QuilAVVideoReader::getFrameImage(const void*) const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Hands out the picture left by the last read without decoding anything; after closing it is
    // null.
    return imageBufferRef_;
}

// ---- conversions -------------------------------------------------------------------------------

size_t QuilAVVideoReader::I420Size(uint32_t width, uint32_t height) {
    // Chroma sides are rounded up for odd sizes: 5 by 3 needs 15 + 2 * 3 * 2 = 27 bytes. Widening
    // to size_t first keeps large pictures from overflowing 32 bits.
    const size_t cw = (size_t(width) + 1) / 2, ch = (size_t(height) + 1) / 2;
    return size_t(width) * height + 2 * cw * ch;
}

int32_t QuilAVVideoReader::convertRGBA32ToI420(uint32_t width, uint32_t height, const uint8_t* src, uint8_t* dst) {
    if (width <= 1 || height == 0 || src == nullptr || dst == nullptr) return 0;
    const size_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* yPlane = dst;
    // The planes follow one another without gaps in the order Y, Cb, Cr, which is the layout
    // I420Size() measures.
    uint8_t* cbPlane = dst + w * h;
    uint8_t* crPlane = cbPlane + cw * ch;
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* p = src + y * w * 4;
        for (size_t x = 0; x < w; ++x, p += 4) {
            // The source bytes are in the order blue, green, red, alpha, despite the function's
            // name.
            const int b = p[0], g = p[1], r = p[2];
            // Fixed-point luma in video range: black gives 16, and white gives 56228 >> 8 = 219,
            // plus 16 = 235.
            yPlane[y * w + x] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
    }
    for (size_t by = 0; by < ch; ++by) {
        for (size_t bx = 0; bx < cw; ++bx) {
            // One chroma pair stands for a block of 2 by 2 pixels. At odd edges n is 1 or 2; it
            // cannot be 0, because the rounded-up block count still puts the block's first pixel
            // inside the image.
            int sr = 0, sg = 0, sb = 0, n = 0;
            for (size_t dy = 0; dy < 2; ++dy) {
                for (size_t dx = 0; dx < 2; ++dx) {
                    const size_t x = bx * 2 + dx, y = by * 2 + dy;
                    if (x >= w || y >= h) continue;  // odd sizes: the block's pixels inside the image only
                    const uint8_t* p = src + (y * w + x) * 4;
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                    ++n;
                }
            }
            // Adding half of n rounds the average to the nearest value: a sum of 10 over 4 pixels
            // gives 3.
            const int r = (sr + n / 2) / n, g = (sg + n / 2) / n, b = (sb + n / 2) / n;
            // The sum can be negative before the offset of 128 is added: pure red gives -9562 >> 8
            // = -38, so Cb is 90. Pure blue reaches 240.
            cbPlane[by * cw + bx] = uint8_t(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
            crPlane[by * cw + bx] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
    return 0;
}

// Returns a new buffer, or null for a pair of formats it has no route for. Equal formats have no
// route either, so callers compare the formats first and use the picture as it is.
PixelBufferRef QuilAVVideoReader::convertPixelBuffer(const PixelBufferRef& source, uint32_t format) {
    if (!source || source->isPlanar()) return nullptr;
    const uint32_t from = source->pixelFormatType();
    const int w = source->width(), h = source->height();
    cv::Mat out;
    if (from == PixelFormat::ARGB32) {
        const cv::Mat src = source->mat();
        if (format == PixelFormat::BGRA32) {
            out.create(h, w, CV_8UC4);
            // Pairs of source and destination channel: bytes A, R, G, B become B, G, R, A.
            const int pairs[] = {3, 0, 2, 1, 1, 2, 0, 3};
            cv::mixChannels(&src, 1, &out, 1, pairs, 4);
        } else if (format == PixelFormat::Grey8 || format == PixelFormat::BGR24) {
            // OpenCV's colour codes do not cover alpha-first pixels, so the channels are put in
            // BGR order before the grey conversion.
            cv::Mat bgr(h, w, CV_8UC3);
            const int pairs[] = {3, 0, 2, 1, 1, 2};
            cv::mixChannels(&src, 1, &bgr, 1, pairs, 3);
            if (format == PixelFormat::Grey8) cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
            else out = bgr;
        }
    } else if (from == PixelFormat::BGRA32) {
        const cv::Mat src = source->mat();
        if (format == PixelFormat::Grey8) cv::cvtColor(src, out, cv::COLOR_BGRA2GRAY);
        else if (format == PixelFormat::BGR24) cv::cvtColor(src, out, cv::COLOR_BGRA2BGR);
    } else if (from == PixelFormat::UYVY422) {
        const cv::Mat src = PairMat(source);
        cv::Mat full;
        if (format == PixelFormat::BGRA32) cv::cvtColor(src, full, cv::COLOR_YUV2BGRA_UYVY);
        else if (format == PixelFormat::Grey8) cv::cvtColor(src, full, cv::COLOR_YUV2GRAY_UYVY);
        else if (format == PixelFormat::BGR24) cv::cvtColor(src, full, cv::COLOR_YUV2BGR_UYVY);
        // For an odd width the paired matrix is one column too wide; the rectangle cuts the
        // picture back to its real size.
        if (!full.empty()) out = full(cv::Rect(0, 0, w, h));
    }
    if (out.empty()) return nullptr;
    PixelBufferRef wrapped = WrapMat(out, w, h, format);
    return wrapped ? wrapped : PixelBuffer::create(w, h, format);
}

// ---- format negotiation ------------------------------------------------------------------------

bool QuilAVVideoReader::doesSupportFormat(uint32_t format) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Probing opens and closes the reader itself, so an open reader is refused. A false result
    // from an open reader therefore says nothing about the format.
    if (opened_) return false;
    if (openLocked() != 0) return false;
    // This must follow openLocked(), which resets the format to 0.
    setPixelFormatType(format);
    const SampleBufferRef s = probeSample();
    const bool supported = s && s->imageBuffer;
    closeLocked();
    return supported;
}

// Tests a substitution from end to end: decodes one picture in readFormat and really converts it
// to format. It does not enter the pair in the map, and like the other probe it needs a closed
// reader.
bool QuilAVVideoReader::testMapFormat(uint32_t format, uint32_t readFormat) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (opened_) return false;
    if (openLocked() != 0) return false;
    setPixelFormatType(readFormat);
    const SampleBufferRef s = probeSample();
    const bool ok = s && s->imageBuffer && convertPixelBuffer(s->imageBuffer, format) != nullptr;
    closeLocked();
    return ok;
}

// Decodes the first picture in the current format through a decoder that is kept from probe to
// probe. Trying several formats then costs one decoder start, as long as the track stays the same.
QuilAVVideoReader::SampleBufferRef QuilAVVideoReader::probeSample() {
    MediaAssetRef asset = urlAsset_.lock();
    if (!asset || !track_) {
        report(asset ? "no video track" : "the asset is gone");
        return nullptr;
    }
    uint32_t asked = pixelFormatType_;
    // The map is applied as in updateReader(), so a format that is already mapped is probed by way
    // of its substitute.
    if (const auto it = formatMaps_.find(asked); it != formatMaps_.end()) asked = it->second;
    std::string error;
    if (!probeSeeker_ || probeTrack_ != track_) {
        probeSeeker_.reset();
        OutputSettings settings;
        settings.pixelFormat = asked;
        settings.decoderThreads = 1;
        ++decodeRuns_;
        probeSeeker_ = AssetFrameSeeker::create(asset, track_, settings, &error);
        probeTrack_ = track_;
        if (!probeSeeker_) {
            report(error);
            return nullptr;
        }
    } else if (!probeSeeker_->setPixelFormat(asked)) {
        report(asset->path() + ": pixel format " + PixelFormatName(asked) + " is not delivered");
        return nullptr;
    }
    SampleBufferRef sample = probeSeeker_->copyFrameAtTime(MediaTime::zero(), 0.0, &error);
    if (!sample) report(error);
    return sample;
}

// Finds out what the track can deliver and maps the remaining required formats to a base that can
// be converted. The reader must be closed, or the probes answer false and nothing is mapped.
void MapRequiredFormats(QuilAVVideoReader& reader, bool decodeToBase) {
    uint32_t base = 0;
    // The first candidate delivered becomes the base, so the order is a preference. Each of the
    // three has conversions to the required formats other than itself.
    for (uint32_t candidate : {PixelFormat::ARGB32, PixelFormat::BGRA32, PixelFormat::UYVY422}) {
        if (reader.doesSupportFormat(candidate)) {
            base = candidate;
            break;
        }
    }
    if (base == 0) return;
    if (decodeToBase) reader.setPixelFormatType(base);
    for (uint32_t format : {PixelFormat::Grey8, PixelFormat::BGR24, PixelFormat::BGRA32}) {
        // A format the decoder delivers directly needs no substitute. If ARGB32 is the only one
        // delivered, all three required formats are mapped to it.
        if (reader.doesSupportFormat(format)) continue;
        reader.mapFormat(format, base);
        reader.testMapFormat(format, base);
    }
}
