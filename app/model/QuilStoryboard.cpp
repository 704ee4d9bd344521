/*
 * Turns an ordered list of clips into a composition and a matching video composition for playback
 * and export. Adding, removing or moving a clip, or a change to its trim or proxy, leads to
 * rebuild, which starts a fresh pair and has appendClip put each clip at the current end.
 * updateCanExport then works out whether the movie can be exported. A change of "analyzed" runs
 * only that last step, since it leaves the pair as it is. View modes and export are refused until
 * canExport_ is set.
 */
#include "QuilStoryboard.h"

#include <algorithm>

#include "ModelPaths.h"
#include "bridge/QuilCustomVideoCompositor.h"

using namespace QuilPlatform;

namespace QuilModel {

namespace {

// observeClip and unobserveClip both walk this list, so each registration has its matching
// removal.
const char* const kClipKeys[] = {"startTime", "endTime", "analyzed", "proxyURLAsset"};

// Null for a null asset, a failed load or no track of the type. appendClip takes null as "leave
// this part out", not as an error.
AssetTrackRef FirstTrack(const MediaAssetRef& asset, MediaType type) {
    if (!asset || !asset->load()) return nullptr;
    const auto tracks = asset->tracksWithMediaType(type);
    return tracks.empty() ? nullptr : tracks.front();
}

MediaTime Minimum(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(b, a) < 0 ? b : a; }

}  // namespace

// observeValueForKey compares this pointer, not the text, so registration and removal must pass
// this very constant.
const char* const QuilStoryboard::kClipBindingContext = "ClipBindingContext";

const std::shared_ptr<QuilStoryboard>& QuilStoryboard::storyboard() {
    // Never destroyed, as the shared pool: the clips it holds live to the end of the process.
    static const std::shared_ptr<QuilStoryboard>* const shared = new std::shared_ptr<QuilStoryboard>(create());
    return *shared;
}

// The constructor is private, which std::make_shared could not reach; hence the plain new.
std::shared_ptr<QuilStoryboard> QuilStoryboard::create() { return std::shared_ptr<QuilStoryboard>(new QuilStoryboard()); }

// Rebuilding with no clips gives an empty pair of duration 0, so composition_ and
// videoComposition_ are set from the start.
QuilStoryboard::QuilStoryboard() : outputPath_(DesktopFolder()) { rebuild(); }

// The clips are shared and may outlive the storyboard, while their observer entries hold a raw
// pointer to it.
QuilStoryboard::~QuilStoryboard() {
    for (const QuilClipRef& clip : clips_) unobserveClip(clip);
}

void QuilStoryboard::observeClip(const QuilClipRef& clip) {
    for (const char* key : kClipKeys) clip->addObserver(this, key, ObserveNew, kClipBindingContext);
}

void QuilStoryboard::unobserveClip(const QuilClipRef& clip) {
    for (const char* key : kClipKeys) clip->removeObserver(this, key, kClipBindingContext);
}

std::vector<CompositionTrackRef> QuilStoryboard::tracks() const {
    return composition_ ? composition_->tracksWithMediaType(MediaType::Video) : std::vector<CompositionTrackRef>{};
}

void QuilStoryboard::setVideoSize(Size size) { set("videoSize", videoSize_, size); }

// The first clip sets the movie's size; later ones must match it. Size and frame rate have to be
// settled before rebuild, which copies both into the new pair. The rate only goes up from its
// initial 30: a 24 fps clip leaves it at 30, a 60 fps clip raises it to 60.
bool QuilStoryboard::addClip(const QuilClipRef& clip) {
    if (!clip || clip->storyboard()) return false;
    const Size size = clip->assetItem() ? clip->assetItem()->frameSize() : Size{};
    if (!clips_.empty() && size != videoSize_) return false;
    clip->setStoryboard(true);
    if (clip->assetItem() && clip->assetItem()->frameRate() > frameRate_) frameRate_ = clip->assetItem()->frameRate();
    willChangeValueForKey("clips");
    clips_.push_back(clip);
    didChangeValueForKey("clips");
    observeClip(clip);
    if (clips_.size() == 1) setVideoSize(size);
    rebuild();
    updateCanExport();
    return false;
}

bool QuilStoryboard::removeClip(const QuilClipRef& clip) {
    if (!clip || !clip->storyboard()) return false;
    const auto it = std::find(clips_.begin(), clips_.end(), clip);
    if (it == clips_.end()) return false;
    clip->setStoryboardTrackID(0);
    // addClip refuses a clip that still carries this flag, so clearing it lets the clip be added
    // again.
    clip->setStoryboard(false);
    unobserveClip(clip);
    willChangeValueForKey("clips");
    clips_.erase(it);
    didChangeValueForKey("clips");
    if (clips_.empty()) setVideoSize(videoSize_);  // an emptied storyboard keeps its size
    updateFrameRate();
    rebuild();
    updateCanExport();
    return true;
}

bool QuilStoryboard::moveClip(const QuilClipRef& clip, size_t index) {
    if (!clip || !clip->storyboard()) return false;
    const auto it = std::find(clips_.begin(), clips_.end(), clip);
    if (it == clips_.end()) return false;
    const size_t current = size_t(it - clips_.begin());
    size_t target = clips_.size() - 1;
    // Erasing the clip shifts those after it down by one, hence the correction for a move to the
    // right. With A B C D, moving A to index 2 gives target 1 and B A C D, so A lands before C,
    // which stood at 2. Moving D to index 1 needs no correction and gives A D B C.
    if (index < clips_.size()) target = current < index ? index - 1 : index;
    SystemLog("moveClip: " + clip->clipName() + " toIndex: " + std::to_string(index));
    clip->setStoryboardTrackID(0);
    willChangeValueForKey("clips");
    clips_.erase(it);
    clips_.insert(clips_.begin() + std::ptrdiff_t(target), clip);
    didChangeValueForKey("clips");
    rebuild();
    updateCanExport();
    return true;
}

// Makes new objects instead of editing the old ones, so a holder of the former pair sees no change
// in it. The members must be replaced before the loop because appendClip writes through them, and
// the duration can be read only after it.
void QuilStoryboard::rebuild() {
    auto composition = std::make_shared<Composition>();
    composition->naturalSize = videoSize_;
    auto vc = std::make_shared<VideoComposition>();
    vc->customVideoCompositorFactory = [] { return std::static_pointer_cast<VideoCompositor>(QuilCustomVideoCompositor::create()); };
    vc->renderSize = videoSize_;  // the size travels with the video composition
    // The factor 1000 keeps three decimals of the rate in an integer timescale: 30 gives
    // 1000/30000 s, 47.5 gives 1000/47500 s.
    vc->frameDuration = MediaTime::make(1000, int32_t(frameRate_ * 1000));
    composition_ = composition;
    videoComposition_ = vc;
    for (const QuilClipRef& clip : clips_) appendClip(clip);
    set("duration", duration_, float(composition_->duration().isNumeric() ? composition_->duration().seconds() : 0.0));
    // Replaced only if someone has asked for an item before, and only now that the pair holds all
    // clips.
    if (playerItem_) set("playerItem", playerItem_, std::make_shared<PlayerItem>(composition_, videoComposition_));
}

// The first creation is not announced. A caller that keeps the item must fetch it again on each
// "playerItem" change, as the old one stays on the former pair.
PlayerItemRef QuilStoryboard::playerItem() {
    if (!playerItem_ && composition_ && videoComposition_) playerItem_ = std::make_shared<PlayerItem>(composition_, videoComposition_);
    return playerItem_;
}

bool QuilStoryboard::exportStoryboard() {
    if (!canExport_) return false;
    // The exporter is held weakly: whoever installs it must keep it alive, or the export does not
    // start.
    const auto exporter = exporter_.lock();
    return exporter && exporter->exportStoryboard(*this, composition_, videoComposition_);
}

bool QuilStoryboard::validate() {
    return composition_ && videoComposition_ && ValidateVideoComposition(*videoComposition_, *composition_, this);
}

// In this and the following handlers, true means "go on checking", not that the value is
// acceptable, so one run logs every fault it meets.
bool QuilStoryboard::shouldContinueValidatingAfterFindingInvalidValueForKey(const VideoComposition&, const std::string& key) {
    SystemLog("shouldContinueValidatingAfterFindingInvalidValueForKey: " + key);
    return true;
}

bool QuilStoryboard::shouldContinueValidatingAfterFindingEmptyTimeRange(const VideoComposition& vc, MediaTimeRange range) {
    SystemLog("storyboard: shouldContinueValidatingAfterFindingEmptyTimeRange: " + Describe(vc));
    SystemLog(TimeRangeShow(range));
    return true;
}

bool QuilStoryboard::shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction(const VideoComposition&,
                                                                                       const VideoCompositionInstruction& instruction) {
    SystemLog("shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction: " + Describe(instruction));
    return true;
}

bool QuilStoryboard::shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction(const VideoComposition&,
                                                                                     const VideoCompositionInstruction& instruction,
                                                                                     const Composition& asset) {
    SystemLog("shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction: " + Describe(instruction) + " " + Describe(asset));
    std::string tracks;
    for (const CompositionTrackRef& track : asset.tracks()) tracks += (tracks.empty() ? "" : ", ") + Describe(*track);
    SystemLog("asset.tracks: (" + tracks + ")");
    SystemLog("asset.trackGroups: ()");
    SystemLog("videoCompositionInstruction.requiredSourceTrackIDs: " + DescribeTrackIDs(instruction));
    return true;
}

// Adds one clip at the end of the pair being built, so calls must follow the clip order. A clip
// without a video track returns false and takes up no time, yet stays in clips_; rebuild ignores
// the result.
bool QuilStoryboard::appendClip(const QuilClipRef& clip) {
    const MediaAssetRef asset = clip->assetItem() ? clip->assetItem()->urlAsset() : nullptr;
    const AssetTrackRef video = FirstTrack(asset, MediaType::Video);
    if (!video) return false;
    MediaTimeRange source = clip->timeRange();
    MediaTimeRange proxy = source;
    const AssetTrackRef proxyTrack = FirstTrack(clip->proxyURLAsset(), MediaType::Video);
    if (proxyTrack) {
        // Source and proxy must run equally long. A 10 s trim with a 9.5 s proxy is cut to 9.5 s;
        // with a 12 s proxy it stays 10 s. The proxy is read from its own beginning, whatever the
        // clip's start time, so it has to stand for the trimmed part alone.
        const MediaTime common = Minimum(source.duration, proxyTrack->timeRange.duration);
        source.duration = common;
        proxy = MediaTimeRange::make(proxyTrack->timeRange.start, common);
    }
    // Read before anything is inserted, as each insertion can lengthen the composition. Clips of 4
    // s and 6 s start at 0 and 4; a duration that is not numeric counts as 0.
    const MediaTime start = composition_->duration().isNumeric() ? composition_->duration() : MediaTime::zero();
    clip->setTimelinePos(start.seconds());

    // Every clip's source goes into the first video track, proxies into the second.
    auto videoTrack = [&](size_t slot) {
        // Looked up on each call because clips share these tracks: the first clip creates slot 0
        // and later ones reuse it.
        const auto tracks = composition_->tracksWithMediaType(MediaType::Video);
        if (tracks.size() > slot) return tracks[slot];
        CompositionTrackRef track;
        while (composition_->tracksWithMediaType(MediaType::Video).size() <= slot) track = composition_->addMutableTrack(MediaType::Video);
        return track;
    };
    const CompositionTrackRef sourceTrack = videoTrack(0);
    sourceTrack->insertTimeRange(source, asset, video, start);
    clip->setStoryboardTrackID(sourceTrack->trackID());
    // Without a proxy, foreground and unprocessed picture name the same track.
    CompositionTrackRef foreground = sourceTrack;
    if (proxyTrack) {
        foreground = videoTrack(1);
        foreground->insertTimeRange(proxy, clip->proxyURLAsset(), proxyTrack, start);
    }
    // Each clip with sound gets an audio track of its own, cut to the range already shortened to
    // the proxy so that sound and picture end together.
    if (const AssetTrackRef audio = FirstTrack(asset, MediaType::Audio)) {
        composition_->addMutableTrack(MediaType::Audio)->insertTimeRange(source, asset, audio, start);
    }
    // Covers exactly the clip's stretch of the timeline, so neighbours meet without gap or
    // overlap: 4 s and 6 s clips give 0 to 4 and 4 to 10.
    auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(sourceTrack->trackID(),
                                                                                     MediaTimeRange::make(start, source.duration));
    instruction->setForegroundTrackID(foreground->trackID());
    instruction->setUnprocessedTrackID(sourceTrack->trackID());
    instruction->setDeshaker(clip->deshaker() ? clip->deshaker()->renderObject() : nullptr);
    videoComposition_->instructions.push_back(instruction);
    return true;
}

void QuilStoryboard::updateOnChanges() {
    // Comes first so that observers of "canExport" and the hook find the new pair.
    rebuild();
    updateCanExport();
}

void QuilStoryboard::updateFrameRate() {
    // The rate is never lowered: removing the fastest clip keeps its rate.
    for (const QuilClipRef& clip : clips_) {
        if (clip->assetItem() && clip->assetItem()->frameRate() > frameRate_) frameRate_ = clip->assetItem()->frameRate();
    }
}

void QuilStoryboard::updateCanExport() {
    const bool was = canExport_;
    // all_of is true for an empty list, so emptiness is tested separately.
    const bool now = !clips_.empty() && std::all_of(clips_.begin(), clips_.end(), [](const QuilClipRef& c) { return c->analyzed(); });
    if (now != was) set("canExport", canExport_, now);
    if (now) {
        // Called only on the switch to exportable, not on later calls that find it unchanged.
        if (!was && viewMode_ == 0 && videoViewAnalyzed_) videoViewAnalyzed_();
        return;
    }
    // Runs on every call while a clip is not analysed, not just when exportability is lost.
    // viewMode_ keeps its value throughout.
    for (const QuilClipRef& clip : clips_) {
        const auto& deshaker = clip->deshaker();
        if (!deshaker || (deshaker->displayMode() == 0 && !deshaker->bypass())) continue;
        deshaker->setBypass(true);
        if (clip->quilAnalysis()) clip->quilAnalysis()->updateDeshaker(deshaker);
    }
    if (viewMode_ != 0 && videoViewAnalyzed_) videoViewAnalyzed_();
}

bool QuilStoryboard::updateViewMode(int64_t mode) {
    if (!canExport_) return false;
    set("viewMode", viewMode_, mode);
    if (mode < 0 || mode > 3) return false;
    // Modes 0 and 1 share display 0 and differ only in bypass; 2 gives display 1 and 3 gives
    // display 2, both without bypass.
    const int64_t display = mode <= 1 ? 0 : mode - 1;
    const bool bypass = mode == 0;
    bool changed = false;
    for (const QuilClipRef& clip : clips_) {
        const auto& deshaker = clip->deshaker();
        // Deshakers already in the wanted state are skipped, so a false result can also mean that
        // the mode was set but nothing had to change.
        if (!deshaker || (deshaker->displayMode() == display && deshaker->bypass() == bypass)) continue;
        deshaker->setDisplayMode(display);
        deshaker->setBypass(bypass);
        changed = true;
    }
    return changed;
}

void QuilStoryboard::observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void* context) {
    if (context != kClipBindingContext) return;
    if (key == "analyzed") {
        updateCanExport();
    } else {
        updateOnChanges();
    }
}

// "clips" yields the count, not the list. A key not named here, such as "playerItem", gives an
// invalid QVariant, so its observers must use the accessor.
QVariant QuilStoryboard::valueForKey(const std::string& key) const {
    if (key == "clips") return qulonglong(clips_.size());
    if (key == "duration") return duration_;
    if (key == "canExport") return canExport_;
    if (key == "viewMode") return qlonglong(viewMode_);
    if (key == "outputURL") return QString::fromStdString(outputURL_);
    if (key == "videoSize") return QSizeF(videoSize_.width, videoSize_.height);
    return {};
}

}  // namespace QuilModel
