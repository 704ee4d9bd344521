// QuilMediaPool: the imported clips in the media browser's order and the asset items under
// them. It imports one movie file at a time (the file's checks run on a worker), clones a
// clip instead when a pool clip already uses the file, clones and removes clips, and keeps
// the selection.
//
// The pool belongs to the main queue: every observable change (clips, selection, the import
// counter, `importingInProgress`, `addFilesCompleted`, failures) happens there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QuilClip.h"
#include "QuilCompositionLog.h"
#include "platform/Observable.h"
#include "platform/Player.h"

namespace QuilModel {

class QuilMediaPool : public QuilPlatform::Observable,
                      public QuilCompositionValidationLog,
                      public std::enable_shared_from_this<QuilMediaPool> {
public:
    using Filter = std::function<bool(const QuilClip&)>;
    using Sorter = std::function<bool(const QuilClip&, const QuilClip&)>;

    // The shared pool (made on first use, on the main queue).
    static const std::shared_ptr<QuilMediaPool>& mediaPool();
    static std::shared_ptr<QuilMediaPool> create();
    ~QuilMediaPool() override;

    // ---- import ----
    // Imports one file; a file that a pool clip already uses is cloned from that clip, unless
    // that clip is among `replacing` (clips an import is about to replace: the file then loads
    // afresh). What is no regular file (a named pipe, a device, a socket, a folder, or a link to
    // one) is refused before anything opens it. Each import ends once, on the main queue, with
    // `filesToAdd` 0 and `addFilesCompleted` YES. Always NO; an empty path is ignored.
    bool addFile(const std::string& path, const std::vector<QuilClipRef>& replacing = {});
    const std::vector<std::string>& failedToLoadMedia() const { return failedToLoadMedia_; }
    // Why each file of failedToLoadMedia failed, index for index: "not a movie", "protected",
    // "no video track", "cannot be read", "not a regular file but …" and the like.
    const std::vector<std::string>& failureCauses() const { return failureCauses_; }
    bool addFilesCompleted() const { return addFilesCompleted_; }
    // Set YES (and announced) at every step of an import: a progress tick.
    bool importingInProgress() const { return importingInProgress_; }
    const std::string& currentImportURL() const { return currentImportURL_; }
    uint64_t filesToAdd() const { return filesToAdd_; }
    void setFilesToAdd(uint64_t count);
    // The first clip in pool order on the file at `path`, other than those in `except`.
    QuilClipRef findClipUsingSameAsset(const std::string& path, const std::vector<QuilClipRef>& except = {}) const;
    QuilAssetItemRef findAsset(const std::string& path) const;

    // ---- clips ----
    const std::vector<QuilClipRef>& clips() const { return clips_; }
    const std::vector<QuilAssetItemRef>& assets() const { return assets_; }
    size_t countOfClips() const { return clips_.size(); }
    // Index in the arranged order (filtered and sorted in storyboard mode).
    QuilClipRef objectInClipsAtIndex(size_t index) const;
    std::vector<QuilClipRef> arrangedClips() const;
    void insertObjectInClipsAtIndex(const QuilClipRef& clip, size_t index);
    void addClipsObject(const QuilClipRef& clip) { insertObjectInClipsAtIndex(clip, clips_.size()); }
    // Index into the pool's own order; reselects (see the .cpp).
    void removeObjectFromClipsAtIndex(size_t index);

    // A new clip over the same item with the source's settings and trim, named with the next
    // free "name (n)", inserted after the source. Null for a null source.
    QuilClipRef cloneClip(const QuilClipRef& source);
    // NO when the clip is not in the pool or is being exported. A running analysis of the
    // clip is cancelled; an item goes with its last clip.
    bool removeClip(const QuilClipRef& clip);
    // Removes every clip that is neither on the storyboard nor being exported, and the items
    // no remaining clip uses.
    void removeAll();
    // The same for the listed clips only. A selected clip that goes takes the selection to the
    // first arranged clip (none when no clip is left); one that stays keeps it.
    void removeClips(const std::vector<QuilClipRef>& clips);
    void removeAsset(const QuilAssetItemRef& item);

    // ---- selection (positions in the arranged order) ----
    void setStoryboardFilter(Filter filter);
    void setStoryboardSorter(Sorter sorter);
    // Index into the pool's own order; selects that clip's arranged position. Always NO.
    bool selectClip(size_t poolIndex);
    const std::set<size_t>& selection() const { return selection_; }
    void setSelection(const std::set<size_t>& selection);
    QuilClipRef selectedClip() const { return selectedClip_.lock(); }
    void setSelectedClip(const QuilClipRef& clip);

    // ---- playback of the selected clip ----
    // Builds the clip's playback composition pair (both none without a clip).
    void buildCompositionObjectsForPlaybackWithClip(const QuilClipRef& clip);
    std::shared_ptr<QuilPlatform::Composition> composition() const { return composition_; }
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition() const { return videoComposition_; }
    // A player item on a fresh playback composition of the clip (validated, faults logged);
    // null without a clip.
    QuilPlatform::PlayerItemRef getPlayerItemWithClip(const QuilClipRef& clip);
    // The item of the first selected clip (its plain asset when it builds none); null with no
    // clip or no selection.
    QuilPlatform::PlayerItemRef getPlayerItem();
    // Sets the pair's sizes to the selected clip's frame size, the width scaled by its pixel
    // aspect ratio (zero without a selected clip); nothing without a video composition.
    void touchCurrentComp();
    // Writes the playback composition pair to the system log; nothing without a composition.
    void dumpComposition() const;

    QVariant valueForKey(const std::string& key) const override;

private:
    QuilMediaPool() = default;
    void afterEmptyTimeRange() override { dumpComposition(); }
    void tick();
    void finishAdd(const QuilAssetItemRef& item);
    void failedAdd(const std::string& path, const std::string& cause);
    void dropUnusedAssets();
    template <typename T>
    void set(const char* key, T& field, const T& value) {
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }

    std::vector<QuilClipRef> clips_;
    std::vector<QuilAssetItemRef> assets_;
    std::vector<std::string> failedToLoadMedia_;
    std::vector<std::string> failureCauses_;
    bool addFilesCompleted_ = false;
    bool importingInProgress_ = false;
    std::string currentImportURL_;
    uint64_t filesToAdd_ = 0;
    uint64_t importSerial_ = 0;
    Filter filter_;
    Sorter sorter_;
    std::set<size_t> selection_;
    std::weak_ptr<QuilClip> selectedClip_;
    std::shared_ptr<QuilPlatform::Composition> composition_;
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition_;
};

}  // namespace QuilModel
