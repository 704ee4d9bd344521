// The settings side of a clip's analysis, without runs: units, presets, couplings between
// settings, optics, the rolling-shutter menu and the coupling to the rolling-shutter object
// (through a test double), and the facade's one "settingsChange" notice per setter call.
#include <gtest/gtest.h>

#include <map>

#include "bridge/QuilAnalysis.h"
#include "bridge/QuilDataStreamHelpers.h"

using QuilPlatform::ObservedChange;
using QuilPlatform::Observable;

namespace {

// Records every notice it gets, per key.
class Recorder : public QuilPlatform::IObserver {
public:
    // Notices are filed by key alone, not by object, so one recorder that watched two objects
    // under the same key would add their counts together. The tests here give each recorder a
    // single object.
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange& change, const void*) override {
        ++counts[key];
        last[key] = change.newValue;
    }
    // The recorder passes itself as the context and keeps the object and its keys for the
    // destructor. It holds a bare pointer, so the observed object must outlive the recorder; the
    // tests declare the recorder after the analysis, and it is therefore destroyed first.
    void watch(Observable& o, const std::vector<std::string>& keys) {
        for (const auto& k : keys) o.addObserver(this, k, QuilPlatform::ObserveNew, this);
        watched.push_back({&o, keys});
    }
    // Every registration is undone with the same key and context it was made with. Without this
    // the observed object would be left with a pointer to a dead observer.
    ~Recorder() override {
        for (auto& [o, keys] : watched) {
            for (const auto& k : keys) o->removeObserver(this, k, this);
        }
    }
    // Reading a key that had no notice yet inserts it with 0, so tests can compare counts without
    // checking first that the key exists.
    std::map<std::string, int> counts;
    std::map<std::string, QVariant> last;
    std::vector<std::pair<Observable*, std::vector<std::string>>> watched;
};

// A rolling-shutter object whose method and flags the test sets.
class FakeUnShear : public IQuil40UnShear {
public:
    uint32_t unshearMethodType() const override { return method; }
    // Only stores the method and counts the call; it announces no change. The count lets a test
    // tell a refused menu choice, which never gets here, from one that sets the method it already
    // had.
    void setUnshearMethodType(uint32_t m) override {
        method = m;
        ++methodCalls;
    }
    bool needCMOSDetection() const override { return detection; }
    bool needCMOSCorrection() const override { return correction; }
    // Counts the request and leaves the correction flag as it is, so a test sees that the call was
    // passed on without a further notice mixing in.
    void resetNeedCMOSCorrection() override { ++resets; }
    uint32_t unshearprogress() const override { return progress; }
    int64_t unshearframe() const override { return frame; }
    double cmosTimeRemain() const override { return remain; }
    void setStartFrame(int64_t f) override { start = f; }
    void setEndFrame(int64_t f) override { end = f; }
    void cancelUnShear() override { ++cancels; }
    void close() override {}
    // Returns an empty value for every key, so a value of this object can be had only from its
    // typed getters, not by key.
    QVariant valueForKey(const std::string&) const override { return {}; }

    // Sets a field and announces the key, unlike a plain write such as method = 4, which no
    // observer hears of. T is deduced from the field and from the value, so both must have exactly
    // the same type: that is why callers write 37u for the progress and int64_t(12) for the frame.
    template <typename T>
    void change(const std::string& key, T& field, T value) { setValue(key, field, value); }

    uint32_t method = 0;
    int methodCalls = 0;
    bool detection = false;
    bool correction = false;
    int resets = 0;
    uint32_t progress = 0;
    int64_t frame = -1;
    double remain = -1.0;
    // Starts at -1, like the end frame, so that a range which never arrived can't be taken for a
    // real frame number.
    int64_t start = -1;
    int64_t end = -1;
    int cancels = 0;
};

// Keeps what the clip is told: the number of progress calls, and each proxy URL in order. An empty
// string in the list means that the clip was told of a cleared proxy.
class ClipDelegate : public QuilDelegate {
public:
    void CMOSDetectionProgress(QuilAnalysis*) override { ++progressCalls; }
    void proxyFileChanged(QuilAnalysis*, const std::string& url) override { proxies.push_back(url); }
    int progressCalls = 0;
    std::vector<std::string> proxies;
};

}  // namespace

// Settings hold percentages as fixed-point numbers with 65536 for 100 percent, so one percent is
// 655.36 units. Both directions must round to nearest: 33 percent is 21626.88 and becomes 21627,
// and 655 units are 0.9995 percent and must come back as 1, where cutting off would give 0.
TEST(AnalysisSettings, PercentUnits) {
    const std::vector<std::pair<uint32_t, int32_t>> cases = {{0, 0}, {1, 655}, {33, 21627}, {50, 32768}, {100, 65536}, {150, 98304}};
    for (const auto& [percent, fixed] : cases) {
        EXPECT_EQ(Quil40AnalysisInternal::percentToFixed(percent), fixed) << percent;
        EXPECT_EQ(Quil40AnalysisInternal::fixedToPercent(fixed), percent) << percent;
    }
    auto analysis = QuilAnalysis::createQuilAnalysis();
    analysis->setZoomFactor(33);
    // The facade speaks percent while the driver's settings keep the fixed-point form, so the two
    // checks read the same value on both sides of the conversion.
    EXPECT_EQ(analysis->internalQuilAnalysis()->settings().ZoomFac, 21627);
    EXPECT_EQ(analysis->zoomFactor(), 33u);
    analysis->setTransFactor(33);
    EXPECT_EQ(analysis->internalQuilAnalysis()->settings().TransFac, 21627);
}

TEST(AnalysisSettings, EditingABuiltInPresetMakesOneUserCopy) {
    int modelNotices = 0;
    // The handler belongs to the class, not to one analysis, and it captures a local counter by
    // reference. It has to be taken out again before this test returns, or a later preset change
    // would write to a dead variable.
    Quil40AnalysisInternal::setProfilesChangeHandler([&] { ++modelNotices; });
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto driver = analysis->internalQuilAnalysis();
    ASSERT_EQ(analysis->profiles().size(), 2u);
    EXPECT_EQ(analysis->cameraProfile(), 0u);
    EXPECT_EQ(driver->profileID(), 42u);
    EXPECT_NE(driver->settings().ScanFlags & 0x10, 0) << "rolling-shutter compensation on at start";

    // The new value is taken relative to the current one, so it differs from the preset whatever
    // zoom the preset carries.
    analysis->setZoomFactor(analysis->zoomFactor() + 7);
    // Stops the test here if the copy was not added, since the next line reads index 2.
    ASSERT_EQ(analysis->profiles().size(), 3u);
    const Quil40ProfileRef user = analysis->profiles()[2];
    EXPECT_EQ(user->profileName, "*Savvo-Universal");
    EXPECT_TRUE(user->userProfile);
    EXPECT_TRUE(user->dirty);
    // The copy keeps the number 42 of the built-in preset it came from, while its place in the
    // list is 2. List position and preset number are separate things: selection uses the first,
    // profileID the second.
    EXPECT_EQ(user->profileIndex, 42);
    EXPECT_EQ(analysis->cameraProfile(), 2u);
    EXPECT_EQ(driver->profileSelection(), (std::set<size_t>{2}));
    EXPECT_EQ(modelNotices, 1);
    EXPECT_TRUE(SettingsEquals(user->settings, driver->settings()));
    // The shared built-in preset is untouched.
    EXPECT_FALSE(SettingsEquals(Quil40Vocabulary::quilProfiles()[0]->settings, driver->settings()));

    // A second edit finds a user preset already selected and goes into it in place. The list stays
    // at three entries, so the handler is not called again, and the reference taken above sees the
    // new settings.
    analysis->setTransFactor(analysis->transFactor() + 3);
    EXPECT_EQ(analysis->profiles().size(), 3u);
    EXPECT_EQ(modelNotices, 1);
    EXPECT_TRUE(SettingsEquals(user->settings, driver->settings()));

    // Back to the built-in one and editing again updates the same user preset.
    analysis->setCameraProfile(0);
    // The edit starts from built-in preset 0, whose user copy already exists at index 2. That copy
    // is updated and selected again instead of a fourth entry being added, so the list and its
    // notice count stay the same.
    analysis->setYRotationFactor(analysis->yRotationFactor() + 1);
    EXPECT_EQ(analysis->profiles().size(), 3u);
    EXPECT_EQ(analysis->cameraProfile(), 2u);
    EXPECT_EQ(modelNotices, 1);
    Quil40AnalysisInternal::setProfilesChangeHandler(nullptr);
}

TEST(AnalysisSettings, SelectingAPresetKeepsShutterCompensationAndVariation) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto driver = analysis->internalQuilAnalysis();
    analysis->setCameraProfile(1);
    // Preset 44, which is the one at list index 1, is fetched straight from the engine call as a
    // reference independent of what the driver did with it.
    T_SettingsB action{};
    ASSERT_TRUE(QuillaneApplyProfile(44, &action));
    EXPECT_EQ(driver->profileID(), 44u);
    EXPECT_NE(driver->settings().ScanFlags & 0x10, 0);
    // Variation is supported when the preset has flag 0x80 and its border parameter is not 7. The
    // expectation is computed from the preset, so it holds for either outcome.
    EXPECT_EQ(driver->supportVariation(), (action.ScanFlags & 0x80) != 0 && action.BorderParam != 7);
    T_SettingsB expected = action;
    // The one permitted difference from the plain preset is bit 0x10, rolling-shutter
    // compensation, which was on before the selection and is carried over.
    expected.ScanFlags |= 0x10;
    EXPECT_TRUE(SettingsEquals(driver->settings(), expected));
    // The flags are compared on their own as well, so a mismatch prints both flag words instead of
    // a bare false.
    EXPECT_EQ(driver->settings().ScanFlags, expected.ScanFlags);

    // Off in the settings and off in the preset: stays off.
    driver->setRollingShutterComp(false);
    analysis->setCameraProfile(0);
    // With compensation switched off beforehand nothing is carried over, so the bit must be just
    // what the preset itself has.
    EXPECT_EQ(driver->settings().ScanFlags & 0x10, Quil40Vocabulary::quilProfiles()[0]->settings.ScanFlags & 0x10);
    // Fix Border clears the variation support; selecting a preset takes it from the preset.
    analysis->setBorderMode(2);
    EXPECT_FALSE(driver->supportVariation());
    analysis->setCameraProfile(1);
    EXPECT_EQ(driver->supportVariation(), (action.ScanFlags & 0x80) != 0 && action.BorderParam != 7);
}

// Zoom and the z axis share one field, CompKnd: 15 means both, 11 the z axis without zoom, 0
// neither. There is no value here for zoom without the z axis, so turning zoom on brings the axis
// along and turning the axis off takes zoom away too.
TEST(AnalysisSettings, CompensationKindCoupling) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto driver = analysis->internalQuilAnalysis();
    struct Step {
        const char* what;
        std::function<void()> act;
        int32_t compKnd;
        bool zoom;
        bool zAxis;
    };
    // The steps run in this order on one analysis, and each starts from the state the one before
    // left. Moving a step changes what it tests: the z axis goes off while CompKnd is 15, which is
    // how the fall to 0 shows that zoom went with it.
    const std::vector<Step> steps = {
        {"zoom on", [&] { analysis->setZoomEnabled(true); }, 15, true, true},
        {"z axis off while zoom is on", [&] { analysis->setZAxisEnabled(false); }, 0, false, false},
        {"z axis on", [&] { analysis->setZAxisEnabled(true); }, 11, false, true},
        {"zoom on again", [&] { analysis->setZoomEnabled(true); }, 15, true, true},
        {"zoom off leaves the z axis", [&] { analysis->setZoomEnabled(false); }, 11, false, true},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(driver->settings().CompKnd, s.compKnd) << s.what;
        EXPECT_EQ(analysis->zoomEnabled(), s.zoom) << s.what;
        EXPECT_EQ(analysis->zAxisEnabled(), s.zAxis) << s.what;
    }
}

// The facade's border modes 0, 1 and 2 are stored as border parameters 6, 2 and 7. Avoid-border is
// another view of the same field, on at 6 and off at 2, so setting either one moves the other.
TEST(AnalysisSettings, BorderCouplings) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto driver = analysis->internalQuilAnalysis();
    analysis->setAvoidBorder(true);
    EXPECT_EQ(driver->settings().BorderParam, 6);
    EXPECT_EQ(analysis->borderMode(), 0u);
    EXPECT_TRUE(analysis->borderModeBest() || driver->borderModeBest());
    int32_t scale = driver->settings().ViewScale;
    // Five percent more would move the stored scale by about 3277 units, so an accepted call could
    // not be lost in rounding.
    analysis->setViewScale(analysis->viewScale() + 5);
    EXPECT_EQ(driver->settings().ViewScale, scale) << "view scale ignored while the border mode is 6";
    analysis->setAvoidBorderScale(120);
    EXPECT_EQ(driver->settings().ViewScale, 78643);  // round(120 x 655.36)

    analysis->setBorderMode(1);
    EXPECT_EQ(driver->settings().BorderParam, 2);
    EXPECT_FALSE(analysis->avoidBorder());
    EXPECT_TRUE(analysis->scaleEnabled());
    // Taken anew, since the avoid-border scale of 120 percent has gone into this same field since
    // the first reading. Both scales share ViewScale, and the border mode decides which of the two
    // setters may write it.
    scale = driver->settings().ViewScale;
    analysis->setAvoidBorderScale(analysis->avoidBorderScale() + 5);
    EXPECT_EQ(driver->settings().ViewScale, scale) << "avoid-border scale ignored outside border mode 6";
    analysis->setViewScale(33);
    EXPECT_EQ(driver->settings().ViewScale, 21627);

    // One call changes several things: the border parameter, the variation support, which goes
    // off, and border filling, which comes on.
    analysis->setBorderMode(2);
    EXPECT_EQ(driver->settings().BorderParam, 7);
    EXPECT_FALSE(driver->supportVariation());
    EXPECT_TRUE(analysis->fillBorderEnabled());
    EXPECT_FALSE(driver->borderModeBest());
    analysis->setBorderMode(0);
    EXPECT_EQ(driver->settings().BorderParam, 6);
    EXPECT_TRUE(analysis->avoidBorder());
    // Switching avoid-border off leads to border parameter 2, which reads back as mode 1, and not
    // to the mode that was in force before it was switched on. Mode 2 was set earlier in this test
    // and does not return.
    analysis->setAvoidBorder(false);
    EXPECT_EQ(driver->settings().BorderParam, 2);
    EXPECT_EQ(analysis->borderMode(), 1u);

    // Flags of ViewFlags.
    const std::vector<std::tuple<const char*, std::function<void(bool)>, int32_t>> flags = {
        {"fill border", [&](bool v) { analysis->setFillBorder(v); }, 0x100},
        {"dynamic camera", [&](bool v) { analysis->setDynamicCamEnabled(v); }, 0x1000},
        {"x axis", [&](bool v) { analysis->setXAxisEnabled(v); }, 0x2000},
        {"y axis", [&](bool v) { analysis->setYAxisEnabled(v); }, 0x4000},
    };
    // Each flag is set and then cleared, so the test does not depend on how the preset starts. The
    // mask keeps the other bits of the word out of the comparison.
    for (const auto& [what, set, bit] : flags) {
        set(true);
        EXPECT_EQ(driver->settings().ViewFlags & bit, bit) << what;
        set(false);
        EXPECT_EQ(driver->settings().ViewFlags & bit, 0) << what;
    }
}

TEST(AnalysisSettings, OpticsSelection) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto driver = analysis->internalQuilAnalysis();
    Recorder recorder;
    recorder.watch(*analysis, {"cameraOptics", "canRemoveCameraDistortion"});
    EXPECT_EQ(analysis->cameraOptics(), "No camera selected");
    EXPECT_FALSE(analysis->canRemoveCameraDistortion());
    // With no camera chosen the two lens descriptions are equal, so there is no distortion to
    // remove. The flag checked above follows from this equality.
    EXPECT_TRUE(IsEqual(driver->sourceIntrinsic(), driver->targetIntrinsic()));

    // A camera of a vendor group, by title.
    const auto& catalog = Quil40Vocabulary::quilCameraIntrinsic();
    QuilCameraIntrinsicRef camera;
    // Takes the first entry inside the first group that has any, so the test names no particular
    // camera and works with whatever the catalog holds.
    for (const auto& node : catalog) {
        if (node->isGroup && !node->groupItems().empty()) {
            camera = node->groupItems().front();
            break;
        }
    }
    // Guards the uses of the camera below, which would go through a null reference if the catalog
    // had no filled group.
    ASSERT_TRUE(camera);
    analysis->setCameraOptics(camera->label);
    EXPECT_EQ(analysis->cameraOptics(), camera->label);
    EXPECT_TRUE(IsEqual(driver->sourceIntrinsic(), camera->cameraIntrinsic));
    EXPECT_TRUE(analysis->canRemoveCameraDistortion());
    EXPECT_EQ(recorder.counts["cameraOptics"], 1);
    EXPECT_EQ(recorder.counts["canRemoveCameraDistortion"], 1);
    // An unknown title is ignored: the camera chosen before stays in force instead of falling back
    // to none.
    analysis->setCameraOptics("No such camera");
    EXPECT_EQ(analysis->cameraOptics(), camera->label);

    // Choosing from the menu announces no change of the title; "No camera selected" makes
    // source and target equal again.
    ASSERT_TRUE(analysis->cameraOpticsMenu()->itemAtIndex(1)->performAction());
    EXPECT_EQ(analysis->cameraOptics(), "No camera selected");
    EXPECT_FALSE(analysis->canRemoveCameraDistortion());
    EXPECT_EQ(recorder.counts["cameraOptics"], 1);
    EXPECT_EQ(recorder.counts["canRemoveCameraDistortion"], 2);
}

TEST(AnalysisSettings, EachSetterCallMarksSettingsChangeOnce) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    Recorder recorder;
    recorder.watch(*analysis, {"settingsChange"});
    QuilAnalysis& a = *analysis;
    // The setters run in this order on one analysis and build on each other's results. For
    // instance, the z axis is switched off after zoom was switched on, so that call also ends
    // zoom, and it must still give one notice and not two.
    const std::vector<std::pair<const char*, std::function<void()>>> setters = {
        {"cameraProfile", [&] { a.setCameraProfile(1); }},
        {"borderMode", [&] { a.setBorderMode(2); }},
        {"avoidBorder", [&] { a.setAvoidBorder(true); }},
        {"avoidBorderScale", [&] { a.setAvoidBorderScale(110); }},
        {"scaleEnabled", [&] { a.setScaleEnabled(true); }},
        {"viewScale", [&] { a.setViewScale(90); }},
        {"zoomEnabled", [&] { a.setZoomEnabled(true); }},
        {"zoomFactor", [&] { a.setZoomFactor(40); }},
        {"dynamicScalingFactor", [&] { a.setDynamicScalingFactor(20); }},
        {"xAxisEnabled", [&] { a.setXAxisEnabled(true); }},
        {"xRotationFactor", [&] { a.setXRotationFactor(30); }},
        {"yAxisEnabled", [&] { a.setYAxisEnabled(true); }},
        {"yRotationFactor", [&] { a.setYRotationFactor(30); }},
        {"zAxisEnabled", [&] { a.setZAxisEnabled(false); }},
        {"zRotationFactor", [&] { a.setZRotationFactor(30); }},
        {"transFactor", [&] { a.setTransFactor(25); }},
        {"noiseReductionSharpness", [&] { a.setNoiseReductionSharpness(3); }},
        {"dynamicCamEnabled", [&] { a.setDynamicCamEnabled(true); }},
        {"signalizeEnabled", [&] { a.setSignalizeEnabled(true); }},
        {"fillBorder", [&] { a.setFillBorder(true); }},
        {"fillBorderEnabled", [&] { a.setFillBorderEnabled(true); }},
        {"removeCameraDistortion", [&] { a.setRemoveCameraDistortion(true); }},
    };
    for (const auto& [what, set] : setters) {
        for (int call = 1; call <= 2; ++call) {  // the second call sets an equal value
            // The count is read before each call, so what is checked is the rise of one,
            // independent of the calls before.
            const int before = recorder.counts["settingsChange"];
            set();
            EXPECT_EQ(recorder.counts["settingsChange"], before + 1) << what << " call " << call;
            EXPECT_EQ(recorder.last["settingsChange"], QVariant(true)) << what;
            EXPECT_TRUE(a.settingsChange());
        }
    }
    // These two setters stay out of the rule: called like this, neither the rolling-shutter method
    // nor the camera title announces a settings change.
    const int before = recorder.counts["settingsChange"];
    a.setUnshearMethodType(0);
    a.setCameraOptics("No camera selected");
    EXPECT_EQ(recorder.counts["settingsChange"], before);
}

TEST(AnalysisSettings, RollingShutterMenuIndexes) {
    auto unShear = std::make_shared<FakeUnShear>();
    auto analysis = QuilAnalysis::createQuilAnalysis(unShear);
    auto driver = analysis->internalQuilAnalysis();
    Recorder recorder;
    // Watches the driver here, not the facade, because the menu actions are called on the driver.
    recorder.watch(*driver, {"unshearMethodType"});
    EXPECT_EQ(analysis->unshearMethodType(), 0);
    driver->setCMOSCorrectionVibrationWobbles();
    EXPECT_EQ(unShear->method, 2u);
    EXPECT_EQ(analysis->unshearMethodType(), 2);
    EXPECT_EQ(recorder.counts["unshearMethodType"], 1);
    // Remembers how often the object was asked to change its method. An unchanged method alone
    // would not show that the four calls below were refused, since the object could have been set
    // to 2 again.
    const int calls = unShear->methodCalls;
    driver->setCMOSCorrectionIntensive();  // index 4: outside the menu
    driver->setCMOSCorrectionEditIntensive();
    analysis->setUnshearMethodType(-1);
    analysis->setUnshearMethodType(3);
    EXPECT_EQ(unShear->methodCalls, calls);
    EXPECT_EQ(unShear->method, 2u);
    driver->setCMOSCorrectionQuick();
    EXPECT_EQ(unShear->method, 1u);
    // Written straight into the field, so no notice goes out. The facade must therefore ask the
    // object for its method when it is read, and it answers -1 when no menu entry matches.
    unShear->method = 4;  // a method no item carries
    EXPECT_EQ(analysis->unshearMethodType(), -1);

    // Menu validation.
    QuilPlatform::MenuItem item("x", "setCMOSCorrectionIntensive", "");
    EXPECT_TRUE(driver->validateMenuItem(item));
    QuilPlatform::MenuItem other("x", "setCMOSCorrectionEditIntensive", "");
    EXPECT_FALSE(driver->validateMenuItem(other));

    // The default rolling-shutter object takes the method and raises both flags; "Standard"
    // lowers them again.
    auto plain = QuilAnalysis::createQuilAnalysis();
    plain->internalQuilAnalysis()->setCMOSCorrectionQuick();
    EXPECT_EQ(plain->unshearMethodType(), 1);
    EXPECT_TRUE(plain->needCMOSDetection());
    EXPECT_TRUE(plain->needCMOSCorrection());
    plain->internalQuilAnalysis()->setCMOSCorrectionStandard();
    EXPECT_EQ(plain->unshearMethodType(), 0);
    EXPECT_FALSE(plain->needCMOSDetection());
    EXPECT_FALSE(plain->needCMOSCorrection());
}

TEST(AnalysisSettings, RollingShutterObjectCoupling) {
    auto unShear = std::make_shared<FakeUnShear>();
    auto analysis = QuilAnalysis::createQuilAnalysis(unShear);
    auto driver = analysis->internalQuilAnalysis();
    auto clip = std::make_shared<ClipDelegate>();
    analysis->setDelegate(clip);
    Recorder recorder;
    recorder.watch(*analysis, {"needCMOSDetection", "needCMOSCorrection", "needAnalysis"});

    unShear->change("needCMOSDetection", unShear->detection, true);
    EXPECT_TRUE(analysis->needCMOSDetection());
    EXPECT_EQ(recorder.counts["needCMOSDetection"], 1);

    // The correction flag: a rise clears the proxy, tells the clip and asks for analysis.
    driver->setJelloProxyURL("/tmp/proxy.mov");
    // The flag is lowered first, here and before the later steps, so that finding it raised
    // afterwards can only come from the step under test.
    analysis->setNeedAnalysis(false);
    // The method is set without a notice before the flag changes, because the reaction to the flag
    // depends on the method: a lowered flag asks for analysis only with method 0.
    unShear->method = 1;
    unShear->change("needCMOSCorrection", unShear->correction, true);
    EXPECT_TRUE(analysis->needCMOSCorrection());
    EXPECT_TRUE(driver->jelloProxyURL().empty());
    // The clip is told once, with an empty URL, which is how it learns that the proxy is gone.
    EXPECT_EQ(clip->proxies, std::vector<std::string>{""});
    EXPECT_TRUE(analysis->needAnalysis());
    // A fall with a method set: only the mirror.
    analysis->setNeedAnalysis(false);
    unShear->change("needCMOSCorrection", unShear->correction, false);
    EXPECT_FALSE(analysis->needCMOSCorrection());
    EXPECT_FALSE(analysis->needAnalysis());
    EXPECT_EQ(clip->proxies.size(), 1u);
    // Unchanged NO with method 0 (announced again): proxy cleared, analysis needed.
    unShear->method = 0;
    // Sends the notice for the key while its value stays false. The reaction must come from the
    // announcement itself, so a check for a changed value in the observer would break this case.
    unShear->willChangeValueForKey("needCMOSCorrection");
    unShear->didChangeValueForKey("needCMOSCorrection");
    EXPECT_TRUE(analysis->needAnalysis());
    EXPECT_EQ(clip->proxies.size(), 2u);

    // Progress keys.
    unShear->change("unshearprogress", unShear->progress, 37u);
    // The driver copies each progress value as it is announced, and a progress notice also reaches
    // the clip's delegate.
    EXPECT_EQ(driver->unshearprogress(), 37u);
    EXPECT_EQ(clip->progressCalls, 1);
    unShear->change("unshearframe", unShear->frame, int64_t(12));
    EXPECT_EQ(driver->analyzeFrame(), 12);
    unShear->change("cmosTimeRemain", unShear->remain, 4.5);
    EXPECT_EQ(driver->timeRemain(), 4.5);
    EXPECT_EQ(driver->analyzeState(), "Analyzing CMOS Sensor");

    // The frame range goes to the object and asks for analysis.
    analysis->setNeedAnalysis(false);
    // Setting the start frame has two effects: the number goes on to the rolling-shutter object,
    // and analysis is needed again, as results for another range no longer fit.
    analysis->setStartFrame(5);
    EXPECT_TRUE(analysis->needAnalysis());
    analysis->setLastFrame(50);
    EXPECT_EQ(unShear->start, 5);
    EXPECT_EQ(unShear->end, 50);
    // Both calls are handed through to the object, where the double only counts them.
    analysis->resetNeedCMOSCorrection();
    analysis->cancelAnalysis();
    EXPECT_EQ(unShear->resets, 1);
    EXPECT_EQ(unShear->cancels, 1);
}
