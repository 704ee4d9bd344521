// The preview pane: the preview with the transport buttons, the time code, the four display
// mode radios, the in/out/reset trim buttons and the analyse button; the settings pane
// (320 px) beside it. Its flags follow the transport, the model and the shown clip; the trim
// buttons follow the transport's canResetTrim, canTrimStart and canTrimEnd.
#pragma once

#include <cstdint>
#include <memory>

#include "QuilPreviewPaneBase.h"

class QButtonGroup;
class QRadioButton;

namespace QuilShell {

class QuilSettingsSplitViewControllerLx;

class QuilPreviewSplitViewControllerLx : public QuilPreviewPaneBase {
    Q_OBJECT
public:
    QuilPreviewSplitViewControllerLx(std::shared_ptr<QuilModelObject> model,
                                     std::shared_ptr<QuilModel::TransportObject> transport, QObject* parent = nullptr);

    double minWidth() const override { return 960; }
    double minHeight() const override { return 480; }

    QuilSettingsSplitViewControllerLx* settingsPane() const;
    QRadioButton* modeButton(int mode) const { return modes_[mode]; }

    bool canSetPreviewMode() const { return canSetPreviewMode_; }
    bool canResetEdit() const { return canResetEdit_; }
    bool canSetInPoint() const { return canSetInPoint_; }
    bool canSetOutPoint() const { return canSetOutPoint_; }

    void updateEditStates();

protected:
    void viewDidLoad() override;
    void updateControls() override;
    void clipStatesChanged() override { updateEditStates(); }

private:
    void setVideoPreviewModeInternal(uint32_t mode);

    QRadioButton* modes_[4] = {};
    QButtonGroup* modeGroup_ = nullptr;
    bool canSetPreviewMode_ = false;
    bool canResetEdit_ = false, canSetInPoint_ = false, canSetOutPoint_ = false;
};

}  // namespace QuilShell
