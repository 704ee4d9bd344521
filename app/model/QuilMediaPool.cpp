/*
 * Holds the clips and the asset items they share, imports movies, tracks the selection and builds
 * what the player shows. An import is checked on a worker and returns to the main queue as steps
 * that end in finishAdd, failedAdd or cloneClip, after which the falling file count raises
 * addFilesCompleted. The selection is kept twice, as positions in the filtered and sorted order
 * and as a weak pointer to the clip, and both must be brought up to date when clips change.
 * Members are changed without a lock, so that has to happen on the main queue.
 */
#include "QuilMediaPool.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge/QuilCustomVideoCompositor.h"
#include "platform/Composition.h"
#include "platform/Dispatch.h"
#include "platform/MediaProbe.h"

using namespace QuilPlatform;

namespace QuilModel {

const std::shared_ptr<QuilMediaPool>& QuilMediaPool::mediaPool() {
    // Never destroyed: its clips live to the end of the process, so that no exit handler
    // destroys a clip (and its analysis) after state the clip reads has gone.
    static const std::shared_ptr<QuilMediaPool>* const shared = new std::shared_ptr<QuilMediaPool>(create());
    return *shared;
}

// addFile needs weak_from_this(), which yields a usable pointer only when a shared_ptr owns the
// pool, so pools are made here.
std::shared_ptr<QuilMediaPool> QuilMediaPool::create() { return std::shared_ptr<QuilMediaPool>(new QuilMediaPool()); }

QuilMediaPool::~QuilMediaPool() = default;

// ---- import --------------------------------------------------------------------------------

namespace {

// Why a probed file cannot be imported; empty when it can.
std::string ImportFailureCause(const MovieProbe& probe, const std::string& path) {
    // The first reason that applies is the one reported, so specific causes come before general
    // ones: a movie without its index is told as such and not as unreadable, and the frame size is
    // judged only once there is a video track.
    if (probe.indexMissing) return kMovieIndexMissing;
    if (!probe.readable) {
        // A file that opens but is no movie by its contents is not one; anything else is a
        // movie (or a file) that cannot be read.
        const bool opens = std::ifstream(path, std::ios::binary).is_open();
        return opens && !LooksLikeMovieFile(path) ? "not a movie" : "cannot be read";
    }
    if (probe.isProtected) return "protected";
    if (!probe.hasVideo) return "no video track";
    if (probe.tooLarge) {
        return "frames of " + std::to_string(probe.width) + "x" + std::to_string(probe.height) + " pixels, larger than the " +
               std::to_string(kLargestFrameSide) + " pixels a side that can be stabilised";
    }
    if (probe.untimed) return "no picture has a time and no frame rate is stated: its frames cannot be placed";
    // Catches a movie that passed each check above and still cannot be played.
    if (!probe.playable) return "cannot be read";
    return {};
}

}  // namespace

// Announces the key even when the flag is already true, so observers get a pulse for each step of
// an import.
void QuilMediaPool::tick() {
    willChangeValueForKey("importingInProgress");
    importingInProgress_ = true;
    didChangeValueForKey("importingInProgress");
}

// Starts the import of one file and returns before it ends. The outcome is told through
// addFilesCompleted and failedToLoadMedia, not through the return value. Refusals and clones found
// at once are posted to the main queue too, so a caller can finish its own set-up before it hears
// of the end.
bool QuilMediaPool::addFile(const std::string& path, const std::vector<QuilClipRef>& replacing) {
    if (path.empty()) return false;
    // Set directly, without a notification, so what observers hear is the later change to true.
    // The count starts at 1 so that the single step down to 0 ends the import.
    addFilesCompleted_ = false;
    filesToAdd_ = 1;
    failedToLoadMedia_.clear();
    failureCauses_.clear();
    // Each import takes its own number, and posted steps compare it before they act. If import 5
    // starts while the worker of import 4 is still reading, the steps of 4 find 5 and do nothing,
    // so they can neither add a clip nor lower the new count.
    const uint64_t serial = ++importSerial_;
    tick();
    set("currentImportURL", currentImportURL_, path);

    // Posted work holds the pool weakly, so a running import does not keep it alive; once it is
    // gone the steps do nothing.
    std::weak_ptr<QuilMediaPool> weak = weak_from_this();
    // What is no regular file is refused before anything opens it: a named pipe's opening waits
    // for a writer that may never come, a device's data need never end.
    if (std::string cause = NotRegularFileCause(path); !cause.empty()) {
        std::fprintf(stderr, "import of %s refused: %s\n", path.c_str(), cause.c_str());
        DispatchQueue::main().async([weak, path, cause, serial] {
            auto pool = weak.lock();
            if (pool && pool->importSerial_ == serial) pool->failedAdd(path, cause);
        });
        return false;
    }
    // A movie already in the pool is cloned with its settings instead of being read again. Clips
    // about to be replaced are passed over: cloning one would carry its settings and asset item
    // into the new import.
    if (QuilClipRef found = findClipUsingSameAsset(path, replacing)) {
        // The strong reference to the found clip keeps it usable even if it leaves the pool before
        // this runs.
        DispatchQueue::main().async([weak, found, serial] {
            auto pool = weak.lock();
            if (!pool || pool->importSerial_ != serial) return;
            // The clone is inserted before the count falls, so it is in the pool when completion
            // is announced.
            pool->cloneClip(found);
            pool->setFilesToAdd(pool->filesToAdd_ - 1);
        });
        return false;
    }
    // The checks and the item's reading run on a worker; every change lands on the main queue.
    DispatchQueue::global(QueuePriority::Default).async([weak, path, serial] {
        // Wraps a step so that it runs on the main queue, with the pool alive and the import still
        // current. The worker must change the pool only through this and never touch it directly.
        auto onMain = [weak, serial](std::function<void(QuilMediaPool&)> step) {
            DispatchQueue::main().async([weak, serial, step = std::move(step)] {
                auto pool = weak.lock();
                if (pool && pool->importSerial_ == serial) step(*pool);
            });
        };
        // Asked again just before the file is opened: it may have been replaced meanwhile.
        if (std::string cause = NotRegularFileCause(path); !cause.empty()) {
            std::fprintf(stderr, "import of %s refused: %s\n", path.c_str(), cause.c_str());
            onMain([path, cause](QuilMediaPool& pool) { pool.failedAdd(path, cause); });
            return;
        }
        MediaAssetRef asset = MediaAsset::createWithPath(path);
        const MovieProbe probe = ProbeMovie(asset);
        onMain([](QuilMediaPool& pool) { pool.tick(); });
        if (std::string cause = ImportFailureCause(probe, path); !cause.empty()) {
            // The log gets the probe's own error, while the pool keeps the cause worded for the
            // user.
            std::fprintf(stderr, "import of %s refused: %s\n", path.c_str(),
                         probe.isProtected ? "protected content" : probe.error.c_str());
            onMain([path, cause](QuilMediaPool& pool) { pool.failedAdd(path, cause); });
            return;
        }
        QuilAssetItemRef item = QuilAssetItem::createWithURLAsset(asset);
        // A movie whose data ends early is told of at its import, whichever import it came by
        // and whatever its container.
        const auto videos = asset->tracksWithMediaType(MediaType::Video);
        // Only the first video track is judged. The empty test has to come first, as front() on an
        // empty list is undefined.
        const bool cut = !videos.empty() && videos.front()->dataCut;
        // Counted on the worker and passed along as a number, so the main queue does not have to
        // ask for it.
        const int64_t frames = item ? item->frameCount() : 0;
        onMain([item, cut, path, frames](QuilMediaPool& pool) {
            // Reported before finishAdd makes a clip from the item and announces it.
            if (cut && item) {
                item->reportDataFailure(path + ": the movie data ends early (file cut short); the clip holds its first " +
                                            std::to_string(frames) + " frames, those whose data is there",
                                        "Playback, analysis and export take every one of those frames.");
            }
            pool.tick();
            pool.finishAdd(item);
        });
    });
    return false;
}

// The asset item and the clip are in place before the count falls, because lowering it to 0
// announces completion.
void QuilMediaPool::finishAdd(const QuilAssetItemRef& item) {
    assets_.push_back(item);
    addClipsObject(QuilClip::createClip(item));
    tick();
    set("currentImportURL", currentImportURL_, item->url());
    setFilesToAdd(filesToAdd_ - 1);
}

// The two lists run in parallel: cause i belongs to path i. Both are filled before the count
// falls, since the import manager reads them when completion is announced.
void QuilMediaPool::failedAdd(const std::string& path, const std::string& cause) {
    failedToLoadMedia_.push_back(path);
    failureCauses_.push_back(cause);
    setFilesToAdd(filesToAdd_ - 1);
}

void QuilMediaPool::setFilesToAdd(uint64_t count) {
    // An unchanged count sends nothing, so completion is not announced a second time.
    if (count == filesToAdd_) return;
    set("filesToAdd", filesToAdd_, count);
    tick();
    // Must stay last. An observer may start the next file from inside this notification, as the
    // import manager does, and that resets the count and the flag; anything done afterwards would
    // act on the new import.
    if (count == 0) set("addFilesCompleted", addFilesCompleted_, true);
}

QuilClipRef QuilMediaPool::findClipUsingSameAsset(const std::string& path, const std::vector<QuilClipRef>& except) const {
    // Paths are compared as text, and the first match in pool order wins.
    for (const QuilClipRef& clip : clips_) {
        if (clip->assetItem() && clip->assetItem()->url() == path &&
            std::find(except.begin(), except.end(), clip) == except.end())
            return clip;
    }
    return nullptr;
}

QuilAssetItemRef QuilMediaPool::findAsset(const std::string& path) const {
    for (const QuilAssetItemRef& item : assets_) {
        if (item->url() == path) return item;
    }
    return nullptr;
}

// ---- clips ---------------------------------------------------------------------------------

std::vector<QuilClipRef> QuilMediaPool::arrangedClips() const {
    // Built anew at each call. Positions in selection_ refer to this order and not to clips_: with
    // clips A, B, C and a filter that hides A, position 0 is B, whose pool index is 1.
    std::vector<QuilClipRef> arranged;
    for (const QuilClipRef& clip : clips_) {
        if (!filter_ || filter_(*clip)) arranged.push_back(clip);
    }
    // The stable sort leaves clips that compare equal in pool order, so their positions do not
    // jump between calls.
    if (sorter_) std::stable_sort(arranged.begin(), arranged.end(), [this](const QuilClipRef& a, const QuilClipRef& b) { return sorter_(*a, *b); });
    return arranged;
}

// The index counts in the arranged order, unlike the insert and remove below, which count in
// clips_. Beyond the end it gives null.
QuilClipRef QuilMediaPool::objectInClipsAtIndex(size_t index) const {
    const std::vector<QuilClipRef> arranged = arrangedClips();
    return index < arranged.size() ? arranged[index] : nullptr;
}

void QuilMediaPool::insertObjectInClipsAtIndex(const QuilClipRef& clip, size_t index) {
    if (!clip) return;
    willChangeValueForKey("clips");
    // An index past the end appends: 9 in a pool of 3 clips inserts at 3.
    clips_.insert(clips_.begin() + std::ptrdiff_t(std::min(index, clips_.size())), clip);
    didChangeValueForKey("clips");
}

void QuilMediaPool::removeObjectFromClipsAtIndex(size_t index) {
    if (index >= clips_.size()) return;
    QuilClipRef selected = selectedClip_.lock();
    if (selected == clips_[index]) {
        // The clip is forgotten before the notifications, so observers do not find it still
        // selected. With the local pointer null too, the search further down finds nothing and
        // falls to position 0.
        selectedClip_.reset();
        selected.reset();
    }
    willChangeValueForKey("clips");
    clips_.erase(clips_.begin() + std::ptrdiff_t(index));
    didChangeValueForKey("clips");
    // The selection follows the selected clip to its new position in the arranged order, or
    // falls to the first arranged clip.
    const std::vector<QuilClipRef> arranged = arrangedClips();
    std::set<size_t> selection;
    if (!arranged.empty()) {
        // With A, B, C arranged and C selected at 2, removing A moves the selection to 1. Removing
        // a selected B sends it to 0, which is A.
        const auto it = std::find(arranged.begin(), arranged.end(), selected);
        const size_t p = it == arranged.end() ? 0 : size_t(it - arranged.begin());
        selection.insert(p);
        selectedClip_ = arranged[p];
    } else {
        selectedClip_.reset();
    }
    set("selection", selection_, selection);
}

QuilClipRef QuilMediaPool::cloneClip(const QuilClipRef& source) {
    if (!source) return nullptr;
    // The clone shares the source's asset item, so the movie is not opened again, and removal must
    // check for other users before the item is dropped.
    QuilClipRef clip = QuilClip::createClip(source->assetItem());
    clip->copyClipSettings(source.get());
    clip->setStartTime(source->startTime());
    clip->setEndTime(source->endTime());

    const QuilAssetItemRef& item = source->assetItem();
    // A name counts as taken only among clips of the same asset item, so clips of different movies
    // may bear the same name.
    auto taken = [&](const std::string& name) {
        return std::any_of(clips_.begin(), clips_.end(), [&](const QuilClipRef& c) { return c->assetItem() == item && c->clipName() == name; });
    };
    // The file name without its extension is tried first. While that is taken, the clip's own name
    // with a number follows, (1), then (2), until one is free.
    std::string candidate = item ? std::filesystem::path(item->url()).stem().string() : clip->clipName();
    for (unsigned long n = 1; taken(candidate); ++n) {
        char text[512];
        std::snprintf(text, sizeof(text), "%s (%lu)", clip->clipName().c_str(), n);
        candidate = text;
    }
    clip->setCloneClipName(candidate);

    const auto it = std::find(clips_.begin(), clips_.end(), source);
    // The clone goes right behind its source: a source at 2 puts it at 3. If the source is not in
    // the pool, it goes to the end.
    const size_t at = it == clips_.end() ? clips_.size() : std::min(size_t(it - clips_.begin()) + 1, clips_.size());
    insertObjectInClipsAtIndex(clip, at);
    return clip;
}

// Refuses null, a clip of another pool and one being exported. A storyboard clip is removed here,
// while removeClips keeps it.
bool QuilMediaPool::removeClip(const QuilClipRef& clip) {
    const auto it = std::find(clips_.begin(), clips_.end(), clip);
    if (!clip || it == clips_.end() || clip->exporting()) return false;
    // Copied now because it is compared with the remaining clips after this one has left.
    const QuilAssetItemRef item = clip->assetItem();
    clip->cancelAnalyze();
    removeObjectFromClipsAtIndex(size_t(it - clips_.begin()));
    // The removal above only stored the new pointer. Passing it through the setter marks that clip
    // as selected and announces the key.
    setSelectedClip(selectedClip());
    const bool used = std::any_of(clips_.begin(), clips_.end(), [&](const QuilClipRef& c) { return c->assetItem() == item; });
    if (!used) removeAsset(item);
    return true;
}

// Hands over clips_ itself by reference, so removeClips may read its argument only before it
// replaces the list.
void QuilMediaPool::removeAll() { removeClips(clips_); }

// Removes the whole batch with one notification. Storyboard and export states are checked here
// again, because either may have changed since the caller made its list.
void QuilMediaPool::removeClips(const std::vector<QuilClipRef>& clips) {
    std::vector<QuilClipRef> kept;
    bool removed = false;
    for (const QuilClipRef& clip : clips_) {
        if (clip->storyboard() || clip->exporting() || std::find(clips.begin(), clips.end(), clip) == clips.end()) {
            kept.push_back(clip);
        } else {
            clip->cancelAnalyze();
            removed = true;
        }
    }
    // When nothing goes, nothing is announced and the selection stays as it is.
    if (!removed) return;
    const std::vector<QuilClipRef> before = clips_;  // the removed clips live until the end
    willChangeValueForKey("clips");
    clips_ = std::move(kept);
    didChangeValueForKey("clips");
    // Comes after the new list is in place, as it looks for items no remaining clip uses.
    dropUnusedAssets();
    // Positions are stale now: the selected clip (perhaps one an observer chose just now) keeps
    // the selection when it stayed; else the first arranged clip takes it.
    const QuilClipRef selected = selectedClip_.lock();
    // A removed clip can still be locked above, since the copy keeps it alive, but it is missing
    // from this order and so loses the selection. A clip hidden by the filter counts as missing
    // too.
    const std::vector<QuilClipRef> arranged = arrangedClips();
    const auto at = std::find(arranged.begin(), arranged.end(), selected);
    if (selected && at != arranged.end()) {
        set("selection", selection_, std::set<size_t>{size_t(at - arranged.begin())});
    } else {
        // Goes through the full setter, which unmarks the old clip and marks the new one. In the
        // other branch the clip stays the same and only its position needs correcting.
        setSelection(arranged.empty() ? std::set<size_t>{} : std::set<size_t>{0});
    }
}

void QuilMediaPool::removeAsset(const QuilAssetItemRef& item) {
    const auto it = std::find(assets_.begin(), assets_.end(), item);
    if (it != assets_.end()) assets_.erase(it);
}

void QuilMediaPool::dropUnusedAssets() {
    std::erase_if(assets_, [this](const QuilAssetItemRef& item) {
        return std::none_of(clips_.begin(), clips_.end(), [&](const QuilClipRef& c) { return c->assetItem() == item; });
    });
}

// ---- selection -----------------------------------------------------------------------------

void QuilMediaPool::setStoryboardFilter(Filter filter) { filter_ = std::move(filter); }
void QuilMediaPool::setStoryboardSorter(Sorter sorter) { sorter_ = std::move(sorter); }

// Turns a pool index into an arranged position: with A, B, C sorted as C, A, B, index 2 becomes 0.
// A clip hidden by the filter leaves the selection alone, and one already within a multiple
// selection does not reduce it to itself.
bool QuilMediaPool::selectClip(size_t poolIndex) {
    if (poolIndex >= clips_.size()) return false;
    const std::vector<QuilClipRef> arranged = arrangedClips();
    const auto it = std::find(arranged.begin(), arranged.end(), clips_[poolIndex]);
    if (it == arranged.end()) return false;
    const size_t p = size_t(it - arranged.begin());
    if (selection_.count(p) == 0) setSelection({p});
    return false;
}

void QuilMediaPool::setSelection(const std::set<size_t>& selection) {
    set("selection", selection_, selection);
    // The set is ordered, so its lowest position names the selected clip: {2, 5} selects the one
    // at 2. A position beyond the arranged clips gives null and clears it.
    setSelectedClip(selection.empty() ? nullptr : objectInClipsAtIndex(*selection.begin()));
}

void QuilMediaPool::setSelectedClip(const QuilClipRef& clip) {
    willChangeValueForKey("selectedClip");
    // The old clip is unmarked before the new one is marked, so selecting the same clip again
    // leaves it marked.
    if (QuilClipRef old = selectedClip_.lock()) old->selectClip(false);
    selectedClip_ = clip;
    if (clip) clip->selectClip(true);
    didChangeValueForKey("selectedClip");
}

void QuilMediaPool::buildCompositionObjectsForPlaybackWithClip(const QuilClipRef& clip) {
    if (!clip) {
        composition_.reset();
        videoComposition_.reset();
        return;
    }
    // Created first because the clip receives it while building the composition. Both are replaced
    // together so that they describe the same clip.
    videoComposition_ = std::make_shared<VideoComposition>();
    composition_ = clip->buildComposition(videoComposition_, false);
}

PlayerItemRef QuilMediaPool::getPlayerItemWithClip(const QuilClipRef& clip) {
    buildCompositionObjectsForPlaybackWithClip(clip);
    if (!composition_ || !videoComposition_) return nullptr;
    // Serves the log only: the result is not looked at, and the player item is made whatever is
    // found.
    ValidateVideoComposition(*videoComposition_, *composition_, this);
    return std::make_shared<PlayerItem>(composition_, videoComposition_);
}

PlayerItemRef QuilMediaPool::getPlayerItem() {
    if (clips_.empty() || selection_.empty() || *selection_.begin() >= clips_.size()) return nullptr;
    const QuilClipRef clip = clips_[*selection_.begin()];
    if (PlayerItemRef item = getPlayerItemWithClip(clip)) return item;
    // The clip's plain asset: the whole movie, unprocessed.
    const MediaAssetRef asset = clip->assetItem() ? clip->assetItem()->urlAsset() : nullptr;
    // The asset must be loaded before its tracks are asked for. No asset, a failed load and a
    // movie without video all end as an empty list, and so as null.
    const auto video = asset && asset->load() ? asset->tracksWithMediaType(MediaType::Video) : std::vector<AssetTrackRef>{};
    if (video.empty()) return nullptr;
    auto composition = std::make_shared<Composition>();
    const CompositionTrackRef track = composition->addMutableTrack(MediaType::Video);
    track->insertTimeRange(video.front()->timeRange, asset, video.front(), MediaTime::zero());
    const auto audio = asset->tracksWithMediaType(MediaType::Audio);
    if (!audio.empty()) composition->addMutableTrack(MediaType::Audio)->insertTimeRange(audio.front()->timeRange, asset, audio.front(), MediaTime::zero());
    auto vc = std::make_shared<VideoComposition>();
    vc->renderSize = clip->assetItem()->frameSize();
    composition->naturalSize = vc->renderSize;
    vc->frameDuration = video.front()->minFrameDuration;
    vc->customVideoCompositorFactory = [] { return std::static_pointer_cast<VideoCompositor>(QuilCustomVideoCompositor::create()); };
    // Made after the insertion, so that the track's range covers the movie and this one
    // instruction spans it. Foreground and unprocessed picture both name the same track, as there
    // is no second version to show.
    auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(track->trackID(), track->timeRange());
    instruction->setForegroundTrackID(track->trackID());
    instruction->setUnprocessedTrackID(track->trackID());
    vc->instructions.push_back(instruction);
    return std::make_shared<PlayerItem>(composition, vc);
}

void QuilMediaPool::touchCurrentComp() {
    if (!videoComposition_) return;
    const QuilClipRef clip = selectedClip();
    Size size;
    if (clip && clip->assetItem()) {
        size = clip->assetItem()->frameSize();
        // Widens the picture to its displayed shape: 1440 by 1080 with a pixel ratio of 4/3
        // becomes 1920 by 1080.
        size.width *= clip->assetItem()->pixelAspectRatio();
    }
    if (composition_) composition_->naturalSize = size;
    videoComposition_->renderSize = size;
}

void QuilMediaPool::dumpComposition() const { DumpComposition(composition_.get(), videoComposition_.get()); }

// Lists are reduced to simple values: clips gives their number, selection its lowest position or
// -1 when empty, and selectedClip the clip's name or an empty string. An unknown key gives an
// invalid QVariant.
QVariant QuilMediaPool::valueForKey(const std::string& key) const {
    if (key == "clips") return qulonglong(clips_.size());
    if (key == "importingInProgress") return importingInProgress_;
    if (key == "addFilesCompleted") return addFilesCompleted_;
    if (key == "filesToAdd") return qulonglong(filesToAdd_);
    if (key == "currentImportURL") return QString::fromStdString(currentImportURL_);
    if (key == "selection") return selection_.empty() ? qlonglong(-1) : qlonglong(*selection_.begin());
    if (key == "selectedClip") {
        const QuilClipRef clip = selectedClip();
        return clip ? QString::fromStdString(clip->clipName()) : QString();
    }
    return {};
}

}  // namespace QuilModel
