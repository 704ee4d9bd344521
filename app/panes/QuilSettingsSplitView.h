// The detailed settings pane of the second preview pane: a four-row table for the clip
// selected in the media pool (the pool's selectedClip, also in storyboard mode), 320 px wide:
//   0 "CameraRowCellCMOS"  the rolling-shutter method menu, the camera optics and the clip's
//                          in, out and length;
//   1 "PanShotSmoothing"   pan-shot smoothing and roll balance;
//   2 "VideoColorFilling"  border handling and colour filling;
//   3 "Balances"           zoom, the x and y balances and lens-distortion removal.
// Without a selected clip the table has no rows. The rows edit the settings of the clip's
// analysis (when it is the engine bridge's) and follow its announcements. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "model/QuilClip.h"
#include "shell/KeyObserver.h"
#include "QuilSettingsPaneBase.h"
#include "shell/QuilViewController.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QTableWidget;

class QuilAnalysis;

namespace QuilModel {
class QuilMediaPool;
}

namespace QuilShell {

class QuilOpticsPopUp;
class QuilPresetPopUp;

// A row of the table; its object value is the pane's current clip.
class QuilSettingsRowCell : public QWidget {
    Q_OBJECT
public:
    virtual void setObjectValue(const QuilModel::QuilClipRef& clip) = 0;
    const QuilModel::QuilClipRef& objectValue() const { return clip_; }
    virtual size_t observationCount() const { return observer_.count(); }

protected:
    explicit QuilSettingsRowCell(QWidget* parent);
    QuilModel::QuilClipRef clip_;
    KeyObserver observer_;
};

class QuilCameraSettingsCellView : public QuilSettingsRowCell {
    Q_OBJECT
public:
    explicit QuilCameraSettingsCellView(QWidget* parent = nullptr);
    ~QuilCameraSettingsCellView() override;
    // A new value moves the four observations ("cameraOptics", the method, "startTime",
    // "endTime") to it and gives the method, optics and preset pop-ups the clip's own items;
    // the clip it already shows keeps its one set.
    void setObjectValue(const QuilModel::QuilClipRef& clip) override;
    size_t observationCount() const override;

    bool cmosState() const;
    void setCmosState(bool on);
    void toggleCMOS();
    // The method pop-up's action: hands the index to the clip's analysis.
    void setCMOS(int64_t index);

    QComboBox* cmosOptionsPopUpButton() const { return method_; }
    QuilOpticsPopUp* cameraOptics() const { return optics_; }
    QuilPresetPopUp* presets() const { return presets_; }
    QLabel* clipInPoint() const { return inPoint_; }
    QLabel* clipOutPoint() const { return outPoint_; }
    QLabel* clipTimeRange() const { return timeRange_; }

private:
    void updateInfo();
    void selectMethod();
    QCheckBox* rollingShutter_ = nullptr;
    QComboBox* method_ = nullptr;
    QuilOpticsPopUp* optics_ = nullptr;
    QuilPresetPopUp* presets_ = nullptr;
    QLabel* inPoint_ = nullptr;
    QLabel* outPoint_ = nullptr;
    QLabel* timeRange_ = nullptr;
};

// A row whose controls edit settings of the clip's analysis: each control reads its value
// from the analysis and is refreshed by the analysis' announcements of its key.
class QuilAnalysisSettingsCell : public QuilSettingsRowCell {
    Q_OBJECT
public:
    ~QuilAnalysisSettingsCell() override;
    void setObjectValue(const QuilModel::QuilClipRef& clip) override;
    // The control bound to `key`, or null.
    QWidget* control(const std::string& key) const;

protected:
    explicit QuilAnalysisSettingsCell(QWidget* parent);
    // Adds a check box (a Boolean setting) or a 0..100 slider (a percent setting) to `box`.
    QCheckBox* addSwitch(QGroupBox* box, const QString& title, const std::string& key,
                         std::function<bool(const QuilAnalysis&)> get, std::function<void(QuilAnalysis&, bool)> set);
    void addPercent(QGroupBox* box, const QString& title, const std::string& key, std::function<uint32_t(const QuilAnalysis&)> get,
                    std::function<void(QuilAnalysis&, uint32_t)> set);
    QGroupBox* addBox(const QString& title, const char* name);
    std::shared_ptr<QuilAnalysis> analysis() const;

    struct Binding {
        std::string key;
        QWidget* control;
        std::function<void()> refresh;
    };
    std::vector<Binding> bindings_;

private:
    void refreshAll();
};

class QuilPanShotSmoothingCell : public QuilAnalysisSettingsCell {
    Q_OBJECT
public:
    explicit QuilPanShotSmoothingCell(QWidget* parent = nullptr);
};

class QuilVideoColorFillingCellView : public QuilAnalysisSettingsCell {
    Q_OBJECT
public:
    explicit QuilVideoColorFillingCellView(QWidget* parent = nullptr);
};

class QuilBalancesCellView : public QuilAnalysisSettingsCell {
    Q_OBJECT
public:
    explicit QuilBalancesCellView(QWidget* parent = nullptr);
};

class QuilSettingsSplitViewController : public QuilSettingsPaneBase {
    Q_OBJECT
public:
    explicit QuilSettingsSplitViewController(std::shared_ptr<QuilModel::QuilMediaPool> pool, QObject* parent = nullptr);
    ~QuilSettingsSplitViewController() override;

    static const char* const kRowIdentifiers[4];
    QuilModel::QuilClipRef currentClip() const { return currentClip_; }
    QTableWidget* tableView() const { return table_; }
    // 4 with a current clip, else 0.
    int numberOfRows() const;
    // The row's cell (null outside 0..3 or without a clip).
    QuilSettingsRowCell* cell(int row) const;
    QuilCameraSettingsCellView* cameraCell() const;
    // Shows the pool's selected clip.
    void setCurrentClip() override;

protected:
    void viewDidLoad() override;

private:
    QuilModel::QuilClipRef currentClip_;
    QTableWidget* table_ = nullptr;
};

}  // namespace QuilShell
