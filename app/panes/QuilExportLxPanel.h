// The single-clip export panel: a modal window that exports the application model's current
// clip as one stabilised movie through the shared exporter. It proposes the container by the
// source file's extension and the codec by the source's codec, with the source size; shows
// the output path (red when the file exists; "Cannot overwrite clip media file" when the
// exporter would refuse it as the clip's own source; the reason, with Export disabled, when a
// folder has the file's name or the name is longer than the folder takes); asks before
// replacing a file; shows the clip's first frame as the preview renders it, the time code of
// the last written frame and the remaining time. It closes itself only after a successful
// export (the clip is then marked exported); a failed export keeps it open with the
// exporter's error in red and no progress. A new destination or run clears the last run's
// error; Cancel stops the run and clears its progress. Closing the window cancels a running
// export.
#pragma once

#include <memory>

#include "QuilPanelSupport.h"

namespace QuilModel {
class QuilClip;
}
namespace QuilPlatform {
class ImageGenerator;
}

namespace QuilShell {
class QuilModelObject;
}

namespace QuilPanes {

class QuilExportLxPanel : public QuilExportFormPanel {
    Q_OBJECT
public:
    QuilExportLxPanel(std::shared_ptr<QuilShell::QuilModelObject> model,
                      std::shared_ptr<QuilExport::QuilExporter> exporter, QWidget* parent = nullptr);
    ~QuilExportLxPanel() override;

    // The export button (its checks, the replace question, the start).
    void exportCancel();
    // The cancel button: cancels a running export (the panel stays open), else closes.
    void cancel();
    void selectOutputPath();
    // The written frame's time code (a repeated frame number changes nothing) and the
    // remaining time, from the exporter.
    void onExportedFrame();
    void onTimeRemainChanged();

    QComboBox* codecBox() const { return form_.codec; }
    QLabel* timeLabel() const { return form_.time; }
    QLabel* frameLabel() const { return frame_; }
    QPushButton* modeButton(int mode) const { return mode >= 1 && mode <= 3 ? modes_[mode - 1] : nullptr; }
    // How often the time code was written (repeated frame numbers write nothing).
    int timeCodeUpdates() const { return timeCodeUpdates_; }

protected:
    void closing() override;

private:
    void initializeDestination();
    // A new folder, name or container: the last run's progress and error go.
    void destinationChanged();
    void updateDestination();
    void updateButtons();
    void applyPreviewMode(uint32_t mode);
    void updateFrameImage();
    void onExportDone();
    void removeExportObservations();

    std::shared_ptr<QuilShell::QuilModelObject> model_;
    std::weak_ptr<QuilModel::QuilClip> clip_;
    std::string sourceSizeName_;
    QLabel* frame_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* modes_[3] = {};
    int timeCodeUpdates_ = 0;
    std::shared_ptr<QuilPlatform::ImageGenerator> generator_;
};

}  // namespace QuilPanes
