// The analysis driver's creation and its settings side: the settings record as observable
// properties, presets, optics and the rolling-shutter method, and which change needs what.
#include "Quil40AnalysisInternal.h"
#include "Quil40AnalysisShared.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QLoggingCategory>

#include "bridge/QuilDataStreamHelpers.h"
#include "platform/Localize.h"

using QuilPlatform::DispatchQueue;
using QuilPlatform::Localized;
using QuilPlatform::MenuItem;

// Diagnostics: warnings by default, the rest on request (QT_LOGGING_RULES="quillane.*=true").
Q_LOGGING_CATEGORY(lcAnalysis, "quillane.analysis", QtWarningMsg)

namespace {

// One handler for the whole process, shared by all analyses. As a local static it is built on
// first use, so its place in the start-up order does not matter. It is returned by reference so
// that setProfilesChangeHandler() can assign to it, and it has no lock of its own.
std::function<void()>& ProfilesChangeHandler() {
    static std::function<void()> handler;
    return handler;
}

}  // namespace

// ---- creation ----------------------------------------------------------------------------------

std::shared_ptr<Quil40AnalysisInternal> Quil40AnalysisInternal::createQuilAnalysis(std::shared_ptr<IQuil40UnShear> unShear) {
    // Creation takes two steps because initialise() hands weak_from_this() to the optics menu.
    // That pointer is empty until a shared_ptr owns the object, so the call cannot move into the
    // constructor.
    if (!unShear) unShear = Quil40UnShear::createQuilUnShear();
    std::shared_ptr<Quil40AnalysisInternal> analysis(new Quil40AnalysisInternal(std::move(unShear)));
    analysis->initialise();
    return analysis;
}

// Loads the default profile into settings_ without going through setCameraProfile(), which would
// do nothing for an index that is already current and would run updateOnChange(). The default
// index is used unchecked, so the profile list must hold at least that entry.
Quil40AnalysisInternal::Quil40AnalysisInternal(std::shared_ptr<IQuil40UnShear> unShear)
    : unShear_(std::move(unShear)), deadMan_(std::make_shared<DeadMan>()) {
    // The settings: the first built-in preset, rolling-shutter compensation on.
    fieldType_ = 0;
    pixelAspectRatio_ = 1.0f;
    needAnalysis_ = true;
    profilesController_ = std::make_unique<QuilPlatform::ArrangedList<Quil40ProfileRef>>(Quil40Vocabulary::quilProfiles());
    cameraProfile_ = Quil40Vocabulary::defaultProfile();
    profilesController_->setSelectionIndex(cameraProfile_);
    const Quil40ProfileRef& preset = profilesController_->content()[cameraProfile_];
    profileID_ = static_cast<uint32_t>(preset->profileIndex);
    preset->apply();
    // settings_ is the analysis' own copy of the preset's record, so the shutter flag added below
    // does not reach the preset.
    settings_ = preset->settings;
    supportVariation_ = Bit(settings_.ScanFlags, QUILLANE_SCANFLAG_ADAPTIVE);
    settings_.ScanFlags |= QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;

    fieldOrders_ = {"Progressive Video", "Interlaced Video (Even)", "Interlaced Video (Odd)"};
    rollingShutterComp_ = true;
    borderModes_ = {Localized("Best Resolution"), Localized("Best Stabilization"), Localized("Fix Border")};
}

// Brings the control values in line with settings_, then builds the menus and picks the first
// optics entry. It needs a shared_ptr owner and is meant to run once, straight after construction.
void Quil40AnalysisInternal::initialise() {
    initializeFromSettings();
    analysisQueue_ = DispatchQueue::global(QuilPlatform::QueuePriority::High);
    strguid_ = QuilPlatform::CreateUuidString();

    cmosMenu_ = Quil40Vocabulary::createCMOSMenu();
    cameraOpticsMenu_ = Quil40Vocabulary::createOpticsMenu(weak_from_this());
    if (auto first = cameraOpticsMenu_->itemAtIndex(0)) {
        if (const auto* node = first->representedAs<QuilCameraIntrinsicRef>()) quilCameraIntrinsic_ = *node;
    }
    if (quilCameraIntrinsic_) {
        sourceIntrinsic_ = quilCameraIntrinsic_->cameraIntrinsic;
    } else {
        // Without a first menu entry, or with one that carries no optics, both intrinsics start as
        // zeroed records.
        sourceIntrinsic_ = T_CameraIntrinsic{};
    }
    // Source and target start equal, so there is no distortion to remove until setOptics() chooses
    // another source. The target keeps this first entry's optics when that happens.
    targetIntrinsic_ = sourceIntrinsic_;
    removeCameraDistortion_ = false;
    canRemoveCameraDistortion_ = !IsEqual(sourceIntrinsic_, targetIntrinsic_);
    observeUnShearObject();
}

Quil40AnalysisInternal::~Quil40AnalysisInternal() {
    stopDeadMan();
    // unShear_ may have come from the caller and can outlive this analysis, so the observation has
    // to end here.
    unobserveUnShearObject();
}

// Each key listed here needs a getter in valueForKey(), which answers an invalid QVariant for a
// key it does not know. The table there also serves keys that are not in this list, such as
// analyzeState and rollingShutterComp.
const std::vector<std::string>& Quil40AnalysisInternal::quilProxyObserverations() {
    // Never destroyed: an analysis reads it while it is destroyed, whenever that is.
    static const std::vector<std::string>* const keys = new std::vector<std::string>{
        "settingsChange", "needAnalysis", "needCMOSDetection", "needCMOSCorrection", "analyzing", "fieldType",
        "pixelAspectRatio", "fieldOrders", "fieldOrder", "cameraProfile", "removeCameraDistortion",
        "canRemoveCameraDistortion", "borderMode", "borderModeBest", "avoidBorder", "avoidBorderScale", "scaleEnabled",
        "viewScale", "zoomEnabled", "zoomFactor", "dynamicScalingFactor", "xAxisEnabled", "xRotationFactor",
        "yAxisEnabled", "yRotationFactor", "zAxisEnabled", "zRotationFactor", "transFactor", "dynamicCamEnabled",
        "signalizeEnabled", "fillBorder", "fillBorderEnabled", "cameraOptics"};
    return *keys;
}

// Replaces the handler set before. updatePreset() calls it when an edit adds a new user profile;
// an empty function switches the call off.
void Quil40AnalysisInternal::setProfilesChangeHandler(std::function<void()> handler) {
    ProfilesChangeHandler() = std::move(handler);
}

// ---- settings ------------------------------------------------------------------------------------

int32_t Quil40AnalysisInternal::percentToFixed(uint32_t percent) {
    // 65536 stands for 100 percent, so one percent is 655.36. Adding 0.5 before the cast rounds to
    // the nearest: 33 gives 21626.88, then 21627. The result fits int32_t only for a percent below
    // 3,276,800.
    return static_cast<int32_t>(static_cast<double>(percent) * 655.36 + 0.5);
}

uint32_t Quil40AnalysisInternal::fixedToPercent(int32_t fixed) {
    // The reverse of percentToFixed(), rounded to whole percent: 21627 gives 33 again, but so does
    // 21600, so a fixed value does not always survive the way there and back. A value that comes
    // out at -1 or below has no defined conversion to uint32_t.
    return static_cast<uint32_t>(static_cast<float>(fixed) * (100.0f / 65536.0f) + 0.5f);
}

// Every change of settings_ made after construction goes through here. The mutex is not recursive,
// so `edit` must not call editSettings() or settingsSnapshot(). The setters below read settings_
// without the lock, which holds only while edits come from the thread they run on; other threads
// take settingsSnapshot().
void Quil40AnalysisInternal::editSettings(const std::function<void(T_SettingsB&)>& edit) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    edit(settings_);
}

T_SettingsB Quil40AnalysisInternal::settingsSnapshot() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return settings_;
}

void Quil40AnalysisInternal::setSettings(const T_SettingsB& settings) {
    // Replaces the record alone. The control values, the preset and the back end stay as they were
    // until initializeFromSettings() and updateSettings() run.
    editSettings([&](T_SettingsB& s) { s = settings; });
}

// Derives the control values from settings_ by calling the ordinary setters with initializing_
// set. Most of them then stop after storing their own value, which keeps them from writing rounded
// percentages back into the record they are being loaded from.
bool Quil40AnalysisInternal::initializeFromSettings() {
    // Only the outermost call clears initializing_ at the end, so a nested call does not end the
    // loading of the one around it.
    const bool outer = !initializing_;
    initializing_ = true;
    auto s = [this]() -> const T_SettingsB& { return settings_; };
    setAvoidBorder(s().BorderParam == 6);
    // ViewScale feeds two percentages, this one and viewScale below. Which of them writes it back
    // later depends on BorderParam: avoidBorderScale at 6, viewScale at any other value.
    setAvoidBorderScale(static_cast<uint32_t>(std::lround(static_cast<float>(s().ViewScale) * (100.0f / 65536.0f))));
    setScaleEnabled(s().BorderParam == 2 || s().BorderParam == 7);
    setViewScale(fixedToPercent(s().ViewScale));
    setRollingShutterComp(Bit(s().ScanFlags, QUILLANE_SCANFLAG_SHUTTER_COMPENSATION));
    setDynamicCamEnabled(Bit(s().ViewFlags, QUILLANE_VIEWFLAG_DYNAMIC_CAMERA));
    setFillBorder(Bit(s().ViewFlags, QUILLANE_VIEWFLAG_FILL_BORDERS));
    setFillBorderEnabled(s().BorderParam == 2 || s().BorderParam == 7);
    // BorderParam 7 shows as mode 2 and 2 as mode 1; any other value, 6 included, shows as mode 0
    // with borderModeBest on. Scaling and border filling are enabled for 2 and 7 only.
    uint32_t mode = 0;
    if (s().BorderParam == 7) {
        mode = 2;
        // The fixed border mode runs without the adaptive series. Only the member changes, the
        // adaptive bit in ScanFlags stays as it is.
        supportVariation_ = false;
    } else if (s().BorderParam == 2) {
        mode = 1;
    }
    setBorderMode(mode);
    setBorderModeBest(s().BorderParam != 2 && s().BorderParam != 7);
    setTransFactor(fixedToPercent(s().TransFac));
    setZoomEnabled(s().CompKnd == QUILLANE_COMPKND_TRANSLATION_ROLL_ZOOM);
    setZoomFactor(fixedToPercent(s().ZoomFac));
    // The bit of value 4 is masked out, so the plain roll kind and a kind that differs from it
    // only in that bit both switch the Z axis on.
    setZAxisEnabled((s().CompKnd & ~4) == QUILLANE_COMPKND_TRANSLATION_ROLL);
    setZRotationFactor(fixedToPercent(s().ZRotationFac));
    setXAxisEnabled(Bit(s().ViewFlags, QUILLANE_VIEWFLAG_X_ROTATION));
    setDynamicScalingFactor(fixedToPercent(s().DynScaleFac));
    setXRotationFactor(fixedToPercent(s().XRotationFac));
    setYAxisEnabled(Bit(s().ViewFlags, QUILLANE_VIEWFLAG_Y_ROTATION));
    setYRotationFactor(fixedToPercent(s().YRotationFac));
    if (outer) initializing_ = false;
    return true;
}

// The common end of the setters: the edited settings are first kept in a profile, then brought to
// the stream. During loading the profile step is skipped, since the values come from the settings
// and are no edit by the user.
void Quil40AnalysisInternal::updateSettings() {
    if (!initializing_) updatePreset();
    updateOnChange();
}

// Keeps an edit in the profile list without altering a built-in preset: a user profile takes the
// settings directly, a built-in one passes them to the user profile with the same profileIndex,
// which is created when there is none. False means that nothing was stored or that a new profile
// was added; true means an existing user profile was updated.
bool Quil40AnalysisInternal::updatePreset() {
    std::vector<Quil40ProfileRef>& list = profilesController_->mutableContent();
    if (cameraProfile_ >= list.size()) return false;
    const Quil40ProfileRef preset = list[cameraProfile_];
    if (SettingsEquals(preset->settings, settings_)) return false;
    if (preset->userProfile) {
        preset->settings = settings_;
        preset->dirty = true;
        return true;
    }
    bool result = true;
    auto found = std::find_if(list.begin(), list.end(), [&](const Quil40ProfileRef& p) {
        return p->userProfile && p->profileIndex == preset->profileIndex;
    });
    size_t index = 0;
    if (found != list.end()) {
        (*found)->settings = settings_;
        (*found)->dirty = true;
        index = static_cast<size_t>(found - list.begin());
    } else {
        // For example, with five profiles and a built-in one current, the first edit appends the
        // copy at index 5 and makes it current. Further edits then find a user profile and take
        // the short way above.
        Quil40ProfileRef copy = Quil40ProfileInternal::clonePreset(*preset);
        copy->settings = settings_;
        list.push_back(copy);
        index = list.size() - 1;
        // The handler runs while cameraProfile_ still names the built-in preset; the selection
        // moves only afterwards.
        if (ProfilesChangeHandler()) ProfilesChangeHandler()();
        result = false;
    }
    // The index is set directly and not by setCameraProfile(), which would apply the profile and
    // load its settings over settings_.
    setValue("cameraProfile", cameraProfile_, static_cast<uint32_t>(index));
    profilesController_->rearrangeObjects();
    profilesController_->setSelectionIndex(index);
    return result;
}

// Brings a change to the stream by the cheapest way that serves it: flag a new analysis, rebuild
// the stream from the finished scan, or patch the settings into a copy of it. Every path returns
// true.
bool Quil40AnalysisInternal::updateOnChange() {
    // Without a back end, or while a scan fills a new one (whose stream is not made yet),
    // every change needs an analysis.
    if (!backEnd_ || scanOwnsBackEnd_) {
        setNeedAnalysis(true);
        return true;
    }
    // Both values are copied before any build or patch, because the back end uses its own members
    // for them when it makes a stream.
    backEnd_->supportVariation = supportVariation_;
    backEnd_->profileID = profileID_;
    // Once a rescan is due, no further check is made here, so setting a control back to its old
    // value does not withdraw it. A successful CreateAnalysisDataStream() clears the flag.
    if (!backEnd_->mustRescan) backEnd_->CheckAnalysisDataStream(settings_);
    if (backEnd_->mustRescan) {
        setNeedAnalysis(true);
        return true;
    }
    if (backEnd_->mustRebuild) {
        // The build works on a copy because it replaces the record by the applied one, and because
        // settingsMutex_ should not be held through it. When it fails, settings_ keeps the
        // requested values.
        T_SettingsB applied = settings_;
        if (backEnd_->CreateAnalysisDataStream(&applied) >= 0) editSettings([&](T_SettingsB& s) { s = applied; });
    } else {
        backEnd_->UpdateQuillaneDataStreamSettingsB(settings_);
    }
    // Runs after a failed build or patch too. A refused patch leaves the old stream in place,
    // while a build that failed midway leaves an empty one.
    if (deshake_) deshake_->setDataStream(backEnd_->stream);
    return true;
}

// Changes the border value and reloads all controls from it, as several of them (borderMode,
// avoidBorder, scaleEnabled, fillBorderEnabled) depend on this one field. updateSettings() has to
// follow the reload, since it skips the profile while initializing_ is set.
void Quil40AnalysisInternal::setBorderParam(int32_t value) {
    if (settings_.BorderParam == value) return;
    editSettings([&](T_SettingsB& s) { s.BorderParam = value; });
    initializeFromSettings();
    updateSettings();
}

void Quil40AnalysisInternal::setViewScale(uint32_t percent) {
    if (percent == viewScale_) return;
    setValue("viewScale", viewScale_, percent);
    if (initializing_) return;
    // At BorderParam 6 the field belongs to avoidBorderScale, so only the control value changes.
    // Otherwise 120 percent is stored as 78643.
    if (settings_.BorderParam != 6) editSettings([&](T_SettingsB& s) { s.ViewScale = percentToFixed(percent); });
    updateSettings();
}

void Quil40AnalysisInternal::setAvoidBorderScale(uint32_t percent) {
    if (percent == avoidBorderScale_) return;
    setValue("avoidBorderScale", avoidBorderScale_, percent);
    if (initializing_) return;
    // The counterpart of setViewScale(): the percentage reaches ViewScale only at BorderParam 6.
    if (settings_.BorderParam == 6) {
        editSettings([&](T_SettingsB& s) { s.ViewScale = static_cast<int32_t>(std::lround(static_cast<float>(percent) * 655.36f)); });
    }
    updateSettings();
}

// Switching on sets BorderParam to 6, switching off takes 6 to 2, which the reload in
// setBorderParam() shows as borderMode 1. The member is stored before that, so the nested
// setAvoidBorder() finds it unchanged and returns.
void Quil40AnalysisInternal::setAvoidBorder(bool on) {
    if (on == avoidBorder_) return;
    setValue("avoidBorder", avoidBorder_, on);
    if (initializing_) return;
    // Turning it off leaves a border mode other than 6 as it is.
    if (on) {
        setBorderParam(6);
    } else if (settings_.BorderParam == 6) {
        setBorderParam(2);
    }
    updateSettings();
}

void Quil40AnalysisInternal::setFillBorderEnabled(bool on) {
    if (on == fillBorderEnabled_) return;
    // This is a state of the controls only and has no field in settings_; the next
    // initializeFromSettings() derives it from BorderParam again.
    setValue("fillBorderEnabled", fillBorderEnabled_, on);
    if (initializing_) return;
    updateSettings();
}

void Quil40AnalysisInternal::setBorderMode(uint32_t index) {
    if (index == borderMode_) return;
    setValue("borderMode", borderMode_, index);
    if (initializing_) return;
    if (index == 2) {
        // Set ahead of setBorderParam(), which runs updateOnChange() and so passes
        // supportVariation_ on to the back end.
        supportVariation_ = false;
        setBorderParam(7);
    } else if (index == 1) {
        setBorderParam(2);
    } else if (settings_.BorderParam == 2 || settings_.BorderParam == 7) {
        // Index 0 from one of the other two modes; any other border value already reads as 0.
        setBorderParam(6);
    }
    updateSettings();
}

// Both kinds written here include roll, so the Z axis counts as enabled whichever way zoom is
// switched.
void Quil40AnalysisInternal::setZoomEnabled(bool on) {
    if (on == zoomEnabled_) return;
    setValue("zoomEnabled", zoomEnabled_, on);
    if (initializing_) return;
    editSettings([&](T_SettingsB& s) {
        s.CompKnd = on ? QUILLANE_COMPKND_TRANSLATION_ROLL_ZOOM : QUILLANE_COMPKND_TRANSLATION_ROLL;
    });
    // Stored directly, because setZAxisEnabled() would edit CompKnd a second time.
    setValue("zAxisEnabled", zAxisEnabled_, true);
    if (initializing_) return;
    updateSettings();
}

void Quil40AnalysisInternal::setZAxisEnabled(bool on) {
    if (on == zAxisEnabled_) return;
    setValue("zAxisEnabled", zAxisEnabled_, on);
    // 11 is 8 + 2 + 1, so switching on leaves the bit of value 4 alone, while switching off clears
    // all four low bits. Low bits of 15 become 0 and then 11 when switched on again, so that bit
    // does not come back with the axis.
    editSettings([&](T_SettingsB& s) { s.CompKnd = on ? (s.CompKnd | 11) : (s.CompKnd & ~15); });
    // CompKnd also decides about zoom, so that control is derived again after the edit.
    setValue("zoomEnabled", zoomEnabled_, settings_.CompKnd == QUILLANE_COMPKND_TRANSLATION_ROLL_ZOOM);
    updateSettings();
}

// Makes a setter for a percentage kept in one fixed-point field. An equal value returns at once.
// During loading only the control value is stored: writing it back would turn a field of 21600,
// shown as 33, into 21627.
#define QUIL_FACTOR_SETTER(Setter, member, key, field)                                   \
    void Quil40AnalysisInternal::Setter(uint32_t percent) {                              \
        if (percent == member) return;                                                   \
        setValue(key, member, percent);                                                  \
        if (initializing_) return;                                                       \
        editSettings([&](T_SettingsB& s) { s.field = percentToFixed(percent); });        \
        updateSettings();                                                                \
    }
// The key must be spelled as in valueForKey(), where observers read the value.
QUIL_FACTOR_SETTER(setZoomFactor, zoomFactor_, "zoomFactor", ZoomFac)
QUIL_FACTOR_SETTER(setZRotationFactor, zRotationFactor_, "zRotationFactor", ZRotationFac)
QUIL_FACTOR_SETTER(setXRotationFactor, xRotationFactor_, "xRotationFactor", XRotationFac)
QUIL_FACTOR_SETTER(setYRotationFactor, yRotationFactor_, "yRotationFactor", YRotationFac)
QUIL_FACTOR_SETTER(setDynamicScalingFactor, dynamicScalingFactor_, "dynamicScalingFactor", DynScaleFac)
QUIL_FACTOR_SETTER(setTransFactor, transFactor_, "transFactor", TransFac)
#undef QUIL_FACTOR_SETTER

#define QUIL_FLAG_SETTER(Setter, member, key, field, bit)                                \
    void Quil40AnalysisInternal::Setter(bool on) {                                       \
        if (on == member) return;                                                        \
        setValue(key, member, on);                                                       \
        if (initializing_) return;                                                       \
        editSettings([&](T_SettingsB& s) { s.field = WithBit(s.field, bit, on); });      \
        updateSettings();                                                                \
    }
QUIL_FLAG_SETTER(setRollingShutterComp, rollingShutterComp_, "rollingShutterComp", ScanFlags,
                 QUILLANE_SCANFLAG_SHUTTER_COMPENSATION)
QUIL_FLAG_SETTER(setFillBorder, fillBorder_, "fillBorder", ViewFlags, QUILLANE_VIEWFLAG_FILL_BORDERS)
QUIL_FLAG_SETTER(setDynamicCamEnabled, dynamicCamEnabled_, "dynamicCamEnabled", ViewFlags,
                 QUILLANE_VIEWFLAG_DYNAMIC_CAMERA)
QUIL_FLAG_SETTER(setXAxisEnabled, xAxisEnabled_, "xAxisEnabled", ViewFlags, QUILLANE_VIEWFLAG_X_ROTATION)
QUIL_FLAG_SETTER(setYAxisEnabled, yAxisEnabled_, "yAxisEnabled", ViewFlags, QUILLANE_VIEWFLAG_Y_ROTATION)
#undef QUIL_FLAG_SETTER

void Quil40AnalysisInternal::setNoiseReductionSharpness(int64_t value) {
    if (value == noiseReductionSharpness_) return;
    setValue("noiseReductionSharpness", noiseReductionSharpness_, value);
    if (initializing_) return;
    // No field of settings_ carries this value, so the record updatePreset() compares is the same
    // as before the call.
    updateSettings();
}

// Selects a profile and loads its settings. An index past the end, or the current one, changes
// nothing except that the list's selection is set again. When apply() returns false the profile
// stays selected but settings_ keeps its former values.
void Quil40AnalysisInternal::setCameraProfile(uint32_t index) {
    const std::vector<Quil40ProfileRef>& list = profilesController_->content();
    if (index != cameraProfile_ && index < list.size()) {
        setValue("cameraProfile", cameraProfile_, index);
        const Quil40ProfileRef preset = list[index];
        profileID_ = static_cast<uint32_t>(preset->profileIndex);
        // Shutter compensation that is on now survives the change to a preset without it. One that
        // is off takes whatever the preset says, so changing profiles can switch it on but not
        // off.
        const bool shutter = Bit(settings_.ScanFlags, QUILLANE_SCANFLAG_SHUTTER_COMPENSATION);
        if (preset->apply()) {
            editSettings([&](T_SettingsB& s) {
                s = preset->settings;
                if (shutter) s.ScanFlags |= QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
            });
            // Comes before initializeFromSettings(), which switches it off again for a preset with
            // BorderParam 7.
            supportVariation_ = Bit(preset->settings.ScanFlags, QUILLANE_SCANFLAG_ADAPTIVE);
            initializeFromSettings();
            // updateOnChange() is called directly, not updateSettings(): the kept shutter flag may
            // make settings_ differ from the preset, and updatePreset() would take that for an
            // edit and store it in a user profile.
            updateOnChange();
        }
    }
    // Also runs for a rejected index, so that the list shows the profile that is really in use.
    profilesController_->setSelectionIndex(cameraProfile_);
}

// Adds the other analysis' user profiles to this list and selects the same index. The index is
// taken over as it is, so it names the same profile only while both lists have the same order,
// that is, while this one holds no user profiles of its own yet.
void Quil40AnalysisInternal::copySettings(const Quil40AnalysisInternal* other) {
    if (other == nullptr) return;
    for (const Quil40ProfileRef& p : other->profilesController_->arrangedObjects()) {
        if (p->userProfile) profilesController_->mutableContent().push_back(Quil40ProfileInternal::copyPreset(*p));
    }
    profilesController_->rearrangeObjects();
    setCameraProfile(other->cameraProfile_);
    profilesController_->setSelectionIndex(other->cameraProfile_);
    profilesController_->rearrangeObjects();
}

// ---- optics ----------------------------------------------------------------------------------------

void Quil40AnalysisInternal::sendOpticsToBackEnd() {
    if (!backEnd_) return;
    // While a scan owns the back end its optics are left alone, and the change is noted as a need
    // for a new analysis.
    if (scanOwnsBackEnd_) {
        setNeedAnalysis(true);
        return;
    }
    const int32_t level0 = 0, level1 = 1;
    backEnd_->sourceIntrinsic = sourceIntrinsic_;
    // Without distortion removal the target equals the source, so the stream asks for no change of
    // optics.
    backEnd_->targetIntrinsic = removeCameraDistortion_ ? targetIntrinsic_ : sourceIntrinsic_;
    if (backEnd_->gmp != nullptr) {
        QuillaneSetGmpValue(backEnd_->gmp, GmpVTyp_CameraIntrinsic, &level0, sizeof level0, &backEnd_->sourceIntrinsic,
                            sizeof(T_CameraIntrinsic));
        QuillaneSetGmpValue(backEnd_->gmp, GmpVTyp_CameraIntrinsic, &level1, sizeof level1, &backEnd_->targetIntrinsic,
                            sizeof(T_CameraIntrinsic));
    }
    // Holds the state from before the check. A rescan that the check itself finds is reported by
    // updateOnChange(), which setOptics() and setRemoveCameraDistortion() both call next.
    const bool rescan = backEnd_->mustRescan;
    if (!rescan) backEnd_->CheckAnalysisDataStream(settings_);
    setNeedAnalysis(rescan);
}

void Quil40AnalysisInternal::setOptics(const MenuItem& item) {
    const auto* node = item.representedAs<QuilCameraIntrinsicRef>();
    // An item without optics, or with an empty reference, leaves the current optics in place.
    if (node == nullptr || !*node) return;
    quilCameraIntrinsic_ = *node;
    // Only the source follows the chosen item. Removal becomes available once it differs from the
    // target set in initialise().
    sourceIntrinsic_ = quilCameraIntrinsic_->cameraIntrinsic;
    setValue("canRemoveCameraDistortion", canRemoveCameraDistortion_, !IsEqual(sourceIntrinsic_, targetIntrinsic_));
    sendOpticsToBackEnd();
    updateOnChange();
}

void Quil40AnalysisInternal::setCameraOptics(const std::string& title) {
    // Choosing the current label again returns here, which spares the back end another check; a
    // title the menu does not know is ignored as well.
    if (quilCameraIntrinsic_ && quilCameraIntrinsic_->label == title) return;
    std::shared_ptr<MenuItem> item = cameraOpticsMenu_ ? cameraOpticsMenu_->findItemWithTitle(title) : nullptr;
    if (!item) return;
    // cameraOptics is computed from the chosen entry's label and has no member that setValue()
    // could change, so the change is announced by hand around setOptics().
    willChangeValueForKey("cameraOptics");
    setOptics(*item);
    didChangeValueForKey("cameraOptics");
}

std::string Quil40AnalysisInternal::cameraOptics() const {
    return quilCameraIntrinsic_ ? quilCameraIntrinsic_->label : Localized("ERROR");
}

void Quil40AnalysisInternal::setRemoveCameraDistortion(bool on) {
    if (on == removeCameraDistortion_) return;
    setValue("removeCameraDistortion", removeCameraDistortion_, on);
    // The order matters: the back end must hold the new target before updateOnChange() checks the
    // stream against it.
    sendOpticsToBackEnd();
    updateOnChange();
}

// ---- rolling-shutter method ----------------------------------------------------------------------

int64_t Quil40AnalysisInternal::unshearMethodType() const {
    if (!cmosMenu_) return 0;
    // Answers the position in the menu, not the method number that unShear_ uses;
    // setUnshearMethodType() translates the other way.
    return cmosMenu_->indexOfItemWithRepresentedNumber(unShear_->unshearMethodType());
}

void Quil40AnalysisInternal::setUnshearMethodType(int64_t index) {
    if (!cmosMenu_) return;
    std::shared_ptr<MenuItem> item = cmosMenu_->itemAtIndex(index);
    if (!item) return;
    // An index without an item, or an item without a number, leaves the method unchanged and
    // announces nothing.
    const std::optional<int64_t> method = item->representedNumber();
    if (!method) return;
    willChangeValueForKey("unshearMethodType");
    unShear_->setUnshearMethodType(static_cast<uint32_t>(*method));
    didChangeValueForKey("unshearMethodType");
}

// The 0 here, like the numbers in the methods below, is a menu position; the method itself is the
// number that the item at that position carries.
void Quil40AnalysisInternal::setCMOSCorrectionStandard() {
    qCInfo(lcAnalysis, "setCMOSCorrectionStandard");
    setUnshearMethodType(0);
}
void Quil40AnalysisInternal::setCMOSCorrectionQuick() {
    qCInfo(lcAnalysis, "setCMOSCorrectionQuick");
    setUnshearMethodType(1);
}
void Quil40AnalysisInternal::setCMOSCorrectionVibrationWobbles() {
    qCInfo(lcAnalysis, "setCMOSCorrectionVibrationWobbles");
    setUnshearMethodType(2);
}
void Quil40AnalysisInternal::setCMOSCorrectionIntensive() {
    qCInfo(lcAnalysis, "setCMOSCorrectionIntensive");
    setUnshearMethodType(4);  // past the menu's three items: nothing changes
}
void Quil40AnalysisInternal::setCMOSCorrectionEditIntensive() { qCInfo(lcAnalysis, "setCMOSCorrectionEditIntensive"); }

// Maps a menu item's action string to its method. The strings must match those the menus carry,
// including the colon of "setOptics:", and an unknown one is ignored without a message.
void Quil40AnalysisInternal::performMenuAction(const std::string& action, const MenuItem& item) {
    if (action == "setOptics:") {
        setOptics(item);
    } else if (action == "setCMOSCorrectionStandard") {
        setCMOSCorrectionStandard();
    } else if (action == "setCMOSCorrectionQuick") {
        setCMOSCorrectionQuick();
    } else if (action == "setCMOSCorrectionVibrationWobbles") {
        setCMOSCorrectionVibrationWobbles();
    } else if (action == "setCMOSCorrectionIntensive") {
        setCMOSCorrectionIntensive();
    } else if (action == "setCMOSCorrectionEditIntensive") {
        setCMOSCorrectionEditIntensive();
    }
}

// Answers true for the listed actions only. setCMOSCorrectionEditIntensive is not among them
// although performMenuAction() accepts it, and a new action has to be added in both places.
bool Quil40AnalysisInternal::validateMenuItem(const MenuItem& item) {
    const std::string& a = item.action();
    return a == "setCMOSCorrectionStandard" || a == "setCMOSCorrectionQuick" || a == "setCMOSCorrectionVibrationWobbles" ||
           a == "setCMOSCorrectionIntensive" || a == "setOptics:";
}

// ---- observation ---------------------------------------------------------------------------------

QVariant Quil40AnalysisInternal::valueForKey(const std::string& key) const {
    using Getter = QVariant (*)(const Quil40AnalysisInternal&);
    // Built on the first call and only read afterwards. The lambdas capture nothing, which lets
    // them convert to plain function pointers, so one table serves all analyses. fieldOrders
    // answers the number of entries, not their names, and cameraOptics and unshearMethodType are
    // computed at each call.
    static const std::map<std::string, Getter> getters = {
        {"settingsChange", [](const Quil40AnalysisInternal& a) { return QVariant(a.settingsChange_); }},
        {"needAnalysis", [](const Quil40AnalysisInternal& a) { return QVariant(a.needAnalysis_); }},
        {"needCMOSDetection", [](const Quil40AnalysisInternal& a) { return QVariant(a.needCMOSDetection_); }},
        {"needCMOSCorrection", [](const Quil40AnalysisInternal& a) { return QVariant(a.needCMOSCorrection_); }},
        {"analyzing", [](const Quil40AnalysisInternal& a) { return QVariant(a.analyzing_); }},
        {"analyzeComplete", [](const Quil40AnalysisInternal& a) { return QVariant(a.analyzeComplete_); }},
        {"analyzeCanceled", [](const Quil40AnalysisInternal& a) { return QVariant(a.analyzeCanceled_); }},
        {"analyzeFailed", [](const Quil40AnalysisInternal& a) { return QVariant(a.analyzeFailed_); }},
        {"analyzeError", [](const Quil40AnalysisInternal& a) { return QVariant(QString::fromStdString(a.analyzeError_)); }},
        {"pending", [](const Quil40AnalysisInternal& a) { return QVariant(a.pending_); }},
        {"analyzeState", [](const Quil40AnalysisInternal& a) { return QVariant(QString::fromStdString(a.analyzeState_)); }},
        {"analyzedProgress", [](const Quil40AnalysisInternal& a) { return QVariant(a.analyzedProgress_); }},
        {"analyzeFrame", [](const Quil40AnalysisInternal& a) { return QVariant::fromValue<qlonglong>(a.analyzeFrame_); }},
        {"timeRemain", [](const Quil40AnalysisInternal& a) { return QVariant(a.timeRemain_); }},
        {"unshearprogress", [](const Quil40AnalysisInternal& a) { return QVariant(a.unshearprogress_); }},
        {"jelloProxyURL", [](const Quil40AnalysisInternal& a) { return QVariant(QString::fromStdString(a.jelloProxyURL_)); }},
        {"fieldType", [](const Quil40AnalysisInternal& a) { return QVariant(a.fieldType_); }},
        {"pixelAspectRatio", [](const Quil40AnalysisInternal& a) { return QVariant(a.pixelAspectRatio_); }},
        {"fieldOrders", [](const Quil40AnalysisInternal& a) { return QVariant::fromValue<qulonglong>(a.fieldOrders_.size()); }},
        {"fieldOrder", [](const Quil40AnalysisInternal& a) { return QVariant(a.fieldOrder_); }},
        {"cameraProfile", [](const Quil40AnalysisInternal& a) { return QVariant(a.cameraProfile_); }},
        {"removeCameraDistortion", [](const Quil40AnalysisInternal& a) { return QVariant(a.removeCameraDistortion_); }},
        {"canRemoveCameraDistortion", [](const Quil40AnalysisInternal& a) { return QVariant(a.canRemoveCameraDistortion_); }},
        {"borderMode", [](const Quil40AnalysisInternal& a) { return QVariant(a.borderMode_); }},
        {"borderModeBest", [](const Quil40AnalysisInternal& a) { return QVariant(a.borderModeBest_); }},
        {"avoidBorder", [](const Quil40AnalysisInternal& a) { return QVariant(a.avoidBorder_); }},
        {"avoidBorderScale", [](const Quil40AnalysisInternal& a) { return QVariant(a.avoidBorderScale_); }},
        {"scaleEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.scaleEnabled_); }},
        {"viewScale", [](const Quil40AnalysisInternal& a) { return QVariant(a.viewScale_); }},
        {"zoomEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.zoomEnabled_); }},
        {"zoomFactor", [](const Quil40AnalysisInternal& a) { return QVariant(a.zoomFactor_); }},
        {"dynamicScalingFactor", [](const Quil40AnalysisInternal& a) { return QVariant(a.dynamicScalingFactor_); }},
        {"xAxisEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.xAxisEnabled_); }},
        {"xRotationFactor", [](const Quil40AnalysisInternal& a) { return QVariant(a.xRotationFactor_); }},
        {"yAxisEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.yAxisEnabled_); }},
        {"yRotationFactor", [](const Quil40AnalysisInternal& a) { return QVariant(a.yRotationFactor_); }},
        {"zAxisEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.zAxisEnabled_); }},
        {"zRotationFactor", [](const Quil40AnalysisInternal& a) { return QVariant(a.zRotationFactor_); }},
        {"transFactor", [](const Quil40AnalysisInternal& a) { return QVariant(a.transFactor_); }},
        {"dynamicCamEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.dynamicCamEnabled_); }},
        {"signalizeEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.signalizeEnabled_); }},
        {"fillBorder", [](const Quil40AnalysisInternal& a) { return QVariant(a.fillBorder_); }},
        {"fillBorderEnabled", [](const Quil40AnalysisInternal& a) { return QVariant(a.fillBorderEnabled_); }},
        {"rollingShutterComp", [](const Quil40AnalysisInternal& a) { return QVariant(a.rollingShutterComp_); }},
        {"noiseReductionSharpness", [](const Quil40AnalysisInternal& a) { return QVariant::fromValue<qlonglong>(a.noiseReductionSharpness_); }},
        {"cameraOptics", [](const Quil40AnalysisInternal& a) { return QVariant(QString::fromStdString(a.cameraOptics())); }},
        {"unshearMethodType", [](const Quil40AnalysisInternal& a) { return QVariant::fromValue<qlonglong>(a.unshearMethodType()); }},
    };
    auto it = getters.find(key);
    // An unknown key gives an invalid QVariant, which a caller can tell from a real value by
    // isValid().
    return it == getters.end() ? QVariant() : it->second(*this);
}
