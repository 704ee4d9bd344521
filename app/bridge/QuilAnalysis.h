// QuilAnalysis: the analysis object a clip holds. It owns the clip's analysis driver and
// presents it to the rest of the application: every driver property is reachable through it,
// the driver's observable state is re-published under the same keys (context
// "QuilAnalysisBindingContext"), each settings setter call is marked by exactly one
// "settingsChange" notice (also when the value did not change), and the driver's
// rolling-shutter messages go on to the clip.
//
// Between runs the facade observes the driver's 33 listed keys; during a run also the eight
// run keys ("analyzedProgress", "analyzeCanceled", "unshearprogress", "analyzeFrame",
// "timeRemain", "analyzeComplete", "analyzeState", "analyzeFailed"), registered only for a
// start the driver accepts and removed once when the run completes, is cancelled or fails.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/Quil40AnalysisInternal.h"
#include "bridge/QuilDeshakeObj.h"

class QuilAnalysis;

// The clip's side of its analysis; every method optional.
class QuilDelegate {
public:
    virtual ~QuilDelegate() = default;
    virtual void startCMOSDetection(QuilAnalysis*) {}
    virtual void CMOSDetectionProgress(QuilAnalysis*) {}
    virtual void completeDetectionProgress(QuilAnalysis*) {}
    // The run's proxy movie; empty for none.
    virtual void proxyFileChanged(QuilAnalysis*, const std::string& /*proxyURL*/) {}
};

class QuilAnalysis : public QuilPlatform::Observable,
                     public QuilPlatform::IObserver,
                     public IQuil40DelegateInternal,
                     public std::enable_shared_from_this<QuilAnalysis> {
public:
    static std::shared_ptr<QuilAnalysis> createQuilAnalysis(std::shared_ptr<IQuil40UnShear> unShear = nullptr);
    ~QuilAnalysis() override;
    QuilAnalysis(const QuilAnalysis&) = delete;
    QuilAnalysis& operator=(const QuilAnalysis&) = delete;

    const std::shared_ptr<Quil40AnalysisInternal>& internalQuilAnalysis() const { return driver_; }
    void setDelegate(std::weak_ptr<QuilDelegate> delegate) { delegate_ = std::move(delegate); }

    // ---- run ---------------------------------------------------------------------------------------
    // Starts a run (see Quil40AnalysisInternal::analyze); always false.
    bool analyze(const std::shared_ptr<QuilAVVideoReader>& reader, const std::shared_ptr<QuilDeshakeObj>& deshake,
                 int64_t start, int64_t last);
    void cancelAnalysis() { driver_->cancelAnalysis(); }
    void resetNeedCMOSCorrection() { driver_->resetNeedCMOSCorrection(); }
    bool updateDeshaker(const std::shared_ptr<QuilDeshakeObj>& deshake);
    void copySettings(const QuilAnalysis* other);
    void close();
    static bool compareSettings(const T_SettingsB&, const T_SettingsB&) { return true; }
    void observerInternalQuilAnalysis();
    void unobserverInternalQuilAnalysis();
    bool observingRun() const { return observingRun_; }

    bool settingsChange() const { return settingsChange_; }
    // Announces "settingsChange" on every call.
    void setSettingsChange(bool v);
    bool borderModeBest() const { return borderModeBest_; }
    void setBorderModeBest(bool v) { setValue("borderModeBest", borderModeBest_, v); }
    bool analyzeCanceled() const { return analyzeCanceled_; }
    // The run failed (the reader or the engine ended it); its cause in analyzeError.
    bool analyzeFailed() const { return analyzeFailed_; }
    std::string analyzeError() const { return driver_->analyzeError(); }
    uint32_t analyzedProgress() const { return analyzedProgress_; }
    int64_t analyzeFrame() const { return analyzeFrame_; }
    uint32_t unshearprogress() const { return unshearprogress_; }

    // ---- forwarded: settings (each setter call marks settingsChange) ----------------------------------
    uint32_t cameraProfile() const { return driver_->cameraProfile(); }
    void setCameraProfile(uint32_t v);
    uint32_t borderMode() const { return driver_->borderMode(); }
    void setBorderMode(uint32_t v);
    bool avoidBorder() const { return driver_->avoidBorder(); }
    void setAvoidBorder(bool v);
    uint32_t avoidBorderScale() const { return driver_->avoidBorderScale(); }
    void setAvoidBorderScale(uint32_t v);
    bool scaleEnabled() const { return driver_->scaleEnabled(); }
    void setScaleEnabled(bool v);
    uint32_t viewScale() const { return driver_->viewScale(); }
    void setViewScale(uint32_t v);
    bool zoomEnabled() const { return driver_->zoomEnabled(); }
    void setZoomEnabled(bool v);
    uint32_t zoomFactor() const { return driver_->zoomFactor(); }
    void setZoomFactor(uint32_t v);
    uint32_t dynamicScalingFactor() const { return driver_->dynamicScalingFactor(); }
    void setDynamicScalingFactor(uint32_t v);
    bool xAxisEnabled() const { return driver_->xAxisEnabled(); }
    void setXAxisEnabled(bool v);
    uint32_t xRotationFactor() const { return driver_->xRotationFactor(); }
    void setXRotationFactor(uint32_t v);
    bool yAxisEnabled() const { return driver_->yAxisEnabled(); }
    void setYAxisEnabled(bool v);
    uint32_t yRotationFactor() const { return driver_->yRotationFactor(); }
    void setYRotationFactor(uint32_t v);
    bool zAxisEnabled() const { return driver_->zAxisEnabled(); }
    void setZAxisEnabled(bool v);
    uint32_t zRotationFactor() const { return driver_->zRotationFactor(); }
    void setZRotationFactor(uint32_t v);
    uint32_t transFactor() const { return driver_->transFactor(); }
    void setTransFactor(uint32_t v);
    int64_t noiseReductionSharpness() const { return driver_->noiseReductionSharpness(); }
    void setNoiseReductionSharpness(int64_t v);
    bool dynamicCamEnabled() const { return driver_->dynamicCamEnabled(); }
    void setDynamicCamEnabled(bool v);
    bool signalizeEnabled() const { return driver_->signalizeEnabled(); }
    void setSignalizeEnabled(bool v);
    bool fillBorder() const { return driver_->fillBorder(); }
    void setFillBorder(bool v);
    bool fillBorderEnabled() const { return driver_->fillBorderEnabled(); }
    void setFillBorderEnabled(bool v);
    bool removeCameraDistortion() const { return driver_->removeCameraDistortion(); }
    void setRemoveCameraDistortion(bool v);

    // ---- forwarded: plain ---------------------------------------------------------------------------
    bool needAnalysis() const { return driver_->needAnalysis(); }
    void setNeedAnalysis(bool v) { driver_->setNeedAnalysis(v); }
    bool needCMOSDetection() const { return driver_->needCMOSDetection(); }
    void setNeedCMOSDetection(bool v) { driver_->setNeedCMOSDetection(v); }
    bool needCMOSCorrection() const { return driver_->needCMOSCorrection(); }
    void setNeedCMOSCorrection(bool v) { driver_->setNeedCMOSCorrection(v); }
    bool rollingShutterComp() const { return driver_->rollingShutterComp(); }
    void setRollingShutterComp(bool v) { driver_->setRollingShutterComp(v); }
    uint32_t fieldOrder() const { return driver_->fieldOrder(); }
    void setFieldOrder(uint32_t v) { driver_->setFieldOrder(v); }
    uint32_t fieldType() const { return driver_->fieldType(); }
    void setFieldType(uint32_t v) { driver_->setFieldType(v); }
    float pixelAspectRatio() const { return driver_->pixelAspectRatio(); }
    void setPixelAspectRatio(float v) { driver_->setPixelAspectRatio(v); }
    std::string cameraOptics() const { return driver_->cameraOptics(); }
    void setCameraOptics(const std::string& v) { driver_->setCameraOptics(v); }
    int64_t unshearMethodType() const { return driver_->unshearMethodType(); }
    void setUnshearMethodType(int64_t v) { driver_->setUnshearMethodType(v); }

    // ---- forwarded: read-only and write-only ----------------------------------------------------------
    bool analyzing() const { return driver_->analyzing(); }
    bool analyzeComplete() const { return driver_->analyzeComplete(); }
    bool canRemoveCameraDistortion() const { return driver_->canRemoveCameraDistortion(); }
    std::string analyzeState() const { return driver_->analyzeState(); }
    double timeRemain() const { return driver_->timeRemain(); }
    std::string analyzePass() const { return driver_->analyzePass(); }
    const std::vector<std::string>& fieldOrders() const { return driver_->fieldOrders(); }
    const std::vector<Quil40ProfileRef>& profiles() const { return driver_->profiles(); }
    const std::vector<std::string>& borderModes() const { return driver_->borderModes(); }
    const std::shared_ptr<QuilPlatform::Menu>& cmosMenu() const { return driver_->cmosMenu(); }
    const std::shared_ptr<QuilPlatform::Menu>& cameraOpticsMenu() const { return driver_->cameraOpticsMenu(); }
    QuilPlatform::ArrangedList<Quil40ProfileRef>& quilProfilesController() { return driver_->quilProfilesController(); }
    void setStartFrame(int64_t v) { driver_->setStartFrame(v); }
    void setLastFrame(int64_t v) { driver_->setLastFrame(v); }
    void setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader) { driver_->setRequiredFormats(reader); }

    // ---- from the driver -------------------------------------------------------------------------------
    void startCMOSDetection(Quil40AnalysisInternal*) override;
    void CMOSDetectionProgress(Quil40AnalysisInternal*) override;
    void completeDetectionProgress(Quil40AnalysisInternal*) override;
    void proxyFileChanged(Quil40AnalysisInternal*, const std::string& proxyURL) override;

    QVariant valueForKey(const std::string& key) const override;
    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object,
                            const QuilPlatform::ObservedChange& change, const void* context) override;

    // The eight run keys.
    static const std::vector<std::string>& runKeys();

private:
    QuilAnalysis() = default;
    void observeRun();
    void unobserveRun();
    // Clears the marker silently, runs the forwarding, then announces "settingsChange" once
    // unless the driver did so meanwhile.
    template <typename Forward>
    void markSettings(Forward forward);

    std::shared_ptr<Quil40AnalysisInternal> driver_;
    const std::vector<std::string>* keyList_ = nullptr;
    std::weak_ptr<QuilDelegate> delegate_;
    bool observing_ = false;
    bool observingRun_ = false;
    bool settingsChange_ = false;
    bool borderModeBest_ = false;
    bool analyzeCanceled_ = false;
    bool analyzeFailed_ = false;
    uint32_t analyzedProgress_ = 0;
    int64_t analyzeFrame_ = 0;
    uint32_t unshearprogress_ = 0;
};
