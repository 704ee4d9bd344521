// The settings pane: one camera-settings cell for the clip selected in the media pool (the
// pool's selectedClip, in every mode), 320 px wide: the stabilisation preset, rolling-shutter
// correction on/off and its method, the camera optics and the removal of their lens
// distortion, the clip's in and out time codes and its duration.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "bridge/Quil40Presets.h"
#include "model/QuilClip.h"
#include "shell/KeyObserver.h"
#include "QuilSettingsPaneBase.h"
#include "shell/QuilViewController.h"

class QCheckBox;
class QComboBox;
class QLabel;

class QuilAnalysis;

namespace QuilModel {
class QuilMediaPool;
}

namespace QuilShell {

class QuilDistortionSwitch;
class QuilOpticsPopUp;
class QuilPresetPopUp;

// The rolling-shutter method of a clip's analysis: an index into its method menu (0 Standard,
// 1 Quick Repair, 2 Vibrations / Wobble).
class IQuilCmosMethods {
public:
    virtual ~IQuilCmosMethods() = default;
    virtual int64_t unshearMethodType() const = 0;
    // An index outside the menu changes nothing.
    virtual void setUnshearMethodType(int64_t index) = 0;
    virtual int64_t methodCount() const = 0;
    // The object that announces "unshearMethodType" when the method changes (null: none).
    virtual std::shared_ptr<QuilPlatform::Observable> methodNotifier() const { return nullptr; }
};
using CmosMethodsFactory = std::function<std::shared_ptr<IQuilCmosMethods>(const QuilModel::QuilClipRef&)>;
// The methods of a clip's analysis (the engine bridge's by default); tests install doubles.
void SetCmosMethodsFactory(CmosMethodsFactory factory);
std::shared_ptr<IQuilCmosMethods> CmosMethodsOf(const QuilModel::QuilClipRef& clip);
// The engine bridge's analysis of a clip (null when the clip has another kind).
std::shared_ptr<QuilAnalysis> BridgeAnalysisOf(const QuilModel::QuilClipRef& clip);

class QuilCameraSettingsCellViewLx : public QWidget {
    Q_OBJECT
public:
    explicit QuilCameraSettingsCellViewLx(QWidget* parent = nullptr);
    // Shows the clip (none: empty); the same clip again keeps its one set of observations.
    void setObjectValue(const QuilModel::QuilClipRef& clip);
    QuilModel::QuilClipRef objectValue() const { return clip_; }
    // Observations of the shown clip by the cell and its controls.
    size_t observationCount() const;

    bool cmosState() const;
    void setCmosState(bool on);
    void toggleCMOS();
    void setCMOS(int64_t index);
    int64_t cmosIndex() const;
    // "1h 0m 00.00s" / "1m 15.50s", each part cut to its integer part.
    static QString DurationText(double seconds);

    QuilPresetPopUp* presets() const { return presets_; }
    QuilOpticsPopUp* optics() const { return optics_; }
    QuilDistortionSwitch* distortion() const { return distortion_; }
    QLabel* inPoint() const { return inPoint_; }
    QLabel* outPoint() const { return outPoint_; }
    QLabel* duration() const { return duration_; }

private:
    void updateInfo();
    void updateCmosControls();
    QuilModel::QuilClipRef clip_;
    KeyObserver observer_;
    QCheckBox* rollingShutter_ = nullptr;
    QComboBox* cmosMethod_ = nullptr;
    QuilPresetPopUp* presets_ = nullptr;
    QuilOpticsPopUp* optics_ = nullptr;
    QuilDistortionSwitch* distortion_ = nullptr;
    QLabel* inPoint_ = nullptr;
    QLabel* outPoint_ = nullptr;
    QLabel* duration_ = nullptr;
    QLabel* name_ = nullptr;
};

class QuilSettingsSplitViewControllerLx : public QuilSettingsPaneBase {
    Q_OBJECT
public:
    explicit QuilSettingsSplitViewControllerLx(std::shared_ptr<QuilModel::QuilMediaPool> pool,
                                               QObject* parent = nullptr);
    QuilCameraSettingsCellViewLx* cell() const { return cell_; }
    // The presets offered for the shown clip (its analysis' arranged preset list); empty
    // without a clip.
    std::vector<Quil40ProfileRef> quilProfiles() const;
    // Shows the pool's selected clip.
    void setCurrentClip() override;

protected:
    void viewDidLoad() override;

private:
    QuilCameraSettingsCellViewLx* cell_ = nullptr;
};

}  // namespace QuilShell
