// The second preview pane: the preview with the transport buttons, the time code and the
// analyse button, and the four-row settings pane (320 px) beside it. It has no display-mode
// radios and no trim buttons: the preview mode is chosen through the model's view actions,
// and a change of it only shows or hides the logo and redraws the paused frame. Its flags
// follow the transport, the model and the shown clip. Main thread only.
#pragma once

#include <memory>

#include "QuilPreviewPaneBase.h"

namespace QuilShell {

class QuilSettingsSplitViewController;

class QuilPreviewSplitViewController : public QuilPreviewPaneBase {
    Q_OBJECT
public:
    QuilPreviewSplitViewController(std::shared_ptr<QuilModelObject> model, std::shared_ptr<QuilModel::TransportObject> transport,
                                   QObject* parent = nullptr);

    double minWidth() const override { return 638; }
    double minHeight() const override { return 500; }

    QuilSettingsSplitViewController* settingsPane() const;
    // Storyboard mode: the analysis queue over the storyboard; otherwise the single-clip
    // analysis of the current clip.
    void analyzeItem();

protected:
    void viewDidLoad() override;
};

}  // namespace QuilShell
