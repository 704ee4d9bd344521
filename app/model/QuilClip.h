// QuilClip: one imported clip, a trimmed view of an asset item with the clip's analysis and
// deshake objects. It keeps the trim range snapped to whole frames, converts between frames,
// seconds and media times, starts and cancels the clip's analysis and mirrors its state as
// observable properties, keeps the export name and folder, and loads the rolling-shutter
// proxy movie the analysis announces.
//
// A clip belongs to the main queue: it is made, changed and observed there, and the analysis
// posts its changes there. Observers are told of every set, also of an equal value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "QuilAssetItem.h"
#include "QuilBridgeInterfaces.h"
#include "QuilCompositionLog.h"
#include "platform/Dispatch.h"
#include "platform/Observable.h"

class QMimeData;

namespace QuilPlatform {
class Composition;
class CompositionTrack;
struct VideoComposition;
}  // namespace QuilPlatform

namespace QuilModel {

// The logo that exports in the split display modes carry (the application installs its image
// resource; without one, exports carry no logo).
void SetWatermarkImage(const QImage& image);
QImage WatermarkImage();

class QuilClip : public QuilPlatform::Observable,
                 public QuilPlatform::IObserver,
                 public IQuilAnalysisDelegate,
                 public QuilCompositionValidationLog,
                 public std::enable_shared_from_this<QuilClip> {
public:
    // A new clip over the item (its bridge objects from the installed factory).
    static std::shared_ptr<QuilClip> createClip(const QuilAssetItemRef& item);
    // Removes every observation of the analysis. A run still in flight is cancelled; its
    // analysis and deshake objects live on until its completion arrives.
    ~QuilClip() override;

    const QuilAssetItemRef& assetItem() const { return item_; }
    const std::shared_ptr<IQuilAnalysis>& quilAnalysis() const { return analysis_; }
    const std::shared_ptr<IQuilDeshakeObj>& deshaker() const { return deshaker_; }
    const QuilPlatform::MediaAssetRef& proxyURLAsset() const { return proxyAsset_; }

    const std::string& clipName() const { return clipName_; }
    void setClipName(const std::string& name);
    void setCloneClipName(const std::string& name) { setClipName(name); }
    const std::string& clipOutputName() const { return clipOutputName_; }
    void setClipOutputName(const std::string& name);
    const std::string& pathExtension() const { return pathExtension_; }
    std::string filename() const;
    const std::string& outputPath() const { return outputPath_; }
    void setOutputPath(const std::string& path);
    const std::string& outputURL() const { return outputURL_; }
    void setOutputURL(const std::string& path);

    // ---- trim ----
    MediaTime startTime() const { return startTime_; }
    MediaTime endTime() const { return endTime_; }
    // Snapped to whole frames; an equal time changes nothing. The start has no bound; the end
    // is kept in [0, frame count].
    void setStartTime(const MediaTime& t);
    void setEndTime(const MediaTime& t);
    int64_t startFrame() const;
    int64_t endFrame() const;
    void setStartFrame(int64_t frame);
    void setEndFrame(int64_t frame);
    double startTimeSeconds() const { return startTime_.seconds(); }
    double endTimeSeconds() const { return endTime_.seconds(); }
    MediaTimeRange timeRange() const;
    // The trim's length in seconds as its In and Out read: from the start frame's own time to
    // the end frame's (the track's end after the last frame), also where the first frame's
    // time is not 0.
    double trimmedSeconds() const;
    bool editing() const { return editing_; }
    // YES opens the clip to the whole item while a trim handle is dragged; NO puts back the
    // range from before (both without snapping and without telling the analysis).
    void setEditing(bool editing);

    // Frame n starts at floor(n * 10^7 / fps + 10^-5) * 10^-7 s; s seconds lie in frame
    // round(floor(s * 10^7) * 10^-7 * fps), halves away from zero.
    static double FrameToSeconds(int64_t frame, double fps);
    static int64_t SecondsToFrames(double seconds, double fps);
    double frameToSeconds(int64_t frame) const;
    int64_t secondsToFrames(double seconds) const;
    MediaTime secondsToTime(double seconds) const;
    MediaTime framesToTime(int64_t frame) const;
    int64_t getFrameCount(bool trimmed) const;
    // The item's frames follow its frame table instead of the rate's grid.
    bool followsFrameTable() const { return item_ && item_->followsFrameTable(); }
    // The item's frame shown at the playhead (seconds from the clip's start): the start frame
    // plus secondsToFrames of the playhead where the frames lie on the rate's grid, else the
    // frame table's frame whose span holds the time; always one of the clip's frames (a time
    // at or past the end shows the last frame kept, one before the start the first).
    int64_t frameAtPlayhead(double seconds) const;
    // Where the item's frame n starts on the playhead (from the clip's start).
    MediaTime playheadTimeOfFrame(int64_t frame) const;
    // The playhead moved to the start of the frame shown there: the one time a playhead on that
    // frame has (the end of the clip is the last frame's start).
    MediaTime snapPlayhead(double seconds) const { return playheadTimeOfFrame(frameAtPlayhead(seconds)); }
    // The frame a trim to a time of the item starts or ends at (the first frame at or after it
    // on a frame table).
    int64_t trimFrameAtSeconds(double seconds) const;
    QImage getImageAtStart(Size maximumSize) const;

    // ---- analysis ----
    // Starts a run over the trim range. NO when a run is already in flight (nothing changes),
    // and NO when no run can start (no reader, analysis or deshake object, or an empty range):
    // then the clip ends at once, on the main queue, as a failed run (analyzeCanceled YES,
    // shouldAnalyze NO) without observing the analysis.
    bool analyze();
    // Only while a run is in flight: cancels it and clears shouldAnalyze.
    void cancelAnalyze();
    bool runInFlight() const { return runObserved_; }
    void copyClipSettings(const QuilClip* other);
    void closeClip();

    bool analyzed() const;
    bool analyzing() const { return analyzing_; }
    uint32_t analyzedProgress() const { return analyzedProgress_; }
    int64_t analyzedFrame() const { return analyzedFrame_; }
    bool analyzeCanceled() const { return analyzeCanceled_; }
    // The last run failed: the reader or the engine ended it (a movie whose data ends early,
    // say); analyzeError holds the cause, set before analyzeFailed turns YES. shouldAnalyze
    // is cleared as for a cancel; the clip stays unanalysed.
    bool analyzeFailed() const { return analyzeFailed_; }
    const std::string& analyzeError() const { return analyzeError_; }
    double timeRemain() const;
    // The pass of the running analysis, as its remaining time was last announced.
    std::string analyzePass() const;
    bool quilChange() const { return quilChange_; }
    void setQuilChange(bool v);
    bool shouldAnalyze() const { return shouldAnalyze_; }
    void setShouldAnalyze(bool v);
    std::string cameraOptics() const;
    void setCameraOptics(const std::string& optics);

    // ---- export and storyboard state ----
    bool shouldExport() const { return shouldExport_; }
    void setShouldExport(bool v);
    bool canExport() const { return canExport_; }
    void setCanExport(bool v);
    bool exporting() const { return exporting_; }
    void setExporting(bool v);
    bool exported() const { return exported_; }
    void setExported(bool v);
    uint32_t exportProgress() const { return exportProgress_; }
    void setExportProgress(uint32_t v);
    double timelinePos() const { return timelinePos_; }
    void setTimelinePos(double v);
    int32_t storyboardTrackID() const { return storyboardTrackID_; }
    void setStoryboardTrackID(int32_t v);
    bool storyboard() const { return storyboard_; }
    void setStoryboard(bool v);
    bool selected() const { return selected_; }
    void selectClip(bool selected);

    // ---- rotation and size ----
    int rotation() const;
    // A change goes to the item and clears its thumbnails.
    void setRotation(int quarterTurns);
    Size transformedViewSize() const;

    // ---- proxy movie ----
    // An empty path drops the proxy; a path is loaded on a worker and taken when it is an
    // unprotected movie whose first video track decodes.
    void setProxyURL(const std::string& path);
    // Proxy loads still on their worker (each leaves once it has posted its result, if any,
    // to the main queue).
    const QuilPlatform::DispatchGroup& proxyLoads() const { return proxyLoads_; }

    // ---- compositions for playback and export ----
    // A composition of the trimmed source (with the proxy movie as the stabilised track and
    // the first audio track when there are such), filling `videoComposition` with its render
    // size, compositor, frame duration and one instruction over the clip's deshake object.
    // Playback halves unrotated frames above 1920 x 1080; the width is scaled by the pixel
    // aspect ratio. An export build switches the deshaker's bypass off, and in the split
    // display modes carries the logo. Null without a video composition; an empty composition
    // (without instruction) when the item has no video.
    std::shared_ptr<QuilPlatform::Composition> buildComposition(const std::shared_ptr<QuilPlatform::VideoComposition>& videoComposition,
                                                                bool forExport);
    bool buildTransitionComposition(QuilPlatform::Composition& composition, QuilPlatform::VideoComposition& videoComposition,
                                    bool forExport);
    // The source range (the trim, at most the asset's duration) and the proxy range (from the
    // proxy track's start); with a proxy both take the shorter duration.
    void calcTimeRange(const QuilPlatform::MediaAssetRef& proxy, MediaTimeRange ranges[2]) const;
    std::shared_ptr<QuilPlatform::CompositionTrack> buildCompositionTrack(QuilPlatform::Composition& composition,
                                                                          const QuilPlatform::MediaAssetRef& asset,
                                                                          MediaTimeRange range) const;
    // The validation answers (QuilCompositionValidationLog) log each fault and go on.
    static Size CompositionRenderSize(Size frameSize, const AffineTransform& transform, double pixelAspectRatio, bool forExport);

    // The clip on a clipboard or in a drag: its source file as "text/uri-list".
    QMimeData* mimeData() const;

    // ---- IObserver, IQuilAnalysisDelegate, Observable ----
    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void* context) override;
    void proxyFileChanged(IQuilAnalysis* sender, const std::string& proxyPath) override;
    QVariant valueForKey(const std::string& key) const override;

    static const char* const kProxyBindingContext;

private:
    explicit QuilClip(QuilAssetItemRef item);
    void init();
    template <typename T>
    void set(const char* key, T& field, const T& value) {
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }
    void setAnalyzed(bool v);
    void addRunObservations();
    void removeRunObservations();
    void endRunThatCannotStart();
    void announce(const char* key);

    QuilAssetItemRef item_;
    std::shared_ptr<IQuilAnalysis> analysis_;
    std::shared_ptr<IQuilDeshakeObj> deshaker_;
    QuilPlatform::MediaAssetRef proxyAsset_;
    std::string clipName_, clipOutputName_, pathExtension_, outputPath_, outputURL_;
    // Invalid until creation sets them, so that creation tells the analysis both ends.
    MediaTime startTime_ = MediaTime::invalid();
    MediaTime endTime_ = MediaTime::invalid();
    MediaTime editStart_, editEnd_;
    bool editing_ = false;
    mutable bool analyzed_ = false;
    bool analyzing_ = false;
    uint32_t analyzedProgress_ = 0;
    int64_t analyzedFrame_ = 0;
    bool analyzeCanceled_ = false;
    bool analyzeFailed_ = false;
    std::string analyzeError_;
    bool quilChange_ = false;
    bool shouldAnalyze_ = false;
    bool shouldExport_ = false;
    bool canExport_ = false;
    bool exporting_ = false;
    bool exported_ = false;
    uint32_t exportProgress_ = 0;
    double timelinePos_ = 0;
    int32_t storyboardTrackID_ = 0;
    bool storyboard_ = false;
    bool selected_ = false;
    bool standingObserved_ = false;
    bool runObserved_ = false;
    uint64_t proxyRequest_ = 0;
    QuilPlatform::DispatchGroup proxyLoads_;
};

using QuilClipRef = std::shared_ptr<QuilClip>;

}  // namespace QuilModel
