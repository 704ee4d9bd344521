/*
 * Keeps the shell's state in step with the media pool, the storyboard, the transport and the
 * selected clip, and carries out the menu actions on them. Changes arrive through
 * observeValueForKey, are sorted by registration context and lead to update methods that recompute
 * the stored flags from their sources and notify the model's own observers. The view mode goes the
 * other way too: setViewMode writes it into the clip's deshaker or the storyboard. create makes
 * the registrations with raw pointers, so the destructor has to take them back. The proxy folder
 * code at the end stands apart and needs initializeProxyFiles before any cleanup.
 */
#include "QuilModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <QCoreApplication>
#include <QDir>

#include "bridge/Quil40AnalysisInternal.h"
#include "bridge/QuilAnalysis.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"

namespace QuilShell {

using namespace QuilModel;
using namespace QuilPlatform;

namespace {
// observeValueForKey compares these contexts by address, not by text, so registrations must pass
// these constants and not a literal that spells the same.
const char* const kMediaPoolContext = "MediaPoolBindingContext";
const char* const kStoryboardContext = "StoryboardBindingContext";
const char* const kTransportContext = "TransportBindingContext";
const char* const kClipContext = "ClipBindingContext";

// The fallback keeps the proxy path from losing its middle folder when the application has set no
// name.
std::string ApplicationName() {
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? std::string("Quillane Lx") : name.toStdString();
}

// A folder we own that is no link, made 0700 when missing; false otherwise.
bool OwnedPrivateFolder(const std::string& path) {
    // An existing entry is no failure yet, as the checks below decide whether it is usable. mkdir
    // makes only the last component, so the parent must already exist.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat looks at the entry itself: a symbolic link to a folder reports as a link and fails the
    // S_ISDIR test, where stat would have followed it.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Handles folders that were there before with wider rights: 0755 differs from 0700 and is
    // narrowed, and a chmod that fails rejects the folder.
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}
}  // namespace

// Built on the first call from the shared manager and storyboard; later calls return the same
// object. Use create for a model over other objects.
const std::shared_ptr<QuilModelObject>& QuilModelObject::quilModel() {
    static const std::shared_ptr<QuilModelObject> shared = create(QuilMediaManager::mediaManager(), QuilStoryboard::storyboard());
    return shared;
}

// Setup happens here and not in the constructor because the hook below needs a weak pointer, which
// exists only once a shared pointer owns the model. A null manager or storyboard is accepted and
// its registrations are skipped.
std::shared_ptr<QuilModelObject> QuilModelObject::create(std::shared_ptr<QuilMediaManager> manager,
                                                         std::shared_ptr<QuilStoryboard> storyboard) {
    std::shared_ptr<QuilModelObject> m(new QuilModelObject());
    m->manager_ = std::move(manager);
    m->pool_ = m->manager_ ? m->manager_->mediaPool() : nullptr;
    m->storyboard_ = std::move(storyboard);
    if (auto pool = m->pool_.lock()) {
        pool->addObserver(m.get(), "selectedClip", ObserveNew, kMediaPoolContext);
        pool->addObserver(m.get(), "clips", ObserveNew, kMediaPoolContext);
        m->observingPool_ = true;
    }
    if (m->storyboard_) {
        m->storyboard_->addObserver(m.get(), "canExport", ObserveNew, kStoryboardContext);
        m->storyboard_->addObserver(m.get(), "clips", ObserveNew, kStoryboardContext);
        m->observingStoryboard_ = true;
        // The storyboard switches the preview when its exportability changes.
        std::weak_ptr<QuilModelObject> weak = m;
        // The model holds the storyboard, so a strong capture here would close a cycle and keep
        // both alive. With the weak one the hook does nothing once the model is gone.
        m->storyboard_->setVideoViewAnalyzedHook([weak] {
            if (auto model = weak.lock()) model->videoViewAnalyzed();
        });
    }
    // Clips that were in the pool before the registrations sent this model no notification, so the
    // clip observers and the derived flags are seeded by hand.
    m->setViewMode(0);
    m->observePoolClips();
    m->onSelectedClipChanged();
    return m;
}

// The observed objects can outlive the model and know it by raw pointer; a registration left
// behind would call into freed memory.
QuilModelObject::~QuilModelObject() {
    unobserveClip();
    stopObservingPoolAndStoryboard();
    if (observedTransport_) observedTransport_->removeObserver(this, "storyboardMode", kTransportContext);
}

// Can be called repeatedly, since the flags are cleared after the first pass. The pool is held
// weakly, and if it is already gone there is nothing left to deregister from.
void QuilModelObject::stopObservingPoolAndStoryboard() {
    if (observingPool_) {
        if (auto pool = pool_.lock()) {
            pool->removeObserver(this, "selectedClip", kMediaPoolContext);
            pool->removeObserver(this, "clips", kMediaPoolContext);
        }
        observingPool_ = false;
    }
    if (observingStoryboard_ && storyboard_) {
        storyboard_->removeObserver(this, "canExport", kStoryboardContext);
        storyboard_->removeObserver(this, "clips", kStoryboardContext);
    }
    observingStoryboard_ = false;
}

std::shared_ptr<QuilMediaPool> QuilModelObject::mediaPool() const { return pool_.lock(); }

// The old transport is deregistered before it is replaced, and null just detaches.
// observedTransport_ holds a strong reference so that the object is still there for the
// deregistration, while transport_ is the weak one used for queries.
void QuilModelObject::setTransport(const std::shared_ptr<TransportObject>& transport) {
    if (observedTransport_) observedTransport_->removeObserver(this, "storyboardMode", kTransportContext);
    transport_ = transport;
    observedTransport_ = transport;
    if (transport) {
        transport->addObserver(this, "storyboardMode", ObserveNew, kTransportContext);
        transport->setStoryboard(storyboard_);
        transport->setClip(currentClip());
    }
}

// Asked of the transport each time instead of being kept here, so there is no copy to go stale.
// Without a transport the model counts as being in media mode.
bool QuilModelObject::storyboardMode() const {
    auto t = transport_.lock();
    return t && t->storyboardMode();
}

// Notifies even when the value stays the same, so an observer must not take a notification as
// proof of a change.
void QuilModelObject::setFlag(const char* key, bool& field, bool value) {
    willChangeValueForKey(key);
    field = value;
    didChangeValueForKey(key);
}

// ---- derived state ----

void QuilModelObject::updateAnalyze() {
    auto pool = mediaPool();
    std::vector<QuilClipRef> clips;
    if (storyboardMode() && storyboard_)
        clips = storyboard_->clips();
    else if (pool)
        clips = pool->clips();
    // One unanalysed clip is enough: of three clips with two analysed the flag is true. An empty
    // list gives false.
    setFlag("canAnalyze", canAnalyze_, std::any_of(clips.begin(), clips.end(), [](const QuilClipRef& c) { return !c->analyzed(); }));
}

// In storyboard mode the storyboard decides; otherwise one analysed clip in the pool suffices. An
// empty pool gives false in both modes.
void QuilModelObject::updateExport() {
    auto pool = mediaPool();
    bool can = false;
    if (pool && !pool->clips().empty()) {
        if (storyboardMode())
            can = storyboard_ && storyboard_->canExport();
        else
            can = std::any_of(pool->clips().begin(), pool->clips().end(), [](const QuilClipRef& c) { return c->analyzed(); });
    }
    setFlag("canExport", canExport_, can);
    // canExportFile has no field of its own but depends on canExport_, so its observers are told
    // here, after that flag has its new value.
    willChangeValueForKey("canExportFile");
    didChangeValueForKey("canExportFile");
}

// Narrower than canExport_: with clip A analysed and an unanalysed clip B selected, the general
// export is allowed but this one is not.
bool QuilModelObject::canExportFile() const {
    auto clip = currentClip();
    return canExport_ && !storyboardMode() && clip && clip->analyzed();
}

// An analysed clip becomes closable only once it is exported; one without an analysis can be
// closed at once. Both the analyzed and the exported key therefore lead here.
void QuilModelObject::updateCanClose() {
    auto pool = mediaPool();
    auto clip = currentClip();
    setFlag("canClose", canClose_,
            pool && !pool->clips().empty() && !storyboardMode() && clip && (!clip->analyzed() || clip->exported()));
}

void QuilModelObject::updatePreviewViewMode() {
    uint32_t mode = 0;
    if (storyboardMode()) {
        mode = storyboard_ && storyboard_->canExport() ? static_cast<uint32_t>(storyboard_->viewMode()) : 0;
    } else if (auto clip = currentClip()) {
        const auto& d = clip->deshaker();
        // Display modes 0 to 2 become view modes 1 to 3, because view mode 0 stands for bypass.
        // Display mode 1 gives view mode 2, the left/right split of the menu. A value outside that
        // range, a bypassed deshaker or one that is not ready gives 0. setViewMode does the
        // reverse conversion.
        if (d && d->ready() && !d->bypass()) mode = d->displayMode() >= 0 && d->displayMode() < 3 ? static_cast<uint32_t>(d->displayMode() + 1) : 0;
    }
    setViewMode(mode);
}

void QuilModelObject::updateCanSetPreviewMode() {
    bool can = false;
    if (storyboardMode())
        can = storyboard_ && storyboard_->canExport();
    else if (auto clip = currentClip())
        can = clip->analyzed();
    setFlag("canSetPreviewMode", canSetPreviewMode_, can);
    // A preview mode that can no longer be chosen must not stay in force, so the view falls back
    // to unprocessed.
    if (!can) setViewMode(0);
}

void QuilModelObject::updateCanSetStoryboardMode() {
    const bool can = storyboard_ && !storyboard_->clips().empty();
    setFlag("canSetStoryboardMode", canSetStoryboardMode_, can);
    // Emptying the storyboard ends storyboard mode. storyboardMode() is true only with a live
    // transport, which is why the pointer is not tested here.
    if (!can && storyboardMode()) transport()->setStoryboardMode(false);
}

// ---- preview modes ----

void QuilModelObject::setViewMode(uint32_t mode) {
    auto setMode = [this](uint32_t m) {
        willChangeValueForKey("previewMode");
        previewMode_ = m;
        didChangeValueForKey("previewMode");
    };
    // In storyboard mode the storyboard may refuse the mode, and then the preview goes to 0.
    // Observers are notified only if the stored mode differs, and the clip's deshaker is left
    // alone.
    if (storyboardMode()) {
        if (storyboard_ && storyboard_->updateViewMode(mode)) {
            if (mode != previewMode_) setMode(mode);
        } else if (previewMode_ != 0) {
            setMode(0);
        }
        return;
    }
    auto clip = currentClip();
    const auto d = clip ? clip->deshaker() : nullptr;
    // Without a ready deshaker there is no stabilised picture to show, so whatever mode was asked
    // for, the result is 0.
    if (!d || !d->ready()) {
        if (previewMode_ != 0) setMode(0);
        return;
    }
    if (mode != previewMode_ && mode <= 3) {
        // Mode 0 turns bypass on; modes 1 to 3 turn it off and select display modes 0 to 2, so
        // mode 3 selects display mode 2.
        d->setBypass(mode == 0);
        d->setDisplayMode(mode == 0 ? 0 : mode - 1);
    }
    setMode(mode);
    // Redraws even when the mode is unchanged, after the deshaker has its new settings.
    if (auto t = transport()) t->forceFrameRedraw();
}

// Only the transport is switched here; the flags and the pool's filter follow through the
// storyboardMode observer.
void QuilModelObject::mediaModeOn() {
    if (auto t = transport(); t && t->storyboardMode()) t->setStoryboardMode(false);
}

void QuilModelObject::storyboardModeOn() {
    if (auto t = transport(); t && !t->storyboardMode()) t->setStoryboardMode(true);
}

// ---- reactions ----

void QuilModelObject::onSelectedClipChanged() {
    auto pool = mediaPool();
    QuilClipRef clip = pool ? pool->selectedClip() : nullptr;
    if (auto t = transport()) t->setClip(clip);
    // Must come before observeClip, which overwrites observedClip_ and would lose the clip whose
    // registrations are to be removed.
    unobserveClip();
    willChangeValueForKey("currentClip");
    currentClip_ = clip;
    didChangeValueForKey("currentClip");
    observeClip(clip);
    // These read currentClip() and so have to run after the new clip is stored.
    updateAnalyze();
    updateExport();
    updateCanClose();
    updatePreviewViewMode();
    updateCanSetPreviewMode();
    updateCanSetStoryboardMode();
}

void QuilModelObject::onStoryboardModeChanged() {
    auto pool = mediaPool();
    if (pool) {
        if (storyboardMode()) {
            // In storyboard mode the pool is given the timeline order and a filter for clips on
            // the storyboard; leaving the mode passes null for both. This comes before the updates
            // below, which read the pool.
            pool->setStoryboardSorter([](const QuilClip& a, const QuilClip& b) { return a.timelinePos() < b.timelinePos(); });
            pool->setStoryboardFilter([](const QuilClip& c) { return c.storyboard(); });
        } else {
            pool->setStoryboardSorter(nullptr);
            pool->setStoryboardFilter(nullptr);
        }
    }
    updateAnalyze();
    updateExport();
    updateCanClose();
    updatePreviewViewMode();
    updateCanSetPreviewMode();
}

void QuilModelObject::observeClip(const QuilClipRef& clip) {
    if (!clip) return;
    // Keeps the clip alive and remembered, so that unobserveClip removes the registrations from
    // this very clip even after the selection has moved on.
    observedClip_ = clip;
    clip->addObserver(this, "analyzed", ObserveNew, kClipContext);
    clip->addObserver(this, "exported", ObserveNew, kClipContext);
    if (clip->deshaker()) clip->deshaker()->addObserver(this, "ready", ObserveNew, kClipContext);
}

void QuilModelObject::observePoolClips() {
    // Starting from nothing keeps a clip that stays in the pool from being registered twice each
    // time the clip list changes.
    poolClips_.removeAll();
    auto pool = mediaPool();
    if (!pool) return;
    for (const QuilClipRef& clip : pool->clips())
        poolClips_.observe(clip, "analyzed", [this](const ObservedChange&) { updatePoolFlags(); });
}

// Run when any pool clip's analysis state changes, selected or not, since canAnalyze and canExport
// look at the whole pool. The preview mode is left out because it hangs on the selected clip or
// the storyboard.
void QuilModelObject::updatePoolFlags() {
    updateAnalyze();
    updateExport();
    updateCanClose();
}

void QuilModelObject::unobserveClip() {
    if (!observedClip_) return;
    observedClip_->removeObserver(this, "analyzed", kClipContext);
    observedClip_->removeObserver(this, "exported", kClipContext);
    if (observedClip_->deshaker()) observedClip_->deshaker()->removeObserver(this, "ready", kClipContext);
    observedClip_.reset();
}

// The context tells which object spoke, which the key alone cannot: "clips" comes from both the
// pool and the storyboard and needs different reactions.
void QuilModelObject::observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void* context) {
    if (context == kMediaPoolContext) {
        if (key == "clips") {
            // The selection is never left empty while the pool holds clips.
            auto pool = mediaPool();
            if (pool && pool->selection().empty() && !pool->clips().empty()) pool->setSelection({0});
            observePoolClips();
            updatePoolFlags();
            return;
        }
        onSelectedClipChanged();
    } else if (context == kStoryboardContext) {
        if (key == "clips") {
            updateCanSetStoryboardMode();
            return;
        }
        // updatePreviewViewMode is not called for an exportability change, as the storyboard
        // switches the preview itself through the hook set in create.
        updateAnalyze();
        updateExport();
        updateCanClose();
        updateCanSetPreviewMode();
    } else if (context == kTransportContext) {
        onStoryboardModeChanged();
    } else if (context == kClipContext) {
        updateAnalyze();
        updateExport();
        updateCanClose();
        // An export leaves the picture unchanged, so the "exported" key does not touch the preview
        // mode.
        if (key == "analyzed" || key == "ready") updatePreviewViewMode();
        updateCanSetPreviewMode();
        updateCanSetStoryboardMode();
    }
}

QVariant QuilModelObject::valueForKey(const std::string& key) const {
    if (key == "canAnalyze") return canAnalyze_;
    if (key == "canExport") return canExport_;
    if (key == "canExportFile") return canExportFile();
    if (key == "canClose") return canClose_;
    if (key == "previewMode") return previewMode_;
    if (key == "canSetPreviewMode") return canSetPreviewMode_;
    if (key == "canSetStoryboardMode") return canSetStoryboardMode_;
    // Observers get only whether there is a clip, and for quilProfiles only the count; the objects
    // themselves come from the accessors.
    if (key == "currentClip") return currentClip() != nullptr;
    if (key == "quilProfiles") return QVariant::fromValue<qulonglong>(quilProfiles().size());
    return Observable::valueForKey(key);
}

// ---- presets ----

std::vector<Quil40ProfileRef> QuilModelObject::quilProfiles() const {
    // Remembers the analysis of the last clip that had one. When the current clip has none, the
    // earlier profiles are still returned for as long as that analysis lives, and then the list is
    // empty.
    if (const QuilClipRef clip = currentClip(); clip && clip->quilAnalysis())
        profilesOwner_ = clip->quilAnalysis()->bridgeAnalysis();
    const auto owner = profilesOwner_.lock();
    return owner ? owner->quilProfilesController().arrangedObjects() : std::vector<Quil40ProfileRef>{};
}

void QuilModelObject::quilProfilesChange() {
    willChangeValueForKey("quilProfiles");
    didChangeValueForKey("quilProfiles");
}

// ---- actions ----

void QuilModelObject::import() {
    if (!hooks_.chooseMovieFiles || !manager_) return;
    const auto files = hooks_.chooseMovieFiles(false);
    // An empty choice leaves the pool untouched.
    if (!files.empty()) manager_->addMedia(files);
}

void QuilModelObject::importFile() {
    if (!hooks_.chooseMovieFiles || !manager_) return;
    const auto files = hooks_.chooseMovieFiles(true);
    if (!files.empty()) manager_->addMedia(files, /*replaceClips=*/false);
}

void QuilModelObject::exportFile() {
    auto clip = currentClip();
    // Checked again here because the method can be called without going through the menu's
    // validation.
    if (!clip || !canExportFile()) return;
    if (hooks_.exportClip) hooks_.exportClip(clip);
    updateCanClose();
}

void QuilModelObject::exportAll() {
    if (canExport_ && hooks_.exportAll) hooks_.exportAll(storyboardMode());
}

void QuilModelObject::closeFile() { deleteCurrentClip(); }

// An installed hook takes over entirely and is told the mode. Without one, only the current clip
// is analysed, and not when it is already analysed or has a run in flight.
void QuilModelObject::analyze() {
    if (hooks_.analyze) {
        hooks_.analyze(storyboardMode());
        return;
    }
    auto clip = currentClip();
    if (clip && !clip->analyzed() && !clip->runInFlight()) clip->analyze();
}

void QuilModelObject::deleteCurrentClip() {
    auto clip = currentClip();
    auto pool = mediaPool();
    // A clip used on the storyboard is not removed. closeFile comes through here and is bound by
    // the same rule.
    if (storyboardMode() || !clip || !pool || clip->storyboard()) return;
    pool->removeClip(clip);
}

void QuilModelObject::deleteAllClips() {
    auto pool = mediaPool();
    if (storyboardMode() || !currentClip() || !pool || pool->clips().empty()) return;
    // Equal counts are taken to mean that the whole pool is on the storyboard: 3 and 3 refuse, 2
    // and 3 go on. The empty pool was turned away above, so 0 and 0 cannot meet here.
    if (storyboard_ && storyboard_->clips().size() == pool->clips().size()) return;
    pool->removeAll();
}

void QuilModelObject::duplicateCurrentClip() {
    auto clip = currentClip();
    auto pool = mediaPool();
    if (storyboardMode() || !clip || !pool) return;
    // The clone is looked up in the pool's list to get its index, as selection goes by position.
    // If cloning gave null or the clone is not listed, the selection stays.
    auto clone = pool->cloneClip(clip);
    const auto& clips = pool->clips();
    const auto it = std::find(clips.begin(), clips.end(), clone);
    if (clone && it != clips.end()) pool->selectClip(static_cast<size_t>(it - clips.begin()));
}

// ---- menus ----

const std::vector<MenuEntry>& QuilModelObject::menuTable() {
    // The fourth column is the key that validateMenuAction and performMenuAction compare as text;
    // a new entry needs a branch in both, or it stays disabled and does nothing.
    static const std::vector<MenuEntry> table = {
        {1, 0, "Import…", "import", "Ctrl+O"},
        {1, 3, "Import Files…", "importFile", "Ctrl+Shift+O"},
        {1, 1, "Export Clip…", "exportFile", "Ctrl+E"},
        {1, 4, "Export…", "export", "Ctrl+Shift+E"},
        {1, 2, "Close", "closeFile", "Ctrl+W"},
        {1, 5, "Analyze…", "analyze", "Ctrl+R"},
        {2, 5, "Delete Clip", "deleteCurrentClip", "Del"},
        {2, 6, "Delete All Clips", "deleteAllClips", ""},
        {2, 7, "Duplicate Clip", "duplicateCurrentClip", "Ctrl+D"},
        {8, 0, "Unprocessed", "videoViewUnAnalyzed", "Ctrl+1"},
        {8, 1, "Stabilized", "videoViewAnalyzed", "Ctrl+2"},
        {8, 2, "Split Left/Right", "videoViewAnalyzedHoriz", "Ctrl+3"},
        {8, 3, "Split Top/Bottom", "videoViewAnalyzedVert", "Ctrl+4"},
    };
    return table;
}

bool QuilModelObject::validateMenuAction(const std::string& a) const {
    auto pool = mediaPool();
    auto clip = currentClip();
    const bool poolClips = pool && !pool->clips().empty();
    if (a == "import" || a == "importFile") return true;
    if (a == "exportFile") return canExportFile();
    if (a == "export") return canExport_;
    if (a == "closeFile") return clip && poolClips;
    if (a == "analyze") return canAnalyze_;
    if (a == "deleteCurrentClip") return !storyboardMode() && clip && !clip->storyboard();
    if (a == "deleteAllClips")
        return !storyboardMode() && clip && poolClips && !(storyboard_ && storyboard_->clips().size() == pool->clips().size());
    if (a == "duplicateCurrentClip") return !storyboardMode() && clip;
    if (a == "videoViewUnAnalyzed" || a == "videoViewAnalyzed" || a == "videoViewAnalyzedHoriz" || a == "videoViewAnalyzedVert")
        return canSetPreviewMode_;
    // An unknown action is refused, which also stops performMenuAction before its dispatch.
    return false;
}

// True means that the action was valid and was dispatched, not that it had an effect: a file
// choice that is cancelled still returns true.
bool QuilModelObject::performMenuAction(const std::string& a) {
    if (!validateMenuAction(a)) return false;
    if (a == "import") import();
    else if (a == "importFile") importFile();
    else if (a == "exportFile") exportFile();
    else if (a == "export") exportAll();
    else if (a == "closeFile") closeFile();
    else if (a == "analyze") analyze();
    else if (a == "deleteCurrentClip") deleteCurrentClip();
    else if (a == "deleteAllClips") deleteAllClips();
    else if (a == "duplicateCurrentClip") duplicateCurrentClip();
    else if (a == "videoViewUnAnalyzed") setViewMode(0);
    else if (a == "videoViewAnalyzed") setViewMode(1);
    else if (a == "videoViewAnalyzedHoriz") setViewMode(2);
    else if (a == "videoViewAnalyzedVert") setViewMode(3);
    else return false;
    return true;
}

// ---- proxy folder ----

std::string QuilModelObject::ProxyFolderPath() {
    std::string cache;
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask. With /var/c and no application
    // name set, the result is /var/c/Quillane Lx/proxy.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') cache = xdg;
    else cache = QDir::homePath().toStdString() + "/.cache";
    return cache + "/" + ApplicationName() + "/proxy";
}

void QuilModelObject::initializeProxyFiles() {
    const std::string path = ProxyFolderPath();
    // Cuts the path back one component at a time: /var/c/App/proxy gives /var/c/App here and
    // /var/c on the next line.
    const std::string appFolder = path.substr(0, path.rfind('/'));
    const std::string cache = appFolder.substr(0, appFolder.rfind('/'));
    QDir().mkpath(QString::fromStdString(cache));
    // Cleared first, so that a failed check leaves it empty; the analysis side is then handed the
    // empty path and the cleanup returns at once.
    proxyFolder_.clear();
    // The application folder comes first because the proxy folder is made inside it, and a failure
    // there skips the second check.
    if (OwnedPrivateFolder(appFolder) && OwnedPrivateFolder(path)) proxyFolder_ = path;
    Quil40AnalysisInternal::setProxyFolder(proxyFolder_);
    cleanupProxyFiles();
}

void QuilModelObject::cleanupProxyFiles() {
    if (proxyFolder_.empty()) return;
    // The checks and deletions below work relative to this descriptor, so they stay in the opened
    // folder even if its path is renamed meanwhile. O_NOFOLLOW makes the open fail on a link.
    const int fd = ::open(proxyFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream owns the descriptor and closedir closes it; only after a failure must
    // it be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Subfolders and their contents stay, as the sweep does not descend.
        if (!S_ISDIR(st.st_mode)) ::unlinkat(fd, name.c_str(), 0);  // a link goes, its target stays
    }
    ::closedir(dir);
}

}  // namespace QuilShell
