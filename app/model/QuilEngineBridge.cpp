/*
 * Adapts the engine's analysis and deshake objects to the interfaces the model works with. Calls
 * go down by plain forwarding, with deshake arguments unwrapped to the engine object through
 * renderObject(). Changes and events come back up because the analysis adapter is both observer
 * and delegate of its engine object and repeats what it hears with itself as the sender. The
 * deshake adapter has no such source and announces a change itself, around the setter. The
 * analysis adapter must be owned by a shared_ptr before it is connected, and must disconnect
 * before it goes.
 */
#include "QuilEngineBridge.h"

#include "bridge/QuilAnalysis.h"
#include "bridge/QuilDeshakeObj.h"

using namespace QuilPlatform;

namespace QuilModel {

namespace {

// Shares ownership of the engine object. Only changes made through these setters are announced
// here: one made directly on the object that renderObject() hands out passes this adapter's
// observers by.
class DeshakeAdapter : public IQuilDeshakeObj {
public:
    explicit DeshakeAdapter(std::shared_ptr<QuilDeshakeObj> object) : object_(std::move(object)) {}
    bool ready() const override { return object_->ready(); }
    // Announced even when the new value equals the old one, since no setter here compares them.
    void setReady(bool v) override { announce("ready", [&] { object_->setReady(v); }); }
    bool bypass() const override { return object_->bypass(); }
    void setBypass(bool v) override { announce("bypass", [&] { object_->setBypass(v); }); }
    int64_t displayMode() const override { return object_->displayMode(); }
    void setDisplayMode(int64_t v) override { announce("displayMode", [&] { object_->setDisplayMode(v); }); }
    void close() override { object_->close(); }
    std::shared_ptr<QuilDeshakeObj> renderObject() const override { return object_; }
    // Observers read values by name here, so the keys must match those passed to announce. An
    // unknown key gives an invalid QVariant. The cast to qlonglong picks one QVariant constructor,
    // because int64_t may be long, for which the choice is ambiguous.
    QVariant valueForKey(const std::string& key) const override {
        if (key == "ready") return ready();
        if (key == "bypass") return bypass();
        if (key == "displayMode") return qlonglong(displayMode());
        return {};
    }

private:
    // Puts the change between the two notifications, so an observer can still read the old value
    // at the first and finds the new one at the second. Both must carry the same key.
    template <typename Change>
    void announce(const char* key, Change change) {
        willChangeValueForKey(key);
        change();
        didChangeValueForKey(key);
    }
    std::shared_ptr<QuilDeshakeObj> object_;
};

// Re-announces the facade's changes under the same keys and passes its delegate calls on.
class AnalysisAdapter : public IQuilAnalysis,
                        public IObserver,
                        public QuilDelegate,
                        public std::enable_shared_from_this<AnalysisAdapter> {
public:
    // Connecting is a second step after construction because the delegate is held as a weak_ptr,
    // which can be made only once a shared_ptr owns the adapter. The private constructor keeps
    // callers from getting an unconnected one.
    static std::shared_ptr<AnalysisAdapter> create() {
        std::shared_ptr<AnalysisAdapter> adapter(new AnalysisAdapter(QuilAnalysis::createQuilAnalysis()));
        adapter->real_->setDelegate(std::weak_ptr<QuilDelegate>(adapter));
        // The engine object gets a raw pointer here, which the destructor has to take back.
        for (const char* key : kKeys) adapter->real_->addObserver(adapter.get(), key, ObserveNew, kContext);
        return adapter;
    }
    // The engine object can outlive the adapter, since bridgeAnalysis() gives out shared ownership
    // of it. Each registration is removed with the key and context it was made with, or a later
    // change would call a destroyed observer.
    ~AnalysisAdapter() override {
        for (const char* key : kKeys) real_->removeObserver(this, key, kContext);
        real_->setDelegate({});
    }

    // Kept here and not handed to the engine object, whose delegate stays this adapter: the two
    // delegate types differ and the sender has to be translated.
    void setDelegate(std::weak_ptr<IQuilAnalysisDelegate> delegate) override { delegate_ = std::move(delegate); }
    std::shared_ptr<QuilAnalysis> bridgeAnalysis() const override { return real_; }
    bool needAnalysis() const override { return real_->needAnalysis(); }
    bool needCMOSDetection() const override { return real_->needCMOSDetection(); }
    bool needCMOSCorrection() const override { return real_->needCMOSCorrection(); }
    void setNeedAnalysis(bool need) override { real_->setNeedAnalysis(need); }
    void setStartFrame(int64_t frame) override { real_->setStartFrame(frame); }
    void setLastFrame(int64_t frame) override { real_->setLastFrame(frame); }
    void setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader) override { real_->setRequiredFormats(reader); }
    bool analyze(const std::shared_ptr<QuilAVVideoReader>& reader, const std::shared_ptr<IQuilDeshakeObj>& deshaker, int64_t first,
                 int64_t end) override {
        // A null deshaker is passed on as null. Otherwise the engine gets the wrapped object
        // itself, not the adapter.
        real_->analyze(reader, deshaker ? deshaker->renderObject() : nullptr, first, end);
        return real_->observingRun();  // the facade observes a run only when one started
    }
    void cancelAnalysis() override { real_->cancelAnalysis(); }
    bool analyzing() const override { return real_->analyzing(); }
    uint32_t analyzedProgress() const override { return real_->analyzedProgress(); }
    uint32_t unshearprogress() const override { return real_->unshearprogress(); }
    int64_t analyzeFrame() const override { return real_->analyzeFrame(); }
    double timeRemain() const override { return real_->timeRemain(); }
    std::string analyzePass() const override { return real_->analyzePass(); }
    bool analyzeComplete() const override { return real_->analyzeComplete(); }
    bool analyzeCanceled() const override { return real_->analyzeCanceled(); }
    bool analyzeFailed() const override { return real_->analyzeFailed(); }
    std::string analyzeError() const override { return real_->analyzeError(); }
    bool updateDeshaker(const std::shared_ptr<IQuilDeshakeObj>& deshaker) override {
        return real_->updateDeshaker(deshaker ? deshaker->renderObject() : nullptr);
    }
    // Settings can be copied only from another adapter, whose engine object is reachable. For null
    // or another implementation the cast gives null and nothing changes.
    void copySettings(const IQuilAnalysis* other) override {
        if (const auto* adapter = dynamic_cast<const AnalysisAdapter*>(other)) real_->copySettings(adapter->real_.get());
    }
    std::string cameraOptics() const override { return real_->cameraOptics(); }
    void setCameraOptics(const std::string& optics) override { real_->setCameraOptics(optics); }
    void close() override { real_->close(); }

    // Both notifications go out after the engine object has changed, so even at the first one
    // valueForKey may already give the new value. Observers of the adapter must not take the old
    // value from it.
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void* context) override {
        if (context != kContext) return;
        willChangeValueForKey(key);
        didChangeValueForKey(key);
    }
    // Reads through to the engine object, so the adapter holds no copy of a value that could go
    // stale.
    QVariant valueForKey(const std::string& key) const override { return real_->valueForKey(key); }

    void proxyFileChanged(QuilAnalysis*, const std::string& proxyURL) override {
        // The lock keeps the delegate alive for the length of the call, and a delegate that has
        // gone is skipped. The model receives the adapter as sender, as it does in the three calls
        // below.
        if (auto d = delegate_.lock()) d->proxyFileChanged(this, proxyURL);
    }
    void startCMOSDetection(QuilAnalysis*) override {
        if (auto d = delegate_.lock()) d->startCMOSDetection(this);
    }
    void CMOSDetectionProgress(QuilAnalysis*) override {
        if (auto d = delegate_.lock()) d->CMOSDetectionProgress(this);
    }
    void completeDetectionProgress(QuilAnalysis*) override {
        if (auto d = delegate_.lock()) d->completeDetectionProgress(this);
    }

private:
    explicit AnalysisAdapter(std::shared_ptr<QuilAnalysis> real) : real_(std::move(real)) {}
    // Compared by address, not by text, so adding, removing and checking must all use this
    // constant.
    static constexpr const char* kContext = "QuilAnalysisAdapterContext";
    // Drives both registration and removal, which keeps the two in step. A key left out can still
    // be read through valueForKey, but its changes are not repeated to the adapter's observers.
    static constexpr const char* kKeys[] = {"needAnalysis",     "needCMOSDetection", "needCMOSCorrection", "settingsChange",
                                            "cameraOptics",     "analyzing",         "analyzedProgress",   "unshearprogress",
                                            "analyzeFrame",     "timeRemain",        "analyzeComplete",    "analyzeCanceled",
                                            "analyzeFailed"};
    std::shared_ptr<QuilAnalysis> real_;
    std::weak_ptr<IQuilAnalysisDelegate> delegate_;
};

}  // namespace

// Each function builds a new adapter around a new engine object when it is called, so two calls
// never share an analysis or a deshake object. The casts make the lambdas return the interface
// pointers.
void InstallEngineBridgeFactory() {
    SetBridgeFactory({[] { return std::static_pointer_cast<IQuilAnalysis>(AnalysisAdapter::create()); },
                      [] { return std::static_pointer_cast<IQuilDeshakeObj>(std::make_shared<DeshakeAdapter>(QuilDeshakeObj::createQuilDeshake())); }});
}

}  // namespace QuilModel
