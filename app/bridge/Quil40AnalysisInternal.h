// Quil40AnalysisInternal: the per-clip driver of the engine's motion analysis and the holder of
// the clip's stabilisation settings.
//
// Run side. analyze() starts a run over a frame range with a movie frame reader and a render
// object: the rolling-shutter pass (when the clip needs one), then every frame read as 8-bit
// grey and scanned by the engine on the global high-priority queue, then the data stream
// built and handed to the render object. Progress, remaining time and the completion are
// published on the main thread; a watchdog logs a run that stops making progress. A start is
// refused (and changes nothing) while a run is in flight, from its start to the end of its
// completion. cancelAnalysis() may be called from any thread.
//
// Settings side. The settings record (the engine's T_SettingsB) is shown as observable
// properties in user units; each change is written back into the record and classified: a
// change that touches the scan sets needAnalysis, one that touches the path rebuilds the
// stream from the kept analysis, any other patches a copy of the stream. Streams handed to the
// render object are never written afterwards.
//
// Threads: every property changes on the main thread and every public call except
// cancelAnalysis() is made there. The scan loop copies the settings record under a lock. The
// engine back end belongs to the scan from the start of the scan to the run's completion:
// meanwhile the main thread makes no engine call on it (a settings or optics change only sets
// needAnalysis; optics reach the back end at the completion), and close() leaves it to the
// completion. No lock is held across an engine call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Quillane.h"
#include "bridge/Analysis40Internal.h"
#include "bridge/AnalysisTimeEstimate.h"
#include "bridge/Quil40Presets.h"
#include "bridge/Quil40UnShear.h"
#include "bridge/QuilAVVideoReader.h"
#include "bridge/QuilDeshakeObj.h"
#include "platform/ArrangedList.h"
#include "platform/Dispatch.h"
#include "platform/MenuModel.h"
#include "platform/MovieWriter.h"
#include "platform/Observable.h"

class Quil40AnalysisInternal;

// The driver's delegate (the analysis facade); held weakly.
class IQuil40DelegateInternal {
public:
    virtual ~IQuil40DelegateInternal() = default;
    virtual void startCMOSDetection(Quil40AnalysisInternal*) {}
    virtual void CMOSDetectionProgress(Quil40AnalysisInternal*) {}
    virtual void completeDetectionProgress(Quil40AnalysisInternal*) {}
    // The proxy movie of the run (empty: none).
    virtual void proxyFileChanged(Quil40AnalysisInternal*, const std::string& /*proxyURL*/) {}
};

class Quil40AnalysisInternal : public QuilPlatform::Observable,
                               public QuilPlatform::IObserver,
                               public QuilPlatform::IMenuTarget,
                               public std::enable_shared_from_this<Quil40AnalysisInternal> {
public:
    // Run statuses beyond the engine's own.
    static constexpr int32_t kStatusNotScanned = static_cast<int32_t>(0x80000007);
    static constexpr int32_t kStatusReaderFailed = static_cast<int32_t>(0x80000009);
    // The rolling-shutter pass stopped on a failure of its own (the run's error says which).
    static constexpr int32_t kStatusPassFailed = static_cast<int32_t>(0x80000011);

    // A new driver with its rolling-shutter object (one over the engine's exports when none is
    // given). Main thread.
    static std::shared_ptr<Quil40AnalysisInternal> createQuilAnalysis(std::shared_ptr<IQuil40UnShear> unShear = nullptr);
    ~Quil40AnalysisInternal() override;
    Quil40AnalysisInternal(const Quil40AnalysisInternal&) = delete;
    Quil40AnalysisInternal& operator=(const Quil40AnalysisInternal&) = delete;

    // The 33 keys the facade re-publishes, in order.
    static const std::vector<std::string>& quilProxyObserverations();
    // Told when a user preset is added to any analysis (the model's preset list changed).
    static void setProfilesChangeHandler(std::function<void()> handler);
    // The folder rolling-shutter proxies are written into (the application model's proxy
    // folder); without one no proxy is made and a correction fails.
    static void setProxyFolder(const std::string& folder);
    static std::string proxyFolder();
    // The proxy's file name for a source: the source's name without extension (trimmed on a
    // character boundary so that the name fits in 255 bytes), the UUID in lower case, "-sf"
    // start, "-ef" end, "-" the method's word, ".jelloproxy.mov".
    static std::string ProxyFileName(const std::string& sourcePath, const std::string& uuid, int64_t start, int64_t end,
                                     uint32_t methodType);
    // The word of a rolling-shutter method in proxy names ("" for 0).
    static std::string MethodWord(uint32_t methodType);
    // Proxy frame k's presentation time in `timescale` units for `rate` frames per second.
    static int64_t ProxyFrameTime(int64_t k, float rate, int32_t timescale);

    void setDelegate(std::weak_ptr<IQuil40DelegateInternal> delegate) { delegate_ = std::move(delegate); }
    void clearDelegate() { delegate_.reset(); }

    // ---- run side --------------------------------------------------------------------------------
    // Whether analyze() would start a run now: reader and render object present, start < last,
    // no run in flight.
    bool canStartAnalysis(const std::shared_ptr<QuilAVVideoReader>& reader,
                          const std::shared_ptr<Quil40DeshakeObjInternal>& deshake, int64_t start, int64_t last) const;
    // Starts a run over [start, last) when canStartAnalysis(); nothing otherwise. Always false:
    // the outcome shows in the properties and the completion.
    bool analyze(const std::shared_ptr<QuilAVVideoReader>& reader,
                 const std::shared_ptr<Quil40DeshakeObjInternal>& deshake, int64_t start, int64_t last);
    // Any thread: cancels the rolling-shutter pass and stops the scan after its current frame.
    void cancelAnalysis();
    bool updateDeshaker(const std::shared_ptr<Quil40DeshakeObjInternal>& deshake);
    void setStartFrame(int64_t frame);
    void setLastFrame(int64_t frame);
    int64_t startFrame() const { return startFrame_; }
    int64_t lastFrame() const { return lastFrame_; }
    void setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader);
    void resetNeedCMOSCorrection();
    // Deletes the back end (its stream goes with the last holder; during a scan: cancels it and
    // deletes the back end at its completion) and closes the rolling-shutter object.
    void close();
    bool runInFlight() const { return runInFlight_; }
    // Detection only, over [start, last): NO without a rolling-shutter object.
    bool doUnShear(int64_t start, int64_t last);
    // Times the rolling-shutter pass left the run's dispatch group (for tests).
    int unShearGroupLeaves() const { return unShearGroupLeaves_; }
    // Where the proxy render takes each frame's buffer (default: the writer's pool). Tests
    // withhold one to see the render fail.
    using ProxyBufferSource = std::function<QuilPlatform::PixelBufferRef(QuilPlatform::PixelBufferPool&, int64_t frame)>;
    void setProxyBufferSource(ProxyBufferSource source) { proxyBufferSource_ = std::move(source); }

    bool needAnalysis() const { return needAnalysis_; }
    void setNeedAnalysis(bool v) { setValue("needAnalysis", needAnalysis_, v); }
    bool analyzing() const { return analyzing_; }
    bool analyzeComplete() const { return analyzeComplete_; }
    bool analyzeCanceled() const { return analyzeCanceled_; }
    // A run that the reader or the engine ended (not a cancel) ends with analyzeFailed YES
    // instead of analyzeCanceled, its cause in analyzeError (the reader's message names the
    // movie and the frame reached). Both are cleared when a run starts.
    bool analyzeFailed() const { return analyzeFailed_; }
    const std::string& analyzeError() const { return analyzeError_; }
    bool pending() const { return pending_; }
    const std::string& analyzeState() const { return analyzeState_; }
    uint32_t analyzedProgress() const { return analyzedProgress_; }
    int64_t analyzeFrame() const { return analyzeFrame_; }
    // Seconds left of the whole run (every pass still to come): negative while there is no
    // estimate, at least 1 while the run goes on.
    double timeRemain() const { return timeRemain_; }
    // The pass the run is in, as "rows (1 of 4)", "motion", "stream"; set before each
    // timeRemain notice, empty outside a run.
    const std::string& analyzePass() const { return analyzePass_; }
    uint32_t unshearprogress() const { return unshearprogress_; }
    bool needCMOSDetection() const { return needCMOSDetection_; }
    void setNeedCMOSDetection(bool v) { setValue("needCMOSDetection", needCMOSDetection_, v); }
    bool needCMOSCorrection() const { return needCMOSCorrection_; }
    void setNeedCMOSCorrection(bool v) { setValue("needCMOSCorrection", needCMOSCorrection_, v); }
    const std::string& jelloProxyURL() const { return jelloProxyURL_; }
    void setJelloProxyURL(const std::string& url) { setValue("jelloProxyURL", jelloProxyURL_, url); }
    uint32_t fieldType() const { return fieldType_; }
    void setFieldType(uint32_t v) { setValue("fieldType", fieldType_, v); }
    float pixelAspectRatio() const { return pixelAspectRatio_; }
    void setPixelAspectRatio(float v) { setValue("pixelAspectRatio", pixelAspectRatio_, v); }
    const std::string& strguid() const { return strguid_; }
    // The stream the back end holds now (empty without one).
    QuilDataStream currentDataStream() const;
    bool hasBackEnd() const;

    // Watchdog: a counter of 1,200,000 loses 1,000 per silent period (1 s by default); at 0 or
    // below each further silent period logs. Signals reset it.
    void setWatchdogPeriod(std::chrono::milliseconds period) { watchdogPeriod_ = period; }
    // Ends the watchdog's periods in place of the clock (for tests): called on the watchdog's
    // thread at each period's start, it returns when the period is over. Taken at start.
    void setWatchdogPeriodEndForTesting(std::function<void()> periodEnd) { watchdogPeriodEnd_ = std::move(periodEnd); }
    void startDeadMan();
    void signalDeadMan(const char* checkpoint);
    void stopDeadMan();
    // Status of the last completed run (0 before any).
    int32_t lastRunStatus() const { return lastRunStatus_; }
    // Where the last scan's thread spent its time (diagnostics): seconds waiting for the
    // reader's frames and seconds in the engine's scan.
    double lastScanReadSeconds() const { return lastScanReadSeconds_.load(); }
    double lastScanEngineSeconds() const { return lastScanEngineSeconds_.load(); }
    // The engine version check of prepare (tests substitute it).
    void setVersionFunction(std::function<uint64_t()> version) { versionFunction_ = std::move(version); }

    // ---- settings side ---------------------------------------------------------------------------
    const T_SettingsB& settings() const { return settings_; }
    // Overwrites the record without side effects.
    void setSettings(const T_SettingsB& settings);
    bool supportVariation() const { return supportVariation_; }
    // Shows the record in the properties (notifying changed ones). The refresh writes nothing
    // back into the record and runs no update: the record stays exactly as it is.
    bool initializeFromSettings();
    void updateSettings();
    bool updatePreset();
    bool updateOnChange();
    void setBorderParam(int32_t value);

    bool settingsChange() const { return settingsChange_; }
    void setSettingsChange(bool v) { setValue("settingsChange", settingsChange_, v); }
    uint32_t viewScale() const { return viewScale_; }
    void setViewScale(uint32_t percent);
    uint32_t avoidBorderScale() const { return avoidBorderScale_; }
    void setAvoidBorderScale(uint32_t percent);
    bool avoidBorder() const { return avoidBorder_; }
    void setAvoidBorder(bool on);
    bool scaleEnabled() const { return scaleEnabled_; }
    void setScaleEnabled(bool v) { setValue("scaleEnabled", scaleEnabled_, v); }
    bool fillBorderEnabled() const { return fillBorderEnabled_; }
    void setFillBorderEnabled(bool on);
    uint32_t borderMode() const { return borderMode_; }
    void setBorderMode(uint32_t index);
    bool borderModeBest() const { return borderModeBest_; }
    void setBorderModeBest(bool v) { setValue("borderModeBest", borderModeBest_, v); }
    bool signalizeEnabled() const { return signalizeEnabled_; }
    void setSignalizeEnabled(bool v) { setValue("signalizeEnabled", signalizeEnabled_, v); }
    bool zoomEnabled() const { return zoomEnabled_; }
    void setZoomEnabled(bool on);
    bool zAxisEnabled() const { return zAxisEnabled_; }
    void setZAxisEnabled(bool on);
    uint32_t zoomFactor() const { return zoomFactor_; }
    void setZoomFactor(uint32_t percent);
    uint32_t zRotationFactor() const { return zRotationFactor_; }
    void setZRotationFactor(uint32_t percent);
    uint32_t xRotationFactor() const { return xRotationFactor_; }
    void setXRotationFactor(uint32_t percent);
    uint32_t yRotationFactor() const { return yRotationFactor_; }
    void setYRotationFactor(uint32_t percent);
    uint32_t dynamicScalingFactor() const { return dynamicScalingFactor_; }
    void setDynamicScalingFactor(uint32_t percent);
    uint32_t transFactor() const { return transFactor_; }
    void setTransFactor(uint32_t percent);
    void setTransFactorInternal(uint32_t percent) { setTransFactor(percent); }
    bool rollingShutterComp() const { return rollingShutterComp_; }
    void setRollingShutterComp(bool on);
    bool fillBorder() const { return fillBorder_; }
    void setFillBorder(bool on);
    bool dynamicCamEnabled() const { return dynamicCamEnabled_; }
    void setDynamicCamEnabled(bool on);
    bool xAxisEnabled() const { return xAxisEnabled_; }
    void setXAxisEnabled(bool on);
    bool yAxisEnabled() const { return yAxisEnabled_; }
    void setYAxisEnabled(bool on);
    int64_t noiseReductionSharpness() const { return noiseReductionSharpness_; }
    void setNoiseReductionSharpness(int64_t value);
    uint32_t fieldOrder() const { return fieldOrder_; }
    void setFieldOrder(uint32_t v) { setValue("fieldOrder", fieldOrder_, v); }
    const std::vector<std::string>& fieldOrders() const { return fieldOrders_; }
    const std::vector<std::string>& borderModes() const { return borderModes_; }

    // Presets.
    uint32_t cameraProfile() const { return cameraProfile_; }
    void setCameraProfile(uint32_t index);
    uint32_t profileID() const { return profileID_; }
    const std::vector<Quil40ProfileRef>& quilLocalProfiles() const { return profilesController_->content(); }
    const std::vector<Quil40ProfileRef>& profiles() const { return quilLocalProfiles(); }
    QuilPlatform::ArrangedList<Quil40ProfileRef>& quilProfilesController() { return *profilesController_; }
    std::set<size_t> profileSelection() const { return profilesController_->selectionIndexes(); }
    void copySettings(const Quil40AnalysisInternal* other);
    static bool compareSettings(const T_SettingsB&, const T_SettingsB&) { return true; }

    // Optics.
    void setOptics(const QuilPlatform::MenuItem& item);
    void setCameraOptics(const std::string& title);
    std::string cameraOptics() const;
    bool removeCameraDistortion() const { return removeCameraDistortion_; }
    void setRemoveCameraDistortion(bool on);
    bool canRemoveCameraDistortion() const { return canRemoveCameraDistortion_; }
    const std::shared_ptr<QuilPlatform::Menu>& cameraOpticsMenu() const { return cameraOpticsMenu_; }
    const T_CameraIntrinsic& sourceIntrinsic() const { return sourceIntrinsic_; }
    const T_CameraIntrinsic& targetIntrinsic() const { return targetIntrinsic_; }

    // Rolling-shutter method (an index into the CMOS menu; -1 when no item carries the
    // object's method).
    int64_t unshearMethodType() const;
    // Indexes outside the menu change nothing.
    void setUnshearMethodType(int64_t index);
    const std::shared_ptr<QuilPlatform::Menu>& cmosMenu() const { return cmosMenu_; }
    void setCMOSCorrectionStandard();
    void setCMOSCorrectionQuick();
    void setCMOSCorrectionVibrationWobbles();
    void setCMOSCorrectionIntensive();
    void setCMOSCorrectionEditIntensive();
    const std::shared_ptr<IQuil40UnShear>& unShearObject() const { return unShear_; }

    // Menu target: "setOptics:" and the CMOS actions.
    void performMenuAction(const std::string& action, const QuilPlatform::MenuItem& item) override;
    bool validateMenuItem(const QuilPlatform::MenuItem& item) override;

    QVariant valueForKey(const std::string& key) const override;
    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object,
                            const QuilPlatform::ObservedChange& change, const void* context) override;

    // Percent <-> 16.16 fixed point as the settings show them.
    static int32_t percentToFixed(uint32_t percent);
    static uint32_t fixedToPercent(int32_t fixed);

private:
    explicit Quil40AnalysisInternal(std::shared_ptr<IQuil40UnShear> unShear);
    void initialise();

    // Run steps.
    void startBlock();
    bool _doUnShear();
    void _initUnShear();
    void _completeUnShear();
    void _prepareUnShearProxy();
    bool renderUnShearProxyFile();
    void _completeUnShearProxy(bool rendered);
    void leaveUnShearGroup();
    void postMain(std::function<void()> block);
    // "analyzeFrame" moves on to `frame`, never back. Main thread.
    void reachFrame(int64_t frame);
    // The run's remaining time (main thread): its stages planned, entered and advanced at a
    // time on the steady clock (seconds); each publishes timeRemain with the pass.
    void beginEstimate(std::vector<AnalysisTimeEstimate::Stage> stages, QuilPlatform::Size size);
    void enterStage(AnalysisTimeEstimate::Stage stage, double at);
    void stageProgress(int64_t done, double at);
    void publishRemaining(double at);
    // The run's threads' times since the last reading go to the estimate: at most every
    // quarter of a second unless `always`.
    void measureContention(double now, bool always);
    void endEstimate(bool whole);
public:
    // Publishes the remaining time again as of now (the watchdog's period, and tests).
    void refreshRemaining();
    // Where the scan takes frame i (default: the reader's getFrameBuffer). Tests hold the scan
    // at a frame with it.
    using ScanFrameSource = std::function<QuilPlatform::PixelBufferRef(QuilAVVideoReader&, int64_t frame)>;
    void setScanFrameSource(ScanFrameSource source) { scanFrameSource_ = std::move(source); }
private:
    bool _doAnalyze();
    void scanLoop(std::shared_ptr<QuilAVVideoReader> reader, std::shared_ptr<Quil40DeshakeObjInternal> deshake,
                  Analysis40Internal* backEnd, int64_t start, int64_t end, int64_t startOffset, int32_t fieldCode,
                  float pixelAspect, float frameRate, const T_SettingsB& settings);
    // 0, or the status that leaves no back end.
    int32_t prepare(int64_t frames);
    void unprepare();
    // Builds the stream from the back end (scan thread); the applied settings when built.
    std::optional<T_SettingsB> applyAnalyze(Analysis40Internal& backEnd,
                                            const std::shared_ptr<Quil40DeshakeObjInternal>& deshake);
    // `failure` is the cause of a failed run, for analyzeError.
    void completeAnalysis(int32_t status, std::optional<T_SettingsB> applied, const std::string& failure = {});

    // Rolling-shutter coupling.
    void observeUnShearObject();
    void unobserveUnShearObject();
    void OnCMOSCorrectionChange();
    void notifyProxyChanged();

    void editSettings(const std::function<void(T_SettingsB&)>& edit);
    T_SettingsB settingsSnapshot() const;
    void sendOpticsToBackEnd();

    std::weak_ptr<IQuil40DelegateInternal> delegate_;
    std::shared_ptr<IQuil40UnShear> unShear_;

    // Run state (main thread, except where atomic).
    std::shared_ptr<QuilAVVideoReader> reader_;
    std::shared_ptr<Quil40DeshakeObjInternal> deshake_;
    int64_t startFrame_ = 0;
    int64_t lastFrame_ = 0;
    std::atomic<bool> cancelAnalyze_{false};
    std::atomic<int64_t> currentAnalysFrame_{-1};
    bool runInFlight_ = false;
    int32_t lastRunStatus_ = 0;
    std::atomic<double> lastScanReadSeconds_{0.0};
    std::atomic<double> lastScanEngineSeconds_{0.0};
    QuilPlatform::DispatchQueue analysisQueue_;
    QuilPlatform::DispatchGroup analyzeDispatchGroup_;
    std::string strguid_;
    std::function<uint64_t()> versionFunction_;
    std::atomic<int> unShearGroupLeaves_{0};
    // The rolling-shutter pass's failure, on the analysis queue.
    std::string passFailure_;
    // Main thread: the run's remaining time and its pass.
    AnalysisTimeEstimate estimate_;
    std::map<long, std::pair<double, double>> threadTimes_;
    double threadTimesAt_ = 0.0;
    std::string analyzePass_;
    ScanFrameSource scanFrameSource_;

    // Proxy writing (main thread, and the render loop between its preparation and completion).
    std::shared_ptr<QuilPlatform::MovieWriter> proxyWriter_;
    std::shared_ptr<QuilPlatform::PixelBufferAdaptor> proxyAdaptor_;
    std::string pendingProxyPath_;
    int32_t proxyTimescale_ = 600;
    ProxyBufferSource proxyBufferSource_;

    // Replaced and used on the main thread only, except from the start of a scan to its
    // completion (scanOwnsBackEnd_), when only the scan uses it.
    std::unique_ptr<Analysis40Internal> backEnd_;
    bool scanOwnsBackEnd_ = false;
    bool closeRequested_ = false;

    struct DeadMan;
    std::shared_ptr<DeadMan> deadMan_;
    std::chrono::milliseconds watchdogPeriod_{1000};
    std::function<void()> watchdogPeriodEnd_;

    // Observable run properties.
    bool needAnalysis_ = true;
    bool analyzing_ = false;
    bool analyzeComplete_ = false;
    bool analyzeCanceled_ = false;
    bool analyzeFailed_ = false;
    std::string analyzeError_;
    bool pending_ = false;
    std::string analyzeState_;
    uint32_t analyzedProgress_ = 0;
    int64_t analyzeFrame_ = -1;
    double timeRemain_ = -1.0;
    uint32_t unshearprogress_ = 0;
    bool needCMOSDetection_ = false;
    bool needCMOSCorrection_ = false;
    std::string jelloProxyURL_;
    uint32_t fieldType_ = 0;
    float pixelAspectRatio_ = 1.0f;

    // Settings.
    mutable std::mutex settingsMutex_;  // held for writes, and for reads off the main thread
    T_SettingsB settings_{};
    bool supportVariation_ = false;
    bool initializing_ = false;
    bool settingsChange_ = false;
    uint32_t viewScale_ = 0;
    uint32_t avoidBorderScale_ = 0;
    bool avoidBorder_ = false;
    bool scaleEnabled_ = false;
    bool fillBorderEnabled_ = false;
    uint32_t borderMode_ = 0;
    bool borderModeBest_ = false;
    bool signalizeEnabled_ = false;
    bool zoomEnabled_ = false;
    bool zAxisEnabled_ = false;
    uint32_t zoomFactor_ = 0;
    uint32_t zRotationFactor_ = 0;
    uint32_t xRotationFactor_ = 0;
    uint32_t yRotationFactor_ = 0;
    uint32_t dynamicScalingFactor_ = 0;
    uint32_t transFactor_ = 0;
    bool rollingShutterComp_ = false;
    bool fillBorder_ = false;
    bool dynamicCamEnabled_ = false;
    bool xAxisEnabled_ = false;
    bool yAxisEnabled_ = false;
    int64_t noiseReductionSharpness_ = 0;
    uint32_t fieldOrder_ = 0;
    std::vector<std::string> fieldOrders_;
    std::vector<std::string> borderModes_;

    uint32_t cameraProfile_ = 0;
    uint32_t profileID_ = 0;
    std::unique_ptr<QuilPlatform::ArrangedList<Quil40ProfileRef>> profilesController_;

    QuilCameraIntrinsicRef quilCameraIntrinsic_;
    T_CameraIntrinsic sourceIntrinsic_{};
    T_CameraIntrinsic targetIntrinsic_{};
    bool removeCameraDistortion_ = false;
    bool canRemoveCameraDistortion_ = false;
    std::shared_ptr<QuilPlatform::Menu> cmosMenu_;
    std::shared_ptr<QuilPlatform::Menu> cameraOpticsMenu_;
    bool observingUnShear_ = false;
};
