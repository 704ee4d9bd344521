// What the media model uses of a clip's two engine-bridge objects: the analysis facade and the
// deshake (render) object. The engine bridge implements them; the model creates them through
// an installable factory, so that tests and tools can run the model without the engine.
//
// Both are observed by key on the main queue: every observable property below changes on the
// main queue, and every analysis run that `analyze` accepts ends in exactly one completion
// there ("analyzeComplete", "analyzeCanceled" or "analyzeFailed").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Observable.h"

class QuilAVVideoReader;
class QuilAnalysis;
class QuilDeshakeObj;

namespace QuilModel {

// Observable keys: "ready", "bypass", "displayMode".
class IQuilDeshakeObj : public QuilPlatform::Observable {
public:
    virtual bool ready() const = 0;
    virtual void setReady(bool ready) = 0;
    virtual bool bypass() const = 0;
    virtual void setBypass(bool bypass) = 0;
    // 0 full stabilised frame, 1 split with the left half unprocessed, 2 with the top half.
    virtual int64_t displayMode() const = 0;
    virtual void setDisplayMode(int64_t mode) = 0;
    virtual void close() = 0;
    // The engine bridge's render object behind this one, for compositions; null for others.
    virtual std::shared_ptr<QuilDeshakeObj> renderObject() const { return nullptr; }
};

class IQuilAnalysis;

// What an analysis tells its owner; every method has an empty default.
class IQuilAnalysisDelegate {
public:
    virtual ~IQuilAnalysisDelegate() = default;
    // The rolling-shutter proxy movie a run wrote and kept, or an empty path for none.
    virtual void proxyFileChanged(IQuilAnalysis* /*sender*/, const std::string& /*proxyPath*/) {}
    virtual void startCMOSDetection(IQuilAnalysis*) {}
    virtual void CMOSDetectionProgress(IQuilAnalysis*) {}
    virtual void completeDetectionProgress(IQuilAnalysis*) {}
};

// Observable keys: "needAnalysis", "needCMOSDetection", "needCMOSCorrection",
// "settingsChange", "cameraOptics", "analyzing", "analyzedProgress", "unshearprogress",
// "analyzeFrame", "timeRemain", "analyzeComplete", "analyzeCanceled", "analyzeFailed".
class IQuilAnalysis : public QuilPlatform::Observable {
public:
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<IQuilAnalysisDelegate> delegate) = 0;

    virtual bool needAnalysis() const = 0;
    virtual bool needCMOSDetection() const = 0;
    virtual bool needCMOSCorrection() const = 0;
    virtual void setNeedAnalysis(bool need) = 0;

    // The range to analyse: first frame and end frame (exclusive).
    virtual void setStartFrame(int64_t frame) = 0;
    virtual void setLastFrame(int64_t frame) = 0;
    virtual void setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader) = 0;

    // Starts a run over [first, end) on a background queue; the analysis keeps the reader and
    // the deshake object (and itself) alive until the run's completion has been posted.
    virtual bool analyze(const std::shared_ptr<QuilAVVideoReader>& reader, const std::shared_ptr<IQuilDeshakeObj>& deshaker,
                         int64_t first, int64_t end) = 0;
    virtual void cancelAnalysis() = 0;

    virtual bool analyzing() const = 0;
    virtual uint32_t analyzedProgress() const = 0;
    virtual uint32_t unshearprogress() const = 0;
    virtual int64_t analyzeFrame() const = 0;
    virtual double timeRemain() const = 0;
    // The pass the run is in ("rows (1 of 4)"), read with timeRemain; empty outside a run.
    virtual std::string analyzePass() const { return {}; }
    virtual bool analyzeComplete() const = 0;
    virtual bool analyzeCanceled() const = 0;
    // A run that the reader or the engine ended ends with analyzeFailed YES (not
    // analyzeCanceled), its cause in analyzeError.
    virtual bool analyzeFailed() const { return false; }
    virtual std::string analyzeError() const { return {}; }

    virtual bool updateDeshaker(const std::shared_ptr<IQuilDeshakeObj>& deshaker) = 0;
    virtual void copySettings(const IQuilAnalysis* other) = 0;
    virtual std::string cameraOptics() const = 0;
    virtual void setCameraOptics(const std::string& optics) = 0;
    virtual void close() = 0;
    // The engine bridge's analysis behind this one (its settings and menus), null for others.
    virtual std::shared_ptr<QuilAnalysis> bridgeAnalysis() const { return nullptr; }
};

// Makes the bridge objects of new clips. Without an installed factory clips have neither
// (they cannot be analysed; every analysis request fails at once).
struct QuilBridgeFactory {
    std::function<std::shared_ptr<IQuilAnalysis>()> createAnalysis;
    std::function<std::shared_ptr<IQuilDeshakeObj>()> createDeshaker;
};

// Installed on the main queue before clips are made (the application at start, tests in
// their fixtures).
void SetBridgeFactory(QuilBridgeFactory factory);
const QuilBridgeFactory& BridgeFactory();

}  // namespace QuilModel
