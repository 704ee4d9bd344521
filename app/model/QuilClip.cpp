/*
 * Ties a movie item to its analysis and deshake objects: it holds the trim, runs an analysis over
 * it and republishes the analysis state under the clip's own observable keys. Trim times are
 * snapped to frames of the item and passed to the analysis as frame numbers, with an exclusive
 * end. analyze() subscribes to the run keys, and observeValueForKey copies their changes into
 * fields until a completion key ends the subscription. A clip destroyed during a run hands both
 * objects to RunKeeper, which closes them after the completion. The bridge factory must be
 * installed before a clip is created, because init() asks it once.
 */
#include "QuilClip.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <QMimeData>
#include <QUrl>

#include "ModelPaths.h"
#include "platform/Dispatch.h"
#include "platform/MediaProbe.h"

using namespace QuilPlatform;

namespace QuilModel {

namespace {

// Built on first use, so it exists whenever it is first asked for. Until SetBridgeFactory runs,
// both functions in it are empty, which init() tests before calling them.
QuilBridgeFactory& Factory() {
    static QuilBridgeFactory factory;
    return factory;
}

// Observed from init() to the destructor, because settings can change outside a run too.
const char* const kStandingKeys[] = {"needAnalysis", "needCMOSDetection", "needCMOSCorrection", "settingsChange", "cameraOptics"};
// Observed during a run: analyze() adds these keys, and a completion, a refused start or the
// destructor removes them.
const char* const kRunKeys[] = {"unshearprogress", "analyzedProgress", "analyzeFrame", "timeRemain", "analyzing", "analyzeComplete",
                                "analyzeCanceled", "analyzeFailed"};

// Keeps the bridge objects of a clip that went away during a run until the run's completion
// has been announced; then lets them go on the main queue.
class RunKeeper : public IObserver, public std::enable_shared_from_this<RunKeeper> {
public:
    // The analysis must not be null and its run must still have a completion to announce, since
    // that is what frees the keeper.
    static void keep(std::shared_ptr<IQuilAnalysis> analysis, std::shared_ptr<IQuilDeshakeObj> deshaker) {
        auto keeper = std::shared_ptr<RunKeeper>(new RunKeeper(std::move(analysis), std::move(deshaker)));
        // The keeper owns itself from here on. The observations below register a raw pointer, so
        // without this reference it would be destroyed when keep() returns.
        keeper->self_ = keeper;
        keeper->analysis_->addObserver(keeper.get(), "analyzeComplete", ObserveNew, kContext);
        keeper->analysis_->addObserver(keeper.get(), "analyzeCanceled", ObserveNew, kContext);
        keeper->analysis_->addObserver(keeper.get(), "analyzeFailed", ObserveNew, kContext);
    }

    void observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void* context) override {
        if (context != kContext || done_) return;
        // A notification can also carry a flag going back to false, so the flag itself is read; a
        // true value counts as the end of the run.
        const bool ended = key == "analyzeComplete"   ? analysis_->analyzeComplete()
                           : key == "analyzeCanceled" ? analysis_->analyzeCanceled()
                                                      : analysis_->analyzeFailed();
        if (!ended) return;
        // Set before the observers are removed, so that a further completion key arriving
        // meanwhile is ignored and self_ is moved out once.
        done_ = true;
        analysis_->removeObserver(this, "analyzeComplete", kContext);
        analysis_->removeObserver(this, "analyzeCanceled", kContext);
        analysis_->removeObserver(this, "analyzeFailed", kContext);
        // Released after the notification that is running now has returned.
        DispatchQueue::main().async([keeper = std::move(self_)]() mutable {
            keeper->analysis_->close();
            if (keeper->deshaker_) keeper->deshaker_->close();
            keeper.reset();
        });
    }

private:
    RunKeeper(std::shared_ptr<IQuilAnalysis> analysis, std::shared_ptr<IQuilDeshakeObj> deshaker)
        : analysis_(std::move(analysis)), deshaker_(std::move(deshaker)) {}
    static constexpr const char* kContext = "RunKeeperContext";
    std::shared_ptr<IQuilAnalysis> analysis_;
    std::shared_ptr<IQuilDeshakeObj> deshaker_;
    // Deliberate reference cycle, broken when the completion moves it into the block on the main
    // queue.
    std::shared_ptr<RunKeeper> self_;
    bool done_ = false;
};

}  // namespace

// Affects clips created afterwards; existing clips keep the objects they were made with.
void SetBridgeFactory(QuilBridgeFactory factory) { Factory() = std::move(factory); }
const QuilBridgeFactory& BridgeFactory() { return Factory(); }

const char* const QuilClip::kProxyBindingContext = "QuilProxyBindingContext";

// Creation takes two steps because init() calls shared_from_this(), which works once a shared_ptr
// owns the clip and not yet in the constructor.
std::shared_ptr<QuilClip> QuilClip::createClip(const QuilAssetItemRef& item) {
    std::shared_ptr<QuilClip> clip(new QuilClip(item));
    clip->init();
    return clip;
}

QuilClip::QuilClip(QuilAssetItemRef item) : item_(std::move(item)) {}

void QuilClip::init() {
    // Made before the trim is set below, because setStartTime and setEndTime pass their frame
    // numbers on to the analysis.
    if (Factory().createAnalysis) analysis_ = Factory().createAnalysis();
    if (Factory().createDeshaker) deshaker_ = Factory().createDeshaker();
    if (analysis_) analysis_->setDelegate(std::weak_ptr<IQuilAnalysisDelegate>(shared_from_this()));
    analyzed_ = analyzed();

    const std::filesystem::path url = item_ ? std::filesystem::path(item_->url()) : std::filesystem::path();
    // For "/a/shot.01.mov" the names become "shot.01", the extension "mov" and the output file
    // "shot.01.mov" in the desktop folder. The has_extension test matters: substr(1) on an empty
    // string throws.
    clipName_ = clipOutputName_ = url.stem().string();
    pathExtension_ = url.has_extension() ? url.extension().string().substr(1) : std::string();
    outputPath_ = DesktopFolder();
    outputURL_ = (std::filesystem::path(outputPath_) / url.filename()).string();

    setStartFrame(0);
    // Seeds the saved trim, so that setEditing(false) has something to restore even if editing was
    // never switched on.
    editStart_ = startTime_;
    // The end is the item's last frame: every frame the movie holds is a frame of the clip,
    // also when its duration in frames is a hair short of a whole number (varying frame steps).
    if (item_)
        setEndFrame(item_->frameCount());
    else
        setEndTime(MediaTime::zero());
    editEnd_ = endTime_;

    if (analysis_) {
        standingObserved_ = true;
        // The initial notifications run observeValueForKey at once, so updateDeshaker is called
        // for a new clip without waiting for a settings change. The trim and names are already set
        // by then.
        for (const char* key : kStandingKeys) analysis_->addObserver(this, key, ObserveNew | ObserveInitial, kProxyBindingContext);
        if (item_) analysis_->setRequiredFormats(item_->reader());
    }
}

// Observers are registered by raw pointer, so they must all be gone before the clip is. The
// delegate is cleared for the same reason: nothing should call back into a clip being destroyed.
QuilClip::~QuilClip() {
    if (!analysis_) return;
    if (standingObserved_) {
        for (const char* key : kStandingKeys) analysis_->removeObserver(this, key, kProxyBindingContext);
    }
    // Read first, because removeRunObservations() clears the flag.
    const bool running = runObserved_;
    removeRunObservations();
    analysis_->setDelegate({});
    if (running) {
        analysis_->cancelAnalysis();
        // The run ends some time after the cancel request, so the keeper holds both objects until
        // the completion is announced.
        RunKeeper::keep(analysis_, deshaker_);
    }
}

// For properties whose value is read from the analysis on demand: there is no field here to set,
// but observers still need the notification pair.
void QuilClip::announce(const char* key) {
    willChangeValueForKey(key);
    didChangeValueForKey(key);
}

// ---- names and folders ---------------------------------------------------------------------

void QuilClip::setClipName(const std::string& name) { set("clipName", clipName_, name); }
void QuilClip::setClipOutputName(const std::string& name) { set("clipOutputName", clipOutputName_, name); }
void QuilClip::setOutputPath(const std::string& path) { set("outputPath", outputPath_, path); }
void QuilClip::setOutputURL(const std::string& path) { set("outputURL", outputURL_, path); }
std::string QuilClip::filename() const { return item_ ? item_->filename() : std::string(); }

// ---- trim and conversions ------------------------------------------------------------------

double QuilClip::FrameToSeconds(int64_t frame, double fps) { return QuilAssetItem::frameStartSeconds(frame, fps); }

int64_t QuilClip::SecondsToFrames(double seconds, double fps) { return QuilAssetItem::frameAtSecondsByRate(seconds, fps); }

double QuilClip::frameToSeconds(int64_t frame) const { return item_ ? item_->frameSeconds(frame) : FrameToSeconds(frame, 0.0); }

int64_t QuilClip::secondsToFrames(double seconds) const { return item_ ? item_->frameAtSeconds(seconds) : SecondsToFrames(seconds, 0.0); }

MediaTime QuilClip::secondsToTime(double seconds) const { return MediaTime::makeWithSeconds(seconds, item_ ? item_->timeScale() : 0); }

// The result is rounded to the item's time scale; startFrame() and endFrame() later turn such
// times back into frame numbers.
MediaTime QuilClip::framesToTime(int64_t frame) const { return secondsToTime(frameToSeconds(frame)); }

// The playhead counts seconds from the clip's start. On the rate's grid the frames for that span
// are added to the start frame; with a frame table the steps vary, so the lookup uses the absolute
// movie time. At 25 fps with a trim of 100 to 200, 5 s gives 100 + 125 = 225, clamped to 199, the
// last frame inside the exclusive end.
int64_t QuilClip::frameAtPlayhead(double seconds) const {
    const int64_t s = startFrame(), e = endFrame();
    const int64_t n = followsFrameTable() ? item_->frameAtSeconds(startTime_.seconds() + seconds) : s + secondsToFrames(seconds);
    // An empty trim has no frame to clamp to, and std::clamp is undefined when its upper bound
    // lies below the lower, so n is returned as it is.
    return e > s ? std::clamp<int64_t>(n, s, e - 1) : n;
}

// Inverse of frameAtPlayhead. At 25 fps with start frame 100, frame 150 gives the time of frame
// 50, 2 s. With a frame table, two absolute times are subtracted instead, because 50 frames need
// not last equally long everywhere in the movie.
MediaTime QuilClip::playheadTimeOfFrame(int64_t frame) const {
    if (!followsFrameTable()) return framesToTime(frame - startFrame());
    return secondsToTime(item_->frameSeconds(frame) - startTime_.seconds());
}

int64_t QuilClip::trimFrameAtSeconds(double seconds) const { return item_ ? item_->frameFromSeconds(seconds) : secondsToFrames(seconds); }

// Frame numbers are not stored: the trim is kept as times, and both bounds are derived from them
// on each call.
int64_t QuilClip::startFrame() const { return secondsToFrames(startTime_.seconds()); }
int64_t QuilClip::endFrame() const { return secondsToFrames(endTime_.seconds()); }
void QuilClip::setStartFrame(int64_t frame) { setStartTime(framesToTime(frame)); }
// Goes through setEndTime, so a frame past the movie's end is clamped there.
void QuilClip::setEndFrame(int64_t frame) { setEndTime(framesToTime(frame)); }

void QuilClip::setStartTime(const MediaTime& t) {
    if (MediaTime::compare(t, startTime_) == 0) return;
    // The stored time is that of a frame, not the requested one. At 25 fps on the rate's grid,
    // 1.01 s is 25.25 frames, rounded to frame 25 and stored as 1.00 s.
    const int64_t n = item_ ? item_->frameFromSeconds(t.seconds()) : secondsToFrames(t.seconds());
    set("startTime", startTime_, framesToTime(n));
    if (analysis_) analysis_->setStartFrame(n);
}

void QuilClip::setEndTime(const MediaTime& t) {
    if (MediaTime::compare(t, endTime_) == 0) return;
    const int64_t frames = item_ ? item_->frameCount() : 0;
    // The end is exclusive, so the frame count itself is allowed: in a 100-frame movie a request
    // for frame 120 becomes 100. Without an item the end is always frame 0.
    const int64_t n = std::clamp<int64_t>(item_ ? item_->frameFromSeconds(t.seconds()) : secondsToFrames(t.seconds()), 0, frames);
    set("endTime", endTime_, framesToTime(n));
    if (analysis_) analysis_->setLastFrame(n);
}

MediaTimeRange QuilClip::timeRange() const {
    // Values can be subtracted only in a common scale, the start's if it has one, else the end's.
    // For 1200/600 and 5000/1000 the end becomes 3000/600 and the duration 1800/600, or 3 s.
    const int32_t scale = startTime_.timescale > 0 ? startTime_.timescale : endTime_.timescale;
    const MediaTime start = startTime_.convertScale(scale);
    const MediaTime end = endTime_.convertScale(scale);
    if (!start.isValid() || !end.isValid()) return MediaTimeRange::zero();
    return MediaTimeRange::make(start, MediaTime::make(end.value - start.value, scale));
}

// Differs from timeRange() in working from frame bounds in 100-ns units, the basis of the time
// codes. At 25 fps, frames 25 to 100 give 40,000,000 - 10,000,000 = 30,000,000 units, or 3 s.
double QuilClip::trimmedSeconds() const {
    if (!item_) return timeRange().duration.seconds();
    return double(item_->frameNano(endFrame()) - item_->frameNano(startFrame())) * 1e-7;
}

// Calls come in pairs: true saves the trim and opens the range, false puts the saved trim back.
// The time fields are written directly, so startTime and endTime observers are not notified and
// the analysis is not given new frame bounds.
void QuilClip::setEditing(bool editing) {
    editing_ = editing;
    if (editing) {
        editStart_ = startTime_;
        editEnd_ = endTime_;
        if (item_) {
            startTime_ = item_->timeRange().start;
            endTime_ = item_->timeRange().duration;
        }
        // Entering editing invalidates the previous result; leaving it does not restore these
        // flags, so a new analysis is needed.
        if (deshaker_) deshaker_->setReady(false);
        if (analysis_) analysis_->setNeedAnalysis(true);
    } else {
        startTime_ = editStart_;
        endTime_ = editEnd_;
    }
}

int64_t QuilClip::getFrameCount(bool trimmed) const {
    // No + 1, because the end frame is exclusive.
    if (trimmed) return endFrame() - startFrame();
    return item_ ? item_->frameCount() : 0;
}

QImage QuilClip::getImageAtStart(Size maximumSize) const {
    const int64_t start = startFrame();
    // A negative frame would turn into a huge number in the unsigned cast.
    return item_ ? item_->getImageAtFrame(uint64_t(std::max<int64_t>(0, start)), maximumSize) : QImage();
}

// ---- analysis ------------------------------------------------------------------------------

bool QuilClip::analyzed() const {
    // Refreshes the cached field even though the method is const. Without an analysis the last
    // value set is returned.
    if (analysis_) analyzed_ = !(analysis_->needAnalysis() || analysis_->needCMOSCorrection() || analysis_->needCMOSDetection());
    return analyzed_;
}

// Sets and announces the cached value; with an analysis present, the next call of analyzed()
// computes it afresh.
void QuilClip::setAnalyzed(bool v) { set("analyzed", analyzed_, v); }

void QuilClip::addRunObservations() {
    for (const char* key : kRunKeys) analysis_->addObserver(this, key, ObserveNew, kProxyBindingContext);
    runObserved_ = true;
}

void QuilClip::removeRunObservations() {
    if (!runObserved_) return;
    // Cleared first, so that a nested call during the removal does nothing.
    runObserved_ = false;
    for (const char* key : kRunKeys) analysis_->removeObserver(this, key, kProxyBindingContext);
}

// Reports a refused start as a cancellation, so that callers waiting for an end of the run get
// one. shouldAnalyze is cleared before didChange, so observers of analyzeCanceled already see it
// off.
void QuilClip::endRunThatCannotStart() {
    willChangeValueForKey("analyzeCanceled");
    analyzeCanceled_ = true;
    setShouldAnalyze(false);
    didChangeValueForKey("analyzeCanceled");
}

bool QuilClip::analyze() {
    // A run is still in progress, or cancelled but not yet completed. The call is refused without
    // a cancellation notice, which would be mistaken for the end of that run.
    if (runObserved_) return false;
    const std::shared_ptr<QuilAVVideoReader> reader = item_ ? item_->reader() : nullptr;
    const int64_t first = startFrame();
    const int64_t end = endFrame();
    bool started = false;
    if (analysis_ && deshaker_ && reader && first < end) {
        // Subscribed before the start, so that changes announced while analyze() is still running
        // are not missed.
        addRunObservations();
        analyzeFailed_ = false;
        analyzeError_.clear();
        analyzeCanceled_ = false;
        started = analysis_->analyze(reader, deshaker_, first, end);
        if (!started) removeRunObservations();
    }
    if (!started) {
        // Announced later on the main queue, so the caller has its false result before observers
        // react. The weak pointer lets the clip go away in the meantime.
        std::weak_ptr<QuilClip> weak = weak_from_this();
        DispatchQueue::main().async([weak] {
            if (auto clip = weak.lock()) clip->endRunThatCannotStart();
        });
    }
    return started;
}

void QuilClip::cancelAnalyze() {
    if (!runObserved_ && !analyzing_) return;
    // This is a request: the run observations stay in place until the analysis announces a
    // completion, and until then analyze() refuses a new run.
    if (analysis_) analysis_->cancelAnalysis();
    setShouldAnalyze(false);
}

void QuilClip::copyClipSettings(const QuilClip* other) {
    if (other && analysis_ && other->analysis_) analysis_->copySettings(other->analysis_.get());
}

void QuilClip::closeClip() {
    if (analysis_) {
        // Detached first, so that delegate calls made while closing no longer reach the clip.
        analysis_->setDelegate({});
        analysis_->close();
    }
    if (deshaker_) deshaker_->close();
}

// -1 stands for no analysis, as 0 could be a real remaining time.
double QuilClip::timeRemain() const { return analysis_ ? analysis_->timeRemain() : -1.0; }
std::string QuilClip::analyzePass() const { return analysis_ ? analysis_->analyzePass() : std::string(); }
void QuilClip::setQuilChange(bool v) { set("quilChange", quilChange_, v); }
void QuilClip::setShouldAnalyze(bool v) { set("shouldAnalyze", shouldAnalyze_, v); }
std::string QuilClip::cameraOptics() const { return analysis_ ? analysis_->cameraOptics() : std::string(); }
void QuilClip::setCameraOptics(const std::string& optics) {
    if (analysis_) analysis_->setCameraOptics(optics);
}

void QuilClip::observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void* context) {
    if (context != kProxyBindingContext || !analysis_) return;
    if (key == "needAnalysis" || key == "needCMOSDetection" || key == "needCMOSCorrection") {
        const bool was = analyzed_;
        const bool now = analyzed();
        // analyzed() has just overwritten the cached field. The old value is put back so that
        // setAnalyzed makes the change from old to new, inside its notification.
        analyzed_ = was;
        if (now != was) setAnalyzed(now);
    } else if (key == "settingsChange") {
        if (analysis_->updateDeshaker(deshaker_)) setQuilChange(true);
    } else if (key == "cameraOptics" || key == "timeRemain") {
        announce(key.c_str());
    } else if (key == "unshearprogress") {
        set("analyzedProgress", analyzedProgress_, analysis_->unshearprogress());
    } else if (key == "analyzedProgress") {
        set("analyzedProgress", analyzedProgress_, analysis_->analyzedProgress());
    } else if (key == "analyzeFrame") {
        set("analyzedFrame", analyzedFrame_, analysis_->analyzeFrame());
    } else if (key == "analyzing") {
        set("analyzing", analyzing_, analysis_->analyzing());
    } else if (key == "analyzeComplete") {
        // Success needs no further state here: analyzed follows from the standing keys. Ending the
        // observations is what lets analyze() accept a new run.
        if (analysis_->analyzeComplete()) removeRunObservations();
    } else if (key == "analyzeCanceled") {
        // A change back to false is passed on as well, but only true ends the run.
        const bool canceled = analysis_->analyzeCanceled();
        willChangeValueForKey("analyzeCanceled");
        analyzeCanceled_ = canceled;
        setShouldAnalyze(false);
        didChangeValueForKey("analyzeCanceled");
        if (canceled) removeRunObservations();
    } else if (key == "analyzeFailed") {
        if (!analysis_->analyzeFailed()) return;
        set("analyzeError", analyzeError_, analysis_->analyzeError());
        // The error text and shouldAnalyze are set before analyzeFailed, so an observer of the
        // failure finds the cause and the cleared request already in place.
        setShouldAnalyze(false);
        set("analyzeFailed", analyzeFailed_, true);
        removeRunObservations();
    }
}

// ---- state set by the panels, the exporter and the storyboard ------------------------------

void QuilClip::setShouldExport(bool v) { set("shouldExport", shouldExport_, v); }
void QuilClip::setCanExport(bool v) { set("canExport", canExport_, v); }
void QuilClip::setExporting(bool v) { set("exporting", exporting_, v); }
void QuilClip::setExported(bool v) { set("exported", exported_, v); }
void QuilClip::setExportProgress(uint32_t v) { set("exportProgress", exportProgress_, v); }
void QuilClip::setTimelinePos(double v) { set("timelinePos", timelinePos_, v); }
void QuilClip::setStoryboardTrackID(int32_t v) { set("storyboardTrackID", storyboardTrackID_, v); }
void QuilClip::setStoryboard(bool v) { set("storyboard", storyboard_, v); }
void QuilClip::selectClip(bool selected) { set("selected", selected_, selected); }

int QuilClip::rotation() const { return item_ ? item_->rotation() : 0; }

void QuilClip::setRotation(int quarterTurns) {
    if (!item_) return;
    // The notification pair is sent even when the rotation stays the same.
    willChangeValueForKey("rotation");
    if (quarterTurns != item_->rotation()) {
        item_->setRotation(quarterTurns);
        // The existing thumbnails show the old orientation.
        item_->setThumbNails({});
    }
    didChangeValueForKey("rotation");
}

Size QuilClip::transformedViewSize() const {
    if (!item_) return {};
    const Size s = item_->frameSize();
    const AffineTransform t = item_->transform();
    if (t.isIdentity()) return s;
    // A turn can make a side negative, hence the absolute values; translation is left out because
    // it does not affect a size. With a = 0, b = 1, c = -1, d = 0, a frame of 1920 x 1080 gives
    // |-1080| = 1080 by 1920.
    return {double(std::lround(float(std::fabs(t.a * s.width + t.c * s.height)))),
            double(std::lround(float(std::fabs(t.b * s.width + t.d * s.height))))};
}

// ---- proxy movie ---------------------------------------------------------------------------

void QuilClip::proxyFileChanged(IQuilAnalysis*, const std::string& proxyPath) { setProxyURL(proxyPath); }

void QuilClip::setProxyURL(const std::string& path) {
    // Counted for empty paths too, so dropping the proxy also discards a load still under way.
    const uint64_t request = ++proxyRequest_;
    if (path.empty()) {
        if (proxyAsset_) set("proxyURLAsset", proxyAsset_, MediaAssetRef());
        return;
    }
    std::weak_ptr<QuilClip> weak = weak_from_this();
    // Opening and probing the movie happen off the main queue; the result is handed back there,
    // where proxyRequest_ is compared and the property changed.
    proxyLoads_.async(DispatchQueue::global(QueuePriority::Default), [weak, path, request] {
        MediaAssetRef asset = MediaAsset::createWithPath(path);
        const MovieProbe probe = ProbeMovie(asset);
        if (probe.isProtected || !probe.playable) return;  // the previous proxy stays
        DispatchQueue::main().async([weak, asset, request] {
            auto clip = weak.lock();
            // A later request (or a drop) wins over this one.
            if (clip && clip->proxyRequest_ == request) clip->set("proxyURLAsset", clip->proxyAsset_, asset);
        });
    });
}

// The object has no parent, so the caller takes ownership. Without an item it carries no URLs.
QMimeData* QuilClip::mimeData() const {
    auto* data = new QMimeData();
    if (item_) data->setUrls({QUrl::fromLocalFile(QString::fromStdString(item_->url()))});
    return data;
}

// Returns the cached fields, so reading "analyzed" here does not recompute it and matches what was
// last announced. Times are given in seconds, and an unknown key gives an invalid QVariant.
QVariant QuilClip::valueForKey(const std::string& key) const {
    if (key == "analyzed") return analyzed_;
    if (key == "analyzing") return analyzing_;
    if (key == "analyzedProgress") return analyzedProgress_;
    // The cast picks a QVariant constructor explicitly: where int64_t is long, the conversion
    // would be ambiguous.
    if (key == "analyzedFrame") return qlonglong(analyzedFrame_);
    if (key == "analyzeCanceled") return analyzeCanceled_;
    if (key == "analyzeFailed") return analyzeFailed_;
    if (key == "analyzeError") return QString::fromStdString(analyzeError_);
    if (key == "shouldAnalyze") return shouldAnalyze_;
    if (key == "quilChange") return quilChange_;
    if (key == "startTime") return startTime_.seconds();
    if (key == "endTime") return endTime_.seconds();
    if (key == "timeRemain") return timeRemain();
    if (key == "cameraOptics") return QString::fromStdString(cameraOptics());
    if (key == "proxyURLAsset") return proxyAsset_ ? QString::fromStdString(proxyAsset_->path()) : QString();
    if (key == "clipName") return QString::fromStdString(clipName_);
    if (key == "clipOutputName") return QString::fromStdString(clipOutputName_);
    if (key == "timelinePos") return timelinePos_;
    if (key == "storyboard") return storyboard_;
    if (key == "storyboardTrackID") return storyboardTrackID_;
    if (key == "selected") return selected_;
    if (key == "rotation") return rotation();
    if (key == "exporting") return exporting_;
    if (key == "exported") return exported_;
    if (key == "exportProgress") return exportProgress_;
    if (key == "canExport") return canExport_;
    if (key == "shouldExport") return shouldExport_;
    return {};
}

}  // namespace QuilModel
