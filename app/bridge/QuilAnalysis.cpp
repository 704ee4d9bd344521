/*
 * Connects the analysis facade to its driver in both directions. Creation subscribes to the
 * driver's permanent key list, and an accepted start adds the run keys until a notice of
 * completion, cancellation or failure removes them. Notices arrive in observeValueForKey, which
 * refreshes the cached values and announces the key again to this object's own observers. Settings
 * travel the other way through markSettings, which adds the change notice if the driver stayed
 * silent. Two flags keep the subscriptions paired, so repeated calls and destruction remove just
 * what was added.
 */
#include "QuilAnalysis.h"

#include <algorithm>

namespace {
// Compared by address, not by text, so adding, removing and checking must all use this one
// constant.
const char* const kAnalysisBindingContext = "QuilAnalysisBindingContext";
}

// The order matters: the delegate needs a shared owner to point at weakly, and keyList_ must be
// set before the observing call walks it.
std::shared_ptr<QuilAnalysis> QuilAnalysis::createQuilAnalysis(std::shared_ptr<IQuil40UnShear> unShear) {
    std::shared_ptr<QuilAnalysis> analysis(new QuilAnalysis());
    analysis->driver_ = Quil40AnalysisInternal::createQuilAnalysis(std::move(unShear));
    analysis->driver_->setDelegate(std::weak_ptr<IQuil40DelegateInternal>(analysis));
    analysis->keyList_ = &Quil40AnalysisInternal::quilProxyObserverations();
    analysis->observerInternalQuilAnalysis();
    return analysis;
}

// The driver is handed out as a shared pointer and may outlive this object, so both sets of
// observers and the delegate are removed here.
QuilAnalysis::~QuilAnalysis() {
    unobserveRun();
    unobserverInternalQuilAnalysis();
    if (driver_) driver_->clearDelegate();
}

const std::vector<std::string>& QuilAnalysis::runKeys() {
    // Never destroyed, as the driver's key list: read while an analysis is destroyed.
    static const std::vector<std::string>* const keys =
        new std::vector<std::string>{"analyzedProgress", "analyzeCanceled", "unshearprogress", "analyzeFrame",
                                     "timeRemain",       "analyzeComplete", "analyzeState",    "analyzeFailed"};
    return *keys;
}

void QuilAnalysis::observerInternalQuilAnalysis() {
    // The flag makes a second call do nothing, so no key is registered twice.
    if (!driver_ || observing_) return;
    for (const std::string& key : *keyList_) driver_->addObserver(this, key, QuilPlatform::ObserveNew, kAnalysisBindingContext);
    observing_ = true;
}

void QuilAnalysis::unobserverInternalQuilAnalysis() {
    if (!driver_ || !observing_) return;
    for (const std::string& key : *keyList_) driver_->removeObserver(this, key, kAnalysisBindingContext);
    observing_ = false;
}

void QuilAnalysis::observeRun() {
    if (observingRun_) return;
    for (const std::string& key : runKeys()) driver_->addObserver(this, key, QuilPlatform::ObserveNew, kAnalysisBindingContext);
    observingRun_ = true;
}

void QuilAnalysis::unobserveRun() {
    if (!observingRun_) return;
    for (const std::string& key : runKeys()) driver_->removeObserver(this, key, kAnalysisBindingContext);
    observingRun_ = false;
}

bool QuilAnalysis::analyze(const std::shared_ptr<QuilAVVideoReader>& reader, const std::shared_ptr<QuilDeshakeObj>& deshake,
                           int64_t start, int64_t last) {
    std::shared_ptr<Quil40DeshakeObjInternal> internal = deshake ? deshake->internalDeShake() : nullptr;
    // Refused starts register nothing.
    if (!driver_->canStartAnalysis(reader, internal, start, last)) return false;
    // Registered before the driver starts, so notices it sends while starting are received too.
    observeRun();
    // Plain assignments: observers get no notice of this reset. It precedes the start so that a
    // failure reported during the start is not wiped out.
    analyzeCanceled_ = false;
    analyzeFailed_ = false;
    return driver_->analyze(reader, internal, start, last);
}

bool QuilAnalysis::updateDeshaker(const std::shared_ptr<QuilDeshakeObj>& deshake) {
    return driver_->updateDeshaker(deshake ? deshake->internalDeShake() : nullptr);
}

// A null source, or one without a driver, changes nothing. The last setter is a marked one, so a
// copy ends with "settingsChange" announced even when the values were already equal.
void QuilAnalysis::copySettings(const QuilAnalysis* other) {
    if (other == nullptr || !other->driver_) return;
    driver_->copySettings(other->driver_.get());
    setCameraOptics(other->cameraOptics());
    setRemoveCameraDistortion(other->removeCameraDistortion());
}

void QuilAnalysis::close() {
    // Cleared first, so closing sends no more delegate messages here. The key observers stay
    // registered until destruction.
    driver_->clearDelegate();
    driver_->close();
}

void QuilAnalysis::setSettingsChange(bool v) {
    willChangeValueForKey("settingsChange");
    settingsChange_ = v;
    didChangeValueForKey("settingsChange");
}

// The flag serves as a detector. If forward() makes the driver report "settingsChange",
// observeValueForKey sets it to true and has already announced it, so nothing is added. If the
// driver stays silent, for instance because the value was the same, the flag is still false and
// the notice is sent here.
template <typename Forward>
void QuilAnalysis::markSettings(Forward forward) {
    settingsChange_ = false;
    forward();
    if (!settingsChange_) setSettingsChange(true);
}

// Each use defines a setter that calls the driver's setter of the same name inside markSettings. A
// new setting needs a line in this list and a declaration in the class.
#define QUIL_MARKED_SETTER(Setter, Type)                          \
    void QuilAnalysis::Setter(Type v) {                           \
        markSettings([&] { driver_->Setter(v); });                \
    }
QUIL_MARKED_SETTER(setCameraProfile, uint32_t)
QUIL_MARKED_SETTER(setBorderMode, uint32_t)
QUIL_MARKED_SETTER(setAvoidBorder, bool)
QUIL_MARKED_SETTER(setAvoidBorderScale, uint32_t)
QUIL_MARKED_SETTER(setScaleEnabled, bool)
QUIL_MARKED_SETTER(setViewScale, uint32_t)
QUIL_MARKED_SETTER(setZoomEnabled, bool)
QUIL_MARKED_SETTER(setZoomFactor, uint32_t)
QUIL_MARKED_SETTER(setDynamicScalingFactor, uint32_t)
QUIL_MARKED_SETTER(setXAxisEnabled, bool)
QUIL_MARKED_SETTER(setXRotationFactor, uint32_t)
QUIL_MARKED_SETTER(setYAxisEnabled, bool)
QUIL_MARKED_SETTER(setYRotationFactor, uint32_t)
QUIL_MARKED_SETTER(setZAxisEnabled, bool)
QUIL_MARKED_SETTER(setZRotationFactor, uint32_t)
QUIL_MARKED_SETTER(setTransFactor, uint32_t)
QUIL_MARKED_SETTER(setNoiseReductionSharpness, int64_t)
QUIL_MARKED_SETTER(setDynamicCamEnabled, bool)
QUIL_MARKED_SETTER(setSignalizeEnabled, bool)
QUIL_MARKED_SETTER(setFillBorder, bool)
QUIL_MARKED_SETTER(setFillBorderEnabled, bool)
QUIL_MARKED_SETTER(setRemoveCameraDistortion, bool)
#undef QUIL_MARKED_SETTER

void QuilAnalysis::startCMOSDetection(Quil40AnalysisInternal*) {
    // The messages pass this object on in place of the driver. If the delegate is gone, the
    // message is dropped.
    if (auto d = delegate_.lock()) d->startCMOSDetection(this);
}
void QuilAnalysis::CMOSDetectionProgress(Quil40AnalysisInternal*) {
    if (auto d = delegate_.lock()) d->CMOSDetectionProgress(this);
}
void QuilAnalysis::completeDetectionProgress(Quil40AnalysisInternal*) {
    if (auto d = delegate_.lock()) d->completeDetectionProgress(this);
}
void QuilAnalysis::proxyFileChanged(Quil40AnalysisInternal*, const std::string& proxyURL) {
    if (auto d = delegate_.lock()) d->proxyFileChanged(this, proxyURL);
}

// Cached keys are answered first, with the value last announced. Other keys, such as "timeRemain"
// and "analyzeState", are read from the driver at the time of the call.
QVariant QuilAnalysis::valueForKey(const std::string& key) const {
    if (key == "settingsChange") return settingsChange_;
    if (key == "borderModeBest") return borderModeBest_;
    if (key == "analyzeCanceled") return analyzeCanceled_;
    if (key == "analyzeFailed") return analyzeFailed_;
    if (key == "analyzedProgress") return analyzedProgress_;
    if (key == "analyzeFrame") return QVariant::fromValue<qlonglong>(analyzeFrame_);
    if (key == "unshearprogress") return unshearprogress_;
    return driver_ ? driver_->valueForKey(key) : QVariant();
}

void QuilAnalysis::observeValueForKey(const std::string& key, QuilPlatform::Observable*,
                                      const QuilPlatform::ObservedChange&, const void* context) {
    if (context != kAnalysisBindingContext) return;
    if (key == "settingsChange") {
        // The driver's value is not read: its notice always counts as a change.
        setSettingsChange(true);
    } else if (key == "unshearprogress") {
        setValue("unshearprogress", unshearprogress_, driver_->unshearprogress());
    } else if (key == "analyzedProgress") {
        setValue("analyzedProgress", analyzedProgress_, driver_->analyzedProgress());
    } else if (key == "analyzeFrame") {
        setValue("analyzeFrame", analyzeFrame_, driver_->analyzeFrame());
    } else if (key == "analyzeComplete") {
        // There is no cached copy to update, so the pair only announces; observers then read the
        // driver's value.
        willChangeValueForKey("analyzeComplete");
        didChangeValueForKey("analyzeComplete");
        // Only a true value ends the run's subscriptions. They are removed after the announcement,
        // so observers hear of the end first.
        if (driver_->analyzeComplete()) unobserveRun();
    } else if (key == "analyzeCanceled") {
        willChangeValueForKey("analyzeCanceled");
        analyzeCanceled_ = driver_->analyzeCanceled();
        didChangeValueForKey("analyzeCanceled");
        if (analyzeCanceled_) unobserveRun();
    } else if (key == "analyzeFailed") {
        setValue("analyzeFailed", analyzeFailed_, driver_->analyzeFailed());
        if (analyzeFailed_) unobserveRun();
    } else if (key == "analyzeState" || key == "timeRemain") {
        willChangeValueForKey(key);
        didChangeValueForKey(key);
    } else if (std::find(keyList_->begin(), keyList_->end(), key) != keyList_->end()) {
        willChangeValueForKey(key);
        didChangeValueForKey(key);
    }
}
